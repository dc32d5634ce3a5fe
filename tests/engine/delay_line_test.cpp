// The delay line: where an impulse comes out, how a change of delay glides, and that
// channels do not leak into each other.

#include "DelayLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// Runs a mono block through the line in blocks of 64 and returns the output.
std::vector<float> run(DelayLine& line, std::vector<float> signal, int block = 64)
{
    // The last stride may be short, so each call gets the smaller of the block size and what
    // remains: 150 samples in blocks of 64 give calls of 64, 64 and 22.
    for (std::size_t at = 0; at < signal.size(); at += static_cast<std::size_t>(block))
    {
        // The pointer goes into the by-value copy, so process writes its output in place and the
        // same vector is returned.
        float* io[] = {signal.data() + at};
        line.process(io, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), signal.size() - at)));
    }
    return signal;
}

// Lets the glide reach the target (single-precision steps make long glides a little slower).
void settle(DelayLine& line, float delaySamples)
{
    // About 120 samples of silence per sample of delay, plus 256. At 0.01 sample per sample a
    // glide needs 100 per sample, so this leaves slack for rounding: 240 samples of delay get
    // 28800 + 256 samples.
    run(line, std::vector<float>(static_cast<std::size_t>(delaySamples * 120.0f) + 256, 0.0f));
    // An ASSERT failing inside this void helper only returns from settle, not from the calling
    // test, so the caller's own checks still run afterwards.
    ASSERT_EQ(line.currentDelaySamples(), line.targetDelaySamples());
}

struct ImpulseCase
{
    double delaySamples;
    int tap;         // first sample where the impulse appears
    // The split follows linear interpolation: a delay of 3.25 puts 0.75 at tap 3 and 0.25 at tap
    // 4.
    float firstPart; // its share at tap; the rest lands on tap + 1
};

class DelayImpulse : public ::testing::TestWithParam<ImpulseCase>
{
};

