// RTP packet helpers, the media handler chain, SRTP sessions keyed like DTLS-SRTP, and the
// track's audio section and direction rules.
#include "rtc/media_handler.h"
#include "rtc/rtp.h"
#include "rtc/srtp_transport.h"
#include "rtc/track_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

using namespace rtc;
using namespace rtc::impl;

namespace
{

// The pattern is seed + 7*i, wrapping modulo 256, so equal arguments always give equal bytes.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// The salt is 12 bytes for the GCM profile and 14 for any other. Client and server get different
// seeds, so each direction has its own key and salt.
DtlsTransport::SrtpKeys keysFor(const std::string& profile)
{
    const std::size_t salt = profile == "SRTP_AEAD_AES_128_GCM" ? 12 : 14;
    DtlsTransport::SrtpKeys k;
    k.profile = profile;
    k.clientKey = bytes(16, 1);
    k.serverKey = bytes(16, 2);
    k.clientSalt = bytes(salt, 3);
    k.serverSalt = bytes(salt, 4);
    return k;
}

struct SrtpPair
{
    // Both sides get the same key set, one as client (true) and one as server (false). The send
    // callbacks only report success.
    explicit SrtpPair(const std::string& profile)
        : client(keysFor(profile), true, [](const std::uint8_t*, std::size_t) { return true; }),
          server(keysFor(profile), false, [](const std::uint8_t*, std::size_t) { return true; })
    {
    }
    SrtpTransport client, server;
};

// Every field needed for sending is filled, so a test can break exactly one of them.
AudioMedia sendingMedia(const std::string& mid = "0")
{
    AudioMedia m;
    m.mid = mid;
    m.ssrc = 0x51564100;
    m.cname = "cname-x";
    m.streamId = "stream-x";
    m.trackId = "track-x";
    return m;
}

bool hasAttribute(const MediaSection& m, const std::string& a)
{
    return std::find(m.attributes.begin(), m.attributes.end(), a) != m.attributes.end();
}

} // namespace

TEST(TrackRtp, ParseRemovesCsrcExtensionAndPadding)
{
    // V=2, P=1, X=1, CC=2; marker + PT 111; two CSRCs; a one-word extension; 3 padding bytes.
    std::vector<std::uint8_t> p = {0xB2, 0xEF, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04};
    p.insert(p.end(), 8, 0x55);                  // CSRCs
    p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01}); // extension header, one word
    p.insert(p.end(), 4, 0x66);                  // extension word
    p.insert(p.end(), {0x10, 0x20, 0x30});       // payload
    // The last padding byte counts itself: 3 bytes of padding. Of the 34 bytes, 12 header + 8 CSRC
    // + 8 extension + 3 padding leave the 3 payload bytes.
    p.insert(p.end(), {0x00, 0x00, 0x03});       // padding
    const auto v = parseRtp(p.data(), p.size());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->marker);
    EXPECT_EQ(v->payloadType, 111);
    EXPECT_EQ(v->sequence, 0x1234);
    EXPECT_EQ(v->timestamp, 0xAABBCCDDu);
    EXPECT_EQ(v->ssrc, 0x01020304u);
    ASSERT_EQ(v->payloadSize, 3u);
    EXPECT_EQ(v->payload[0], 0x10);

    // Every truncation of the packet, and a padding count larger than the payload, is refused.
    // Cut inside the header, the CSRCs or the extension (the first 32 bytes).
    for (std::size_t n = 0; n < 32; ++n)
        EXPECT_FALSE(parseRtp(p.data(), n)) << n;
    auto bad = p;
    // A padding count of 40 exceeds the 6 bytes left after the extension.
    bad.back() = 40;
    EXPECT_FALSE(parseRtp(bad.data(), bad.size()));
    bad = p;
    // 0x72 is 0111 0010 in binary, whose top two bits give version 1.
    bad[0] = 0x72; // version 1
    EXPECT_FALSE(parseRtp(bad.data(), bad.size()));
}

