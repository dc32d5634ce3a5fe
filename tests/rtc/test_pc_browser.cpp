// Interop with a real browser: headless Chromium (driven by tests/browser/driver.js) and
// rtc_peer_tool, both inside a loopback-only network namespace that the test makes.
#include "test_pc_child.h"
#include "test_pc_namespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace pctest;
using nlohmann::json;

namespace
{


// Lines carrying an "sdp" or a "candidate" are signalling, which the fixture forwards to the other
// child; every other event stays with the child that printed it.
bool isSignal(const json& j) { return j.contains("sdp") || j.contains("candidate"); }

bool stateIs(const json& j, const char* state)
{
    // j.value falls back to "" when a key is missing, so a line without "event" or "state" never
    // matches and never throws.
    return j.value("event", "") == "state" && j.value("state", "") == state;
}

std::function<bool(const json&)> message(const std::string& label, const std::string& key, const std::string& value)
{
    // The lambda captures by value, so the predicate stays usable after its arguments are gone.
    // key picks the payload field, "text" or "binary", and value must equal it exactly.
    return [=](const json& j) {
        return j.value("event", "") == "message" && j.value("label", "") == label && j.value(key, "") == value;
    };
}

// Highest sequence number (u32 LE at the front of a binary message) seen on a channel, and how many.
std::pair<long, int> streamSeen(ChildPeer& peer, const std::string& label)
{
    // With no matching message, highest stays -1 and count 0, so every check in waitForCount
    // fails.
    long highest = -1;
    int count = 0;
    for (const auto& j : peer.allLines())
    {
        if (j.value("event", "") != "message" || j.value("label", "") != label || !j.contains("binary"))
            continue;
        const std::string hex = j["binary"].get<std::string>();
        // A payload shorter than 8 hex characters cannot hold the 4-byte number and is neither
        // read nor counted.
        if (hex.size() < 8)
            continue;
        long seq = 0;
        // Bytes are read from the fourth down to the first, so the first byte ends up least
        // significant. For example, "2a010000…" gives 0, then 0, then 1, then 1*256+0x2a = 298.
        for (int i = 3; i >= 0; --i)
            seq = seq * 256 + std::stol(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
        highest = std::max(highest, seq);
        ++count;
    }
    return {highest, count};
}

// At least `count` stream messages arrived on label, the last ones among them.
bool waitForCount(ChildPeer& peer, const std::string& label, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        const auto [highest, seen] = streamSeen(peer, label);
        // Both conditions must hold. With count 290 and 300 streamed, at least 290 messages must
        // have arrived and one of them must be numbered 290 or higher, so up to 10 may be lost on
        // a lossy channel.
        if (seen >= count && highest >= count)
            return true;
        // After 30 s the counts are reported. Returning false lets the caller's ASSERT_TRUE stop
        // the test.
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << label << ": " << seen << " messages, highest " << highest;
            return false;
        }
        // Each poll rescans every line collected so far, because streamSeen keeps no state between
        // calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class PcBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // When the test skips here, ns, browser and layer stay null, which is why TearDown checks
        // them.
        if (const std::string why = browserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        // The namespace comes first because both children are started inside it through "ip netns
        // exec".
        ns = std::make_unique<Namespace>("pcbr");
        ASSERT_TRUE(ns->ok) << "could not make the network namespace";
        browser = std::make_unique<ChildPeer>(
            std::vector<std::string>{"ip", "netns", "exec", ns->name, "node", kBrowserDir + "/driver.js"});
        layer = std::make_unique<ChildPeer>(
            std::vector<std::string>{"ip", "netns", "exec", ns->name, RTC_PEER_TOOL, "--bind", "127.0.0.1"});
        // Signalling goes straight across.
        browser->onLine([this](const json& j) {
            if (isSignal(j))
                layer->send(j);
        });
        layer->onLine([this](const json& j) {
            if (isSignal(j))
                browser->send(j);
        });
        // The browser gets 90 s to report ready, which is longer than the 60 s default of waitFor.
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("ready"), std::chrono::seconds(90)))
            << "the browser did not start";
    }

    void TearDown() override
    {
        // The handlers are cleared first. A reader thread still running in one child could
        // otherwise forward a line to the other child while that child is being destroyed.
        if (browser)
            browser->onLine(nullptr);
        if (layer)
            layer->onLine(nullptr);
        // Both children go before the namespace they run in.
        layer.reset();
        browser.reset();
        ns.reset();
    }

    void expectNoErrors()
    {
        // Every collected line of both children is checked, and each "error" event fails with its
        // line dumped. Unparsable output was stored as "noise", so it does not count as an error.
        for (auto* peer : {browser.get(), layer.get()})
            for (const auto& j : peer->allLines())
                EXPECT_NE(j.value("event", ""), "error") << j.dump();
    }

    std::unique_ptr<Namespace> ns;
    std::unique_ptr<ChildPeer> browser;
    std::unique_ptr<ChildPeer> layer;
};

} // namespace

