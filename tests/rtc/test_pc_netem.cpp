// Loss and delay: two rtc_peer_tool processes in two namespaces of the test's own, joined by
// a veth pair with netem (5 % loss, 20 ms +- 5 ms delay) on both ends.
#include "test_pc_child.h"
#include "test_pc_namespace.h"

#include <gtest/gtest.h>

#include <memory>

using namespace pctest;
using nlohmann::json;

namespace
{

// Each stream sends 400 messages 10 ms apart, so sending takes about 4 s per channel.
constexpr int kMessages = 400;
constexpr int kIntervalMs = 10;
constexpr double kDelayMs = 20;

struct Arrival
{
    std::uint32_t seq;
    double latencyMs;
};

// Decodes a little-endian integer of `bytes` bytes, starting at byte `offset` of a hex string. It
// reads from the highest byte down, doing v = v*256 + byte each step. For example, "0a000000" at
// offset 0 with 4 bytes gives 0, 0, 0, then 10. Too short a string makes substr throw, and a
// non-hex pair makes stoul throw.
std::uint64_t leField(const std::string& hex, int offset, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v * 256 + std::stoul(hex.substr(static_cast<std::size_t>(offset + i) * 2, 2), nullptr, 16);
    return v;
}

std::vector<Arrival> arrivals(ChildPeer& peer, const std::string& label)
{
    std::vector<Arrival> out;
    for (const auto& j : peer.allLines())
    {
        if (j.value("event", "") != "message" || j.value("label", "") != label || !j.contains("binary"))
            continue;
        const std::string hex = j["binary"].get<std::string>();
        // 24 hex characters are the 12 bytes read below: a 4-byte sequence number, then an 8-byte
        // send time.
        if (hex.size() < 24)
            continue;
        const auto seq = static_cast<std::uint32_t>(leField(hex, 0, 4));
        const auto sent = leField(hex, 4, 8);
        const auto at = j["at"].get<std::uint64_t>();
        // Treats both timestamps as nanoseconds and divides by 1e6 to get milliseconds.
        out.push_back({seq, (static_cast<double>(at) - static_cast<double>(sent)) / 1e6});
    }
    return out;
}

class PcNetem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string why = namespaceUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (run("command -v tc") != 0)
            GTEST_SKIP() << "needs tc (iproute2)";
        a = std::make_unique<Namespace>("pcna");
        b = std::make_unique<Namespace>("pcnb");
        ASSERT_TRUE(a->ok && b->ok) << "could not make the namespaces";
        // The pid suffix keeps each name within the kernel's 15-character limit for interface
        // names.
        const std::string va = "qva" + std::to_string(getpid() % 100000);
        const std::string vb = "qvb" + std::to_string(getpid() % 100000);
        // Made inside namespace a, so nothing ever appears in the machine's own namespace.
        ASSERT_EQ(a->exec("ip link add " + va + " type veth peer name " + vb), 0);
        // The far end is moved into b before it gets its address, so each address is set inside
        // the namespace that owns it.
        ASSERT_EQ(a->exec("ip link set " + vb + " netns " + b->name), 0);
        ASSERT_EQ(a->exec("ip addr add 10.77.0.1/24 dev " + va), 0);
        ASSERT_EQ(b->exec("ip addr add 10.77.0.2/24 dev " + vb), 0);
        ASSERT_EQ(a->exec("ip link set " + va + " up"), 0);
        ASSERT_EQ(b->exec("ip link set " + vb + " up"), 0);
        // Applied on both ends, so each direction gets its own loss and delay.
        const std::string netem = " root netem delay 20ms 5ms loss 5%";
        if (a->exec("tc qdisc add dev " + va + netem) != 0 || b->exec("tc qdisc add dev " + vb + netem) != 0)
            GTEST_SKIP() << "netem is not available here (kernel module sch_netem)";
        // Deleting the namespaces removes the veth pair with them.
        sender = std::make_unique<ChildPeer>(
            std::vector<std::string>{"ip", "netns", "exec", a->name, RTC_PEER_TOOL, "--bind", "10.77.0.1"});
        receiver = std::make_unique<ChildPeer>(
            std::vector<std::string>{"ip", "netns", "exec", b->name, RTC_PEER_TOOL, "--bind", "10.77.0.2"});
        // The test itself carries the signalling between the two tools, outside the netem link.
        sender->onLine([this](const json& j) {
            if (j.contains("sdp") || j.contains("candidate"))
                receiver->send(j);
        });
        receiver->onLine([this](const json& j) {
            if (j.contains("sdp") || j.contains("candidate"))
                sender->send(j);
        });
    }

    void TearDown() override
    {
        // Each handler calls the other peer. Clearing both before either is reset keeps a handler
        // from reaching a peer that is already gone.
        if (sender)
            sender->onLine(nullptr);
        if (receiver)
            receiver->onLine(nullptr);
        sender.reset();
        receiver.reset();
        // The namespaces go only after both child processes are released.
        a.reset();
        b.reset();
    }

    std::unique_ptr<Namespace> a, b;
    std::unique_ptr<ChildPeer> sender, receiver;
};

} // namespace

