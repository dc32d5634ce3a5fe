// What a member's arrivals teach its receive ring: the step they come in (a packet, or the
// sender's burst when its host block is larger) and the cushion late ones needed, with how long
// each is remembered.

#include "CushionPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int32_t kSecond = 48000;
constexpr std::int32_t kRead = 128;

// A sender's engine cuts each host block into packets at once; the packets of one block reach us
// 30 us apart, a millisecond after the block ended.
void sendBlocks(CushionPolicy& policy, std::int64_t& pending, int block, int packet, double rate, double fromSeconds,
                double seconds)
{
    const auto first = static_cast<std::int64_t>(std::ceil(fromSeconds * rate / block));
    const auto last = static_cast<std::int64_t>((fromSeconds + seconds) * rate / block);
    for (std::int64_t k = first; k < last; ++k)
    {
        const auto ended = static_cast<std::int64_t>(static_cast<double>((k + 1) * block) * 1.0e9 / rate);
        pending += block;
        for (int i = 0; pending >= packet; pending -= packet, ++i)
            policy.noteArrival(ended + kMs + i * 30'000, packet);
    }
}

struct StepCase
{
    const char* label;
    int block;  // the sender's host block
    int packet; // in our host frames
    int step;   // expected
};

class CushionPolicySteps : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(CushionPolicySteps, TheStepIsThePacketOrTheSendersBlockWhicheverIsLarger)
{
    const auto& c = GetParam();
    CushionPolicy policy;
    std::int64_t pending = 0;
    sendBlocks(policy, pending, c.block, c.packet, 48000.0, 0.0, 6.0);
    // A block that is not a whole number of packets sends one more now and then: on the mean,
    // the block.
    EXPECT_NEAR(policy.stepFrames(c.packet), c.step, c.step / 100);
    EXPECT_EQ(policy.primeAt(480, c.packet), std::max(480, policy.stepFrames(c.packet)));
    EXPECT_EQ(policy.slack(c.packet, kRead), std::max(policy.stepFrames(c.packet) - kRead, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Senders, CushionPolicySteps,
    ::testing::Values(StepCase{"dataChannelAt64", 64, 120, 120}, StepCase{"dataChannelAt128", 128, 120, 128},
                      StepCase{"dataChannelAt1024", 1024, 120, 1024}, StepCase{"dataChannelAt4096", 4096, 120, 4096},
                      StepCase{"trackAt128", 128, 960, 960}, StepCase{"trackAt1024", 1024, 960, 1024},
                      StepCase{"trackAt2048", 2048, 960, 2048}, StepCase{"trackAt44100", 2048, 882, 2048}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(CushionPolicy, WhatIsNoBurstLeavesTheStepAlone)
{
    CushionPolicy policy;
    EXPECT_EQ(policy.stepFrames(120), 120) << "nothing arrived yet";
    // Arrivals without a time or without frames say nothing about bursts.
    policy.noteArrival(0, 1200);
    policy.noteArrival(5 * kMs, 0);
    policy.noteArrival(5 * kMs + 1000, 0);
    EXPECT_EQ(policy.stepFrames(120), 120);

    // A 128-frame sender whose packets once queued behind a late one: ten of them at once.
    std::int64_t pending = 0;
    sendBlocks(policy, pending, 128, 120, 48000.0, 0.0, 2.0);
    for (int i = 0; i < 10; ++i)
        policy.noteArrival(2000 * kMs + i * 1000, 120);
    sendBlocks(policy, pending, 128, 120, 48000.0, 2.01, 2.0);
    EXPECT_NEAR(policy.stepFrames(120), 128, 2);
}

TEST(CushionPolicy, TheFirstArrivalOfABurstOpensItAndTheStepFollowsTheSenderWithinTwoWindows)
{
    CushionPolicy policy;
    EXPECT_TRUE(policy.noteArrival(10 * kMs, 120));
    EXPECT_FALSE(policy.noteArrival(10 * kMs + 30'000, 120)) << "back to back: the same burst";
    EXPECT_FALSE(policy.noteArrival(10 * kMs + CushionPolicy::kBurstGapNs - 1, 120));
    EXPECT_TRUE(policy.noteArrival(12 * kMs, 120)) << "a pass of the sender's engine later";
    EXPECT_TRUE(policy.noteArrival(11 * kMs, 120)) << "a clock that went back opens one too";

    // A sender at 1024 frames, then at 128: its old bursts are forgotten within two windows.
    policy.reset();
    std::int64_t pending = 0;
    sendBlocks(policy, pending, 1024, 120, 48000.0, 0.0, 6.0);
    EXPECT_NEAR(policy.stepFrames(120), 1024, 1);
    sendBlocks(policy, pending, 128, 120, 48000.0, 6.0, 4.5);
    EXPECT_GT(policy.stepFrames(120), 128) << "one window later, the last still counts";
    sendBlocks(policy, pending, 128, 120, 48000.0, 10.5, 4.5);
    EXPECT_NEAR(policy.stepFrames(120), 128, 1);

    // Silence for two windows forgets everything.
    policy.reset();
    sendBlocks(policy, pending, 1024, 120, 48000.0, 0.0, 6.0);
    sendBlocks(policy, pending, 64, 120, 48000.0, 6.0 + 2 * CushionPolicy::kBurstWindowNs / 1.0e9, 0.1);
    EXPECT_EQ(policy.stepFrames(120), 120);
}

TEST(CushionPolicy, FloorAndRefillAimFollowTheStepAndTheKeptCushion)
{
    CushionPolicy policy;
    // The track, one packet a step: the floor is a read over the target less the packet.
    EXPECT_EQ(policy.floor(960, 960, kRead), 128);
    EXPECT_EQ(policy.floor(480, 120, kRead), 488);
    EXPECT_EQ(policy.refillAim(480, 120, kRead), 540);
    std::int64_t pending = 0;
    sendBlocks(policy, pending, 2048, 120, 48000.0, 0.0, 5.0);
    ASSERT_NEAR(policy.stepFrames(120), 2048, 1);
    const auto step = policy.stepFrames(120);
    EXPECT_EQ(policy.floor(480, 120, kRead), kRead) << "a burst larger than the target leaves a read";
    EXPECT_EQ(policy.floor(4800, 120, kRead), 4800 - step + kRead);
    EXPECT_EQ(policy.primeAt(480, 120), step);
    EXPECT_EQ(policy.primeAt(0, 120), 0) << "no target, no priming";
    EXPECT_EQ(policy.refillAim(480, 120, kRead), step + kRead / 2);
}

// Reads of 128 frames at 48 kHz; at the given seconds a late packet makes reads lack frames, or
// one the kept cushion saved makes the fill dip into it.
struct Event
{
    double atSeconds;
    int lacked;       // frames its reads lacked; 0: a dip into the kept cushion, no underrun
    int lackingReads; // over how many reads
};

struct Check
{
    double atSeconds;
    int kept;
};

struct PeakCase
{
    const char* label;
    std::vector<Event> events;
    std::vector<Check> checks;
};

class CushionPolicyPeaks : public ::testing::TestWithParam<PeakCase>
{
};

TEST_P(CushionPolicyPeaks, LatePeaksAreKeptForTheirMemory)
{
    const auto& c = GetParam();
    CushionPolicy policy;
    constexpr int kFloor = 128; // without what is kept
    std::size_t event = 0;
    std::size_t check = 0;
    int lacking = 0;
    int lackedEach = 0;
    int lackedBefore = 0;
    for (std::int64_t read = 0; check < c.checks.size(); ++read)
    {
        const double now = static_cast<double>(read * kRead) / kSecond;
        while (check < c.checks.size() && now >= c.checks[check].atSeconds)
        {
            EXPECT_EQ(policy.keptFrames(), c.checks[check].kept) << "at " << c.checks[check].atSeconds << " s";
            ++check;
        }
        if (event < c.events.size() && now >= c.events[event].atSeconds)
        {
            lacking = c.events[event].lackingReads;
            lackedEach = c.events[event].lacked / lacking;
            ++event;
        }
        policy.noteRead(kRead, lackedBefore, kSecond);
        const int floor = kFloor + policy.keptFrames();
        // A ring at its floor; a dip takes all of what is kept, an underrun leaves nothing.
        policy.noteFill(lacking > 0 ? (lackedEach > 0 ? 0 : floor - policy.keptFrames()) : floor + 10, floor);
        lackedBefore = lacking > 0 ? lackedEach : 0;
        lacking = std::max(lacking - 1, 0);
    }
}

constexpr int kLateBound = CushionPolicy::kLongestLateMs * kSecond / 1000;

INSTANTIATE_TEST_SUITE_P(
    Memories, CushionPolicyPeaks,
    ::testing::Values(
        PeakCase{"nothingLateKeepsNothing", {}, {{1, 0}, {30, 0}}},
        // A lone late packet is kept 20 s, then let go.
        PeakCase{"aLonePeakIsKeptTwentySeconds", {{2, 384, 3}}, {{1, 0}, {2.5, 384}, {21.9, 384}, {22.1, 0}}},
        // Spikes every 4 s that the kept cushion saved still refresh it: kept while they come.
        PeakCase{"peaksEveryFourSecondsAreKept",
                 {{2, 384, 3}, {6, 0, 3}, {10, 0, 3}, {14, 0, 3}, {18, 0, 3}, {22, 0, 3}, {26, 0, 3}},
                 {{25, 384}, {45.9, 384}, {46.1, 0}}},
        // A deeper spike that ran the kept cushion dry adds what its reads lacked.
        PeakCase{
            "aDeeperPeakAddsToWhatIsKept", {{2, 384, 3}, {6, 256, 2}}, {{5, 384}, {7, 640}, {25.9, 640}, {26.1, 0}}},
        // Two peaks 15 s apart: kept until twice that passed without another.
        PeakCase{"twoPeaksFifteenSecondsApartAreKeptThirty",
                 {{2, 384, 3}, {17, 0, 3}},
                 {{16, 384}, {36, 384}, {46.9, 384}, {47.1, 0}}},
        // Peaks further apart than the memory: each is let go before the next comes.
        PeakCase{"peaksThirtySecondsApartAreEachLetGo",
                 {{2, 384, 3}, {32, 384, 3}},
                 {{21.9, 384}, {22.1, 0}, {33, 384}, {51.9, 384}, {52.1, 0}}},
        // Reads dry for longer than a late packet can be: an outage, which the refill handles.
        PeakCase{"anOutageIsNoPeak", {{2, kLateBound + 128, 100}}, {{1.5, 0}, {3, 0}, {5, 0}}},
        // What is kept stays within the same bound, however many peaks come.
        PeakCase{
            "whatIsKeptIsBounded", {{2, 9000, 80}, {4, 9000, 80}, {6, 9000, 80}}, {{7, kLateBound}, {20, kLateBound}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(CushionPolicy, WithoutASecondNothingIsKeptAndResetForgetsAll)
{
    CushionPolicy policy;
    policy.noteRead(kRead, 0, 0);
    policy.noteRead(kRead, 128, 0);
    policy.noteRead(kRead, 0, 0);
    EXPECT_EQ(policy.keptFrames(), 0) << "no unit of time, no memory";

    policy.noteRead(kRead, 128, kSecond);
    policy.noteRead(kRead, 0, kSecond);
    std::int64_t pending = 0;
    sendBlocks(policy, pending, 1024, 120, 48000.0, 0.0, 2.0);
    ASSERT_EQ(policy.keptFrames(), 128);
    ASSERT_GT(policy.stepFrames(120), 120);
    policy.reset();
    EXPECT_EQ(policy.keptFrames(), 0);
    EXPECT_EQ(policy.stepFrames(120), 120);
    EXPECT_TRUE(policy.noteArrival(10 * kMs, 120)) << "a fresh policy: the first arrival opens a burst";
}

} // namespace
