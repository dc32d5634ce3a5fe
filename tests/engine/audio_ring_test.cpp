// The receive ring as a jitter buffer: priming, exact overflow and underrun counts, the
// automatic trim with its fade-in, catch-up, the timing of each arrival's wait, and the ring as a
// lock-free queue between two threads.

#include "AudioRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

// Writes frames of a constant value into both channels.
void fill(AudioRing& ring, int frames, float value = 1.0f)
{
    std::vector<float> block(static_cast<std::size_t>(frames), value);
    const float* in[] = {block.data()};
    ring.write(in, 1, frames);
}

struct Read
{
    std::vector<float> left, right;
};

Read read(AudioRing& ring, int frames)
{
    Read r{std::vector<float>(static_cast<std::size_t>(frames), 0.0f),
           std::vector<float>(static_cast<std::size_t>(frames), 0.0f)};
    float* out[] = {r.left.data(), r.right.data()};
    ring.readAdding(out, 2, frames);
    return r;
}

AudioRing& jitterBuffer(AudioRing& ring, int target, int quantum)
{
    ring.prepare(96000);
    ring.targetFrames = target;
    ring.arrivalQuantumFrames = quantum;
    ring.priming = target > 0;
    return ring;
}

TEST(AudioRing, SmallRingHoldsCapacityLessOneAndCountsTheRest)
{
    AudioRing ring;
    ring.prepare(500);
    EXPECT_EQ(ring.capacity, 1024);
    fill(ring, 1500);
    EXPECT_EQ(ring.available(), 1023);
    EXPECT_EQ(ring.overflowFrames, 477);
    fill(ring, 10);
    EXPECT_EQ(ring.overflowFrames, 487);
}

TEST(AudioRing, MonoInputFillsBothChannelsAndStereoStaysApart)
{
    AudioRing ring;
    ring.prepare(1024);
    fill(ring, 4, 0.25f);
    std::vector<float> l(4, 0.5f), r(4, -0.5f);
    const float* stereo[] = {l.data(), r.data()};
    ring.write(stereo, 2, 4);
    const auto out = read(ring, 8);
    EXPECT_EQ(out.left, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(out.right, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, -0.5f, -0.5f, -0.5f, -0.5f}));
}

TEST(AudioRing, ReadsAddIntoTheOutputAndWrapAround)
{
    AudioRing ring;
    ring.prepare(1024);
    // Walk the indices near the end so that the next write and read wrap.
    fill(ring, 1000);
    read(ring, 1000);
    std::vector<float> ramp(100);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    const float* in[] = {ramp.data()};
    ring.write(in, 1, 100);
    EXPECT_EQ(ring.writeIndex, 76);

    std::vector<float> l(100, 1.0f), r(100, 2.0f), extra(100, 0.0f);
    float* out[] = {l.data(), r.data(), extra.data()};
    ring.readAdding(out, 3, 100);
    for (std::size_t i = 0; i < 100; ++i)
    {
        EXPECT_EQ(l[i], ramp[i] + 1.0f);
        EXPECT_EQ(r[i], ramp[i] + 2.0f);
        EXPECT_EQ(extra[i], ramp[i]); // a third output channel takes the second ring channel
    }
}

TEST(AudioRing, TakingRawCopiesBothChannelsAcrossTheWrapAndIgnoresTheTarget)
{
    AudioRing ring;
    ring.prepare(1024);
    ring.targetFrames = 4000; // a capture ring has none; a stray one must not hold the copy back
    ring.priming = true;
    fill(ring, 1000);
    std::vector<float> left(1000), right(1000);
    EXPECT_EQ(ring.takeRaw(left.data(), right.data(), 1000), 1000);

    std::vector<float> l(100), r(100);
    for (std::size_t i = 0; i < l.size(); ++i)
    {
        l[i] = static_cast<float>(i);
        r[i] = -static_cast<float>(i);
    }
    const float* in[] = {l.data(), r.data()};
    ring.write(in, 2, 100); // wraps after 24 frames

    std::vector<float> outL(150, 9.0f), outR(150, 9.0f);
    EXPECT_EQ(ring.takeRaw(outL.data(), outR.data(), 150), 100); // no more than is held
    for (std::size_t i = 0; i < 100; ++i)
    {
        EXPECT_EQ(outL[i], l[i]);
        EXPECT_EQ(outR[i], r[i]);
    }
    EXPECT_EQ(outL[100], 9.0f); // nothing written past what was taken
    EXPECT_EQ(ring.available(), 0);
    EXPECT_EQ(ring.underrunFrames, 0);
    EXPECT_EQ(ring.takeRaw(outL.data(), outR.data(), 10), 0);
}

TEST(AudioRing, PrimingHoldsOutputUntilTheTargetThenCountsUnderruns)
{
    AudioRing ring;
    jitterBuffer(ring, 960, 120);
    fill(ring, 500);
    auto out = read(ring, 128);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 0.0f), 128);
    EXPECT_EQ(ring.available(), 500);
    EXPECT_EQ(ring.underrunFrames, 0);
    EXPECT_TRUE(ring.priming);

    fill(ring, 460);
    out = read(ring, 128);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 1.0f), 128);
    EXPECT_FALSE(ring.priming);

    // Below the target now, the ring keeps playing and counts what is missing.
    for (int i = 0; i < 6; ++i)
        read(ring, 128);
    EXPECT_EQ(ring.available(), 960 - 7 * 128);
    out = read(ring, 128);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 1.0f), 960 - 7 * 128);
    EXPECT_EQ(ring.underrunFrames, 128 - (960 - 7 * 128));
    read(ring, 128);
    EXPECT_EQ(ring.underrunFrames, 2 * 128 - (960 - 7 * 128));
    EXPECT_FALSE(ring.priming);
}

struct TrimCase
{
    int quantum;
    int readFrames;
    int fill;
    int trimmed; // 0: no cut
};

class AudioRingTrim : public ::testing::TestWithParam<TrimCase>
{
};

TEST_P(AudioRingTrim, TrimsBackToTargetPlusSlackAndFadesIn)
{
    const auto c = GetParam();
    AudioRing ring;
    jitterBuffer(ring, 960, c.quantum);
    ring.priming = false;
    fill(ring, c.fill);
    const auto out = read(ring, c.readFrames);
    EXPECT_EQ(ring.trimmedFrames, c.trimmed);
    EXPECT_EQ(ring.splices, c.trimmed > 0 ? 1 : 0);
    EXPECT_EQ(ring.available(), c.fill - c.trimmed - c.readFrames);
    for (int k = 0; k < c.readFrames; ++k)
    {
        const float expected = c.trimmed > 0 ? static_cast<float>(k) / static_cast<float>(c.readFrames) : 1.0f;
        ASSERT_FLOAT_EQ(out.left[static_cast<std::size_t>(k)], expected) << k;
        ASSERT_FLOAT_EQ(out.right[static_cast<std::size_t>(k)], expected) << k;
    }
    // The fade is for the one read after the cut.
    const auto next = read(ring, c.readFrames);
    EXPECT_EQ(std::count(next.left.begin(), next.left.end(), 1.0f), c.readFrames);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioRingTrim,
                         ::testing::Values(TrimCase{120, 128, 1089, 129}, TrimCase{120, 128, 1088, 0},
                                           TrimCase{120, 64, 1081, 1081 - 1016}, TrimCase{120, 64, 1080, 0},
                                           TrimCase{960, 128, 2000, 2000 - (960 + 832)}, TrimCase{960, 128, 1920, 0}));

