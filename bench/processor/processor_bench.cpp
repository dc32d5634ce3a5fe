// The processor's audio callback in a busy room, paced like a host at 48 kHz / 128 frames:
// eight members streaming into their rings from a network-like thread, one member leaving and
// coming back every second, the editor's snapshot ten times a second.
//
//   quorvanta_processor_bench [seconds=60] [members=8]
//
// Prints the allocations made on the audio thread after warm-up (must be 0), processBlock's
// p50 / p99 / max against the block period, and the wait for the peers lock taken just before
// each block (the same lock the remote mix takes).

#include "PluginProcessor.h"
#include "common/allocation_count.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double rate = 48000.0;
constexpr int block = 128;
constexpr int packet = 120; // one data-channel frame of a member

double percentileOf(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)))];
}

juce::String memberId(int i)
{
    return "member-" + juce::String(i);
}

// A member's ring, line and record, made outside the lock and swapped in under it.
void addMember(QuorvantaEngine& engine, int i)
{
    auto ring = std::make_unique<AudioRing>();
    ring->prepare(2 * static_cast<int>(rate));
    ring->targetFrames.store(480);
    ring->priming.store(true);
    auto line = std::make_unique<DelayLine>();
    line->prepare(2, rate);
    line->setDelayMs(5.0 + i);
    QuorvantaEngine::PeerInfo record;
    record.socketId = memberId(i);
    record.clientId = "client-" + juce::String(i);
    record.name = "M" + juce::String(i);
    record.gain = 0.8f;
    std::lock_guard<std::mutex> lock(engine.peersMutex);
    engine.rings[memberId(i)] = std::move(ring);
    engine.delays[memberId(i)] = std::move(line);
    engine.peers[memberId(i)] = record;
}

void removeMember(QuorvantaEngine& engine, int i)
{
    std::unique_ptr<AudioRing> ring;
    std::unique_ptr<DelayLine> line;
    {
        std::lock_guard<std::mutex> lock(engine.peersMutex);
        ring = std::move(engine.rings[memberId(i)]);
        engine.rings.erase(memberId(i));
        line = std::move(engine.delays[memberId(i)]);
        engine.delays.erase(memberId(i));
        engine.peers.erase(memberId(i));
    }
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int members = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;

    char pattern[] = "/tmp/quorvanta-processor-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    ::setenv("HOME", pattern, 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const auto home = juce::File(pattern);
    const auto config = home.getChildFile("config.json");
    config.replaceWithText(R"({"signalingHost": "http://127.0.0.1:9", "iceServers": []})");
    ::setenv("QUORVANTA_CONFIG", config.getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<double> blockMs;
    std::vector<double> lockWaitMs;
    {
        QuorvantaAudioProcessor processor;
        auto& engine = *processor.engine;
        processor.setRateAndBufferSizeDetails(rate, block);
        processor.prepareToPlay(rate, block);
        processor.setMonitorDelayMs(20.0);
        for (int i = 0; i < members; ++i)
            addMember(engine, i);

        std::atomic<bool> stop{false};
        // The network side: every member's packets arrive every 2.5 ms, written under the lock.
        std::thread network([&] {
            std::vector<float> left(packet, 0.1f), right(packet, -0.1f);
            const float* channels[] = {left.data(), right.data()};
            auto next = Clock::now();
            while (!stop.load())
            {
                next += std::chrono::microseconds(2500);
                {
                    std::lock_guard<std::mutex> lock(engine.peersMutex);
                    for (auto& entry : engine.rings)
                        entry.second->write(channels, 2, packet);
                }
                std::this_thread::sleep_until(next);
            }
        });
        // The last member leaves and comes back every second; the editor looks ten times a second.
        std::thread churn([&] {
            int tick = 0;
            while (!stop.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)engine.snapshot();
                if (++tick % 10 == 0)
                {
                    removeMember(engine, members - 1);
                    addMember(engine, members - 1);
                }
            }
        });

        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const int blocks = static_cast<int>(seconds * rate / block);
        const int warmUp = 200;
        blockMs.reserve(static_cast<std::size_t>(blocks));
        lockWaitMs.reserve(static_cast<std::size_t>(blocks));
        auto next = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            next += std::chrono::microseconds(static_cast<long>(block * 1.0e6 / rate));
            for (int i = 0; i < block; ++i)
            {
                buffer.setSample(0, i, 0.25f);
                buffer.setSample(1, i, -0.25f);
            }
            allocation_count::arm(b >= warmUp);
            const auto t0 = Clock::now();
            {
                std::lock_guard<std::mutex> lock(engine.peersMutex);
            }
            const auto t1 = Clock::now();
            processor.processBlock(buffer, midi);
            const auto t2 = Clock::now();
            allocation_count::arm(false);
            if (b >= warmUp)
            {
                lockWaitMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                blockMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            }
            std::this_thread::sleep_until(next);
        }
        stop.store(true);
        network.join();
        churn.join();
    }
    home.deleteRecursively();

    const double period = block * 1000.0 / rate;
    std::printf("processor: %d members, %.0f s at 48 kHz / %d frames (block period %.3f ms)\n", members, seconds,
                block, period);
    std::printf("  audio-thread allocations after warm-up: %ld\n", allocation_count::total());
    std::printf("  processBlock ms  p50 %.4f  p99 %.4f  max %.4f  (p99 %.1f %%, max %.1f %% of the period)\n",
                percentileOf(blockMs, 0.5), percentileOf(blockMs, 0.99), percentileOf(blockMs, 1.0),
                100.0 * percentileOf(blockMs, 0.99) / period, 100.0 * percentileOf(blockMs, 1.0) / period);
    std::printf("  peers-lock wait ms  p50 %.4f  p99 %.4f  max %.4f\n", percentileOf(lockWaitMs, 0.5),
                percentileOf(lockWaitMs, 0.99), percentileOf(lockWaitMs, 1.0));
    return allocation_count::total() == 0 ? 0 : 1;
}
