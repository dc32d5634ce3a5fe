// A link (the offerer) against headless Chromium running tests/browser/link_peer.html, in a
// loopback-only network namespace that the test makes: this process joins it before the
// link's network thread starts, and the browser (driver.js) is started inside it.

#include "audio/signal_helpers.h"
#include "peer_test_support.h"

#include "../rtc/test_pc_child.h"
#include "../rtc/test_pc_namespace.h"

#include "peer/transport_vocabulary.h"

#include "AudioQuality.h"
#include "EncoderPool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <iostream>

namespace
{

using namespace peertest;
using pctest::ChildPeer;
using pctest::kBrowserDir;
using quorvanta::kTransportNativeRtp;
using quorvanta::kTransportTcpLikeV2;
using quorvanta::kTransportUdp;

const std::string kBrowserSocket = "browser-socket";
const std::string kLinkSocket = "link-socket";
constexpr int kBrowserRate = 44100;

// What the browser announces in its latency ping.
json browserFigures()
{
    return {{"encoderLatency", 7.5}, {"inputLatency", 0.005},  {"measuredInputLatency", 0.004}, {"midiDelay", 8.0},
            {"midiSlave", true},     {"outputLatency", 0.007}, {"transportType", kTransportUdp}};
}

std::function<bool(const json&)> controlCommand(const std::string& command)
{
    return [command](const json& j)
    { return j.value("event", "") == "control" && j["message"].value("command", "") == command; };
}

// Control envelopes of one command that the browser received, in order.
std::vector<json> received(ChildPeer& browser, const std::string& command)
{
    std::vector<json> out;
    for (const auto& j : browser.allLines())
        if (controlCommand(command)(j))
            out.push_back(j["message"]);
    return out;
}

// Lines of one kind (event, and label when given) the browser said so far.
int countOf(ChildPeer& browser, const std::string& event, const std::string& label = "")
{
    const auto match = ChildPeer::event(event, label);
    int n = 0;
    for (const auto& j : browser.allLines())
        n += match(j) ? 1 : 0;
    return n;
}

// The browser's own counter shows fewer messages taken than the page handed it.
bool browserRefused(const json& stats)
{
    return stats.is_object() && stats.value("messagesSent", -1) >= 0 &&
           stats.value("messagesSent", -1) < stats.value("sent", 0);
}

// Links in a row against one page for the first-message check; QUORVANTA_BROWSER_ROUNDS
// raises it for a soak (bounded, and the loop also stops after 45 minutes).
int firstMessageRounds()
{
    const char* v = std::getenv("QUORVANTA_BROWSER_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? std::min(n, 2000) : 4;
}

class LinkBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string why = pctest::browserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        ns = std::make_unique<pctest::Namespace>("lkbr");
        ASSERT_TRUE(ns->ok) << "could not make the network namespace";
        ASSERT_TRUE(ns->join()) << "could not join the namespace";

        browser = std::make_unique<ChildPeer>(
            std::vector<std::string>{"node", kBrowserDir + "/driver.js", "--page", kBrowserDir + "/link_peer.html"});
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("ready"), std::chrono::seconds(90)))
            << "the browser did not start";
        browser->send({{"cmd", "figures"},
                       {"socket", kBrowserSocket},
                       {"sampleRate", kBrowserRate},
                       {"figures", browserFigures()}});

        // The link's payloads go to the page; the page's come back to the link.
        rec.relay = [this](const std::string& payload) { browser->send({{"payload", json::parse(payload)}}); };
        remakeLink(true, kTransportUdp, 48000);
    }

    // Replaces the fixture's link (not yet started) with one of this role, transport and rate.
    void remakeLink(bool offerer, const std::string& transport, int rate)
    {
        link.reset();
        link = std::make_shared<QuorvantaPeer>(kBrowserSocket, offerer, localInfo(kLinkSocket, transport, rate),
                                               std::vector<std::string>{}, rec.callbacks(kBrowserSocket));
        relayPageTo(link);
    }

    // The page's payloads go to this link's onRemoteSignal.
    void relayPageTo(const std::weak_ptr<QuorvantaPeer>& target)
    {
        browser->onLine(
            [target](const json& j)
            {
                if (!j.contains("payload"))
                    return;
                if (auto l = target.lock())
                    l->onRemoteSignal(j["payload"]);
            });
    }

    void TearDown() override
    {
        if (browser)
            browser->onLine(nullptr);
        link.reset(); // waits for its handlers, which may still write to the browser
        browser.reset();
        ns.reset();
    }

    bool linkOpen()
    {
        return rec.saw("control channel OPEN") && rec.saw("clock channel OPEN") &&
               rec.saw("audio channel 'audio-channel' OPEN");
    }

    // The page's count of control messages it handed to the browser, next to the browser's own
    // counters for the channel.
    json pageStats()
    {
        const int before = countOf(*browser, "stats");
        browser->send({{"cmd", "stats"}});
        json latest;
        if (waitFor([&] { return countOf(*browser, "stats") > before; }, std::chrono::seconds(20)))
            for (const auto& j : browser->allLines())
                if (ChildPeer::event("stats")(j))
                    latest = j;
        return latest;
    }

    void expectNoErrors()
    {
        for (const auto& j : browser->allLines())
            EXPECT_NE(j.value("event", ""), "error") << j.dump();
        for (const char* failure : {"signal failed: ", "bad control packet: ", "control send failed: ", "unhandled"})
            EXPECT_FALSE(rec.saw(failure)) << failure;
    }

    LoopbackOnly loopback;
    std::unique_ptr<pctest::Namespace> ns;
    std::unique_ptr<ChildPeer> browser;
    Recorder rec;
    std::shared_ptr<QuorvantaPeer> link;
};

