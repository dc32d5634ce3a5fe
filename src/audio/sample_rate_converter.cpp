#include "audio/sample_rate_converter.h"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace quorvanta {

namespace {
// dB of attenuation per bit of precision: 20 log10(2).
constexpr double kDbPerBit = 6.020599913279624;
// Room for a little more than one block's worth per call; the converter works in
// blocks of its own, and what does not fit waits inside it for the next call.
constexpr int kOutputSlack = 64;
// Smallest transform blocks the library allows: its output comes in bursts of about
// one block, so small blocks keep both the start-up delay and the bursts short.
constexpr unsigned kLog2DftSize = 8;
} // namespace

void SampleRateConverter::SoxrDeleter::operator()(soxr* s) const
{
    soxr_delete(s);
}

SampleRateConverter::SampleRateConverter(double inputRate, double outputRate, int maxInputBlock,
                                         double transitionBandPercent, double stopBandDb, bool linearPhase)
    : inRate(inputRate), outRate(outputRate), maxBlock(std::max(maxInputBlock, 1)), passThrough(inputRate == outputRate)
{
    if (passThrough || !(inputRate > 0.0) || !(outputRate > 0.0))
        return;

    // Pass band up to (100 - t) % of the lower Nyquist frequency, stop band from it on.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, linearPhase ? SOXR_LINEAR_PHASE : SOXR_MINIMUM_PHASE);
    quality.precision = stopBandDb / kDbPerBit;
    quality.passband_end = 1.0 - transitionBandPercent / 100.0;
    quality.stopband_begin = 1.0;
    quality.phase_response = linearPhase ? 50.0 : 0.0;

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    // One thread: conversion runs inside the caller's network thread.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = kLog2DftSize;
    runtime.log2_large_dft_size = kLog2DftSize;
    soxr_error_t error = nullptr;
    state.reset(soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime));
    if (error != nullptr)
        state.reset();

    const double ratio = outputRate / inputRate;
    outBuf.assign(static_cast<std::size_t>(std::ceil(maxBlock * ratio)) + kOutputSlack, 0.0);
}

SampleRateConverter::~SampleRateConverter() = default;

int SampleRateConverter::process(const double* in, int count, const double*& out)
{
    count = std::clamp(count, 0, maxBlock);
    if (passThrough) {
        out = in;
        return count;
    }
    out = outBuf.data();
    if (!state || in == nullptr || count == 0)
        return 0;
    std::size_t used = 0;
    std::size_t produced = 0;
    // Output that does not fit stays inside the converter and comes with the next call.
    if (soxr_process(state.get(), in, static_cast<std::size_t>(count), &used, outBuf.data(), outBuf.size(),
                     &produced) != nullptr)
        return 0;
    return static_cast<int>(produced);
}

void SampleRateConverter::clear()
{
    if (state)
        soxr_clear(state.get());
}

} // namespace quorvanta
