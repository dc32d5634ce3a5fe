// The receive ring as a jitter buffer: priming, exact overflow and underrun counts, the
// automatic trim with its fade-in, catch-up, the timing of each arrival's wait, and the ring as a
// lock-free queue between two threads.

#include "AudioRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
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
// cycle's cushion more). Where no read needed that cushion for a whole second, it is cut once.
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
        for (int i = late ? 1 : 0; i < due; ++i)
            ring.write(in, 1, c.packet);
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
    ::testing::Values(CushionCase{"trackAtTarget", 960, 960, 128, 0, false, true, 0, 0, 128},
                      CushionCase{"trackOurHostLostThreeCycles", 960, 960, 128, 3, false, true, 1, 384, 128},
                      CushionCase{"trackOnePacketLate", 960, 960, 128, 0, true, true, 1, 128, 128},
                      CushionCase{"trackOurHostLostThreeCyclesWithoutCatchUp", 960, 960, 128, 3, false, false, 0, 0,
                                  512},
                      CushionCase{"trackAt64FrameReads", 960, 960, 64, 3, false, true, 1, 192, 64},
                      CushionCase{"trackAt25MsPrimesAtTwoPacketsAndIsCutToItsCushion", 960, 1200, 128, 0, false, true,
                                  1, 656, 368},
                      CushionCase{"dataChannelAtTarget", 120, 480, 128, 0, false, true, 0, 0, 400},
                      CushionCase{"dataChannelOurHostLostOneCycle", 120, 480, 128, 1, false, true, 1, 144, 384}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A track member whose packet comes a cycle late now and then, less often than once a second:
// each time the ring runs dry, and the cushion that leaves it is cut a second later. The cut that
// ran dry is not made again, so a late packet costs one underrun, not an underrun and a cut in turns.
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
            ring.write(in, 1, kPacket);
        due.erase(arrived, due.end());
        read(ring, kBlock);
    }
    EXPECT_EQ(ring.splices, 1);
    EXPECT_EQ(ring.trimmedFrames, 128);
    EXPECT_EQ(ring.underrunFrames, 2 * 128) << "the first late packet, and the one after the cut";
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
                        {{true, 0, 120}, {true, kMs / 10, 120}, {false, kMs, 0}},
                        {120, kMs + 9 * kMs / 10, 2}},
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
