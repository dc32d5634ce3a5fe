// A path that goes dead both ways for a while: two connections on loopback talk through the
// test's own relay, which drops everything for a few seconds and then passes everything
// again, as a Wi-Fi drop or a router restart does while the signalling stays up. An outage
// shorter than the consent timeout costs only the outage; a longer one fails the connection.
#include "test_pc_relay.h"
#include "test_pc_support.h"

#include "rtc/media_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

using namespace pctest;
using Clock = std::chrono::steady_clock;

namespace
{

// What one side saw, with the time of each event.
struct Timeline
{
    std::mutex mutex; // guards everything below
    std::vector<std::pair<rtc::PeerState, Clock::time_point>> states;
    std::string iceStates; // as the ICE transport reported them, space-separated
    // Arrival times per stream: the reliable channel, the unordered channel, the track.
    std::vector<Clock::time_point> arrivals[3];

    void state(rtc::PeerState s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.emplace_back(s, Clock::now());
    }
    void ice(rtc::IceState s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        iceStates += std::string(iceStates.empty() ? "" : " ") + rtc::toString(s);
    }
    std::string iceSequence()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return iceStates;
    }
    void arrived(int stream)
    {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals[stream].push_back(Clock::now());
    }
    // The first arrival after t on every stream, or nothing when one has none yet.
    std::optional<Clock::time_point> allBackAfter(Clock::time_point t)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Clock::time_point latest = t;
        for (const auto& times : arrivals)
        {
            auto it = std::find_if(times.begin(), times.end(), [t](Clock::time_point x) { return x > t; });
            if (it == times.end())
                return std::nullopt;
            latest = std::max(latest, *it);
        }
        return latest;
    }
    std::optional<Clock::time_point> firstState(rtc::PeerState s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [x, t] : states)
            if (x == s)
                return t;
        return std::nullopt;
    }
    rtc::PeerState last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states.empty() ? rtc::PeerState::New : states.back().first;
    }
    std::string sequence()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& [s, t] : states)
            out += std::string(out.empty() ? "" : " ") + rtc::toString(s);
        return out;
    }
};

enum Stream
{
    kReliable = 0,
    kUnordered = 1,
    kTrack = 2
};

rtc::AudioMedia audioMedia(std::uint32_t ssrc)
{
    rtc::AudioMedia m;
    m.mid = "0";
    m.ssrc = ssrc;
    m.cname = "quorvanta-audio";
    m.streamId = "quorvanta-0123456789abcdef";
    m.trackId = "quorvanta-audio-track";
    return m;
}

void attachTrack(rtc::Track& track, std::uint32_t ssrc, Timeline& to)
{
    rtc::RtpPacketizationConfig config;
    config.ssrc = ssrc;
    config.cname = "quorvanta-audio";
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
    packetizer->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
    track.setMediaHandler(packetizer);
    track.onFrame([&to](const std::uint8_t*, std::size_t, const rtc::FrameInfo&) { to.arrived(kTrack); });
}

// Two connections through one relay, each with a track, a reliable and an unordered channel,
// and a pump that sends on all three every 20 ms both ways, as a member's audio and control do.
class OutageLink
{
public:
    // pathDown: the relay drops everything from the start, as for a link built while the path is out.
    explicit OutageLink(bool pathDown = false)
    {
        relay.blocked = pathDown;
        a = std::make_unique<rtc::PeerConnection>(loopbackConfig());
        b = std::make_unique<rtc::PeerConnection>(loopbackConfig());
        a->onLocalDescription([this](const rtc::SessionDescription& d) { b->setRemoteDescription(d); });
        b->onLocalDescription([this](const rtc::SessionDescription& d) { a->setRemoteDescription(d); });
        a->onLocalCandidate([this](const rtc::IceCandidate& c) { relayed(c, relay.realA, relay.portFacingB(), *b); });
        b->onLocalCandidate([this](const rtc::IceCandidate& c) { relayed(c, relay.realB, relay.portFacingA(), *a); });
        a->onStateChange([this](rtc::PeerState s) { atA.state(s); });
        b->onStateChange([this](rtc::PeerState s) { atB.state(s); });
        a->onIceStateChange([this](rtc::IceState s) { atA.ice(s); });
        b->onIceStateChange([this](rtc::IceState s) { atB.ice(s); });
        b->onDataChannel(
            [this](std::shared_ptr<rtc::DataChannel> c)
            {
                const int stream = c->label() == "reliable" ? kReliable : kUnordered;
                c->onMessage([this, stream](const rtc::Message&) { atB.arrived(stream); });
                std::lock_guard<std::mutex> lock(mutex);
                (stream == kReliable ? reliableB : unorderedB) = std::move(c);
            });
        trackB = b->addTrack(audioMedia(2));
        trackA = a->addTrack(audioMedia(1));
        attachTrack(*trackA, 1, atA);
        attachTrack(*trackB, 2, atB);
        rtc::DataChannelInit unordered;
        unordered.ordered = false;
        unordered.maxRetransmits = 0;
        reliableA = a->createDataChannel("reliable");
        unorderedA = a->createDataChannel("unordered", unordered);
        reliableA->onMessage([this](const rtc::Message&) { atA.arrived(kReliable); });
        unorderedA->onMessage([this](const rtc::Message&) { atA.arrived(kUnordered); });
        pump = std::thread([this] { run(); });
    }