TEST_F(LinkBrowser, BrowserAnswersAndItsFiguresAndAnnouncementsReachTheLink)
{
    link->start();
    for (const char* label : {"control-channel", "midi.clock", "audio-channel"})
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("open", label))) << label << " did not open in the browser";
    ASSERT_TRUE(waitFor([&] { return linkOpen(); }, std::chrono::seconds(60))) << "the link's channels did not open";
    EXPECT_TRUE(rec.saw("<- answer ("));
    EXPECT_TRUE(waitFor([&] { return rec.saw("peer captures at 44100 Hz"); }));

    // The browser's latency ping, sent once from the open event: its figures, its transport, and
    // the link's pong back to it. Chromium may refuse a send made right at the open of a channel
    // the other side opened (it logs "Send failed INVALID_STATE" and its own counter never counts
    // the message); that loss happens inside the browser, so it ends the test without failing it.
    if (!waitFor([&] { return link->remoteMidiSlave(); }))
    {
        const json stats = pageStats();
        if (browserRefused(stats))
            GTEST_SKIP() << "the browser refused the page's first send itself: " << stats.dump();
        FAIL() << "no latency ping from the browser; page " << stats.dump();
    }
    EXPECT_TRUE(link->remoteInputMeasured());
    EXPECT_DOUBLE_EQ(link->remoteInputLatency(), 0.004);
    EXPECT_DOUBLE_EQ(link->remoteOutputLatency(), 0.007);
    EXPECT_DOUBLE_EQ(link->remoteEncoderLatencyMs(), 7.5);
    EXPECT_DOUBLE_EQ(link->remoteMidiHoldMs(), 8.0);
    EXPECT_EQ(link->remoteTransportType(), kTransportUdp);
    EXPECT_TRUE(waitFor([&] { return rec.transportChanges.load() == 1; })) << "the announcement did not notify";
    EXPECT_TRUE(rec.saw(receivedLatencyLog(kLatencyPing) + std::string(kTransportUdp)));
    const auto pong = browser->waitFor(ChildPeer::event("pong"));
    ASSERT_TRUE(pong) << "the link did not answer the browser's latency ping";
    EXPECT_GT((*pong)["origTime"].get<double>(), 0.0);
    EXPECT_GE((*pong)["rttMs"].get<double>(), 0.0);
    EXPECT_LT((*pong)["rttMs"].get<double>(), 10000.0);

    // The link's own latency ping, answered by the browser, gives the round trip.
    ASSERT_TRUE(waitFor([&] { return link->pingMs() >= 0.0; })) << "no pong from the browser";
    EXPECT_LT(link->pingMs(), 10000.0);
    EXPECT_TRUE(rec.saw("<- pong  rtt="));

    // Announcements: a higher transport changes the effective one; a new quality notifies once.
    browser->send(
        {{"cmd", "control"}, {"command", "remote-transport-type"}, {"data", {{"transportType", kTransportTcpLikeV2}}}});
    ASSERT_TRUE(waitFor([&] { return link->remoteTransportType() == kTransportTcpLikeV2; }));
    EXPECT_TRUE(waitFor([&] { return rec.transportChanges.load() == 2; }));
    EXPECT_EQ(link->effectiveTransportType(), kTransportTcpLikeV2);
    EXPECT_TRUE(rec.saw("<- remote-transport-type " + std::string(kTransportTcpLikeV2)));

    for (int i = 0; i < 2; ++i)
        browser->send(
            {{"cmd", "control"}, {"command", "remote-audio-quality"}, {"data", {{"remoteAudioQuality", "standard"}}}});
    ASSERT_TRUE(waitFor([&] { return rec.count("<- remote-audio-quality standard") == 2; }));
    EXPECT_EQ(link->remoteAudioQuality(), "standard");
    EXPECT_EQ(rec.qualityChanges.load(), 1);
    expectNoErrors();
}

