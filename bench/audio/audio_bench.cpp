// Per-frame cost of the audio path. The counter "rt_percent" is the CPU time one frame
// takes to process as a percentage of the frame's real-time duration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/audio_receiver.h"
#include "audio/audio_sender.h"
#include "audio/opus_decoder_core.h"
#include "audio/sample_rate_converter.h"
#include "soxr_converter.h"

namespace {

using namespace quorvanta;

// Serves both as the local sample rate and as the divisor that turns a frame count into seconds.
constexpr double kRate = 48000.0;
constexpr int kBitrate = 128000;
constexpr int kComplexity = 5;

// Turns each iteration's CPU time into a percentage of frameSeconds: with 960 frames (0.02 s) and
// 50 µs per iteration, the counter reads 50e-6 / 0.0002 = 0.25.
void setRealTimeRatio(benchmark::State& state, double frameSeconds)
{
    // kIsIterationInvariantRate|kInvert gives CPU seconds per frame; / frameSeconds * 100.
    state.counters["rt_percent"] =
        benchmark::Counter(frameSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// Planar stereo: the first `frames` floats are the left channel at 440 Hz and amplitude 0.5, the
// next `frames` the right at 1250 Hz and 0.3.
std::vector<float> stereoTone(int frames, int offset, double rate)
{
    std::vector<float> planar(2 * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        // Time counts from `offset`, so consecutive frames continue the sine without a phase jump.
        const double t = static_cast<double>(offset + i) / rate;
        planar[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t));
        planar[static_cast<std::size_t>(frames + i)] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 1250.0 * t));
    }
    return planar;
}

// A second of audio as frames, so that the codec sees a moving signal.
std::vector<std::vector<float>> toneFrames(int frames, double rate)
{
    std::vector<std::vector<float>> out;
    // Yields ceil(rate / frames) frames: 50 of 960 or 400 of 120 at 48 kHz.
    for (int offset = 0; offset < static_cast<int>(rate); offset += frames)
        out.push_back(stereoTone(frames, offset, rate));
    return out;
}

std::vector<std::vector<std::uint8_t>> encodedFrames(int frames, bool lossless)
{
    // Uses the same bitrate and complexity as BM_OpusEncode, so the decode and receive benchmarks
    // get the packets that benchmark produces.
    AudioSender sender(frames, 2, 48000, kBitrate, kComplexity, lossless, true);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : toneFrames(frames, kRate))
        out.push_back(*sender.encode(f.data()));
    return out;
}

void BM_OpusEncode(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    AudioSender sender(frames, 2, 48000, kBitrate, kComplexity, false, true);
    const auto input = toneFrames(frames, kRate);
    // Stepping through a second of frames and wrapping keeps the encoder fed with a changing
    // signal rather than one repeated frame.
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.encode(input[i].data()));
        i = (i + 1) % input.size();
    }
    setRealTimeRatio(state, frames / kRate);
}
// 120 and 960 frames are 2.5 ms and 20 ms at 48 kHz.
BENCHMARK(BM_OpusEncode)->Arg(120)->Arg(960);

void BM_OpusDecode(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const auto packets = encodedFrames(frames, false);
    OpusDecoderCore decoder(frames, 2, 48000, kRate, kRate);
    // Room for 1200 frames per channel, more than the largest argument of 960.
    std::vector<float> out(2 * 1200);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i];
        // Only the payload after the frame header goes to the decoder.
        benchmark::DoNotOptimize(decoder.Decode(p.data() + kAudioFrameHeaderBytes, p.size() - kAudioFrameHeaderBytes,
                                                out.data(), 1200));
        i = (i + 1) % packets.size();
    }
    setRealTimeRatio(state, frames / kRate);
}
BENCHMARK(BM_OpusDecode)->Arg(120)->Arg(960);

