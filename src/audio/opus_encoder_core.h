#pragma once

#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace quorvanta {

// Wraps one libopus encoder that takes planar float frames of a fixed size.
class OpusEncoderCore {
public:
    OpusEncoderCore(int frameSamples, int channels, std::int64_t sampleRate, int bitrate, bool lowDelay);
    ~OpusEncoderCore();

    OpusEncoderCore(const OpusEncoderCore&) = delete;
    OpusEncoderCore& operator=(const OpusEncoderCore&) = delete;

    // planar: frameSamples samples of channel 0, then of channel 1. Returns the bytes
    // written to out (at most maxPacketBytes) or a negative libopus error code.
    int Encode(const float* planar, std::uint8_t* out, int channelCount);
    int SetComplexity(int complexity);
    double LookaheadMs() const;
    // Lookahead of a 120-sample stereo 48 kHz encoder in the asked mode, measured once.
    static double MeasuredLookaheadMs(bool lowDelay);

    bool hasState() const { return state != nullptr; }

    const std::int32_t frameSamples;
    const std::int32_t channels;
    const std::int64_t sampleRate;
    std::int32_t bitrateActual = 0;
    std::uint64_t maxPacketBytes = 0;

private:
    std::vector<float> interleaveBuf;
    OpusEncoder* state = nullptr;
};

} // namespace quorvanta