TEST_P(DelayImpulse, ComesOutAtTheSetDelay)
{
    const auto c = GetParam();
    DelayLine line;
    line.prepare(1, kRate);
    // Samples become milliseconds at the test rate: 240 samples at 48 kHz is 5 ms.
    line.setDelayMs(c.delaySamples / kRate * 1000.0);
    settle(line, static_cast<float>(c.delaySamples));

    std::vector<float> in(400, 0.0f);
    // With the impulse at index 10, output is expected only at 10 + tap and 11 + tap, and every
    // other sample must stay within 1e-3 of zero.
    in[10] = 1.0f;
    const auto out = run(line, in);
    for (int i = 0; i < static_cast<int>(out.size()); ++i)
    {
        float expected = 0.0f;
        if (i == 10 + c.tap)
            expected = c.firstPart;
        else if (i == 11 + c.tap)
            expected = 1.0f - c.firstPart;
        EXPECT_NEAR(out[static_cast<std::size_t>(i)], expected, 1e-3) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayImpulse,
                         ::testing::Values(ImpulseCase{0.0, 0, 1.0f}, ImpulseCase{1.0, 1, 1.0f},
                                           ImpulseCase{1.5, 1, 0.5f}, ImpulseCase{3.25, 3, 0.75f},
                                           ImpulseCase{240.0, 240, 1.0f}, ImpulseCase{4800.5, 4800, 0.5f}));

// No delay is set, so both current and target delay stay at zero and the vectors must match bit
// for bit.
TEST(DelayLine, IdleLinePassesAudioExactly)
{
    DelayLine line;
    line.prepare(2, kRate);
    std::vector<float> a(1000), b(1000);
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        a[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        b[i] = -a[i] * 0.3f;
    }
    auto ca = a, cb = b;
    float* io[] = {ca.data(), cb.data()};
    line.process(io, 1000);
    EXPECT_EQ(ca, a);
    EXPECT_EQ(cb, b);
}

TEST(DelayLine, FractionalDelayOfASineStaysCloseToTheTrueDelay)
{
    // Linear interpolation of a 1 kHz sine at 48 kHz errs by at most (pi f / rate)^2 / 2.
    const double frequency = 1000.0;
    // (pi * 1000 / 48000)^2 / 2 is about 0.00214; the 1e-5 covers float rounding of the signal.
    const double bound = std::pow(kPi * frequency / kRate, 2) / 2.0 + 1e-5;
    for (const double delay : {0.25, 0.5, 7.3, 100.9})
    {
        DelayLine line;
        line.prepare(1, kRate);
        line.setDelayMs(delay / kRate * 1000.0);
        settle(line, static_cast<float>(delay));
        // Comparing against the delay the line reports keeps the rounding of the ms-to-samples
        // conversion out of the measured error.
        const double actual = line.currentDelaySamples();
        std::vector<float> in(4800);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(std::sin(2.0 * kPi * frequency * static_cast<double>(i) / kRate));
        const auto out = run(line, in);
        double worst = 0.0;
        // The first samples still come from the silence used to settle; at 100.9 samples of delay,
        // about 101 of them are not yet sine.
        for (std::size_t i = 200; i < out.size(); ++i)
        {
            const double truth = std::sin(2.0 * kPi * frequency * (static_cast<double>(i) - actual) / kRate);
            worst = std::max(worst, std::abs(out[i] - truth));
        }
        EXPECT_LE(worst, bound) << "delay " << delay;
    }
}

TEST(DelayLine, ChangeOfDelayGlidesAtOneHundredthSamplePerSample)
{
    DelayLine line;
    line.prepare(1, kRate);
    line.setDelayMs(100.0 / kRate * 1000.0);
    // 100 samples is 2.0833 ms; FLOAT_EQ absorbs the rounding when that is converted back.
    ASSERT_FLOAT_EQ(line.targetDelaySamples(), 100.0f);
    EXPECT_EQ(line.currentDelaySamples(), 0.0f);

    run(line, std::vector<float>(5000, 0.0f));
    // 5000 samples at 0.01 per sample cover 50 of the 100 samples.
    EXPECT_NEAR(line.currentDelaySamples(), 50.0f, 0.2f);
    run(line, std::vector<float>(4900, 0.0f));
    // 9900 samples would give 99 at the nominal rate, so the target is still ahead; the next 300
    // cover the last sample with room to spare.
    EXPECT_LT(line.currentDelaySamples(), 100.0f);
    run(line, std::vector<float>(300, 0.0f));
    EXPECT_EQ(line.currentDelaySamples(), line.targetDelaySamples());

    // And back down at the same rate.
    line.setDelayMs(0.0);
    run(line, std::vector<float>(2500, 0.0f));
    // 2500 samples at 0.01 per sample take 25 off, going from 100 to 75.
    EXPECT_NEAR(line.currentDelaySamples(), 75.0f, 0.2f);
}

TEST(DelayLine, GlidingOnASineMakesNoStep)
{
    // A 440 Hz sine of amplitude 1 moves at most 2 pi 440 / 48000 = 0.0576 per sample; a glide
    // stretches time by 1 %, a jump of 10 ms would move by up to 2.
    const double frequency = 440.0;
    const double steady = 2.0 * kPi * frequency / kRate;
    DelayLine line;
    line.prepare(1, kRate);
    std::vector<float> in(3 * 48000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(2.0 * kPi * frequency * static_cast<double>(i) / kRate));

    std::vector<float> out;
    // Each setting runs one second. Going from 0 to 480 samples takes exactly 48000 samples, going
    // down to 120 takes 36000, and going up to 336 takes 21600.
    for (const double ms : {10.0, 2.5, 7.0})
    {
        line.setDelayMs(ms);
        // The next 48000 input samples follow on from what has already been output, so the sine
        // stays continuous across settings.
        std::vector<float> part(in.begin() + static_cast<std::ptrdiff_t>(out.size()),
                                in.begin() + static_cast<std::ptrdiff_t>(out.size() + 48000));
        part = run(line, part, 128);
        out.insert(out.end(), part.begin(), part.end());
    }
    float largest = 0.0f;
    for (std::size_t i = 1; i < out.size(); ++i)
        largest = std::max(largest, std::abs(out[i] - out[i - 1]));
    // A glide changes the delay by 0.01 per sample, which scales the steps by up to 1 %; 1.02
    // leaves margin.
    EXPECT_LE(largest, steady * 1.02 + 1e-4);
    // This lower bound shows that the sine really comes through.
    EXPECT_GT(largest, steady * 0.9);
}

TEST(DelayLine, ChannelsAreDelayedIndependently)
{
    DelayLine line;
    line.prepare(2, kRate);
    line.setDelayMs(4.0 / kRate * 1000.0);
    // The glide from 0 to 4 samples needs 400 samples, so after 500 it has settled.
    std::vector<float> warmL(500, 0.0f), warmR(500, 0.0f);
    float* warm[] = {warmL.data(), warmR.data()};
    line.process(warm, 500);

    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    left[3] = 1.0f;
    right[20] = -0.5f;
    float* io[] = {left.data(), right.data()};
    line.process(io, 64);
    for (int i = 0; i < 64; ++i)
    {
        // With 4 samples of delay, left's impulse at 3 must come out at 7 and right's at 20 must
        // come out at 24, and nowhere else.
        EXPECT_FLOAT_EQ(left[static_cast<std::size_t>(i)], i == 7 ? 1.0f : 0.0f) << i;
        EXPECT_FLOAT_EQ(right[static_cast<std::size_t>(i)], i == 24 ? -0.5f : 0.0f) << i;
    }
}

struct SetDelayCase
{
    double ms;
    float samples;
};

TEST(DelayLine, SetDelayIsClampedToTwoSeconds)
{
    // Expected samples are ms times 48, clamped to 0 to 96000. NaN gives 0, and infinity gives the
    // maximum.
    const SetDelayCase cases[] = {{5000.0, 96000.0f},
                                  {2000.0, 96000.0f},
                                  {10.0, 480.0f},
                                  {-3.0, 0.0f},
                                  {std::numeric_limits<double>::quiet_NaN(), 0.0f},
                                  {std::numeric_limits<double>::infinity(), 96000.0f}};
    DelayLine line;
    line.prepare(2, kRate);
    // This is two seconds at 48 kHz plus 1024 extra samples, 97024.
    EXPECT_EQ(line.capacitySamples(), 2 * 48000 + 1024);
    for (const auto& c : cases)
    {
        line.setDelayMs(c.ms);
        EXPECT_FLOAT_EQ(line.targetDelaySamples(), c.samples) << c.ms;
        // delayMs is derived from the clamped sample count, so a request of 5000 ms reads back as
        // 2000.
        EXPECT_DOUBLE_EQ(line.delayMs(), c.samples / kRate * 1000.0) << c.ms;
    }
}

TEST(DelayLine, PrepareWithNothingGivesOneChannelAt48k)
{
    DelayLine line;
    line.prepare(0, 0.0);
    // A zero channel count and a zero rate fall back to one channel at 48 kHz, with the same
    // 97024-sample capacity as above.
    EXPECT_EQ(line.channels(), 1);
    EXPECT_EQ(line.rate(), 48000.0);
    EXPECT_EQ(line.capacitySamples(), 97024);
}

TEST(DelayLine, UnpreparedLineLeavesTheBlockAlone)
{
    DelayLine line;
    // Setting a delay before prepare is accepted, yet process on the unprepared line still leaves
    // both channels untouched.
    line.setDelayMs(50.0);
    std::vector<float> a{0.1f, 0.2f, 0.3f}, b{-1.0f, 0.0f, 1.0f};
    auto ca = a, cb = b;
    float* io[] = {ca.data(), cb.data()};
    line.process(io, 3);
    EXPECT_EQ(ca, a);
    EXPECT_EQ(cb, b);
}

} // namespace
