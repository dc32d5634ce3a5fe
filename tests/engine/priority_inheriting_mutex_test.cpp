// The peers lock's mutex: a standard lockable that lifts its holder to its waiter's priority.

#include "PriorityInheritingMutex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace
{

static_assert(!std::is_copy_constructible_v<PriorityInheritingMutex>, "one mutex, one owner");
static_assert(!std::is_copy_assignable_v<PriorityInheritingMutex>, "one mutex, one owner");

bool lockedElsewhere(PriorityInheritingMutex& m)
{
    bool got = false;
    std::thread([&] {
        got = m.try_lock();
        if (got)
            m.unlock();
    }).join();
    return !got;
}

// The kernel's effective priority of the calling thread (120 for an ordinary thread at nice 0;
// lower is more urgent), or -1 when it cannot be read.
int effectivePriority()
{
    std::ifstream sched("/proc/thread-self/sched");
    std::string line;
    while (std::getline(sched, line))
        if (line.rfind("prio", 0) == 0)
            return std::stoi(line.substr(line.find(':') + 1));
    return -1;
}

} // namespace

TEST(PriorityInheritingMutexTest, WorksWithTheStandardGuards)
{
    PriorityInheritingMutex m;
    EXPECT_EQ(m.refusal(), 0) << "this platform gives mutexes priority inheritance";
    {
        std::lock_guard<PriorityInheritingMutex> guard(m);
        EXPECT_TRUE(lockedElsewhere(m));
    }
    EXPECT_FALSE(lockedElsewhere(m));
    {
        std::unique_lock<PriorityInheritingMutex> guard(m, std::try_to_lock);
        ASSERT_TRUE(guard.owns_lock());
        EXPECT_TRUE(lockedElsewhere(m));
        guard.unlock();
        EXPECT_FALSE(lockedElsewhere(m));
    }
    PriorityInheritingMutex other;
    {
        std::scoped_lock both(m, other);
        EXPECT_TRUE(lockedElsewhere(m));
        EXPECT_TRUE(lockedElsewhere(other));
    }
    EXPECT_FALSE(lockedElsewhere(m));
    EXPECT_FALSE(lockedElsewhere(other));
}

TEST(PriorityInheritingMutexTest, AHolderRunsAtItsRealTimeWaitersPriority)
{
    PriorityInheritingMutex m;
    const int ordinary = effectivePriority();
    if (ordinary < 0)
        GTEST_SKIP() << "no /proc/thread-self/sched to read a thread's priority from";

    std::atomic<bool> waiting{false};
    std::atomic<bool> refused{false};
    m.lock();
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        {
            refused = true;
            return;
        }
        waiting = true;
        m.lock(); // blocks: the test thread holds it
        m.unlock();
    });
    while (!waiting && !refused)
        std::this_thread::yield();
    if (refused)
    {
        m.unlock();
        waiter.join();
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    }
    // The waiter may not be blocked yet: look until it is, or a while has passed.
    int lifted = effectivePriority();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lifted == ordinary && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lifted = effectivePriority();
    }
    m.unlock();
    waiter.join();
    EXPECT_EQ(lifted, 99 - 10) << "the holder kept its own priority " << ordinary << " while a real-time thread waited";
    EXPECT_EQ(effectivePriority(), ordinary) << "the lift ends with the hold";
}
