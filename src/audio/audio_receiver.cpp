/*
 * Receives one incoming audio stream. Frames from the data channel, or RTP payloads given frame
 * numbers by rtpSequence, go into the reorder buffer, which calls deliver in sequence order.
 * deliver fills any forward gap through conceal or concealPcm, then decodes the packet into
 * decodeBuf. A PCM packet goes through deliverPcmBlock, which converts its rate if needed; an Opus
 * packet goes to OpusDecoderCore, which decodes and converts. The planar result goes to onAudio.
 * lastSeq, lastDeliveredNs and lastFormat carry the stream's position from one delivery to the
 * next.
 */
#include "audio/audio_receiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvanta {

namespace {
// Maps int16 samples into [-1, 1): -32768 becomes -1.0 and 32767 becomes about 0.99997.
constexpr double kPcmScale = 1.0 / 32768.0;

// Set on the feeding thread while concealment is delivered.
thread_local bool concealing = false;

// Holds the thread-local flag up for its lifetime, so deliveringConcealment() is true only on the
// thread that is running a concealment loop, and only inside it.
struct Concealing {
    Concealing() { concealing = true; }
    ~Concealing() { concealing = false; }
    Concealing(const Concealing&) = delete;
    Concealing& operator=(const Concealing&) = delete;
};
} // namespace

std::int64_t AudioReceiver::steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool AudioReceiver::deliveringConcealment()
{
    return concealing;
}

// The decoder always decodes at 48 kHz. stride is the larger of 1200 and what the rate conversion
// can produce, and each buffer holds one stride per channel, or nothing for a negative channel
// count. The reorder buffer calls deliver from inside push.
AudioReceiver::AudioReceiver(int frameSamplesIn, int channelsIn, double remoteRate, double localRate,
                             int reorderDepth, AudioCallback callback)
    : frameSamples(frameSamplesIn), channels(channelsIn),
      decoder(std::make_unique<OpusDecoderCore>(frameSamplesIn, channelsIn, 48000, remoteRate, localRate)),
      reorder(reorderDepth, [this](const AudioPacket& packet) { deliver(packet); }), onAudio(std::move(callback)),
      stride(std::max(kMinBufferStride, decoder->maxOutputFrames()))
{
    const std::size_t size = static_cast<std::size_t>(std::max(channelsIn, 0)) * static_cast<std::size_t>(stride);
    decodeBuf.assign(size, 0.0f);
    resampleBuf.assign(size, 0.0f);
    lastPcm.assign(size, 0.0f);
}

void AudioReceiver::resetStream()
{
    // Clearing sequenced as well stops the first packet after the reset from being measured
    // against the old lastSeq, so no concealment spans the reset.
    reorder.reset();
    sequenced = false;
}

void AudioReceiver::onFrame(const std::uint8_t* data, std::size_t length)
{
    AudioPacket packet;
    // A frame that does not parse is dropped here and never reaches the reorder buffer.
    if (!parseAudioFrame(data, length, packet))
        return;
    reorder.push(std::move(packet));
}

std::uint32_t AudioReceiver::rtpSequence(std::uint32_t rtpTimestamp)
{
    // The first timestamp becomes the reference. It is kept whole rather than as zero, so the
    // first number returned matches what the later branch computes.
    if (!rtpStarted) {
        rtpStarted = true;
        rtpExtended = rtpTimestamp;
        rtpLastTimestamp = rtpTimestamp;
    } else {
        // Serial distance from the newest timestamp seen; reordered packets come out
        // slightly behind it and leave the reference alone.
        const auto delta = static_cast<std::int32_t>(rtpTimestamp - rtpLastTimestamp);
        // Example with 960-sample frames: a timestamp of 2^32−960 gives 4473923. The wrapped
        // timestamp 0 has a delta of 960, extends to 2^32 and gives 4473924, so the numbers stay
        // consecutive.
        const std::int64_t extended = rtpExtended + delta;
        if (delta > 0) {
            rtpExtended = extended;
            rtpLastTimestamp = rtpTimestamp;
        }
        if (frameSamples > 0) {
            // Floor division: a packet from before the first one may sit below 0.
            std::int64_t q = extended / frameSamples;
            // C++ division truncates toward zero. Extended −1 with 960-sample frames would give 0,
            // but the floor gives −1, which wraps to 0xFFFFFFFF and so counts as before 0 in
            // serial order.
            if (extended % frameSamples != 0 && extended < 0)
                --q;
            return static_cast<std::uint32_t>(q);
        }
        // Without a positive frame size, the extended timestamp itself is the sequence number, cut
        // to 32 bits.
        return static_cast<std::uint32_t>(extended);
    }
    return frameSamples > 0 ? rtpTimestamp / static_cast<std::uint32_t>(frameSamples) : rtpTimestamp;
}

