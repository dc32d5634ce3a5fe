// The processor's audio callback in a busy room, paced like a host at 48 kHz / 128 frames: up
// to eight members, each an engine in a child process streaming a tone over a real link on
// loopback through the local signalling server; every second one member leaves and another
// joins, and the editor's snapshot runs ten times a second. Meanwhile the editor's setters
// change the session settings ten times a second, and this participant takes turns: clock
// master of a host transport playing at 120 bpm for a second, then a clock slave that chooses
// a MIDI clock output which takes 500 ms to open (the master plays no received clock, so it
// never asks whether an output is open), and closes it again.
//
//   quorvanta_processor_bench [seconds=60] [members=8]
//
// Prints the allocations made on the audio thread after warm-up (must be 0), processBlock's
// p50 / p99 / max against the block period, and the wait for the peers lock taken just before
// each block (the same lock the remote mix takes), with the count of blocks that waited over
// 0.1 ms and of those that took over half the period. Needs node and the signalling server's
// packages (scripts/setup). quorvanta_scheduler_gaps (bench/scheduler), run just before, shows
// how long the machine itself keeps a real-time thread off its CPU: the floor under these figures.

#include "ClockOutput.h"
#include "PluginProcessor.h"
#include "common/allocation_count.h"
#include "engine/room_test_support.h"
#include "peer/transport_vocabulary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double rate = 48000.0;
constexpr int block = 128;
constexpr const char* roomName = "bench";
constexpr const char* slowOutputName = "Slow MIDI";
constexpr auto slowOpen = std::chrono::milliseconds(500);

double percentileOf(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)))];
}

// One remote member: an engine host with a home of its own, streaming once prepared.
struct Member
{
    explicit Member(const std::string& serverUrl) : home(serverUrl), host(home.path, home.config)
    {
        host.send({{"cmd", "stream"}});
    }
    void join(int i) { host.send({{"cmd", "join"}, {"room", roomName}, {"name", "M" + std::to_string(i)}}); }
    void leave() { host.send({{"cmd", "leave"}}); }

    roomtest::Home home;
    roomtest::EngineHost host;
};

// A MIDI output that takes its time to open, as some drivers do; what it is sent goes nowhere.
class SlowClockOutputs final : public ClockOutputDevices
{
public:
    std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String&) override { return nullptr; }
    std::unique_ptr<ClockOutputDevice> openNamed(const juce::String&) override
    {
        std::this_thread::sleep_for(slowOpen);
        return std::make_unique<Silent>();
    }

private:
    struct Silent final : ClockOutputDevice
    {
        void sendNow(const std::uint8_t*, int) override {}
    };
};

// A host transport that plays at 120 bpm from the first block on, at the audio thread's pace.
class PlayingHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setBpm(120.0);
        info.setPpqPosition(static_cast<double>(frames) * 2.0 / rate);
        return info;
    }
    void advance(int count) { frames += count; }

private:
    std::int64_t frames = 0; // audio thread only
};

