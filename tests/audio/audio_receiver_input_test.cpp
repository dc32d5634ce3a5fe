/*
 * Feeds an AudioReceiver framed PCM and Opus packets, bare RTP payloads, and malformed and random
 * bytes, then checks what reaches its audio callback: how many calls and frames, and that nothing
 * comes when input is short, foreign or cannot be converted. A Counter's callback tallies calls
 * and frames and asserts the shape of each delivery. pcmFrame and AudioSender produce the input.
 * Receivers are built from frame samples, channel count, remote and local rates, reorder depth and
 * the callback.
 */
#include "audio/audio_receiver.h"
#include "audio/audio_sender.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Counter {
    int calls = 0;
    int frames = 0;
    // Every delivery must have a non-null buffer, between 1 and stride frames, a stride of at
    // least kMinBufferStride and at least one channel; the lambda captures this, so it writes into
    // the Counter it came from.
    AudioReceiver::AudioCallback callback()
    {
        return [this](const float* planar, int n, int stride, int channels) {
            ++calls;
            frames += n;
            EXPECT_NE(planar, nullptr);
            EXPECT_GE(n, 1);
            EXPECT_LE(n, stride);
            EXPECT_GE(stride, AudioReceiver::kMinBufferStride);
            EXPECT_GE(channels, 1);
        };
    }
};

// Stereo Pcm16 payload of payloadBytes bytes, all 0x11; four bytes make one frame.
Bytes pcmFrame(std::uint32_t seq, std::size_t payloadBytes)
{
    Bytes payload(payloadBytes, 0x11);
    return buildAudioFrame(seq, AudioFormat::Pcm16, payload.data(), payload.size());
}

