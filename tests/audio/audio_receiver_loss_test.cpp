// Lost packets at the receiver: each is played once in its place, as the codec's concealment
// (Opus) or the last PCM packet played backwards fading out, when the next packet comes; no more
// of it than the time that passed allows, nothing for an outage, nothing across a reset.

#include "audio/audio_receiver.h"
#include "audio/audio_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Delivery {
    int frames;
    bool concealed;
    float first; // channel 0's first sample
    float last;
};

struct Recorder {
    std::vector<Delivery> blocks;
    AudioReceiver::AudioCallback callback()
    {
        return [this](const float* planar, int n, int, int) {
            blocks.push_back({n, AudioReceiver::deliveringConcealment(), planar[0], planar[n - 1]});
        };
    }
    int frames(bool concealed) const
    {
        int n = 0;
        for (const auto& b : blocks)
            n += b.concealed == concealed ? b.frames : 0;
        return n;
    }
};

std::vector<float> sine(int frames, int offset)
{
    std::vector<float> planar(static_cast<std::size_t>(2 * frames));
    for (int i = 0; i < frames; ++i)
        planar[static_cast<std::size_t>(i)] = planar[static_cast<std::size_t>(frames + i)] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * (offset + i) / 48000.0));
    return planar;
}

struct LossCase {
    const char* label;
    bool lossless;
    bool track; // the RTP payload path
    int frames; // per packet
    double remoteRate;
    std::vector<int> lost; // packet indices
    int depth;
};

class AudioReceiverLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(AudioReceiverLoss, EachLostPacketIsPlayedOnceInItsPlaceBeforeTheNext)
{
    const auto& c = GetParam();
    AudioSender sender(c.frames, 2, 48000, 128000, 5, c.lossless, true);
    Recorder recorder;
    AudioReceiver receiver(c.lossless ? 120 : c.frames, 2, c.remoteRate, 48000, c.depth, recorder.callback());
    constexpr int kPackets = 40;
    int concealedBefore = -1;
    for (int k = 0; k < kPackets; ++k) {
        const auto planar = sine(c.frames, k * c.frames);
        const Bytes* frame = sender.encode(planar.data());
        ASSERT_NE(frame, nullptr);
        if (std::find(c.lost.begin(), c.lost.end(), k) != c.lost.end())
            continue;
        // Lost packets took their time.
        std::this_thread::sleep_for(std::chrono::microseconds(c.frames * 1000 / 48 + 200));
        const auto before = recorder.blocks.size();
        if (c.track)
            receiver.onRtpFrame(sender.lastOpusPayload().data(), sender.lastOpusPayload().size(),
                                static_cast<std::uint32_t>(k * c.frames));
        else
            receiver.onFrame(frame->data(), frame->size());
        // Concealment comes right before the packet after the loss, never after it.
        for (auto i = before; i < recorder.blocks.size(); ++i) {
            if (recorder.blocks[i].concealed)
                concealedBefore = static_cast<int>(k);
        }
        if (recorder.blocks.size() > before) {
            EXPECT_FALSE(recorder.blocks.back().concealed);
        }
    }
    if (c.depth > 0)
        receiver.reorder.drain();
    const double ratio = 48000.0 / c.remoteRate;
    const int lostFrames = static_cast<int>(c.lost.size()) * c.frames;
    // What the converter holds back at the start is the same either way.
    const int start = static_cast<int>(receiver.resamplerLenBeforeStart() * ratio) + 64;
    EXPECT_NEAR(recorder.frames(true), lostFrames * ratio, c.remoteRate == 48000 ? 0 : 64);
    EXPECT_NEAR(recorder.frames(false) + recorder.frames(true), kPackets * c.frames * ratio,
                c.remoteRate == 48000 ? 0 : start);
    EXPECT_EQ(concealedBefore >= 0, !c.lost.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, AudioReceiverLoss,
    ::testing::Values(LossCase{"dataChannelOpusOneLost", false, false, 120, 48000, {20}, 0},
                      LossCase{"dataChannelOpusTwoInARow", false, false, 120, 48000, {20, 21}, 0},
                      LossCase{"dataChannelOpusAtDepthTwo", false, false, 120, 48000, {10, 30}, 2},
                      LossCase{"dataChannelOpusFrom44k1", false, false, 120, 44100, {20}, 0},
                      LossCase{"trackOneLost", false, true, 960, 48000, {20}, 0},
                      LossCase{"trackThreeApart", false, true, 960, 48000, {5, 17, 30}, 0},
                      LossCase{"losslessOneLost", true, false, 128, 48000, {20}, 0},
                      LossCase{"losslessTwoInARowFrom44k1", true, false, 128, 44100, {20, 21}, 0},
                      LossCase{"nothingLost", false, false, 120, 48000, {}, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A lossless packet's concealment starts where the last one ended and fades to silence: no click
// at the join, and no tone repeated.
TEST(AudioReceiverLoss, ALosslessPacketIsConcealedByTheLastPlayedBackwardsFadingOut)
{
    AudioSender sender(128, 2, 48000, 0, 0, true, true);
    Recorder recorder;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, recorder.callback());
    for (int k = 0; k < 3; ++k) {
        const auto planar = sine(128, k * 128);
        const Bytes frame = *sender.encode(planar.data());
        if (k != 1)
            receiver.onFrame(frame.data(), frame.size());
    }
    ASSERT_EQ(recorder.blocks.size(), 3u);
    const auto& last = recorder.blocks[0];
    const auto& concealed = recorder.blocks[1];
    EXPECT_TRUE(concealed.concealed);
    EXPECT_EQ(concealed.frames, 128);
    EXPECT_FLOAT_EQ(concealed.first, last.last);
    EXPECT_NEAR(concealed.last, 0.0f, std::abs(last.last) / 64.0f + 1e-6f);
}

// Sequence numbers that jump ahead of the time that passed (a peer's garbage) buy one packet's
// concealment a jump at most; a gap longer than 250 ms is an outage and buys none; after a reset
// the stream is followed afresh.
TEST(AudioReceiverLoss, ConcealmentIsBoundedByTimeAndOutagesAndResets)
{
    AudioSender sender(120, 2, 48000, 128000, 5, false, true);
    const auto planar = sine(120, 0);
    const Bytes good = *sender.encode(planar.data());
    const auto numbered = [&](std::uint32_t seq) {
        Bytes b = good;
        b[0] = static_cast<std::uint8_t>(seq);
        b[1] = static_cast<std::uint8_t>(seq >> 8);
        b[2] = static_cast<std::uint8_t>(seq >> 16);
        b[3] = static_cast<std::uint8_t>(seq >> 24);
        return b;
    };
    Recorder recorder;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, recorder.callback());
    for (std::uint32_t k = 0; k < 50; ++k) {
        const auto b = numbered(k * 50);
        receiver.onFrame(b.data(), b.size());
    }
    EXPECT_LE(recorder.frames(true), 49 * 120 * 2) << "fed at once: about a packet a jump";

    Recorder outage;
    AudioReceiver second(120, 2, 48000, 48000, 0, outage.callback());
    auto b = numbered(0);
    second.onFrame(b.data(), b.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b = numbered(121); // 300 ms of packets never came
    second.onFrame(b.data(), b.size());
    EXPECT_EQ(outage.frames(true), 0);

    b = numbered(122);
    second.onFrame(b.data(), b.size());
    second.resetStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b = numbered(130);
    second.onFrame(b.data(), b.size());
    EXPECT_EQ(outage.frames(true), 0) << "a reset forgets the stream's place";
    EXPECT_EQ(outage.frames(false), 4 * 120);
}

// An undecodable packet plays nothing then, and is concealed as a lost one when the next comes.
TEST(AudioReceiverLoss, AnUndecodablePacketIsConcealedWithTheNext)
{
    AudioSender sender(120, 2, 48000, 128000, 5, false, true);
    Recorder recorder;
    AudioReceiver receiver(120, 2, 48000, 48000, 0, recorder.callback());
    for (std::uint32_t k = 0; k < 3; ++k) {
        const auto planar = sine(120, static_cast<int>(k) * 120);
        Bytes frame = *sender.encode(planar.data());
        if (k == 1) {
            frame.resize(kAudioFrameHeaderBytes);
            frame.insert(frame.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto before = recorder.blocks.size();
        receiver.onFrame(frame.data(), frame.size());
        if (k == 1) {
            EXPECT_EQ(recorder.blocks.size(), before);
        }
    }
    EXPECT_EQ(recorder.frames(true), 120);
    EXPECT_EQ(recorder.frames(false), 240);
}

} // namespace
} // namespace quorvanta
