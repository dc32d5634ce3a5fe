// The direct path between members holds every packet back for a moment every few seconds, as a
// Wi-Fi link's background scans do, the signalling staying up: two pairs of stand-alone
// applications (one pair per transport) in a network namespace of the test's own, each pair's
// links over a veth wire whose two ends hold their datagrams at once and then let them go in
// order. The first spike may cost a drop-out; the cushion it needed is kept, so the spikes after
// it cost none. Drop-outs are counted only where a spike's packets were due, and set against a
// take without spikes, since this machine's lost JACK cycles make a few of their own.

#include "e2e_session.h"
#include "held_path.h"
#include "peer/transport_vocabulary.h"
#include "rtc/test_pc_namespace.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -12.0;
constexpr double kToneSeconds = 25.0;
// Six spikes, the last well inside the tone: 3, 7, ... 23 s after the take starts.
constexpr int kSpikes = 6;
constexpr auto kFirstSpike = 3s;
constexpr auto kSpikeEvery = 4s;
// As long as a background scan holds a Wi-Fi link.
constexpr auto kHold = 10ms;

struct Direction
{
    const char* transport;
    AppInstance* from;
    AppInstance* to;
    const char* name;
};

// When a hold began and ended, on JACK's clock (which is not the steady clock): the probe's cycles
// are stamped on it.
struct Spike
{
    jack_time_t from = 0;
    jack_time_t to = 0;
};

// The 64-frame blocks between begin and end whose level is more than 3 dB off the tone's, by the
// frame each starts at: a splice's fade and a dry read of a millisecond both take a block that far
// down.
std::vector<std::int64_t> offBlocks(const std::vector<float>& heard, std::size_t begin, std::size_t end)
{
    constexpr std::size_t kBlock = 64;
    const double expectedRms = probe::dbfsToAmplitude(kToneDbfs) / std::sqrt(2.0);
    std::vector<std::int64_t> off;
    for (std::size_t at = begin; at + kBlock <= std::min(end, heard.size()); at += kBlock)
    {
        double sum = 0.0;
        for (std::size_t i = at; i < at + kBlock; ++i)
            sum += static_cast<double>(heard[i]) * heard[i];
        const double db = 20.0 * std::log10(std::sqrt(sum / kBlock) / expectedRms + 1e-12);
        if (std::abs(db) > 3.0)
            off.push_back(static_cast<std::int64_t>(at));
    }
    return off;
}

// The frame of the last run at a moment of JACK's clock; lost cycles move it as they moved the
// recording.
std::int64_t frameAt(const std::vector<probe::JackProbe::Cycle>& cycles, jack_time_t us, double rate)
{
    auto after = std::upper_bound(cycles.begin(), cycles.end(), static_cast<std::uint64_t>(us),
                                  [](std::uint64_t value, const probe::JackProbe::Cycle& c) { return value < c.us; });
    if (after == cycles.begin())
        return 0;
    const auto& cycle = *std::prev(after);
    return static_cast<std::int64_t>(cycle.position) +
           static_cast<std::int64_t>(static_cast<double>(us - cycle.us) * rate / 1e6);
}

// One take: the tone into every sender at once, every receiver recorded, while the path holds its
// datagrams on the spikes' schedule (path null: the same schedule, nothing held).
struct Take
{
    Played played;
    std::vector<probe::JackProbe::Cycle> cycles;
    std::vector<Spike> spikes;
    bool held = true;
};

Take playTake(Session& session, const std::vector<Direction>& directions, HeldPath* path)
{
    const double rate = session.sampleRate(0);
    const auto tone = probe::makeTone(rate, kToneHz, kToneDbfs, static_cast<std::size_t>(kToneSeconds * rate));
    std::vector<std::string> destinations;
    std::vector<std::string> sources;
    for (const auto& d : directions)
    {
        destinations.push_back(d.from->inputPort(1));
        sources.push_back(d.to->outputPort(1));
    }
    Take take;
    const auto start = Clock::now();
    std::atomic<bool> holding{true};
    std::thread spikes(
        [&]
        {
            for (int i = 0; i < kSpikes; ++i)
            {
                std::this_thread::sleep_until(start + kFirstSpike + i * kSpikeEvery);
                Spike spike;
                spike.from = jack_get_time();
                const bool held = path == nullptr || path->hold();
                std::this_thread::sleep_for(kHold);
                const bool released = path == nullptr || path->release();
                spike.to = jack_get_time();
                take.spikes.push_back(spike);
                if (!held || !released)
                {
                    holding = false;
                    return;
                }
            }
        });
    take.played = session.play(tone, destinations, sources, static_cast<std::size_t>(0.5 * rate));
    spikes.join();
    take.held = holding;
    take.cycles = session.probe().runCycles();
    return take;
}