    ~OutageLink()
    {
        stop = true;
        pump.join();
        a->close();
        b->close();
    }

    bool ready()
    {
        const auto t0 = Clock::time_point{};
        return waitFor([&] { return atA.allBackAfter(t0) && atB.allBackAfter(t0); }, std::chrono::seconds(30));
    }

    Timeline atA, atB; // before the connections, so they outlive every handler
    LossyRelay relay;
    std::unique_ptr<rtc::PeerConnection> a, b;

private:
    static void relayed(const rtc::IceCandidate& c, std::atomic<std::uint16_t>& real, std::uint16_t relayPort,
                        rtc::PeerConnection& to)
    {
        if (c.candidate.find(" udp ") == std::string::npos && c.candidate.find(" UDP ") == std::string::npos)
            return;
        std::uint16_t port = 0;
        const std::string out = withPort(c.candidate, relayPort, port);
        real = port;
        to.addRemoteCandidate({out, c.mid});
    }

    void run()
    {
        std::vector<std::uint8_t> payload(80, 0x5a);
        std::uint32_t timestamp = 0;
        auto next = Clock::now();
        while (!stop)
        {
            std::shared_ptr<rtc::DataChannel> rb, ub;
            {
                std::lock_guard<std::mutex> lock(mutex);
                rb = reliableB;
                ub = unorderedB;
            }
            for (const auto& channel : {reliableA, unorderedA, rb, ub})
                if (channel && channel->isOpen())
                    channel->send(payload.data(), payload.size());
            trackA->sendFrame(payload.data(), payload.size(), rtc::FrameInfo{timestamp});
            trackB->sendFrame(payload.data(), payload.size(), rtc::FrameInfo{timestamp});
            timestamp += 960;
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    std::shared_ptr<rtc::Track> trackA, trackB;
    std::shared_ptr<rtc::DataChannel> reliableA, unorderedA;
    std::mutex mutex; // guards the channels b was given
    std::shared_ptr<rtc::DataChannel> reliableB, unorderedB;
    std::atomic<bool> stop{false};
    std::thread pump;
};

struct OutageCase
{
    const char* name;
    int outageSeconds;
    bool survives;
};

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class PcOutage : public ::testing::TestWithParam<OutageCase>
{
};

} // namespace

TEST_P(PcOutage, ShortOutagesCostOnlyTheOutageAndAnExpiredConsentFails)
{
    const OutageCase c = GetParam();
    OutageLink link;
    ASSERT_TRUE(link.ready()) << "A: " << link.atA.sequence() << "; B: " << link.atB.sequence();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto cut = Clock::now();
    link.relay.blocked = true;
    std::this_thread::sleep_for(std::chrono::seconds(c.outageSeconds));
    const auto back = Clock::now();
    link.relay.blocked = false;

    Timeline* sides[] = {&link.atA, &link.atB};
    if (!c.survives)
    {
        for (Timeline* side : sides)
        {
            const auto failed = side->firstState(rtc::PeerState::Failed);
            ASSERT_TRUE(failed) << side->sequence();
            // Consent lasts 30 s without a response; a loaded machine may report a little late.
            EXPECT_GE(secondsBetween(cut, *failed), 29.0) << side->sequence();
            EXPECT_EQ(side->sequence(), "connecting connected disconnected failed");
            EXPECT_TRUE(std::regex_match(side->iceSequence(),
                                         std::regex("checking (connected )?completed disconnected failed")))
                << side->iceSequence();
        }
        // What comes back after the end of consent does not revive the connection.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (Timeline* side : sides)
            EXPECT_EQ(side->last(), rtc::PeerState::Failed);
        std::printf("%s outage: A failed %.1f s, B failed %.1f s after the cut\n", c.name,
                    secondsBetween(cut, *link.atA.firstState(rtc::PeerState::Failed)),
                    secondsBetween(cut, *link.atB.firstState(rtc::PeerState::Failed)));
        return;
    }

    // Every stream carries data again, both ways, without anyone renegotiating.
    ASSERT_TRUE(
        waitFor([&] { return link.atA.allBackAfter(back) && link.atB.allBackAfter(back); }, std::chrono::seconds(20)))
        << "A: " << link.atA.sequence() << "; B: " << link.atB.sequence();
    ASSERT_TRUE(waitFor(
        [&] { return link.atA.last() == rtc::PeerState::Connected && link.atB.last() == rtc::PeerState::Connected; },
        std::chrono::seconds(20)));
    // And stays back: a check lost in the outage once failed a link seconds after the path returned.
    const auto settled = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_TRUE(link.atA.allBackAfter(settled + std::chrono::seconds(7)));
    EXPECT_TRUE(link.atB.allBackAfter(settled + std::chrono::seconds(7)));
    for (Timeline* side : sides)
    {
        const std::string seen = side->sequence();
        // A few seconds of silence make it "disconnected"; nothing else happens in between.
        const std::string expected = c.outageSeconds >= 10 ? "connecting connected disconnected connected"
                                                           : "connecting connected( disconnected connected)?";
        EXPECT_TRUE(std::regex_match(seen, std::regex(expected))) << seen;
        // The transport itself says the same: the pair went quiet and spoke again, nothing else.
        EXPECT_TRUE(std::regex_match(side->iceSequence(),
                                     std::regex("checking (connected )?completed( disconnected connected)*")))
            << side->iceSequence();
        EXPECT_EQ(side->last(), rtc::PeerState::Connected);
    }
    const auto disconnectedA = link.atA.firstState(rtc::PeerState::Disconnected);
    std::printf("%s outage: data back both ways %.0f ms after the path returned; A disconnected %s\n", c.name,
                1000 * secondsBetween(back, std::max(*link.atA.allBackAfter(back), *link.atB.allBackAfter(back))),
                disconnectedA ? (std::to_string(secondsBetween(cut, *disconnectedA)) + " s after the cut").c_str()
                              : "never");
}

// A connection made while the path is still down (a link rebuilt during an outage) keeps checking
// for as long as consent would wait for a working one: it connects within a couple of seconds of
// the path's return, and fails only once that time has passed.
class PcBuiltDuringOutage : public ::testing::TestWithParam<OutageCase>
{
};

TEST_P(PcBuiltDuringOutage, ConnectsSoonAfterThePathReturnsWithinConsentsTime)
{
    const OutageCase c = GetParam();
    const auto start = Clock::now();
    OutageLink link(true);
    std::this_thread::sleep_until(start + std::chrono::seconds(c.outageSeconds));
    const auto back = Clock::now();
    link.relay.blocked = false;
    Timeline* sides[] = {&link.atA, &link.atB};
    if (!c.survives)
    {
        for (Timeline* side : sides)
        {
            ASSERT_TRUE(waitFor([&] { return side->firstState(rtc::PeerState::Failed).has_value(); },
                                std::chrono::seconds(20)))
                << side->sequence();
            const double failedAfter = secondsBetween(start, *side->firstState(rtc::PeerState::Failed));
            EXPECT_GE(failedAfter, 28.0) << side->sequence() << " / " << side->iceSequence();
            EXPECT_LE(failedAfter, 40.0) << side->sequence() << " / " << side->iceSequence();
            std::printf("path down %s from the start: failed %.1f s after the connection began\n", c.name, failedAfter);
        }
        return;
    }
    const bool up =
        waitFor([&] { return link.atA.allBackAfter(back) && link.atB.allBackAfter(back); }, std::chrono::seconds(20));
    const double after = secondsBetween(back, Clock::now());
    const auto failedA = link.atA.firstState(rtc::PeerState::Failed);
    ASSERT_TRUE(up) << (failedA ? "A failed " + std::to_string(secondsBetween(start, *failedA)) + " s in; " : "")
                    << "A: " << link.atA.sequence() << " / " << link.atA.iceSequence() << "; B: "
                    << link.atB.sequence() << " / " << link.atB.iceSequence();
    std::printf("path down %s from the start: data both ways %.1f s after the path returned\n", c.name, after);
    // Within about two seconds (the rounds' pace) once the first round is over, about 7 s in;
    // a loaded machine is slower.
    const double firstRoundLeft = std::max(0.0, 7.5 - c.outageSeconds);
    EXPECT_LE(after, firstRoundLeft + 5.0);
    for (Timeline* side : sides)
    {
        EXPECT_FALSE(side->firstState(rtc::PeerState::Failed)) << side->sequence();
        EXPECT_EQ(side->last(), rtc::PeerState::Connected) << side->sequence();
    }
}

INSTANTIATE_TEST_SUITE_P(Outages, PcBuiltDuringOutage,
                         ::testing::Values(OutageCase{"3s", 3, true}, OutageCase{"12s", 12, true},
                                           OutageCase{"25s", 25, true}, OutageCase{"45s", 45, false}),
                         [](const ::testing::TestParamInfo<OutageCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Outages, PcOutage,
                         ::testing::Values(OutageCase{"3s", 3, true}, OutageCase{"10s", 10, true},
                                           OutageCase{"35s", 35, false}),
                         [](const ::testing::TestParamInfo<OutageCase>& p) { return std::string(p.param.name); });
