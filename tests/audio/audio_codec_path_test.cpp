/*
 * Runs audio from AudioSender::encode() into AudioReceiver and checks what comes out. The paths
 * covered are Opus and lossless 16-bit PCM, at equal and converted sample rates. StereoSource
 * feeds a continuous 1 kHz tone with different levels on left and right, and Collector gathers the
 * receiver's planar output so measureTone can check level, purity and pitch. Other cases pin down
 * PCM quantisation and clipping, NaN input, sequence numbering on failed encodes and at the 32-bit
 * wrap, and how RTP timestamps map to frame sequences, including reordered frames.
 */
#include "audio/audio_receiver.h"
#include "audio/audio_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "signal_helpers.h"

namespace quorvanta {
namespace {

using quorvanta::testing::measureTone;
using quorvanta::testing::sine;

// Planar output collected from a receiver's callback.
struct Collector {
    std::vector<float> left, right;
    int calls = 0;
    int maxFrames = 0;
    AudioReceiver::AudioCallback callback()
    {
        // The receiver hands one buffer with the right channel starting stride floats after the
        // left. frames <= stride keeps the two planes from overlapping.
        return [this](const float* planar, int frames, int stride, int channels) {
            ++calls;
            maxFrames = std::max(maxFrames, frames);
            EXPECT_EQ(channels, 2);
            EXPECT_LE(frames, stride);
            left.insert(left.end(), planar, planar + frames);
            right.insert(right.end(), planar + stride, planar + stride + frames);
        };
    }
};

// Two tones in one stereo stream: 1 kHz at 0.5 on the left, at 0.25 on the right.
struct StereoSource {
    double rate;
    std::size_t position = 0;
    // Fills planar as all left samples followed by all right samples. position carries the phase
    // over, so successive calls join into one unbroken tone.
    void next(int frames, std::vector<float>& planar)
    {
        planar.resize(2 * static_cast<std::size_t>(frames));
        const auto l = sine(1000.0, rate, 0.5, static_cast<std::size_t>(frames), position);
        const auto r = sine(1000.0, rate, 0.25, static_cast<std::size_t>(frames), position);
        for (int i = 0; i < frames; ++i) {
            planar[static_cast<std::size_t>(i)] = static_cast<float>(l[static_cast<std::size_t>(i)]);
            planar[static_cast<std::size_t>(frames + i)] = static_cast<float>(r[static_cast<std::size_t>(i)]);
        }
        position += static_cast<std::size_t>(frames);
    }
};

struct PathCase {
    std::string name;
    int senderFrames;
    int receiverFrames;
    bool lossless;
    double remoteRate;
    double localRate;
    double tolerance; // relative, on the measured amplitude
    double minPurity;
};

TEST(AudioCodecPath, SineArrivesAtOneKilohertzWithItsLevel)
{
    const PathCase cases[] = {
        {"opus 120 low delay", 120, 120, false, 48000, 48000, 0.2, 0.97},
        {"opus 960", 960, 960, false, 48000, 48000, 0.02, 0.97},
        {"pcm 128", 128, 120, true, 48000, 48000, 0.001, 0.9999},
        {"opus 120 44.1k to 48k", 120, 120, false, 44100, 48000, 0.2, 0.97},
        {"opus 960 48k to 44.1k", 960, 960, false, 48000, 44100, 0.02, 0.97},
        {"opus 960 44.1k to 48k", 960, 960, false, 44100, 48000, 0.02, 0.97},
        {"pcm 128 44.1k to 48k", 128, 120, true, 44100, 48000, 0.002, 0.9999},
        {"pcm 128 48k to 44.1k", 128, 120, true, 48000, 44100, 0.002, 0.9999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every encoder is told 48 kHz; the samples travel at the sender's own rate.
        AudioSender sender(c.senderFrames, 2, 48000, 128000, 5, c.lossless, true);
        ASSERT_TRUE(sender.isValid());
        Collector out;
        AudioReceiver receiver(c.receiverFrames, 2, c.remoteRate, c.localRate, 0, out.callback());
        // A converter delay is expected only when the remote and local rates differ.
        if (c.remoteRate == c.localRate) {
            EXPECT_EQ(receiver.resamplerLenBeforeStart(), 0);
        } else {
            EXPECT_GT(receiver.resamplerLenBeforeStart(), 0);
        }

        StereoSource source{c.remoteRate};
        std::vector<float> planar;
        // At 48 kHz with 120-sample frames this gives 400 frames of 2.5 ms. At 44.1 kHz it gives
        // 367.
        const int frames = static_cast<int>(c.remoteRate) / c.senderFrames; // about one second
        for (int f = 0; f < frames; ++f) {
            source.next(c.senderFrames, planar);
            const auto* frame = sender.encode(planar.data());
            ASSERT_NE(frame, nullptr);
            receiver.onFrame(frame->data(), frame->size());
        }
        EXPECT_EQ(sender.nextSeq, static_cast<std::uint32_t>(frames));
        ASSERT_EQ(out.left.size(), out.right.size());
        // Samples expected after conversion. For 367 × 120 at 44.1 to 48 kHz, 44040 × 48000 /
        // 44100 is about 47935. Up to 0.1 s may be held back as start-up delay, but at most one
        // sample may be added.
        const double sent = static_cast<double>(frames) * c.senderFrames * c.localRate / c.remoteRate;
        EXPECT_GT(static_cast<double>(out.left.size()), sent - 0.1 * c.localRate);
        EXPECT_LE(static_cast<double>(out.left.size()), sent + 1.0);

        // Past the codec's and the converter's start-up.
        const auto skip = static_cast<std::size_t>(0.1 * c.localRate);
        const auto left = measureTone(out.left, skip, 1000.0, c.localRate);
        const auto right = measureTone(out.right, skip, 1000.0, c.localRate);
        // 2.5 ms frames leave the codec little frequency resolution: a looser level.
        EXPECT_NEAR(left.amplitude, 0.5, 0.5 * c.tolerance);
        EXPECT_NEAR(right.amplitude, 0.25, 0.25 * c.tolerance);
        EXPECT_GT(left.purity, c.minPurity);
        EXPECT_GT(right.purity, c.minPurity);
        // And not at a neighbouring pitch (a wrong rate would show here).
        EXPECT_LT(measureTone(out.left, skip, 1088.4, c.localRate).amplitude, 0.05);
        EXPECT_LT(measureTone(out.left, skip, 918.75, c.localRate).amplitude, 0.05);
    }
}

TEST(AudioCodecPath, LosslessRoundTripIsExactToSixteenBits)
{
    AudioSender sender(128, 2, 48000, 0, 0, true, true);
    Collector out;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, out.callback());
    std::vector<float> planar(256);
    std::vector<float> expected;
    std::uint32_t state = 12345;
    for (int f = 0; f < 20; ++f) {
        for (auto& x : planar) {
            // A linear congruential generator with a fixed seed, so every run checks the same
            // samples.
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(static_cast<double>(state) / 4294967296.0 * 2.4 - 1.2); // past both ends too
        }
        const auto* frame = sender.encode(planar.data());
        ASSERT_NE(frame, nullptr);
        // 128 frames × 2 channels × 2 bytes gives 512 payload bytes after a 5-byte header.
        ASSERT_EQ(frame->size(), 5u + 512u);
        receiver.onFrame(frame->data(), frame->size());
        ASSERT_EQ(out.left.size(), 128u * static_cast<std::size_t>(f + 1));
        for (int i = 0; i < 256; ++i) {
            // Input beyond ±1 is clipped before the comparison.
            const float x = std::min(1.0f, std::max(-1.0f, planar[static_cast<std::size_t>(i)]));
            const float got = i < 128 ? out.left[static_cast<std::size_t>(f * 128 + i)]
                                      : out.right[static_cast<std::size_t>(f * 128 + i - 128)];
            const double code = static_cast<double>(got) * 32768.0;
            ASSERT_EQ(code, std::trunc(code)) << "not on the 16-bit grid";
            // An error under 1/16384 is at most two steps of the 16-bit grid.
            ASSERT_LT(std::fabs(got - x), 1.0f / 16384.0f);
            // Truncation toward zero of the asymmetric scale.
            const auto v = static_cast<int>(x < 0.0f ? x * 32768.0f : x * 32767.0f);
            ASSERT_EQ(static_cast<int>(code), v) << "sample " << i << " of frame " << f;
        }
    }
}

TEST(AudioCodecPath, LosslessScalesAtTheEndsOfTheRange)
{
    AudioSender sender(4, 1, 48000, 0, 0, true, true);
    const float in[] = {1.5f, -1.5f, 0.5f, -0.5f};
    const auto* frame = sender.encode(in);
    ASSERT_NE(frame, nullptr);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 1, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0x3F, 0x00, 0xC0};
    EXPECT_EQ(*frame, expected); // 32767, -32768, 16383, -16384

