#pragma once

// Blocking name look-ups off the network thread, with a bound on the threads and on the jobs
// waiting for one: names that never resolve cost a few threads and a short queue, and what
// does not fit is refused at once.
//
// Workers start on demand, up to the bound, and are joined by the layer's list of retired
// threads: once they end, and at the latest when the layer's static state goes. stop() (and
// the destructor) drops the waiting jobs and wakes the idle workers, but never waits for a
// worker that is inside a look-up; it ends when the look-up returns.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rtc::impl
{

class HostResolver
{
public:
    HostResolver(std::size_t maxThreads, std::size_t maxWaiting);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Queues a job for a worker thread. False when the queue is full or the resolver stopped:
    // the job is then dropped unrun.
    bool submit(std::function<void()> job);
    // Any thread; idempotent.
    void stop();

    // One blocking look-up of a host name: its first address as text, empty when it does not
    // resolve. Through the system resolver unless a test put another look-up in place.
    static std::string lookup(const std::string& host);
    using Lookup = std::function<std::string(const std::string& host)>;
    // Empty restores the system resolver; a look-up already running keeps the one it took.
    static void setLookupForTesting(Lookup lookup);

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace rtc::impl
