#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvanta::testing {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<double> sine(double frequency, double rate, double amplitude, std::size_t count,
                                std::size_t offset = 0)
{
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(i + offset) / rate);
    return out;
}

struct Tone {
    double amplitude; // of the component at the asked frequency
    double purity;    // its share of the block's whole power
};

// Single-bin DFT over a whole number of periods of `frequency`, starting at `skip`.
template <typename Sample>
Tone measureTone(const std::vector<Sample>& x, std::size_t skip, double frequency, double rate)
{
    Tone tone{0.0, 0.0};
    if (x.size() <= skip)
        return tone;
    const double period = rate / frequency;
    const auto periods = static_cast<std::size_t>(static_cast<double>(x.size() - skip) / period);
    const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(periods) * period));
    if (n < 16)
        return tone;
    double re = 0.0, im = 0.0, power = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(x[skip + i]);
        const double phase = 2.0 * kPi * frequency * static_cast<double>(i) / rate;
        re += v * std::cos(phase);
        im -= v * std::sin(phase);
        power += v * v;
    }
    tone.amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
    const double mean = power / static_cast<double>(n);
    tone.purity = mean > 0.0 ? (tone.amplitude * tone.amplitude / 2.0) / mean : 0.0;
    return tone;
}

// Level in dB (0 dB = amplitude 1) of the component at `frequency` in n samples from
// `skip`, through a Hann window so that a strong tone elsewhere does not leak into it.
inline double windowedLevelDb(const std::vector<double>& x, std::size_t skip, std::size_t n, double frequency,
                              double rate)
{
    double re = 0.0, im = 0.0, gain = 0.0;
    for (std::size_t i = 0; i < n && skip + i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
        const double phase = 2.0 * kPi * frequency * static_cast<double>(i) / rate;
        re += x[skip + i] * w * std::cos(phase);
        im -= x[skip + i] * w * std::sin(phase);
        gain += w;
    }
    return 20.0 * std::log10(2.0 * std::sqrt(re * re + im * im) / gain + 1e-300);
}

// Frequency from the rising zero crossings, interpolated, over the samples from `skip` on;
// 0 when fewer than two crossings.
inline double crossingFrequency(const std::vector<float>& x, std::size_t skip, double rate)
{
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = skip > 1 ? skip : 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

} // namespace quorvanta::testing
