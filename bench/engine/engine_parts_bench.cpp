// Cost of the engine's audio parts.
// - DelayLine::process and AudioRing write + readAdding per sample, with the number of heap
//   allocations the audio-thread side made after prepare ("allocs", counted by a malloc hook;
//   anything but 0 fails the benchmark).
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
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(kBlock) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(kBlock) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["splices"] = static_cast<double>(ring.splices.load());
    reportAllocations(state, allocations);
}
BENCHMARK(BM_AudioRingWriteRead);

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
