// Two peer connections in one process carrying the Opus RTP track over loopback, with
// SRTP keyed from their DTLS handshake.
#include "test_pc_support.h"

#include "rtc/media_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace pctest;

namespace
{

rtc::AudioMedia audioMedia(const std::string& mid, rtc::Direction direction, std::uint32_t ssrc)
{
    rtc::AudioMedia m;
    m.mid = mid;
    m.direction = direction;
    m.ssrc = ssrc;
    m.cname = "quorvanta-audio";
    m.streamId = "quorvanta-0123456789abcdef";
    m.trackId = "quorvanta-audio-track";
    return m;
}

struct Frames
{
    std::mutex mutex; // guards payloads, timestamps
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint32_t> timestamps;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};

    void attach(rtc::Track& track, std::uint32_t ssrc)
    {
        rtc::RtpPacketizationConfig config;
        config.ssrc = ssrc;
        config.cname = "quorvanta-audio";
        auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
        packetizer->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
        track.setMediaHandler(packetizer);
        track.onOpen([this] { opened = true; });
        track.onClosed([this] { closed = true; });
        track.onFrame(
            [this](const std::uint8_t* data, std::size_t size, const rtc::FrameInfo& info)
            {
                std::lock_guard<std::mutex> lock(mutex);
                payloads.emplace_back(data, data + size);
                timestamps.push_back(info.timestamp);
            });
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads.size();
    }
};

std::vector<std::uint8_t> opusLike(int i)
{
    std::vector<std::uint8_t> v(60 + (i * 13) % 90);
    for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<std::uint8_t>(i * 31 + k);
    return v;
}

// Sends `count` frames from one track, timestamps advancing by 960 from `start`, and
// checks the other side got them all, in order, unchanged.
void sendAndCheck(rtc::Track& from, Frames& to, std::uint32_t start, int count)
{
    for (int i = 0; i < count; ++i)
    {
        const auto payload = opusLike(i);
        ASSERT_TRUE(from.sendFrame(payload.data(), payload.size(), rtc::FrameInfo{start + 960u * unsigned(i)})) << i;
    }
    ASSERT_TRUE(waitFor([&] { return to.size() >= std::size_t(count); }));
    std::lock_guard<std::mutex> lock(to.mutex);
    ASSERT_EQ(to.payloads.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ(to.timestamps[i], start + 960u * unsigned(i)) << i;
        EXPECT_EQ(to.payloads[i], opusLike(i)) << i;
    }
}

// Behind the packetizer: each packet goes out a second time from another SSRC, with other
// bytes, as a peer that starts a stream it never announced.
class SecondSsrc : public rtc::impl::MediaHandler
{
public:
    explicit SecondSsrc(std::uint32_t rogueSsrc) : ssrc(rogueSsrc) {}

protected:
    void outgoing(rtc::impl::MediaMessages& messages) override
    {
        rtc::impl::MediaMessages out;
        for (auto& m : messages)
        {
            out.push_back(m);
            if (m.kind != rtc::impl::MediaMessage::Kind::Rtp || m.data.size() < 12)
                continue;
            auto rogue = m;
            for (int i = 0; i < 4; ++i)
                rogue.data[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
            for (std::size_t i = 12; i < rogue.data.size(); ++i)
                rogue.data[i] = 0xee;
            out.push_back(std::move(rogue));
        }
        messages.swap(out);
    }

private:
    const std::uint32_t ssrc;
};

} // namespace

