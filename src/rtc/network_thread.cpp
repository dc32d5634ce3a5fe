#include "network_thread.h"

#include "retired_threads.h"
#include "thread_priority.h"

#include <glib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rtc::impl
{

namespace
{

// GLib hands a source's data to the loop thread under its own lock, which sanitizers cannot
// see: the published flag makes the hand-over visible (release on post, acquire on run).
struct Task
{
    std::function<void()> fn;
    std::atomic<bool> published{false};
};

gboolean runTask(gpointer data)
{
    auto* task = static_cast<Task*>(data);
    if (!task->published.load(std::memory_order_acquire))
        return G_SOURCE_CONTINUE; // cannot happen once attached; keeps the load from being elided
    try
    {
        task->fn();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "rtc: task on the network thread threw: %s\n", e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "rtc: task on the network thread threw\n");
    }
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

// Timers live in one table so that cancelTimer never touches a source that already ended.
struct TimerTable
{
    std::mutex mutex; // guards sources and nextId
    std::unordered_map<unsigned, GSource*> sources;
    unsigned nextId = 1;
};

TimerTable& timers()
{
    static TimerTable table;
    return table;
}

// The layer's static state that threads use. Made before the first thread starts, after
// OpenSSL's and the timer table's: statics go in reverse order, so this one goes first and
// joins every thread while OpenSSL, the timer table and this code are still there.
struct Runtime
{
    Runtime()
    {
        OPENSSL_init_ssl(0, nullptr);
        timers();
    }
    ~Runtime()
    {
        std::shared_ptr<NetworkThread> live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            live = current.lock();
        }
        if (live)
            live->stop(); // connections still held at exit: the loop must not run on meanwhile
        retired.stopAll();
    }

    std::mutex mutex; // guards current
    std::weak_ptr<NetworkThread> current;
    RetiredThreads retired;
};

Runtime& runtime()
{
    static Runtime state;
    return state;
}

struct Timer
{
    unsigned id;
    std::function<bool()> fn;
    std::atomic<bool> published{false}; // as Task::published
};

// Takes the timer's source out of the table; null when it is gone already. The caller
// owns the table's reference from then on.
GSource* takeTimer(unsigned id)
{
    auto& table = timers();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.sources.find(id);
    if (it == table.sources.end())
        return nullptr;
    GSource* source = it->second;
    table.sources.erase(it);
    return source;
}

void forgetTimer(unsigned id)
{
    if (GSource* source = takeTimer(id))
        g_source_unref(source);
}

gboolean runTimer(gpointer data)
{
    auto* timer = static_cast<Timer*>(data);
    if (!timer->published.load(std::memory_order_acquire))
        return G_SOURCE_CONTINUE;
    bool again = false;
    try
    {
        again = timer->fn();
    }
    catch (...)
    {
        again = false;
    }
    if (!again)
        forgetTimer(timer->id);
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void deleteTimer(gpointer data) { delete static_cast<Timer*>(data); }

// The constructor waits on this until the loop runs.
struct Start
{
    std::mutex mutex; // guards running
    std::condition_variable changed;
    bool running = false;
};

gboolean tellStarted(gpointer data)
{
    auto* start = static_cast<Start*>(data);
    // Notified under the lock: the waiter owns this and may destroy it as soon as it sees the flag.
    std::lock_guard<std::mutex> lock(start->mutex);
    start->running = true;
    start->changed.notify_all();
    return G_SOURCE_REMOVE;
}

} // namespace

std::shared_ptr<NetworkThread> NetworkThread::instance()
{
    auto& r = runtime();
    r.retired.reapFinished();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto thread = r.current.lock();
    if (!thread)
    {
        thread = std::make_shared<NetworkThread>();
        r.current = thread;
    }
    return thread;
}

void retireThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished, std::function<void()> stop)
{
    runtime().retired.add(std::move(thread), std::move(finished), std::move(stop));
}

