#pragma once

// The one process-wide network thread: a GLib main loop on its own GMainContext (libnice
// needs one). Incoming packets, timers and every user handler of the layer run on it.
// It starts on first use and lives while some connection holds the shared pointer.
//
// No thread of the layer is ever detached. When the last reference falls on the thread
// itself (a handler let the last connection go), the thread is handed to the retired list
// and joined from another thread: by the next start, or at the latest when the layer's
// static state goes away (process exit, or the plug-in's unload), which happens before
// OpenSSL's own cleanup.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc::impl
{

class NetworkThread
{
public:
    static std::shared_ptr<NetworkThread> instance();

    NetworkThread();
    ~NetworkThread(); // stops the loop; joins, or retires the thread when on it
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    GMainContext* context() const { return ctx; }
    bool isCurrent() const;

    // Runs fn soon on the thread (never inline).
    void post(std::function<void()> fn);
    // Runs fn on the thread and waits for it; runs inline when already on the thread. Once the
    // loop was stopped at exit, fn is not run at all, nor is one still waiting to run: the
    // layer's work never moves onto the caller's thread while the process's statics go. An
    // exception thrown by fn is rethrown to the caller.
    void invoke(std::function<void()> fn);

    // Quits the loop and joins it (from another thread), and lets every invoke still waiting
    // return. Used at exit for a thread that some connection still holds.
    void stop();

    // Calls fn every ms milliseconds on the thread while it returns true. The id is never 0.
    unsigned addTimer(unsigned ms, std::function<bool()> fn);
    // Safe from any thread, and for an id that already ended. From another thread it
    // does not wait for a call of the timer that is running at that moment.
    void cancelTimer(unsigned id);

private:
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::thread::id> threadId{};

    struct Call;
    std::mutex callsMutex; // guards stopped and calls
    bool stopped = false;
    std::vector<std::shared_ptr<Call>> calls; // invokes waiting for the thread
};

// Hands over a thread that cannot be joined where it is (it is the calling thread, or its
// owner must not wait for it): it is joined from another thread once `finished` is set, or
// after `stop` at the latest when the layer's static state goes away. `stop` may be empty.
// Raises the calling network thread (thread_priority.h) and keeps the first one's result.
void raiseNetworkThread();

void retireThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished, std::function<void()> stop);

} // namespace rtc::impl
