#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/opus_encoder_core.h"

namespace quorvanta {

// Turns one planar float frame at a time into an audio frame with its own running
// sequence number: Opus, or 16-bit PCM when lossless. Used by the engine thread only.
class AudioSender {
public:
    AudioSender(int frameSamples, int channels, std::int64_t sampleRate, int bitrate, int complexity, bool lossless,
                bool lowDelay);

    bool isValid() const;
    // planar: frameSamples samples of channel 0, then of channel 1. Returns the built
    // frame (replaced by the next call), or null when nothing was built.
    const std::vector<std::uint8_t>* encode(const float* planar);

    const std::int32_t frameSamples;
    const std::int32_t channels;
    const bool lossless;

    // The bare Opus packet of the last frame, for the RTP track.
    const std::vector<std::uint8_t>& lastOpusPayload() const { return opusPayload; }
    bool lastFrameWasOpus() const { return lastWasOpus; }
    const OpusEncoderCore* opusEncoder() const { return encoder.get(); }

private:
    std::unique_ptr<OpusEncoderCore> encoder;
    std::vector<std::uint8_t> encodeBuf;
    std::vector<std::uint8_t> pcmBuf;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> opusPayload;
    bool lastWasOpus = false;

public:
    // Sequence number of the next frame; the encoder pool carries it into a
    // replacement sender so that a bucket's numbering continues.
    std::uint32_t nextSeq = 0;
};

} // namespace quorvanta
