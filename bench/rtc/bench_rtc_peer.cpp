// Loopback figures of the WebRTC layer (a plain timing program, not part of the test run):
//  - set-up: from the first createDataChannel to both channels open on both sides;
//  - a stream of 480-byte messages at 400 per second on an unordered channel with no
//    retransmissions: one-way latency (median, 99th percentile, worst) and throughput.
//
//   bench_rtc_peer [setups=10] [messages=4000]

#include "rtc/peer_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Two peer connections in one process, wired back to back: each side's local description and ICE
// candidates go straight to the other, so no signalling server is involved. Only `a` creates
// channels; `b` gets them through onDataChannel.
struct Pair
{
    rtc::PeerConnection a, b;
    std::mutex mutex; // guards incoming
    std::vector<std::shared_ptr<rtc::DataChannel>> incoming;
    // Counts the channels that have opened on b's side. It is raised from the channels' open
    // callbacks and polled by main's wait loops, hence atomic.
    std::atomic<int> openOnB{0};
    // It is read without a lock on every message, so it must be assigned before any channel opens.
    std::function<void(const rtc::Message&)> onMessage; // set before negotiation

    static rtc::Configuration config()
    {
        rtc::Configuration c;
        c.bindAddress = "127.0.0.1";
        return c;
    }

    Pair() : a(config()), b(config())
    {
        // Offer and answer cross directly. Each setRemoteDescription on the far side drives that
        // side's own description back through the other callback.
        a.onLocalDescription([this](const rtc::SessionDescription& d) { b.setRemoteDescription(d); });
        b.onLocalDescription([this](const rtc::SessionDescription& d) { a.setRemoteDescription(d); });
        a.onLocalCandidate([this](const rtc::IceCandidate& c) { b.addRemoteCandidate(c); });
        b.onLocalCandidate([this](const rtc::IceCandidate& c) { a.addRemoteCandidate(c); });
        // b keeps a reference to every incoming channel in `incoming` for the Pair's lifetime. Its
        // callbacks capture `this`, so they rely on the Pair outliving the connections.
        b.onDataChannel([this](std::shared_ptr<rtc::DataChannel> c) {
            c->onOpen([this] { ++openOnB; });
            c->onMessage([this](const rtc::Message& m) {
                if (onMessage)
                    onMessage(m);
            });
            std::lock_guard<std::mutex> lock(mutex);
            incoming.push_back(std::move(c));
        });
    }
    // Both connections are closed before the members are destroyed, while the callbacks' `this` is
    // still valid.
    ~Pair()
    {
        a.close();
        b.close();
    }
};

// Polls every 200 µs and gives up with false only once the deadline has passed.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    const auto deadline = Clock::now() + timeout;
    while (!cond())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Nearest rank with rounding. With 10 values and p 0.5, 4.5 + 0.5 gives index 5, the sixth
// smallest. With 4000 values and p 0.99, 3959.01 + 0.5 gives index 3959.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    // At least one set-up, so setupMs is never empty when max_element reads it.
    const int setups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int messages = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 100000) : 4000;

    std::vector<double> setupMs;
    for (int i = 0; i < setups; ++i)
    {
        Pair p;
        // The clock starts before the first createDataChannel, so the figure covers offer, ICE and
        // both channel openings.
        const auto start = Clock::now();
        rtc::DataChannelInit control;
        control.maxRetransmits = 5;
        // The clock channel is unordered with no retransmissions; the control channel allows up to
        // five.
        rtc::DataChannelInit clock;
        clock.ordered = false;
        clock.maxRetransmits = 0;
        auto c1 = p.a.createDataChannel("control-channel", control);
        auto c2 = p.a.createDataChannel("midi.clock", clock);
        // Done only when both channels report open on `a` and both have opened on b.
        if (!waitFor([&] { return c1->isOpen() && c2->isOpen() && p.openOnB == 2; }))
        {
            std::fprintf(stderr, "set-up %d did not finish\n", i);
            return 1;
        }
        setupMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("set-up (offer to both channels open), %d runs: median %.1f ms, worst %.1f ms\n", setups,
                percentile(setupMs, 0.5), *std::max_element(setupMs.begin(), setupMs.end()));

    // A fresh pair, so openOnB counts only the stream's channel, which is why the check below
    // expects 1.
    Pair p;
    std::mutex mutex; // guards latencies
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(messages));
    p.onMessage = [&](const rtc::Message& m) {
        // The first 8 bytes carry the send time as raw steady_clock ticks. The difference divided
        // by 1e6 is milliseconds where steady_clock counts nanoseconds.
        if (m.data.size() < 8)
            return;
        std::int64_t sent = 0;
        std::memcpy(&sent, m.data.data(), 8);
        const auto now = Clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> lock(mutex);
        latencies.push_back(static_cast<double>(now - sent) / 1e6);
    };
    rtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    auto channel = p.a.createDataChannel("audio-channel", init);
    if (!waitFor([&] { return channel->isOpen() && p.openOnB == 1; }))
    {
        std::fprintf(stderr, "the stream's channel did not open\n");
        return 1;
    }
    std::vector<std::uint8_t> msg(480, 0x42);
    int taken = 0;
    const auto start = Clock::now();
    auto next = start;
    // Pacing follows an absolute schedule, 2500 µs apart, so a late send does not push every later
    // one back.
    for (int i = 0; i < messages; ++i)
    {
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(msg.data(), &now, 8);
        // Only sends the channel accepted are counted, and the drain below waits for that many.
        taken += channel->send(msg.data(), msg.size()) ? 1 : 0;
        next += std::chrono::microseconds(2500); // 400 per second
        std::this_thread::sleep_until(next);
    }
    // On an unreliable channel some messages may never arrive. This wait then simply times out
    // after 5 s and its result is ignored.
    waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return latencies.size() >= static_cast<std::size_t>(taken);
    }, std::chrono::seconds(5));
    // The duration includes the drain wait, so the throughput figure spans sending plus draining.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Held to the end so no late message appends to latencies while they are read and printed.
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("480-byte stream at 400/s, unordered, no retransmissions: %d sent, %zu received\n", taken,
                latencies.size());
    std::printf("one-way latency: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99), latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    std::printf("throughput: %.0f messages/s, %.1f kB/s of payload\n", static_cast<double>(latencies.size()) / seconds,
                static_cast<double>(latencies.size()) * 480.0 / seconds / 1000.0);
    return 0;
}
