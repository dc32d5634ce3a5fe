#pragma once

// The one process-wide network thread: a GLib main loop on its own GMainContext (libnice
// needs one). Incoming packets, timers and every user handler of the layer run on it.
// It starts on first use and lives while some connection holds the shared pointer.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc::impl
{

class NetworkThread
{
public:
    static std::shared_ptr<NetworkThread> instance();

    NetworkThread();
    ~NetworkThread(); // stops the loop and joins; never destroyed from its own thread
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    GMainContext* context() const { return ctx; }
    bool isCurrent() const;

    // Runs fn soon on the thread (never inline).
    void post(std::function<void()> fn);
    // Runs fn on the thread and waits for it; runs inline when already on the thread.
    // An exception thrown by fn is rethrown to the caller.
    void invoke(std::function<void()> fn);

    // Calls fn every ms milliseconds on the thread while it returns true. The id is never 0.
    unsigned addTimer(unsigned ms, std::function<bool()> fn);
    // Safe from any thread, and for an id that already ended. From another thread it
    // does not wait for a call of the timer that is running at that moment.
    void cancelTimer(unsigned id);

private:
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
};

} // namespace rtc::impl
