// A link against a bare peer connection the test drives: the exact bytes of the control
// envelope, the answers the link gives, the clock channel's message sizes, incoming
// channels by label, the wrong-path counters and the receiver requests.

#include "peer_test_support.h"

#include "audio/opus_encoder_core.h"
#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

namespace
{

using namespace peertest;
using quorvanta::kTransportNativeRtp;
using quorvanta::kTransportTcpLikeV3;
using quorvanta::kTransportUdp;

json envelope(const std::string& command, const json& data, std::optional<json> time)
{
    json message = {{"command", command}, {"data", data}, {"socket", "remote-socket"}};
    if (time)
        message["time"] = *time;
    return message;
}

TEST(LinkRemote, LatencyPingEnvelopeIsCompactSortedWithWholeMillisecondTime)
{
    auto info = localInfo("own-socket", kTransportUdp);
    info.inputLatency = 0.003;
    info.outputLatency = 0.004;
    RawRemote fixture(info);
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    ASSERT_TRUE(waitFor([&] { return !fixture.controlTexts().empty(); }));

    const std::string text = fixture.controlTexts().front();
    const std::string head = R"({"command":")" + kLatencyPing + R"(","data":{)";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    static const std::regex shape(R"re(^"encoderLatency":[0-9.e+-]+,)re"
                                  R"re("inputLatency":[0-9.e+-]+,"measuredInputLatency":null,"midiDelay":0\.0,)re"
                                  R"re("midiSlave":false,"outputLatency":[0-9.e+-]+,"transportType":"[^"]+"\},)re"
                                  R"re("socket":"own-socket","time":[0-9]+\.0\}$)re");
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), shape)) << text;

    const json message = json::parse(text);
    const json& data = message["data"];
    EXPECT_DOUBLE_EQ(data["encoderLatency"].get<double>(), 2.5 + quorvanta::OpusEncoderCore::MeasuredLookaheadMs(true));
    EXPECT_DOUBLE_EQ(data["inputLatency"].get<double>(), 0.003);
    EXPECT_DOUBLE_EQ(data["outputLatency"].get<double>(), 0.004);
    EXPECT_EQ(data["transportType"], kTransportUdp);
    EXPECT_TRUE(message["time"].is_number_float());
    EXPECT_NEAR(message["time"].get<double>(), nowWholeMs(), 60000.0);
}

TEST(LinkRemote, PingsAreAnsweredWithTheirOwnTimeAndAnnouncementsAreNot)
{
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));

    // Each step sends something, then a ping whose time marks the step's end; the channel
    // is ordered, so every pong before the marker belongs to the step.
    struct Step
    {
        const char* name;
        json message;
        std::vector<double> pongs; // origTime of the answers, the marker's included
    };
    const std::vector<Step> steps = {
        {"latency ping", envelope(kLatencyPing, json::object(), json(1234.0)), {1234.0}},
        {"integer time", envelope(kLatencyPing, json::object(), json(1500)), {1500.0}},
        {"latency announcement", envelope(kLatencyAnnouncement, json::object(), json(2000.0)), {}},
        {"ping without time", envelope("ping", json::object(), std::nullopt), {0.0}},
        {"time of the wrong type", envelope(kLatencyPing, json::object(), json("soon")), {}},
        {"unknown command", envelope("foo", json::object(), json(3000.0)), {}},
    };
    double marker = 10000.0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        const auto before = fixture.controlCommands("pong").size();
        ASSERT_TRUE(fixture.sendControl(step.message));
        ASSERT_TRUE(fixture.sendControl(envelope("ping", json::object(), json(marker))));
        std::vector<double> got;
        ASSERT_TRUE(waitFor(
            [&]
            {
                const auto pongs = fixture.controlCommands("pong");
                got.clear();
                for (auto i = before; i < pongs.size(); ++i)
                    got.push_back(pongs[i]["data"]["origTime"].get<double>());
                return !got.empty() && got.back() == marker;
            }));
        got.pop_back();
        EXPECT_EQ(got, step.pongs);
        marker += 1.0;
    }
    // Every pong carries its time as a floating number.
    for (const auto& pong : fixture.controlCommands("pong"))
        EXPECT_TRUE(pong["data"]["origTime"].is_number_float()) << pong.dump();
}

