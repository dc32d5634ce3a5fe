// The quality vocabulary and the encoder pool: which bucket a member lands in, the quality a
// bucket runs at, unbroken numbering when a bucket is rebuilt, and re-assignments that change
// nothing leaving the encoder alone.

#include "audio/signal_helpers.h"
#include "AudioQuality.h"
#include "EncoderPool.h"

#include "audio/audio_frame.h"
#include "audio/opus_decoder_core.h"
#include "audio/opus_encoder_core.h"
#include "audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

using quorvanta::AudioPacket;

struct QualityCase
{
    const char* name;
    int rank;
    int bitrate;
    int complexity;
};

TEST(AudioQuality, RanksAndEncoderSettings)
{
    const QualityCase cases[] = {
        {"voice", -1, 8000, 5},       {"auto", 0, 128000, 5},    {"ultra low", 1, 18000, 7}, {"super low", 2, 32000, 7},
        {"low", 3, 82000, 6},         {"optimal", 4, 112000, 2}, {"normal", 5, 128000, 6},   {"high", 6, 192000, 6},
        {"hifi", 10, 510000, 10},     {"lossless", 11, 0, 0},    {"High", 6, 192000, 7},     {"", 6, 192000, 7},
        {"ultra  low", 6, 192000, 7},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(quorvanta::qualityOrder(c.name), c.rank) << c.name;
        const auto s = quorvanta::qualitySettings(c.name);
        EXPECT_EQ(s.bitrate, c.bitrate) << c.name;
        EXPECT_EQ(s.complexity, c.complexity) << c.name;
    }
}

struct EffectiveCase
{
    const char* wanted;
    const char* ours;
    bool rtp;
    const char* sent;
};

TEST(AudioQuality, MemberGetsTheLowerOfWantedAndOurs)
{
    const EffectiveCase cases[] = {
        {"low", "high", false, "low"},          {"hifi", "low", false, "low"},
        {"Unknown", "high", false, "high"},     {"", "normal", false, "normal"},
        {"lossless", "lossless", true, "hifi"}, {"lossless", "lossless", false, "lossless"},
        {"", "lossless", true, "hifi"},         {"voice", "lossless", true, "voice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorvanta::effectiveQuality(c.wanted, c.ours, c.rtp), c.sent)
            << c.wanted << " / " << c.ours << (c.rtp ? " on RTP" : "");
}

// Everything a pool sent, by bucket.
struct Sent
{
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::vector<std::string>> members;
};

class EncoderPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool.send = [this](const EncoderPool::Key& key, const std::vector<std::string>& to, const std::uint8_t* data,
                           std::size_t length)
        {
            auto& s = sent[key.rtp];
            s.packets.emplace_back(data, data + length);
            s.members.push_back(to);
        };
    }

    // Captures `frames` frames of a 440 Hz sine, continuing the phase.
    void capture(int frames)
    {
        std::vector<float> l(static_cast<std::size_t>(frames)), r(static_cast<std::size_t>(frames));
        for (auto& v : l)
            v = 0.5f *
                static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(phase++) / 48000.0));
        r = l;
        pool.encodeAndSend(l.data(), r.data(), frames);
    }

    static std::uint32_t seqOf(const std::vector<std::uint8_t>& frame)
    {
        AudioPacket packet;
        EXPECT_TRUE(quorvanta::parseAudioFrame(frame.data(), frame.size(), packet));
        return packet.seq;
    }

    const EncoderPool::Bucket* bucket(std::int32_t frames, bool rtp) const
    {
        const auto it = pool.buckets.find(EncoderPool::Key{frames, rtp});
        return it == pool.buckets.end() ? nullptr : &it->second;
    }

    std::map<bool, Sent> sent; // before the pool, whose callback writes here
    EncoderPool pool;
    std::int64_t phase = 0;
};

struct Member
{
    const char* id;
    bool rtp;
    const char* quality;
};

