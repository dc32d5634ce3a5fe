#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/sample_rate_converter.h"

struct OpusDecoder;

namespace quorvanta {

// Undecodable packets are said on standard error at most once a second: the first at once, the
// ones after it counted and said, with how many came since the last line, by the first one a
// second or more after that line (and by the decoder's end). No lock: one decoder, one feeder.
class DecodeErrorCounter {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;

    // One undecodable packet at nowNs (steady clock): the count to say now, this one and those
    // unsaid since the last line, or 0 while a line was said less than a second ago.
    std::int32_t note(std::int64_t nowNs);
    // What was counted and not said yet, which is then said.
    std::int32_t takeUnsaid();

private:
    bool said = false;
    std::int64_t lastLineNs = 0;
    std::int32_t unsaid = 0;
};

// Wraps one libopus decoder (always 48 kHz) and the converters that bring the
// sender's announced rate to the local one.
class OpusDecoderCore {
public:
    // Largest Opus frame the decoder takes, and the largest block it converts at once.
    static constexpr int kMaxDecodeFrames = 960;
    // Largest block, per channel, that ResamplePlanar takes.
    static constexpr int kMaxPlanarFrames = 1200;

    OpusDecoderCore(int frameSamples, int channels, std::int64_t decodeRate, double inputRate, double outputRate);
    ~OpusDecoderCore();

    OpusDecoderCore(const OpusDecoderCore&) = delete;
    OpusDecoderCore& operator=(const OpusDecoderCore&) = delete;

    // Decodes one packet into planar out (channel c at c * outStride, at most outStride
    // frames each); frameSize -1 means frameSamples. Returns the frames written, 0 while
    // the converters fill, or a negative libopus error code.
    int Decode(const std::uint8_t* data, std::size_t length, float* out, int outStride, int frameSize = -1);
    // A frame in place of a lost packet, as long as the last one decoded (frameSamples before
    // any): the codec's concealment, written and converted as Decode does. Same results.
    int Conceal(float* out, int outStride);
    // Converts a planar block of 1..1200 frames; returns the frames written (at most
    // outStride per channel), 0 while the converters fill or for a bad block.
    int ResamplePlanar(const float* in, int frames, int inStride, float* out, int outStride);
    int GetLenBeforeStart() const { return lenBeforeStart; }
    // Most frames one Decode or ResamplePlanar call can produce per channel: what an
    // output stride must hold so that nothing is cut.
    int maxOutputFrames() const;

    bool hasState() const { return state != nullptr; }
    bool convertsRate() const { return inRate != outRate; }
    double inputRate() const { return inRate; }

    const std::int32_t frameSamples;
    const std::int32_t channels;
    const std::int64_t decodeRate;

private:
    // Runs every channel's block of `frames` samples (planarIn, stride frames) through
    // its converter in pieces the converter takes, writing to out. Returns the frames
    // per channel written.
    int convert(int frames, float* out, int outStride);
    // The n decoded frames in interleaveBuf to out, converted when the rates differ.
    int output(int n, float* out, int outStride);
    void sayDecodeError(int code);

    std::vector<float> interleaveBuf;
    double inRate;
    double outRate;
    std::vector<double> planarIn;
    std::int32_t lenBeforeStart = 0;
    std::vector<std::unique_ptr<SampleRateConverter>> resamplers;
    OpusDecoder* state = nullptr;
    DecodeErrorCounter decodeErrors;
};

} // namespace quorvanta
