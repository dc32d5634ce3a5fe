// What the probe measures of a recorded tone: its pitch stays true through the gaps and
// splices that a loaded machine puts into a recording, and a real pitch error still shows.

#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace
{

namespace probe = quorvanta::probe;

constexpr double kRate = 48000.0;

struct PitchCase
{
    const char* label;
    double playedHz;
    double resampleRatio;     // 1 = heard as played; 44100 / 48000 = played at the wrong rate
    std::size_t gapEvery;     // frames between inserted silences, 0 for none
    std::size_t gapFrames;    // length of each silence
    double expectedHz;
    double toleranceHz;
};

// The tone as a receiver may hand it on: read at another rate, with silences inserted.
std::vector<float> heard(const PitchCase& c)
{
    const auto tone = probe::makeTone(kRate, c.playedHz * c.resampleRatio, -12.0, static_cast<std::size_t>(3.0 * kRate));
    std::vector<float> out;
    for (std::size_t i = 0; i < tone.samples.size(); ++i)
    {
        if (c.gapEvery > 0 && i > 0 && i % c.gapEvery == 0)
            out.insert(out.end(), c.gapFrames, 0.0f);
        out.push_back(tone.samples[i]);
    }
    return out;
}

class ProbePitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P(ProbePitch, MeasuresThePitchHeard)
{
    const auto& c = GetParam();
    const auto samples = heard(c);
    const auto m = probe::measureTone(samples.data(), samples.size(), kRate);
    ASSERT_TRUE(m.valid);
    EXPECT_NEAR(m.frequencyHz, c.expectedHz, c.toleranceHz);
    EXPECT_NEAR(m.levelDbfs, -12.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbePitch,
    ::testing::Values(
        PitchCase{"clean997", 997.0, 1.0, 0, 0, 997.0, 0.01}, PitchCase{"clean440", 440.0, 1.0, 0, 0, 440.0, 0.01},
        // A 1.7 ms hole in every 40 ms: most 50 ms stretches hold one, which counting
        // crossings over the stretch read as a tone 3 % low.
        PitchCase{"gapsInMostStretches", 997.0, 1.0, 1920, 80, 997.0, 0.5},
        // A tone played at the wrong rate moves every period and is measured so.
        PitchCase{"wrongRate", 997.0, 48000.0 / 44100.0, 0, 0, 1085.2, 0.5},
        PitchCase{"wrongRateWithGaps", 660.0, 44100.0 / 48000.0, 1920, 80, 606.4, 0.5}),
    [](const ::testing::TestParamInfo<PitchCase>& row) { return row.param.label; });

} // namespace