struct BucketExpectation
{
    bool rtp;
    std::set<std::string> members;
    const char* quality;
    int senderFrames;
    bool lossless;
    int bitrate; // 0: PCM
};

struct MembershipCase
{
    const char* label;
    std::vector<Member> members;
    std::vector<BucketExpectation> buckets;
};

TEST_F(EncoderPoolTest, MembersLandInTheirBucketAtTheLowestWantedQuality)
{
    const MembershipCase cases[] = {
        {"mixed",
         {{"a", true, "high"}, {"b", false, "low"}, {"c", false, "hifi"}, {"d", true, "lossless"}},
         {{false, {"b", "c"}, "low", 120, false, 82000}, {true, {"a", "d"}, "high", 960, false, 192000}}},
        {"lossless on a data channel cuts 128-sample PCM",
         {{"a", false, "lossless"}, {"b", false, "lossless"}},
         {{false, {"a", "b"}, "lossless", 128, true, 0}}},
        {"lossless on RTP is hifi", {{"a", true, "lossless"}}, {{true, {"a"}, "hifi", 960, false, 510000}}},
        {"equal ranks: the first in id order wins",
         {{"b", false, "high"}, {"a", false, "High"}},
         {{false, {"a", "b"}, "High", 120, false, 192000}}},
        {"no quality asked runs high", {{"a", false, ""}}, {{false, {"a"}, "high", 120, false, 192000}}},
        {"voice pulls a bucket down",
         {{"a", false, "hifi"}, {"b", false, "voice"}},
         {{false, {"a", "b"}, "voice", 120, false, 8000}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EncoderPool p;
        for (const auto& m : c.members)
            p.assign(m.id, m.rtp ? 960 : 120, m.rtp, m.quality);
        ASSERT_EQ(p.buckets.size(), c.buckets.size());
        for (const auto& e : c.buckets)
        {
            const auto it = p.buckets.find(EncoderPool::Key{e.rtp ? 960 : 120, e.rtp});
            ASSERT_NE(it, p.buckets.end());
            const auto& b = it->second;
            EXPECT_EQ(b.peers, e.members);
            EXPECT_EQ(b.quality, e.quality);
            ASSERT_TRUE(b.sender);
            EXPECT_TRUE(b.sender->isValid());
            EXPECT_EQ(b.sender->frameSamples, e.senderFrames);
            EXPECT_EQ(b.sender->lossless, e.lossless);
            EXPECT_EQ(b.sender->channels, 2);
            if (e.bitrate > 0)
            {
                ASSERT_NE(b.sender->opusEncoder(), nullptr);
                EXPECT_EQ(b.sender->opusEncoder()->bitrateActual, e.bitrate);
                EXPECT_EQ(b.sender->opusEncoder()->sampleRate, 48000);
            }
        }
    }
}

TEST_F(EncoderPoolTest, EveryMemberOfABucketGetsTheSamePacketsWholeFramesOnly)
{
    pool.assign("b", 120, false, "hifi");
    pool.assign("a", 120, false, "hifi");
    pool.assign("r", 960, true, "hifi");
    capture(2000);
    // 2000 frames: 16 data-channel frames with 80 left, 2 RTP packets with 80 left.
    ASSERT_EQ(sent[false].packets.size(), 16u);
    ASSERT_EQ(sent[true].packets.size(), 2u);
    EXPECT_EQ(bucket(120, false)->pending[0].size(), 80u);
    EXPECT_EQ(bucket(960, true)->pending[1].size(), 80u);
    EXPECT_EQ(sent[false].members.front(), (std::vector<std::string>{"a", "b"}));
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(seqOf(sent[false].packets[i]), i);
    // An RTP bucket hands over the bare Opus packet, not an audio frame.
    EXPECT_EQ(sent[true].packets[1], bucket(960, true)->sender->lastOpusPayload());
    capture(40);
    EXPECT_EQ(sent[false].packets.size(), 17u);
}

TEST_F(EncoderPoolTest, LosslessBucketCuts128SampleFrames)
{
    pool.assign("a", 120, false, "lossless");
    capture(300);
    ASSERT_EQ(sent[false].packets.size(), 2u);
    EXPECT_EQ(sent[false].packets[0].size(), quorvanta::kAudioFrameHeaderBytes + 128 * 2 * 2);
    EXPECT_EQ(bucket(120, false)->pending[0].size(), 44u);
}

TEST_F(EncoderPoolTest, DepartureRebuildsAtTheNextQualityWithoutASequenceGap)
{
    pool.assign("keeps", 120, false, "hifi");
    pool.assign("leaves", 120, false, "low");
    ASSERT_EQ(bucket(120, false)->quality, "low");
    EXPECT_EQ(bucket(120, false)->sender->opusEncoder()->bitrateActual, 82000);
    capture(120 * 10 + 50);
    ASSERT_EQ(sent[false].packets.size(), 10u);

    pool.remove("leaves");
    const auto* b = bucket(120, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->quality, "hifi");
    EXPECT_EQ(b->sender->opusEncoder()->bitrateActual, 510000);
    EXPECT_EQ(b->peers, (std::set<std::string>{"keeps"}));
    capture(120 * 3);
    ASSERT_EQ(sent[false].packets.size(), 13u);
    for (std::uint32_t i = 0; i < 13; ++i)
        EXPECT_EQ(seqOf(sent[false].packets[i]), i);
    // The pending audio carried over: the 50 frames left before the rebuild were encoded after it.
    EXPECT_EQ(b->pending[0].size(), 50u);
    EXPECT_EQ(sent[false].members.back(), (std::vector<std::string>{"keeps"}));
}

TEST_F(EncoderPoolTest, LastMemberGoneErasesTheBucketAndANewOneStartsAtZero)
{
    pool.assign("a", 120, false, "high");
    capture(120 * 4);
    pool.remove("a");
    EXPECT_TRUE(pool.buckets.empty());
    pool.assign("a", 120, false, "high");
    capture(120);
    ASSERT_EQ(sent[false].packets.size(), 5u);
    EXPECT_EQ(seqOf(sent[false].packets.back()), 0u);
}

TEST_F(EncoderPoolTest, MovingToTheOtherKindOfLinkLeavesTheOldBucket)
{
    pool.assign("a", 120, false, "low");
    pool.assign("b", 120, false, "hifi");
    pool.assign("a", 960, true, "low");
    ASSERT_EQ(pool.buckets.size(), 2u);
    EXPECT_EQ(bucket(120, false)->peers, (std::set<std::string>{"b"}));
    EXPECT_EQ(bucket(120, false)->quality, "hifi");
    EXPECT_EQ(bucket(960, true)->peers, (std::set<std::string>{"a"}));
    EXPECT_EQ(bucket(960, true)->quality, "low");
    pool.assign("b", 960, true, "hifi");
    ASSERT_EQ(pool.buckets.size(), 1u);
    EXPECT_EQ(bucket(960, true)->quality, "low");
}

// Re-assigning the members of a bucket with what they already have (the re-assignment pass does
// this for every link) must not touch the encoder: the packets stay those of a pool that never
// saw it. Building a fresh encoder would restart its state and sound as a discontinuity.
TEST_F(EncoderPoolTest, ReassignmentWithNothingChangedKeepsTheEncoder)
{
    Sent reference;
    EncoderPool untouched;
    untouched.send = [&](const EncoderPool::Key&, const std::vector<std::string>&, const std::uint8_t* data,
                         std::size_t length) { reference.packets.emplace_back(data, data + length); };
    for (auto* p : {&pool, &untouched})
    {
        p->assign("lowest", 120, false, "low");
        p->assign("other", 120, false, "hifi");
    }
    const auto feed = [&](int frames)
    {
        const auto from = phase;
        capture(frames);
        std::vector<float> l(static_cast<std::size_t>(frames));
        for (std::size_t i = 0; i < l.size(); ++i)
            l[i] =
                0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 *
                                                   static_cast<double>(from + static_cast<std::int64_t>(i)) / 48000.0));
        untouched.encodeAndSend(l.data(), l.data(), frames);
    };
    feed(120 * 20);
    const auto* senderBefore = bucket(120, false)->sender.get();

    pool.assign("lowest", 120, false, "low");
    pool.assign("other", 120, false, "hifi");
    EXPECT_EQ(bucket(120, false)->sender.get(), senderBefore);
    feed(120 * 20);

    ASSERT_EQ(sent[false].packets.size(), 40u);
    ASSERT_EQ(reference.packets.size(), 40u);
    for (std::size_t i = 20; i < 40; ++i)
        EXPECT_EQ(sent[false].packets[i], reference.packets[i]) << "packet " << i;
}