    std::vector<float> got;
    AudioReceiver receiver(120, 1, 48000, 48000, 0, [&](const float* p, int n, int, int) { got.assign(p, p + n); });
    receiver.onFrame(frame->data(), frame->size());
    ASSERT_EQ(got.size(), 4u);
    // Decoding divides by 32768 for both signs, so 32767 comes back as 0.999969482 and -32768 as
    // exactly -1.
    EXPECT_FLOAT_EQ(got[0], 0.999969482f);
    EXPECT_FLOAT_EQ(got[1], -1.0f);
    EXPECT_FLOAT_EQ(got[2], 0.499969482f);
    EXPECT_FLOAT_EQ(got[3], -0.5f);
}

TEST(AudioCodecPath, NotANumberIsSentAsSilence)
{
    AudioSender sender(2, 1, 48000, 0, 0, true, true);
    const float in[] = {std::nanf(""), 0.25f};
    const auto* frame = sender.encode(in);
    ASSERT_NE(frame, nullptr);
    // Bytes 5 and 6 are the first sample, right after the 5-byte header.
    EXPECT_EQ((*frame)[5], 0);
    EXPECT_EQ((*frame)[6], 0);
}

TEST(AudioCodecPath, FailedEncodesUseNoSequenceNumber)
{
    AudioSender sender(120, 2, 48000, 128000, 5, false, true);
    std::vector<float> planar(240, 0.1f);
    // A null input returns null without using a sequence number, so the first good frame is still
    // seq 0.
    EXPECT_EQ(sender.encode(nullptr), nullptr);
    EXPECT_EQ(sender.encode(nullptr), nullptr);
    const auto* frame = sender.encode(planar.data());
    ASSERT_NE(frame, nullptr);
    AudioPacket packet;
    ASSERT_TRUE(parseAudioFrame(frame->data(), frame->size(), packet));
    EXPECT_EQ(packet.seq, 0u);
    EXPECT_EQ(packet.format, AudioFormat::Opus);
    EXPECT_TRUE(sender.lastFrameWasOpus());
    EXPECT_EQ(packet.payload, sender.lastOpusPayload());
    EXPECT_LE(packet.payload.size(), sender.opusEncoder()->maxPacketBytes);

    // A cap too small for any packet: every encode fails and numbering stands still.
    AudioSender starved(120, 2, 48000, 1, 5, false, true);
    ASSERT_TRUE(starved.isValid());
    EXPECT_EQ(starved.encode(planar.data()), nullptr);
    EXPECT_EQ(starved.encode(planar.data()), nullptr);
    EXPECT_EQ(starved.nextSeq, 0u);
}

// nextSeq is public, so it can be set directly, and it wraps in 32-bit arithmetic from 0xFFFFFFFF
// to 0.
TEST(AudioCodecPath, SequenceNumbersWrapAndContinueInAReplacementSender)
{
    AudioSender sender(128, 2, 48000, 0, 0, true, true);
    sender.nextSeq = 0xFFFFFFFFu;
    std::vector<float> planar(256, 0.0f);
    AudioPacket packet;
    const auto* frame = sender.encode(planar.data());
    ASSERT_TRUE(parseAudioFrame(frame->data(), frame->size(), packet));
    EXPECT_EQ(packet.seq, 0xFFFFFFFFu);
    EXPECT_FALSE(sender.lastFrameWasOpus());
    frame = sender.encode(planar.data());
    ASSERT_TRUE(parseAudioFrame(frame->data(), frame->size(), packet));
    EXPECT_EQ(packet.seq, 0u);
    EXPECT_EQ(sender.nextSeq, 1u);
}

// RTP timestamps advance by 960 per frame from a random start and wrap at 2^32.
TEST(AudioCodecPath, RtpFramesKeepConsecutiveNumbersAcrossTheTimestampWrap)
{
    // The starts include five frames before the wrap, one sample later, 4294966337 (960 below the
    // top), and the top value itself.
    const std::uint32_t starts[] = {0u, 4294967295u - 960u * 5u, 4294967295u - 960u * 5u + 1u, 4294966337u,
                                    4294967295u};
    for (const std::uint32_t start : starts) {
        SCOPED_TRACE(start);
        AudioSender sender(960, 2, 48000, 128000, 5, false, true);
        Collector out;
        AudioReceiver receiver(960, 2, 48000, 48000, 0, out.callback());
        StereoSource source{48000};
        std::vector<float> planar;
        std::uint32_t timestamp = start;
        std::uint32_t previousSeq = 0;
        const int frames = 50;
        for (int f = 0; f < frames; ++f) {
            source.next(960, planar);
            ASSERT_NE(sender.encode(planar.data()), nullptr);
            const auto& opus = sender.lastOpusPayload();
            receiver.onRtpFrame(opus.data(), opus.size(), timestamp);
            if (f > 0) {
                // previousSeq is the last nextSeq minus one, so this demands that nextSeq grows by
                // exactly one per frame across the wrap.
                EXPECT_EQ(receiver.reorder.nextSeq, previousSeq + 2u) << "frame " << f;
            }
            previousSeq = receiver.reorder.nextSeq - 1u;
            timestamp += 960u;
        }
        // None thrown away at the wrap.
        EXPECT_EQ(out.calls, frames);
        EXPECT_EQ(out.left.size(), static_cast<std::size_t>(frames) * 960u);
        // 4800 samples (0.1 s) are skipped to get past the codec's start-up.
        EXPECT_NEAR(measureTone(out.left, 4800, 1000.0, 48000).amplitude, 0.5, 0.03);
    }
}

TEST(AudioCodecPath, RtpSequenceExtendsTheTimestampBeforeDividing)
{
    struct Case {
        const char* name;
        int frameSamples;
        std::vector<std::uint32_t> timestamps;
        std::vector<std::uint32_t> expected;
    };
    // q × 960 is 4294967040. Adding 960 wraps to 704, which extends to 2^32 + 704 and divides to q
    // + 1.
    const std::uint32_t q = 4294967295u / 960u; // 4473924
    // Unaligned: 959 + 2^32 divided by 960 gives q + 1 after truncation. Before the first:
    // 4294966436 is 960 below 100 modulo 2^32, so it maps to sequence -1. With 120: 4294967176 /
    // 120 gives 35791393.
    const Case cases[] = {
        {"first is timestamp / frame", 960, {96000}, {100}},
        {"wrap keeps counting", 960, {q * 960u, 704u, 1664u}, {q, q + 1u, q + 2u}},
        {"reordered across the wrap", 960, {q * 960u, 1664u, 704u}, {q, q + 2u, q + 1u}},
        {"unaligned start", 960, {4294967295u, 959u, 1919u}, {q, q + 1u, q + 2u}},
        {"packet from before the first", 960, {100u, 4294967295u - 859u}, {0u, 0xFFFFFFFFu}},
        {"no frame size: timestamp itself", 0, {4294967295u, 0u, 5u}, {4294967295u, 0u, 5u}},
        {"120 frames wrap", 120, {4294967295u - 119u, 1u}, {35791393u, 35791394u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioReceiver receiver(c.frameSamples, 2, 48000, 48000, 0, nullptr);
        std::vector<std::uint32_t> got;
        for (auto ts : c.timestamps)
            got.push_back(receiver.rtpSequence(ts));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(AudioCodecPath, RtpFramesReorderAcrossTheWrap)
{
    AudioSender sender(960, 2, 48000, 128000, 5, false, true);
    std::vector<std::vector<std::uint8_t>> packets;
    StereoSource source{48000};
    std::vector<float> planar;
    for (int f = 0; f < 6; ++f) {
        source.next(960, planar);
        ASSERT_NE(sender.encode(planar.data()), nullptr);
        packets.push_back(sender.lastOpusPayload());
    }
    Collector out;
    // Built with 2 where the other receivers get 0, and still expected to deliver all six frames.
    AudioReceiver receiver(960, 2, 48000, 48000, 2, out.callback());
    // Frame 2 gets timestamp 4294967295 and frame 3 wraps to 959. Frames 3 and 2 arrive swapped,
    // and so do 5 and 4.
    const std::uint32_t start = 4294967295u - 960u * 2u;
    for (int f : {0, 1, 3, 2, 5, 4}) // frames 2 and 3 straddle the wrap
        receiver.onRtpFrame(packets[static_cast<std::size_t>(f)].data(), packets[static_cast<std::size_t>(f)].size(),
                            start + 960u * static_cast<std::uint32_t>(f));
    EXPECT_EQ(out.calls, 6);
}

} // namespace
} // namespace quorvanta
