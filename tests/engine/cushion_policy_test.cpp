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

// A sender as the network shows it: each host block cut into packets when it ends, sent when the
// sender's engine next wakes (up to `wakeNs` later), each packet then late by up to `jitterNs` on
// the path, and every `spikeEvery` s the path holding everything for `spikeNs` and then releasing it.
// Blocks and packets are the sender's samples at 48 kHz (a host at 44.1 kHz converts first: its
// 128 frames are 139.3 samples); at our 44.1 kHz a converted packet is a frame longer or shorter
// now and then.
struct BlockCase
{
    const char* label;
    double block;
    int packet;
    double ourRate;
    double seconds;
    std::int64_t wakeNs;
    std::int64_t jitterNs;
    double spikeEvery; // 0: none
    std::int64_t spikeNs;
    bool blocks; // expected
};

class CushionPolicyBlocks : public ::testing::TestWithParam<BlockCase>
{
};

TEST_P(CushionPolicyBlocks, BurstsAreTheSendersBlocksOnlyOnTheSendersBlockClock)
{
    const auto& c = GetParam();
    const auto ourPacket = static_cast<std::int32_t>(std::nearbyint(c.packet * c.ourRate / 48000.0));
    const std::int64_t packetNs = std::int64_t{ourPacket} * 1'000'000'000 / static_cast<std::int64_t>(c.ourRate);
    std::uint32_t seed = 12345;
    const auto below = [&seed](std::int64_t bound)
    {
        seed = seed * 1664525u + 1013904223u;
        return bound > 0 ? static_cast<std::int64_t>(seed >> 8) % bound : 0;
    };
    std::vector<std::int64_t> arrivals;
    double pending = 0.0;
    const auto blocks = static_cast<std::int64_t>(c.seconds * 48000.0 / c.block);
    for (std::int64_t k = 0; k < blocks; ++k)
    {
        const auto sent = static_cast<std::int64_t>(static_cast<double>(k + 1) * c.block * 1.0e9 / 48000.0) +
                          200'000 + below(c.wakeNs);
        pending += c.block;
        for (int i = 0; pending >= c.packet; pending -= c.packet, ++i)
        {
            auto at = sent + i * 70'000 + kMs + below(c.jitterNs);
            if (c.spikeEvery > 0.0)
            {
                const auto every = static_cast<std::int64_t>(c.spikeEvery * 1.0e9);
                if (at % every < c.spikeNs)
                    at = at - at % every + c.spikeNs + i * 30'000;
            }
            arrivals.push_back(at);
        }
    }
    // The path keeps them in order; the ring sees them as they come.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        arrivals[i] = std::max(arrivals[i], arrivals[i - 1] + 30'000);
    CushionPolicy policy;
    const int wobble = c.ourRate == 48000.0 ? 0 : 1;
    for (std::size_t i = 0; i < arrivals.size(); ++i)
        policy.noteArrival(arrivals[i], ourPacket + wobble * (static_cast<int>(i % 3) - 1), packetNs);
    EXPECT_EQ(policy.burstsAreSenderBlocks(ourPacket), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, CushionPolicyBlocks,
    ::testing::Values(
        // Blocks of more than a packet, with the sender's engine waking up to a millisecond late.
        BlockCase{"trackAt1024", 1024, 960, 48000, 6.0, kMs, 0, 0.0, 0, true},
        BlockCase{"trackAt2048", 2048, 960, 48000, 6.0, kMs, 200'000, 0.0, 0, true},
        BlockCase{"trackAt4096", 4096, 960, 48000, 6.0, kMs, 200'000, 0.0, 0, true},
        BlockCase{"trackAt2048To44100", 2048, 960, 44100, 6.0, kMs, 200'000, 0.0, 0, true},
        BlockCase{"trackAt1024From44100", 1024 * 48000.0 / 44100, 960, 48000, 6.0, kMs, 200'000, 0.0, 0, true},
        BlockCase{"dataChannelAt1024", 1024, 120, 48000, 6.0, kMs, 200'000, 0.0, 0, true},
        // Packets one by one, however their blocks fall against the packets (at 512 and at 128
        // from 44.1 kHz, one gap in eight or nine is short).
        BlockCase{"trackAt128", 128, 960, 48000, 6.0, kMs, 200'000, 0.0, 0, false},
        BlockCase{"trackAt512", 512, 960, 48000, 6.0, 300'000, 0, 0.0, 0, false},
        BlockCase{"trackAt512To44100", 512, 960, 44100, 6.0, 300'000, 0, 0.0, 0, false},
        BlockCase{"trackAt128From44100", 128 * 48000.0 / 44100, 960, 48000, 6.0, 300'000, 0, 0.0, 0, false},
        BlockCase{"trackAt64", 64, 960, 48000, 6.0, 300'000, 100'000, 0.0, 0, false},
        BlockCase{"trackAt480", 480, 960, 48000, 6.0, 300'000, 100'000, 0.0, 0, false},
        BlockCase{"dataChannelAt64", 64, 120, 48000, 6.0, 300'000, 100'000, 0.0, 0, false},
        BlockCase{"dataChannelAt64To44100", 64, 120, 44100, 6.0, 300'000, 0, 0.0, 0, false},
        // A path that holds packets back and releases them at once makes bursts, not a block clock.
        BlockCase{"trackAt128WithSpikes", 128, 960, 48000, 6.0, kMs, 200'000, 0.5, 100 * kMs, false},
        BlockCase{"trackAt512WithSpikes", 512, 960, 48000, 6.0, kMs, 200'000, 1.0, 250 * kMs, false},
        // A path that smears the sender's clock hides it: the frame is counted whole, as for anyone.
        BlockCase{"trackAt1024OnAJitteryPath", 1024, 960, 48000, 6.0, kMs, 4 * kMs, 0.0, 0, false},
        // Too few bursts yet to tell.
        BlockCase{"trackAt1024ForAFewBlocks", 1024, 960, 48000, 0.3, kMs, 0, 0.0, 0, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A path near the bound does not flip the answer every second: once told, it holds until twice
// the short gaps come.
TEST(CushionPolicy, SenderBlocksOnceToldHoldUntilTwiceTheShortGapsCome)
{
    const std::int64_t packetNs = 20 * kMs;
    // Bursts of 1024 frames every 21.3 ms; every `shortEvery`th one comes 2 ms early.
    const auto send = [packetNs](CushionPolicy& policy, std::int64_t& at, int bursts, int shortEvery)
    {
        for (int i = 0; i < bursts; ++i)
        {
            const bool early = shortEvery > 0 && i % shortEvery == 0;
            at += 21'333'333 - (early ? 2 * kMs : 0);
            policy.noteArrival(at, 960, packetNs);
            if (i % 15 == 0)
                policy.noteArrival(at + 70'000, 960, packetNs);
            if (early)
                at += 2 * kMs; // the next one on time again
        }
    };
    CushionPolicy told;
    std::int64_t at = kMs;
    send(told, at, 300, 0);
    ASSERT_TRUE(told.burstsAreSenderBlocks(960));
    send(told, at, 400, 8);
    EXPECT_TRUE(told.burstsAreSenderBlocks(960)) << "one in eight short: held";
    send(told, at, 400, 3);
    EXPECT_FALSE(told.burstsAreSenderBlocks(960)) << "one in three short: let go";

    CushionPolicy fresh;
    at = kMs;
    send(fresh, at, 700, 8);
    EXPECT_FALSE(fresh.burstsAreSenderBlocks(960)) << "one in eight short, never told";

    // A sender that goes from 1024 frames to 512: one packet a block, one gap in eight short.
    CushionPolicy changed;
    at = kMs;
    send(changed, at, 300, 0);
    ASSERT_TRUE(changed.burstsAreSenderBlocks(960));
    for (int i = 0; i < 480; ++i)
    {
        at += i % 8 == 0 ? 10'666'667 : 21'333'333;
        changed.noteArrival(at, 960, packetNs);
    }
    EXPECT_FALSE(changed.burstsAreSenderBlocks(960)) << "let go once its windows hold only the new block";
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