NetworkThread::NetworkThread()
{
    runtime(); // before the thread: it must outlive it
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    Start start;
    // The thread keeps its own references: it outlives this object when the last owner
    // lets go from inside a handler (then it is retired and joined elsewhere).
    GMainContext* threadCtx = g_main_context_ref(ctx);
    GMainLoop* threadLoop = g_main_loop_ref(loop);
    thread = std::thread([this, threadCtx, threadLoop, done = finished, &start] {
        g_main_context_push_thread_default(threadCtx);
        threadId.store(std::this_thread::get_id());
        // Packets are received and decoded here: above ordinary work, below the audio host.
        raiseNetworkThread();
        // Told from inside the running loop: a quit asked for before g_main_loop_run began
        // would be lost, and the loop would never end.
        GSource* running = g_idle_source_new();
        g_source_set_callback(running, tellStarted, &start, nullptr);
        g_source_attach(running, threadCtx);
        g_source_unref(running);
        g_main_loop_run(threadLoop);
        g_main_context_pop_thread_default(threadCtx);
        g_main_loop_unref(threadLoop);
        g_main_context_unref(threadCtx);
        // Frees this thread's OpenSSL state (its random generators) now: left to the key
        // destructors at thread exit, it leaks whenever a key of OpenSSL's sits in a slot
        // below the one its cleanup runs from, which depends on other libraries' key churn.
        OPENSSL_thread_stop();
        done->store(true);
    });
    std::unique_lock<std::mutex> lock(start.mutex);
    start.changed.wait(lock, [&] { return start.running; });
}

NetworkThread::~NetworkThread()
{
    g_main_loop_quit(loop);
    g_main_context_wakeup(ctx);
    if (thread.joinable())
    {
        if (std::this_thread::get_id() == thread.get_id())
            retireThread(std::move(thread), finished, nullptr); // the loop ends after this task
        else
            thread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
}

// One invoke: the waiter and the task share it, so a waiter that stop() let go leaves nothing
// behind that a task could still touch.
struct NetworkThread::Call
{
    explicit Call(std::function<void()> f) : fn(std::move(f)) {}

    std::function<void()> fn;
    std::mutex mutex; // guards ran, dropped and error
    std::condition_variable changed;
    bool ran = false;
    bool dropped = false;
    std::exception_ptr error;
};

void NetworkThread::stop()
{
    if (isCurrent())
        return;
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        stopped = true;
    }
    g_main_loop_quit(loop);
    g_main_context_wakeup(ctx);
    if (thread.joinable())
        thread.join();
    // The loop ran its last task to its end: what still waits will never run.
    std::vector<std::shared_ptr<Call>> waiting;
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        waiting.swap(calls);
    }
    for (const auto& call : waiting)
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->dropped = true;
        call->changed.notify_all(); // under the lock: the waiter may go as soon as it sees the flag
    }
}

bool NetworkThread::isCurrent() const { return std::this_thread::get_id() == threadId.load(); }

void NetworkThread::post(std::function<void()> fn)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* task = new Task{std::move(fn)};
    task->published.store(true, std::memory_order_release);
    g_source_set_callback(source, runTask, task, deleteTask);
    g_source_attach(source, ctx);
    g_source_unref(source);
}

void NetworkThread::invoke(std::function<void()> fn)
{
    if (isCurrent())
    {
        fn();
        return;
    }
    auto call = std::make_shared<Call>(std::move(fn));
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        if (stopped)
            return; // at exit: the layer's work stays undone rather than run here
        calls.push_back(call);
    }
    post([call] {
        std::exception_ptr error;
        try
        {
            call->fn();
        }
        catch (...)
        {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(call->mutex);
        call->error = error;
        call->ran = true;
        call->changed.notify_all();
    });
    std::exception_ptr error;
    std::function<void()> done; // what fn holds goes here, on the caller, as it always did
    {
        std::unique_lock<std::mutex> lock(call->mutex);
        call->changed.wait(lock, [&] { return call->ran || call->dropped; });
        error = call->error;
        done = std::move(call->fn); // the task is past fn, or will never run it
    }
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        const auto it = std::find(calls.begin(), calls.end(), call);
        if (it != calls.end())
            calls.erase(it);
    }
    if (error)
        std::rethrow_exception(error);
}

unsigned NetworkThread::addTimer(unsigned ms, std::function<bool()> fn)
{
    auto& table = timers();
    GSource* source = g_timeout_source_new(ms);
    unsigned id;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        id = table.nextId++;
        if (table.nextId == 0)
            table.nextId = 1;
        table.sources.emplace(id, source); // the table keeps the reference we got
    }
    auto* timer = new Timer{id, std::move(fn)};
    timer->published.store(true, std::memory_order_release);
    g_source_set_callback(source, runTimer, timer, deleteTimer);
    g_source_attach(source, ctx);
    return id;
}

void NetworkThread::cancelTimer(unsigned id)
{
    GSource* source = takeTimer(id);
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
}

} // namespace rtc::impl