TEST_F(EncoderPoolTest, QualityChangeInTheSameBucketRebuildsAndKeepsNumbering)
{
    pool.assign("a", 120, false, "low");
    pool.assign("b", 120, false, "hifi");
    capture(120 * 3);
    pool.assign("a", 120, false, "super low");
    EXPECT_EQ(bucket(120, false)->quality, "super low");
    EXPECT_EQ(bucket(120, false)->qualityByPeer.at("a"), "super low");
    EXPECT_EQ(bucket(120, false)->sender->opusEncoder()->bitrateActual, 32000);
    pool.assign("a", 120, false, "hifi");
    EXPECT_EQ(bucket(120, false)->quality, "hifi");
    capture(120 * 2);
    ASSERT_EQ(sent[false].packets.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(seqOf(sent[false].packets[i]), i);
}

// What one host's captured audio becomes in the pool: the track's packets decoded at 48 kHz,
// and the channel's frames decoded as they are.
struct PoolOutput
{
    std::vector<float> track;   // left channel, 48 kHz audio
    std::vector<float> channel; // left channel, host-rate samples unchanged
    // Host frames captured when each track packet went out.
    std::vector<std::int64_t> trackSentAt;
};

PoolOutput runPool(double hostRate, const std::function<float(std::int64_t)>& signal, std::int64_t frames,
                   int blockFrames = EncoderPool::kMaxCaptureBlock)
{
    PoolOutput out;
    quorvanta::OpusDecoderCore trackDecoder(960, 2, 48000, 48000.0, 48000.0);
    quorvanta::OpusDecoderCore channelDecoder(120, 2, 48000, 48000.0, 48000.0);
    std::vector<float> decoded(2 * 1200);
    const auto keep = [&](quorvanta::OpusDecoderCore& decoder, const std::uint8_t* data, std::size_t length,
                          std::vector<float>& into)
    {
        const int n = decoder.Decode(data, length, decoded.data(), 1200);
        ASSERT_GT(n, 0);
        into.insert(into.end(), decoded.begin(), decoded.begin() + n);
    };
    std::int64_t captured = 0;
    EncoderPool pool;
    pool.send = [&](const EncoderPool::Key& key, const std::vector<std::string>&, const std::uint8_t* data,
                    std::size_t length)
    {
        if (key.rtp)
        {
            out.trackSentAt.push_back(captured);
            return keep(trackDecoder, data, length, out.track);
        }
        AudioPacket packet;
        ASSERT_TRUE(quorvanta::parseAudioFrame(data, length, packet));
        keep(channelDecoder, packet.payload.data(), packet.payload.size(), out.channel);
    };
    pool.assign("track", 960, true, "hifi");
    pool.assign("channel", 120, false, "hifi");
    // As the engine thread hands it over: the rate first, then blocks of captured frames.
    std::vector<float> block(static_cast<std::size_t>(blockFrames));
    for (std::int64_t at = 0; at < frames;)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(frames - at, blockFrames));
        for (int i = 0; i < n; ++i)
            block[static_cast<std::size_t>(i)] = signal(at + i);
        captured = at + n;
        pool.setHostRate(hostRate);
        pool.encodeAndSend(block.data(), block.data(), n);
        at += n;
    }
    return out;
}

