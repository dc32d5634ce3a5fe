#pragma once

// The clock-hold thread: plays held MIDI clock bytes at their due time, at high priority.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class ClockScheduler : public juce::Thread
{
public:
    struct Item
    {
        std::uint8_t status = 0; // the one status byte to send
        std::int32_t spp = 0;    // a song position, when isSpp
        bool isSpp = false;      // send the three song-position bytes built from spp instead
    };

    // Plays one due item. The owner takes its MIDI lock inside and drops the item when no output
    // is open; the scheduler calls it without holding its own queue lock.
    using Deliver = std::function<void(const Item&)>;

    static constexpr const char* threadName = "quorvanta clock hold";

    explicit ClockScheduler(Deliver deliver);
    // Stops the thread (waiting up to a second before it says so and goes on waiting) and
    // discards whatever is still queued.
    ~ClockScheduler() override;

    ClockScheduler(const ClockScheduler&) = delete;
    ClockScheduler& operator=(const ClockScheduler&) = delete;

    // Queues an item for dueMs on nowMs()'s clock, after every item already due at the same time.
    // A due time that is not finite cannot be ordered and is ignored. A full queue lets go of the
    // item due last (the new one when it is that one), so a master that floods it with times far
    // ahead cannot grow it without bound nor keep the clock due soon from playing.
    void push(double dueMs, std::uint8_t status, std::int32_t spp, bool isSpp);

    // Far more than any hold needs: clock at 300 bpm is 120 items a second.
    static constexpr std::size_t maxPending = 16384;

    void run() override;

    std::size_t pending() const;

    // The clock of due times: the framework's high-resolution millisecond counter.
    static double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

private:
    // Spin only through the last stretch before a due time; sleep on the event until then.
    static constexpr double yieldWindowMs = 2.0;
    static constexpr int stopWaitMs = 1000;
    static constexpr int maxSleepMs = 1000; // one sleep on the event; a push wakes it earlier

    void yieldUntilEarliestDue();

    const Deliver deliver;
    mutable std::mutex queueMutex;            // guards queue
    std::multimap<double, Item> queue;        // by due time; equal times keep their arrival order
    bool fullSaid = false;                    // guarded by queueMutex; said once until it drains
    juce::WaitableEvent wakeUp{false};        // auto-reset; a push wakes a sleeping thread early
};
