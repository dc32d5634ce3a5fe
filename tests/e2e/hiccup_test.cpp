// A lone hiccup costs its one drop-out and no lasting latency: two stand-alone applications, each
// on a dummy JACK server of its own, and the sender's server stopped once for 50 ms (SIGSTOP, then
// SIGCONT), the receiver's for 60 ms, and the sender's then the receiver's 5 s later. 3 to 8 s
// after each, the receiver's fill for the sender is no more above its fill with nothing done than
// the cushion its ring may keep: the target, or a packet where that is larger. Before, a dry spell
// was kept one for one and a stall of our own host on top of it was never cut (29 to 50 ms more).

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;

// The clock the fill trace stamps its lines with (the framework's high-resolution counter).
double monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1.0e6;
}

struct FillSample
{
    double atMs;
    double fillMs;
    double targetMs;
};

// The receiver's trace lines for the member named `member`.
std::vector<FillSample> fillTrace(const std::string& output, const std::string& member)
{
    std::vector<FillSample> samples;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("fill-trace ", 0) != 0)
            continue;
        double at = 0.0, fill = 0.0, target = 0.0;
        char name[64] = {};
        if (std::sscanf(line.c_str(), "fill-trace %lf %63s fill=%lf target=%lf", &at, name, &fill, &target) == 4 &&
            member == name)
            samples.push_back({at, fill, target});
    }
    return samples;
}

double meanFill(const std::vector<FillSample>& samples, double fromMs, double toMs, int& count)
{
    double sum = 0.0;
    count = 0;
    for (const auto& s : samples)
        if (s.atMs >= fromMs && s.atMs < toMs)
        {
            sum += s.fillMs;
            ++count;
        }
    return count > 0 ? sum / count : 0.0;
}

struct HiccupCase
{
    const char* label;
    const char* transport;
    double packetMs;
};

class Hiccups : public ::testing::TestWithParam<HiccupCase>
{
};

TEST_P(Hiccups, ALoneHiccupLeavesNoMoreThanTheCushionTheRingMayKeep)
{
    const auto& c = GetParam();
    Session::Options options;
    options.secondRate = 48000.0;
    Session session(options);
    REQUIRE_SESSION(session);
    InstanceOptions a;
    a.room = "hiccups";
    a.displayName = "Ann";
    a.transport = c.transport;
    AppInstance* sender = session.startInstance(a);
    ASSERT_NE(sender, nullptr) << session.error();
    InstanceOptions b = a;
    b.displayName = "Ben";
    b.onSecondServer = true;
    b.fillTrace = true;
    AppInstance* receiver = session.startInstance(b);
    ASSERT_NE(receiver, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(*sender, 1, *receiver, 1, 90s)) << receiver->log();
    // The ring settles: its priming, the first cuts.
    std::this_thread::sleep_for(6s);

    const pid_t senderServer = session.jackServerPid(0);
    const pid_t receiverServer = session.jackServerPid(1);
    ASSERT_GT(senderServer, 0);
    ASSERT_GT(receiverServer, 0);
    struct Window
    {
        const char* what;
        double fromMs;
    };
    std::vector<Window> windows;
    const double quietFrom = monotonicMs();
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(stopFor(senderServer, 50ms));
    windows.push_back({"the sender's host stopped 50 ms", monotonicMs()});
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(stopFor(receiverServer, 60ms));
    windows.push_back({"the receiver's host stopped 60 ms", monotonicMs()});
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(stopFor(senderServer, 50ms));
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(stopFor(receiverServer, 60ms));
    windows.push_back({"the sender's, then 5 s later the receiver's", monotonicMs()});
    std::this_thread::sleep_for(8500ms);

    const auto trace = fillTrace(receiver->output(), "Ann");
    int quietCount = 0;
    const double quiet = meanFill(trace, quietFrom, quietFrom + 5000.0, quietCount);
    ASSERT_GE(quietCount, 30) << "the receiver's trace: " << trace.size() << " lines";
    const double target = trace.back().targetMs;
    // The cushion a ring may keep; then where a ring sits with nothing done, which two windows may
    // see differently: less than a read above the floor its cut leaves, and up to half a packet
    // below it (its refill waits for more); and what a loaded machine moves a fill by.
    const double allowed = std::max(target, c.packetMs) + c.packetMs / 2.0 + 128.0 * 1000.0 / 48000.0 + 2.5;
    for (const auto& w : windows)
    {
        int count = 0;
        const double after = meanFill(trace, w.fromMs + 3000.0, w.fromMs + 8000.0, count);
        ASSERT_GE(count, 30) << w.what;
        std::printf("%s, %s: fill %.2f ms 3-8 s after, %.2f ms with nothing done (target %.2f)\n", c.transport,
                    w.what, after, quiet, target);
        EXPECT_LE(after - quiet, allowed) << w.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Hiccups,
                         ::testing::Values(HiccupCase{"nativeRtp", "Native RTP", 20.0},
                                           HiccupCase{"dataChannelUdp", "Data Channel \xe2\x80\x94 UDP", 2.5}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace
} // namespace quorvanta::e2e
