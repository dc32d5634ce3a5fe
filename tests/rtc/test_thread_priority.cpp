// The audio road's threads: what each kind of user gets. A child process takes the user's
// limits (and, for an unprivileged user, gives up root), raises one thread, and reports what it
// got and what the kernel says the thread now runs at.

#include "rtc/network_thread.h"
#include "rtc/thread_priority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace
{

// What one child run reported. ran is set only when the child exited with status 0 and its report
// parsed, and nice starts at 99 so an unfilled value can never equal an expected nice.
struct Outcome
{
    bool ran = false;
    bool raised = false;
    int policy = -1;
    int rtPriority = -1;
    int nice = 99;
    std::string text;
};

// In a child: the limits, then (unless root stays) user nobody, then one raised thread.
Outcome inChild(bool stayRoot, rlim_t rtprio, rlim_t niceLimit)
{
    // The pipe carries the child's one-line report to the parent. If it cannot be made, the
    // default Outcome (ran false) comes back.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    // The child leaves through _exit with its own codes: 5 when the limits could not be set, 3
    // when dropping the user failed, and 4 on a short write.
    if (pid == 0)
    {
        close(fds[0]);
        // Soft and hard limits get the same value. For example, an rtprio of 50 lets an
        // unprivileged user ask for real-time priorities up to 50.
        const rlimit rt{rtprio, rtprio};
        const rlimit nl{niceLimit, niceLimit};
        // Raising a hard limit needs CAP_SYS_RESOURCE, which a container may not give.
        if (setrlimit(RLIMIT_RTPRIO, &rt) != 0 || setrlimit(RLIMIT_NICE, &nl) != 0)
            _exit(5);
        // The group changes before the user, because once the user id is dropped the process may
        // no longer change its group.
        if (!stayRoot && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        std::string report;
        // The report is written as the raised flag, policy, priority and nice, each followed by a
        // space, then the free text the raise returned.
        std::thread t(
            [&]
            {
                const auto got = rtc::raiseToAudioRoad();
                sched_param param{};
                int policy = 0;
                pthread_getschedparam(pthread_self(), &policy, &param);
                // Nice is read per thread through the kernel thread id. On Linux, getpriority with
                // PRIO_PROCESS and a thread id returns that thread's value.
                const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
                report = std::to_string(got.raised ? 1 : 0) + " " + std::to_string(policy) + " " +
                         std::to_string(param.sched_priority) + " " + std::to_string(nice) + " " + got.text;
            });
        t.join();
        const ssize_t n = write(fds[1], report.data(), report.size());
        _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    // Reading stops at end of file, which comes only because the parent closed its own write end
    // before the loop.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome out;
    // Exit code 5 is told apart so the test can pass over that case instead of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 5)
    {
        out.text = "limits not settable here";
        return out;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return out;
    int raised = 0;
    int consumed = 0;
    // The %n records the offset after the four numbers and their trailing space, and it does not
    // count toward the return value. So "1 2 50 0 raised" leaves policy 2, priority 50 and text
    // "raised".
    if (std::sscanf(text.c_str(), "%d %d %d %d %n", &raised, &out.policy, &out.rtPriority, &out.nice, &consumed) < 4)
        return out;
    out.ran = true;
    out.raised = raised != 0;
    out.text = text.substr(static_cast<std::size_t>(consumed));
    return out;
}

TEST(AudioRoadPriority, EachUserGetsRealTimeBelowTheAudioHostANiceValueOrOrdinaryWork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to try each kind of user";
    struct Case
    {
        const char* who;
        bool root;
        rlim_t rtprio;
        rlim_t nice;
        int policy;
        int rtPriority;
        int niceValue;
        bool raised;
    };
    // A nice limit of n allows down to 20 minus n, so 25 gives -5. A limit of 40 reaches -20, the
    // floor, which lets the full audio-road nice through.
    const Case cases[] = {
        {"root", true, 0, 0, SCHED_RR, rtc::kAudioRoadPriority, 0, true},
        {"a user with an rtprio limit of 50", false, 50, 0, SCHED_RR, rtc::kAudioRoadPriority, 0, true},
        {"a user with an rtprio limit of 1", false, 1, 0, SCHED_RR, 1, 0, true},
        {"a user with only a nice limit of 25 (down to -5)", false, 0, 25, SCHED_OTHER, 0, -5, true},
        {"a user with a nice limit of 40", false, 0, 40, SCHED_OTHER, 0, rtc::kAudioRoadNice, true},
        {"a user with neither", false, 0, 0, SCHED_OTHER, 0, 0, false},
    };
    int tried = 0;
    for (const auto& c : cases)
    {
        const Outcome o = inChild(c.root, c.rtprio, c.nice);
        // Only a refusal of the limits skips a case; any other failed run fails the assertion.
        if (!o.ran && o.text == "limits not settable here")
        {
            std::printf("%s: not tried, this machine does not let its limits be raised\n", c.who);
            continue;
        }
        ASSERT_TRUE(o.ran) << c.who;
        ++tried;
        EXPECT_EQ(o.raised, c.raised) << c.who << ": " << o.text;
        EXPECT_EQ(o.policy, c.policy) << c.who << ": " << o.text;
        EXPECT_EQ(o.rtPriority, c.rtPriority) << c.who << ": " << o.text;
        EXPECT_EQ(o.nice, c.niceValue) << c.who << ": " << o.text;
        EXPECT_FALSE(o.text.empty()) << c.who;
        if (!c.raised)
        {
            EXPECT_NE(o.text.find("refused"), std::string::npos) << o.text;
        }
    }
    // Root and the user with neither limit are always tried.
    EXPECT_GE(tried, 2);
}

TEST(AudioRoadPriority, TheNetworkThreadIsRaisedAndTheProcessKnowsWhatItGot)
{
    auto net = rtc::impl::NetworkThread::instance();
    int policy = -1;
    // The policy is read on the network thread itself, since scheduling settings belong to each
    // thread.
    net->invoke(
        [&]
        {
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
        });
    const auto got = rtc::networkThreadPriority();
    ASSERT_TRUE(got.known);
    EXPECT_FALSE(got.text.empty());
    if (geteuid() == 0)
    {
        EXPECT_TRUE(got.raised) << got.text;
        EXPECT_EQ(policy, SCHED_RR) << got.text;
    }
}

// A thread that a raised thread starts for ordinary work does not inherit the raise.
TEST(AudioRoadPriority, AThreadStartedInsideAnOrdinaryWorkScopeIsOrdinary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the right to real time";
    int inner = -1;
    int after = -1;
    std::thread outer(
        [&]
        {
            ASSERT_TRUE(rtc::raiseToAudioRoad().raised);
            {
                // Only threads started inside this scope are meant to be ordinary; after it ends
                // the outer thread is checked to still run SCHED_RR.
                rtc::OrdinaryWorkScope ordinary(true);
                std::thread child(
                    [&]
                    {
                        sched_param param{};
                        pthread_getschedparam(pthread_self(), &inner, &param);
                    });
                child.join();
            }
            sched_param param{};
            pthread_getschedparam(pthread_self(), &after, &param);
        });
    outer.join();
    EXPECT_EQ(inner, SCHED_OTHER);
    EXPECT_EQ(after, SCHED_RR);
}

} // namespace
