/*
 * Wraps a libopus decoder and converts its output to the local rate. Decode and Conceal write
 * interleaved samples into interleaveBuf, and output splits them by channel. When the rates
 * differ, convert runs the channels in planarIn through per-channel converters, piece by piece,
 * into the caller's planar buffer. ResamplePlanar sends already decoded PCM through the same
 * converters. Decode errors are reported to stderr through a counter that limits how often a line
 * is printed.
 */
#include "audio/opus_decoder_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <opus/opus.h>

namespace quorvanta {

namespace {
constexpr const char* kCreateError = "[opus-decoder] error while creating opus decoder (errcode %d)\n";
constexpr const char* kDecodeError = "[opus-decoder] error while decoding (errcode %d)\n";
constexpr const char* kDecodeErrors =
    "[opus-decoder] error while decoding (errcode %d): %d undecodable packets since the last line\n";
constexpr const char* kDecodeErrorsAtEnd =
    "[opus-decoder] error while decoding: %d undecodable packets since the last line\n";

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

std::int32_t DecodeErrorCounter::note(std::int64_t nowNs)
{
    ++unsaid;
    // The first error is always reported. After that a line is printed at most once per
    // kIntervalNs, and also whenever the clock seems to have gone backwards. A suppressed call
    // returns 0 and keeps its count.
    if (said && nowNs >= lastLineNs && nowNs - lastLineNs < kIntervalNs)
        return 0;
    said = true;
    lastLineNs = nowNs;
    return takeUnsaid();
}

std::int32_t DecodeErrorCounter::takeUnsaid()
{
    // Returns the errors counted since the last report and restarts the count.
    const auto n = unsaid;
    unsaid = 0;
    return n;
}

OpusDecoderCore::OpusDecoderCore(int frameSamplesIn, int channelsIn, std::int64_t decodeRateIn, double inputRate,
                                 double outputRate)
    : frameSamples(frameSamplesIn), channels(channelsIn), decodeRate(decodeRateIn), inRate(inputRate),
      outRate(outputRate)
{
    int error = OPUS_OK;
    state = opus_decoder_create(static_cast<opus_int32>(decodeRate), channels, &error);
    // A decoder returned together with an error code is destroyed, so state is either usable or
    // null.
    if (state != nullptr && error != OPUS_OK) {
        opus_decoder_destroy(state);
        state = nullptr;
    }
    if (channels >= 1)
        interleaveBuf.assign(static_cast<std::size_t>(channels) * kMaxDecodeFrames, 0.0f);
    // planarIn holds two channels of kMaxPlanarFrames doubles.
    planarIn.assign(2 * static_cast<std::size_t>(kMaxPlanarFrames), 0.0);

    if (channels >= 1) {
        // Only mono gets one converter; every other channel count gets two. output and
        // ResamplePlanar return 0 when there are fewer converters than channels.
        const int count = channels == 1 ? 1 : 2;
        for (int c = 0; c < count; ++c)
            resamplers.push_back(makePathConverter(inRate, outRate));
        // The start-up length is measured on the first converter only.
        lenBeforeStart = measureStartupSamples(*resamplers.front());
    }

    if (state == nullptr)
        std::fprintf(stderr, kCreateError, error);
}

OpusDecoderCore::~OpusDecoderCore()
{
    // Prints errors that were counted but not yet reported before the decoder goes away.
    if (const auto n = decodeErrors.takeUnsaid(); n > 0)
        std::fprintf(stderr, kDecodeErrorsAtEnd, n);
    if (state != nullptr)
        opus_decoder_destroy(state);
}

int OpusDecoderCore::maxOutputFrames() const
{
    if (!convertsRate() || resamplers.empty())
        return kMaxPlanarFrames;
    // convert feeds at most kMaxDecodeFrames per piece, so the longest output is the number of
    // pieces, rounded up, times one converter's largest block.
    const int pieces = (kMaxPlanarFrames + kMaxDecodeFrames - 1) / kMaxDecodeFrames;
    return std::max(kMaxPlanarFrames, pieces * resamplers.front()->maxOutputBlock());
}

int OpusDecoderCore::convert(int frames, float* out, int outStride)
{
    int written = 0;
    for (int offset = 0; offset < frames;) {
        const int piece = std::min(frames - offset, kMaxDecodeFrames);
        int produced = -1;
        for (int c = 0; c < channels; ++c) {
            const double* ready = nullptr;
            // Channel c's input starts at c·frames in planarIn, which is how output and
            // ResamplePlanar lay it out.
            const int m = resamplers[static_cast<std::size_t>(c)]->process(
                planarIn.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames) + offset, piece,
                ready);
            // Every channel gets the same input, so every converter yields the same count.
            produced = produced < 0 ? m : std::min(produced, m);
            // Output beyond the caller's stride has nowhere to go.
            const int room = std::max(0, outStride - written);
            const int copy = std::min(m, room);
            float* dst = out + static_cast<std::ptrdiff_t>(c) * outStride + written;
            for (int i = 0; i < copy; ++i)
                dst[i] = static_cast<float>(ready[i]);
        }
        // written is clamped to outStride. The converters still take in the rest of the input even
        // though their output past the stride is dropped.
        written = std::min(outStride, written + std::max(produced, 0));
        offset += piece;
    }
    return written;
}

int OpusDecoderCore::Decode(const std::uint8_t* data, std::size_t length, float* out, int outStride, int frameSize)
{
    if (state == nullptr || interleaveBuf.empty())
        return OPUS_ALLOC_FAIL;
    if (out == nullptr || outStride < 1)
        return OPUS_BAD_ARG;
    // A frame size of −1 means the configured frame size; the size is then capped to fit
    // interleaveBuf.
    if (frameSize == -1)
        frameSize = frameSamples;
    // interleaveBuf holds kMaxDecodeFrames per channel.
    frameSize = std::min(frameSize, kMaxDecodeFrames);

    const int n = opus_decode_float(state, data, static_cast<opus_int32>(length), interleaveBuf.data(), frameSize, 0);
    if (n < 1) {
        // Negative libopus codes and a result of 0 are logged through the rate-limited counter and
        // returned to the caller unchanged.
        sayDecodeError(n);
        return n;
    }
    return output(n, out, outStride);
}

int OpusDecoderCore::Conceal(float* out, int outStride)
{
    if (state == nullptr || interleaveBuf.empty())
        return OPUS_ALLOC_FAIL;
    if (out == nullptr || outStride < 1)
        return OPUS_BAD_ARG;
    opus_int32 last = 0;
    // Concealment matches the length of the last packet decoded, falling back to the configured
    // frame size when the decoder cannot give it. Errors from concealment are returned without
    // being logged.
    if (opus_decoder_ctl(state, OPUS_GET_LAST_PACKET_DURATION(&last)) != OPUS_OK || last < 1)
        last = frameSamples;
    const int frameSize = std::min(static_cast<int>(last), kMaxDecodeFrames);
    // A null data pointer with length 0 asks libopus for loss concealment rather than a decode.
    const int n = opus_decode_float(state, nullptr, 0, interleaveBuf.data(), frameSize, 0);
    if (n < 1)
        return n;
    return output(n, out, outStride);
}

void OpusDecoderCore::sayDecodeError(int code)
{
    const auto count = decodeErrors.note(steadyNs());
    // A count of 1 prints the single-error line, a larger count prints the line with the total,
    // and 0 prints nothing.
    if (count == 1)
        std::fprintf(stderr, kDecodeError, code);
    else if (count > 1)
        std::fprintf(stderr, kDecodeErrors, code, count);
}

int OpusDecoderCore::output(int n, float* out, int outStride)
{
    if (convertsRate()) {
        if (resamplers.size() < static_cast<std::size_t>(channels))
            return 0;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                planarIn[static_cast<std::size_t>(c * n + i)] = interleaveBuf[static_cast<std::size_t>(i * channels + c)];
        // The interleaved samples are split into channel blocks of n frames each at c·n, the
        // layout convert reads.
        return convert(n, out, outStride);
    }

    // Without conversion the samples are split straight into the caller's buffer, cut to its
    // stride.
    const int copy = std::min(n, outStride);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < copy; ++i)
            out[static_cast<std::ptrdiff_t>(c) * outStride + i] = interleaveBuf[static_cast<std::size_t>(i * channels + c)];
    return copy;
}

int OpusDecoderCore::ResamplePlanar(const float* in, int frames, int inStride, float* out, int outStride)
{
    // The limit of kMaxPlanarFrames keeps each channel's block within planarIn.
    if (frames < 1 || frames > kMaxPlanarFrames || in == nullptr || out == nullptr || outStride < 1)
        return 0;
    if (convertsRate() && !resamplers.empty()) {
        if (channels < 1 || resamplers.size() < static_cast<std::size_t>(channels))
            return 0;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                planarIn[static_cast<std::size_t>(c * frames + i)] = in[static_cast<std::ptrdiff_t>(c) * inStride + i];
        return convert(frames, out, outStride);
    }
    // When no conversion is needed, or no converters exist, each channel is copied as it is, cut
    // to outStride.
    const int copy = std::min(frames, outStride);
    for (int c = 0; c < channels; ++c)
        std::copy(in + static_cast<std::ptrdiff_t>(c) * inStride, in + static_cast<std::ptrdiff_t>(c) * inStride + copy,
                  out + static_cast<std::ptrdiff_t>(c) * outStride);
    return copy;
}

} // namespace quorvanta
