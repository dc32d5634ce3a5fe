/*
 * Wraps one libopus encoder for fixed-size frames. The constructor creates it, sets the bitrate,
 * reads back the bitrate the codec took and derives a per-packet byte cap from that value. Encode
 * interleaves a planar frame into a scratch buffer and encodes it under that cap. A failed
 * creation leaves the state null, and Encode then returns OPUS_ALLOC_FAIL.
 */
#include "audio/opus_encoder_core.h"

#include <cstdio>

#include <opus/opus.h>

namespace quorvanta {

namespace {
constexpr const char* kCreateError = "[opus-encoder] error while creating opus encoder (errcode %d)\n";
constexpr const char* kEncodeError = "[opus-encoder] error while encoding (errcode %d)\n";
} // namespace

OpusEncoderCore::OpusEncoderCore(int frameSamplesIn, int channelsIn, std::int64_t sampleRateIn, int bitrate,
                                 bool lowDelay)
    : frameSamples(frameSamplesIn), channels(channelsIn), sampleRate(sampleRateIn)
{
    int error = OPUS_OK;
    const int application = lowDelay ? OPUS_APPLICATION_RESTRICTED_LOWDELAY : OPUS_APPLICATION_AUDIO;
    state = opus_encoder_create(static_cast<opus_int32>(sampleRate), channels, application, &error);
    // Left empty for a zero or negative size or channel count, which Encode also answers with
    // OPUS_ALLOC_FAIL.
    if (frameSamples > 0 && channels > 0)
        interleaveBuf.assign(static_cast<std::size_t>(frameSamples) * static_cast<std::size_t>(channels), 0.0f);

    if (state == nullptr || error != OPUS_OK) {
        if (state != nullptr)
            opus_encoder_destroy(state);
        state = nullptr;
        std::fprintf(stderr, kCreateError, error);
        return;
    }

    // A bitrate of 0 or below asks for OPUS_BITRATE_MAX; the cap below is built on the value read
    // back, not on the value asked for.
    opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate > 0 ? bitrate : OPUS_BITRATE_MAX));
    opus_int32 actual = 0;
    opus_encoder_ctl(state, OPUS_GET_BITRATE(&actual));
    bitrateActual = actual;
    // One and a half times the average packet at the nominal bitrate.
    const float cap = static_cast<float>(frameSamples) / static_cast<float>(sampleRate) *
                      static_cast<float>(bitrateActual) * 0.125f * 1.5f;
    // E.g. 120 samples at 48000 Hz and 192000 b/s: 0.0025 s x 192000 = 480 bits = 60 bytes, x 1.5
    // = 90 bytes.
    maxPacketBytes = cap > 0.0f ? static_cast<std::uint64_t>(cap) : 0;
}

OpusEncoderCore::~OpusEncoderCore()
{
    if (state != nullptr)
        opus_encoder_destroy(state);
}

int OpusEncoderCore::Encode(const float* planar, std::uint8_t* out, int channelCount)
{
    if (state == nullptr || interleaveBuf.empty())
        return OPUS_ALLOC_FAIL;
    if (planar == nullptr || out == nullptr || channelCount != channels)
        return OPUS_BAD_ARG;
    // Planar sample i of channel c sits at c * frameSamples + i and goes to i * channels + c; in
    // stereo with frames of 120, right-channel sample 3 moves from 123 to 7.
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < frameSamples; ++i)
            interleaveBuf[static_cast<std::size_t>(i * channelCount + c)] = planar[c * frameSamples + i];
    const int result = opus_encode_float(state, interleaveBuf.data(), frameSamples, out,
                                         static_cast<opus_int32>(maxPacketBytes));
    if (result < 0)
        std::fprintf(stderr, kEncodeError, result);
    return result;
}

int OpusEncoderCore::SetComplexity(int complexity)
{
    if (state == nullptr)
        return 0;
    return opus_encoder_ctl(state, OPUS_SET_COMPLEXITY(complexity));
}

double OpusEncoderCore::LookaheadMs() const
{
    if (sampleRate < 1 || state == nullptr)
        return 0.0;
    opus_int32 lookahead = 0;
    opus_encoder_ctl(state, OPUS_GET_LOOKAHEAD(&lookahead));
    // Lookahead is in samples; e.g. 120 samples at 48000 Hz is 2.5 ms.
    return static_cast<double>(lookahead) * 1000.0 / static_cast<double>(sampleRate);
}

double OpusEncoderCore::MeasuredLookaheadMs(bool lowDelay)
{
    struct Measured {
        double lowDelayMs;
        double audioMs;
    };
    // Both modes once per process; a function-local static is initialised thread-safely.
    static const Measured measured = [] {
        OpusEncoderCore lowDelayEncoder(120, 2, 48000, 192000, true);
        OpusEncoderCore audioEncoder(120, 2, 48000, 192000, false);
        return Measured{lowDelayEncoder.LookaheadMs(), audioEncoder.LookaheadMs()};
    }();
    return lowDelay ? measured.lowDelayMs : measured.audioMs;
}

} // namespace quorvanta
