/*
 * Runs blocking name look-ups on a small pool of worker threads that share one State with the
 * HostResolver. submit() queues a job under State's mutex and starts a thread only when the queue
 * holds more jobs than there are idle workers and the thread bound still allows one. Each thread
 * runs State::run until stop() sets the stopped flag, and it is handed to retireThread together
 * with an action that stops the State. lookup() reads a process-wide slot that a test may fill
 * with its own function, and otherwise falls back to getaddrinfo.
 */
#include "host_resolver.h"

#include "network_thread.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace rtc::impl
{

namespace
{

// Asks getaddrinfo for datagram addresses of either family and returns the first entry that
// getnameinfo can print in numeric form. A name that does not resolve, or whose entries all fail
// to print, gives an empty string.
std::string systemLookup(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    std::string ip;
    for (addrinfo* ai = result; ai && ip.empty(); ai = ai->ai_next)
    {
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0)
            ip = text;
    }
    freeaddrinfo(result);
    return ip;
}

struct LookupSlot
{
    std::mutex mutex; // guards lookup
    std::shared_ptr<const HostResolver::Lookup> lookup;
};

// Never destroyed: workers that the layer joins at exit may still read it.
LookupSlot& lookupSlot()
{
    static auto* slot = new LookupSlot;
    return *slot;
}

} // namespace

struct HostResolver::State
{
    State(std::size_t threads, std::size_t waiting) : maxThreads(threads), maxWaiting(waiting) {}

    // Worker loop: idle is raised only while the thread waits, so submit() can tell whether a
    // waiting worker will take a new job. The lock is released while a job runs, so submit() and
    // stop() never wait on a slow look-up.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            ++idle;
            wake.wait(lock, [this] { return stopped || !jobs.empty(); });
            --idle;
            if (stopped)
                return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try
            {
                job();
            }
            catch (...)
            {
                std::fprintf(stderr, "rtc: a name look-up job threw\n");
            }
            job = nullptr; // what it holds goes outside the lock
            lock.lock();
        }
    }

    // The waiting jobs are swapped into a local deque, so they and their captures are destroyed
    // when this function returns, after the mutex is released. Workers that are inside a job are
    // not waited for.
    void stop()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            dropped.swap(jobs);
            wake.notify_all();
        }
    }

    const std::size_t maxThreads, maxWaiting;
    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t workers = 0; // started, ended or not
    std::size_t idle = 0;    // waiting for a job
    bool stopped = false;
};

HostResolver::HostResolver(std::size_t maxThreads, std::size_t maxWaiting)
    : state(std::make_shared<State>(maxThreads, maxWaiting))
{
}

HostResolver::~HostResolver() { stop(); }

bool HostResolver::submit(std::function<void()> job)
{
    bool startWorker = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopped || state->jobs.size() >= state->maxWaiting)
            return false;
        state->jobs.push_back(std::move(job));
        // Each idle worker takes one job; a job beyond them wants a worker of its own.
        startWorker = state->jobs.size() > state->idle && state->workers < state->maxThreads;
        if (startWorker)
            ++state->workers;
        else
            state->wake.notify_one();
    }
    if (!startWorker)
        return true;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try
    {
        // The thread holds its own reference to State, so the queue and the mutex outlive the
        // HostResolver for as long as the thread runs.
        std::thread worker([s = state, finished] {
            s->run();
            finished->store(true);
        });
        retireThread(std::move(worker), finished, [s = state] { s->stop(); });
    }
    catch (const std::system_error& e)
    {
        // The job waits for a worker that exists, or for a later submit to start one.
        std::fprintf(stderr, "rtc: cannot start a name look-up thread: %s\n", e.what());
        std::lock_guard<std::mutex> lock(state->mutex);
        // Undoes the count taken above, so a later submit() may try to start a thread again.
        --state->workers;
    }
    return true;
}

void HostResolver::stop() { state->stop(); }

std::string HostResolver::lookup(const std::string& host)
{
    std::shared_ptr<const Lookup> replacement;
    {
        auto& slot = lookupSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        replacement = slot.lookup;
    }
    // The shared_ptr copy is called outside the slot's lock, so a concurrent replacement cannot
    // destroy the function while it runs.
    return replacement ? (*replacement)(host) : systemLookup(host);
}

void HostResolver::setLookupForTesting(Lookup lookup)
{
    auto replacement = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
    auto& slot = lookupSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // After the swap, replacement holds the previous function; it is declared before the lock, so
    // it is destroyed after the lock is released.
    slot.lookup.swap(replacement);
}

} // namespace rtc::impl