TEST(AudioReceiverInput, PcmBlockSizeDecidesTheFrames)
{
    struct Case {
        const char* name;
        std::size_t bytes;
        int frames; // 0: dropped
    };
    // At four bytes a frame, leftover bytes are ignored: 7 bytes give 1 frame, 4802 give 1200 and
    // 2001 give 500. 4804 bytes would be 1201 frames, one past the 1200 a block may carry, so the
    // whole block is dropped.
    const Case cases[] = {
        {"empty", 0, 0},        {"one byte", 1, 0},           {"three bytes: no whole frame", 3, 0},
        {"four bytes", 4, 1},   {"seven bytes: one frame", 7, 1}, {"4802 bytes: 1200 frames", 4802, 1200},
        {"4804 bytes: 1201 frames dropped", 4804, 0},            {"odd large", 2001, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counter counter;
        AudioReceiver receiver(120, 2, 48000, 48000, 0, counter.callback());
        const Bytes frame = pcmFrame(0, c.bytes);
        receiver.onFrame(frame.data(), frame.size());
        EXPECT_EQ(counter.frames, c.frames);
        EXPECT_EQ(counter.calls, c.frames > 0 ? 1 : 0);
    }
}

TEST(AudioReceiverInput, BlocksLongerThanTwelveHundredFramesAfterConversionArriveWhole)
{
    struct Case {
        const char* name;
        double remote, local;
        bool pcm;
        int frameSamples;
    };
    // 1200 PCM frames from 32 kHz make 1800 at 48 kHz; 960 Opus frames make 1920 at 96 kHz.
    const Case cases[] = {
        {"pcm 1200 frames 32k to 48k", 32000, 48000, true, 120},
        {"pcm 1200 frames 48k to 96k", 48000, 96000, true, 120},
        {"opus 960 48k to 96k", 48000, 96000, false, 960},
        {"opus 960 44.1k to 192k", 44100, 192000, false, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counter counter;
        AudioReceiver receiver(c.frameSamples, 2, c.remote, c.local, 0, counter.callback());
        AudioSender sender(960, 2, 48000, 128000, 5, false, true);
        std::vector<float> silence(1920, 0.0f);
        const int blocks = 100;
        // 4800 PCM bytes are 1200 stereo frames, the largest block accepted; an Opus packet from
        // this sender carries 960.
        const int inFrames = c.pcm ? 1200 : 960;
        for (std::uint32_t seq = 0; seq < static_cast<std::uint32_t>(blocks); ++seq) {
            if (c.pcm) {
                const Bytes frame = pcmFrame(seq, 4800);
                receiver.onFrame(frame.data(), frame.size());
            } else {
                const auto& opus = *sender.encode(silence.data());
                receiver.onFrame(opus.data(), opus.size());
            }
        }
        // Everything but the converter's start-up comes out: nothing is cut at 1200.
        const double expected = blocks * inFrames * c.local / c.remote;
        // The lower bound allows for the converter's held-back start plus two blocks, scaled to
        // the local rate. For example, 32 kHz to 48 kHz expects 100 × 1200 × 1.5 = 180000 frames,
        // and at most one more.
        const double startUp = (receiver.resamplerLenBeforeStart() + 2 * inFrames) * c.local / c.remote;
        EXPECT_GT(counter.frames, expected - startUp);
        EXPECT_LE(counter.frames, expected + 1);
    }
}

// A receiver whose rates no converter spans is still made, at the normal size, and
// delivers nothing: no buffer is sized for the ratio and no start-up is reported.
TEST(AudioReceiverInput, RatesNoConverterSpansDeliverNothingAndSizeNothing)
{
    // Without the bound, 7 Hz to 48 kHz alone sized a third of a gigabyte.
    const std::pair<double, double> rates[] = {{500, 48000}, {7, 48000}, {48000, 2}, {2147483647, 48000}};
    for (const auto& [remote, local] : rates) {
        for (const bool pcm : {true, false}) {
            SCOPED_TRACE(std::to_string(remote) + " -> " + std::to_string(local) + (pcm ? " pcm" : " opus"));
            Counter counter;
            AudioReceiver receiver(120, 2, remote, local, 0, counter.callback());
            EXPECT_EQ(receiver.bufferStride(), AudioReceiver::kMinBufferStride);
            EXPECT_EQ(receiver.resamplerLenBeforeStart(), 0);
            EXPECT_EQ(receiver.resamplerLatencyMs(), 0.0);
            AudioSender sender(120, 2, 48000, 128000, 5, false, true);
            const std::vector<float> silence(240, 0.0f);
            for (std::uint32_t seq = 0; seq < 20; ++seq) {
                // 480 PCM bytes and a 240-value stereo buffer are both 120 frames, matching the
                // receiver's frame size, so only the rates can stop delivery.
                const Bytes frame = pcm ? pcmFrame(seq, 480) : *sender.encode(silence.data());
                receiver.onFrame(frame.data(), frame.size());
            }
            EXPECT_EQ(counter.calls, 0);
        }
    }
}

TEST(AudioReceiverInput, ReportedResamplerLatencyIsTheDelayAnImpulseTakes)
{
    const std::pair<double, double> rates[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {48000, 48000}};
    for (const auto& [remote, local] : rates) {
        SCOPED_TRACE(std::to_string(remote) + " -> " + std::to_string(local));
        long fed = 0;
        // fed holds the index of the frame being fed while the callback runs, so peakLeftAt marks
        // the input frame at which the largest output sample came out.
        long peakLeftAt = -1;
        float peak = 0.0f;
        AudioReceiver receiver(120, 2, remote, local, 0, [&](const float* planar, int n, int, int) {
            // Only the first n values are read, which are channel 0's samples.
            for (int i = 0; i < n; ++i)
                if (planar[i] > peak) {
                    peak = planar[i];
                    peakLeftAt = fed;
                }
        });
        // One-frame PCM blocks, so that the frame at which the impulse leaves is exact.
        const long impulseAt = 2000;
        for (long frame = 0; frame < impulseAt + 2000; ++frame) {
            // Samples are interleaved little-endian int16, channel 0 first; a high byte of 0x40
            // makes 0x4000 = 16384, half of full scale.
            const std::uint8_t high = frame == impulseAt ? 0x40 : 0x00; // 0.5 on channel 0
            const Bytes payload = {0x00, high, 0x00, 0x00};
            const Bytes f = buildAudioFrame(static_cast<std::uint32_t>(frame), AudioFormat::Pcm16, payload.data(),
                                            payload.size());
            fed = frame;
            receiver.onFrame(f.data(), f.size());
        }
        ASSERT_GE(peakLeftAt, impulseAt);
        // The delay in input frames is turned into milliseconds at the remote rate. The tolerance
        // is one input frame, about 0.023 ms at 44.1 kHz.
        const double measuredMs = static_cast<double>(peakLeftAt - impulseAt) * 1000.0 / remote;
        EXPECT_NEAR(receiver.resamplerLatencyMs(), measuredMs, 1000.0 / remote);
    }
}

TEST(AudioReceiverInput, MalformedAndForeignFramesDeliverNothing)
{
    std::mt19937 random(20261215u); // fixed seed: the same garbage every run
    auto garbage = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        return b;
    };
    struct Case {
        std::string name;
        Bytes frame;
    };
    // Five bytes make a whole header, but an empty payload gives no Opus packet and no PCM frame;
    // formats 7 and 255 are neither Opus nor Pcm16.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0}},
        {"four bytes", {1, 2, 3, 4}},
        {"header only, opus", {0, 0, 0, 0, 0}},
        {"header only, pcm", {0, 0, 0, 0, 1}},
        {"unknown format 7", buildAudioFrame(0, static_cast<AudioFormat>(7), garbage(100).data(), 100)},
        {"unknown format 255", buildAudioFrame(0, static_cast<AudioFormat>(255), garbage(480).data(), 480)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counter counter;
        AudioReceiver receiver(120, 2, 48000, 48000, 0, counter.callback());
        // An empty case passes nullptr with size 0.
        receiver.onFrame(c.frame.empty() ? nullptr : c.frame.data(), c.frame.size());
        EXPECT_EQ(counter.calls, 0);
    }
    Counter counter;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, counter.callback());
    // Null data with a nonzero size, on both entry points, must deliver nothing.
    receiver.onFrame(nullptr, 100);
    receiver.onRtpFrame(nullptr, 0, 0);
    receiver.onRtpFrame(nullptr, 10, 960);
    EXPECT_EQ(counter.calls, 0);
}

