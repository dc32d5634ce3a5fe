// Cost of the engine's audio parts.
// - DelayLine::process and AudioRing write + readAdding per sample, with the number of heap
//   allocations the audio-thread side made after prepare ("allocs", counted by a malloc hook;
//   anything but 0 fails the benchmark).
// - The same fed as the engine feeds it (each packet noted with its arrival, bursts of a sender at
//   1024 frames, reads timed, the once-a-second look on), and the frames a track member's late
//   packets cost at every spike after the first ("lost_after_first": frames lacked and trimmed).
// - EncoderPool::encodeAndSend per 20 ms captured block against the number of members, all in
//   one bucket or split over the data-channel and RTP buckets; "rt_percent" is the block's CPU
//   time as a share of its 20 ms.
// - The same at a host rate, whose track bucket is fed the capture converted to 48 kHz, with the
//   allocations per block once the converters are sized ("allocs_per_block": the conversion adds
//   none, so a rate off 48 kHz shows what 48 kHz shows).
#include "AudioRing.h"
#include "DelayLine.h"
#include "EncoderPool.h"
#include "common/allocation_count.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

std::vector<float> tone(int frames, double frequency)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * i / kRate));
    return v;
}

// Each iteration is one block of kBlock frames.
void reportPerSample(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(kBlock) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void reportAllocations(benchmark::State& state, long allocations)
{
    state.counters["allocs"] = static_cast<double>(allocations);
    if (allocations != 0)
        state.SkipWithError("the audio-thread side allocated after prepare");
}

// One member's alignment delay on a stereo 128-frame block, gliding all the time.
void BM_DelayLineProcess(benchmark::State& state)
{
    DelayLine line;
    line.prepare(2, kRate);
    auto left = tone(kBlock, 440.0);
    auto right = tone(kBlock, 660.0);
    float* io[] = {left.data(), right.data()};
    long allocations = 0;
    int block = 0;
    {
        allocation_count::Scope count;
        for (auto _ : state)
        {
            if (++block % 400 == 0)
                line.setDelayMs(block % 800 == 0 ? 3.0 : 30.0);
            line.process(io, kBlock);
            benchmark::DoNotOptimize(left.data());
        }
        allocations = count.made();
    }
    reportPerSample(state);
    reportAllocations(state, allocations);
}
BENCHMARK(BM_DelayLineProcess);

// A receive ring as a jitter buffer: one network block written, one audio block read, with the
// trim and fade of automatic catch-up exercised now and then.
void BM_AudioRingWriteRead(benchmark::State& state)
{
    AudioRing ring;
    ring.prepare(96000);
    ring.targetFrames = 960;
    ring.arrivalQuantumFrames = 120;
    ring.priming = true;
    const auto in = tone(kBlock, 440.0);
    const float* input[] = {in.data(), in.data()};
    std::vector<float> outL(kBlock), outR(kBlock);
    float* out[] = {outL.data(), outR.data()};
    for (int i = 0; i < 8; ++i)
        ring.write(input, 2, kBlock);
    long allocations = 0;
    int block = 0;
    {
        allocation_count::Scope count;
        for (auto _ : state)
        {
            ring.write(input, 2, kBlock);
            if (++block % 50 == 0)
                ring.write(input, 2, kBlock); // a burst: the next read trims and fades in
            ring.readAdding(out, 2, kBlock);
            benchmark::DoNotOptimize(outL.data());
        }
        allocations = count.made();
    }
    reportPerSample(state);
    state.counters["splices"] = static_cast<double>(ring.splices.load());
    reportAllocations(state, allocations);
}
BENCHMARK(BM_AudioRingWriteRead);

// A member at 1024 frames on a data channel: bursts of eight or nine packets every 21 ms, noted
// and written as the arrival handler does; our reads of 128 frames as the mix times them.
void BM_AudioRingBurstsAsTheEngineFeedsThem(benchmark::State& state)
{
    AudioRing ring;
    ring.prepare(96000);
    ring.targetFrames = 480;
    ring.arrivalQuantumFrames = 120;
    ring.priming = true;
    ring.refillAfterFrames = 48000;
    const auto in = tone(120, 440.0);
    const float* input[] = {in.data(), in.data()};
    std::vector<float> outL(kBlock), outR(kBlock);
    float* out[] = {outL.data(), outR.data()};
    std::int64_t nowNs = 1'000'000'000;
    std::int64_t read = 0;
    int pending = 0;
    const auto cycle = [&]
    {
        // Every eighth read a host block of the sender's has ended: its packets arrive at once.
        if (++read % 8 == 0)
            for (pending += 1024; pending >= 120; pending -= 120)
            {
                ring.noteArrival(nowNs, 120);
                ring.write(input, 2, 120);
                nowNs += 20'000;
            }
        nowNs += 2'666'667;
        if (ring.startRead(kBlock, nowNs))
            ring.readPlain(out, 2, kBlock);
    };
    for (int i = 0; i < 3000; ++i)
        cycle(); // past priming and the first looks
    const int underrunsBefore = ring.underrunFrames;
    long allocations = 0;
    {
        allocation_count::Scope count;
        for (auto _ : state)
        {
            cycle();
            benchmark::DoNotOptimize(outL.data());
        }
        allocations = count.made();
    }
    reportPerSample(state);
    state.counters["underruns"] = static_cast<double>(ring.underrunFrames - underrunsBefore);
    reportAllocations(state, allocations);
}
BENCHMARK(BM_AudioRingBurstsAsTheEngineFeedsThem);

// A track member (960-frame packets every 20 ms) one of whose packets is held back every few
// seconds, the ones behind it queued in order; eleven spikes, the frames lost from the second on.
// Arguments: our read, the hold in ms, the spikes' period in ms.
void BM_AudioRingLateSpikes(benchmark::State& state)
{
    const int readFrames = static_cast<int>(state.range(0));
    const double holdMs = static_cast<double>(state.range(1));
    const double everyMs = static_cast<double>(state.range(2));
    const double seconds = 11.5 * everyMs / 1000.0;
    std::vector<float> packet(960, 0.5f), outL(static_cast<std::size_t>(readFrames)), outR(outL.size());
    const float* input[] = {packet.data()};
    float* out[] = {outL.data(), outR.data()};
    int lost = 0;
    int splices = 0;
    for (auto _ : state)
    {
        AudioRing ring;
        ring.prepare(96000);
        ring.targetFrames = 960;
        ring.arrivalQuantumFrames = 960;
        ring.priming = true;
        ring.refillAfterFrames = 48000;
        std::vector<std::int64_t> arrivals;
        std::int64_t last = 0;
        double nextSpike = everyMs;
        double secondSpikeMs = -1.0;
        for (int k = 1; k * 20.0 < seconds * 1000.0; ++k)
        {
            double atMs = k * 20.0 + 1.0;
            if (k * 20.0 >= nextSpike)
            {
                atMs += holdMs;
                secondSpikeMs = secondSpikeMs < 0.0 && nextSpike > everyMs ? k * 20.0 : secondSpikeMs;
                nextSpike += everyMs;
            }
            last = std::max(last, static_cast<std::int64_t>(atMs * 1.0e6));
            arrivals.push_back(last);
        }
        std::size_t next = 0;
        int before = -1;
        for (std::int64_t m = 1; m * readFrames < static_cast<std::int64_t>(seconds * kRate); ++m)
        {
            const auto now = m * readFrames * 1'000'000'000 / static_cast<std::int64_t>(kRate);
            for (; next < arrivals.size() && arrivals[next] <= now; ++next)
            {
                ring.noteArrival(arrivals[next], 960);
                ring.write(input, 1, 960);
            }
            if (before < 0 && static_cast<double>(now) / 1.0e6 >= secondSpikeMs - 100.0)
            {
                before = ring.underrunFrames + ring.trimmedFrames;
                splices = ring.splices;
            }
            if (ring.startRead(readFrames, now))
                ring.readPlain(out, 2, readFrames);
        }
        lost = ring.underrunFrames + ring.trimmedFrames - before;
        splices = ring.splices - splices;
        benchmark::DoNotOptimize(lost);
    }
    state.counters["lost_after_first"] = lost;
    state.counters["splices_after_first"] = splices;
}
BENCHMARK(BM_AudioRingLateSpikes)
    ->Args({128, 10, 4000})
    ->Args({64, 10, 2500})
    ->Args({256, 15, 10000})
    ->ArgNames({"read", "hold_ms", "every_ms"})
    ->Unit(benchmark::kMillisecond);

// A lost packet is played by the receiver's concealment when the next comes; a ring without that
// (as it was) only misses the packet.
template <class Ring>
auto concealInto(Ring& ring, const float* const* input, int frames, int) -> decltype(ring.writeConcealed(input, 1, frames))
{
    ring.writeConcealed(input, 1, frames);
}
template <class Ring>
void concealInto(Ring&, const float* const*, int, long)
{
}

// One hiccup, then the fill against a take with nothing done, 3 to 8 s after the last event (the
// latency the hiccup left), and what the ring cut after it. Scenarios: 0, the member's packets held
// back for ms at 5 s and released together (a dry spell at the sender or on the path); 1, our host
// reading nothing for ms at 5 s; 2, both, our host 3 s after the member; 3, one packet lost at 5 s,
// then our host missing ms of reads at 70 s (three of them). Arguments: scenario, ms, our read, the link (0 the
// track at its 20 ms, 1 a data channel at 10 ms).
void BM_AudioRingAfterAHiccup(benchmark::State& state)
{
    const int scenario = static_cast<int>(state.range(0));
    const double ms = static_cast<double>(state.range(1));
    const int readFrames = static_cast<int>(state.range(2));
    const bool track = state.range(3) == 0;
    const int packet = track ? 960 : 120;
    const double lastEvent = scenario == 3 ? 70.0 : scenario == 2 ? 8.0 : 5.0;
    const double seconds = lastEvent + 8.0;
    std::vector<float> samples(4096, 0.5f), outL(static_cast<std::size_t>(readFrames)), outR(outL.size());
    const float* input[] = {samples.data()};
    float* out[] = {outL.data(), outR.data()};
    const auto take = [&](bool hiccup, int& cut)
    {
        AudioRing ring;
        ring.prepare(96000);
        ring.targetFrames = track ? 960 : 480;
        ring.arrivalQuantumFrames = packet;
        ring.priming = true;
        ring.refillAfterFrames = 48000;
        struct Arrival
        {
            std::int64_t atNs;
            int concealed;
        };
        std::vector<Arrival> arrivals;
        std::int64_t last = 0;
        bool held = false, lost = false;
        int concealed = 0;
        std::int64_t pending = 0;
        for (std::int64_t k = 0; k * 128 < static_cast<std::int64_t>(seconds * kRate); ++k)
        {
            const std::int64_t ended = (k + 1) * 128 * 1'000'000'000 / static_cast<std::int64_t>(kRate);
            for (pending += 128; pending >= packet; pending -= packet)
            {
                std::int64_t at = ended + 1'000'000;
                if (hiccup && (scenario == 0 || scenario == 2) && !held && ended >= 5'000'000'000)
                {
                    held = true;
                    at += static_cast<std::int64_t>(ms * 1.0e6);
                }
                if (hiccup && scenario == 3 && !lost && ended >= 5'000'000'000)
                {
                    lost = true;
                    concealed = packet;
                    continue;
                }
                last = std::max(last, at);
                arrivals.push_back({last, concealed});
                concealed = 0;
            }
        }
        const double stallAt = scenario == 1 ? 5.0 : scenario == 2 ? 8.0 : 70.0;
        const bool stalls = hiccup ? scenario != 0 : scenario == 3;
        std::size_t next = 0;
        int trimmedBefore = -1;
        double sum = 0.0;
        int reads = 0;
        for (std::int64_t m = 1; m * readFrames < static_cast<std::int64_t>(seconds * kRate); ++m)
        {
            const auto now = m * readFrames * 1'000'000'000 / static_cast<std::int64_t>(kRate);
            const double at = static_cast<double>(now) / 1.0e9;
            for (; next < arrivals.size() && arrivals[next].atNs <= now; ++next)
            {
                if (arrivals[next].concealed > 0)
                    concealInto(ring, input, arrivals[next].concealed, 0);
                ring.noteArrival(arrivals[next].atNs, packet);
                ring.write(input, 1, packet);
            }
            if (trimmedBefore < 0 && at >= lastEvent)
                trimmedBefore = ring.trimmedFrames;
            if (stalls && at >= stallAt && at < stallAt + ms / 1000.0)
                continue;
            if (at >= lastEvent + 3.0)
            {
                sum += ring.available();
                ++reads;
            }
            if (ring.startRead(readFrames, now))
                ring.readPlain(out, 2, readFrames);
        }
        cut = ring.trimmedFrames - trimmedBefore;
        return reads > 0 ? sum / reads : 0.0;
    };
    double above = 0.0;
    int cut = 0, cleanCut = 0;
    for (auto _ : state)
    {
        above = (take(true, cut) - take(false, cleanCut)) * 1000.0 / kRate;
        benchmark::DoNotOptimize(above);
    }
    state.counters["fill_above_ms"] = above;
    state.counters["cut_after"] = cut;
    state.counters["cut_after_clean"] = cleanCut;
}
BENCHMARK(BM_AudioRingAfterAHiccup)
    ->Args({0, 68, 128, 0})
    ->Args({0, 112, 128, 0})
    ->Args({1, 50, 128, 0})
    ->Args({2, 50, 128, 0})
    ->Args({2, 70, 128, 1})
    ->Args({3, 8, 128, 0})
    ->Args({3, 16, 256, 0})
    ->ArgNames({"scenario", "ms", "read", "dc"})
    ->Unit(benchmark::kMillisecond);

// Encode and send of one 20 ms captured block (960 frames) for `members` members at "high",
// in one data-channel bucket or split over the data-channel and RTP buckets.
void BM_EncodePerCapturedBlock(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    const bool twoBuckets = state.range(1) == 2;
    EncoderPool pool;
    std::vector<std::uint8_t> wire(2048);
    long packets = 0;
    pool.send =
        [&](const EncoderPool::Key&, const std::vector<std::string>& to, const std::uint8_t* data, std::size_t length)
    {
        // Stands in for handing the packet to every member's link.
        for (std::size_t m = 0; m < to.size(); ++m)
            std::copy(data, data + std::min(length, wire.size()), wire.begin());
        ++packets;
    };
    for (int m = 0; m < members; ++m)
    {
        const bool rtp = twoBuckets && m % 2 == 1;
        pool.assign("member-" + std::to_string(m), rtp ? 960 : 120, rtp, "high");
    }
    constexpr int kCapture = 960;
    const auto left = tone(kCapture, 440.0);
    const auto right = tone(kCapture, 660.0);
    for (auto _ : state)
        pool.encodeAndSend(left.data(), right.data(), kCapture);
    state.counters["buckets"] = static_cast<double>(pool.buckets.size());
    state.counters["packets_per_block"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    state.counters["rt_percent"] =
        benchmark::Counter(0.02 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodePerCapturedBlock)
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8}, {1}})
    ->ArgsProduct({{2, 3, 4, 5, 6, 7, 8}, {2}})
    ->ArgNames({"members", "buckets"})
    ->Unit(benchmark::kMicrosecond);

// Encode and send of one 20 ms captured block at a host rate off 48 kHz, into the track's bucket
// (converted first) and a data-channel bucket, after a warm-up that sizes every buffer.
void BM_EncodeAtHostRate(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    EncoderPool pool;
    long packets = 0;
    pool.send = [&](const EncoderPool::Key&, const std::vector<std::string>&, const std::uint8_t*, std::size_t)
    { ++packets; };
    pool.assign("track", 960, true, "high");
    pool.assign("channel", 120, false, "high");
    const int capture = static_cast<int>(rate / 50.0);
    const auto left = tone(capture, 440.0);
    const auto right = tone(capture, 660.0);
    for (int warm = 0; warm < 50; ++warm)
    {
        pool.setHostRate(rate);
        pool.encodeAndSend(left.data(), right.data(), capture);
    }
    long allocations = 0;
    {
        allocation_count::Scope count;
        for (auto _ : state)
        {
            pool.setHostRate(rate); // as the engine thread calls it every pass
            pool.encodeAndSend(left.data(), right.data(), capture);
        }
        allocations = count.made();
    }
    state.counters["packets_per_block"] = static_cast<double>(packets) / static_cast<double>(state.iterations() + 50);
    state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["rt_percent"] =
        benchmark::Counter(0.02 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeAtHostRate)->Arg(44100)->Arg(48000)->Arg(96000)->ArgName("rate")->Unit(benchmark::kMicrosecond);

} // namespace