// The whole receive path of one data-channel frame: parse, reorder, decode, convert.
void BM_ReceiveOpusFrame(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    // A 44100 Hz remote rate makes the receiver convert to kRate as well.
    const double remote = static_cast<double>(state.range(1));
    auto packets = encodedFrames(frames, false);
    // The sink only feeds its arguments to DoNotOptimize, so the delivered audio counts as used.
    AudioReceiver receiver(frames, 2, remote, kRate, 0, [](const float* p, int n, int, int) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(n);
    });
    std::uint32_t seq = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto& f = packets[i];
        // Stamps a rising sequence number, little-endian, into the first four bytes, so the
        // recycled second of packets still reaches the receiver as an advancing stream.
        f[0] = static_cast<std::uint8_t>(seq);
        f[1] = static_cast<std::uint8_t>(seq >> 8);
        f[2] = static_cast<std::uint8_t>(seq >> 16);
        f[3] = static_cast<std::uint8_t>(seq >> 24);
        receiver.onFrame(f.data(), f.size());
        ++seq;
        i = (i + 1) % packets.size();
    }
    // Frame time is taken at the remote rate: 960 frames at 44100 Hz last about 21.8 ms.
    setRealTimeRatio(state, frames / remote);
}
BENCHMARK(BM_ReceiveOpusFrame)->Args({120, 48000})->Args({960, 48000})->Args({120, 44100})->Args({960, 44100});

void BM_PcmPack(benchmark::State& state)
{
    // Lossless is set and bitrate and complexity are zero, with 128-frame blocks.
    AudioSender sender(128, 2, 48000, 0, 0, true, true);
    const auto input = toneFrames(128, kRate);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.encode(input[i].data()));
        i = (i + 1) % input.size();
    }
    setRealTimeRatio(state, 128 / kRate);
}
BENCHMARK(BM_PcmPack);

void BM_PcmUnpack(benchmark::State& state)
{
    const double remote = static_cast<double>(state.range(0));
    auto frames = encodedFrames(128, true);
    AudioReceiver receiver(120, 2, remote, kRate, 0, [](const float* p, int, int, int) { benchmark::DoNotOptimize(p); });
    std::uint32_t seq = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto& f = frames[i];
        f[0] = static_cast<std::uint8_t>(seq);
        f[1] = static_cast<std::uint8_t>(seq >> 8);
        f[2] = static_cast<std::uint8_t>(seq >> 16);
        f[3] = static_cast<std::uint8_t>(seq >> 24);
        receiver.onFrame(f.data(), f.size());
        ++seq;
        i = (i + 1) % frames.size();
    }
    // 128 frames at the remote rate: about 2.9 ms at 44100 Hz.
    setRealTimeRatio(state, 128 / remote);
}
BENCHMARK(BM_PcmUnpack)->Arg(48000)->Arg(44100);

// One channel of conversion, one block per iteration: the block-transform converter the
// path used before ("soxr") beside today's polyphase filter ("polyphase").
template <typename Converter>
void BM_Converter(benchmark::State& state)
{
    const double in = static_cast<double>(state.range(0));
    const double out = static_cast<double>(state.range(1));
    const int block = static_cast<int>(state.range(2));
    // By SoxrConverter's constructor: 960 is the largest input block, 2 the transition band in
    // percent, 136.45 the stop-band attenuation in dB, and true selects linear phase; both
    // converters take these arguments.
    Converter converter(in, out, 960, 2.0, 136.45, true);
    // One second of a 1 kHz sine at the input rate.
    std::vector<double> signal(static_cast<std::size_t>(in));
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / in);
    std::size_t pos = 0;
    for (auto _ : state) {
        const double* ready = nullptr;
        benchmark::DoNotOptimize(converter.process(signal.data() + pos, block, ready));
        pos += static_cast<std::size_t>(block);
        // Restarts so a whole block always fits: at 44100 Hz with 960-sample blocks, pos resets on
        // reaching 43200, so 45 blocks are read per pass.
        if (pos + static_cast<std::size_t>(block) > signal.size())
            pos = 0;
    }
    setRealTimeRatio(state, block / in);
    // CPU time per input sample.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(block) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Both directions between 44.1 and 48 kHz, each with blocks of 120 and 960 samples.
