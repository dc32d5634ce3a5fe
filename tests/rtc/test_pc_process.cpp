// Two connections in two processes over loopback: this test and rtc_peer_tool.
#include "test_pc_child.h"
#include "test_pc_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace pctest;
using nlohmann::json;

namespace
{

// One channel setup to test. A maxRetransmits below zero means it is left unset.
struct Mode
{
    const char* label;
    bool ordered;
    int maxRetransmits; // -1: reliable
};

// Seven channels that mix ordering with retransmit limits. The labels must differ, because the
// maps below are keyed by label.
const Mode kModes[] = {
    {"reliable", true, -1},    {"control-channel", true, 5}, {"midi.clock", false, 0}, {"udp-v2", false, 10},
    {"tcp-like-v1", true, 0}, {"tcp-like-v2", true, 2},     {"tcp-like-v3", true, 10},
};

std::vector<std::string> toolCommand() { return {RTC_PEER_TOOL, "--bind", "127.0.0.1"}; }

} // namespace

TEST(PcProcess, WeOfferTheToolAnswersAndEchoesOnEveryMode)
{
    ChildPeer tool(toolCommand());
    ASSERT_TRUE(tool.started());
    tool.send({{"cmd", "echo"}});
    rtc::PeerConnection pc(loopbackConfig());
    wireToChild(pc, tool);
    std::map<std::string, std::unique_ptr<Inbox>> inboxes;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    for (const auto& m : kModes)
    {
        rtc::DataChannelInit init;
        init.ordered = m.ordered;
        if (m.maxRetransmits >= 0)
            init.maxRetransmits = static_cast<unsigned>(m.maxRetransmits);
        inboxes[m.label] = std::make_unique<Inbox>();
        channels[m.label] = pc.createDataChannel(m.label, init);
        // The inbox is attached right after the channel is created, so no echoed message can
        // arrive without a listener.
        inboxes[m.label]->attach(*channels[m.label]);
    }
    for (const auto& m : kModes)
    {
        SCOPED_TRACE(m.label);
        const auto announced = tool.waitFor(ChildPeer::event("channel", m.label));
        ASSERT_TRUE(announced);
        EXPECT_EQ((*announced)["ordered"].get<bool>(), m.ordered);
        EXPECT_EQ(announced->contains("maxRetransmits") ? (*announced)["maxRetransmits"].get<int>() : -1,
                  m.maxRetransmits);
        ASSERT_TRUE(waitFor([&] { return channels[m.label]->isOpen(); }));
        EXPECT_TRUE(channels[m.label]->send(std::string("ping ") + m.label));
        const std::uint8_t bytes[] = {0, 1, 2, 250, 255};
        EXPECT_TRUE(channels[m.label]->send(bytes, sizeof bytes));
    }
    for (const auto& m : kModes)
    {
        SCOPED_TRACE(m.label);
        ASSERT_TRUE(waitFor([&] { return inboxes[m.label]->size() >= 2; })) << "the echo came back";
        bool text = false, binary = false;
        // Unordered channels may return the two echoes in either order, so each message is matched
        // by its kind.
        for (const auto& msg : inboxes[m.label]->copy())
        {
            if (msg.binary)
                binary = msg.data == std::vector<std::uint8_t>{0, 1, 2, 250, 255};
            else
                text = msg.text() == std::string("ping ") + m.label;
        }
        EXPECT_TRUE(text && binary);
        // Also confirms from the tool's own log that it received the binary message.
        EXPECT_TRUE(tool.waitFor([&](const json& j) {
            return j.value("event", "") == "message" && j.value("label", "") == m.label &&
                   j.value("binary", "") == "000102faff";
        }));
    }
    // The tool closes one channel, we close another: both sides see it.
    tool.send({{"cmd", "closeChannel"}, {"label", "reliable"}});
    // A close started by the tool reaches our channel. The next lines check the opposite
    // direction.
    ASSERT_TRUE(waitFor([&] { return inboxes["reliable"]->closed.load(); }));
    channels["udp-v2"]->close();
    ASSERT_TRUE(tool.waitFor(ChildPeer::event("closed", "udp-v2")));
    pc.close();
    ASSERT_TRUE(tool.waitFor([](const json& j) { return j.value("event", "") == "state" && j.value("state", "") == "closed"; }));
}

TEST(PcProcess, TheToolOffersAndWeAnswer)
{
    ChildPeer tool(toolCommand());
    ASSERT_TRUE(tool.started());
    rtc::PeerConnection pc(loopbackConfig());
    Inbox inbox;
    std::mutex mutex;
    std::shared_ptr<rtc::DataChannel> incoming;
    // Set before wiring, so the channel from the tool's offer is always caught. The inbox is
    // attached before the channel is stored.
    pc.onDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
        inbox.attach(*c);
        std::lock_guard<std::mutex> lock(mutex);
        incoming = c;
    });
    wireToChild(pc, tool);
    tool.send({{"cmd", "channel"}, {"label", "control-channel"}, {"ordered", true}, {"maxRetransmits", 5}});
    ASSERT_TRUE(tool.waitFor(ChildPeer::event("open", "control-channel")));
    ASSERT_TRUE(waitFor([&] { return inbox.opened.load(); }));
    // 200000 bytes is more than one UDP datagram can hold, so the message has to be split and
    // reassembled.
    const std::string big(200000, 'z');
    tool.send({{"cmd", "send"}, {"label", "control-channel"}, {"text", "from the tool"}});
    tool.send({{"cmd", "send"}, {"label", "control-channel"}, {"text", big}});
    ASSERT_TRUE(waitFor([&] { return inbox.size() >= 2; }));
    // Comparing by index relies on control-channel being ordered.
    EXPECT_EQ(inbox.copy()[0].text(), "from the tool");
    EXPECT_EQ(inbox.copy()[1].text(), big);
    std::shared_ptr<rtc::DataChannel> c;
    {
        // onDataChannel runs on another thread, so the channel is read under the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        c = incoming;
    }
    EXPECT_TRUE(c->send("from the test"));
    EXPECT_TRUE(tool.waitFor([](const json& j) { return j.value("text", "") == "from the test"; }));
    // Confirms the roles: the tool offered and this side answered.
    EXPECT_EQ(pc.localDescription()->type, "answer");
    tool.send({{"cmd", "close"}});
    ASSERT_TRUE(waitFor([&] { return inbox.closed.load(); })) << "closing the offerer closes our channel";
    pc.close();
}
