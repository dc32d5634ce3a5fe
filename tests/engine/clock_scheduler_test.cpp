// The clock-hold thread: due order, arrival order at equal times, early wake-up, a clean stop.

#include "ClockScheduler.h"
#include "clock_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{

struct Delivered
{
    ClockScheduler::Item item;
    double atMs;
};

// What the scheduler's deliver callback writes into; declared before the scheduler it serves.
class DeliveryLog
{
public:
    void add(const ClockScheduler::Item& item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back({item, ClockScheduler::nowMs()});
        }
        changed.notify_all();
    }
    std::vector<Delivered> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    bool waitFor(std::size_t count, int timeoutMs = 10000) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return items.size() >= count; });
    }

private:
    mutable std::mutex mutex; // guards items
    mutable std::condition_variable changed;
    std::vector<Delivered> items;
};

std::unique_ptr<ClockScheduler> schedulerFor(DeliveryLog& log)
{
    return std::make_unique<ClockScheduler>([&log](const ClockScheduler::Item& item) { log.add(item); });
}

std::unique_ptr<ClockScheduler> startedScheduler(DeliveryLog& log)
{
    auto scheduler = schedulerFor(log);
    scheduler->startThread(juce::Thread::Priority::high);
    return scheduler;
}

} // namespace

TEST(ClockSchedulerTest, PlaysInDueOrderAndNeverBeforeTheDueTime)
{
    DeliveryLog log;
    auto scheduler = schedulerFor(log); // started after the pushes, so a slow push loop cannot reorder

    // 60 items over 300 ms, pushed in shuffled order; the status byte names its due time.
    std::vector<int> slots(60);
    for (int i = 0; i < 60; ++i)
        slots[static_cast<std::size_t>(i)] = i;
    std::shuffle(slots.begin(), slots.end(), std::mt19937(7));
    const double base = ClockScheduler::nowMs() + 40.0;
    for (int slot : slots)
        scheduler->push(base + slot * 5.0, static_cast<std::uint8_t>(slot), 0, false);
    scheduler->startThread(juce::Thread::Priority::high);

    ASSERT_TRUE(log.waitFor(slots.size()));
    const auto delivered = log.all();
    std::vector<double> lateness;
    for (std::size_t i = 0; i < delivered.size(); ++i)
    {
        EXPECT_EQ(delivered[i].item.status, i) << "delivered out of due order";
        const double due = base + static_cast<double>(i) * 5.0;
        EXPECT_GE(delivered[i].atMs, due) << "item " << i << " played before its due time";
        lateness.push_back(delivered[i].atMs - due);
    }
    std::printf("hold thread lateness over %zu items: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", lateness.size(),
                percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0));
}

TEST(ClockSchedulerTest, EqualDueTimesKeepTheirArrivalOrder)
{
    DeliveryLog log;
    auto scheduler = schedulerFor(log);

    const double due = ClockScheduler::nowMs() + 30.0;
    scheduler->push(due + 1.0, 0xFC, 0, false); // a later item first, so the equal ones are not at the end
    for (int i = 0; i < 40; ++i)
        scheduler->push(due, static_cast<std::uint8_t>(i), i * 3, (i % 2) == 1);
    scheduler->startThread(juce::Thread::Priority::high);

    ASSERT_TRUE(log.waitFor(41));
    const auto delivered = log.all();
    for (int i = 0; i < 40; ++i)
    {
        const auto& item = delivered[static_cast<std::size_t>(i)].item;
        EXPECT_EQ(item.status, i);
        EXPECT_EQ(item.spp, i * 3);
        EXPECT_EQ(item.isSpp, (i % 2) == 1);
    }
    EXPECT_EQ(delivered.back().item.status, 0xFC);
}

