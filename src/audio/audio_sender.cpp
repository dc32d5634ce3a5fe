/*
 * Encodes one planar float frame per call into a framed packet with a running sequence number. In
 * lossless mode it packs 16-bit PCM and needs no encoder. Otherwise it runs OpusEncoderCore and
 * also keeps the bare Opus packet for the RTP track. The returned frame lives in a member and is
 * overwritten by the next call.
 */
#include "audio/audio_sender.h"

#include <algorithm>

namespace quorvanta {

namespace {
// Extra bytes beyond the encoder's maximum packet size in encodeBuf.
constexpr std::size_t kEncodeSlackBytes = 16;
}

AudioSender::AudioSender(int frameSamplesIn, int channelsIn, std::int64_t sampleRate, int bitrate, int complexity,
                         bool losslessIn, bool lowDelay)
    : frameSamples(frameSamplesIn), channels(channelsIn), lossless(losslessIn)
{
    // Lossless mode creates no encoder and is always valid. With a zero or negative frame size or
    // channel count its buffer stays empty, and every frame is header only.
    if (lossless) {
        if (frameSamples > 0 && channels > 0)
            pcmBuf.assign(static_cast<std::size_t>(frameSamples) * static_cast<std::size_t>(channels) * 2, 0);
        return;
    }
    encoder = std::make_unique<OpusEncoderCore>(frameSamples, channels, sampleRate, bitrate, lowDelay);
    if (encoder->hasState()) {
        encoder->SetComplexity(complexity);
        encodeBuf.assign(static_cast<std::size_t>(encoder->maxPacketBytes) + kEncodeSlackBytes, 0);
    }
}

bool AudioSender::isValid() const
{
    return lossless || (encoder && encoder->hasState());
}

const std::vector<std::uint8_t>* AudioSender::encode(const float* planar)
{
    if (planar == nullptr)
        return nullptr;

    if (lossless) {
        // Reads frameSamples × channels floats one after another, channel 0 first, matching the
        // planar layout of the input.
        const std::size_t samples = pcmBuf.size() / 2;
        for (std::size_t i = 0; i < samples; ++i) {
            // NaN would make the integer conversion undefined; send silence for it.
            const float x = planar[i] == planar[i] ? std::clamp(planar[i], -1.0f, 1.0f) : 0.0f;
            // Asymmetric scale so that both -1.0 and 1.0 reach the ends of the range.
            const auto v = static_cast<std::int16_t>(x < 0.0f ? x * 32768.0f : x * 32767.0f);
            const auto bits = static_cast<std::uint16_t>(v);
            pcmBuf[2 * i] = static_cast<std::uint8_t>(bits);
            pcmBuf[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        lastWasOpus = false;
        frame = buildAudioFrame(nextSeq, AudioFormat::Pcm16, pcmBuf.data(), pcmBuf.size());
    } else {
        if (!encoder || !encoder->hasState())
            return nullptr;
        const int n = encoder->Encode(planar, encodeBuf.data(), channels);
        if (n < 1)
            return nullptr;
        // Keeps a copy of the bare Opus packet so the RTP track can send it without the 5-byte
        // header.
        opusPayload.assign(encodeBuf.begin(), encodeBuf.begin() + n);
        lastWasOpus = true;
        frame = buildAudioFrame(nextSeq, AudioFormat::Opus, encodeBuf.data(), static_cast<std::size_t>(n));
    }
    // The sequence advances only when a frame was built, so failed encodes leave no gap; it wraps
    // at 2^32, which seqBefore allows for.
    ++nextSeq;
    return &frame;
}

} // namespace quorvanta