TEST_F(PcBrowser, LayerOffersAndTheBrowserAnswers)
{
    // The browser echoes what it receives, so each message the layer sends should come back to the
    // layer.
    browser->send({{"cmd", "echo"}});
    layer->send({{"cmd", "channel"}, {"label", "control-channel"}, {"ordered", true}, {"maxRetransmits", 5}});
    layer->send({{"cmd", "channel"}, {"label", "midi.clock"}, {"ordered", false}, {"maxRetransmits", 0}});
    layer->send({{"cmd", "channel"}, {"label", "audio-channel"}, {"ordered", true}, {"maxRetransmits", 2}});
    for (const char* label : {"control-channel", "midi.clock", "audio-channel"})
    {
        SCOPED_TRACE(label);
        ASSERT_TRUE(layer->waitFor(ChildPeer::event("open", label)));
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("open", label)));
    }
    // The browser's "channel" event shows the settings as the browser received them. It checks
    // that unordered delivery and zero retransmissions survived negotiation.
    const auto clock = browser->waitFor(ChildPeer::event("channel", "midi.clock"));
    ASSERT_TRUE(clock);
    EXPECT_FALSE((*clock)["ordered"].get<bool>());
    EXPECT_EQ((*clock)["maxRetransmits"].get<int>(), 0);
    EXPECT_EQ((*browser->waitFor(ChildPeer::event("channel", "audio-channel")))["maxRetransmits"].get<int>(), 2);
    EXPECT_TRUE(browser->waitFor([](const json& j) { return stateIs(j, "connected"); }));

    // Layer -> browser -> echo -> layer, text and binary.
    layer->send({{"cmd", "send"}, {"label", "control-channel"}, {"text", "hello browser"}});
    layer->send({{"cmd", "send"}, {"label", "audio-channel"}, {"binary", "00ff10e2"}});
    EXPECT_TRUE(browser->waitFor(message("control-channel", "text", "hello browser")));
    // The layer seeing its own text proves the browser's echo completed the round trip.
    EXPECT_TRUE(layer->waitFor(message("control-channel", "text", "hello browser")));
    EXPECT_TRUE(layer->waitFor(message("audio-channel", "binary", "00ff10e2")));
    // Browser -> layer.
    browser->send({{"cmd", "send"}, {"label", "control-channel"}, {"text", "hello layer"}});
    EXPECT_TRUE(layer->waitFor(message("control-channel", "text", "hello layer")));

    // The unordered zero-retransmission channel keeps flowing.
    layer->send({{"cmd", "stream"}, {"label", "midi.clock"}, {"count", 300}, {"intervalMs", 5}, {"size", 16}});
    // "streamed" from the sender only means all 300 messages went out. Arrival is checked
    // separately on the receiver, with room for a few losses.
    ASSERT_TRUE(layer->waitFor(ChildPeer::event("streamed", "midi.clock")));
    ASSERT_TRUE(waitForCount(*browser, "midi.clock", 290));
    expectNoErrors();

    // Closing the layer's side reaches the browser.
    layer->send({{"cmd", "closeChannel"}, {"label", "audio-channel"}});
    EXPECT_TRUE(browser->waitFor(ChildPeer::event("closed", "audio-channel")));
}

