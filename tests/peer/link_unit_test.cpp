// One link without a connected peer: what it reads from control messages and payloads,
// its transport state, its log lines and its stream id.

#include "peer_test_support.h"

#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include <unistd.h>

namespace
{

using namespace peertest;
using quorvanta::kTransportNativeRtp;
using quorvanta::kTransportTcpLikeV1;
using quorvanta::kTransportTcpLikeV2;
using quorvanta::kTransportTcpLikeV3;
using quorvanta::kTransportUdp;
using quorvanta::kTransportUdpV2;

const std::string kPrefix = "[peer01] ";

// Fixture for one link with no connected peer. The recorder collects the link's log lines and
// callbacks, and copying is deleted so the destructor hands the link to releaseLink exactly once.
struct Single
{
    // The initializer reads gone and rec.callbacks(remote), so link must stay declared after both
    // members; declared earlier, it would be built from members that do not exist yet.
    explicit Single(const std::string& transport, bool offerer = false, const std::string& remote = "peer01")
        : link(makeLink(gone, remote, offerer, localInfo("own", transport), std::vector<std::string>{},
                        rec.callbacks(remote)))
    {
    }
    // The destructor body runs before any member is destroyed, so the link is released while rec,
    // whose callbacks it holds, and loopback are still alive.
    ~Single() { releaseLink(link, *gone); } // a handler in flight may keep the link a moment longer
    Single(const Single&) = delete;
    Single& operator=(const Single&) = delete;

