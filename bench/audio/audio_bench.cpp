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

namespace {

using namespace quorvanta;

constexpr double kRate = 48000.0;
constexpr int kBitrate = 128000;
constexpr int kComplexity = 5;

void setRealTimeRatio(benchmark::State& state, double frameSeconds)
{
    // kIsIterationInvariantRate|kInvert gives CPU seconds per frame; / frameSeconds * 100.
    state.counters["rt_percent"] =
        benchmark::Counter(frameSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

std::vector<float> stereoTone(int frames, int offset, double rate)
{
    std::vector<float> planar(2 * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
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
    for (int offset = 0; offset < static_cast<int>(rate); offset += frames)
        out.push_back(stereoTone(frames, offset, rate));
    return out;
}

std::vector<std::vector<std::uint8_t>> encodedFrames(int frames, bool lossless)
{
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
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.encode(input[i].data()));
        i = (i + 1) % input.size();
    }
    setRealTimeRatio(state, frames / kRate);
}
BENCHMARK(BM_OpusEncode)->Arg(120)->Arg(960);

void BM_OpusDecode(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const auto packets = encodedFrames(frames, false);
    OpusDecoderCore decoder(frames, 2, 48000, kRate, kRate);
    std::vector<float> out(2 * 1200);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i];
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
    const double remote = static_cast<double>(state.range(1));
    auto packets = encodedFrames(frames, false);
    AudioReceiver receiver(frames, 2, remote, kRate, 0, [](const float* p, int n, int, int) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(n);
    });
    std::uint32_t seq = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto& f = packets[i];
        f[0] = static_cast<std::uint8_t>(seq);
        f[1] = static_cast<std::uint8_t>(seq >> 8);
        f[2] = static_cast<std::uint8_t>(seq >> 16);
        f[3] = static_cast<std::uint8_t>(seq >> 24);
        receiver.onFrame(f.data(), f.size());
        ++seq;
        i = (i + 1) % packets.size();
    }
    setRealTimeRatio(state, frames / remote);
}
BENCHMARK(BM_ReceiveOpusFrame)->Args({120, 48000})->Args({960, 48000})->Args({120, 44100})->Args({960, 44100});

void BM_PcmPack(benchmark::State& state)
{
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
    setRealTimeRatio(state, 128 / remote);
}
BENCHMARK(BM_PcmUnpack)->Arg(48000)->Arg(44100);

// One channel of conversion, one block per iteration.
void BM_Converter(benchmark::State& state)
{
    const double in = static_cast<double>(state.range(0));
    const double out = static_cast<double>(state.range(1));
    const int block = static_cast<int>(state.range(2));
    SampleRateConverter converter(in, out, 960, 2.0, 136.45, true);
    std::vector<double> signal(static_cast<std::size_t>(in));
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / in);
    std::size_t pos = 0;
    for (auto _ : state) {
        const double* ready = nullptr;
        benchmark::DoNotOptimize(converter.process(signal.data() + pos, block, ready));
        pos += static_cast<std::size_t>(block);
        if (pos + static_cast<std::size_t>(block) > signal.size())
            pos = 0;
    }
    setRealTimeRatio(state, block / in);
}
BENCHMARK(BM_Converter)
    ->Args({44100, 48000, 120})
    ->Args({44100, 48000, 960})
    ->Args({48000, 44100, 120})
    ->Args({48000, 44100, 960});

// Not a speed figure: the converter's start-up at 44100 -> 48000 Hz. len_before_start
// is the count of single zero samples fed before the first output (what the decoder
// reports); delay_in_samples is where an impulse at input 0 peaks in the output, in
// output samples, when fed in 120-sample blocks.
void BM_ConverterStartUp(benchmark::State& state)
{
    const double in = static_cast<double>(state.range(0));
    const double out = static_cast<double>(state.range(1));
    int lenBeforeStart = 0;
    long peakAt = -1;
    long firstOutputAfterInput = 0;
    for (auto _ : state) {
        OpusDecoderCore decoder(120, 1, 48000, in, out);
        lenBeforeStart = decoder.GetLenBeforeStart();
        SampleRateConverter converter(in, out, 960, 2.0, 136.45, true);
        std::vector<double> block(120, 0.0);
        long produced = 0, fed = 0;
        double peak = 0.0;
        firstOutputAfterInput = 0;
        for (int b = 0; b < 200; ++b) {
            block.assign(120, 0.0);
            if (b == 0)
                block[0] = 1.0;
            const double* ready = nullptr;
            const int m = converter.process(block.data(), 120, ready);
            fed += 120;
            if (m > 0 && firstOutputAfterInput == 0)
                firstOutputAfterInput = fed;
            for (int i = 0; i < m; ++i)
                if (std::fabs(ready[i]) > peak) {
                    peak = std::fabs(ready[i]);
                    peakAt = produced + i;
                }
            produced += m;
        }
    }
    state.counters["len_before_start"] = lenBeforeStart;
    state.counters["len_before_start_ms"] = lenBeforeStart * 1000.0 / in;
    state.counters["first_output_after_input_samples"] = static_cast<double>(firstOutputAfterInput);
    state.counters["impulse_peak_output_sample"] = static_cast<double>(peakAt);
}
BENCHMARK(BM_ConverterStartUp)->Args({44100, 48000})->Args({48000, 44100})->Iterations(1);

} // namespace
