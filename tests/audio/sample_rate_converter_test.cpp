#include "audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/opus_decoder_core.h"

#include "signal_helpers.h"

namespace quorvanta {
namespace {

using quorvanta::testing::kPi;
using quorvanta::testing::measureTone;
using quorvanta::testing::sine;
using quorvanta::testing::windowedLevelDb;

SampleRateConverter makeConverter(double in, double out)
{
    return SampleRateConverter(in, out, 960, 2.0, 136.45, true);
}

// Feeds `input` in blocks of `block` and collects every ready output sample.
std::vector<double> runBlocks(SampleRateConverter& c, const std::vector<double>& input, int block)
{
    std::vector<double> out;
    for (std::size_t pos = 0; pos < input.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - pos));
        const double* ready = nullptr;
        const int m = c.process(input.data() + pos, n, ready);
        EXPECT_GE(m, 0);
        EXPECT_LE(m, c.maxOutputBlock());
        out.insert(out.end(), ready, ready + m);
    }
    return out;
}

TEST(SampleRateConverter, EqualRatesPassInputStraightThrough)
{
    auto c = makeConverter(48000, 48000);
    EXPECT_TRUE(c.isPassThrough());
    const std::vector<double> in = {0.1, -0.2, 0.3};
    const double* ready = nullptr;
    ASSERT_EQ(c.process(in.data(), 3, ready), 3);
    EXPECT_EQ(ready, in.data());
    c.clear();
    ASSERT_EQ(c.process(in.data(), 1, ready), 1);
}

struct RateCase {
    double in;
    double out;
    int block;
};

TEST(SampleRateConverter, KeepsToneLevelAndRateAfterStartUp)
{
    const RateCase cases[] = {
        {44100, 48000, 120}, {44100, 48000, 960}, {48000, 44100, 128}, {48000, 44100, 960},
        {32000, 48000, 960}, {48000, 96000, 480}, {96000, 48000, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + " block " + std::to_string(c.block));
        auto conv = makeConverter(c.in, c.out);
        ASSERT_TRUE(conv.isValid());
        ASSERT_FALSE(conv.isPassThrough());
        const auto seconds = 1.0;
        const auto input = sine(1000.0, c.in, 0.5, static_cast<std::size_t>(c.in * seconds));
        const auto out = runBlocks(conv, input, c.block);
        // All but the filter's start-up and the last partial block come out.
        const double expected = static_cast<double>(input.size()) * c.out / c.in;
        EXPECT_GT(static_cast<double>(out.size()), expected - 0.1 * c.out);
        EXPECT_LE(static_cast<double>(out.size()), expected + 1.0);
        const auto tone = measureTone(out, static_cast<std::size_t>(c.out * 0.1), 1000.0, c.out);
        EXPECT_NEAR(tone.amplitude, 0.5, 0.005);
        EXPECT_GT(tone.purity, 0.9999);
    }
}

// Where a tone of `tone` Hz at `in` could show up at `out` other than as itself: its
// aliases and the images of the input spectrum around multiples of `in`, folded into the
// output's band.
std::vector<double> unwantedFrequencies(double tone, double in, double out)
{
    std::vector<double> found;
    const auto fold = [out](double f) {
        f = std::fmod(std::fabs(f), out);
        return f > out / 2 ? out - f : f;
    };
    const double lowerNyquist = std::min(in, out) / 2;
    for (int k = 0; k <= 3; ++k)
        for (const double sign : {-1.0, 1.0}) {
            if (k == 0 && sign < 0)
                continue;
            const double f = fold(k * in + sign * tone);
            // The tone itself where it belongs, and what sits too close to it to be told apart.
            const bool kept = tone < lowerNyquist && std::fabs(f - tone) < 150.0;
            if (!kept && f > 20.0)
                found.push_back(f);
        }
    return found;
}

std::vector<double> runTone(double in, double out, double tone, double seconds)
{
    auto conv = makeConverter(in, out);
    return runBlocks(conv, sine(tone, in, 1.0, static_cast<std::size_t>(seconds * in)), 960);
}