    // Declared first, so it outlives every other member of the fixture.
    LoopbackOnly loopback;
    Recorder rec;
    // Handed to makeLink and later dereferenced for releaseLink; it is created before link by
    // declaration order.
    std::shared_ptr<LinkGone> gone = std::make_shared<LinkGone>();
    std::shared_ptr<QuorvantaPeer> link;
};

// Every log line, without the link's prefix.
std::vector<std::string> lines(Recorder& rec)
{
    // Lines that do not start with the prefix pass through unchanged. For example, "[peer01] <-
    // negotiate" becomes "<- negotiate".
    std::vector<std::string> out;
    // rfind(kPrefix, 0) == 0 is a starts-with test: rfind from position 0 can only match at the
    // very beginning.
    for (const auto& l : rec.logs())
        out.push_back(l.rfind(kPrefix, 0) == 0 ? l.substr(kPrefix.size()) : l);
    return out;
}

// ---- control messages ----

struct ControlCase
{
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> logPrefixes; // the whole log, each line by its beginning
    // May be null; then the case is judged on its log lines alone.
    std::function<void(QuorvantaPeer&, Recorder&)> check;
};

// The data text is spliced in raw, so it must itself be JSON text, or deliberately not be. For
// example, msg("pong", "{}") yields {"command":"pong","data":{},"socket":"peer01","time":1.0}.
std::string msg(const std::string& command, const std::string& data)
{
    return R"({"command":")" + command + R"(","data":)" + data + R"(,"socket":"peer01","time":1.0})";
}

// Copies into std::string so the tables below can join these with string literals using +.
const std::string kUdp = kTransportUdp;
const std::string kTcp1 = kTransportTcpLikeV1;
const std::string big500 = std::string(500, 'x');
// The parser's depth-limit message; the tables append it to "bad control packet: " and compare as
// a prefix.
const std::string kTooDeep = "[json.exception.parse_error.101] parse error: nesting deeper than 64 levels";

// levels arrays, one inside the other.
std::string nested(std::size_t levels)
{
    // nested(2) gives "[[]]": the depth equals levels and the length is twice that.
    return std::string(levels, '[') + std::string(levels, ']');
}

// Each case feeds its messages in order to one fresh link. The stripped log must then have exactly
// one line per prefix, in the same order.
const std::vector<ControlCase> kControlCases = {
    {"LatencyPingWithNullMeasuredLatency",
     {msg(kLatencyPing, R"({"inputLatency":0.005,"measuredInputLatency":null})")},
     {receivedLatencyLog(kLatencyPing)},
     [](QuorvantaPeer& l, Recorder&)
     {
         // measuredInputLatency is null, so the announced 0.005 stands and no measurement is
         // recorded.
         EXPECT_DOUBLE_EQ(l.remoteInputLatency(), 0.005);
         EXPECT_FALSE(l.remoteInputMeasured());
     }},
    {"LatencyPingWithMeasuredLatency",
     {msg(kLatencyPing, R"({"inputLatency":0.005,"measuredInputLatency":0.004})")},
     {receivedLatencyLog(kLatencyPing)},
     [](QuorvantaPeer& l, Recorder&)
     {
         // A measured 0.004 takes the place of the announced 0.005.
         EXPECT_DOUBLE_EQ(l.remoteInputLatency(), 0.004);
         EXPECT_TRUE(l.remoteInputMeasured());
     }},
    {"AnnouncementTakesEveryFigureAndTheTransport",
     {msg(kLatencyAnnouncement, R"({"encoderLatency":3,"inputLatency":0.01,"outputLatency":0.02,"midiDelay":12.5,)"
                  R"("midiSlave":true,"transportType":")" +
                      kUdp + R"("})")},
     {receivedLatencyLog(kLatencyAnnouncement) + kUdp, "peer announced its transport (" + kTcp1 + ")"},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // encoderLatency 3 is read back as 3.0 milliseconds.
         EXPECT_DOUBLE_EQ(l.remoteEncoderLatencyMs(), 3.0);
         EXPECT_DOUBLE_EQ(l.remoteInputLatency(), 0.01);
         EXPECT_DOUBLE_EQ(l.remoteOutputLatency(), 0.02);
         EXPECT_DOUBLE_EQ(l.remoteMidiHoldMs(), 12.5);
         EXPECT_TRUE(l.remoteMidiSlave());
         EXPECT_EQ(l.remoteTransportType(), kUdp);
         EXPECT_EQ(l.effectiveTransportType(), kTcp1); // the higher priority stays
         // The links in this table are built with kTcp1, which is why the second expected log line
         // names kTcp1 and not the announced kUdp.
         EXPECT_EQ(r.transportChanges.load(), 1);
     }},
    {"FiguresOfTheWrongTypeAreKept",
     {msg(kLatencyAnnouncement, R"({"inputLatency":0.01,"outputLatency":0.02,"midiSlave":true,"measuredInputLatency":0.003})"),
      msg(kLatencyAnnouncement, R"({"inputLatency":"0.5","outputLatency":true,"midiSlave":1,"measuredInputLatency":"x",)"
                  R"("transportType":7})")},
     {receivedLatencyLog(kLatencyAnnouncement), receivedLatencyLog(kLatencyAnnouncement)},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // The second message carries no usable figure, so the first message's values remain. With
         // the measurement dropped, input latency reads the announced 0.01, not the measured
         // 0.003.
         EXPECT_DOUBLE_EQ(l.remoteInputLatency(), 0.01); // measured became "none"
         EXPECT_FALSE(l.remoteInputMeasured());
         EXPECT_DOUBLE_EQ(l.remoteOutputLatency(), 0.02);
         EXPECT_TRUE(l.remoteMidiSlave());
         // transportType 7 is not a string: the remote type stays empty and no change is notified.
         EXPECT_EQ(l.remoteTransportType(), "");
         EXPECT_EQ(r.transportChanges.load(), 0);
     }},
    {"LatencyPingWithoutObjectDataKeepsEverything",
     {msg(kLatencyAnnouncement, R"({"inputLatency":0.01,"transportType":")" + kUdp + R"("})"), msg(kLatencyPing, R"("x")")},
     {receivedLatencyLog(kLatencyAnnouncement) + kUdp, "peer announced its transport (", receivedLatencyLog(kLatencyPing) + kUdp},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // A ping whose data is a string changes nothing. Its log line still ends with the kUdp
         // learned from the announcement.
         EXPECT_DOUBLE_EQ(l.remoteInputLatency(), 0.01);
         // The only change notice comes from the announcement, not from the ping.
         EXPECT_EQ(r.transportChanges.load(), 1);
     }},
    {"PongWithoutOrigTimeLeavesThePing",
     {msg("pong", "{}"), msg("pong", R"({"origTime":0})"), R"({"command":"pong"})"},
     {"<- pong  rtt=-1 ms", "<- pong  rtt=-1 ms", "<- pong  rtt=-1 ms"},
     [](QuorvantaPeer& l, Recorder&) { EXPECT_DOUBLE_EQ(l.pingMs(), -1.0); }},
    {"PongOfTheWrongShapeIsDroppedSilently",
     {msg("pong", R"("later")"), msg("pong", R"({"origTime":"1000"})")},
     {},
     [](QuorvantaPeer& l, Recorder&) { EXPECT_DOUBLE_EQ(l.pingMs(), -1.0); }},
    {"MalformedJson",
     {"{", "{\"command\":\"negotiate\"/* a comment */}"},
     {"bad control packet: [json.exception.parse_error", "bad control packet: [json.exception.parse_error"},
     nullptr},
    // The parser refuses a number no double holds with another kind of error than a syntax one.
    {"NumberTooLargeForADouble",
     {msg("client-data", "1.0E2222222222"), msg("client-data", "[-1e400]")},
     {"bad control packet: [json.exception.out_of_range.406", "bad control packet: [json.exception.out_of_range.406"},
     nullptr},
    {"JsonThatIsNoMessageIsDroppedSilently",
     {"[1,2]", "42", R"({"command":5})", R"({"command":null,"data":{}})"},
     {},
     nullptr},
    {"UnknownAndMissingCommands",
     {msg("foo", "{}"), "{}", msg("", "{}")},
     {"<- unhandled control command 'foo'", "<- unhandled control command ''", "<- unhandled control command ''"},
     nullptr},
    {"NegotiateIsOnlyLogged",
     {msg("negotiate", "{}")},
     {"<- negotiate (peer asked us to re-offer)"},
     [](QuorvantaPeer&, Recorder& r) { EXPECT_TRUE(r.signals().empty()); }},
    {"ClearLogAndPingLogNothing", {msg("clearLog", "{}"), msg("ping", "{}")}, {}, nullptr},
    {"ClientDataIsCutTo120Bytes",
     {msg("client-data", R"({"name":")" + big500 + R"("})")},
     {"<- client-data " + (R"({"name":")" + big500).substr(0, 120)},
     [](QuorvantaPeer&, Recorder& r)
     {
         // The data is 510 characters long. The logged text is its first 120: {"name":" (9
         // characters) followed by 111 x's.
         const auto all = lines(r);
         ASSERT_EQ(all.size(), 1u);
         // "<- client-data " has 15 characters, so the line is exactly 135 long.
         EXPECT_EQ(all[0].size(), std::string("<- client-data ").size() + 120);
     }},
    {"ClientDataWithoutData", {R"({"command":"client-data"})"}, {"<- client-data {}"}, nullptr},
    {"RemoteAudioQualityNotifiesOnChangeOnly",
     {msg("remote-audio-quality", R"({"remoteAudioQuality":"hifi"})"),
      msg("remote-audio-quality", R"({"remoteAudioQuality":"hifi"})"),
      msg("remote-audio-quality", R"({"remoteAudioQuality":"standard"})")},
     {"<- remote-audio-quality hifi", "<- remote-audio-quality hifi", "<- remote-audio-quality standard"},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // All three messages are logged, but the repeated "hifi" is no change, so only two
         // notices: unset to hifi, then hifi to standard.
         EXPECT_EQ(r.qualityChanges.load(), 2);
         EXPECT_EQ(l.remoteAudioQuality(), "standard");
     }},
    {"RemoteAudioQualityOfTheWrongShape",
     {msg("remote-audio-quality", R"({"remoteAudioQuality":3})"), msg("remote-audio-quality", R"("hifi")")},
     {},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // A number or a non-object data block produces neither a log line nor a change.
         EXPECT_EQ(r.qualityChanges.load(), 0);
         EXPECT_EQ(l.remoteAudioQuality(), "");
     }},
    {"RemoteTransportTypeAnnouncement",
     {msg("remote-transport-type", R"({"transportType":")" + kTcp1 + R"("})"),
      msg("remote-transport-type", R"({"transportType":")" + kTcp1 + R"("})"), msg("remote-transport-type", "{}"),
      msg("remote-transport-type", R"({"transportType":5})")},
     {"<- remote-transport-type " + kTcp1, "peer announced its transport (" + kTcp1 + ")",
      "<- remote-transport-type " + kTcp1, "<- remote-transport-type ", "peer announced its transport (" + kTcp1 + ")"},
     [](QuorvantaPeer& l, Recorder& r)
     {
         // The first kTcp1 notifies, and the repeat only logs. Empty data logs an empty type and
         // notifies again, because the type went back to "". The numeric type is dropped silently.
         // That makes 2 notices and leaves the type "".
         EXPECT_EQ(r.transportChanges.load(), 2);
         EXPECT_EQ(l.remoteTransportType(), "");
     }},
    // The message is the first level: 63 more in its data are read, 64 are not.
    {"NestingAsDeepAsAllowedIsRead",
     {msg("client-data", "[" + nested(62) + "]")},
     {"<- client-data " + ("[" + nested(62) + "]").substr(0, 120)},
     nullptr},
    {"NestingTooDeepIsRefused", {msg("client-data", "[" + nested(63) + "]")}, {"bad control packet: " + kTooDeep}, nullptr},
    // About 240 KB, under the channel's message limit: copying or writing it out takes one
    // stack frame a level.
    {"NestedHundredThousandsOfLevelsIsRefused",
     {msg("client-data", nested(120000)), msg(kLatencyPing, nested(120000))},
     {"bad control packet: " + kTooDeep, "bad control packet: " + kTooDeep},
     nullptr},
    {"TunnelledSignalNestedTooDeep",
     {msg("signal", R"({"json":"{\"sdp\":)" + nested(64) + R"(}"})")},
     {"tunnelled signal failed: " + kTooDeep},
     nullptr},
    {"TunnelledSignals",
     {msg("signal", R"({"json":"{nope"})"), msg("signal", R"({"json":5})"),
      msg("signal", R"({"json":"{\"ice\":{\"candidate\":\"\"}}"})"), msg("signal", "{}")},
     {"tunnelled signal failed: [json.exception.parse_error", "tunnelled signal failed: [json.exception.type_error",
      "<- ice  (end of candidates)"},
     nullptr},
};

// Empty on purpose: everything a case needs comes from its parameter.
class ControlMessages : public ::testing::TestWithParam<ControlCase>
{
};

TEST_P(ControlMessages, AreReadAsTheProtocolSays)
{
    const ControlCase& c = GetParam();
    // Every control case runs on a kTcp1 link; the announcement cases depend on this.
    Single s(kTransportTcpLikeV1);
    for (const auto& m : c.messages)
        s.link->onControlMessage(m);
    const auto got = lines(s.rec);
    // Checking the exact count first lets the loop index got and logPrefixes together. On failure,
    // PrintToString shows every line.
    ASSERT_EQ(got.size(), c.logPrefixes.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].rfind(c.logPrefixes[i], 0), 0u) << got[i] << "\n  should begin with " << c.logPrefixes[i];
    if (c.check)
        c.check(*s.link, s.rec);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlMessages, ::testing::ValuesIn(kControlCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ControlMessages, PongMeasuresTheRoundTripOnTheLocalClock)
{
    Single s(kTransportTcpLikeV1);
    // Backdates the ping by 250 ms on the same clock the link reads, so the round trip must come
    // out at 250 ms or more.
    const double sent = nowWholeMs() - 250.0;
    s.link->onControlMessage(msg("pong", R"({"origTime":)" + std::to_string(sent) + "}"));
    EXPECT_GE(s.link->pingMs(), 250.0);
    // The upper bound only tolerates a slow run.
    EXPECT_LT(s.link->pingMs(), 250.0 + 60000.0);
    const auto got = lines(s.rec);
    ASSERT_EQ(got.size(), 1u);
    // The figure is logged as a whole number of milliseconds.
    EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(<- pong  rtt=\d+ ms)"))) << got[0];
}

// Pongs that cannot answer a ping of ours are logged with the figure they left alone.
TEST(ControlMessages, PongsThatAnswerNoPingOfOursLeaveTheFigure)
{
    Single s(kTransportTcpLikeV1);
    auto pong = [&](const std::string& origTime)
    { s.link->onControlMessage(msg("pong", R"({"origTime":)" + origTime + "}")); };
    // The first pong is a plausible one and sets the figure that every later pong must leave
    // alone.
    pong(std::to_string(nowWholeMs() - 250.0));
    const double figure = s.link->pingMs();
    ASSERT_GE(figure, 250.0);

    const std::vector<std::string> strays = {
        std::to_string(nowWholeMs() + 60000.0), // from the future
        "1.0",                                  // 1970: a round trip of decades
        std::to_string(nowWholeMs() - 60000.0), // a minute: no ping of ours waits that long
        "-5.0",
        "0",
        "1e308",
    };
    // Each stray is traced separately, so a failure names the origTime that moved the figure.
    for (const auto& origTime : strays)
    {
        SCOPED_TRACE(origTime);
        pong(origTime);
        EXPECT_DOUBLE_EQ(s.link->pingMs(), figure);
    }
    const auto got = lines(s.rec);
    // Every pong is logged, including the rejected ones: 6 strays plus the first pong make 7
    // lines.
    ASSERT_EQ(got.size(), strays.size() + 1);
    for (const auto& line : got)
        EXPECT_EQ(line, "<- pong  rtt=" + std::to_string(static_cast<long long>(figure)) + " ms");
}

// ---- signalling payloads ----

struct SignalCase
{
    const char* name;
    std::string transport;
    std::vector<std::string> payloads;
    std::vector<std::string> logPrefixes; // the first lines, each by its beginning
    bool moreMayFollow;                   // the layer may add "signal failed" for refusing it
};

const std::string kNativeRtp = kTransportNativeRtp;
// A host candidate on a plain IPv4 address.
const std::string kCandidate = "candidate:1 1 UDP 2122252543 127.0.0.1 50000 typ host";
// The same candidate, but with a .local host name; the log marks it [mDNS].
const std::string kMdnsCandidate = "candidate:1 1 UDP 2122252543 3f2c1b9a-aaaa.local 50000 typ host";
// An offer whose only m-line is an application (data channel) one, with no audio.
const std::string kDataOnlyOffer = R"({"sdp":{"type":"offer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP )"
                                   R"(webrtc-datachannel\r\na=mid:0\r\n"}})";