TEST(TrackRtp, ClassifiesByFirstBytes)
{
    struct Case
    {
        std::vector<std::uint8_t> data;
        PacketClass expected;
    };
    // In these cases, first bytes 22 and 63 are DTLS. With a first byte of 0x80 or 0x81, second
    // bytes 200 to 223 are RTCP, while 111, 239 and 224 are RTP. First bytes 0, 64 and 192, a lone
    // byte and an empty packet are Other.
    const Case cases[] = {
        {{22, 0xfe}, PacketClass::Dtls},  {{63, 0}, PacketClass::Dtls},     {{0x80, 111}, PacketClass::Rtp},
        {{0x80, 0xEF}, PacketClass::Rtp}, {{0x80, 200}, PacketClass::Rtcp}, {{0x81, 201}, PacketClass::Rtcp},
        {{0x80, 223}, PacketClass::Rtcp}, {{0x80, 224}, PacketClass::Rtp},  {{0x80}, PacketClass::Other},
        {{0, 1}, PacketClass::Other},     {{64, 0}, PacketClass::Other},    {{192, 0}, PacketClass::Other},
        {{}, PacketClass::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyPacket(c.data.data(), c.data.size()), c.expected) << int(c.data.empty() ? -1 : c.data[0]);
}

TEST(TrackRtp, SenderReportIsWellFormedRtcp)
{
    SenderReportInfo info{0x51564100, 0x0102030405060708ULL, 960, 3, 300};
    const auto sr = buildSenderReport(info);
    // 28 bytes is the 4-byte RTCP header, the 4-byte sender SSRC and 20 bytes of sender info, with
    // no report blocks.
    ASSERT_EQ(sr.size(), 28u);
    EXPECT_TRUE(isWellFormedRtcp(sr.data(), sr.size()));
    EXPECT_EQ(classifyPacket(sr.data(), sr.size()), PacketClass::Rtcp);
    EXPECT_EQ(rtcpSenderSsrc(sr.data(), sr.size()), 0x51564100u);
    // Bytes 8 to 15 hold 0x0102030405060708 big-endian, so the first is 0x01 and the last 0x08.
    EXPECT_EQ(sr[8], 0x01);
    EXPECT_EQ(sr[15], 0x08);
    // One byte short breaks the length. Two reports back to back form a valid compound packet.
    EXPECT_FALSE(isWellFormedRtcp(sr.data(), sr.size() - 1));
    auto twice = sr;
    twice.insert(twice.end(), sr.begin(), sr.end());
    EXPECT_TRUE(isWellFormedRtcp(twice.data(), twice.size()));
}

TEST(TrackChain, PacketizerAndDepacketizerRoundTripAcrossTimestampWrap)
{
    RtpPacketizationConfig config;
    config.ssrc = 0x51564100;
    config.payloadType = 111;
    auto packetizer = std::make_shared<OpusRtpPacketizer>(config);
    auto depacketizer = std::make_shared<OpusRtpDepacketizer>();
    // addToChain returns the handler it appended, which becomes next().
    EXPECT_EQ(packetizer->addToChain(depacketizer), depacketizer);
    EXPECT_EQ(packetizer->next(), depacketizer);

    // The start is 0xFFFFFFFF - 1920. The third frame lands on 0xFFFFFFFF, and the fourth wraps to
    // 959.
    std::uint32_t ts = 0xFFFFFFFFu - 960 * 2;
    std::optional<std::uint16_t> lastSeq;
    for (int i = 0; i < 5; ++i, ts += 960)
    {
        MediaMessages out(1);
        out[0].data = bytes(40 + i, static_cast<std::uint8_t>(i));
        out[0].info.timestamp = ts;
        packetizer->processOutgoing(out);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].kind, MediaMessage::Kind::Rtp);
        const auto v = parseRtp(out[0].data.data(), out[0].data.size());
        ASSERT_TRUE(v);
        // Only the first packet of the stream carries the marker.
        EXPECT_EQ(v->marker, i == 0);
        EXPECT_EQ(v->payloadType, 111);
        EXPECT_EQ(v->ssrc, config.ssrc);
        EXPECT_EQ(v->timestamp, ts);
        if (lastSeq)
        {
            // The cast keeps the check right when the sequence wraps from 0xFFFF to 0.
            EXPECT_EQ(v->sequence, static_cast<std::uint16_t>(*lastSeq + 1));
        }
        lastSeq = v->sequence;

        out[0].kind = MediaMessage::Kind::Rtp;
        // Incoming goes through the same head, which hands the RTP to the depacketizer. It comes
        // back as a Frame with the original timestamp and bytes.
        packetizer->processIncoming(out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, MediaMessage::Kind::Frame);
        EXPECT_EQ(out[0].info.timestamp, ts);
        EXPECT_EQ(out[0].data, bytes(40 + i, static_cast<std::uint8_t>(i)));
    }
}

