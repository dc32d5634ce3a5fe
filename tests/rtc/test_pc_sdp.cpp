/*
 * Tests the session-description layer: Sdp::parse turns text into an Sdp of MediaSections,
 * Sdp::write turns one back into text, and normalizeCandidate and MediaSection::ssrcs check single
 * lines. A browser-style offer and a minimal data-only description are parsed and their fields
 * checked. A hand-built answer is written and then read back. Each entry in a table of broken
 * descriptions must throw std::invalid_argument, and its message must contain a given piece. The
 * helper minimal() builds the smallest accepted text with room to splice in session-level and
 * media-level lines, and most refusal cases start from it.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace rtc::impl;

namespace
{

// What a browser offers when it sends a microphone, may receive video and opens a data channel.
const char* kBrowserOffer = "v=0\r\n"
                            "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                            "s=-\r\n"
                            "t=0 0\r\n"
                            "a=group:BUNDLE 0 1 2\r\n"
                            "a=extmap-allow-mixed\r\n"
                            "a=msid-semantic: WMS stream\r\n"
                            "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8\r\n"
                            "c=IN IP4 0.0.0.0\r\n"
                            "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                            "a=ice-ufrag:Ab3d\r\n"
                            "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                            "a=ice-options:trickle\r\n"
                            "a=fingerprint:sha-256 "
                            "ab:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
                            "a=setup:actpass\r\n"
                            "a=mid:0\r\n"
                            "a=sendrecv\r\n"
                            "a=rtcp-mux\r\n"
                            "a=rtpmap:111 opus/48000/2\r\n"
                            "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                            "a=ssrc:1001 cname:xyz\r\n"
                            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
                            "c=IN IP4 0.0.0.0\r\n"
                            "a=ice-ufrag:Ab3d\r\n"
                            "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                            "a=fingerprint:sha-256 "
                            "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
                            "a=setup:actpass\r\n"
                            "a=mid:1\r\n"
                            "a=recvonly\r\n"
                            "a=rtcp-mux\r\n"
                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                            "c=IN IP4 0.0.0.0\r\n"
                            "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
                            "a=ice-ufrag:Ab3d\r\n"
                            "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                            "a=fingerprint:sha-256 "
                            "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
                            "a=setup:actpass\r\n"
                            "a=mid:2\r\n"
                            "a=sctp-port:5000\r\n"
                            "a=max-message-size:262144\r\n";

// The smallest description the layer accepts: session-level transport, one data section.
std::string minimal(const std::string& extraSession = "", const std::string& extraMedia = "")
{
    // Session-level lines come first, then extraSession just before the single m= line, then
    // extraMedia after a=mid:d, so a test can place a line at either level. The ICE credentials, a
    // four-byte sha-256 fingerprint and a=setup:active appear only at session level, and the parse
    // tests expect the data section to inherit them.
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
           "a=ice-ufrag:uFrg\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
           "a=fingerprint:sha-256 00:11:22:33\r\na=setup:active\r\n" +
           extraSession + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n" + extraMedia;
}

} // namespace

TEST(PcSdp, ReadsABrowserOfferWithAudioVideoAndData)
{
    // Parsed as an offer, so a=setup:actpass is allowed here; the refusal table shows that an
    // answer carrying actpass is rejected.
    const Sdp sdp = Sdp::parse(kBrowserOffer, SdpType::Offer);
    ASSERT_EQ(sdp.media.size(), 3u);
    // The id is kept as the text of the o= line's second field, while the third field becomes a
    // number.
    EXPECT_EQ(sdp.sessionId, "4611731400430051336");
    EXPECT_EQ(sdp.sessionVersion, 2u);
    ASSERT_EQ(sdp.bundleGroups.size(), 1u);
    // Group members keep the order of the a=group:BUNDLE line.
    EXPECT_EQ(sdp.bundleGroups[0], (std::vector<std::string>{"0", "1", "2"}));

    const MediaSection& audio = sdp.media[0];
    EXPECT_EQ(audio.kind, "audio");
    EXPECT_EQ(audio.mid, "0");
    // Payload types are kept as strings in m-line order, including ones such as 63 that have no
    // rtpmap line.
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "63", "9", "0", "8"}));
    EXPECT_TRUE(audio.rtcpMux);
    EXPECT_EQ(audio.direction, "sendrecv");
    EXPECT_FALSE(audio.isDataChannel());
    ASSERT_TRUE(audio.fingerprint());
    // The audio section's own fingerprint line begins with lower-case ab:CD, so this passes only
    // because parsing normalises the hex.
    EXPECT_EQ(audio.fingerprint()->value.substr(0, 5), "AB:CD") << "hex is upper-cased";
    // Each section keeps its own direction attribute; the video section says recvonly.
    EXPECT_EQ(sdp.media[1].direction, "recvonly");

    // dataSection finds the application section even though it is the third one.
    const MediaSection* data = sdp.dataSection();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->mid, "2");
    EXPECT_EQ(data->sctpPort, 5000);
    EXPECT_EQ(data->maxMessageSize, 262144u);
    EXPECT_EQ(data->setup, SetupRole::ActPass);
    // An ice-options line in one bundled section does not spread to the others.
    EXPECT_FALSE(data->trickle) << "only the audio section says trickle";
    ASSERT_EQ(data->candidates.size(), 1u);
    // Candidates are stored without the a= prefix and without the line ending.
    EXPECT_EQ(data->candidates[0], "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0");

    // The first bundled section carries the transport.
    ASSERT_NE(sdp.transportSection(), nullptr);
    EXPECT_EQ(sdp.transportSection()->mid, "0");
}

TEST(PcSdp, SessionLevelAttributesAreInheritedAndLfEndingsAccepted)
{
    // minimal() plus a session-level trickle line, so the data section must inherit an attribute
    // that minimal itself lacks.
    std::string text = minimal("a=ice-options:trickle\r\n");
    // Each pass erases only the \r of the first remaining \r\n, leaving LF-only endings; the loop
    // ends once no \r\n is left.
    for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;)
        text.erase(p, 1);
    // Parsed as an answer because minimal says a=setup:active, a role an answer may take.
    const Sdp sdp = Sdp::parse(text, SdpType::Answer);
    const MediaSection& m = sdp.media.at(0);
    EXPECT_EQ(m.iceUfrag, "uFrg");
    EXPECT_EQ(m.icePwd, "0123456789abcdefghijkl");
    EXPECT_EQ(m.setup, SetupRole::Active);
    EXPECT_TRUE(m.trickle);
    EXPECT_FALSE(m.maxMessageSize) << "absent stays absent; the connection applies the default";
}

TEST(PcSdp, LegacySctpFormatGivesThePort)
{
    // This text has no o= line and names the SCTP port as the m-line format with an a=sctpmap
    // line, instead of using a=sctp-port.
    const std::string text = "v=0\r\ns=-\r\nt=0 0\r\nm=application 9 DTLS/SCTP 5001\r\na=mid:data\r\n"
                             "a=ice-ufrag:uFrg\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
                             "a=fingerprint:sha-256 00:11\r\na=sctpmap:5001 webrtc-datachannel 1024\r\n";
    const Sdp sdp = Sdp::parse(text, SdpType::Offer);
    ASSERT_NE(sdp.dataSection(), nullptr);
    // The port comes from the 5001 format, and the sctpmap line names the same number.
    EXPECT_EQ(sdp.dataSection()->sctpPort, 5001);
}

TEST(PcSdp, WrittenDescriptionReadsBack)
{
    // A two-section answer built by hand: a rejected audio section and a data section that sits
    // alone in the bundle.
    Sdp sdp;
    sdp.type = SdpType::Answer;
    sdp.sessionId = "77";
    sdp.sessionVersion = 3;
    MediaSection rejected;
    rejected.kind = "audio";
    // Port 0 marks the section rejected; it is written as is and read back as isRejected.
    rejected.port = 0;
    rejected.protocol = "UDP/TLS/RTP/SAVPF";
    rejected.formats = {"111"};
    rejected.mid = "0";
    MediaSection data;
    // kind, port and protocol are left at their defaults, which the written text must show as an
    // application m-line on port 9 with UDP/DTLS/SCTP webrtc-datachannel.
    data.mid = "1";
    data.iceUfrag = "uFrg";
    data.icePwd = "0123456789abcdefghijkl";
    // Fingerprints are pairs of algorithm and value; a two-byte value is enough for the layer.
    data.fingerprints = {{"sha-256", "0A:1B"}};
    data.setup = SetupRole::Passive;
    data.trickle = true;
    data.sctpPort = 5000;
    data.maxMessageSize = 65536;
    data.candidates = {"candidate:1 1 UDP 100 127.0.0.1 4000 typ host"};
    // This must come out as an a=end-of-candidates line and read back true.
    data.endOfCandidates = true;
    sdp.media = {rejected, data};
    // Only mid 1 is bundled, so the rejected audio section stays outside the bundle and the data
    // section becomes the transport section after the round trip.
    sdp.bundleGroups = {{"1"}};

    const std::string text = sdp.write();
    EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=group:BUNDLE 1\r\n"), std::string::npos);
    // The writer adds a wildcard msid-semantic line even though no section here carries a stream.
    EXPECT_NE(text.find("a=msid-semantic:WMS *\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
    // The last line ends with \r\n too.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    // Parsed as an answer, which a=setup:passive allows.
    const Sdp back = Sdp::parse(text, SdpType::Answer);
    ASSERT_EQ(back.media.size(), 2u);
    EXPECT_TRUE(back.media[0].isRejected());
    EXPECT_EQ(back.media[0].mid, "0");
    const MediaSection& d = back.media[1];
    // Compared by address: transportSection points into back.media, not at a copy.
    EXPECT_EQ(back.transportSection(), &d);
    EXPECT_EQ(d.iceUfrag, data.iceUfrag);
    EXPECT_EQ(d.icePwd, data.icePwd);
    EXPECT_EQ(d.fingerprint()->value, "0A:1B");
    EXPECT_EQ(d.setup, SetupRole::Passive);
    EXPECT_EQ(d.sctpPort, 5000);
    EXPECT_EQ(d.maxMessageSize, 65536u);
    // The candidate keeps its text across write and parse, upper-case UDP included.
    EXPECT_EQ(d.candidates, data.candidates);
    EXPECT_TRUE(d.endOfCandidates);
    EXPECT_EQ(back.sessionVersion, 3u);
}

// One refusal case: text parsed as type must throw std::invalid_argument whose message contains
// message; name labels the case.
struct BadDescription
{
    const char* name;
    std::string text;
    SdpType type;
    const char* message; // a piece of the readable message
};

// googletest calls this to print a parameter, so a failing case shows its name instead of the raw
// fields and text, which may hold control bytes.
void PrintTo(const BadDescription& c, std::ostream* os)
{
    *os << c.name;
}

class PcSdpRefuses : public ::testing::TestWithParam<BadDescription>
{
};

TEST_P(PcSdpRefuses, WithAReadableMessage)
{
    const BadDescription& c = GetParam();
    try
    {
        // The result is dropped, and reaching the next line means the text was accepted, which
        // fails the case. Any exception other than std::invalid_argument leaves the test body, and
        // googletest reports it as a failure.
        Sdp::parse(c.text, c.type);
        FAIL() << "accepted: " << c.name;
    }
    catch (const std::invalid_argument& e)
    {
        // A substring match, so the message may carry more context around the expected piece.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

const std::string kTail = "a=ice-ufrag:uFrg\r\na=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:sha-256 00:11\r\n";

// Each case breaks one rule. 'no ufrag' keeps minimal only up to its ICE lines, so the credentials
// and fingerprint go too and ufrag is the first thing missing. 'bad port' uses 99999, above the
// 65535 a port can hold. 'duplicate mid' adds an audio section that reuses mid d. 'nul byte'
// passes length 7 so the string keeps its embedded \0 instead of stopping there. 'upper-case key'
// is refused as not x=value.
INSTANTIATE_TEST_SUITE_P(
    Table, PcSdpRefuses,
    ::testing::Values(
        BadDescription{"empty", "", SdpType::Offer, "empty"},
        BadDescription{"only blank lines", "\r\n\n", SdpType::Offer, "empty"},
        BadDescription{"not sdp", "hello world", SdpType::Offer, "x=value"},
        BadDescription{"no version", "s=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", SdpType::Offer, "v=0"},
        BadDescription{"no media", "v=0\r\ns=-\r\nt=0 0\r\n", SdpType::Offer, "no media section"},
        BadDescription{"short m line", "v=0\r\nm=application 9\r\n", SdpType::Offer, "needs media"},
        BadDescription{"bad port", "v=0\r\nm=application 99999 UDP/DTLS/SCTP webrtc-datachannel\r\n", SdpType::Offer, "bad port"},
        BadDescription{"port letters", "v=0\r\nm=audio x9 RTP/AVP 0\r\n", SdpType::Offer, "bad port"},
        BadDescription{"all rejected", "v=0\r\nm=audio 0 RTP/AVP 0\r\na=mid:0\r\n", SdpType::Offer, "rejected"},
        BadDescription{"no ufrag", minimal().substr(0, minimal().find("a=ice-ufrag")) +
                                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", SdpType::Offer, "ice-ufrag"},
        BadDescription{"short pwd", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:uFrg\r\n"
                                    "a=ice-pwd:short\r\na=fingerprint:sha-256 00:11\r\n", SdpType::Offer, "ice-pwd"},
        BadDescription{"ufrag chars", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:a b;c\r\n"
                                      "a=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:sha-256 00:11\r\n", SdpType::Offer, "ice-ufrag"},
        BadDescription{"no fingerprint", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:uFrg\r\n"
                                         "a=ice-pwd:0123456789abcdefghijkl\r\n", SdpType::Offer, "fingerprint"},
        BadDescription{"only sha-1", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:uFrg\r\n"
                                     "a=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:sha-1 00:11\r\n", SdpType::Offer, "sha-256"},
        BadDescription{"fingerprint not hex", minimal("", "a=fingerprint:sha-256 0G:11\r\n"), SdpType::Offer, "hex pairs"},
        BadDescription{"fingerprint odd", minimal("", "a=fingerprint:sha-256 001:1\r\n"), SdpType::Offer, "hex pairs"},
        BadDescription{"fingerprint one word", minimal("", "a=fingerprint:sha-256\r\n"), SdpType::Offer, "algorithm and a value"},
        BadDescription{"setup holdconn", minimal("", "a=setup:holdconn\r\n"), SdpType::Offer, "a=setup:holdconn"},
        BadDescription{"answer actpass", minimal("", "a=setup:actpass\r\n"), SdpType::Answer, "actpass"},
        BadDescription{"sctp port zero", minimal("", "a=sctp-port:0\r\n"), SdpType::Offer, "sctp-port"},
        BadDescription{"sctp port text", minimal("", "a=sctp-port:abc\r\n"), SdpType::Offer, "sctp-port"},
        BadDescription{"max message size", minimal("", "a=max-message-size:-1\r\n"), SdpType::Offer, "max-message-size"},
        BadDescription{"huge max message size", minimal("", "a=max-message-size:99999999999999999999999\r\n"), SdpType::Offer, "max-message-size"},
        BadDescription{"duplicate mid", minimal("", "m=audio 0 RTP/AVP 0\r\na=mid:d\r\n"), SdpType::Offer, "twice"},
        BadDescription{"unknown bundle mid", minimal("a=group:BUNDLE d x\r\n"), SdpType::Offer, "'x'"},
        BadDescription{"empty mid", minimal("", "a=mid:\r\n"), SdpType::Offer, "a=mid"},
        BadDescription{"bad candidate", minimal("", "a=candidate:1 1 udp\r\n"), SdpType::Offer, "malformed ICE candidate"},
        BadDescription{"control char", minimal("", std::string("a=x\x01y\r\n")), SdpType::Offer, "control characters"},
        BadDescription{"nul byte", minimal("", std::string("a=x\0y\r\n", 7)), SdpType::Offer, "control characters"},
        BadDescription{"upper-case key", minimal("", "A=mid:0\r\n"), SdpType::Offer, "x=value"}),
    [](const ::testing::TestParamInfo<BadDescription>& p) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes _; for example, 'only sha-1' becomes only_sha_1.
        std::string n = p.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

struct CandidateCase
{
    const char* text;
    bool valid;
};

TEST(PcSdp, CandidateGrammar)
{
    // Accepted forms include an a= prefix, a trailing \r\n, an IPv6 or .local host, tcp with
    // tcptype, and a foundation holding + and /. Each refused form breaks one field: no candidate:
    // prefix, a missing or unknown typ, port 70000, component 0, transport sctp, a priority beyond
    // 32 bits, raddr without a value, a non-numeric rport, or a ; in the foundation.
    const CandidateCase cases[] = {
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", true},
        {"a=candidate:1 1 UDP 2122260223 ::1 50000 typ host generation 0 network-id 1", true},
        {"candidate:842163049 1 udp 1677729535 198.51.100.7 3478 typ srflx raddr 0.0.0.0 rport 0", true},
        {"candidate:abc+/ 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", true},
        {"candidate:1 1 udp 2122260223 0f1e2d3c-aaaa.local 50000 typ host", true},
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n", true},
        {"", false},
        {"candidate:", false},
        {"1 1 udp 2122260223 127.0.0.1 50000 typ host", false},
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 host", false},
        {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ", false},
        {"candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", false},
        {"candidate:1 0 udp 2122260223 127.0.0.1 5000 typ host", false},
        {"candidate:1 1 sctp 2122260223 127.0.0.1 5000 typ host", false},
        {"candidate:1 1 udp 99999999999 127.0.0.1 5000 typ host", false},
        {"candidate:1 1 udp 1 127.0.0.1 5000 typ bogus", false},
        {"candidate:1 1 udp 1 127.0.0.1 5000 typ srflx raddr", false},
        {"candidate:1 1 udp 1 127.0.0.1 5000 typ srflx raddr 1.2.3.4 rport x", false},
        {"candidate:f;o 1 udp 1 127.0.0.1 5000 typ host", false},
    };
    for (const auto& c : cases)
    {
        if (c.valid)
        {
            std::string out;
            // normalizeCandidate returns the line in one form: it must start with candidate: even
            // when given a=candidate:, and it must hold no \r.
            EXPECT_NO_THROW(out = normalizeCandidate(c.text)) << c.text;
            // rfind with position 0 can only match at the start, so this is a prefix test.
            EXPECT_EQ(out.rfind("candidate:", 0), 0u) << c.text;
            EXPECT_EQ(out.find('\r'), std::string::npos);
        }
        else
        {
            EXPECT_THROW(normalizeCandidate(c.text), std::invalid_argument) << c.text;
        }
    }
}

// The SSRCs a section names decide which streams the receiver keeps: only well-formed lines count.
TEST(PcSdp, SsrcLinesNameOnlyWellFormedSsrcs)
{
    // Attribute lines are given without the a= prefix.
    MediaSection m;
    m.attributes = {"rtpmap:111 opus/48000/2",
                    "ssrc:1 cname:a",
                    "ssrc:1 msid:s t",
                    "ssrc-group:FID 7 8",
                    "ssrc:4294967295",
                    "ssrc:4294967296 cname:too-large",
                    "ssrc:12x cname:b",
                    "ssrc: cname:c",
                    "ssrc:99999999999999999999999 cname:d",
                    "ssrc:42 cname:e"};
    // Expected: 1 twice, since duplicates and order are kept; 4294967295, the largest 32-bit
    // value, even with nothing after it; and 42. The ssrc-group line, 4294967296 (which needs 33
    // bits), 12x, an empty id and the overlong number are all left out.
    EXPECT_EQ(m.ssrcs(), (std::vector<std::uint32_t>{1, 1, 4294967295u, 42}));
    // A section with no attributes names no SSRCs.
    EXPECT_TRUE(MediaSection{}.ssrcs().empty());
}
