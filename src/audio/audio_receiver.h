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
//
// A packet whose sequence number never came (lost, given up by the reorder buffer), or that
// played nothing (undecodable), is played once in its place when the next packet that plays is
// delivered, as blocks
// that onAudio receives while deliveringConcealment() is true: the codec's concealment for Opus;
// for PCM, the last packet played backwards fading to silence over its length (continuous where
// it joins the last sample, no click, and no tone repeated on a lossless link), then silence for
// any further packet. A gap longer than kMaxConcealedMs is an outage: nothing is played for it.
class AudioReceiver {
public:
    // (planar samples, frames, channel stride, channels)
    using AudioCallback = std::function<void(const float*, int, int, int)>;

    // Channel stride of the delivered blocks: 1200, or more when the conversion to the
    // local rate can make longer blocks (a 96 kHz host receiving 960-frame packets).
    static constexpr int kMinBufferStride = 1200;
    // The longest gap that is concealed, in the sender's milliseconds.
    static constexpr int kMaxConcealedMs = 250;

    // Inside onAudio: true while the block delivered is played in place of lost packets.
    static bool deliveringConcealment();

    AudioReceiver(int frameSamples, int channels, double remoteRate, double localRate, int reorderDepth,
                  AudioCallback onAudio);

    // One data-channel message; one that does not parse is dropped.
    void onFrame(const std::uint8_t* data, std::size_t length);
    // One RTP payload with its RTP timestamp.
    void onRtpFrame(const std::uint8_t* data, std::size_t length, std::uint32_t rtpTimestamp);

    void deliver(const AudioPacket& packet);
    // False when the block is of a bad size and plays nothing.
    bool decodePcm(const AudioPacket& packet);
    // The reorder buffer's reset, and the sequence the concealment follows with it.
    void resetStream();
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
    // The steady clock in nanoseconds, which bounds the concealment by the time that passed;
    // tests that play a stream faster than real time give their own.
    static std::int64_t steadyNowNs();
    std::int64_t (*clockNs)() = &steadyNowNs;

private:
    // sinceLastNs: since the last packet was delivered; lost packets cannot be more than that.
    void conceal(std::uint32_t missing, std::int64_t sinceLastNs);
    void concealPcm(std::uint32_t missing, std::int64_t sinceLastNs);
    // One PCM block at the sender's rate (decodeBuf) to onAudio, converted when the rates differ.
    void deliverPcmBlock(int frames);

    int stride = kMinBufferStride;
    std::vector<float> decodeBuf;
    std::vector<float> resampleBuf;
    std::vector<float> lastPcm; // the last PCM packet, planar at the stride
    int lastPcmFrames = 0;

    bool sequenced = false; // a packet was delivered since the start or the last reset
    std::uint32_t lastSeq = 0;
    std::int64_t lastDeliveredNs = 0;
    AudioFormat lastFormat = AudioFormat::Opus;

    // RTP timestamps start anywhere and wrap; the extension keeps frame numbers
    // consecutive across the wrap instead of falling back to 0.
    bool rtpStarted = false;
    std::uint32_t rtpLastTimestamp = 0;
    std::int64_t rtpExtended = 0;
};

} // namespace quorvanta