std::size_t countOf(QuorvantaEngine& engine, bool rings)
{
    std::lock_guard lock(engine.peersMutex);
    return rings ? engine.rings.size() : engine.links.size();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int members = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 8) : 8;

    const auto why = quorvanta::test::nodeUnavailable();
    if (!why.empty())
    {
        std::fprintf(stderr, "processor bench: %s\n", why.c_str());
        return 2;
    }
    roomtest::RoomServer server;
    if (!server.start())
    {
        std::fprintf(stderr, "processor bench: the signalling server did not start\n");
        return 2;
    }

    char pattern[] = "/tmp/quorvanta-processor-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    ::setenv("HOME", pattern, 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const auto home = juce::File(pattern);
    const auto config = home.getChildFile("config.json");
    config.replaceWithText(
        nlohmann::json{{"signalingHost", server.url()}, {"iceServers", nlohmann::json::array()}}.dump());
    ::setenv("QUORVANTA_CONFIG", config.getFullPathName().toRawUTF8(), 1);
    quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");

    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<double> blockMs;
    std::vector<double> lockWaitMs;
    std::atomic<int> churned{0};
    std::atomic<int> setterCalls{0};
    std::atomic<int> midiOpens{0};
    std::size_t fewestLinks = 0;
    std::size_t mostLinks = 0;
    std::size_t heardAtStart = 0;
    bool realtime = false;
    int result = 0;
    {
        QuorvantaAudioProcessor processor;
        auto& engine = *processor.engine;
        processor.setRateAndBufferSizeDetails(rate, block);
        processor.prepareToPlay(rate, block);
        processor.setMonitorDelayMs(20.0);
        PlayingHead head;
        processor.setPlayHead(&head);
        engine.midiClock.replaceDevices(std::make_unique<SlowClockOutputs>());
        engine.join(roomName, "Bench", quorvanta::Security::Open, "");

        std::vector<std::unique_ptr<Member>> room;
        for (int i = 0; i < members; ++i)
        {
            room.push_back(std::make_unique<Member>(server.url()));
            room.back()->join(i);
        }
        // Every member linked and heard before the clock starts.
        if (!waitUntil([&] { return countOf(engine, true) == static_cast<std::size_t>(members); },
                       std::chrono::seconds(90)))
            std::fprintf(stderr, "processor bench: only %zu of %d members heard before the start\n",
                         countOf(engine, true), members);
        heardAtStart = countOf(engine, true);
        fewestLinks = mostLinks = countOf(engine, false);

        std::atomic<bool> stop{false};
        // Every second the member who left last comes back and the next one leaves; the editor
        // looks ten times a second.
        std::thread churn([&] {
            int tick = 0;
            int out = -1;
            while (!stop.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)engine.snapshot();
                if (++tick % 10 != 0)
                    continue;
                const int next = (tick / 10) % members;
                room[static_cast<std::size_t>(next)]->leave();
                if (out >= 0)
                    room[static_cast<std::size_t>(out)]->join(out);
                out = next;
                churned.fetch_add(1);
            }
        });

        // The editor's setters, each value and back again, one call every 100 ms.
        std::thread setters([&] {
            const std::vector<std::function<void(bool)>> storm{
                [&](bool on) { engine.setQuality(on ? "normal" : "high"); },
                [&](bool on) { engine.setMeasuredInputLatencyMs(on ? 3.0 : -1.0); },
                [&](bool on) { engine.setReorderDepth(on ? 1 : 0); },
                [&](bool on) { engine.setMidiBufferMs(on ? 10.0 : 0.0); },
                [&](bool on) { engine.setRecordExecutive(on); },
                [&](bool on) {
                    engine.setTransport(juce::String::fromUTF8(on ? quorvanta::kTransportUdpV2
                                                                  : engine.config.defaults.transport.c_str()));
                },
            };
            std::size_t call = 0;
            while (!stop.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                storm[call % storm.size()]((call / storm.size()) % 2 == 0);
                ++call;
                setterCalls.fetch_add(1);
            }
        });
        // The slow output chosen (500 ms inside the MIDI lock) and closed again, then a second
        // as clock master.
        std::thread midiOutput([&] {
            while (!stop.load())
            {
                engine.setClockMaster(false);
                engine.setMidiClockOutput(slowOutputName);
                midiOpens.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                engine.setMidiClockOutput({});
                engine.setClockMaster(true);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });

        // A host runs its audio callback at real-time priority; so does this one where it may.
        sched_param param{};
        param.sched_priority = 70;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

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
                std::lock_guard lock(engine.peersMutex);
            }
            const auto t1 = Clock::now();
            processor.processBlock(buffer, midi);
            const auto t2 = Clock::now();
            head.advance(block);
            allocation_count::arm(false);
            if (b >= warmUp)
            {
                lockWaitMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                blockMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            }
            if (b % 375 == 0) // once a second, off the measured span
            {
                const auto links = countOf(engine, false);
                fewestLinks = std::min(fewestLinks, links);
                mostLinks = std::max(mostLinks, links);
            }
            std::this_thread::sleep_until(next);
        }
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        stop.store(true);
        churn.join();
        setters.join();
        midiOutput.join();
        processor.setPlayHead(nullptr);
        engine.leave();
        room.clear();
        if (heardAtStart != static_cast<std::size_t>(members))
            result = 1;
    }
    server.stop();
    home.deleteRecursively();

    const double period = block * 1000.0 / rate;
    std::printf("processor: %d members on real loopback links, %.0f s at 48 kHz / %d frames (block period %.3f ms)%s\n",
                members, seconds, block, period, realtime ? ", audio thread SCHED_FIFO" : "");
    std::printf("  members heard at the start: %zu; links during the run: %zu..%zu; leave+join rounds: %d\n",
                heardAtStart, fewestLinks, mostLinks, churned.load());
    std::printf("  meanwhile: %d setter calls, %d slow MIDI output opens (%lld ms each), between them a second as "
                "clock master at 120 bpm\n",
                setterCalls.load(), midiOpens.load(), static_cast<long long>(slowOpen.count()));
    std::printf("  audio-thread allocations after warm-up: %ld\n", allocation_count::total());
    std::printf("  processBlock ms  p50 %.4f  p99 %.4f  max %.4f  (p99 %.1f %%, max %.1f %% of the period)\n",
                percentileOf(blockMs, 0.5), percentileOf(blockMs, 0.99), percentileOf(blockMs, 1.0),
                100.0 * percentileOf(blockMs, 0.99) / period, 100.0 * percentileOf(blockMs, 1.0) / period);
    std::printf("  peers-lock wait ms  p50 %.4f  p99 %.4f  p99.9 %.4f  max %.4f\n", percentileOf(lockWaitMs, 0.5),
                percentileOf(lockWaitMs, 0.99), percentileOf(lockWaitMs, 0.999), percentileOf(lockWaitMs, 1.0));
    const auto over = [](const std::vector<double>& values, double limit) {
        return std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; });
    };
    std::printf("  of %zu blocks: %ld waited over 0.1 ms for the peers lock (longest %.4f ms), %ld took over half the "
                "period (longest %.4f ms, %.1f %%)\n",
                blockMs.size(), static_cast<long>(over(lockWaitMs, 0.1)), percentileOf(lockWaitMs, 1.0),
                static_cast<long>(over(blockMs, period / 2.0)), percentileOf(blockMs, 1.0),
                100.0 * percentileOf(blockMs, 1.0) / period);
    return allocation_count::total() == 0 ? result : 1;
}