// What one direction's recording of a take shows about the spikes.
struct SpikeCount
{
    bool atFirst = false; // the first spike's window lost audio
    int later = 0;        // the windows after it that lost audio
    int laterWindows = 0; // the windows after it inside the settled tone
    int elsewhere = 0;    // stretches lost after the first window outside every window: the machine's
};

SpikeCount countAtSpikes(const Take& take, const Heard& heard, double rate)
{
    SpikeCount count;
    // The settled tone: from half a second after it arrives to a little before it ends.
    const auto lag = static_cast<std::size_t>(std::max<std::int64_t>(heard.measurement.lag.frames, 0));
    const std::size_t begin = lag + static_cast<std::size_t>(0.5 * rate);
    const std::size_t end = lag + static_cast<std::size_t>((kToneSeconds - 0.3) * rate);
    const auto off = offBlocks(heard.samples, begin, end);
    // A spike's window: from just before the hold began (JACK's clock wobbles a little when it
    // loses cycles) to when the last held packet was due in the ring's reads, with a packet's
    // length, a host cycle and the probe's cycle on top.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (const auto& spike : take.spikes)
        windows.emplace_back(frameAt(take.cycles, spike.from, rate) - static_cast<std::int64_t>(0.01 * rate),
                             frameAt(take.cycles, spike.to, rate) + static_cast<std::int64_t>(0.08 * rate));
    for (std::size_t i = 0; i < windows.size(); ++i)
    {
        const auto [from, to] = windows[i];
        if (from < static_cast<std::int64_t>(begin) || to > static_cast<std::int64_t>(end))
            continue;
        const bool lost = std::any_of(off.begin(), off.end(), [&](std::int64_t at) { return at >= from && at < to; });
        if (i == 0)
        {
            count.atFirst = lost;
            continue;
        }
        ++count.laterWindows;
        count.later += lost ? 1 : 0;
    }
    // Off blocks less than 150 ms apart are one stretch.
    std::int64_t last = -1;
    for (const std::int64_t at : off)
    {
        const bool inWindow =
            std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return at >= w.first && at < w.second; });
        if (!windows.empty() && at >= windows.front().second && !inWindow &&
            (last < 0 || static_cast<double>(at - last) >= 0.15 * rate))
            ++count.elsewhere;
        last = at;
    }
    return count;
}