TEST(TrackChain, DropsEmptyFramesAndMalformedPacketsAndRefusesLoops)
{
    auto packetizer = std::make_shared<OpusRtpPacketizer>(RtpPacketizationConfig{});
    auto depacketizer = std::make_shared<OpusRtpDepacketizer>();
    packetizer->addToChain(depacketizer);
    MediaMessages out(1);
    // A default Frame message with no data is dropped on the way out.
    packetizer->processOutgoing(out);
    EXPECT_TRUE(out.empty());

    MediaMessages in(2);
    in[0].kind = MediaMessage::Kind::Rtp;
    // Four bytes are shorter than the 12-byte RTP header.
    in[0].data = {0x80, 111, 0, 1};
    in[1].kind = MediaMessage::Kind::Rtcp;
    in[1].data = {0x80, 200, 0, 0};
    packetizer->processIncoming(in);
    ASSERT_EQ(in.size(), 1u); // the short packet is gone; RTCP passes through untouched
    EXPECT_EQ(in[0].kind, MediaMessage::Kind::Rtcp);

    // Appending a handler to itself, closing a loop back to the head, or appending null is
    // refused.
    EXPECT_THROW(packetizer->addToChain(packetizer), std::invalid_argument);
    EXPECT_THROW(depacketizer->addToChain(packetizer), std::invalid_argument);
    EXPECT_THROW(packetizer->addToChain(nullptr), std::invalid_argument);
}

class TrackSrtp : public ::testing::TestWithParam<std::string>
{
};