TEST(ClockSchedulerTest, AnItemPushedWhileItSleepsOnALaterOneIsNotKeptWaiting)
{
    DeliveryLog log;
    auto scheduler = startedScheduler(log);

    const double start = ClockScheduler::nowMs();
    scheduler->push(start + 60000.0, 1, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the thread is asleep on the first one
    scheduler->push(ClockScheduler::nowMs() - 500.0, 3, 0, false); // already late: played at once
    scheduler->push(ClockScheduler::nowMs() + 10.0, 2, 0, false);

    ASSERT_TRUE(log.waitFor(2, 30000));
    const auto delivered = log.all();
    EXPECT_EQ(delivered[0].item.status, 3);
    EXPECT_EQ(delivered[1].item.status, 2);
    EXPECT_EQ(scheduler->pending(), 1u);
}

// A master's time far ahead (6e14 ms came from the fuzz target) waits in turn, and what is due
// sooner still plays. UBSan stopped the old conversion of that wait to the event's int.
TEST(ClockSchedulerTest, ADueTimeAgesAheadWaitsAndTheItemsBeforeItPlay)
{
    DeliveryLog log;
    auto scheduler = startedScheduler(log);

    scheduler->push(ClockScheduler::nowMs() + 6e14, 1, 0, false);
    scheduler->push(ClockScheduler::nowMs() + 1e300, 4, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep on the first one
    scheduler->push(ClockScheduler::nowMs() + 10.0, 2, 0, false);
    scheduler->push(ClockScheduler::nowMs() - 6e14, 3, 0, false); // ages late: at once

    ASSERT_TRUE(log.waitFor(2, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto delivered = log.all();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].item.status, 3);
    EXPECT_EQ(delivered[1].item.status, 2);
    EXPECT_EQ(scheduler->pending(), 2u);
}

TEST(ClockSchedulerTest, DueTimesThatAreNotNumbersAreRefused)
{
    DeliveryLog log;
    auto scheduler = startedScheduler(log);

    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        scheduler->push(bad, 0xF8, 0, false);
    EXPECT_EQ(scheduler->pending(), 0u);

    scheduler->push(ClockScheduler::nowMs(), 0xFA, 0, false);
    ASSERT_TRUE(log.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].item.status, 0xFA);
}

// Destruction from every place the thread can be in; queued items are dropped, not played.
struct StopCase
{
    const char* label;
    double firstDueInMs; // < 0: nothing queued
    int deliverBlocksMs; // how long one delivery takes
    int destroyAfterUs;  // when no delivery is awaited
};

class ClockSchedulerStopTest : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(ClockSchedulerStopTest, StopsWithItemsQueued)
{
    const auto& c = GetParam();
    std::atomic<int> deliveries{0};
    std::atomic<bool> delivering{false};
    {
        ClockScheduler scheduler([&](const ClockScheduler::Item&) {
            delivering = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.deliverBlocksMs));
            ++deliveries;
        });
        scheduler.startThread(juce::Thread::Priority::high);
        if (c.firstDueInMs >= 0.0)
        {
            const double now = ClockScheduler::nowMs();
            scheduler.push(now + c.firstDueInMs, 0xF8, 0, false);
            for (int i = 0; i < 500; ++i)
                scheduler.push(now + 60000.0 + i, 0xF8, 0, false);
        }
        if (c.deliverBlocksMs > 0)
            while (!delivering)
                std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(c.destroyAfterUs));
    }
    // The destructor returned, so the thread has ended; nothing far in the future was played.
    EXPECT_LE(deliveries.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, ClockSchedulerStopTest,
                         ::testing::Values(StopCase{"idle_with_an_empty_queue", -1.0, 0, 5000},
                                           StopCase{"asleep_before_a_far_item", 30000.0, 0, 5000},
                                           StopCase{"in_the_last_milliseconds_before_an_item", 1.8, 0, 700},
                                           StopCase{"inside_a_slow_delivery", 0.0, 200, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A master flooding the hold with times far ahead fills the queue only to its bound, and the
// clock due soon still takes the place of what is due last.
TEST(ClockSchedulerTest, AFullQueueLetsGoOfWhatIsDueLastAndStillPlaysWhatIsDueSoon)
{
    DeliveryLog log;
    auto scheduler = startedScheduler(log);

    const double farAhead = ClockScheduler::nowMs() + 3.6e6;
    for (std::size_t i = 0; i < ClockScheduler::maxPending + 500; ++i)
        scheduler->push(farAhead + static_cast<double>(i), 0xF8, 0, false);
    EXPECT_EQ(scheduler->pending(), ClockScheduler::maxPending);

    scheduler->push(farAhead + 1e9, 0xFC, 0, false); // due after everything: dropped
    EXPECT_EQ(scheduler->pending(), ClockScheduler::maxPending);

    scheduler->push(ClockScheduler::nowMs() + 5.0, 0xFA, 0, false);
    ASSERT_TRUE(log.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].item.status, 0xFA);
    EXPECT_EQ(scheduler->pending(), ClockScheduler::maxPending - 1);
}
