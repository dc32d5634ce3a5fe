#pragma once

// Threads that could not be joined where they were let go, because the last owner let go on
// the thread itself (a handler dropped it), or because the owner must not wait for them (a
// name look-up that may block for seconds). Each one is joined from another thread: once it
// has finished, by the next add or reap, and at the latest by stopAll, which its owner's
// static state calls as it goes (process exit, or the unload of the code that holds it).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rtc::impl
{

class RetiredThreads
{
public:
    RetiredThreads() = default;
    ~RetiredThreads() { stopAll(); }
    RetiredThreads(const RetiredThreads&) = delete;
    RetiredThreads& operator=(const RetiredThreads&) = delete;

    // finished is set by the thread as its last step; stop (may be empty) makes it end soon.
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished, std::function<void()> stop)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reapLocked();
        entries.push_back(Entry{std::move(thread), std::move(finished), std::move(stop)});
    }

    void reapFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reapLocked();
    }

    // Stops and joins every thread but the calling one.
    void stopAll()
    {
        std::vector<Entry> list;
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.swap(entries);
        }
        for (auto& e : list)
        {
            if (e.stop)
                e.stop();
            if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id())
                e.thread.join();
            else if (e.thread.joinable())
                e.thread.detach(); // exit() called from that very thread: nothing else can join it
        }
    }

private:
    struct Entry
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::function<void()> stop;
    };

    void reapLocked()
    {
        for (auto it = entries.begin(); it != entries.end();)
        {
            if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id())
            {
                it->thread.join();
                it = entries.erase(it);
            }
            else
                ++it;
        }
    }

    std::mutex mutex; // guards entries
    std::vector<Entry> entries;
};

} // namespace rtc::impl