TEST_P(TrackSrtp, RoundTripBothWaysAndDropsTamperedTruncatedAndReplayed)
{
    SrtpPair s(GetParam());
    const auto payload = bytes(120, 9);
    // The plaintext is a 12-byte header followed by the 120-byte payload.
    const auto plain = buildRtp(true, 111, 1000, 48000, 0x51564100, payload.data(), payload.size());

    auto wire = plain;
    ASSERT_TRUE(s.client.protectRtp(wire));
    // Protection appends the profile's tag and leaves the rest of the size unchanged.
    EXPECT_EQ(wire.size(), plain.size() + s.client.tagLength());
    // The payload bytes change, so they are encrypted and not just authenticated.
    EXPECT_NE(std::vector<std::uint8_t>(wire.begin() + 12, wire.begin() + 40),
              std::vector<std::uint8_t>(plain.begin() + 12, plain.begin() + 40));

    // Not authentic: one flipped bit anywhere, or a truncated packet.
    for (std::size_t at : {std::size_t(3), std::size_t(20), wire.size() - 1})
    {
        // Offsets 3, 20 and the last byte hit the header, the payload and the tag in turn.
        auto tampered = wire;
        tampered[at] ^= 0x01;
        EXPECT_FALSE(s.server.unprotectRtp(tampered)) << at;
    }
    for (std::size_t n : {std::size_t(0), std::size_t(11), std::size_t(12), wire.size() - 1})
    {
        // The cuts are empty, shorter than a header, exactly a header, and one byte short of the
        // tag.
        std::vector<std::uint8_t> cut(wire.begin(), wire.begin() + static_cast<long>(n));
        EXPECT_FALSE(s.server.unprotectRtp(cut)) << n;
    }
    // The client's own key does not open its packets.
    auto wrongWay = wire;
    // keysFor gives each direction its own key, so the client cannot open what it protected
    // itself.
    EXPECT_FALSE(s.client.unprotectRtp(wrongWay));

    auto received = wire;
    ASSERT_TRUE(s.server.unprotectRtp(received));
    EXPECT_EQ(received, plain);
    auto replay = wire;
    // The same packet a second time falls in the replay window and is refused.
    EXPECT_FALSE(s.server.unprotectRtp(replay));

    // The other way, and SRTCP.
    auto back = buildRtp(false, 111, 7, 960, 42, payload.data(), 20);
    const auto backPlain = back;
    ASSERT_TRUE(s.server.protectRtp(back));
    ASSERT_TRUE(s.client.unprotectRtp(back));
    EXPECT_EQ(back, backPlain);

    auto sr = buildSenderReport({0x51564100, ntpNow(), 960, 1, 120});
    const auto srPlain = sr;
    ASSERT_TRUE(s.client.protectRtcp(sr));
    auto srTampered = sr;
    // The flipped bit is inside the report's sender info.
    srTampered[10] ^= 0x80;
    EXPECT_FALSE(s.server.unprotectRtcp(srTampered));
    // 10 bytes is shorter than the report's header and SSRC.
    std::vector<std::uint8_t> srCut(sr.begin(), sr.begin() + 10);
    EXPECT_FALSE(s.server.unprotectRtcp(srCut));
    ASSERT_TRUE(s.server.unprotectRtcp(sr));
    EXPECT_EQ(sr, srPlain);

    // Malformed plaintext is refused before libsrtp sees it.
    std::vector<std::uint8_t> shortRtp = {0x80, 111, 0, 1};
    // The packet is shorter than a 12-byte RTP header.
    EXPECT_FALSE(s.client.protectRtp(shortRtp));
    // The length field 9 claims (9 + 1) * 4 = 40 bytes, but only 8 are present.
    std::vector<std::uint8_t> badRtcp = {0x80, 200, 0, 9, 0, 0, 0, 0};
    EXPECT_FALSE(s.client.protectRtcp(badRtcp));
}

// Every TrackSrtp test runs once per profile named here.
INSTANTIATE_TEST_SUITE_P(Profiles, TrackSrtp, ::testing::Values("SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"));