// The remote side of the round trip: answers every ping of the link (its latency ping too)
// after a hold, while calling the link's periodic ping as the engine thread does.
class PingAnswerer
{
public:
    explicit PingAnswerer(RawRemote& remote) : fixture(remote) {}

    // Returns once `count` more pings were answered and the link took each answer.
    bool answer(int count, std::chrono::milliseconds hold)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (count > 0 && std::chrono::steady_clock::now() < deadline)
        {
            fixture.link->sendPingIfDue();
            const auto waiting = pings();
            if (answered < waiting.size())
            {
                std::this_thread::sleep_for(hold);
                const auto taken = fixture.link->answeredPings();
                const json& ping = waiting[answered];
                if (!fixture.sendControl(envelope("pong", {{"origTime", ping["time"]}}, json(nowWholeMs()))) ||
                    !waitFor([&] { return fixture.link->answeredPings() > taken; }))
                    return false;
                answers.push_back({ping.value("command", "") == kLatencyPing, fixture.link->pingMs()});
                ++answered;
                --count;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return count == 0;
    }

    // Every ping the link sent, its latency pings included, in order.
    std::vector<json> pings()
    {
        std::vector<json> out;
        for (const auto& text : fixture.controlTexts())
        {
            json message = json::parse(text);
            const auto command = message.value("command", "");
            if (command == "ping" || command == kLatencyPing)
                out.push_back(std::move(message));
        }
        return out;
    }

    // Every answer in order: to a latency ping or not, and the round-trip figure after it.
    struct Answer
    {
        bool latency;
        double figure;
    };
    std::vector<Answer> answers;

private:
    RawRemote& fixture;
    std::size_t answered = 0;
};

TEST(LinkRemote, PeriodicPingsGiveARoundTripThatFollowsTheAnswersButNotOneLateAnswer)
{
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    const auto begun = std::chrono::steady_clock::now();
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    PingAnswerer peer(fixture);

    // Prompt answers: a loopback round trip.
    ASSERT_TRUE(peer.answer(3, std::chrono::milliseconds(0)));
    const double prompt = fixture.link->pingMs();
    ASSERT_GE(prompt, 0.0);

    // One answer held back does not move the figure; three in a row do, to at least the hold.
    const auto hold = std::chrono::milliseconds(250);
    ASSERT_TRUE(peer.answer(1, hold));
    EXPECT_EQ(fixture.link->pingMs(), prompt);
    ASSERT_TRUE(peer.answer(1, std::chrono::milliseconds(0)));
    EXPECT_LT(fixture.link->pingMs(), 250.0);
    ASSERT_TRUE(peer.answer(3, hold));
    const double held = fixture.link->pingMs();
    EXPECT_GE(held, 250.0);
    EXPECT_LT(held, 250.0 + 5000.0);

    // Pongs that answer no ping of ours leave it.
    const int taken = fixture.rec.count("<- pong  rtt=");
    for (const json& origTime : {json(0.0), json(nowWholeMs() + 60000.0), json(1.0), json(-3.0)})
        ASSERT_TRUE(fixture.sendControl(envelope("pong", {{"origTime", origTime}}, json(nowWholeMs()))));
    ASSERT_TRUE(waitFor([&] { return fixture.rec.count("<- pong  rtt=") == taken + 4; }));
    EXPECT_EQ(fixture.link->pingMs(), held);

    // Every few seconds, never faster: the latency ping at open, then one ping per interval.
    const auto pings = peer.pings();
    ASSERT_FALSE(pings.empty());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_EQ(pings.front()["command"], kLatencyPing);
    EXPECT_LE(static_cast<double>(pings.size()), 1.0 + seconds / 2.0 + 1.0);
    for (std::size_t i = 1; i < pings.size(); ++i)
    {
        // The envelope as every other: empty data, whole milliseconds written as a floating number.
        EXPECT_EQ(pings[i]["command"], "ping");
        EXPECT_EQ(pings[i]["data"], json::object());
        EXPECT_TRUE(pings[i]["time"].is_number_float());
        EXPECT_EQ(std::fmod(pings[i]["time"].get<double>(), 1.0), 0.0);
    }
}

// A ping every few seconds on every link: their answers are logged only when the figure moves,
// every answer to a latency ping is.
TEST(LinkRemote, PeriodicPongsAreLoggedOnlyWhenTheFigureMoves)
{
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    PingAnswerer peer(fixture);
    const auto lines = [&] { return fixture.rec.count("<- pong  rtt="); };

    // Whether the answer at i left the figure as the answer before it had it.
    const auto leftIt = [&](std::size_t i) { return i > 0 && peer.answers[i].figure == peer.answers[i - 1].figure; };

    // The latency ping at open, then periodic ones answered promptly and then held back: the
    // held ones move the figure.
    ASSERT_TRUE(peer.answer(5, std::chrono::milliseconds(0)));
    ASSERT_TRUE(peer.answer(3, std::chrono::milliseconds(250)));
    // A periodic answer that leaves the figure, and a new latency ping whose answer leaves it too.
    // A loaded machine can move the figure on any one answer, so each is tried a few times.
    bool unmovedPeriodic = false;
    for (int i = 0; i < 6 && !unmovedPeriodic; ++i)
    {
        ASSERT_TRUE(peer.answer(1, std::chrono::milliseconds(250)));
        unmovedPeriodic = !peer.answers.back().latency && leftIt(peer.answers.size() - 1);
    }
    bool unmovedLatency = false;
    for (int i = 0; i < 4 && !unmovedLatency; ++i)
    {
        const auto from = peer.answers.size();
        const auto latencyPings = fixture.controlCommands(kLatencyPing).size();
        fixture.link->setLatencies(0.004 + 0.001 * i, 0.005, -1.0);
        ASSERT_TRUE(waitFor([&] { return fixture.controlCommands(kLatencyPing).size() > latencyPings; }));
        const auto pending = peer.pings().size() - peer.answers.size();
        ASSERT_TRUE(peer.answer(static_cast<int>(pending), std::chrono::milliseconds(250)));
        for (auto k = from; k < peer.answers.size(); ++k)
            unmovedLatency = unmovedLatency || (peer.answers[k].latency && leftIt(k));
    }

    int expected = 0;
    int moves = 0;
    double previous = -1.0;
    for (const auto& answer : peer.answers)
    {
        const bool moved = answer.figure != previous;
        moves += moved && !answer.latency ? 1 : 0;
        expected += answer.latency || moved ? 1 : 0;
        previous = answer.figure;
    }
    ASSERT_TRUE(peer.answers.front().latency);
    EXPECT_GE(moves, 1) << "held answers move the figure";
    EXPECT_TRUE(unmovedPeriodic) << "a periodic answer that left the figure";
    EXPECT_TRUE(unmovedLatency) << "a latency ping's answer that left the figure";
    EXPECT_EQ(lines(), expected);
    // The last line shows the figure.
    const auto got = fixture.rec.logs();
    const auto last = std::find_if(got.rbegin(), got.rend(),
                                   [](const std::string& l) { return l.find("<- pong  rtt=") != std::string::npos; });
    ASSERT_NE(last, got.rend());
    const std::string shown = "<- pong  rtt=" + std::to_string(static_cast<long long>(fixture.link->pingMs())) + " ms";
    EXPECT_EQ(last->substr(last->size() - std::min(last->size(), shown.size())), shown) << *last;
}

TEST(LinkRemote, SettersSendALatencyPingOnlyWhenSomethingChanged)
{
    auto info = localInfo("own-socket", kTransportTcpLikeV3);
    info.inputLatency = 0.001;
    info.outputLatency = 0.002;
    RawRemote fixture(info);
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    ASSERT_TRUE(waitFor([&] { return fixture.controlCommands(kLatencyPing).size() == 1; }));

    struct Step
    {
        const char* name;
        std::function<void(QuorvantaPeer&)> unchanged; // must send nothing
        std::function<void(QuorvantaPeer&)> changed;   // must send one latency ping
        std::function<void(const json& data)> check;
    };
    const std::vector<Step> steps = {
        {"latencies", [](QuorvantaPeer& l) { l.setLatencies(0.001, 0.002, -1.0); },
         [](QuorvantaPeer& l) { l.setLatencies(0.001, 0.002, 0.0015); },
         [](const json& d) { EXPECT_DOUBLE_EQ(d["measuredInputLatency"].get<double>(), 0.0015); }},
        {"midi hold", [](QuorvantaPeer& l) { l.setMidiHold(0.0, false); },
         [](QuorvantaPeer& l) { l.setMidiHold(40.0, true); },
         [](const json& d)
         {
             EXPECT_DOUBLE_EQ(d["midiDelay"].get<double>(), 40.0);
             EXPECT_EQ(d["midiSlave"], true);
         }},
        {"hold without slave announces no delay", [](QuorvantaPeer& l) { l.setMidiHold(40.0, true); },
         [](QuorvantaPeer& l) { l.setMidiHold(40.0, false); },
         [](const json& d) { EXPECT_DOUBLE_EQ(d["midiDelay"].get<double>(), 0.0); }},
        {"lossless", [](QuorvantaPeer& l) { l.setSendsLossless(false); },
         [](QuorvantaPeer& l) { l.setSendsLossless(true); },
         [](const json& d) { EXPECT_DOUBLE_EQ(d["encoderLatency"].get<double>(), 0.0); }},
        {"listener makes the encoder a track encoder", [](QuorvantaPeer& l) { l.setSendsLossless(true); },
         [](QuorvantaPeer& l)
         {
             l.setSelfIsListener(true);
             l.setSendsLossless(false);
         },
         [](const json& d) {
             EXPECT_DOUBLE_EQ(d["encoderLatency"].get<double>(),
                              20.0 + quorvanta::OpusEncoderCore::MeasuredLookaheadMs(true));
         }},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        const auto before = fixture.controlCommands(kLatencyPing).size();
        step.unchanged(*fixture.link);
        step.changed(*fixture.link);
        ASSERT_TRUE(waitFor([&] { return fixture.controlCommands(kLatencyPing).size() >= before + 1; }));
        // Ordered channel: had the unchanged call sent something, it would be this one.
        const auto pings = fixture.controlCommands(kLatencyPing);
        ASSERT_EQ(pings.size(), before + 1);
        step.check(pings.back()["data"]);
    }
}

TEST(LinkRemote, ClockChannelTakesWholeMessagesOnly)
{
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    auto clock = fixture.channel("midi.clock");

    std::vector<std::uint8_t> tooShort(15, 0x07);
    std::vector<std::uint8_t> longer(20, 0xEE);
    longer[0] = 0x01;
    longer[1] = 0x00;
    longer[2] = 0x11;
    longer[3] = 0x22;
    std::vector<std::uint8_t> exact(16, 0x00);
    exact[0] = 0x02;
    ASSERT_TRUE(clock->send(tooShort.data(), tooShort.size()));
    ASSERT_TRUE(clock->send(std::string("sixteen bytes!!!")));
    ASSERT_TRUE(clock->send(longer.data(), longer.size()));
    ASSERT_TRUE(clock->send(exact.data(), exact.size()));

    const auto kinds = [&]
    {
        std::vector<int> k;
        for (const auto& m : fixture.rec.clocks())
            k.push_back(m.kind);
        return k;
    };
    ASSERT_TRUE(waitFor(
        [&]
        {
            const auto k = kinds();
            return std::count(k.begin(), k.end(), 1) == 1 && std::count(k.begin(), k.end(), 2) == 1;
        }));
    EXPECT_EQ(kinds().size(), 2u);
    for (const auto& m : fixture.rec.clocks())
        if (m.kind == 1)
        {
            EXPECT_EQ(m.sppLsb, 0x11);
            EXPECT_EQ(m.sppMsb, 0x22);
            double expectedTime = 0.0;
            const std::uint8_t bytes[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            std::memcpy(&expectedTime, bytes, 8);
            EXPECT_EQ(std::memcmp(&m.timeMs, &expectedTime, 8), 0); // bytes 8-15, none after
        }
}

TEST(LinkRemote, IncomingChannelsAreRoutedByLabel)
{
    RawRemote fixture(localInfo("own-socket", kTransportTcpLikeV3));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));