void AudioReceiver::onRtpFrame(const std::uint8_t* data, std::size_t length, std::uint32_t rtpTimestamp)
{
    AudioPacket packet;
    packet.seq = rtpSequence(rtpTimestamp);
    packet.format = AudioFormat::Opus;
    // An empty payload is still pushed and takes up its sequence slot. deliver plays nothing for
    // it, so it is concealed later.
    if (data != nullptr && length > 0)
        packet.payload.assign(data, data + length);
    reorder.push(std::move(packet));
}

void AudioReceiver::deliver(const AudioPacket& packet)
{
    // A packet of unknown format is dropped before any state changes, so the next packet that
    // plays counts it as missing.
    if (packet.format != AudioFormat::Pcm16 && packet.format != AudioFormat::Opus)
        return;
    const auto nowNs = clockNs != nullptr ? clockNs() : steadyNowNs();
    // Only forward gaps are concealed. With lastSeq 10, packet 13 conceals 2 packets; packets 10
    // and 11 conceal nothing.
    if (sequenced && seqBefore(lastSeq, packet.seq) && packet.seq - lastSeq > 1)
        conceal(packet.seq - lastSeq - 1, nowNs - lastDeliveredNs);
    // A packet that plays nothing (undecodable, a bad block) is lost too: the next one that
    // plays conceals it.
    bool played = false;
    if (packet.format == AudioFormat::Pcm16) {
        played = decodePcm(packet);
    } else if (decoder && decoder->hasState() && !packet.payload.empty()) {
        const int n =
            decoder->Decode(packet.payload.data(), packet.payload.size(), decodeBuf.data(), stride, frameSamples);
        // A result of 0 still counts as played even though onAudio gets no block; only a negative
        // code counts as not played.
        played = n >= 0;
        if (n >= 1 && onAudio)
            onAudio(decodeBuf.data(), n, stride, channels);
    }
    // A packet that does not play leaves lastSeq where it was, so the gap measured at the next
    // played packet includes this one.
    if (!played)
        return;
    sequenced = true;
    lastSeq = packet.seq;
    lastDeliveredNs = nowNs;
    lastFormat = packet.format;
}

void AudioReceiver::conceal(std::uint32_t missing, std::int64_t sinceLastNs)
{
    // The packet before the gap decides the method: PCM concealment if it was PCM, codec
    // concealment otherwise.
    if (lastFormat == AudioFormat::Pcm16) {
        concealPcm(missing, sinceLastNs);
        return;
    }
    if (!decoder || !decoder->hasState() || frameSamples < 1)
        return;
    // An outage is a gap longer than 250 ms at 48 kHz. With 960-sample frames, 13 missing packets
    // (12,480,000 > 12,000,000) is an outage, while 12 are concealed.
    if (std::int64_t{missing} * frameSamples * 1000 > std::int64_t{kMaxConcealedMs} * 48000)
        return; // an outage
    // Lost packets took their time: numbers that jump ahead of it (a peer's garbage) buy no more.
    const auto byTime = std::max<std::int64_t>(sinceLastNs, 0) * 48 / (std::int64_t{frameSamples} * 1'000'000) + 1;
    missing = static_cast<std::uint32_t>(std::min<std::int64_t>(missing, byTime));
    const Concealing concealed;
    for (std::uint32_t k = 0; k < missing; ++k) {
        const int n = decoder->Conceal(decodeBuf.data(), stride);
        if (n >= 1 && onAudio)
            onAudio(decodeBuf.data(), n, stride, channels);
    }
}