struct GarbageCase {
    const char* name;
    int frameSamples;
    double remoteRate;
    double localRate;
};

TEST(AudioReceiverInput, GarbageOpusNeverCrashesAndLeavesTheStreamUsable)
{
    const GarbageCase cases[] = {
        {"120 equal", 120, 48000, 48000},
        {"960 equal", 960, 48000, 48000},
        {"120 up", 120, 44100, 48000},
        {"960 down", 960, 48000, 44100},
        {"960 far up", 960, 24000, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7u);
        Counter counter;
        AudioReceiver receiver(c.frameSamples, 2, c.remoteRate, c.localRate, 0, counter.callback());
        std::uint32_t seq = 0;
        for (int i = 0; i < 400; ++i) {
            // Sizes cycle through tiny, mid-sized and oversized payloads. Each random payload goes
            // in twice: framed through onFrame, and bare through onRtpFrame with a random third
            // argument.
            const std::size_t sizes[] = {1, 2, 3, 17, 200, 1275, 1276, 5000};
            Bytes payload(sizes[i % 8]);
            for (auto& x : payload)
                x = static_cast<std::uint8_t>(random());
            const Bytes frame = buildAudioFrame(seq++, AudioFormat::Opus, payload.data(), payload.size());
            receiver.onFrame(frame.data(), frame.size());
            receiver.onRtpFrame(payload.data(), payload.size(), static_cast<std::uint32_t>(random()));
        }
        // Good frames still decode after all that.
        AudioSender sender(c.frameSamples, 2, 48000, 128000, 5, false, true);
        std::vector<float> silence(2 * static_cast<std::size_t>(c.frameSamples), 0.0f);
        const int before = counter.frames;
        for (int i = 0; i < 100; ++i) {
            const auto* good = sender.encode(silence.data());
            ASSERT_NE(good, nullptr);
            AudioPacket packet;
            // The sender's own frame is unpacked and renumbered to continue from the garbage's
            // sequence numbers, so the good packets arrive in order after them instead of behind
            // them.
            ASSERT_TRUE(parseAudioFrame(good->data(), good->size(), packet));
            const Bytes frame =
                buildAudioFrame(seq++, AudioFormat::Opus, packet.payload.data(), packet.payload.size());
            receiver.onFrame(frame.data(), frame.size());
        }
        // Any frames delivered after the garbage show that decoding still works.
        EXPECT_GT(counter.frames, before);
    }
}

TEST(AudioReceiverInput, OpusPacketLongerThanTheReceiverFrameIsDropped)
{
    // A 960-sample packet sent to a 120-sample receiver does not fit its frame.
    AudioSender sender(960, 2, 48000, 128000, 5, false, true);
    // 1920 values are 960 stereo frames, while the receiver is built for 120.
    std::vector<float> planar(1920, 0.2f);
    const auto* frame = sender.encode(planar.data());
    ASSERT_NE(frame, nullptr);
    Counter counter;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, counter.callback());
    receiver.onFrame(frame->data(), frame->size());
    EXPECT_EQ(counter.calls, 0);
}

TEST(AudioReceiverInput, ReorderDepthAppliesToDataFrames)
{
    // Four lossless packets of 128 frames, numbered 0 to 3 by the sender.
    AudioSender sender(128, 2, 48000, 0, 0, true, true);
    std::vector<float> planar(256, 0.0f);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(*sender.encode(planar.data()));
    std::vector<int> order;
    int calls = 0;
    // At depth 2, packet 0 is delivered, while 2 and 3 wait for 1, which is as many as may wait.
    AudioReceiver receiver(120, 2, 48000, 48000, 2, [&](const float*, int, int, int) { ++calls; });
    for (int i : {0, 2, 3})
        receiver.onFrame(frames[static_cast<std::size_t>(i)].data(), frames[static_cast<std::size_t>(i)].size());
    EXPECT_EQ(calls, 1);
    receiver.onFrame(frames[1].data(), frames[1].size());
    // Packet 1 fills the gap and releases 1, 2 and 3 in order.
    EXPECT_EQ(calls, 4);
    // After reset the old position is gone, so packet 0, which would now be late, is delivered at
    // once.
    receiver.reorder.reset();
    receiver.onFrame(frames[0].data(), frames[0].size());
    EXPECT_EQ(calls, 5);
}

} // namespace
} // namespace quorvanta