TEST(SampleRateConverter, StopBandHoldsTonesAboveTheTransitionBandAndImagesDown)
{
    struct Case {
        double in, out;
        std::vector<double> tones;
    };
    const Case cases[] = {
        // Up: the images of pass-band and transition-band tones.
        {44100, 48000, {1000, 15000, 21000, 21600, 21900}},
        {48000, 96000, {1000, 12000, 23500, 23900}},
        // Down: tones above the lower Nyquist frequency would alias into the band.
        {48000, 44100, {1000, 21000, 22100, 23000, 23900}},
        {96000, 48000, {5000, 24050, 30000, 47000}},
    };
    for (const auto& c : cases)
        for (const double tone : c.tones) {
            const auto out = runTone(c.in, c.out, tone, 2.0);
            for (const double probe : unwantedFrequencies(tone, c.in, c.out)) {
                SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ": " + std::to_string(tone) +
                             " Hz seen at " + std::to_string(probe) + " Hz");
                const double db = windowedLevelDb(out, static_cast<std::size_t>(0.2 * c.out),
                                                  static_cast<std::size_t>(1.5 * c.out), probe, c.out);
                EXPECT_LE(db, -136.0);
            }
        }
}

TEST(SampleRateConverter, PassBandIsFlatUpTo98PercentOfTheLowerNyquistFrequency)
{
    const std::pair<double, double> pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 96000}, {96000, 48000}};
    for (const auto& [in, out] : pairs) {
        const double lowerNyquist = std::min(in, out) / 2;
        for (const double share : {0.01, 0.1, 0.5, 0.9, 0.95, 0.98}) {
            const double tone = share * lowerNyquist;
            SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out) + ": " + std::to_string(tone) + " Hz");
            const auto y = runTone(in, out, tone, 2.0);
            const double db = windowedLevelDb(y, static_cast<std::size_t>(0.2 * out),
                                              static_cast<std::size_t>(1.5 * out), tone, out);
            EXPECT_NEAR(db, 0.0, 0.001);
        }
    }
}

TEST(SampleRateConverter, LongStreamLosesAndRepeatsNoSampleAndComesInSteadyBlocks)
{
    const std::pair<double, double> pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 96000}};
    for (const auto& [in, out] : pairs) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        const double ratio = out / in;
        const int startUp = OpusDecoderCore(960, 1, 48000, in, out).GetLenBeforeStart();
        auto conv = makeConverter(in, out);
        const double tone = 997.0;
        const auto input = sine(tone, in, 0.5, static_cast<std::size_t>(20 * in));
        std::vector<double> y;
        std::uint32_t lcg = 12345;
        std::size_t fed = 0;
        int unsteady = 0;
        while (fed < input.size()) {
            lcg = lcg * 1664525u + 1013904223u;
            const int n = static_cast<int>(std::min<std::size_t>(1 + (lcg >> 8) % 960, input.size() - fed));
            const double* ready = nullptr;
            const int m = conv.process(input.data() + fed, n, ready);
            fed += static_cast<std::size_t>(n);
            y.insert(y.end(), ready, ready + m);
            // Once the filter is full, every call gives its share of the ratio.
            if (fed > static_cast<std::size_t>(startUp + n) && std::fabs(m - n * ratio) > 1.0)
                ++unsteady;
        }
        EXPECT_EQ(unsteady, 0);
        EXPECT_NEAR(static_cast<double>(y.size()), (static_cast<double>(fed) - startUp) * ratio, 1.0);
        // Output j stands for input instant j / ratio: one lost or doubled sample would
        // shift the whole rest of the tone.
        double worst = 0.0;
        std::size_t worstAt = 0;
        for (std::size_t j = static_cast<std::size_t>(0.05 * out); j < y.size(); ++j) {
            const double e = std::fabs(y[j] - 0.5 * std::sin(2.0 * kPi * tone * static_cast<double>(j) / out));
            if (e > worst) {
                worst = e;
                worstAt = j;
            }
        }
        EXPECT_LT(worst, 1e-6) << "at output " << worstAt << " of " << y.size();
    }
}

TEST(SampleRateConverter, ImpulseLeavesAfterTheReportedStartUp)
{
    const std::pair<double, double> pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 96000}, {96000, 48000}};
    for (const auto& [in, out] : pairs) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        const int reported = OpusDecoderCore(960, 1, 48000, in, out).GetLenBeforeStart();
        auto conv = makeConverter(in, out);
        // One sample per call, so that each output's leaving time is known to the sample.
        const long impulseAt = 3000;
        std::vector<double> y;
        std::vector<long> leftAtCall;
        for (long call = 0; call < impulseAt + 4 * reported + 100; ++call) {
            const double x = call == impulseAt ? 1.0 : 0.0;
            const double* ready = nullptr;
            const int m = conv.process(&x, 1, ready);
            for (int i = 0; i < m; ++i) {
                y.push_back(ready[i]);
                leftAtCall.push_back(call);
            }
        }
        ASSERT_GT(y.size(), 3u);
        const auto peak = static_cast<std::size_t>(
            std::distance(y.begin(), std::max_element(y.begin() + 1, y.end() - 1)));
        // The peak stands for the impulse's own instant (a parabola through three samples
        // of the sinc finds it to a fraction of a sample)...
        const double a = y[peak - 1], b = y[peak], c = y[peak + 1];
        const double peakAt = static_cast<double>(peak) + 0.5 * (a - c) / (a - 2 * b + c);
        EXPECT_NEAR(peakAt * in / out, static_cast<double>(impulseAt), 0.25);
        // ...and leaves the reported start-up after the impulse went in.
        EXPECT_NEAR(static_cast<double>(leftAtCall[peak] - impulseAt), reported, 1.0);
    }
}