    auto other = fixture.createChannel("other-channel");
    auto mic = fixture.createChannel("mic-channel");
    ASSERT_TRUE(waitFor([&] { return fixture.rec.saw("audio channel 'mic-channel' OPEN"); }));
    EXPECT_TRUE(fixture.rec.saw("incoming data channel 'other-channel'"));
    EXPECT_TRUE(fixture.rec.saw("incoming data channel 'mic-channel'"));
    EXPECT_TRUE(fixture.rec.saw("decoding 'mic-channel' (kernel 960 frames)"));
    EXPECT_TRUE(fixture.rec.saw("decoding 'audio-channel' (kernel 120 frames)"));
    EXPECT_EQ(fixture.rec.count("decoding '"), 2);

    // "mic-channel" decodes 960-sample frames under its own label.
    quorvanta::AudioSender encoder(960, 2, 48000, 192000, 6, false, true);
    Sine sine(1000.0, 48000.0);
    for (int i = 0; i < 50; ++i)
    {
        const auto planar = sine.next(960);
        const auto* frame = encoder.encode(planar.data());
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(sendPatiently([&] { return mic->send(frame->data(), frame->size()); }));
    }
    ASSERT_TRUE(waitFor([&] { return fixture.rec.audioFrames("mic-channel") >= 960u * 40; }));
    auto samples = fixture.rec.audio("mic-channel");
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4));
    EXPECT_NEAR(dominantFrequency(samples, 48000.0, 800.0, 1300.0), 1000.0, 8.0);
    EXPECT_EQ(fixture.rec.audioFrames("audio-channel"), 0u);
    EXPECT_EQ(fixture.link->takeWrongPath(), std::make_pair(0, 0)); // "mic-channel" is never counted
}

