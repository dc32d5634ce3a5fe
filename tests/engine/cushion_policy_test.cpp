// What a member's arrivals teach its receive ring: the step they come in (a packet, or the
// sender's burst when its host block is larger) and the cushion late ones needed, with how long
// each is remembered.

#include "CushionPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A track member as the ring sees it, at 48 kHz: a 128-frame sender's 960-frame packets, timed on
// arrival, and our reads of 128 frames; the fill is counted as a ring with no trim holds it. At
// the given seconds the path holds packets back and releases them together (a late spike, or a
// sender's dry spell), loses one (concealed when the next arrives, as the receiver does), or our
// host reads nothing for a while.
struct Event
{
    enum Kind
    {
        late,
        lost,
        stall,
        outage
    } kind;
    double atSeconds;
    double ms = 0.0;
};

struct Check
{
    double atSeconds;
    int least;
    int most;
};

struct PeakCase
{
    const char* label;
    std::vector<Event> events;
    std::vector<Check> checks;
};

constexpr int kTarget = 960; // the track's 20 ms
constexpr int kPacket = 960;

class CushionPolicyPeaks : public ::testing::TestWithParam<PeakCase>
{
};

TEST_P(CushionPolicyPeaks, LatePeaksAreKeptForTheirMemory)
{
    const auto& c = GetParam();
    struct Arrival
    {
        std::int64_t atNs;
        bool lostBefore;
    };
    const double seconds = c.checks.back().atSeconds + 0.5;
    std::vector<Arrival> arrivals;
    std::int64_t pending = 0;
    std::int64_t lastNatural = 0;
    std::int64_t queuedUntil = 0;
    bool losing = false;
    for (std::int64_t k = 0; static_cast<double>(k * kRead) < seconds * kSecond; ++k)
    {
        const auto ended = (k + 1) * kRead * 1'000'000'000LL / kSecond;
        for (pending += kRead; pending >= kPacket; pending -= kPacket)
        {
            const std::int64_t natural = ended + kMs;
            std::int64_t at = natural;
            bool drop = false;
            for (const auto& e : c.events)
            {
                const auto from = static_cast<std::int64_t>(e.atSeconds * 1e9);
                const auto held = static_cast<std::int64_t>(e.ms * 1e6);
                // The first packet from then on is held; the ones behind it queue.
                const bool first = natural >= from && lastNatural < from;
                if (e.kind == Event::late && first)
                    at = natural + held;
                if (e.kind == Event::outage && natural >= from && natural < from + held)
                    at = -1;
                if (e.kind == Event::lost && first)
                    drop = true;
            }
            lastNatural = natural;
            if (at < 0)
                continue; // an outage drops them
            if (drop)
            {
                losing = true;
                continue;
            }
            queuedUntil = std::max(queuedUntil, at);
            arrivals.push_back({queuedUntil, losing});
            losing = false;
        }
    }

    CushionPolicy policy;
    std::size_t next = 0;
    std::size_t check = 0;
    int fill = 0;
    int lacked = 0;
    int lackedSinceWrite = 0;
    for (std::int64_t read = 0; check < c.checks.size(); ++read)
    {
        const auto nowNs = read * kRead * 1'000'000'000LL / kSecond;
        const double now = static_cast<double>(nowNs) / 1e9;
        while (check < c.checks.size() && now >= c.checks[check].atSeconds)
        {
            EXPECT_GE(policy.keptFrames(), c.checks[check].least) << "at " << c.checks[check].atSeconds << " s";
            EXPECT_LE(policy.keptFrames(), c.checks[check].most) << "at " << c.checks[check].atSeconds << " s";
            ++check;
        }
        for (; next < arrivals.size() && arrivals[next].atNs <= nowNs; ++next)
        {
            if (arrivals[next].lostBefore)
            {
                policy.noteConcealed(kPacket);
                fill += kPacket - std::min(lackedSinceWrite, kPacket);
            }
            policy.noteArrival(arrivals[next].atNs, kPacket, 20 * kMs, kSecond);
            fill += kPacket;
            lackedSinceWrite = 0;
        }
        bool stalled = false;
        for (const auto& e : c.events)
            stalled = stalled || (e.kind == Event::stall && now >= e.atSeconds && now < e.atSeconds + e.ms / 1000.0);
        if (stalled)
            continue;
        if (fill < kTarget && read < 100)
            continue; // priming
        policy.noteRead(kRead, lacked, kSecond, kTarget, kPacket);
        lacked = std::max(kRead - fill, 0);
        lackedSinceWrite += lacked;
        fill = std::max(fill - kRead, 0);
        // The ring's lasting-cushion cut, once a second: back to its floor.
        if (read % 375 == 0)
            fill = std::min(fill, policy.floor(kTarget, kPacket, kRead) + kRead);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Memories, CushionPolicyPeaks,
    ::testing::Values(
        PeakCase{"nothingLateKeepsNothing", {}, {{1, 0, 0}, {30, 0, 0}}},
        // A lone late packet: what its reads lacked is kept 20 s, then let go.
        PeakCase{"aLoneSpikeIsKeptTwentySeconds",
                 {{Event::late, 2.005, 10}},
                 {{1, 0, 0}, {2.5, 300, 480}, {21.9, 300, 480}, {22.2, 0, 0}}},
        // Spikes every 4 s that the kept cushion saved still refresh it: kept while they come.
        PeakCase{"spikesEveryFourSecondsAreKept",
                 {{Event::late, 2.005, 10},
                  {Event::late, 6.005, 10},
                  {Event::late, 10.005, 10},
                  {Event::late, 14.005, 10},
                  {Event::late, 18.005, 10},
                  {Event::late, 22.005, 10},
                  {Event::late, 26.005, 10}},
                 {{25, 300, 480}, {45.9, 300, 480}, {46.3, 0, 0}}},
        // A deeper spike takes what it was late, not the sum of the two.
        PeakCase{"aDeeperSpikeKeepsItsOwnLatenessNotTheSum",
                 {{Event::late, 2.005, 10}, {Event::late, 6.005, 15}},
                 {{5, 300, 480}, {7, 400, 15 * 48 + 64}, {25.9, 400, 15 * 48 + 64}, {26.3, 0, 0}}},
        // Two spikes 15 s apart: kept until twice that passed without another.
        PeakCase{"twoSpikesFifteenSecondsApartAreKeptThirty",
                 {{Event::late, 2.005, 10}, {Event::late, 17.005, 10}},
                 {{16, 300, 480}, {36, 300, 480}, {46.9, 300, 480}, {47.3, 0, 0}}},
        // Peaks further apart than the memory: each is let go before the next comes.
        PeakCase{"spikesThirtySecondsApartAreEachLetGo",
                 {{Event::late, 2.005, 10}, {Event::late, 32.005, 10}},
                 {{21.9, 300, 480}, {22.2, 0, 0}, {33, 300, 480}, {51.9, 300, 480}, {52.2, 0, 0}}},
        // A sender's lone dry spell keeps no more than the target, whatever it lasted.
        PeakCase{"aDrySpellOf40msKeepsWithinTheTarget", {{Event::late, 2.005, 40}}, {{3, 600, 960}, {23, 0, 0}}},
        PeakCase{"aDrySpellOf110msKeepsTheTarget", {{Event::late, 2.005, 110}}, {{3, 960, 960}, {23, 0, 0}}},
        PeakCase{"twoDrySpellsDoNotAddUp",
                 {{Event::late, 2.005, 70}, {Event::late, 5.005, 70}},
                 {{3, 960, 960}, {6, 960, 960}}},
        // A lost packet is no late one: the packets behind it come on time.
        PeakCase{"aLostPacketKeepsNothing", {{Event::lost, 2.005}}, {{2.5, 0, 0}, {10, 0, 0}}},
        PeakCase{"lostPacketsThenOurStallKeepNothing",
                 {{Event::lost, 2.005}, {Event::lost, 3.3}, {Event::lost, 7.01}, {Event::stall, 9, 50}},
                 {{2.5, 0, 0}, {12, 0, 0}}},
        // Our host reading nothing for a while is none of the member's lateness.
        PeakCase{"ourHostsStallKeepsNothing", {{Event::stall, 2, 50}, {Event::stall, 4, 70}}, {{3, 0, 0}, {6, 0, 0}}},
        // Reads dry for longer than a late packet can be: an outage, which the refill handles.
        PeakCase{"anOutageIsNoPeak", {{Event::outage, 2.005, 400}}, {{1.5, 0, 0}, {3, 0, 0}, {5, 0, 0}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(CushionPolicy, WithoutASecondOrATargetNothingIsKeptAndResetForgetsAll)
{
    CushionPolicy policy;
    // A burst 30 ms late ends reads that lacked frames.
    policy.noteArrival(10 * kMs, 960, 20 * kMs, kSecond);
    policy.noteArrival(30 * kMs, 960, 20 * kMs, kSecond);
    policy.noteArrival(80 * kMs, 960, 20 * kMs, kSecond);
    EXPECT_EQ(policy.lastLateFrames(), 30 * 48);
    policy.noteRead(kRead, 128, 0, kTarget, kPacket);
    policy.noteRead(kRead, 0, 0, kTarget, kPacket);
    EXPECT_EQ(policy.keptFrames(), 0) << "no unit of time, no memory";
    policy.noteArrival(100 * kMs, 960, 20 * kMs, kSecond);
    policy.noteArrival(150 * kMs, 960, 20 * kMs, kSecond);
    policy.noteRead(kRead, 128, kSecond);
    policy.noteRead(kRead, 0, kSecond);
    EXPECT_EQ(policy.keptFrames(), 0) << "no target, nothing kept";

    policy.noteArrival(200 * kMs, 960, 20 * kMs, kSecond);
    policy.noteRead(kRead, 128, kSecond, kTarget, kPacket);
    policy.noteArrival(250 * kMs, 960, 20 * kMs, kSecond);
    policy.noteRead(kRead, 0, kSecond, kTarget, kPacket);
    ASSERT_EQ(policy.keptFrames(), 128);
    std::int64_t pending = 0;
    sendBlocks(policy, pending, 1024, 120, 48000.0, 0.0, 2.0);
    ASSERT_GT(policy.stepFrames(120), 120);
    policy.reset();
    EXPECT_EQ(policy.keptFrames(), 0);
    EXPECT_EQ(policy.stepFrames(120), 120);
    EXPECT_TRUE(policy.noteArrival(10 * kMs, 120)) << "a fresh policy: the first arrival opens a burst";
}

// The lateness of a burst's first packet: against where the member's audio puts it, relative to
// the fastest of the last seconds; concealed frames move that on; a sender's clock that runs
// fast or slow moves the reference; an outage starts it again.
TEST(CushionPolicy, LatenessIsTimedAgainstTheMembersOwnAudio)
{
    CushionPolicy policy;
    const auto at = [&](double ms, int frames = 960)
    {
        policy.noteArrival(static_cast<std::int64_t>(ms * 1e6) + kMs, frames, 20 * kMs, kSecond);
        return policy.lastLateFrames();
    };
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(20), 0);
    EXPECT_EQ(at(47), 7 * 48) << "7 ms after where its audio puts it";
    EXPECT_EQ(at(60), 0);
    policy.noteConcealed(960); // the packet due at 80 ms was lost
    EXPECT_EQ(at(100), 0) << "the packet after a lost one is on time";
    EXPECT_EQ(at(130), 10 * 48) << "and one that is not is late";
    // Back to back behind a late one: one burst, timed by its first.
    EXPECT_EQ(at(130.1), 10 * 48);
    // A sender 1 % slow: 0.2 ms more each packet, and the reference follows within two windows.
    double t = 160;
    for (int k = 0; k < 400; ++k, t += 20.2)
        at(t);
    EXPECT_LE(policy.lastLateFrames(), static_cast<int>(4.2 * 0.01 * kSecond) + 1);
    // After an outage (no arrival for 250 ms or more) the reference starts again.
    t += 5000;
    EXPECT_EQ(at(t), 0);
    EXPECT_EQ(at(t + 20), 0);
}

// The spread: a quantile of the latenesses, so a sender whose blocks do not divide its packets
// (their phase) is not taken for late spikes, and rare spikes do not move it.
TEST(CushionPolicy, TheSpreadIsTheUsualLatenessNotTheSpikes)
{
    CushionPolicy policy;
    std::int64_t pending = 0;
    for (std::int64_t k = 0; k < 10 * 375; ++k)
    {
        const auto ended = (k + 1) * 128 * 1'000'000'000LL / kSecond;
        for (pending += 128; pending >= 960; pending -= 960)
            policy.noteArrival(ended + kMs + (k % 1000 == 999 ? 10 * kMs : 0), 960, 20 * kMs, kSecond);
    }
    // The phase of 128-frame blocks against 960-frame packets: 64 frames, within a 1 ms step.
    EXPECT_GE(policy.spreadFrames(), 64);
    EXPECT_LE(policy.spreadFrames(), 96);
}

} // namespace