TEST_F(LinkBrowser, TheBrowserReceivesTheLinkEnvelopesAndLaterPayloads)
{
    link->start();
    ASSERT_TRUE(waitFor([&] { return linkOpen(); }, std::chrono::seconds(60))) << "the link's channels did not open";
    ASSERT_TRUE(browser->waitFor(ChildPeer::event("open", "control-channel")));

    // The link's first latency ping: the envelope and its own figures.
    const auto first = browser->waitFor(controlCommand(kLatencyPing));
    ASSERT_TRUE(first) << "no latency ping from the link";
    const json& message = (*first)["message"];
    EXPECT_EQ(message["socket"], kLinkSocket);
    EXPECT_TRUE(message["time"].is_number());
    EXPECT_GT(message["time"].get<double>(), 0.0);
    const json& data = message["data"];
    EXPECT_EQ(data["transportType"], kTransportUdp);
    EXPECT_EQ(data["midiSlave"], false);
    EXPECT_TRUE(data["measuredInputLatency"].is_null());

    // A change of latencies sends a new latency ping, and so a new round trip.
    link->setLatencies(0.002, 0.003, 0.001);
    ASSERT_TRUE(waitFor([&] { return received(*browser, kLatencyPing).size() >= 2; }));
    const json latest = received(*browser, kLatencyPing).back()["data"];
    EXPECT_DOUBLE_EQ(latest["inputLatency"].get<double>(), 0.002);
    EXPECT_DOUBLE_EQ(latest["outputLatency"].get<double>(), 0.003);
    EXPECT_DOUBLE_EQ(latest["measuredInputLatency"].get<double>(), 0.001);
    EXPECT_TRUE(waitFor([&] { return rec.count("<- pong  rtt=") >= 2; }));

    link->setLocalTransportType(kTransportTcpLikeV2);
    link->announceAudioQuality("lossless");
    const auto transport = browser->waitFor(controlCommand("remote-transport-type"));
    ASSERT_TRUE(transport);
    EXPECT_EQ((*transport)["message"]["data"]["transportType"], kTransportTcpLikeV2);
    const auto quality = browser->waitFor(controlCommand("remote-audio-quality"));
    ASSERT_TRUE(quality);
    EXPECT_EQ((*quality)["message"]["data"]["remoteAudioQuality"], "lossless");

    // Once the channel is open, a payload travels inside it as "signal" and reaches the page.
    const auto before = rec.signals().size();
    const json endOfCandidates = {{"ice", {{"candidate", ""}, {"sdpMLineIndex", 0}, {"sdpMid", "0"}}}};
    link->sendSignalPayload(endOfCandidates);
    const auto tunnelled = browser->waitFor(controlCommand("signal"));
    ASSERT_TRUE(tunnelled);
    EXPECT_EQ((*tunnelled)["message"]["data"]["json"], endOfCandidates.dump());
    EXPECT_EQ(rec.signals().size(), before);
    expectNoErrors();
}

