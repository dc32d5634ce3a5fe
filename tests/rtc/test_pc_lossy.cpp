// Loss and delay without kernel help: two connections on loopback talk through a UDP relay
// of the test's own that drops 5 % of the datagrams and delays the rest by 20 ms +- 5 ms
// (which also reorders them). Each side is told the relay's port instead of the other's.
#include "test_pc_relay.h"
#include "test_pc_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pctest;

namespace
{

struct Arrival
{
    std::uint32_t seq;
    double latencyMs;
};

constexpr int kMessages = 400;
constexpr int kDelayMs = 20;

} // namespace

TEST(PcLossy, UnorderedChannelNeverStallsAndReliableChannelDeliversInOrder)
{
    LossyRelay relay(0.05, kDelayMs, 5);
    // Declared before the connections, so they outlive every handler.
    std::mutex mutex; // guards the two lists
    std::vector<Arrival> unordered, reliable;
    std::vector<std::shared_ptr<rtc::DataChannel>> kept; // network thread only, until closed
    rtc::PeerConnection a(loopbackConfig()), b(loopbackConfig());
    a.onLocalDescription([&](const rtc::SessionDescription& d) { b.setRemoteDescription(d); });
    b.onLocalDescription([&](const rtc::SessionDescription& d) { a.setRemoteDescription(d); });
    a.onLocalCandidate([&](const rtc::IceCandidate& c) {
        if (c.candidate.find(" udp ") == std::string::npos && c.candidate.find(" UDP ") == std::string::npos)
            return;
        std::uint16_t real = 0;
        const std::string out = withPort(c.candidate, relay.portFacingB(), real);
        relay.realA = real;
        b.addRemoteCandidate({out, c.mid});
    });
    b.onLocalCandidate([&](const rtc::IceCandidate& c) {
        if (c.candidate.find(" udp ") == std::string::npos && c.candidate.find(" UDP ") == std::string::npos)
            return;
        std::uint16_t real = 0;
        const std::string out = withPort(c.candidate, relay.portFacingA(), real);
        relay.realB = real;
        a.addRemoteCandidate({out, c.mid});
    });

    b.onDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
        kept.push_back(c);
        const bool isReliable = c->label() == "reliable";
        c->onMessage([&, isReliable](const rtc::Message& m) {
            if (m.data.size() < 12)
                return;
            std::uint32_t seq = 0;
            std::int64_t sent = 0;
            std::memcpy(&seq, m.data.data(), 4);
            std::memcpy(&sent, m.data.data() + 4, 8);
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            std::lock_guard<std::mutex> lock(mutex);
            (isReliable ? reliable : unordered).push_back({seq, static_cast<double>(now - sent) / 1e6});
        });
    });
    rtc::DataChannelInit unreliableInit;
    unreliableInit.ordered = false;
    unreliableInit.maxRetransmits = 0;
    auto fast = a.createDataChannel("midi.clock", unreliableInit);
    auto safe = a.createDataChannel("reliable");
    ASSERT_TRUE(waitFor([&] { return fast->isOpen() && safe->isOpen(); }, std::chrono::seconds(60)));

    std::vector<std::uint8_t> msg(64, 0x33);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 0; seq < kMessages; ++seq)
    {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(msg.data(), &seq, 4);
        std::memcpy(msg.data() + 4, &now, 8);
        fast->send(msg.data(), msg.size());
        EXPECT_TRUE(safe->send(msg.data(), msg.size()));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reliable.size() >= static_cast<std::size_t>(kMessages);
    }, std::chrono::seconds(60))) << "reliable " << reliable.size() << ", unordered " << unordered.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the last delayed datagrams land (not an assertion)

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reliable.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t i = 0; i < reliable.size(); ++i)
        ASSERT_EQ(reliable[i].seq, i) << "the ordered channel delivers in order";
    ASSERT_GE(unordered.size(), static_cast<std::size_t>(kMessages * 80 / 100)) << "about 5 % are lost, not more";
    // Waiting behind a lost message holds the next few after each loss (at 5 % loss, 7-9 % of all
    // messages late when measured); a busy machine's scheduling hiccup delays only a handful.
    double worst = 0;
    std::uint32_t highest = 0;
    int late = 0;
    for (const auto& x : unordered)
    {
        worst = std::max(worst, x.latencyMs);
        highest = std::max(highest, x.seq);
        if (x.latencyMs > kDelayMs + 50)
            ++late;
    }
    EXPECT_LE(late, kMessages / 20) << "messages waited behind lost ones (worst " << worst << " ms)";
    EXPECT_GE(highest, static_cast<std::uint32_t>(kMessages - 20));
    std::printf("unordered: %zu of %d arrived, %d late, worst one-way %.1f ms; reliable: all %d in order\n",
                unordered.size(), kMessages, late, worst, kMessages);
    a.close();
    b.close();
}
