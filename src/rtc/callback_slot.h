#pragma once

// A handler that can be replaced or reset from any thread while another thread may be
// calling it. reset() and set() wait for a call that is running on another thread, so
// once they return the old handler (and whatever it captured) is never entered again.
// A call from inside the handler itself (same thread) does not wait, so a handler may
// reset its own slot or destroy its owner's connection without deadlock.
//
// An exception thrown by the handler is caught: the caller goes on with its next message.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rtc::impl
{

template <typename... Args> class CallbackSlot
{
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;
    ~CallbackSlot() { reset(); }

    void set(Function f)
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitIdle(lock);
        fn = std::move(f);
    }

    void reset() { set(nullptr); }

    bool isSet() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(fn);
    }

    // Calls the handler when one is set; true when it was called (even if it threw).
    template <typename... CallArgs> bool operator()(CallArgs&&... args)
    {
        Function local;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!fn)
                return false;
            local = fn; // a copy: set() from inside the handler must not destroy the running callable
            runners.push_back(std::this_thread::get_id());
        }
        try
        {
            local(std::forward<CallArgs>(args)...);
        }
        catch (...)
        {
            // Receiving handlers must not take the network thread down with them.
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = runners.begin(); it != runners.end(); ++it)
                if (*it == std::this_thread::get_id())
                {
                    runners.erase(it);
                    break;
                }
        }
        idle.notify_all();
        return true;
    }

private:
    // Waits until no other thread is inside the handler. Calls on this thread are skipped:
    // a handler that resets its own slot must not wait for itself.
    void waitIdle(std::unique_lock<std::mutex>& lock)
    {
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            for (const auto& id : runners)
                if (id != self)
                    return false;
            return true;
        });
    }

    mutable std::mutex mutex; // guards fn, runners
    std::condition_variable idle;
    Function fn;
    std::vector<std::thread::id> runners;
};

} // namespace rtc::impl
