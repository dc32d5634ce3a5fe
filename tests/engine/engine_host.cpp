// One session engine in a process of its own, driven by JSON lines; the engine is one per
// process, so a room of several engines is several of these. HOME and QUORVANTA_CONFIG
// come from the parent. A pump thread stands in for the engine thread's reconnect step and
// reports every status change with its time.
//
// With "--hold build" or "--hold release" the first time the engine is about to build a link, or
// to let one go, that step waits until the host quits, and a little after: a host whose engine
// outlived main (a handler still holding it once main returned) says so and ends with
// status 70.
//
// In:  {"cmd":"join","room":R,"name":N,"security":0|1|2,"password":P}   {"cmd":"leave"}
//      {"cmd":"quality","quality":Q}        {"cmd":"gain","clientId":C,"gain":G}
//      {"cmd":"stream"}: prepared at 48 kHz / 128 frames, a tone goes into the capture ring at
//      the pace of an audio callback, so the engine thread sends it to every member
//      {"cmd":"state"}   {"cmd":"saved"}   {"cmd":"quit"}
// Out: {"event":"ready","clientId","log"}   {"event":"status","status","atMs"}
//      {"event":"state","status","socketId","joined","inRoom","peers":[...]}
//      {"event":"saved","entries":{clientId:{...}}}   {"event":"done","cmd"}
//      {"event":"held","step","member"}: the held step is waiting

#include "QuorvantaEngine.h"
#include "support/json_lines_io.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using nlohmann::json;

namespace
{

using quorvanta::test::emitJsonLine;

double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string text(const juce::String& s)
{
    return s.toStdString();
}

json stateOf(QuorvantaEngine& engine)
{
    const auto snap = engine.snapshot();
    json peers = json::array();
    {
        std::lock_guard lock(engine.peersMutex);
        for (const auto& [id, info] : engine.peers)
        {
            const auto link = engine.links.find(id);
            peers.push_back({{"socketId", text(id)},
                             {"clientId", text(info.clientId)},
                             {"name", text(info.name)},
                             {"audioQuality", text(info.audioQuality)},
                             {"listener", info.listener},
                             {"gain", info.gain},
                             {"link", link != engine.links.end()},
                             {"pingMs", link != engine.links.end() ? link->second->pingMs() : -1.0}});
        }
        json linkIds = json::array();
        for (const auto& entry : engine.links)
            linkIds.push_back(text(entry.first));
        return {{"event", "state"},   {"status", text(snap.status)},     {"socketId", text(snap.socketId)},
                {"room", text(snap.room)}, {"joined", engine.joined.load()}, {"inRoom", engine.inRoom.load()},
                {"peers", peers},     {"links", linkIds}};
    }
}

// One step of the engine's, held on the thread that takes it until the host quits.
class StepHold
{
public:
    enum class Phase
    {
        waiting,
        holding,
        passed
    };

    // Before the engine exists.
    void arm(QuorvantaEngine::LinkStep held)
    {
        step = held;
        armed = true;
    }
    bool isArmed() const { return armed; }

    void operator()(QuorvantaEngine::LinkStep seen, const juce::String& member)
    {
        auto expected = Phase::waiting;
        if (!armed || seen != step || !phase.compare_exchange_strong(expected, Phase::holding))
            return;
        emitJsonLine({{"event", "held"},
                      {"step", step == QuorvantaEngine::LinkStep::build ? "build" : "release"},
                      {"member", text(member)}});
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return quitting; });
        }
        // Long enough for a main that does not wait to return and for exit to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        phase.store(Phase::passed);
    }

    void quit()
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
        changed.notify_all();
    }

    bool stillHolding() const { return phase.load() == Phase::holding; }

private:
    QuorvantaEngine::LinkStep step = QuorvantaEngine::LinkStep::build;
    bool armed = false;
    std::atomic<Phase> phase{Phase::waiting};
    std::mutex mutex; // guards quitting
    std::condition_variable changed;
    bool quitting = false;
};

