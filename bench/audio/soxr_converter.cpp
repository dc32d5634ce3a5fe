/*
 * Wraps the libsoxr resampler behind the same process and clear calls as SampleRateConverter, for
 * one channel of doubles. The constructor builds a soxr state from quality, I/O and runtime specs
 * and sizes one output buffer for the largest input block. Process converts into that buffer and
 * hands out a pointer to it, so a call's output holds only until the next call.
 */
#include "soxr_converter.h"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace quorvanta::bench {

namespace {
// Equals 20·log10(2), so precision in bits is dB over this: 136.45 dB gives about 22.7 bits.
constexpr double kDbPerBit = 6.020599913279624;
constexpr int kOutputSlack = 64;
constexpr unsigned kLog2DftSize = 8;
} // namespace

void SoxrConverter::Deleter::operator()(soxr* s) const
{
    soxr_delete(s);
}

SoxrConverter::SoxrConverter(double inputRate, double outputRate, int maxInputBlock, double transitionBandPercent,
                             double stopBandDb, bool linearPhase)
    : maxBlock(std::max(maxInputBlock, 1))
{
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, linearPhase ? SOXR_LINEAR_PHASE : SOXR_MINIMUM_PHASE);
    quality.precision = stopBandDb / kDbPerBit;
    quality.passband_end = 1.0 - transitionBandPercent / 100.0;
    quality.stopband_begin = 1.0;
    quality.phase_response = linearPhase ? 50.0 : 0.0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = kLog2DftSize;
    runtime.log2_large_dft_size = kLog2DftSize;
    soxr_error_t error = nullptr;
    state.reset(soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime));
    if (error != nullptr)
        state.reset();
    // With 960 samples from 44100 to 48000 Hz: ceil(1044.9) = 1045, plus 64 slack, gives 1109
    // slots.
    outBuf.assign(static_cast<std::size_t>(std::ceil(maxBlock * outputRate / inputRate)) + kOutputSlack, 0.0);
}

SoxrConverter::~SoxrConverter() = default;

int SoxrConverter::process(const double* in, int count, const double*& out)
{
    out = outBuf.data();
    // Longer input is cut to maxBlock, so the output always fits outBuf.
    count = std::clamp(count, 0, maxBlock);
    if (!state || in == nullptr || count == 0)
        return 0;
    std::size_t used = 0, produced = 0;
    if (soxr_process(state.get(), in, static_cast<std::size_t>(count), &used, outBuf.data(), outBuf.size(),
                     &produced) != nullptr)
        return 0;
    return static_cast<int>(produced);
}

void SoxrConverter::clear()
{
    if (state)
        soxr_clear(state.get());
}

} // namespace quorvanta::bench
