// The network thread's timers and invokes at their edges: a timer cancelled while it ends
// itself, and work handed to a loop that stops.

#include "rtc/network_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using rtc::impl::NetworkThread;
using namespace std::chrono_literals;

// Counts its own destruction: a timer's callable freed twice, or never, shows in the count.
struct Token
{
    explicit Token(std::atomic<int>& count) : freed(count) {}
    ~Token() { freed.fetch_add(1); }
    std::atomic<int>& freed;
};

enum class Ending
{
    endsItself,           // the callable returns false, while another thread cancels it
    cancelledFromInside,  // the callable cancels its own id, then returns false
    cancelledAfterItEnded // cancelled once it has ended
};

class TimerEdges : public ::testing::TestWithParam<Ending>
{
};

// Every timer's source has two references, the table's and the loop's: whoever takes the id out
// of the table drops the first, and the loop the second, once. Run under ASan, a source freed
// twice is a use after free; the tokens show each callable freed exactly once.
TEST_P(TimerEdges, EachTimerIsFreedExactlyOnceHoweverItEnds)
{
    auto net = std::make_shared<NetworkThread>();
    constexpr int timers = 400;
    std::atomic<int> freed{0};
    std::atomic<int> calls{0};
    std::vector<unsigned> ids(timers);
    std::mutex idsMutex; // guards ids
    for (int i = 0; i < timers; ++i)
    {
        auto token = std::make_shared<Token>(freed);
        const int index = i;
        std::unique_lock<std::mutex> lock(idsMutex);
        ids[index] = net->addTimer(1,
                                   [&, token, index]
                                   {
                                       calls.fetch_add(1);
                                       if (GetParam() == Ending::cancelledFromInside)
                                       {
                                           unsigned own;
                                           {
                                               std::lock_guard<std::mutex> inner(idsMutex);
                                               own = ids[index];
                                           }
                                           net->cancelTimer(own);
                                       }
                                       return false;
                                   });
        token.reset();
        lock.unlock();
        if (GetParam() == Ending::endsItself && i % 2 == 0)
        {
            // Race the timer's own end from here, at about its due time.
            std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 7) * 50));
            std::lock_guard<std::mutex> inner(idsMutex);
            net->cancelTimer(ids[index]);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (freed.load() < timers && std::chrono::steady_clock::now() < deadline)
    {
        if (GetParam() == Ending::cancelledAfterItEnded && calls.load() == timers)
            for (const auto id : ids)
                net->cancelTimer(id);
        std::this_thread::sleep_for(5ms);
    }
    if (GetParam() == Ending::cancelledAfterItEnded)
        for (const auto id : ids)
            net->cancelTimer(id);
    EXPECT_EQ(freed.load(), timers);
    EXPECT_LE(calls.load(), timers);
    net.reset();
    EXPECT_EQ(freed.load(), timers);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerEdges,
                         ::testing::Values(Ending::endsItself, Ending::cancelledFromInside,
                                           Ending::cancelledAfterItEnded),
                         [](const ::testing::TestParamInfo<Ending>& p)
                         {
                             switch (p.param)
                             {
                             case Ending::endsItself:
                                 return "EndsItselfWhileCancelled";
                             case Ending::cancelledFromInside:
                                 return "CancelledFromInside";
                             case Ending::cancelledAfterItEnded:
                                 return "CancelledAfterItEnded";
                             }
                             return "Unknown";
                         });

// Once the loop was stopped (at exit, with connections still held), the layer's work is not
// done on the caller's thread instead.
TEST(NetworkThreadStop, AnInvokeAfterTheStopRunsNothing)
{
    auto net = std::make_shared<NetworkThread>();
    net->stop();
    bool ran = false;
    net->invoke([&] { ran = true; });
    EXPECT_FALSE(ran);
}

// An invoke that waits for the loop while it stops returns, whether its work ran or not.
TEST(NetworkThreadStop, AnInvokeWaitingWhenTheLoopStopsReturns)
{
    auto net = std::make_shared<NetworkThread>();
    std::mutex mutex; // guards busy and release
    std::condition_variable changed;
    bool busy = false;
    bool release = false;
    net->post(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            busy = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return busy; });
    }

    std::promise<void> returned;
    std::thread caller(
        [&]
        {
            net->invoke([] {});
            returned.set_value();
        });
    // The invoke queues its call behind the busy task before the stop comes, most likely: the
    // stop then finds it waiting.
    std::this_thread::sleep_for(100ms);
    std::thread stopper([&] { net->stop(); });
    std::this_thread::sleep_for(200ms); // the stop has asked the loop to quit, most likely
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    const bool back = returned.get_future().wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(back) << "the invoke still waits for a loop that has stopped";
    if (back)
        caller.join();
    else
        caller.detach(); // stuck for good: the failure is reported, the run goes on
}

} // namespace
