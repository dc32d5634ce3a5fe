#include "audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <vector>

#include "signal_helpers.h"

namespace quorvanta {
namespace {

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

TEST(SampleRateConverter, PassBandIsFlatAndStopBandIsSilent)
{
    struct Case {
        const char* name;
        double in, out, tone, probe;
        double minDb, maxDb;
    };
    const Case cases[] = {
        {"down: 1 kHz kept", 48000, 44100, 1000, 1000, -0.01, 0.01},
        {"down: 21.5 kHz inside the 2 % band edge", 48000, 44100, 21500, 21500, -0.05, 0.01},
        {"down: 23 kHz does not alias to 21.1 kHz", 48000, 44100, 23000, 21100, -400, -136},
        {"up: 21.5 kHz kept", 44100, 48000, 21500, 21500, -0.05, 0.01},
        {"up: no image of 21 kHz at 23.1 kHz", 44100, 48000, 21000, 23100, -400, -136},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conv = makeConverter(c.in, c.out);
        const auto out = runBlocks(conv, sine(c.tone, c.in, 1.0, static_cast<std::size_t>(2 * c.in)), 960);
        const double db = windowedLevelDb(out, static_cast<std::size_t>(0.2 * c.out),
                                          static_cast<std::size_t>(1.5 * c.out), c.probe, c.out);
        EXPECT_GE(db, c.minDb);
        EXPECT_LE(db, c.maxDb);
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

} // namespace
} // namespace quorvanta