// A keyed peer sending from ever new SSRCs: the receiver keeps streams only for the
// announced ones (the rest dropped before libsrtp reads them), or a few for a peer that
// announced none, so its memory and its walk over the streams stay bounded.
TEST_P(TrackSrtp, NewSsrcsBeyondTheAllowedOnesCostNoStreams)
{
    constexpr std::uint32_t announcedSsrc = 0x51564100;
    struct Case
    {
        bool announce;
        std::uint32_t newSsrcs;
    };
    const Case cases[] = {{true, 1}, {true, 2000}, {true, 20000}, {false, 1}, {false, 4}, {false, 2000}, {false, 20000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.announce ? "announced" : "none announced") + ", " + std::to_string(c.newSsrcs) +
                     " new SSRCs");
        const auto keys = keysFor(GetParam());
        SrtpTransport sender(keys, true, [](const std::uint8_t*, std::size_t) { return true; });
        SrtpTransport receiver(keys, false, [](const std::uint8_t*, std::size_t) { return true; },
                               c.announce ? std::vector<std::uint32_t>{announcedSsrc} : std::vector<std::uint32_t>{});
        const auto payload = bytes(80, 5);
        // The sequence is shared by every wire call and advances by one per packet. The timestamp
        // is 960 times the sequence.
        std::uint16_t sequence = 100;
        const auto wire = [&](std::uint32_t ssrc) {
            const std::uint16_t n = sequence++;
            auto p = buildRtp(false, 111, n, 960u * n, ssrc, payload.data(), payload.size());
            EXPECT_TRUE(sender.protectRtp(p));
            return p;
        };
        // This packet sets up the announced stream on the receiver before any new SSRC is heard.
        auto first = wire(announcedSsrc);
        auto kept = first;
        ASSERT_TRUE(receiver.unprotectRtp(kept));

        // Made first, so that the heap below is the receiver's: a sender keeps a stream per SSRC
        // too, so a fresh one takes over every few hundred.
        std::vector<std::vector<std::uint8_t>> rogue;
        rogue.reserve(c.newSsrcs);
        std::unique_ptr<SrtpTransport> rogueSender;
        for (std::uint32_t i = 1; i <= c.newSsrcs; ++i)
        {
            // A new sender starts at i = 1, 257, 513 and so on, so 20000 SSRCs use 79 senders.
            if (i % 256 == 1)
                rogueSender = std::make_unique<SrtpTransport>(keys, true, [](const std::uint8_t*, std::size_t) { return true; });
            rogue.push_back(buildRtp(false, 111, 7, 960, announcedSsrc + i, payload.data(), payload.size()));
            ASSERT_TRUE(rogueSender->protectRtp(rogue.back()));
        }
        // The last rogue sender is released before the heap is measured.
        rogueSender.reset();
        // The newest rogue packet is kept aside to replay after the loop.
        const auto latestCopy = rogue.back();

        // uordblks is the heap bytes in use. It is read just around the receiver's loop, so only
        // the receiver's allocations count.
        const auto heapBefore = mallinfo2().uordblks;
        std::uint32_t accepted = 0;
        for (auto& p : rogue)
            if (receiver.unprotectRtp(p))
                ++accepted;
        const auto heapAfter = mallinfo2().uordblks;
        // announcedSsrc + newSsrcs + 1 is one more SSRC the receiver has not heard from.
        auto sr = buildSenderReport({announcedSsrc + c.newSsrcs + 1, ntpNow(), 960, 1, 80});
        ASSERT_TRUE(sender.protectRtcp(sr));
        const bool rtcpOfNewSsrc = receiver.unprotectRtcp(sr);

        if (c.announce)
        {
            // Dropped unread, each counted; the announced stream goes on with its replay guard.
            EXPECT_EQ(accepted, 0u);
            EXPECT_FALSE(rtcpOfNewSsrc);
            // The count is every rogue packet plus the one report.
            EXPECT_EQ(receiver.unannouncedDrops(), c.newSsrcs + 1u);
            EXPECT_EQ(receiver.streamsLetGo(), 0u);
            auto next = wire(announcedSsrc);
            EXPECT_TRUE(receiver.unprotectRtp(next));
            auto replay = first;
            EXPECT_FALSE(receiver.unprotectRtp(replay));
        }
        else
        {
            // Every authentic one plays, but only the most recently heard keep a stream.
            EXPECT_EQ(accepted, c.newSsrcs);
            EXPECT_TRUE(rtcpOfNewSsrc);
            EXPECT_EQ(receiver.unannouncedDrops(), 0u);
            // For 20000 new SSRCs, held is 20002 and letGo is 20002 minus the limit.
            const std::uint32_t held = c.newSsrcs + 2; // with the first and the report's
            const std::uint32_t letGo = held > SrtpTransport::kMaxUnannouncedSsrcs
                                            ? held - static_cast<std::uint32_t>(SrtpTransport::kMaxUnannouncedSsrcs)
                                            : 0;
            EXPECT_EQ(receiver.streamsLetGo(), letGo);
            // A stream let go forgot what it saw (its replay is taken as new); a kept one did not.
            auto replay = first;
            // The first SSRC is the one heard longest ago. A replay of its packet passes only if
            // its stream was let go.
            EXPECT_EQ(receiver.unprotectRtp(replay), letGo > 0);
            auto latest = latestCopy;
            // The newest SSRC keeps its stream, so its replay is refused.
            EXPECT_FALSE(receiver.unprotectRtp(latest));
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Unbounded, 20,000 streams held about 15 MB.
        EXPECT_LT(heapAfter, heapBefore + 512 * 1024);
#else
        (void)heapBefore;
        (void)heapAfter;
#endif
    }
}