TEST(AudioRing, WithoutAutoCatchUpReadingNeverTrims)
{
    AudioRing ring;
    jitterBuffer(ring, 960, 120);
    ring.autoCatchUp = false;
    fill(ring, 5000);
    read(ring, 128);
    EXPECT_EQ(ring.trimmedFrames, 0);
    EXPECT_EQ(ring.available(), 5000 - 128);
}

TEST(AudioRing, NoTargetNeverPrimesOrTrims)
{
    AudioRing ring;
    ring.prepare(1024);
    fill(ring, 1000);
    const auto out = read(ring, 128);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 1.0f), 128);
    EXPECT_EQ(ring.trimmedFrames, 0);
}

TEST(AudioRing, CatchUpCutsToTargetAndPrimesWhenShort)
{
    AudioRing ring;
    jitterBuffer(ring, 960, 120);
    ring.priming = false;
    fill(ring, 3000);
    ring.catchUp();
    EXPECT_EQ(ring.available(), 960);
    EXPECT_EQ(ring.trimmedFrames, 2040);
    EXPECT_EQ(ring.splices, 1);
    EXPECT_TRUE(ring.fadeInNext);
    EXPECT_FALSE(ring.priming);

    read(ring, 500);
    ring.catchUp();
    EXPECT_EQ(ring.splices, 1);
    EXPECT_TRUE(ring.priming);
}

TEST(AudioRing, PrepareKeepsTargetAndTrimCounters)
{
    AudioRing ring;
    jitterBuffer(ring, 960, 120);
    fill(ring, 100000);
    ring.trimOldest(10);
    ring.prepare(2048);
    EXPECT_EQ(ring.capacity, 2048);
    EXPECT_EQ(ring.available(), 0);
    EXPECT_EQ(ring.overflowFrames, 0);
    EXPECT_EQ(ring.targetFrames, 960);
    EXPECT_EQ(ring.trimmedFrames, 10);
    EXPECT_EQ(ring.splices, 1);
}

// A member on a data channel at 48 kHz: its host sends 128-frame blocks cut into 120-frame
// packets, ours reads 128 frames a cycle from a 480-frame target. Its host loses cycles now and
// then (no packet for them), which takes cushion away for good unless the ring refills.
struct LostCyclesCase
{
    const char* label;
    bool autoCatchUp;
    std::vector<int> losses; // cycles lost at once, one loss every 2 s of cycles
    int splices;             // refills expected
    int underrunsAtMost = 0; // a loss soon after a refill may run the ring dry for part of a read
};

class AudioRingRefill : public ::testing::TestWithParam<LostCyclesCase>
{
protected:
    static constexpr int kBlock = 128;
    static constexpr int kPacket = 120;
    static constexpr int kTarget = 480;
    static constexpr int kSecond = 375; // cycles of 128 frames at 48 kHz

    struct Run
    {
        std::vector<int> fills;       // at the start of every read
        std::vector<float> firstSample, lastSample;
        int silentAfterStart = 0;     // reads that began with silence once playing had begun
    };

    static Run play(AudioRing& ring, const std::vector<int>& losses, int seconds)
    {
        Run run;
        int pending = 0;
        bool started = false;
        std::vector<float> packet(kPacket, 1.0f);
        const float* in[] = {packet.data()};
        std::size_t nextLoss = 0;
        int lostLeft = 0;
        for (int cycle = 0; cycle < seconds * kSecond; ++cycle)
        {
            if (cycle > 0 && cycle % (2 * kSecond) == kSecond / 2 && nextLoss < losses.size())
                lostLeft = losses[nextLoss++];
            if (lostLeft > 0)
                --lostLeft; // the sender's host skipped this cycle: nothing captured, nothing sent
            else
                for (pending += kBlock; pending >= kPacket; pending -= kPacket)
                    ring.write(in, 1, kPacket);
            run.fills.push_back(ring.available());
            const auto out = read(ring, kBlock);
            const bool silent = std::all_of(out.left.begin(), out.left.end(), [](float x) { return x == 0.0f; });
            started = started || !silent;
            run.silentAfterStart += started && out.left.front() == 0.0f ? 1 : 0;
            run.firstSample.push_back(out.left.front());
            run.lastSample.push_back(out.left.back());
        }
        return run;
    }
};

