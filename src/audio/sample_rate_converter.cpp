#include "audio/sample_rate_converter.h"

#include <algorithm>
#include <cmath>

#include "audio/polyphase_kernel.h"

namespace quorvanta {

SampleRateConverter::SampleRateConverter(double inputRate, double outputRate, int maxInputBlock,
                                         double transitionBandPercent, double stopBandDb, bool /*linearPhase*/)
    : maxBlock(std::max(maxInputBlock, 1)), passThrough(inputRate == outputRate)
{
    if (passThrough)
        return;
    const double ratio = outputRate / inputRate;
    if (!(ratio <= kMaxRatio && ratio >= 1.0 / kMaxRatio)) // also NaN and infinities
        return;
    kernel = PolyphaseKernel::get(inputRate, outputRate, transitionBandPercent, stopBandDb);
    if (!kernel)
        return;
    const auto taps = static_cast<std::size_t>(kernel->taps);
    // Room for two windows and a block, so that used input is moved out only now and then.
    history.assign(2 * taps + static_cast<std::size_t>(maxBlock), 0.0);
    // An interval of n input samples holds at most n x ratio + 1 output instants.
    outBuf.assign(static_cast<std::size_t>(std::ceil(maxBlock * (outputRate / inputRate))) + 2, 0.0);
    clear();
}

SampleRateConverter::~SampleRateConverter() = default;

void SampleRateConverter::clear()
{
    if (!kernel)
        return;
    // Silence before the first sample, so that output 0 stands for input 0 and the first
    // output comes once taps / 2 input samples lie ahead of it.
    const auto lead = static_cast<std::size_t>(kernel->taps / 2 - 1);
    std::fill(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(lead), 0.0);
    filled = lead;
    base = 0;
    phase = 0;
}

// Real-time path: no allocation, no lock.
int SampleRateConverter::process(const double* in, int count, const double*& out)
{
    count = std::clamp(count, 0, maxBlock);
    if (passThrough) {
        out = in;
        return count;
    }
    out = outBuf.data();
    if (!kernel || in == nullptr || count == 0)
        return 0;

    if (filled + static_cast<std::size_t>(count) > history.size()) {
        std::copy(history.begin() + static_cast<std::ptrdiff_t>(base),
                  history.begin() + static_cast<std::ptrdiff_t>(filled), history.begin());
        filled -= base;
        base = 0;
    }
    count = static_cast<int>(std::min(static_cast<std::size_t>(count), history.size() - filled));
    std::copy(in, in + count, history.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += static_cast<std::size_t>(count);

    const auto taps = static_cast<std::size_t>(kernel->taps);
    const std::uint64_t units = kernel->phaseUnits;
    const std::uint64_t step = kernel->step;
    std::size_t produced = 0;
    while (base + taps <= filled && produced < outBuf.size()) {
        outBuf[produced++] = kernel->apply(history.data() + base, phase);
        phase += step;
        base += static_cast<std::size_t>(phase / units);
        phase %= units;
    }
    return static_cast<int>(produced);
}

std::unique_ptr<SampleRateConverter> makePathConverter(double inputRate, double outputRate)
{
    return std::make_unique<SampleRateConverter>(inputRate, outputRate, kPathMaxInputBlock,
                                                 kPathTransitionBandPercent, kPathStopBandDb, true);
}

int measureStartupSamples(SampleRateConverter& converter)
{
    // A converter that could not be built never fills: it has no start-up to measure.
    if (!converter.isValid())
        return 0;
    // Bound on the zero samples fed, for a converter that never produces.
    constexpr int maxProbe = 1 << 16;
    const double zero = 0.0;
    const double* ready = nullptr;
    int calls = 0;
    while (calls < maxProbe && converter.process(&zero, 1, ready) == 0)
        ++calls;
    converter.clear();
    return calls;
}

double pathConverterDelayMs(double inputRate, double outputRate)
{
    if (!(inputRate > 0.0) || inputRate == outputRate)
        return 0.0;
    const auto converter = makePathConverter(inputRate, outputRate);
    return measureStartupSamples(*converter) * 1000.0 / inputRate;
}

} // namespace quorvanta