// The track carries 48 kHz audio whatever the host runs at; the channel's frames keep the host's
// samples, whose rate the link announces.
TEST(EncoderPoolRates, TrackCarries48kHzAudioAndTheChannelTheHostSamples)
{
    for (const double rate : {44100.0, 48000.0, 88200.0})
    {
        SCOPED_TRACE(rate);
        const auto frames = static_cast<std::int64_t>(1.5 * rate);
        const auto out = runPool(
            rate,
            [rate](std::int64_t i)
            { return 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 997.0 * static_cast<double>(i) / rate)); },
            frames);
        const double startup = quorvanta::pathConverterDelayMs(rate, 48000.0) * 48.0;
        const auto trackFrames = static_cast<double>(frames) * 48000.0 / rate - startup;
        EXPECT_NEAR(static_cast<double>(out.track.size()), trackFrames, 960.0);
        EXPECT_EQ(out.channel.size(), static_cast<std::size_t>(frames / 120) * 120u);
        EXPECT_NEAR(quorvanta::testing::crossingFrequency(out.track, 4800, 48000.0), 997.0, 0.5);
        EXPECT_NEAR(quorvanta::testing::crossingFrequency(out.channel, 4800, rate), 997.0, 0.5);
        // Every block after the start-up is whole: a gap or a repeat would move the level.
        const auto settled = std::vector<float>(out.track.begin() + 4800, out.track.end());
        EXPECT_NEAR(*std::max_element(settled.begin(), settled.end()), 0.5f, 0.03f);
    }
}

