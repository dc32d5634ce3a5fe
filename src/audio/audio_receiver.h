#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/opus_decoder_core.h"

namespace quorvanta {

// Takes the audio frames of one incoming channel, or the payloads of the RTP track,
// puts them in order, decodes them, converts them to the local rate and hands planar
// float blocks to onAudio. No lock: the owner feeds it from one thread at a time.
class AudioReceiver {
public:
    // (planar samples, frames, channel stride, channels)
    using AudioCallback = std::function<void(const float*, int, int, int)>;

    // Channel stride of the delivered blocks: 1200, or more when the conversion to the
    // local rate can make longer blocks (a 96 kHz host receiving 960-frame packets).
    static constexpr int kMinBufferStride = 1200;

    AudioReceiver(int frameSamples, int channels, double remoteRate, double localRate, int reorderDepth,
                  AudioCallback onAudio);

    // One data-channel message; one that does not parse is dropped.
    void onFrame(const std::uint8_t* data, std::size_t length);
    // One RTP payload with its RTP timestamp.
    void onRtpFrame(const std::uint8_t* data, std::size_t length, std::uint32_t rtpTimestamp);

    void deliver(const AudioPacket& packet);
    void decodePcm(const AudioPacket& packet);
    int resamplerLenBeforeStart() const;
    // The start-up in milliseconds: its samples are the sender's, at the remote rate.
    double resamplerLatencyMs() const;
    int bufferStride() const { return stride; }

    // Sequence number of an RTP payload: the timestamp, extended across 32-bit wraps,
    // divided by the frame size.
    std::uint32_t rtpSequence(std::uint32_t rtpTimestamp);

    const std::int32_t frameSamples;
    const std::int32_t channels;

private:
    std::unique_ptr<OpusDecoderCore> decoder;

public:
    PacketReorderBuffer reorder;
    AudioCallback onAudio;

private:
    int stride = kMinBufferStride;
    std::vector<float> decodeBuf;
    std::vector<float> resampleBuf;

    // RTP timestamps start anywhere and wrap; the extension keeps frame numbers
    // consecutive across the wrap instead of falling back to 0.
    bool rtpStarted = false;
    std::uint32_t rtpLastTimestamp = 0;
    std::int64_t rtpExtended = 0;
};

} // namespace quorvanta