// New links in a row against one page, which sends its latency ping once from the open event:
// every message the browser took must reach its link. A send the browser refused itself (its
// own counter never counted it) is its own defect and is only counted, as a figure.
TEST_F(LinkBrowser, TheBrowsersFirstMessageReachesEveryNewLink)
{
    // The fixture's link stays unused: every round makes its own.
    browser->onLine(nullptr);
    link.reset();

    const int rounds = firstMessageRounds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(45);
    int done = 0;
    int refused = 0;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round)
    {
        Recorder r; // outlives the round's link, which calls into it
        r.relay = [this](const std::string& payload) { browser->send({{"payload", json::parse(payload)}}); };
        auto gone = std::make_shared<LinkGone>();
        auto l = makeLink(gone, kBrowserSocket, true, localInfo(kLinkSocket, kTransportUdp), std::vector<std::string>{},
                          r.callbacks(kBrowserSocket));
        relayPageTo(l);
        const int opensBefore = countOf(*browser, "open", "control-channel");
        l->start();
        if (!waitFor([&] { return countOf(*browser, "open", "control-channel") > opensBefore; },
                     std::chrono::seconds(60)))
        {
            browser->onLine(nullptr);
            releaseLink(l, *gone);
            FAIL() << "round " << round << ": the control channel did not open in the browser";
        }
        if (!waitFor([&] { return l->remoteMidiSlave(); }, std::chrono::seconds(10)))
        {
            const json stats = pageStats();
            if (browserRefused(stats))
                ++refused;
            else
                ADD_FAILURE() << "round " << round << ": the browser took its latency ping but the link never got it; page "
                              << stats.dump();
        }
        ++done;

        // The link goes first, so that nothing of it reaches the page after the reset.
        browser->onLine(nullptr);
        releaseLink(l, *gone);
        browser->send({{"cmd", "reset"}});
    }
    std::cerr << "first message: " << done << " links, " << refused << " first sends refused by the browser itself\n";
    EXPECT_GT(done, 0);
    expectNoErrors();
}

// The page announces 44100 Hz, its capture rate, while its track carries 48 kHz audio as every
// browser's does: a link hears its tone at its pitch whichever side offers, on the track's own
// transport and as track audio on a data-channel link.
struct BrowserToneCase
{
    const char* name;
    bool linkOffers;
    const char* transport;
};

class LinkBrowserTrack : public LinkBrowser, public ::testing::WithParamInterface<BrowserToneCase>
{
};

TEST_P(LinkBrowserTrack, TheBrowsersTrackToneIsHeardAtItsPitch)
{
    const auto& c = GetParam();
    constexpr double tone = 660.0;
    constexpr int linkRate = 48000;
    browser->send({{"cmd", "audio"}, {"contextRate", kBrowserRate}});
    browser->send({{"cmd", "tone"}, {"freq", tone}});
    remakeLink(c.linkOffers, c.transport, linkRate);
    link->start();
    if (!c.linkOffers)
        browser->send({{"cmd", "offer"}});
    ASSERT_TRUE(waitFor([&] { return rec.saw("peer captures at 44100 Hz"); }, std::chrono::seconds(60)));
    // Two seconds of the browser's audio past the first half second, which settles.
    const std::size_t settle = linkRate / 2;
    const std::size_t wanted = settle + 2 * linkRate;
    ASSERT_TRUE(waitFor([&] { return rec.audioFrames("audio-channel") >= wanted; }, std::chrono::seconds(60)))
        << "heard " << rec.audioFrames("audio-channel") << " frames of the browser's track";
    auto heard = rec.audio("audio-channel");
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(settle));
    EXPECT_NEAR(quorvanta::testing::crossingFrequency(heard, 0, linkRate), tone, 1.0);
    EXPECT_GT(toneAmplitude(heard, tone, linkRate), 0.2);
    expectNoErrors();
}

INSTANTIATE_TEST_SUITE_P(Roles, LinkBrowserTrack,
                         ::testing::Values(BrowserToneCase{"LinkOffersOnTheTrack", true, kTransportNativeRtp},
                                           BrowserToneCase{"LinkAnswersOnTheTrack", false, kTransportNativeRtp},
                                           BrowserToneCase{"LinkOffersOnADataChannelLink", true, kTransportUdp},
                                           BrowserToneCase{"LinkAnswersOnADataChannelLink", false, kTransportUdp}),
                         [](const auto& param) { return std::string(param.param.name); });