// Each payload is a parsed JSON object handed straight to onRemoteSignal, so JSON syntax errors
// cannot occur here. Only shape and type errors can.
const std::vector<SignalCase> kSignalCases = {
    {"EndOfCandidatesIsNotPassedOn",
     kTcp1,
     {R"({"ice":{"candidate":"","sdpMid":"0"}})", R"({"ice":{}})"},
     {"<- ice  (end of candidates)", "<- ice  (end of candidates)"},
     false},
    {"CandidateIsLogged",
     kTcp1,
     {R"({"ice":{"candidate":")" + kCandidate + R"(","sdpMid":"0"}})"},
     {"<- ice  " + kCandidate},
     true},
    {"MdnsCandidateIsMarked",
     kTcp1,
     {R"({"ice":{"candidate":")" + kMdnsCandidate + R"("}})"},
     {"<- ice  [mDNS] " + kMdnsCandidate},
     true},
    {"CandidateOfTheWrongType",
     kTcp1,
     {R"({"ice":{"candidate":5}})"},
     {"signal failed: [json.exception.type_error"},
     false},
    {"InnerSdpOfTheWrongType",
     kTcp1,
     {R"({"sdp":{"sdp":5,"type":"offer"}})"},
     {"signal failed: [json.exception.type_error"},
     false},
    {"NotAPayloadIsIgnored", kTcp1, {R"({"sdp":"x"})", R"({"ice":"x"})", "[1]", "{}", R"({"foo":1})"}, {}, false},
    {"DescriptionLogLineCountsMediaLines",
     kTcp1,
     {R"({"sdp":{"type":"answer","sdp":"v=0\nm=audio 9 X\nm=application 9 Y\na=group:BUNDLE 0 1\n"}})"},
     {"<- answer (53 bytes, 2 m-lines, BUNDLED)"},
     true},
    {"DescriptionLogLineWithoutBundle",
     kTcp1,
     {R"({"sdp":{"type":"answer","sdp":"xm=a m=b\n"}})"},
     {"<- answer (9 bytes, 1 m-lines, NOT BUNDLED)"},
     true},
    {"OfferWithoutAudioOnAnRtpLink",
     kNativeRtp,
     {kDataOnlyOffer},
     {"<- offer (", "RTP link but the offer has no active audio m-line"},
     true},
    {"OfferWithoutAudioOnADataLink", kTcp1, {kDataOnlyOffer}, {"<- offer ("}, true},
};

