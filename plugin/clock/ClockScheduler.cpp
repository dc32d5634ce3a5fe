#include "ClockScheduler.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace
{
constexpr const char* slowStopLine = "clock hold thread still sending after 1000 ms; waiting for it to end";
constexpr const char* fullLine = "clock hold queue full: the items due last are dropped";
}

ClockScheduler::ClockScheduler(Deliver deliverItem) : juce::Thread(threadName), deliver(std::move(deliverItem)) {}

ClockScheduler::~ClockScheduler()
{
    signalThreadShouldExit();
    wakeUp.signal();
    // The loop checks the exit request after every wait, so only a device send that blocks
    // keeps it. Killing it there would leave the owner's MIDI lock held for good: wait instead.
    if (!waitForThreadToExit(stopWaitMs))
    {
        juce::Logger::writeToLog(slowStopLine);
        waitForThreadToExit(-1);
    }
}

void ClockScheduler::push(double dueMs, std::uint8_t status, std::int32_t spp, bool isSpp)
{
    if (!std::isfinite(dueMs))
        return;
    bool sayFull = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        bool keep = true;
        if (queue.size() >= maxPending)
        {
            sayFull = !fullSaid;
            fullSaid = true;
            const auto last = std::prev(queue.end());
            keep = dueMs < last->first;
            if (keep)
                queue.erase(last);
        }
        else if (queue.size() < maxPending / 2)
            fullSaid = false;
        // upper_bound puts it after the items of the same due time.
        if (keep)
            queue.emplace_hint(queue.upper_bound(dueMs), dueMs, Item{status, spp, isSpp});
    }
    if (sayFull)
        juce::Logger::writeToLog(fullLine);
    wakeUp.signal();
}

std::size_t ClockScheduler::pending() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

void ClockScheduler::run()
{
    while (!threadShouldExit())
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (queue.empty())
        {
            lock.unlock();
            wakeUp.wait(-1);
            continue;
        }

        const double now = nowMs();
        const auto first = queue.begin();
        const double due = first->first;
        if (due <= now)
        {
            const Item item = first->second;
            queue.erase(first);
            lock.unlock();
            deliver(item);
            continue;
        }
        lock.unlock();

        const double wait = due - now;
        if (wait > yieldWindowMs)
        {
            // At least 1 ms, so a wait just above the window sleeps instead of spinning on the event;
            // at most maxSleepMs, so a due time a peer put ages ahead fits the event's int.
            const int sleepMs = static_cast<int>(std::min(wait - yieldWindowMs, static_cast<double>(maxSleepMs)));
            wakeUp.wait(sleepMs > 0 ? sleepMs : 1);
        }
        else
        {
            yieldUntilEarliestDue();
        }
    }
}

void ClockScheduler::yieldUntilEarliestDue()
{
    double target = 0.0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty())
            return;
        target = queue.begin()->first;
    }
    while (!threadShouldExit() && nowMs() < target)
        juce::Thread::yield();
}