TEST(LinkRemote, DataFramesOnAnRtpLinkAreDecodedAndCounted)
{
    RawRemote fixture(localInfo("own-socket", kTransportNativeRtp));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    auto audio = fixture.channel("audio-channel");
    for (std::uint32_t seq = 0; seq < 3; ++seq)
    {
        const auto frame = pcmFrame(seq, 1000);
        ASSERT_TRUE(audio->send(frame.data(), frame.size()));
    }
    ASSERT_TRUE(waitFor([&] { return fixture.rec.audioBlocks("audio-channel") == 3; }));
    EXPECT_EQ(fixture.link->takeWrongPath(), std::make_pair(0, 3));
    EXPECT_EQ(fixture.link->takeWrongPath(), std::make_pair(0, 0));
}

// The engine times a packet's wait from when it reached the link, its decoding included: inside
// each delivery the link says when that was; outside one it says 0.
TEST(LinkRemote, EachDeliveryKnowsWhenItsPacketReachedTheLink)
{
    const auto steadyNs = [] { return quorvanta::QuorvantaPeer::steadyNowNs(); };
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> deliveries; // arrival, inside the delivery
    fixture.rec.audioHook = [&](const std::string&, const std::string&, const float*, int, int, int)
    {
        const auto arrived = quorvanta::QuorvantaPeer::deliveredPacketArrivalNs();
        const auto now = steadyNs();
        std::lock_guard<std::mutex> lock(mutex);
        deliveries.emplace_back(arrived, now);
    };
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    auto audio = fixture.channel("audio-channel");
    const auto sent = steadyNs();
    for (std::uint32_t seq = 0; seq < 3; ++seq)
    {
        const auto frame = pcmFrame(seq, 1000);
        ASSERT_TRUE(audio->send(frame.data(), frame.size()));
    }
    ASSERT_TRUE(waitFor([&] { return fixture.rec.audioBlocks("audio-channel") == 3; }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(deliveries.size(), 3u);
    for (const auto& [arrived, inside] : deliveries)
    {
        EXPECT_GE(arrived, sent);
        EXPECT_LE(arrived, inside);
    }
    EXPECT_EQ(quorvanta::QuorvantaPeer::deliveredPacketArrivalNs(), 0);
}

TEST(LinkRemote, ReorderDepthAndCatchUpApplyFromTheNextFrame)
{
    RawRemote fixture(localInfo("own-socket", kTransportTcpLikeV3));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    auto audio = fixture.channel("audio-channel");

    // Each frame carries its sequence number as its sample value, so the order of the
    // delivered blocks names the frames.
    const auto send = [&](std::uint32_t seq)
    {
        const auto frame = pcmFrame(seq, static_cast<std::int16_t>(seq * 10));
        ASSERT_TRUE(audio->send(frame.data(), frame.size()));
    };
    const auto delivered = [&]
    {
        std::vector<std::uint32_t> seqs;
        const auto samples = fixture.rec.audio("audio-channel");
        for (std::size_t i = 0; i + 127 < samples.size(); i += 128)
            seqs.push_back(static_cast<std::uint32_t>(std::lround(samples[i] * 32768.0 / 10.0)));
        return seqs;
    };
    struct Step
    {
        const char* name;
        std::function<void()> request; // applied by the next frame
        std::vector<std::uint32_t> frames;
        std::vector<std::uint32_t> expected; // everything delivered so far
    };
    QuorvantaPeer& link = *fixture.link;
    const std::vector<Step> steps = {
        {"depth 0 delivers at once", [] {}, {100}, {100}},
        {"depth 2 waits for the gap", [&] { link.setReorderDepth(2); }, {102, 103, 101}, {100, 101, 102, 103}},
        // 104 never came: it is played in its place, as 103 backwards fading out (which starts at
        // 103's value).
        {"a negative depth means 0", [&] { link.setReorderDepth(-3); }, {105}, {100, 101, 102, 103, 103, 105}},
        {"late frames are dropped", [] {}, {50, 106}, {100, 101, 102, 103, 103, 105, 106}},
        {"catch-up follows a restarted stream",
         [&] { link.catchUp(); },
         {10},
         {100, 101, 102, 103, 103, 105, 106, 10}},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.request();
        for (auto seq : step.frames)
            send(seq);
        ASSERT_TRUE(waitFor([&] { return delivered().size() >= step.expected.size(); }));
        EXPECT_EQ(delivered(), step.expected);
    }
    EXPECT_GE(link.reorderHoldMs(), 0.0);
}

TEST(LinkRemote, AnsweredSampleRateRebuildsTheDataReceivers)
{
    // The link's "audio-channel" receiver is made at start for 48000 and rebuilt when the
    // answer says 44100: a 1 kHz tone sampled at 44100 must still be 1 kHz at 48000
    // (an unconverted one would show about 1088 Hz).
    RawRemote fixture(localInfo("own-socket", kTransportTcpLikeV3), 44100);
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    EXPECT_EQ(fixture.rec.count("peer captures at 44100 Hz"), 1);

    auto audio = fixture.channel("audio-channel");
    quorvanta::AudioSender encoder(128, 2, 48000, 192000, 6, true, true);
    Sine sine(1000.0, 44100.0);
    const int frames = 44100 / 128;
    for (int i = 0; i < frames; ++i)
    {
        const auto planar = sine.next(128);
        const auto* frame = encoder.encode(planar.data());
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(sendPatiently([&] { return audio->send(frame->data(), frame->size()); }));
    }
    const std::size_t expected = static_cast<std::size_t>(frames) * 128 * 48000 / 44100;
    ASSERT_TRUE(waitFor([&] { return fixture.rec.audioFrames("audio-channel") >= expected * 8 / 10; }));
    auto samples = fixture.rec.audio("audio-channel");
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4));
    EXPECT_NEAR(dominantFrequency(samples, 48000.0, 800.0, 1300.0), 1000.0, 8.0);
}