// Made before main, so it goes after the check below.
StepHold gHold;

// Registered before the engine's statics exist, so it runs after they are gone.
extern "C" void reportAnEngineThatOutlivedMain()
{
    if (!gHold.stillHolding())
        return;
    static constexpr char line[] = "engine host: main returned while a handler still held the engine\n";
    [[maybe_unused]] const auto written = ::write(2, line, sizeof line - 1);
    ::_exit(70);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0)
    {
        const bool build = std::strcmp(argv[2], "build") == 0;
        if (!build && std::strcmp(argv[2], "release") != 0)
        {
            std::fprintf(stderr, "usage: engine_host [--hold build|release]\n");
            return 64;
        }
        gHold.arm(build ? QuorvantaEngine::LinkStep::build : QuorvantaEngine::LinkStep::release);
        std::atexit(reportAnEngineThatOutlivedMain);
    }

    quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");
    auto engine = QuorvantaEngine::acquire();
    if (gHold.isArmed())
        engine->linkStepProbe = [](QuorvantaEngine::LinkStep step, const juce::String& member) { gHold(step, member); };
    emitJsonLine({{"event", "ready"},
          {"clientId", text(engine->clientId)},
          {"log", text(QuorvantaEngine::logFile().getFullPathName())}});

    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        juce::String last;
        while (pumping.load())
        {
            engine->runDueReconnect();
            const auto status = engine->snapshot().status;
            if (status != last)
            {
                last = status;
                emitJsonLine({{"event", "status"}, {"status", text(status)}, {"atMs", steadyMs()}});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Stands in for the audio callback's capture write.
    std::thread streamer;
    const auto stream = [&] {
        engine->prepare(48000.0, 128);
        streamer = std::thread([&] {
            constexpr int frames = 128;
            std::vector<float> left(frames), right(frames);
            const float* channels[] = {left.data(), right.data()};
            double phase = 0.0;
            auto next = std::chrono::steady_clock::now();
            while (pumping.load())
            {
                for (int i = 0; i < frames; ++i, phase += 440.0 / 48000.0)
                    left[i] = right[i] = 0.25f * static_cast<float>(std::sin(6.283185307179586 * phase));
                engine->captureRing.write(channels, 2, frames);
                next += std::chrono::microseconds(2667);
                std::this_thread::sleep_until(next);
            }
        });
    };

    quorvanta::test::readJsonLines(
        [&](const json& command) {
            if (!command.is_object())
                return true;
            const std::string cmd = command.value("cmd", "");
            if (cmd == "join")
                engine->join(juce::String(command.value("room", "")), juce::String(command.value("name", "")),
                             static_cast<quorvanta::Security>(command.value("security", 0)),
                             juce::String(command.value("password", "")));
            else if (cmd == "leave")
                engine->leave();
            else if (cmd == "stream" && !streamer.joinable())
                stream();
            else if (cmd == "quality")
                engine->setQuality(juce::String(command.value("quality", "")));
            else if (cmd == "gain")
            {
                std::lock_guard lock(engine->peersMutex);
                for (auto& entry : engine->peers)
                    if (entry.second.clientId == juce::String(command.value("clientId", "")))
                        entry.second.gain = command.value("gain", 1.0f);
            }
            else if (cmd == "state")
                emitJsonLine(stateOf(*engine));
            else if (cmd == "saved")
            {
                json entries = json::object();
                for (const auto& [id, saved] : engine->peerSettingsToSave())
                    entries[text(id)] = {{"name", text(saved.name)}, {"gain", saved.gain}, {"muted", saved.muted}};
                emitJsonLine({{"event", "saved"}, {"entries", entries}});
            }
            else if (cmd == "quit")
                return false;
            emitJsonLine({{"event", "done"}, {"cmd", cmd}});
            return true;
        },
        [](const std::string&) {}); // the tests send well-formed commands; anything else is noise

    pumping.store(false);
    pump.join();
    if (streamer.joinable())
        streamer.join();
    gHold.quit();
    engine.reset();
    return 0;
}
