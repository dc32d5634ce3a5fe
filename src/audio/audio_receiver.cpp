#include "audio/audio_receiver.h"

#include <algorithm>

namespace quorvanta {

namespace {
constexpr double kPcmScale = 1.0 / 32768.0;
}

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
}

void AudioReceiver::onFrame(const std::uint8_t* data, std::size_t length)
{
    AudioPacket packet;
    if (!parseAudioFrame(data, length, packet))
        return;
    reorder.push(std::move(packet));
}

std::uint32_t AudioReceiver::rtpSequence(std::uint32_t rtpTimestamp)
{
    if (!rtpStarted) {
        rtpStarted = true;
        rtpExtended = rtpTimestamp;
        rtpLastTimestamp = rtpTimestamp;
    } else {
        // Serial distance from the newest timestamp seen; reordered packets come out
        // slightly behind it and leave the reference alone.
        const auto delta = static_cast<std::int32_t>(rtpTimestamp - rtpLastTimestamp);
        const std::int64_t extended = rtpExtended + delta;
        if (delta > 0) {
            rtpExtended = extended;
            rtpLastTimestamp = rtpTimestamp;
        }
        if (frameSamples > 0) {
            // Floor division: a packet from before the first one may sit below 0.
            std::int64_t q = extended / frameSamples;
            if (extended % frameSamples != 0 && extended < 0)
                --q;
            return static_cast<std::uint32_t>(q);
        }
        return static_cast<std::uint32_t>(extended);
    }
    return frameSamples > 0 ? rtpTimestamp / static_cast<std::uint32_t>(frameSamples) : rtpTimestamp;
}

void AudioReceiver::onRtpFrame(const std::uint8_t* data, std::size_t length, std::uint32_t rtpTimestamp)
{
    AudioPacket packet;
    packet.seq = rtpSequence(rtpTimestamp);
    packet.format = AudioFormat::Opus;
    if (data != nullptr && length > 0)
        packet.payload.assign(data, data + length);
    reorder.push(std::move(packet));
}

void AudioReceiver::deliver(const AudioPacket& packet)
{
    if (packet.format == AudioFormat::Pcm16) {
        decodePcm(packet);
        return;
    }
    if (packet.format != AudioFormat::Opus)
        return;
    if (!decoder || !decoder->hasState() || packet.payload.empty())
        return;
    const int n = decoder->Decode(packet.payload.data(), packet.payload.size(), decodeBuf.data(), stride, frameSamples);
    if (n >= 1 && onAudio)
        onAudio(decodeBuf.data(), n, stride, channels);
}

void AudioReceiver::decodePcm(const AudioPacket& packet)
{
    if (packet.payload.size() < 2 || channels < 1)
        return;
    const std::size_t frames = packet.payload.size() / 2 / static_cast<std::size_t>(channels);
    if (frames < 1 || frames > static_cast<std::size_t>(OpusDecoderCore::kMaxPlanarFrames))
        return;
    const int n = static_cast<int>(frames);
    const std::uint8_t* bytes = packet.payload.data();
    for (int c = 0; c < channels; ++c) {
        float* dst = decodeBuf.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(stride);
        const std::uint8_t* src = bytes + static_cast<std::size_t>(c) * frames * 2;
        for (int i = 0; i < n; ++i) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[2 * i]) |
                                                     static_cast<std::uint16_t>(src[2 * i + 1] << 8));
            dst[i] = static_cast<float>(v * kPcmScale);
        }
    }

    const float* block = decodeBuf.data();
    int blockFrames = n;
    if (decoder && decoder->convertsRate()) {
        blockFrames = decoder->ResamplePlanar(decodeBuf.data(), n, stride, resampleBuf.data(), stride);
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
    return decoder->GetLenBeforeStart() * 1000.0 / decoder->inputRate();
}

} // namespace quorvanta