#define CONVERTER_CASES ->Args({44100, 48000, 120})->Args({44100, 48000, 960})->Args({48000, 44100, 120})->Args({48000, 44100, 960})
BENCHMARK_TEMPLATE(BM_Converter, bench::SoxrConverter)->Name("BM_Converter/soxr") CONVERTER_CASES;
BENCHMARK_TEMPLATE(BM_Converter, SampleRateConverter)->Name("BM_Converter/polyphase") CONVERTER_CASES;

// Not a speed figure: start-up and steadiness. latency_ms: single zero samples fed before
// the first output (what the decoder reports), in ms of input; impulse_delay_ms: how long
// after an impulse went in its peak came out (one sample per call); then, fed in blocks of
// the third argument, the worst distance of a call's output from block x ratio after
// start-up (max_jitter), the empty calls after start-up and the largest block.
template <typename Converter>
void BM_ConverterStartUp(benchmark::State& state)
{
    const double in = static_cast<double>(state.range(0));
    const double out = static_cast<double>(state.range(1));
    const int block = static_cast<int>(state.range(2));
    int lenBeforeStart = 0;
    long impulseDelay = 0;
    double maxJitter = 0.0;
    int emptyCalls = 0;
    int largest = 0;
    for (auto _ : state) {
        {
            Converter probe(in, out, 960, 2.0, 136.45, true);
            const double zero = 0.0;
            const double* ready = nullptr;
            lenBeforeStart = 0;
            // The 100000-call cap ends the loop should a converter never produce output.
            while (lenBeforeStart < 100000 && probe.process(&zero, 1, ready) == 0)
                ++lenBeforeStart;
        }
        {
            Converter c(in, out, 960, 2.0, 136.45, true);
            // The impulse goes in at call 5000, well past start-up, and 10000 more calls leave
            // time for its peak to come out.
            const long impulseAt = 5000;
            double peak = 0.0;
            for (long call = 0; call < impulseAt + 10000; ++call) {
                const double x = call == impulseAt ? 1.0 : 0.0;
                const double* ready = nullptr;
                const int m = c.process(&x, 1, ready);
                for (int i = 0; i < m; ++i)
                    if (std::fabs(ready[i]) > peak) {
                        peak = std::fabs(ready[i]);
                        // The delay is counted in single-sample calls, which the counter below
                        // converts to ms at the input rate.
                        impulseDelay = call - impulseAt;
                    }
            }
        }
        {
            Converter c(in, out, 960, 2.0, 136.45, true);
            // A constant 0.25 input, so only the count per call matters, not the values.
            std::vector<double> x(static_cast<std::size_t>(block), 0.25);
            bool started = false;
            maxJitter = 0.0;
            emptyCalls = 0;
            largest = 0;
            for (int b = 0; b < 2000; ++b) {
                const double* ready = nullptr;
                const int m = c.process(x.data(), block, ready);
                if (started) {
                    // The expected count is block × out / in: 120 × 48000 / 44100 ≈ 130.6, so
                    // calls of 130 or 131 give a jitter of about 0.6.
                    maxJitter = std::max(maxJitter, std::fabs(m - block * out / in));
                    emptyCalls += m == 0 ? 1 : 0;
                    largest = std::max(largest, m);
                }
                // Set after the checks, so the first non-empty call counts as start-up and is not
                // scored.
                started = started || m > 0;
            }
        }
    }
    state.counters["latency_ms"] = lenBeforeStart * 1000.0 / in;
    state.counters["impulse_delay_ms"] = static_cast<double>(impulseDelay) * 1000.0 / in;
    state.counters["max_jitter"] = maxJitter;
    state.counters["empty_calls"] = emptyCalls;
    state.counters["largest_block"] = largest;
}
// One iteration, as these counters measure behaviour rather than time.
#define STARTUP_CASES ->Args({44100, 48000, 120})->Args({44100, 48000, 960})->Args({48000, 44100, 120})->Args({48000, 44100, 960})->Iterations(1)
BENCHMARK_TEMPLATE(BM_ConverterStartUp, bench::SoxrConverter)->Name("BM_ConverterStartUp/soxr") STARTUP_CASES;
BENCHMARK_TEMPLATE(BM_ConverterStartUp, SampleRateConverter)->Name("BM_ConverterStartUp/polyphase") STARTUP_CASES;

} // namespace