TEST(TrackSrtpSsrcs, AnnouncedSsrcsAreBoundedAndEachOfThemPlays)
{
    const auto keys = keysFor("SRTP_AES128_CM_SHA1_80");
    std::vector<std::uint32_t> announced;
    for (std::uint32_t i = 0; i < 1000; ++i)
        announced.push_back(7000 + i % 500); // repeats count once
    SrtpTransport sender(keys, true, [](const std::uint8_t*, std::size_t) { return true; });
    // 1000 entries name only 500 distinct SSRCs, 7000 to 7499, in order from 7000.
    SrtpTransport receiver(keys, false, [](const std::uint8_t*, std::size_t) { return true; }, announced);
    const auto payload = bytes(40, 1);
    for (std::uint32_t i = 0; i < 40; ++i)
    {
        auto p = buildRtp(false, 111, static_cast<std::uint16_t>(i), 960 * i, 7000 + i, payload.data(), payload.size());
        ASSERT_TRUE(sender.protectRtp(p));
        // Of the SSRCs 7000 to 7039, only the first kMaxAnnouncedSsrcs play. The rest count as
        // unannounced drops.
        EXPECT_EQ(receiver.unprotectRtp(p), i < SrtpTransport::kMaxAnnouncedSsrcs) << i;
    }
    EXPECT_EQ(receiver.unannouncedDrops(), 40u - SrtpTransport::kMaxAnnouncedSsrcs);
}

TEST(TrackSrtpKeys, UnknownProfileAndWrongKeyLengthsAreRefused)
{
    auto k = keysFor("SRTP_AES128_CM_SHA1_80");
    k.profile = "SRTP_NULL";
    // A profile outside the two known ones makes the constructor throw.
    EXPECT_THROW(SrtpTransport(k, true, nullptr), std::runtime_error);
    k = keysFor("SRTP_AES128_CM_SHA1_80");
    // 12 bytes is the GCM salt length, which is wrong for this counter-mode profile's 14.
    k.clientSalt.resize(12);
    EXPECT_THROW(SrtpTransport(k, true, nullptr), std::runtime_error);
}