TEST_F(PcBrowser, BrowserOffersWithAudioAndTheLayerAnswers)
{
    // The roles are reversed: the layer echoes, and the browser offers audio together with two
    // channels.
    layer->send({{"cmd", "echo"}});
    browser->send({{"cmd", "audio"}});
    browser->send({{"cmd", "channel"}, {"label", "control-channel"}, {"ordered", true}, {"maxRetransmits", 5}});
    browser->send({{"cmd", "channel"}, {"label", "midi.clock"}, {"ordered", false}, {"maxRetransmits", 0}});
    browser->send({{"cmd", "offer"}});
    const auto answer = layer->waitFor([](const json& j) { return j.value("type", "") == "answer"; });
    ASSERT_TRUE(answer) << "the layer made no answer";
    const std::string sdp = (*answer)["sdp"].get<std::string>();
    // In SDP, an m-line with port 0 is a declined media section, so the layer must refuse the
    // audio while accepting the channels.
    EXPECT_NE(sdp.find("m=audio 0 "), std::string::npos) << "the audio section is declined: " << sdp;
    // If either section is missing, find returns npos, and the comparison then fails or misleads
    // instead of throwing.
    EXPECT_LT(sdp.find("m=audio"), sdp.find("m=application")) << "sections in the offer's order";
    for (const char* label : {"control-channel", "midi.clock"})
    {
        SCOPED_TRACE(label);
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("open", label)));
        ASSERT_TRUE(layer->waitFor(ChildPeer::event("open", label)));
    }
    EXPECT_TRUE(browser->waitFor([](const json& j) { return stateIs(j, "connected"); }));
    browser->send({{"cmd", "send"}, {"label", "control-channel"}, {"text", "from the browser"}});
    browser->send({{"cmd", "send"}, {"label", "control-channel"}, {"binary", "0102030405"}});
    EXPECT_TRUE(layer->waitFor(message("control-channel", "text", "from the browser")));
    // The browser's own copy of the text arrives only through the layer's echo.
    EXPECT_TRUE(browser->waitFor(message("control-channel", "text", "from the browser"))) << "the layer's echo";
    EXPECT_TRUE(browser->waitFor(message("control-channel", "binary", "0102030405")));

    browser->send({{"cmd", "stream"}, {"label", "midi.clock"}, {"count", 300}, {"intervalMs", 5}, {"size", 16}});
    ASSERT_TRUE(browser->waitFor(ChildPeer::event("streamed", "midi.clock")));
    ASSERT_TRUE(waitForCount(*layer, "midi.clock", 290));
    expectNoErrors();
}

// The layer keeps consent from what the browser sends; an idle link past the consent timeout
// must still be one the browser keeps answering, both ways.
TEST_F(PcBrowser, AnIdleLinkOutlastsTheConsentTimeout)
{
    browser->send({{"cmd", "echo"}});
    layer->send({{"cmd", "channel"}, {"label", "control-channel"}, {"ordered", true}, {"maxRetransmits", 5}});
    ASSERT_TRUE(layer->waitFor(ChildPeer::event("open", "control-channel")));
    ASSERT_TRUE(browser->waitFor([](const json& j) { return stateIs(j, "connected"); }));
    // The link stays idle for 35 s, past the consent timeout, with no application data in either
    // direction.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    // Any "disconnected" or "failed" state seen while the link was idle fails the test.
    for (auto* peer : {browser.get(), layer.get()})
        for (const auto& j : peer->allLines())
            EXPECT_FALSE(stateIs(j, "disconnected") || stateIs(j, "failed")) << j.dump();
    // After the idle period, one message must still make the full echo round trip.
    layer->send({{"cmd", "send"}, {"label", "control-channel"}, {"text", "still here"}});
    EXPECT_TRUE(browser->waitFor(message("control-channel", "text", "still here")));
    EXPECT_TRUE(layer->waitFor(message("control-channel", "text", "still here")));
    expectNoErrors();
}