TEST_P(AudioRingRefill, AFillThatStaysShortComesBackOnce)
{
    const auto c = GetParam();
    AudioRing ring;
    jitterBuffer(ring, kTarget, kPacket);
    ring.autoCatchUp = c.autoCatchUp;
    ring.refillAfterFrames = 48000;
    const auto run = play(ring, c.losses, 5);

    EXPECT_EQ(ring.splices, c.splices);
    EXPECT_EQ(ring.trimmedFrames, 0) << "a refill drops nothing";
    EXPECT_LE(ring.underrunFrames, c.underrunsAtMost);

    // Every read of the last second, long after the last loss: where the fill peaks, once per
    // packet, tells where the ring stands.
    const auto last = run.fills.end() - kSecond;
    const int peak = *std::max_element(last, run.fills.end());
    int lost = 0;
    for (const int l : c.losses)
        lost += l * kBlock;
    if (c.splices > 0)
    {
        EXPECT_EQ(peak, kTarget + kPacket / 2) << "where a refill leaves the peak";
    }
    else if (lost == 0)
    {
        EXPECT_GE(peak, kTarget);
        EXPECT_LT(peak, kTarget + kBlock);
    }
    else
    {
        EXPECT_LT(peak, kTarget + kBlock - lost + kPacket) << "the cushion lost stays lost";
    }

    // Each refill is one short run of silence, up to the target's worth, and the audio after it
    // fades in from silence as after a cut.
    EXPECT_LE(run.silentAfterStart, c.splices * (kTarget / kBlock + 1));
    EXPECT_GE(run.silentAfterStart, c.splices);
    int fades = 0;
    for (std::size_t i = 1; i < run.firstSample.size(); ++i)
        if (run.firstSample[i] == 0.0f && run.lastSample[i] > 0.0f && run.lastSample[i] < 1.0f &&
            i > static_cast<std::size_t>(kTarget / kBlock + 1))
            ++fades;
    EXPECT_EQ(fades, c.splices);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, AudioRingRefill,
    ::testing::Values(LostCyclesCase{"noCycleLost", true, {}, 0},
                      // 128 frames short of a fill that peaked 32 over the target: under it, and
                      // more than half a packet under the 60 over it that a refill aims at.
                      LostCyclesCase{"oneCycleLost", true, {1}, 1},
                      LostCyclesCase{"twoCyclesLost", true, {2}, 1},
                      LostCyclesCase{"twoLossesTwoSecondsApart", true, {2, 2}, 2, 128},
                      LostCyclesCase{"twoCyclesLostWithoutCatchUp", false, {2}, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(AudioRing, AShortFillIsRefilledOnlyAfterAWholeSecondAndOnlyWithARefillTime)
{
    AudioRing ring;
    jitterBuffer(ring, 480, 120);
    ring.priming = false;
    fill(ring, 200);
    std::vector<float> block(128, 1.0f);
    const float* in[] = {block.data()};
    // 328 before every read: 152 short of the target, more than a packet.
    const auto cycle = [&] {
        ring.write(in, 1, 128);
        read(ring, 128);
    };
    for (int i = 0; i < 1000; ++i)
        cycle();
    EXPECT_EQ(ring.splices, 0) << "no refill time: never";

    ring.refillAfterFrames = 48000;
    for (int i = 0; i < 48000 / 128 - 1; ++i)
        cycle();
    EXPECT_EQ(ring.splices, 0) << "one read short of a second";
    EXPECT_EQ(ring.available(), 200);
    cycle();
    EXPECT_EQ(ring.splices, 1);
    EXPECT_EQ(ring.available(), 480 + 60 - 128) << "refilled to half a packet over the target before the read";
    EXPECT_EQ(ring.trimmedFrames, 0);
    EXPECT_EQ(ring.underrunFrames, 0);
}

// A sender that stops: the ring runs dry and counts the underruns, but refills nothing while
// there is nothing to play; the audio that comes back is refilled at once, once, to half a packet
// over the target, where a refill puts the peak, so the next second's look finds nothing short.
TEST(AudioRing, AStoppedSenderIsRefilledOnceWhenItsAudioComesBack)
{
    AudioRing ring;
    jitterBuffer(ring, 480, 120);
    ring.refillAfterFrames = 48000;
    std::vector<float> block(128, 1.0f);
    const float* in[] = {block.data()};
    for (int i = 0; i < 100; ++i)
    {
        ring.write(in, 1, 128);
        read(ring, 128);
    }
    ASSERT_EQ(ring.splices, 0);
    for (int i = 0; i < 3 * 375; ++i)
        read(ring, 128);
    EXPECT_EQ(ring.available(), 0);
    EXPECT_GT(ring.underrunFrames, 2 * 48000);
    EXPECT_EQ(ring.splices, 0);

    ring.write(in, 1, 128);
    read(ring, 128);
    EXPECT_EQ(ring.splices, 1);
    EXPECT_EQ(ring.available(), 480 + 60 - 128);
    for (int i = 0; i < 375; ++i)
    {
        ring.write(in, 1, 128);
        read(ring, 128);
    }
    EXPECT_EQ(ring.splices, 1);
    EXPECT_EQ(ring.available(), 480 + 60 - 128);
}

// A cushion above what a ring at its target keeps costs latency that the member's alignment does
// not count. The sender's host cuts its 128-frame cycles into packets, ours reads once a cycle;
// our host loses cycles (no read for them) or one packet comes a cycle late (an underrun, then a
// cycle's cushion more). Where no read needed that cushion for a whole second, it is cut once;
// what a late packet needed is kept for the policy's memory, longer than these six seconds.
struct CushionCase
{
    const char* label;
    int packet, target, block;
    int ourLostCycles;  // cycles without a read, once, after two seconds
    bool latePacket;    // the packet due after two seconds comes one cycle late
    bool autoCatchUp;
    int splices;
    int trimmed;
    int lowestFill;     // before a read, over the last second
};

class AudioRingLastingCushion : public ::testing::TestWithParam<CushionCase>
{
};

TEST_P(AudioRingLastingCushion, ACushionNoReadNeededForASecondIsCutOnce)
{
    const auto c = GetParam();
    AudioRing ring;
    jitterBuffer(ring, c.target, c.packet);
    ring.autoCatchUp = c.autoCatchUp;
    ring.refillAfterFrames = 48000;
    std::vector<float> packet(static_cast<std::size_t>(c.packet), 1.0f);
    const float* in[] = {packet.data()};
    const int cycles = 6 * 48000 / c.block;
    const int event = 2 * 48000 / c.block;
    int pending = 0;
    bool lateDone = false;
    int lowest = 1 << 30;
    int fades = 0;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        int due = 0;
        for (pending += c.block; pending >= c.packet; pending -= c.packet)
            ++due;
        const bool late = c.latePacket && !lateDone && cycle >= event && due > 0;
        const std::int64_t cycleNs = std::int64_t{cycle} * c.block * 1'000'000'000 / 48000;
        for (int i = late ? 1 : 0; i < due; ++i)
        {
            ring.noteArrival(cycleNs + 100'000, c.packet);
            ring.write(in, 1, c.packet);
        }
        if (cycle < event || cycle >= event + c.ourLostCycles)
        {
            if (cycle >= cycles - 48000 / c.block)
                lowest = std::min(lowest, ring.available());
            const auto out = read(ring, c.block);
            if (out.left.front() == 0.0f && out.left.back() > 0.0f && out.left.back() < 1.0f)
                ++fades;
        }
        if (late)
        {
            ring.noteArrival(cycleNs + std::int64_t{c.block} * 1'000'000'000 / 48000, c.packet);
            ring.write(in, 1, c.packet);
            lateDone = true;
        }
    }
    EXPECT_EQ(ring.splices, c.splices);
    EXPECT_EQ(ring.trimmedFrames, c.trimmed);
    EXPECT_EQ(lowest, c.lowestFill);
    EXPECT_EQ(fades, c.splices) << "every cut fades in";
    EXPECT_EQ(ring.underrunFrames, c.latePacket ? c.block : 0);
}

// A ring at its target is lowest, before a read, at target - packet + read: 128 for the track's
// 20 ms, 368 for 25 ms (which primes at two packets), and near the target on a data channel.
INSTANTIATE_TEST_SUITE_P(
    Rings, AudioRingLastingCushion,
    ::testing::Values(
        CushionCase{"trackAtTarget", 960, 960, 128, 0, false, true, 0, 0, 128},
        CushionCase{"trackOurHostLostThreeCycles", 960, 960, 128, 3, false, true, 1, 384, 128},
        CushionCase{"trackOnePacketLate", 960, 960, 128, 0, true, true, 0, 0, 256},
        CushionCase{"trackOurHostLostThreeCyclesWithoutCatchUp", 960, 960, 128, 3, false, false, 0, 0, 512},
        CushionCase{"trackAt64FrameReads", 960, 960, 64, 3, false, true, 1, 192, 64},
        CushionCase{"trackAt25MsPrimesAtTwoPacketsAndIsCutToItsCushion", 960, 1200, 128, 0, false, true, 1, 656, 368},
        CushionCase{"dataChannelAtTarget", 120, 480, 128, 0, false, true, 0, 0, 400},
        CushionCase{"dataChannelOurHostLostOneCycle", 120, 480, 128, 1, false, true, 1, 144, 384}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A track member whose packet comes a cycle late now and then, less often than once a second: the
// first runs the ring dry, and the cushion that leaves it is kept while late packets keep coming,
// so a late packet costs one underrun, not an underrun and a cut in turns.
TEST(AudioRing, ACushionThatProvedNeededIsNotCutAgain)
{
    constexpr int kPacket = 960, kBlock = 128, kLateEvery = 700; // cycles, about 1.9 s
    AudioRing ring;
    jitterBuffer(ring, kPacket, kPacket);
    ring.refillAfterFrames = 48000;
    std::vector<float> packet(kPacket, 1.0f);
    const float* in[] = {packet.data()};
    std::vector<int> due; // the cycle each packet arrives in
    int pending = 0, nextLate = kLateEvery;
    for (int cycle = 0; cycle < 20 * 375; ++cycle)
    {
        for (pending += kBlock; pending >= kPacket; pending -= kPacket)
        {
            const bool late = cycle >= nextLate;
            nextLate += late ? kLateEvery : 0;
            due.push_back(cycle + (late ? 1 : 0));
        }
        const auto arrived = std::remove_if(due.begin(), due.end(), [cycle](int at) { return at <= cycle; });
        for (auto at = arrived; at != due.end(); ++at)
        {
            ring.noteArrival(std::int64_t{cycle} * kBlock * 1'000'000'000 / 48000 + 100'000, kPacket);
            ring.write(in, 1, kPacket);
        }
        due.erase(arrived, due.end());
        read(ring, kBlock);
    }
    EXPECT_EQ(ring.splices, 0);
    EXPECT_EQ(ring.trimmedFrames, 0);
    EXPECT_EQ(ring.underrunFrames, 128) << "the first late packet only";
}

// The wait of each arrival's first sample: the frames held ahead of it when it was written, and
// the time from its arrival to the read that starts playing it (times in ns on the steady clock).
struct TimedStep
{
    bool arrival;      // else a read of 128 frames
    std::int64_t atNs; // after the steady clock's start; a read at -1 has no time
    int frames;        // written by an arrival
};

struct ArrivalWaitCase
{
    const char* label;
    int target;
    int quantum;
    std::vector<TimedStep> steps;
    AudioRing::ArrivalWaits expected;
};

class AudioRingArrivalWaits : public ::testing::TestWithParam<ArrivalWaitCase>
{
};

TEST_P(AudioRingArrivalWaits, EachArrivalIsTimedToTheReadThatPlaysIt)
{
    const auto& c = GetParam();
    AudioRing ring;
    jitterBuffer(ring, c.target, c.quantum);
    std::vector<float> l(128), r(128);
    float* out[] = {l.data(), r.data()};
    constexpr std::int64_t start = 5'000'000'000;
    for (const auto& step : c.steps)
    {
        if (step.arrival)
        {
            ring.noteArrival(start + step.atNs);
            fill(ring, step.frames);
        }
        else if (ring.startRead(128, step.atNs < 0 ? 0 : start + step.atNs))
            ring.readPlain(out, 2, 128);
    }
    const auto taken = ring.takeArrivalWaits();
    EXPECT_EQ(taken.heldFrames, c.expected.heldFrames);
    EXPECT_EQ(taken.toReadNs, c.expected.toReadNs);
    EXPECT_EQ(taken.count, c.expected.count);
    const auto again = ring.takeArrivalWaits();
    EXPECT_EQ(again.count, 0) << "a take starts the next count";
    EXPECT_EQ(again.heldFrames + again.toReadNs, 0);
}

constexpr std::int64_t kMs = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Arrivals, AudioRingArrivalWaits,
    ::testing::Values(
        // A track packet meets the target by itself; the next lands with 832 frames ahead of it.
        ArrivalWaitCase{"trackPackets",
                        960,
                        960,
                        {{true, 0, 960}, {false, 1 * kMs, 0}, {true, 2 * kMs, 960}, {false, 3 * kMs, 0}},
                        {832, 2 * kMs, 2}},
        // Two data-channel packets before one read: the second waits behind the first.
        ArrivalWaitCase{"twoPacketsBeforeARead",
                        240,
                        120,
                        {{true, 0, 120}, {true, 6 * kMs / 10, 120}, {false, kMs, 0}},
                        {120, kMs + 4 * kMs / 10, 2}},
        // A burst, packets the sender cut from one host block: its first packet is timed; the
        // rest waited at the sender instead, for the block to end.
        ArrivalWaitCase{"aBurstIsTimedByItsFirstPacket",
                        240,
                        120,
                        {{true, 0, 120}, {true, kMs / 10, 120}, {true, kMs / 5, 120}, {false, kMs, 0}},
                        {0, kMs, 1}},
        // What arrived while the ring primed waited for the priming, not the ring's usual wait.
        ArrivalWaitCase{"primingIsNotTimed",
                        960,
                        960,
                        {{true, 0, 500}, {false, kMs, 0}, {true, 2 * kMs, 460}, {false, 3 * kMs, 0}},
                        {500, kMs, 1}},
        // A host that stopped reading for a while says nothing about the wait either.
        ArrivalWaitCase{"aStalledHostIsNotTimed",
                        960,
                        960,
                        {{true, 0, 960}, {false, 300 * kMs, 0}, {true, 301 * kMs, 960}, {false, 302 * kMs, 0}},
                        {832, kMs, 1}},
        // Nor does what arrived long before a read: a ring that nobody reads keeps no backlog.
        ArrivalWaitCase{
            "arrivalsLongBeforeARead",
            960,
            960,
            {{true, 0, 960}, {false, kMs, 0}, {true, 2 * kMs, 100}, {true, 400 * kMs, 100}, {false, 401 * kMs, 0}},
            {932, kMs + kMs, 2}},
        // A trim after an arrival moves what it waits behind: that arrival is not timed.
        ArrivalWaitCase{"aTrimBetween",
                        960,
                        960,
                        {{true, 0, 960}, {false, kMs, 0}, {true, 2 * kMs, 1200}, {false, 3 * kMs, 0}},
                        {0, kMs, 1}},
        // A ring without a target plays at once; its arrivals are timed all the same.
        ArrivalWaitCase{"noTarget", 0, 0, {{true, 0, 128}, {false, kMs, 0}}, {0, kMs, 1}},
        // A read without a time (a caller that does not time) drops what was noted.
        ArrivalWaitCase{"aReadWithoutATime",
                        960,
                        960,
                        {{true, 0, 960}, {false, -1, 0}, {true, 2 * kMs, 960}, {false, 3 * kMs, 0}},
                        {832, kMs, 1}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A member on a timeline, as the arrival handler hands its packets to the ring (each noted with its
// arrival and frames, then written) and as the mix reads it (once per host block, timed). The
// sender's engine cuts each of its host blocks into packets at once; they reach us back to back, a
// millisecond after the block ended. One packet every few seconds can be held back, the ones
// behind it queued in order.
struct Member
{
    double rate = 48000.0; // both hosts'
    int packet = 960;      // in our host frames
    int block = 128;       // the sender's host block
    double lateMs = 0.0;   // how long the held packet is held
    double lateEverySeconds = 0.0;
    // Once: packets held from then on for that long (a dry spell at the sender or on the path),
    // released together.
    double heldAtSeconds = 0.0;
    double heldMs = 0.0;
    // Lost packets: one at these seconds, and at random (seeded) in percent of all.
    std::vector<double> lostAtSeconds;
    double lossPercent = 0.0;
    double senderPpm = 0.0; // the sender's clock against ours
};

struct Timeline
{
    struct Arrival
    {
        std::int64_t atNs;
        int frames;
        int concealedBefore = 0; // frames of lost packets the receiver plays in their place
    };
    std::vector<Arrival> arrivals;
    std::vector<double> lateAtSeconds; // when each held packet was due
    int lostPackets = 0;
};

Timeline timelineOf(const Member& m, double seconds)
{
    Timeline t;
    const double nsPerFrame = 1.0e9 / (m.rate * (1.0 + m.senderPpm * 1.0e-6));
    double nextLate = m.lateEverySeconds > 0.0 ? m.lateEverySeconds : 1.0e99;
    std::size_t nextLost = 0;
    bool held = false;
    std::uint32_t seed = 12345;
    int concealed = 0;
    std::int64_t pending = 0;
    std::int64_t last = 0;
    for (std::int64_t k = 0; static_cast<double>(k * m.block) < seconds * m.rate; ++k)
    {
        const double ended = static_cast<double>((k + 1) * m.block) * nsPerFrame;
        pending += m.block;
        for (int i = 0; pending >= m.packet; pending -= m.packet, ++i)
        {
            double at = ended + 1.0e6 + i * 30'000.0;
            if (ended / 1.0e9 >= nextLate)
            {
                t.lateAtSeconds.push_back(ended / 1.0e9);
                at += m.lateMs * 1.0e6;
                nextLate += m.lateEverySeconds;
            }
            if (m.heldMs > 0.0 && !held && ended / 1.0e9 >= m.heldAtSeconds)
            {
                held = true;
                at += m.heldMs * 1.0e6;
            }
            seed = seed * 1664525u + 1013904223u;
            bool lost = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 100.0 < m.lossPercent;
            if (nextLost < m.lostAtSeconds.size() && ended / 1.0e9 >= m.lostAtSeconds[nextLost])
            {
                lost = true;
                ++nextLost;
            }
            if (lost && !t.arrivals.empty()) // a receiver knows of no loss before its first packet
            {
                ++t.lostPackets;
                concealed += m.packet;
                continue;
            }
            last = std::max(static_cast<std::int64_t>(at), last); // queued behind a held one
            t.arrivals.push_back({last, m.packet, concealed});
            concealed = 0;
        }
    }
    return t;
}

// A receive ring as the engine makes it: a target of the buffer (at least 20 ms on the track),
// the link's packet as its quantum, a second's look.
AudioRing& memberRing(AudioRing& ring, const Member& m, double bufferMs)
{
    const bool track = m.packet > 200;
    ring.prepare(static_cast<int>(2 * m.rate));
    ring.targetFrames =
        static_cast<std::int32_t>(std::lround(std::max(bufferMs, track ? 20.0 : 0.0) * m.rate / 1000.0));
    ring.arrivalQuantumFrames = static_cast<std::int32_t>(std::nearbyint((track ? 960 : 120) * m.rate / 48000.0));
    ring.priming = true;
    ring.refillAfterFrames = static_cast<std::int32_t>(std::lround(m.rate));
    return ring;
}

struct Losses
{
    int underrun = 0;
    int trimmed = 0;
    int splices = 0;
    double meanFill = 0.0; // before each read
    int lost() const { return underrun + trimmed; }
};

// Our host reading nothing for a while.
struct Stall
{
    double atSeconds;
    int reads;
};

// Plays the timeline from fromNs on (our reads of readFrames each, none in a stall) and counts
// what the ring lost after afterSeconds.
Losses play(AudioRing& ring, const Timeline& t, double rate, int readFrames, double seconds, double afterSeconds,
            std::int64_t fromNs = 0, std::vector<int>* fills = nullptr, const std::vector<Stall>& stalls = {})
{
    std::vector<float> packet(8192, 0.5f), left(static_cast<std::size_t>(readFrames)),
        right(static_cast<std::size_t>(readFrames));
    const float* in[] = {packet.data()};
    float* out[] = {left.data(), right.data()};
    Losses before;
    Losses result;
    bool counting = false;
    double sum = 0.0;
    std::int64_t reads = 0;
    std::size_t next = 0;
    for (std::int64_t m = 1; static_cast<double>(m * readFrames) < seconds * rate; ++m)
    {
        const auto now = static_cast<std::int64_t>(static_cast<double>(m * readFrames) * 1.0e9 / rate);
        for (; next < t.arrivals.size() && t.arrivals[next].atNs <= now; ++next)
        {
            if (t.arrivals[next].concealedBefore > 0)
                ring.writeConcealed(in, 1, t.arrivals[next].concealedBefore);
            ring.noteArrival(fromNs + t.arrivals[next].atNs, t.arrivals[next].frames);
            ring.write(in, 1, t.arrivals[next].frames);
        }
        bool stalled = false;
        for (const auto& stall : stalls)
        {
            const auto at = static_cast<std::int64_t>(stall.atSeconds * rate / readFrames);
            stalled = stalled || (m >= at && m < at + stall.reads);
        }
        if (stalled)
            continue;
        if (!counting && static_cast<double>(now) / 1.0e9 >= afterSeconds)
        {
            before = {ring.underrunFrames, ring.trimmedFrames, ring.splices};
            counting = true;
        }
        if (counting)
        {
            sum += ring.available();
            ++reads;
        }
        if (fills != nullptr)
            fills->push_back(ring.available());
        if (ring.startRead(readFrames, fromNs + now))
            ring.readPlain(out, 2, readFrames);
    }
    result.underrun = ring.underrunFrames - before.underrun;
    result.trimmed = ring.trimmedFrames - before.trimmed;
    result.splices = ring.splices - before.splices;
    result.meanFill = reads > 0 ? sum / static_cast<double>(reads) : 0.0;
    return result;
}

// A sender whose host runs large blocks arrives in bursts, one per block. Once the ring has seen a
// few, it primes, trims and cuts to whole bursts: after the first seconds it neither trims nor runs
// dry, and it holds no more than a burst and a read over where priming ends.
using BurstCase = std::tuple<double, int, int, int>; // rate, packet at 48 kHz, sender's block, our read

class AudioRingBursts : public ::testing::TestWithParam<BurstCase>
{
};

TEST_P(AudioRingBursts, ASenderOfLargeBlocksIsHeardWhole)
{
    const auto [rate, packetAt48k, block, read] = GetParam();
    Member m;
    m.rate = rate;
    m.packet = static_cast<int>(std::nearbyint(packetAt48k * rate / 48000.0));
    if (packetAt48k == 120)
        m.packet = 120; // a data channel carries the sender's own samples
    m.block = block;
    AudioRing ring;
    memberRing(ring, m, 10.0);
    const auto lost = play(ring, timelineOf(m, 12.0), rate, read, 12.0, 6.0);
    EXPECT_EQ(lost.underrun, 0);
    EXPECT_EQ(lost.trimmed, 0);
    EXPECT_EQ(lost.splices, 0);
    EXPECT_LE(lost.meanFill, ring.primingFrames() + std::max(block, m.packet) + read);
    EXPECT_GE(ring.primingFrames(), std::max(ring.targetFrames.load(), std::min(block, 4096) - m.packet));
}

INSTANTIATE_TEST_SUITE_P(Senders, AudioRingBursts,
                         ::testing::Combine(::testing::Values(48000.0, 44100.0), ::testing::Values(120, 960),
                                            ::testing::Values(128, 256, 512, 1024, 2048, 4096),
                                            ::testing::Values(64, 128, 256, 512)),
                         [](const auto& testInfo)
                         {
                             return std::string(std::get<1>(testInfo.param) == 120 ? "dataChannel" : "track") + "At" +
                                    std::to_string(static_cast<int>(std::get<0>(testInfo.param))) + "Hz_block" +
                                    std::to_string(std::get<2>(testInfo.param)) + "_read" +
                                    std::to_string(std::get<3>(testInfo.param));
                         });

// Where host and network are steady (128-frame blocks on both sides, no late packets), the ring
// holds what it held before it learned bursts: its step is a packet (or a block, a few frames
// more), and it primes at its target.
TEST(AudioRing, ASteadyMemberPrimesAtItsTarget)
{
    for (const int packet : {120, 960})
    {
        SCOPED_TRACE(packet);
        Member m;
        m.packet = packet;
        AudioRing ring;
        memberRing(ring, m, 10.0);
        const auto lost = play(ring, timelineOf(m, 6.0), m.rate, 128, 6.0, 0.0);
        EXPECT_EQ(ring.primingFrames(), ring.targetFrames);
        EXPECT_EQ(lost.lost(), 0);
        EXPECT_EQ(lost.splices, 0);
    }
}

// A late packet every few seconds (a Wi-Fi scan) on the track: the first runs the ring dry, and
// the cushion that leaves is kept while spikes keep coming, so the later ones cost nothing. Before,
// the cushion was cut a quiet second later and every spike ran the ring dry again.
struct SpikeCase
{
    const char* label;
    double rate;
    int read;
    double lateMs;
    double everySeconds;
};

class AudioRingLateSpikes : public ::testing::TestWithParam<SpikeCase>
{
};

TEST_P(AudioRingLateSpikes, SpikesAfterTheFirstLoseNothing)
{
    const auto& c = GetParam();
    Member m;
    m.rate = c.rate;
    m.packet = static_cast<int>(std::nearbyint(960 * c.rate / 48000.0));
    m.lateMs = c.lateMs;
    m.lateEverySeconds = c.everySeconds;
    const double seconds = c.everySeconds * 11.5;
    const auto t = timelineOf(m, seconds);
    ASSERT_GE(t.lateAtSeconds.size(), 10u);
    AudioRing ring;
    memberRing(ring, m, 10.0);
    const auto lost = play(ring, t, c.rate, c.read, seconds, t.lateAtSeconds[1] - 0.1);
    EXPECT_EQ(lost.lost(), 0) << lost.underrun << " frames lacked, " << lost.trimmed << " trimmed";
    EXPECT_EQ(lost.splices, 0);
    EXPECT_GT(ring.underrunFrames, 0) << "the first spike still costs its drop-out";
}

INSTANTIATE_TEST_SUITE_P(Spikes, AudioRingLateSpikes,
                         ::testing::Values(SpikeCase{"at48kRead128Every4s", 48000.0, 128, 10.0, 4.0},
                                           SpikeCase{"at48kRead64Every2500ms", 48000.0, 64, 10.0, 2.5},
                                           SpikeCase{"at44k1Read128Every4s", 44100.0, 128, 10.0, 4.0},
                                           SpikeCase{"at48kRead256For15msEvery10s", 48000.0, 256, 15.0, 10.0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Spikes further apart than the memory: each costs its one drop-out, and the cushion it leaves is
// cut once its memory has passed, so the ring comes back to the latency it had before.
TEST(AudioRing, SpikesFurtherApartThanTheMemoryEachCostOneDropOutAndTheirCushionGoes)
{
    Member m;
    m.lateMs = 10.0;
    m.lateEverySeconds = 30.0;
    const auto t = timelineOf(m, 85.0);
    ASSERT_EQ(t.lateAtSeconds.size(), 2u);
    AudioRing quietRing;
    memberRing(quietRing, m, 10.0);
    const auto quiet = play(quietRing, t, m.rate, 128, 29.0, 2.0);
    ASSERT_EQ(quietRing.splices, 0);

    AudioRing ring;
    memberRing(ring, m, 10.0);
    const auto last = play(ring, t, m.rate, 128, 85.0, 82.0);
    // A drop-out is the held packet's 10 ms less the cushion a read leaves, at most.
    EXPECT_GT(ring.underrunFrames, 0);
    EXPECT_LE(ring.underrunFrames, 2 * 480);
    EXPECT_EQ(ring.splices, 2) << "one cut per spike, once its memory has passed";
    EXPECT_EQ(last.lost(), 0);
    // Back where it was: the last seconds hold what the first quiet ones held.
    EXPECT_NEAR(last.meanFill, quiet.meanFill, 128.0);
}

double meanOfLast(const std::vector<int>& fills, std::size_t count)
{
    count = std::min(count, fills.size());
    double sum = 0.0;
    for (auto it = fills.end() - static_cast<std::ptrdiff_t>(count); it != fills.end(); ++it)
        sum += *it;
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// A lost packet is no late one: the receiver plays a concealed frame in its place when the next
// comes, the ring keeps no cushion for it, and our host missing a few reads long after is cut as
// it would be without the loss. Before, the loss was kept as a late peak for good (the fill never
// held what was kept, so every packet refreshed it) and the stall's cushion was never cut.
struct LossCase
{
    const char* label;
    double rate;
    int read;
    int packetAt48k;
    double lossPercent;
    double senderPpm = 0.0;
    double seconds = 80.0;
};

class AudioRingLosses : public ::testing::TestWithParam<LossCase>
{
};

TEST_P(AudioRingLosses, ALostPacketCostsItsLengthOnceAndKeepsNoCushion)
{
    const auto& c = GetParam();
    Member clean;
    clean.rate = c.rate;
    clean.packet = c.packetAt48k == 120 ? 120 : static_cast<int>(std::nearbyint(960 * c.rate / 48000.0));
    clean.senderPpm = c.senderPpm;
    Member lossy = clean;
    lossy.lostAtSeconds = {5.0};
    lossy.lossPercent = c.lossPercent;
    const double kSeconds = c.seconds;
    const std::vector<Stall> stall = {{70.0, 3}}; // our host misses three reads, 65 s after the loss
    const auto lossyTimeline = timelineOf(lossy, kSeconds);
    ASSERT_GE(lossyTimeline.lostPackets, 1);

    AudioRing cleanRing, lossyRing;
    memberRing(cleanRing, clean, 10.0);
    memberRing(lossyRing, lossy, 10.0);
    std::vector<int> cleanFills, lossyFills;
    const auto cleanAfter =
        play(cleanRing, timelineOf(clean, kSeconds), c.rate, c.read, kSeconds, 69.0, 0, &cleanFills, stall);
    const auto lossyAfter = play(lossyRing, lossyTimeline, c.rate, c.read, kSeconds, 69.0, 0, &lossyFills, stall);

    // The stall's cushion is cut as without the loss.
    ASSERT_GT(cleanAfter.trimmed, 0);
    EXPECT_GE(lossyAfter.trimmed, cleanAfter.trimmed - c.read);
    const auto lastSeconds = static_cast<std::size_t>(5 * c.rate / c.read);
    EXPECT_NEAR(meanOfLast(lossyFills, lastSeconds), meanOfLast(cleanFills, lastSeconds), c.read / 2.0 + 1.0);
    // Each loss costs at most its own length, once: no splice, no refill for it.
    EXPECT_LE(lossyRing.underrunFrames - cleanRing.underrunFrames, lossyTimeline.lostPackets * lossy.packet);
    EXPECT_EQ(lossyRing.splices, cleanRing.splices);
    EXPECT_EQ(lossyRing.trimmedFrames, cleanRing.trimmedFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, AudioRingLosses,
    ::testing::Values(LossCase{"trackAt48kRead128", 48000.0, 128, 960, 0.0},
                      LossCase{"trackAt44k1Read128", 44100.0, 128, 960, 0.0},
                      LossCase{"trackAt48kRead256", 48000.0, 256, 960, 0.0},
                      LossCase{"trackAt48kRead64", 48000.0, 64, 960, 0.0},
                      LossCase{"trackAt48kRead512", 48000.0, 512, 960, 0.0},
                      LossCase{"trackAt48kRead128OnePercentLost", 48000.0, 128, 960, 1.0},
                      LossCase{"trackAt48kRead128ThreePercentLost", 48000.0, 128, 960, 3.0},
                      LossCase{"trackAt44k1Read256ThreePercentLost", 44100.0, 256, 960, 3.0},
                      LossCase{"dataChannelAt48kRead128", 48000.0, 128, 120, 0.0},
                      LossCase{"dataChannelAt48kRead128OnePercentLost", 48000.0, 128, 120, 1.0},
                      LossCase{"dataChannelAt48kRead128ThreePercentLost", 48000.0, 128, 120, 3.0},
                      LossCase{"dataChannelAt44k1Read512ThreePercentLost", 44100.0, 512, 120, 3.0},
                      // A sender whose clock runs fast: the fill does not creep after the loss.
                      LossCase{"trackAt48kRead128Sender100ppmFast", 48000.0, 128, 960, 0.0, 100.0, 100.0},
                      LossCase{"dataChannelAt48kRead128Sender100ppmSlow", 48000.0, 128, 120, 0.0, -100.0, 100.0}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A lone dry spell, at the sender or on the path (its packets held, then released together):
// it costs its one drop-out, and 3 s later the ring holds no more above a member with nothing
// done than the cushion it may keep, the target at most; once the policy's memory has passed
// (20 s), no more than the phase of a read. Before, what the reads lacked was kept one for one
// (up to 250 ms).
using DrySpellCase = std::tuple<double, int, int, double>; // rate, packet at 48 kHz, our read, held ms

class AudioRingDrySpells : public ::testing::TestWithParam<DrySpellCase>
{
};

TEST_P(AudioRingDrySpells, ALoneDrySpellLeavesNoMoreThanTheTarget)
{
    const auto [rate, packetAt48k, read, heldMs] = GetParam();
    Member clean;
    clean.rate = rate;
    clean.packet = packetAt48k == 120 ? 120 : static_cast<int>(std::nearbyint(960 * rate / 48000.0));
    Member spell = clean;
    spell.heldAtSeconds = 5.0;
    spell.heldMs = heldMs;
    constexpr double kSeconds = 32.0;
    AudioRing cleanRing, spellRing;
    memberRing(cleanRing, clean, 10.0);
    memberRing(spellRing, spell, 10.0);
    std::vector<int> cleanFills, spellFills;
    play(cleanRing, timelineOf(clean, kSeconds), rate, read, kSeconds, 0.0, 0, &cleanFills);
    play(spellRing, timelineOf(spell, kSeconds), rate, read, kSeconds, 0.0, 0, &spellFills);
    const auto readsPerSecond = static_cast<std::size_t>(rate / read);
    const auto meanOver = [readsPerSecond](const std::vector<int>& fills, double from, double to)
    {
        const auto a = static_cast<std::size_t>(from * static_cast<double>(readsPerSecond));
        const auto b = std::min(fills.size(), static_cast<std::size_t>(to * static_cast<double>(readsPerSecond)));
        double sum = 0.0;
        for (std::size_t i = a; i < b; ++i)
            sum += fills[i];
        return b > a ? sum / static_cast<double>(b - a) : 0.0;
    };
    // The lasting-cushion cut leaves less than a read above its floor: the phase of arrivals
    // against reads, on either ring.
    const double target = spellRing.targetFrames;
    const double above = meanOver(spellFills, 8.0, 11.0) - meanOver(cleanFills, 8.0, 11.0);
    EXPECT_LE(above, target + read) << "3 s after a dry spell of " << heldMs << " ms";
    EXPECT_GT(spellRing.underrunFrames, 0) << "the spell costs its drop-out";
    EXPECT_LE(meanOver(spellFills, 29.0, 32.0) - meanOver(cleanFills, 29.0, 32.0), read) << "after the memory";
}

INSTANTIATE_TEST_SUITE_P(Spells, AudioRingDrySpells,
                         ::testing::Combine(::testing::Values(48000.0, 44100.0), ::testing::Values(120, 960),
                                            ::testing::Values(64, 128, 256, 512), ::testing::Values(40.0, 70.0, 110.0)),
                         [](const auto& testInfo)
                         {
                             return std::string(std::get<1>(testInfo.param) == 120 ? "dataChannel" : "track") + "At" +
                                    std::to_string(static_cast<int>(std::get<0>(testInfo.param))) + "Hz_read" +
                                    std::to_string(std::get<2>(testInfo.param)) + "_held" +
                                    std::to_string(static_cast<int>(std::get<3>(testInfo.param))) + "ms";
                         });

// A prepared ring starts afresh: whatever its once-a-second look and its policy had learned, it
// plays what follows exactly as a new ring does.
struct PrepareCase
{
    const char* label;
    void (*before)(AudioRing&); // leaves the ring in the state to prepare from
};

Member trackMember()
{
    return Member{};
}

class AudioRingPrepare : public ::testing::TestWithParam<PrepareCase>
{
};

TEST_P(AudioRingPrepare, APreparedRingPlaysAsANewOne)
{
    const auto m = trackMember();
    AudioRing used;
    memberRing(used, m, 10.0);
    GetParam().before(used);
    used.prepare(static_cast<int>(2 * m.rate));
    used.priming = true; // as the engine's prepare sets it
    AudioRing fresh;
    memberRing(fresh, m, 10.0);

    // Then the same for both, soon after: a steady track member, and once our host lost three
    // cycles (its cushion is cut a second later).
    std::vector<int> usedFills, freshFills;
    const auto follow = [](AudioRing& ring, std::vector<int>& fills)
    {
        const int spliced = ring.splices;
        const int trimmed = ring.trimmedFrames;
        std::vector<float> packet(960, 1.0f), l(128), r(128);
        const float* in[] = {packet.data()};
        float* out[] = {l.data(), r.data()};
        int pending = 0;
        for (std::int64_t cycle = 0; cycle < 6 * 375; ++cycle)
        {
            const std::int64_t now = 5'000'000'000 + cycle * 8'000'000 / 3;
            for (pending += 128; pending >= 960; pending -= 960)
            {
                ring.noteArrival(now - 100'000, 960);
                ring.write(in, 1, 960);
            }
            if (cycle == 2 * 375)
                fill(ring, 384);
            fills.push_back(ring.available());
            if (ring.startRead(128, now))
                ring.readPlain(out, 2, 128);
        }
        return std::make_tuple(ring.splices - spliced, ring.trimmedFrames - trimmed, ring.underrunFrames.load(),
                               ring.primingFrames());
    };
    EXPECT_EQ(follow(used, usedFills), follow(fresh, freshFills));
    EXPECT_EQ(usedFills, freshFills);
}

INSTANTIATE_TEST_SUITE_P(States, AudioRingPrepare,
                         ::testing::Values(
                             // The sender stopped for a whole second: the ring waits for its audio to come back.
                             PrepareCase{"waitingForAudio", [](AudioRing& ring)
                                         { play(ring, timelineOf(trackMember(), 2.0), 48000.0, 128, 3.5, 0.0); }},
                             // A late packet ran it dry: it keeps that cushion.
                             PrepareCase{"keepingALatePacketsCushion",
                                         [](AudioRing& ring)
                                         {
                                             auto m = trackMember();
                                             m.lateMs = 10.0;
                                             m.lateEverySeconds = 2.0;
                                             play(ring, timelineOf(m, 3.0), 48000.0, 128, 3.0, 0.0);
                                             ASSERT_GT(ring.underrunFrames, 0);
                                         }},
                             // A sender at 1024 frames: it primes at a whole burst.
                             PrepareCase{"afterBursts",
                                         [](AudioRing& ring)
                                         {
                                             auto m = trackMember();
                                             m.packet = 120;
                                             m.block = 1024;
                                             play(ring, timelineOf(m, 3.0), 48000.0, 128, 3.0, 0.0);
                                             ASSERT_GT(ring.primingFrames(), ring.targetFrames);
                                         }},
                             // A cushion was cut a moment ago.
                             PrepareCase{"rightAfterACut",
                                         [](AudioRing& ring)
                                         {
                                             std::vector<float> packet(960, 1.0f);
                                             const float* in[] = {packet.data()};
                                             int pending = 0;
                                             for (int cycle = 0; cycle < 4 * 375 && ring.splices == 0; ++cycle)
                                             {
                                                 for (pending += 128; pending >= 960; pending -= 960)
                                                     ring.write(in, 1, 960);
                                                 if (cycle == 375)
                                                     fill(ring, 384); // as if our host lost three cycles
                                                 read(ring, 128);
                                             }
                                             ASSERT_EQ(ring.splices, 1);
                                         }},
                             // Half a second into its look, with a fill far below the target.
                             PrepareCase{"halfwayThroughALook",
                                         [](AudioRing& ring)
                                         {
                                             play(ring, timelineOf(trackMember(), 1.0), 48000.0, 128, 1.0, 0.0);
                                             for (int i = 0; i < 187; ++i)
                                                 read(ring, 128);
                                         }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// One network thread writes numbered frames in uneven blocks, the audio thread reads blocks of 128;
// everything written arrives once, in order, on both channels.
TEST(AudioRing, SingleProducerSingleConsumerOnTwoThreads)
{
    AudioRing ring;
    ring.prepare(4096);
    constexpr std::int64_t kFrames = 1 << 21; // exact in float
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> writerDone{false};
    std::int64_t sentSum = 0;

    std::thread writer(
        [&]
        {
            std::vector<float> left(700), right(700);
            std::int64_t next = 1;
            int size = 1;
            while (next <= kFrames && std::chrono::steady_clock::now() < deadline)
            {
                size = size % 689 + 11; // 11 .. 699
                const int n = static_cast<int>(std::min<std::int64_t>(size, kFrames - next + 1));
                if (ring.capacity - 1 - ring.available() < n)
                {
                    std::this_thread::yield();
                    continue;
                }
                for (int i = 0; i < n; ++i)
                {
                    left[static_cast<std::size_t>(i)] = static_cast<float>(next + i);
                    right[static_cast<std::size_t>(i)] = -static_cast<float>(next + i);
                    sentSum += next + i;
                }
                const float* in[] = {left.data(), right.data()};
                ring.write(in, 2, n);
                next += n;
            }
            writerDone = true;
        });

    std::int64_t expected = 1;
    std::int64_t receivedSum = 0;
    bool inOrder = true;
    std::vector<float> l(128), r(128);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const bool last = writerDone.load();
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        const auto before = ring.underrunFrames.load();
        float* out[] = {l.data(), r.data()};
        ring.readAdding(out, 2, 128);
        const int got = 128 - (ring.underrunFrames.load() - before);
        for (int i = 0; i < got; ++i)
        {
            const auto v = static_cast<std::int64_t>(l[static_cast<std::size_t>(i)]);
            inOrder = inOrder && v == expected && r[static_cast<std::size_t>(i)] == -l[static_cast<std::size_t>(i)];
            receivedSum += v;
            ++expected;
        }
        if (last && ring.available() == 0)
            break;
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected - 1, kFrames);
    EXPECT_EQ(receivedSum, sentSum);
    EXPECT_EQ(ring.overflowFrames, 0);
}

} // namespace