void AudioReceiver::concealPcm(std::uint32_t missing, std::int64_t sinceLastNs)
{
    const int frames = lastPcmFrames;
    const double rate = decoder ? decoder->inputRate() : 48000.0;
    // The outage bound uses the last PCM block's length at the sender's rate, taken from the
    // decoder's input rate, or 48 kHz when there is no decoder.
    if (frames < 1 || channels < 1 || !(rate > 0.0) ||
        static_cast<double>(missing) * frames * 1000.0 > kMaxConcealedMs * rate)
        return;
    // The same time limit as for Opus, in the sender's samples: elapsed seconds × rate / block
    // length, plus one, rounded down.
    const double byTime = static_cast<double>(std::max<std::int64_t>(sinceLastNs, 0)) * rate / 1.0e9 / frames + 1.0;
    missing = static_cast<std::uint32_t>(std::min(static_cast<double>(missing), std::floor(byTime)));
    const Concealing concealed;
    for (std::uint32_t k = 0; k < missing; ++k) {
        for (int c = 0; c < channels; ++c) {
            float* dst = decodeBuf.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(stride);
            const float* last = lastPcm.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(stride);
            for (int i = 0; i < frames; ++i)
                dst[i] = k == 0 ? last[frames - 1 - i] * static_cast<float>(frames - i) / static_cast<float>(frames)
                                : 0.0f;
        }
        deliverPcmBlock(frames);
    }
}

bool AudioReceiver::decodePcm(const AudioPacket& packet)
{
    // The payload is planar little-endian int16: channel c starts at byte c·frames·2. Example:
    // 1920 bytes in stereo is 480 frames; any odd trailing bytes are ignored.
    if (packet.payload.size() < 2 || channels < 1)
        return false;
    const std::size_t frames = packet.payload.size() / 2 / static_cast<std::size_t>(channels);
    if (frames < 1 || frames > static_cast<std::size_t>(OpusDecoderCore::kMaxPlanarFrames))
        return false;
    const int n = static_cast<int>(frames);
    const std::uint8_t* bytes = packet.payload.data();
    for (int c = 0; c < channels; ++c) {
        float* dst = decodeBuf.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(stride);
        float* kept = lastPcm.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(stride);
        const std::uint8_t* src = bytes + static_cast<std::size_t>(c) * frames * 2;
        for (int i = 0; i < n; ++i) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[2 * i]) |
                                                     static_cast<std::uint16_t>(src[2 * i + 1] << 8));
            dst[i] = static_cast<float>(v * kPcmScale);
            // Each sample is also kept in lastPcm so concealPcm can replay the block reversed.
            kept[i] = dst[i];
        }
    }
    lastPcmFrames = n;
    deliverPcmBlock(n);
    return true;
}

void AudioReceiver::deliverPcmBlock(int frames)
{
    const float* block = decodeBuf.data();
    int blockFrames = frames;
    // Conversion runs only when the rates differ. A conversion that yields no frames delivers
    // nothing for this block.
    if (decoder && decoder->convertsRate()) {
        blockFrames = decoder->ResamplePlanar(decodeBuf.data(), frames, stride, resampleBuf.data(), stride);
        if (blockFrames < 1)
            return;
        block = resampleBuf.data();
    }
    if (onAudio)
        onAudio(block, blockFrames, stride, channels);
}

int AudioReceiver::resamplerLenBeforeStart() const
{
    return decoder ? decoder->GetLenBeforeStart() : 0;
}

double AudioReceiver::resamplerLatencyMs() const
{
    if (!decoder || !(decoder->inputRate() > 0.0))
        return 0.0;
    // The converter's start-up length is counted in input samples, so it is divided by the input
    // rate: for example, 48 samples at 48 kHz is 1 ms.
    return decoder->GetLenBeforeStart() * 1000.0 / decoder->inputRate();
}

} // namespace quorvanta