class SignalPayloads : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(SignalPayloads, AreReadAsTheProtocolSays)
{
    const SignalCase& c = GetParam();
    Single s(c.transport);
    // The test parses each payload itself, so the link only ever receives well-formed JSON.
    for (const auto& p : c.payloads)
        s.link->onRemoteSignal(json::parse(p));
    auto got = lines(s.rec);
    // Connection-state lines of the layer are not the payloads' business.
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& l)
                             { return l.rfind("pc state", 0) == 0 || l.rfind("ice", 0) == 0; }),
              got.end());
    // When a case allows more lines, extra lines are permitted, but below they must all be "signal
    // failed: " lines.
    if (c.moreMayFollow)
        ASSERT_GE(got.size(), c.logPrefixes.size()) << ::testing::PrintToString(got);
    else
        ASSERT_EQ(got.size(), c.logPrefixes.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < c.logPrefixes.size(); ++i)
        EXPECT_EQ(got[i].rfind(c.logPrefixes[i], 0), 0u) << got[i] << "\n  should begin with " << c.logPrefixes[i];
    if (c.moreMayFollow)
    {
        for (std::size_t i = c.logPrefixes.size(); i < got.size(); ++i)
        {
            EXPECT_TRUE(got[i].rfind("signal failed: ", 0) == 0) << got[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalPayloads, ::testing::ValuesIn(kSignalCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct RateCase
{
    const char* name;
    std::vector<json> rates;
    std::vector<std::string> expected; // the "peer captures at" lines
};

class AnnouncedSampleRates : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(AnnouncedSampleRates, ChangeTheRemoteRateOnlyWhenValidAndNew)
{
    Single s(kTransportTcpLikeV1);
    for (const auto& rate : GetParam().rates)
        s.link->onRemoteSignal(json{{"sdp", {{"type", "answer"}, {"sdp", ""}}}, {"sampleRate", rate}});
    std::vector<std::string> got;
    // Only the rate lines are compared; the description's own log lines are ignored.
    for (const auto& l : lines(s.rec))
        if (l.rfind("peer captures at ", 0) == 0)
            got.push_back(l);
    EXPECT_EQ(got, GetParam().expected);
}

// The table shows the link starts at 48000, so announcing 48000 first logs nothing. A rate is
// taken only when it is new and, after truncation, between 8000 and 384000. So 44100.9 becomes
// 44100 and is taken, while 7999.9 becomes 7999 and is refused.
INSTANTIATE_TEST_SUITE_P(Table, AnnouncedSampleRates,
                         ::testing::Values(RateCase{"NewRate", {44100}, {"peer captures at 44100 Hz"}},
                                           RateCase{"SameRateTwice", {44100, 44100}, {"peer captures at 44100 Hz"}},
                                           RateCase{"BackAndForth",
                                                    {44100, 48000},
                                                    {"peer captures at 44100 Hz", "peer captures at 48000 Hz"}},
                                           RateCase{"TheStartingRate", {48000}, {}}, RateCase{"Zero", {0}, {}},
                                           RateCase{"Negative", {-1}, {}}, RateCase{"String", {"44100"}, {}},
                                           RateCase{"FloatingIsTruncated", {44100.9}, {"peer captures at 44100 Hz"}},
                                           RateCase{"TooLargeForARate", {1e12}, {}}, RateCase{"Null", {nullptr}, {}},
                                           // Only rates devices run at, 8 kHz to 384 kHz, are taken.
                                           RateCase{"OneHertz", {1}, {}}, RateCase{"TwoHertz", {2}, {}},
                                           RateCase{"SevenHertz", {7}, {}}, RateCase{"JustBelowTheLowest", {7999}, {}},
                                           RateCase{"JustAboveTheHighest", {384001}, {}},
                                           RateCase{"LargestInt32", {2147483647}, {}},
                                           RateCase{"BelowTheLowestWhenTruncated", {7999.9}, {}},
                                           RateCase{"NotANumber", {std::nan("")}, {}},
                                           RateCase{"Lowest", {8000}, {"peer captures at 8000 Hz"}},
                                           RateCase{"Highest", {384000}, {"peer captures at 384000 Hz"}},
                                           RateCase{"HighestWithAFraction", {384000.9}, {"peer captures at 384000 Hz"}},
                                           RateCase{"BadRatesLeaveTheLastGoodOne",
                                                    {96000, 1, 2147483647, 96000},
                                                    {"peer captures at 96000 Hz"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- transport state ----

TEST(TransportState, PeerListenerForcesNativeRtpAndNotifiesOnce)
{
    Single s(kTransportTcpLikeV3);
    // The peer announces kTcp1, but the effective transport stays the link's own V3.
    s.link->onControlMessage(msg("remote-transport-type", R"({"transportType":")" + kTcp1 + R"("})"));
    EXPECT_EQ(s.link->effectiveTransportType(), kTransportTcpLikeV3);
    const int before = s.rec.transportChanges.load();

    // A listening peer overrides both announced transports and counts as one change.
    s.link->setPeerIsListener(true);
    EXPECT_EQ(s.link->effectiveTransportType(), kTransportNativeRtp);
    EXPECT_TRUE(s.link->anyListener());
    EXPECT_EQ(s.rec.transportChanges.load(), before + 1);
    EXPECT_TRUE(s.rec.saw("peer is a listener: link forced to Native RTP"));
    EXPECT_TRUE(s.rec.saw("effective transport " + std::string(kTransportTcpLikeV3) + " -> Native RTP"));

    const auto logCount = s.rec.logs().size();
    s.link->setPeerIsListener(true); // already set: nothing at all
    EXPECT_EQ(s.rec.logs().size(), logCount);
    EXPECT_EQ(s.rec.transportChanges.load(), before + 1);

    // Clearing the flag returns to V3 and counts a second change.
    s.link->setPeerIsListener(false);
    EXPECT_TRUE(s.rec.saw("peer is no longer a listener"));
    EXPECT_EQ(s.link->effectiveTransportType(), kTransportTcpLikeV3);
    EXPECT_EQ(s.rec.transportChanges.load(), before + 2);
}

TEST(TransportState, SelfListenerMakesEveryLinkRtp)
{
    Single s(kTransportTcpLikeV2);
    // A V2 link is not RTP until we listen ourselves.
    EXPECT_FALSE(s.link->isRtpLink());
    s.link->setSelfIsListener(true);
    EXPECT_TRUE(s.link->isRtpLink());
    EXPECT_TRUE(s.rec.saw("we are a listener: link forced to Native RTP"));
    s.link->setSelfIsListener(false);
    EXPECT_TRUE(s.rec.saw("we are no longer a listener"));
    EXPECT_FALSE(s.link->isRtpLink());
    // Each toggle counts as one change.
    EXPECT_EQ(s.rec.transportChanges.load(), 2);
}

TEST(TransportState, SettingTheSameOwnTransportLogsButNotifiesNothing)
{
    Single s(kTransportUdpV2);
    // The same transport still writes exactly one log line but notifies nothing.
    s.link->setLocalTransportType(kTransportUdpV2);
    EXPECT_EQ(lines(s.rec), std::vector<std::string>{"our transport -> " + std::string(kTransportUdpV2)});
    EXPECT_EQ(s.rec.transportChanges.load(), 0);

    // Switching to Native RTP changes the effective transport, so this is the first notice.
    s.link->setLocalTransportType(kTransportNativeRtp);
    EXPECT_TRUE(s.rec.saw("effective transport " + std::string(kTransportUdpV2) + " -> Native RTP"));
    EXPECT_EQ(s.rec.transportChanges.load(), 1);
}

TEST(TransportState, UnknownOwnTransportBecomesNativeRtp)
{
    Single s("Data Channel - UDP"); // a hyphen, not the em dash
    EXPECT_EQ(s.link->effectiveTransportType(), kTransportNativeRtp);
    EXPECT_TRUE(s.link->isRtpLink());
}

// ---- core ----

TEST(LinkCore, LogLinesCarryTheFirstSixCharactersOfTheRemoteId)
{
    // The prefix is the first six characters in brackets. Shorter ids appear whole, and an empty
    // id gives "[] ".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcdefgh", "[abcdef] "}, {"abcdef", "[abcdef] "}, {"ab", "[ab] "}, {"", "[] "}};
    for (const auto& [remote, prefix] : cases)
    {
        // A fresh link each round, so exactly one log line is expected.
        Single s(kTransportUdp, false, remote);
        s.link->log("hello");
        ASSERT_EQ(s.rec.logs().size(), 1u);
        EXPECT_EQ(s.rec.logs()[0], prefix + "hello");
    }
}

TEST(LinkCore, AnswererStartOnlyWaits)
{
    // Built as an answerer by default. Start only logs, sends no signal, and leaves nothing to
    // send audio on.
    Single s(kTransportUdp);
    s.link->start();
    EXPECT_EQ(lines(s.rec), std::vector<std::string>{"answerer: waiting for the offer"});
    EXPECT_TRUE(s.rec.signals().empty());
    EXPECT_FALSE(s.link->sendAudioFrame(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_FALSE(s.link->sendRtpAudio(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_DOUBLE_EQ(s.link->resamplerLatencyMs(), 0.0);
    EXPECT_DOUBLE_EQ(s.link->reorderHoldMs(), 0.0);
}

TEST(LinkCore, OffererChoosesTheAudioChannelReliabilityByItsTransport)
{
    // The unknown "something else" gets the same unordered, no-retransmit channel as UDP and
    // Native RTP.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kTransportTcpLikeV1, "ordered, maxRetransmits=0"},  {kTransportTcpLikeV2, "ordered, maxRetransmits=2"},
        {kTransportTcpLikeV3, "ordered, maxRetransmits=10"}, {kTransportUdpV2, "unordered, maxRetransmits=10"},
        {kTransportUdp, "unordered, maxRetransmits=0"},      {kTransportNativeRtp, "unordered, maxRetransmits=0"},
        {"something else", "unordered, maxRetransmits=0"},
    };
    for (const auto& [transport, words] : cases)
    {
        SCOPED_TRACE(transport);
        // true makes this link the offerer, the side that creates the channels at start.
        Single s(transport, true);
        s.link->start();
        EXPECT_TRUE(s.rec.saw("offerer: creating 'control-channel'"));
        EXPECT_TRUE(s.rec.saw("offerer: creating 'audio-channel' (" + transport + ": " + words + ")"));
        // Every transport decodes the audio channel with the same 120-frame kernel.
        EXPECT_TRUE(s.rec.saw("decoding 'audio-channel' (kernel 120 frames)"));
    }
}

TEST(LinkCore, StreamIdIsOnePerProcess)
{
    // "quorvanta-" plus 16 hex digits makes 26 characters, the length cut out of the child's
    // output below.
    const std::string id = QuorvantaPeer::primaryStreamId();
    EXPECT_TRUE(std::regex_match(id, std::regex("quorvanta-[0-9a-f]{16}"))) << id;
    // A second call within one process returns the same id.
    EXPECT_EQ(QuorvantaPeer::primaryStreamId(), id);

    // Another process draws its own.
    char self[4096] = {};
    // readlink does not NUL-terminate. The zero-filled buffer and the size minus one keep the path
    // terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs this same test binary again, limited to the disabled print test, with the path
    // single-quoted for the shell and stderr discarded.
    const std::string command = std::string("'") + self +
                                "' --gtest_also_run_disabled_tests "
                                "--gtest_filter=LinkCore.DISABLED_PrintStreamId 2>/dev/null";
    std::string other;
    if (std::FILE* p = popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p))
        {
            const std::string line(buffer);
            // Skips the 10 characters of "stream-id " and takes 26, which leaves out the newline.
            if (line.rfind("stream-id ", 0) == 0)
                other = line.substr(10, 26);
        }
        pclose(p);
    }
    // If the child failed or printed nothing, other stays empty and fails here, so the inequality
    // below cannot pass by default.
    ASSERT_EQ(other.size(), id.size());
    EXPECT_NE(other, id);
}

// The DISABLED_ prefix keeps this out of normal runs. Only the child process started above runs
// it, through --gtest_also_run_disabled_tests.
TEST(LinkCore, DISABLED_PrintStreamId)
{
    std::printf("stream-id %s\n", QuorvantaPeer::primaryStreamId().c_str());
}

} // namespace