TEST(SampleRateConverter, ClearStartsOverLikeANewConverter)
{
    const auto input = sine(1000.0, 44100, 0.5, 44100);
    auto fresh = makeConverter(44100, 48000);
    const auto first = runBlocks(fresh, input, 441);
    auto reused = makeConverter(44100, 48000);
    runBlocks(reused, sine(3000.0, 44100, 0.9, 10000), 500);
    reused.clear();
    const auto second = runBlocks(reused, input, 441);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_DOUBLE_EQ(first[i], second[i]) << i;
}

TEST(SampleRateConverter, OutputComesOnlyAfterTheFilterFills)
{
    auto c = makeConverter(44100, 48000);
    const double zero = 0.0;
    const double* ready = nullptr;
    EXPECT_EQ(c.process(&zero, 1, ready), 0);
    int calls = 1;
    while (calls < 100000 && c.process(&zero, 1, ready) == 0)
        ++calls;
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 100000);
}

TEST(SampleRateConverter, BlockLongerThanTheMaximumIsCut)
{
    auto c = SampleRateConverter(44100, 48000, 64, 2.0, 136.45, true);
    std::vector<double> big(5000, 0.25);
    const double* ready = nullptr;
    long total = 0;
    for (int i = 0; i < 50; ++i) {
        const int m = c.process(big.data(), static_cast<int>(big.size()), ready);
        ASSERT_LE(m, c.maxOutputBlock());
        total += m;
    }
    // Only 50 x 64 input samples were taken.
    EXPECT_LE(total, static_cast<long>(50 * 64 * 48000 / 44100) + 1);
}

TEST(SampleRateConverter, InvalidRatesGiveNothing)
{
    auto c = makeConverter(0.0, 48000);
    EXPECT_FALSE(c.isValid());
    const double x = 1.0;
    const double* ready = nullptr;
    EXPECT_EQ(c.process(&x, 1, ready), 0);
}

// A ratio wider than any two devices give is refused before anything is sized for it: from
// 1 Hz to 48 kHz the output block alone would be 46 million samples per channel.
TEST(SampleRateConverter, RatiosNoDevicesGiveAreRefusedUnbuilt)
{
    const std::pair<double, double> refused[] = {
        {1, 48000},          {2, 48000},         {7, 48000},        {48000, 1},   {48000, 700},
        {2147483647, 48000}, {48000, 2147483647}, {-44100, 48000},  {48000, -1},
        {std::nan(""), 48000}, {INFINITY, 48000}, {48000, INFINITY},
    };
    for (const auto& [in, out] : refused) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        auto c = makeConverter(in, out);
        EXPECT_FALSE(c.isValid());
        EXPECT_FALSE(c.isPassThrough());
        EXPECT_EQ(c.maxOutputBlock(), 0);
        // Short blocks: a converter built for such a ratio would still be filling.
        const std::vector<double> block(16, 0.5);
        const double* ready = nullptr;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.process(block.data(), 16, ready), 0);
        c.clear();
    }
}

TEST(SampleRateConverter, DeviceRatesUpToTheWidestPairAreBuiltWithBoundedBlocks)
{
    const std::pair<double, double> built[] = {
        {44100, 48000}, {48000, 44100}, {22050, 48000}, {48000, 22050}, {96000, 48000},
        {192000, 48000}, {384000, 48000}, {48000, 384000}, {8000, 384000}, {384000, 8000},
    };
    for (const auto& [in, out] : built) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        auto c = makeConverter(in, out);
        ASSERT_TRUE(c.isValid());
        EXPECT_LE(c.maxOutputBlock(), 960 * 64 + 2); // a few hundred kilobytes at most
        // A tenth of a second, well past the start-up, comes out at the output rate.
        const auto input = sine(1000.0, in, 0.5, static_cast<std::size_t>(in / 4));
        const auto output = runBlocks(c, input, 960);
        EXPECT_GT(static_cast<double>(output.size()), out / 10);
        EXPECT_LE(static_cast<double>(output.size()), input.size() * out / in + 1.0);
    }
}

} // namespace
} // namespace quorvanta