// Peak resident memory of this process, in bytes.
std::size_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    return 0;
}

TEST(LinkRemote, RatesNoDeviceRunsAtAreIgnoredOnEitherRouteAndSizeNothing)
{
    // Each used to rebuild the data receivers for it: 1 Hz took gigabytes and seconds.
    RawRemote fixture(localInfo("own-socket", kTransportTcpLikeV3));
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    const std::size_t peakBefore = peakResidentBytes();
    ASSERT_GT(peakBefore, 0u);

    const json endOfCandidates = {{"ice", {{"candidate", ""}}}};
    int markers = 0;
    // Cheapest first: without the range check the first row already fails, before a
    // rebuild for 1 Hz takes gigabytes.
    for (const json& rate : {json(2147483647), json(384001), json(7999), json(7), json(2), json(1)})
    {
        SCOPED_TRACE(rate.dump());
        const json payload = {{"sdp", {{"type", "answer"}, {"sdp", "v=0 garbage"}}}, {"sampleRate", rate}};
        // Through the signalling server, and tunnelled in the control channel, each
        // followed by a candidate whose line marks the payload as handled.
        fixture.link->onRemoteSignal(payload);
        fixture.link->onRemoteSignal(endOfCandidates);
        for (const json& p : {payload, endOfCandidates})
            ASSERT_TRUE(fixture.sendControl(
                {{"command", "signal"}, {"data", {{"json", p.dump()}}}, {"socket", "remote-socket"}, {"time", 1.0}}));
        markers += 2;
        ASSERT_TRUE(waitFor([&] { return fixture.rec.count("<- ice  (end of candidates)") >= markers; }));
        ASSERT_EQ(fixture.rec.count("peer captures at "), 0);
    }
    EXPECT_LT(peakResidentBytes() - peakBefore, std::size_t{256} << 20);

    // The receiver still takes the peer's audio at the rate it had.
    quorvanta::AudioSender sender(128, 2, 48000, 192000, 6, true, true);
    const std::vector<float> block(256, 0.25f);
    const auto* frame = sender.encode(block.data());
    ASSERT_NE(frame, nullptr);
    auto audio = fixture.channel("audio-channel");
    ASSERT_TRUE(sendPatiently([&] { return audio->send(frame->data(), frame->size()); }));
    ASSERT_TRUE(waitFor([&] { return fixture.rec.audioFrames("audio-channel") >= 128; }));
    EXPECT_EQ(fixture.rec.audioFrames("audio-channel"), 128u);
}

TEST(LinkRemote, LinkDestroyedFromInsideItsOwnCallbackOutlivesTheCall)
{
    RawRemote fixture(localInfo("own-socket", kTransportUdp));
    std::mutex holderMutex;
    std::shared_ptr<QuorvantaPeer> holder = fixture.link; // the owner the callback lets go
    std::weak_ptr<QuorvantaPeer> watch = fixture.link;
    fixture.rec.qualityHook = [&]
    {
        std::shared_ptr<QuorvantaPeer> last;
        {
            std::lock_guard<std::mutex> lock(holderMutex);
            last = std::move(holder);
        }
        last.reset(); // the handler still holds the link: it goes when the handler returns
    };
    fixture.start();
    ASSERT_TRUE(waitFor([&] { return fixture.open(); }));
    fixture.link.reset();

    ASSERT_TRUE(fixture.sendControl(envelope("remote-audio-quality", {{"remoteAudioQuality", "hifi"}}, json(1.0))));
    ASSERT_TRUE(waitFor([&] { return watch.expired(); }));
    ASSERT_TRUE(waitFor([&] { return !fixture.channel("control-channel")->isOpen(); }));
    EXPECT_TRUE(fixture.rec.saw("<- remote-audio-quality hifi"));
}

} // namespace