TEST(TrackDirection, AnswerFollowsTheOffer)
{
    struct Case
    {
        Direction ours, offered, expected;
    };
    // The answer reverses the offered direction and keeps only what ours allows. For SendOnly
    // against SendOnly, we would have to receive but do not, so the result is Inactive.
    const Case cases[] = {
        {Direction::SendRecv, Direction::SendRecv, Direction::SendRecv},
        {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly},
        {Direction::SendRecv, Direction::RecvOnly, Direction::SendOnly},
        {Direction::SendRecv, Direction::Inactive, Direction::Inactive},
        {Direction::SendOnly, Direction::SendOnly, Direction::Inactive},
        {Direction::RecvOnly, Direction::SendRecv, Direction::RecvOnly},
        {Direction::Inactive, Direction::SendRecv, Direction::Inactive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerDirection(c.ours, c.offered), c.expected) << toString(c.ours) << " / " << toString(c.offered);
}

TEST(TrackSection, OfferCarriesOpusSsrcAndMsid)
{
    TrackImpl track(sendingMedia());
    // With no offer, describe builds the offer section. Its ssrc lines give 0x51564100 in decimal.
    const MediaSection m = track.describe(nullptr);
    EXPECT_EQ(m.kind, "audio");
    EXPECT_EQ(m.protocol, "UDP/TLS/RTP/SAVPF");
    EXPECT_EQ(m.formats, std::vector<std::string>{"111"});
    EXPECT_EQ(m.direction, "sendrecv");
    EXPECT_TRUE(m.rtcpMux);
    EXPECT_TRUE(hasAttribute(m, "rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(hasAttribute(m, "fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"));
    EXPECT_TRUE(hasAttribute(m, "ssrc:1364607232 cname:cname-x"));
    EXPECT_TRUE(hasAttribute(m, "ssrc:1364607232 msid:stream-x track-x"));
    EXPECT_TRUE(hasAttribute(m, "msid:stream-x track-x"));
}

TEST(TrackSection, AnswerTakesTheOffersOpusNumberAndDirection)
{
    MediaSection offer;
    offer.kind = "audio";
    offer.protocol = "UDP/TLS/RTP/SAVPF";
    offer.formats = {"109", "0"};
    offer.mid = "audio0";
    offer.direction = "sendonly";
    offer.attributes = {"rtpmap:0 PCMU/8000", "rtpmap:109 OPUS/48000/2", "ssrc:77 cname:b"};

    TrackImpl track(sendingMedia("audio0"));
    // The answer takes the offer's Opus number, 109, although the offer spells it "OPUS". It drops
    // PCMU and answers sendonly with recvonly.
    const MediaSection answer = track.describe(&offer);
    EXPECT_EQ(answer.formats, std::vector<std::string>{"109"});
    EXPECT_EQ(answer.direction, "recvonly");
    EXPECT_FALSE(hasAttribute(answer, "ssrc:1364607232 cname:cname-x")); // we do not send
    ASSERT_TRUE(track.negotiated(offer));
    EXPECT_EQ(track.direction(), Direction::RecvOnly);
    // The remote SSRC is read from the offer's ssrc attribute.
    EXPECT_EQ(track.remoteSsrc(), 77u);

    offer.attributes = {"rtpmap:0 PCMU/8000"};
    // With no Opus in the offer, the section is rejected and negotiation fails.
    const MediaSection rejected = TrackImpl(sendingMedia("audio0")).describe(&offer);
    EXPECT_TRUE(rejected.isRejected());
    EXPECT_FALSE(TrackImpl(sendingMedia("audio0")).negotiated(offer));
}

TEST(TrackSection, BadDescriptionsAreRefused)
{
    struct Case
    {
        const char* what;
        void (*change)(AudioMedia&);
    };
    const Case cases[] = {
        {"empty mid", [](AudioMedia& m) { m.mid.clear(); }},
        {"blank in mid", [](AudioMedia& m) { m.mid = "a b"; }},
        {"codec", [](AudioMedia& m) { m.codec = "PCMU"; }},
        {"payload type in the RTCP range", [](AudioMedia& m) { m.payloadType = 72; }},
        {"payload type too large", [](AudioMedia& m) { m.payloadType = 128; }},
        {"clock rate", [](AudioMedia& m) { m.clockRate = 8000; }},
        {"channels", [](AudioMedia& m) { m.channels = 3; }},
        {"empty cname", [](AudioMedia& m) { m.cname.clear(); }},
        {"blank in stream id", [](AudioMedia& m) { m.streamId = "a b"; }},
        {"fmtp over two lines", [](AudioMedia& m) { m.fmtp = "a=1\r\na=2"; }},
    };
    for (const auto& c : cases)
    {
        AudioMedia m = sendingMedia();
        c.change(m);
        EXPECT_THROW(TrackImpl{m}, std::invalid_argument) << c.what;
    }
    AudioMedia receiveOnly = sendingMedia();
    receiveOnly.direction = Direction::RecvOnly;
    receiveOnly.cname.clear();
    // A receive-only track sends no stream, so an empty cname is accepted.
    EXPECT_NO_THROW(TrackImpl{receiveOnly});
}