TEST(TrackLoopback, APeersSecondUnannouncedSsrcIsDroppedAndTheFirstKeepsPlaying)
{
    Frames atOfferer, atAnswerer;
    Pair p;
    auto answererTrack = p.b->addTrack(audioMedia("0", rtc::Direction::SendRecv, 0x51564100));
    auto offererTrack = p.a->addTrack(audioMedia("0", rtc::Direction::SendRecv, 0x51564100));
    atOfferer.attach(*offererTrack, 0x51564100);
    atAnswerer.attach(*answererTrack, 0x51564100);
    // The offerer's packetizer, then the second stream.
    rtc::RtpPacketizationConfig config;
    config.ssrc = 0x51564100;
    config.cname = "quorvanta-audio";
    auto head = std::make_shared<rtc::OpusRtpPacketizer>(config);
    head->addToChain(std::make_shared<SecondSsrc>(0x0badf00d));
    head->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
    offererTrack->setMediaHandler(head);
    auto channel = p.a->createDataChannel("control-channel");
    ASSERT_TRUE(waitFor([&] { return atOfferer.opened && atAnswerer.opened; }));

    // Only the announced stream's frames, all of them, in order and unchanged.
    sendAndCheck(*offererTrack, atAnswerer, 5000, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // room for any late rogue packet
    {
        std::lock_guard<std::mutex> lock(atAnswerer.mutex);
        EXPECT_EQ(atAnswerer.payloads.size(), 60u);
    }
    // And the other way, untouched.
    sendAndCheck(*answererTrack, atOfferer, 0, 20);
}

TEST(TrackLoopback, FramesArriveInOrderWithTheirTimestampsAcrossTheWrapBothWays)
{
    Frames atOfferer, atAnswerer; // before the pair: its teardown reports the tracks closed
    Pair p;
    // The answerer's track first: it answers the offer's audio section of the same mid.
    auto answererTrack = p.b->addTrack(audioMedia("0", rtc::Direction::SendRecv, 0x51564100));
    auto offererTrack = p.a->addTrack(audioMedia("0", rtc::Direction::SendRecv, 0x51564100));
    atOfferer.attach(*offererTrack, 0x51564100);
    atAnswerer.attach(*answererTrack, 0x51564100);
    EXPECT_FALSE(offererTrack->isOpen());
    auto channel = p.a->createDataChannel("control-channel"); // makes the offer
    ASSERT_TRUE(waitFor([&] { return atOfferer.opened && atAnswerer.opened; }));
    EXPECT_TRUE(offererTrack->isOpen());
    EXPECT_TRUE(answererTrack->isOpen());
    EXPECT_EQ(offererTrack->mid(), "0");
    EXPECT_EQ(answererTrack->direction(), rtc::Direction::SendRecv);

    const auto offer = p.ra.copy(p.ra.descriptions).at(0).sdp;
    EXPECT_NE(offer.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=ssrc:1364607232 cname:quorvanta-audio\r\n"), std::string::npos);
    EXPECT_LT(offer.find("m=audio"), offer.find("m=application"));

    sendAndCheck(*offererTrack, atAnswerer, 0xFFFFFFFFu - 960u * 20, 50);
    sendAndCheck(*answererTrack, atOfferer, 0xFFFFFFFFu - 960u * 5 + 1, 30);

    // The data channels still work beside the track.
    ASSERT_TRUE(waitFor([&] { return channel->isOpen(); }));

    p.a->close();
    EXPECT_TRUE(waitFor([&] { return atOfferer.closed.load(); }));
    EXPECT_FALSE(offererTrack->isOpen());
    const auto payload = opusLike(0);
    EXPECT_FALSE(offererTrack->sendFrame(payload.data(), payload.size(), rtc::FrameInfo{0}));
}

TEST(TrackLoopback, AnswerDirectionFollowsASendOnlyOffer)
{
    Frames atOfferer, atAnswerer; // before the pair: its teardown reports the tracks closed
    Pair p;
    auto answererTrack = p.b->addTrack(audioMedia("0", rtc::Direction::SendRecv, 2));
    auto offererTrack = p.a->addTrack(audioMedia("0", rtc::Direction::SendOnly, 1));
    atOfferer.attach(*offererTrack, 1);
    atAnswerer.attach(*answererTrack, 2);
    auto channel = p.a->createDataChannel("control-channel");
    ASSERT_TRUE(waitFor([&] { return atOfferer.opened && atAnswerer.opened; }));

    const auto answer = p.rb.copy(p.rb.descriptions).at(0).sdp;
    EXPECT_NE(answer.find("a=recvonly\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("a=ssrc:"), std::string::npos); // a receive-only answer announces no stream
    EXPECT_EQ(answererTrack->direction(), rtc::Direction::RecvOnly);
    EXPECT_EQ(offererTrack->direction(), rtc::Direction::SendOnly);

    const auto payload = opusLike(1);
    EXPECT_FALSE(answererTrack->sendFrame(payload.data(), payload.size(), rtc::FrameInfo{0}));
    sendAndCheck(*offererTrack, atAnswerer, 1000, 10);
}

TEST(TrackLoopback, AnOfferedTrackWithoutALocalOneIsRejectedAndChannelsStillOpen)
{
    Frames atOfferer; // before the pair: its teardown reports the tracks closed
    Pair p;
    auto offererTrack = p.a->addTrack(audioMedia("0", rtc::Direction::SendRecv, 1));
    atOfferer.attach(*offererTrack, 1);
    auto channel = p.a->createDataChannel("control-channel");
    ASSERT_TRUE(waitFor([&] { return channel->isOpen(); }));
    const auto answer = p.rb.copy(p.rb.descriptions).at(0).sdp;
    EXPECT_NE(answer.find("m=audio 0 "), std::string::npos);
    EXPECT_FALSE(offererTrack->isOpen());
    EXPECT_FALSE(atOfferer.opened);
}

TEST(TrackLoopback, AddTrackRefusesBadInputAndLateTracks)
{
    rtc::PeerConnection pc(loopbackConfig());
    rtc::AudioMedia bad = audioMedia("0", rtc::Direction::SendRecv, 1);
    bad.codec = "PCMU";
    EXPECT_THROW(pc.addTrack(bad), std::invalid_argument);
    pc.addTrack(audioMedia("0", rtc::Direction::SendRecv, 1));
    EXPECT_THROW(pc.addTrack(audioMedia("0", rtc::Direction::SendRecv, 1)), std::invalid_argument);
    std::atomic<bool> described{false};
    pc.onLocalDescription([&](const rtc::SessionDescription&) { described = true; });
    pc.createDataChannel("c");
    ASSERT_TRUE(waitFor([&] { return described.load(); }));
    // No renegotiation: a later track is refused with a logic error the link can fall back on.
    EXPECT_THROW(pc.addTrack(audioMedia("2", rtc::Direction::SendRecv, 1)), std::logic_error);
    pc.close();
    EXPECT_THROW(pc.addTrack(audioMedia("3", rtc::Direction::SendRecv, 1)), std::runtime_error);
}