// A pulse leaves on the track once its frame is whole and the conversion to 48 kHz has had the
// input it needs: beyond the wait for the rest of its frame, the delay is the one the link
// announces for the conversion, so the alignment of a member off 48 kHz stays true.
TEST(EncoderPoolRates, TrackPacketsLeaveAfterTheAnnouncedConversionDelay)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        const auto pulseAt = static_cast<std::int64_t>(0.5 * rate);
        const double width = 0.0003 * rate; // 0.3 ms
        // Captured 8 frames at a time, so a packet's send time is known within 8 frames.
        const int block = 8;
        const auto out = runPool(
            rate,
            [&](std::int64_t i)
            {
                const double t = static_cast<double>(i - pulseAt) / width;
                return 0.8f * static_cast<float>(std::exp(-0.5 * t * t));
            },
            static_cast<std::int64_t>(rate), block);
        ASSERT_FALSE(out.track.empty());
        const auto peak = std::max_element(out.track.begin(), out.track.end());
        ASSERT_GT(*peak, 0.5f);
        // The decoder's output runs the encoder's look-ahead behind its input.
        const double lookahead = quorvanta::OpusEncoderCore::MeasuredLookaheadMs(true);
        const double inStream = static_cast<double>(peak - out.track.begin()) - lookahead * 48.0;
        const auto packet = static_cast<std::size_t>(inStream / 960.0);
        ASSERT_LT(packet, out.trackSentAt.size());
        const double sentMs = static_cast<double>(out.trackSentAt[packet]) * 1000.0 / rate;
        const double capturedMs = static_cast<double>(pulseAt) * 1000.0 / rate;
        const double restOfFrameMs = (960.0 * static_cast<double>(packet + 1) - inStream) / 48.0;
        const double conversionMs = sentMs - capturedMs - restOfFrameMs;
        EXPECT_NEAR(conversionMs, quorvanta::pathConverterDelayMs(rate, 48000.0), 1000.0 * block / rate + 0.05);
    }
}

} // namespace