// A link whose host runs at 44100 Hz sends through the engine's encoder pool: the page, at
// 48 kHz, hears the tone at its pitch.
TEST_F(LinkBrowser, A44100HzLinksTrackToneIsHeardAtItsPitchInThePage)
{
    constexpr double tone = 997.0;
    constexpr int linkRate = 44100;
    remakeLink(true, kTransportNativeRtp, linkRate);
    link->start();
    ASSERT_TRUE(browser->waitFor(ChildPeer::event("track"), std::chrono::seconds(60))) << "no track in the page";
    ASSERT_TRUE(waitFor([&] { return rec.saw("RTP track '0' OPEN"); }, std::chrono::seconds(60)));

    EncoderPool pool;
    pool.send = [this](const EncoderPool::Key&, const std::vector<std::string>&, const std::uint8_t* data,
                       std::size_t length) { link->sendRtpAudio(data, length); };
    pool.assign(kBrowserSocket, EncoderPool::kRtpFrameSamples, true, quorvanta::kQualityHigh);
    pool.setHostRate(linkRate);
    // Host blocks of 441 frames every 10 ms, paced as a host delivers them; the page measures
    // after two seconds, while the tone still plays.
    Sine sine(tone, linkRate);
    const auto begin = std::chrono::steady_clock::now();
    const int blocks = 300;
    for (int i = 0; i < blocks; ++i)
    {
        const auto planar = sine.next(linkRate / 100);
        pool.encodeAndSend(planar.data(), planar.data() + linkRate / 100, linkRate / 100);
        if (i == 200)
            browser->send({{"cmd", "measure"}});
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (i + 1)));
    }
    const auto measured = browser->waitFor(ChildPeer::event("measured"), std::chrono::seconds(20));
    ASSERT_TRUE(measured) << "the page did not measure";
    EXPECT_EQ((*measured)["rate"], 48000);
    EXPECT_GT((*measured)["packetsReceived"].get<int>(), 50);
    EXPECT_GT((*measured)["peak"].get<double>(), 0.2);
    EXPECT_NEAR((*measured)["freq"].get<double>(), tone, 2.0);
    expectNoErrors();
}

} // namespace

// A member that lost its link to a browser cannot rebuild that one link by offering a new one:
// the room protocol hands a new offer from a known member to the connection the page already
// holds, and a browser does not take a new connection's offer there. Whichever side made the
// first link, the page keeps its connection and the new link's channels never open, so the
// engine rebuilds a lost link by joining the room again, which every member of the protocol
// speaks.
class LinkBrowserRebuild : public LinkBrowser, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LinkBrowserRebuild, ANewLinksOfferIsNotTakenByAPageThatHoldsTheLostOne)
{
    const bool pageOfferedFirst = GetParam();
    remakeLink(!pageOfferedFirst, kTransportUdp, 48000);
    link->start();
    if (pageOfferedFirst)
        browser->send({{"cmd", "offer"}});
    ASSERT_TRUE(browser->waitFor(ChildPeer::event("open", "control-channel"), std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return rec.saw("control channel OPEN"); }, std::chrono::seconds(60)));

    // The lost link says nothing more to the page, as over a dead path; a new one offers.
    Recorder second;
    second.relay = rec.relay;
    browser->onLine(nullptr); // what the page says now goes to the new link only
    auto gone = std::make_shared<LinkGone>();
    auto rebuilt = makeLink(gone, kBrowserSocket, true, localInfo(kLinkSocket, kTransportUdp),
                            std::vector<std::string>{}, second.callbacks(kBrowserSocket));
    relayPageTo(rebuilt);
    const int opensBefore = countOf(*browser, "open", "control-channel");
    rebuilt->start();
    const bool taken = waitFor([&] { return second.saw("control channel OPEN"); }, std::chrono::seconds(20));
    std::string errors;
    for (const auto& j : browser->allLines())
        if (j.value("event", "") == "error")
            errors += j.dump() + "\n";
    std::cerr << "rebuilt link " << (taken ? "taken" : "not taken") << "; page opens "
              << countOf(*browser, "open", "control-channel") - opensBefore << "; page errors:\n"
              << errors;
    browser->onLine(nullptr);
    releaseLink(rebuilt, *gone);
    EXPECT_FALSE(taken);
}

INSTANTIATE_TEST_SUITE_P(WhoOfferedFirst, LinkBrowserRebuild, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? std::string("PageOffered") : std::string("LinkOffered"); });