TEST_F(PcNetem, UnorderedChannelNeverStallsAndReliableChannelDeliversInOrder)
{
    // Unordered with no retransmits, so a lost message stays lost and never holds back later ones.
    sender->send({{"cmd", "channel"}, {"label", "midi.clock"}, {"ordered", false}, {"maxRetransmits", 0}});
    sender->send({{"cmd", "channel"}, {"label", "reliable"}, {"ordered", true}});
    for (const char* label : {"midi.clock", "reliable"})
        ASSERT_TRUE(sender->waitFor(ChildPeer::event("open", label), std::chrono::seconds(90))) << label;

    for (const char* label : {"midi.clock", "reliable"})
        sender->send({{"cmd", "stream"}, {"label", label}, {"count", kMessages}, {"intervalMs", kIntervalMs}, {"size", 64}});
    for (const char* label : {"midi.clock", "reliable"})
        ASSERT_TRUE(sender->waitFor(ChildPeer::event("streamed", label), std::chrono::seconds(60)));
    // Everything reliable arrives; wait for it (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms for up to 60 s, because retransmits of lost reliable messages can arrive
    // after the stream has ended.
    while (arrivals(*receiver, "reliable").size() < static_cast<std::size_t>(kMessages) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto reliable = arrivals(*receiver, "reliable");
    // An exact count, so a duplicate delivery fails here as surely as a missing one.
    ASSERT_EQ(reliable.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t i = 0; i < reliable.size(); ++i)
        ASSERT_EQ(reliable[i].seq, i) << "the ordered channel delivers in order";

    const auto unordered = arrivals(*receiver, "midi.clock");
    // At least 320 of 400 must arrive, against an expected loss of about 5 %.
    ASSERT_GE(unordered.size(), static_cast<std::size_t>(kMessages * 80 / 100)) << "about 5 % are lost, not more";
    double worst = 0;
    std::uint32_t highest = 0;
    // Arrivals may come out of order, so this takes the maximum over all of them rather than the
    // last one.
    for (const auto& x : unordered)
    {
        worst = std::max(worst, x.latencyMs);
        highest = std::max(highest, x.seq);
    }
    // One-way delay is 20 ms plus or minus 5 ms. A message held back for a lost one would add at
    // least another round trip, pushing it past 70 ms.
    EXPECT_LE(worst, kDelayMs + 50) << "a message waited behind a lost one";
    // At least 380: the stream reached its end even if some of the last 20 messages were lost.
    EXPECT_GE(highest, static_cast<std::uint32_t>(kMessages - 20)) << "the stream kept flowing to its end";
    std::printf("unordered: %zu of %d arrived, worst one-way %.1f ms; reliable: all %d in order\n", unordered.size(),
                kMessages, worst, kMessages);
}