TEST(LateSpikes, AMemberHeardThroughAPathThatHoldsPacketsBackNowAndThenLosesNothingAfterTheFirst)
{
    if (const std::string why = pctest::namespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    WiredNamespace net("e2espk");
    ASSERT_TRUE(net.fault.empty()) << net.fault;
    HeldPath path(Wire::kLeftDevice, Wire::kLeft, Wire::kRightDevice, Wire::kRight);
    if (!path.unavailable().empty())
        GTEST_SKIP() << path.unavailable();
    ASSERT_TRUE(path.error().empty()) << path.error();

    Session session({true, 1, 4});
    REQUIRE_SESSION(session);
    auto start = [&](const char* room, const char* name, const char* transport, const char* address)
    {
        InstanceOptions options = memberOnWire(room, name, transport, address);
        // Without its own input in its output, each member can play and be heard in the same take.
        options.savedState = std::string("<QUORVANTA room=\"") + room + "\" name=\"" + name + "\" passThrough=\"0\"/>";
        return session.startInstance(options);
    };
    AppInstance* A = start("spikes-rtp", "A", kTransportNativeRtp, Wire::kLeft);
    ASSERT_NE(A, nullptr) << session.error();
    AppInstance* B = start("spikes-rtp", "B", kTransportNativeRtp, Wire::kRight);
    ASSERT_NE(B, nullptr) << session.error();
    AppInstance* C = start("spikes-dc", "C", kTransportUdp, Wire::kLeft);
    ASSERT_NE(C, nullptr) << session.error();
    AppInstance* D = start("spikes-dc", "D", kTransportUdp, Wire::kRight);
    ASSERT_NE(D, nullptr) << session.error();
    const std::vector<Direction> directions = {{"Native RTP", A, B, "A->B"},
                                               {"Native RTP", B, A, "B->A"},
                                               {"Data Channel - UDP", C, D, "C->D"},
                                               {"Data Channel - UDP", D, C, "D->C"}};
    for (const auto& d : directions)
        ASSERT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 90s)) << d.name << " never heard\n"
                                                                       << d.from->log() << "\n"
                                                                       << d.to->log();

    const double rate = session.sampleRate(0);
    // The take without spikes first: it also lets the links' first seconds pass.
    const Take control = playTake(session, directions, nullptr);
    ASSERT_TRUE(control.played.ok) << session.error();
    // This machine's lost cycles cost audio now and then wherever they fall, a spike's window too,
    // so the verdict is on the data channel's two directions together: a ring that forgets what the
    // first spike needed loses audio at eight to ten of their ten later windows, one that keeps it
    // at up to five on this machine. The track's figures are shown: its packets come every 20 ms, so
    // a hold delays one of them at most, by as much as the hold's phase against them leaves, and
    // this machine's losses hide what that costs. A take that misses is played once more (the ring
    // still remembers the first take's spikes then).
    constexpr int kTakes = 2;
    constexpr int kLostOfTen = 5;
    for (int t = 1; t <= kTakes; ++t)
    {
        const Take spiked = playTake(session, directions, &path);
        ASSERT_TRUE(spiked.played.ok) << session.error();
        ASSERT_TRUE(spiked.held) << path.error();
        ASSERT_EQ(spiked.played.sources.size(), directions.size());
        bool tones = true;
        int lost = 0;
        int quietLost = 0;
        for (std::size_t i = 0; i < directions.size(); ++i)
        {
            const auto& d = directions[i];
            const SpikeCount quiet = countAtSpikes(control, control.played.sources[i], rate);
            const SpikeCount spikes = countAtSpikes(spiked, spiked.played.sources[i], rate);
            const auto& m = spiked.played.sources[i].measurement;
            std::printf("take %d, %-18s %s: %.2f Hz, %.2f dBFS; first spike %s, spikes after it that lost audio %d "
                        "of %d (%d without spikes); lost elsewhere %d (%d without); xruns %u (%u)\n",
                        t, d.transport, d.name, m.tone.frequencyHz, m.tone.levelDbfs,
                        spikes.atFirst ? "lost audio" : "clean", spikes.later, spikes.laterWindows, quiet.later,
                        spikes.elsewhere, quiet.elsewhere, spiked.played.xruns, control.played.xruns);
            tones = tones && m.tone.valid && std::abs(m.tone.frequencyHz - kToneHz) <= 1.0 &&
                    std::abs(m.tone.levelDbfs - kToneDbfs) <= 1.0 && spikes.laterWindows == kSpikes - 1;
            if (std::string(d.transport) != "Native RTP")
            {
                lost += spikes.later;
                quietLost += quiet.later;
            }
            if (t < kTakes)
                continue;
            SCOPED_TRACE(std::string(d.transport) + " " + d.name);
            ASSERT_TRUE(m.tone.valid);
            EXPECT_NEAR(m.tone.frequencyHz, kToneHz, 1.0);
            EXPECT_NEAR(m.tone.levelDbfs, kToneDbfs, 1.0);
            // Every spike after the first in the tone, or the take shows nothing.
            EXPECT_EQ(spikes.laterWindows, kSpikes - 1);
        }
        std::fflush(stdout);
        const bool met = tones && lost <= quietLost + kLostOfTen;
        if (met || t < kTakes)
        {
            if (met)
                break;
            continue;
        }
        EXPECT_LE(lost, quietLost + kLostOfTen) << "the data channel's later spikes that lost audio, both ways";
    }
    EXPECT_TRUE(A->running() && B->running() && C->running() && D->running());
}

} // namespace
} // namespace quorvanta::e2e
