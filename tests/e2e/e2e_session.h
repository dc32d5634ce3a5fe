#pragma once

// The end-to-end fixture: a private dummy JACK server, a virtual display, the local signalling
// server and real stand-alone applications, each with its own HOME and configuration override,
// plus the project's JACK probe to play into and record from them. Everything it starts is
// stopped by pid when the session ends.

#include "jack_probe.h"
#include "signal_analysis.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdio>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A test skips where the machine lacks a program the session needs, and fails on any other error.
#define REQUIRE_SESSION(session)                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(session).unavailable().empty())                                                                          \
            GTEST_SKIP() << (session).unavailable();                                                                   \
        ASSERT_TRUE((session).error().empty()) << (session).error();                                                   \
    } while (false)

namespace quorvanta::e2e
{

class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> setEnv;
        std::vector<std::string> unsetEnv;
        std::string outputFile; // stdout and stderr; empty: /dev/null
        int passFd = -1;        // given to the child as its fd 3
        int inputFd = -1;       // the child's stdin instead of /dev/null
        int linesFd = -1;       // the child's stdout instead of outputFile (stderr stays there)
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool start(const Options& options, std::string& error);
    pid_t pid() const { return child; }
    bool running();
    // The wait status once the child has ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Sends the signal, waits up to grace, then SIGKILL; returns the wait status.
    std::optional<int> stop(int signal, std::chrono::milliseconds grace);

private:
    pid_t child = -1;
    std::optional<int> status;
};

// What the session asks of the probe on one JACK server.
class ProbeApi
{
public:
    virtual ~ProbeApi() = default;
    virtual double sampleRate() = 0;
    virtual std::string outputName(std::size_t index) = 0;
    virtual std::string inputName(std::size_t index) = 0;
    virtual std::vector<std::string> clients() = 0;
    virtual std::vector<std::string> ports(const std::string& pattern, unsigned long flags) = 0;
    virtual std::vector<std::string> connections(const std::string& port) = 0;
    virtual bool connect(const std::string& source, const std::string& destination, std::string& error) = 0;
    virtual void disconnect(const std::string& source, const std::string& destination) = 0;
    virtual bool run(const std::vector<std::vector<float>>& signals, std::size_t frames,
                     std::chrono::milliseconds timeout, std::string& error) = 0;
    virtual std::vector<float> recording(std::size_t input) = 0;
    virtual std::uint32_t xrunsDuringRun() = 0;
    // Every cycle of the last run, with its time on the monotonic clock all servers share.
    virtual std::vector<probe::JackProbe::Cycle> runCycles() = 0;
};

// The probe in this process.
class LocalProbe : public ProbeApi
{
public:
    explicit LocalProbe(probe::JackProbe& p) : probe(p) {}
    double sampleRate() override { return probe.sampleRate(); }
    std::string outputName(std::size_t index) override { return probe.outputName(index); }
    std::string inputName(std::size_t index) override { return probe.inputName(index); }
    std::vector<std::string> clients() override { return probe.clients(); }
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags) override
    {
        return probe.ports(pattern, flags);
    }
    std::vector<std::string> connections(const std::string& port) override { return probe.connections(port); }
    bool connect(const std::string& source, const std::string& destination, std::string& error) override
    {
        return probe.connect(source, destination, error);
    }
    void disconnect(const std::string& source, const std::string& destination) override
    {
        probe.disconnect(source, destination);
    }
    bool run(const std::vector<std::vector<float>>& signals, std::size_t frames, std::chrono::milliseconds timeout,
             std::string& error) override
    {
        return probe.run(signals, frames, timeout, error);
    }
    std::vector<float> recording(std::size_t input) override { return probe.recording(input); }
    std::uint32_t xrunsDuringRun() override { return probe.xrunsDuringRun(); }
    std::vector<probe::JackProbe::Cycle> runCycles() override { return probe.runCycles(); }

private:
    probe::JackProbe& probe;
};

// The probe as a child process (the project's probe tool in its serving mode) on a second JACK
// server: the JACK library serves one server per process.
class RemoteProbe : public ProbeApi
{
public:
    RemoteProbe() = default;
    RemoteProbe(const RemoteProbe&) = delete;
    RemoteProbe& operator=(const RemoteProbe&) = delete;
    ~RemoteProbe() override { stop(); }

    // Starts the tool on the server, retrying until the server takes clients or the timeout passes.
    bool start(const std::string& server, int outputs, int inputs, std::chrono::milliseconds timeout,
               std::string& error);
    void stop();

    double sampleRate() override { return rate; }
    std::string outputName(std::size_t index) override { return index < outs.size() ? outs[index] : ""; }
    std::string inputName(std::size_t index) override { return index < ins.size() ? ins[index] : ""; }
    std::vector<std::string> clients() override { return names({{"cmd", "clients"}}); }
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags) override;
    std::vector<std::string> connections(const std::string& port) override;
    bool connect(const std::string& source, const std::string& destination, std::string& error) override;
    void disconnect(const std::string& source, const std::string& destination) override;
    bool run(const std::vector<std::vector<float>>& signals, std::size_t frames, std::chrono::milliseconds timeout,
             std::string& error) override;
    std::vector<float> recording(std::size_t input) override
    {
        return input < recordings.size() ? recordings[input] : std::vector<float>{};
    }
    std::uint32_t xrunsDuringRun() override { return xruns; }
    std::vector<probe::JackProbe::Cycle> runCycles() override { return cycles; }

private:
    bool launch(const std::string& server, int outputs, int inputs, std::string& error);
    // One line out, one line back; an empty object when the child has gone.
    nlohmann::json ask(const nlohmann::json& line);
    std::vector<std::string> names(const nlohmann::json& line);

    ChildProcess process;
    int toChild = -1;
    std::FILE* fromChild = nullptr;
    double rate = 0.0;
    std::vector<std::string> outs;
    std::vector<std::string> ins;
    std::vector<std::vector<float>> recordings;
    std::uint32_t xruns = 0;
    std::vector<probe::JackProbe::Cycle> cycles;
};

// A dummy JACK server of the test's own name, so no other server on the machine is touched.
class JackServer
{
public:
    // inProcessCheck: waits until a client of this process opens on it; otherwise the caller
    // waits for it its own way.
    bool start(const std::string& directory, double sampleRate, int framesPerPeriod, bool inProcessCheck,
               std::string& error);
    const std::string& name() const { return serverName; }
    double sampleRate() const { return rate; }
    pid_t pid() const { return process.pid(); }
    void stop();

private:
    std::string serverName;
    double rate = 48000.0;
    ChildProcess process;
};

// An X server on a free display for the applications' windows.
class VirtualDisplay
{
public:
    bool start(const std::string& directory, std::string& error);
    const std::string& display() const { return name; }
    void stop();

private:
    std::string name;
    ChildProcess process;
};

class SignallingServer
{
public:
    bool start(const std::string& directory, std::string& error);
    // The signalling host of a configuration override, "http://127.0.0.1:<port>".
    std::string url() const;
    void stop();

private:
    int port = 0;
    ChildProcess process;
};

struct InstanceOptions
{
    std::string room;        // the configuration's default room; empty: none
    std::string displayName; // the configuration's default name; empty: none
    // The wrapper's stored mute option; unset leaves it out, as on a fresh install.
    std::optional<bool> muteInput = false;
    // The device choice (JACK, the dummy server's "system" ports) in the wrapper's settings.
    bool prepareDevice = true;
    // The window's top left as the wrapper stored it on its last quit; unset: centred on the screen.
    struct Position
    {
        int x = 0;
        int y = 0;
    };
    std::optional<Position> windowPosition;
    // Further keys of the configuration's defaults; empty / unset leaves the configured default.
    std::string transport;
    std::string audioQuality;
    std::optional<double> bufferMs;
    std::optional<bool> recordExecutive;
    // The processor's saved state (its XML), as the wrapper keeps it between runs; empty: none.
    std::string savedState;
    // Keeps the links' candidates on 127.0.0.1 through the test-only variable; false lets the
    // application gather on the interfaces it finds, as a user's does.
    bool testBindAddress = true;
    // With testBindAddress: the address instead of 127.0.0.1 (one of the test's own namespace).
    std::string bindAddress;
    // Runs on the session's second JACK server (Session::Options::secondRate) instead of the first.
    bool onSecondServer = false;
    // The application prints its members' buffer figures every 100 ms into its output (fillTrace()).
    bool fillTrace = false;
};

// One stand-alone application with its own HOME.
class AppInstance
{
public:
    AppInstance(std::string home, std::string signallingUrl) : homeDir(std::move(home)), signalling(std::move(signallingUrl)) {}

    bool start(const InstanceOptions& options, const JackServer& jackServer, const std::string& display,
               std::string& error);
    // Runs the application again on the files it left, its saved settings included.
    bool launch(const std::string& jackServer, const std::string& display, std::string& error);
    // The application's JACK client: the one client with ports that was not there before it
    // started (instances start one at a time), once it has connected its ports.
    bool waitForJackClient(ProbeApi& probe, const std::vector<std::string>& before,
                           std::chrono::milliseconds timeout, std::string& error);
    std::string jackClient() const { return client; }
    // Which of the session's JACK servers the application runs on: 0 the first, 1 the second.
    int server() const { return serverIndex; }
    std::string inputPort(int channel) const { return client + ":in_" + std::to_string(channel); }
    std::string outputPort(int channel) const { return client + ":out_" + std::to_string(channel); }

    const std::string& home() const { return homeDir; }
    std::string logPath() const { return homeDir + "/.config/Quorvanta/quorvanta.log"; }
    std::string settingsPath() const { return homeDir + "/.config/Quorvanta.settings"; }
    std::string log() const;
    // The application's standard output and error.
    std::string output() const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

    pid_t pid() const { return process.pid(); }
    bool running() { return process.running(); }
    std::optional<int> stop(int signal, std::chrono::milliseconds grace) { return process.stop(signal, grace); }

private:
    friend class Session;
    std::string homeDir;
    std::string signalling;
    std::string client;
    bool bindLoopback = true;
    std::string bindTo = "127.0.0.1";
    bool traceFill = false;
    int serverIndex = 0;
    ChildProcess process;
};

// What one run of the probe measured on one recorded port.
struct Heard
{
    std::string port;
    probe::Measurement measurement;
    std::vector<float> samples;
    // Across two servers: the recording put on the played signal's time line, sample by sample,
    // through both servers' cycle times (lost cycles included); empty on one server.
    std::vector<float> onPlayedTimeline;
};

// One run: every recorded source, and JACK's own port-to-port path (the probe's reference
// output straight into its reference input) measured in the same cycles.
struct Played
{
    bool ok = false;
    std::vector<Heard> sources;
    Heard jack;
    std::uint32_t xruns = 0;
};

class Session
{
public:
    struct Options
    {
        bool signalling = true;
        int probeOutputs = 2;
        int probeInputs = 4;
        int jackFramesPerPeriod = 128; // the host block every application gets
        double sampleRate = 48000.0; // the first JACK server's
        // A second JACK server at this rate, with a probe of its own, when above 0; instances are
        // put on it with InstanceOptions::onSecondServer.
        double secondRate = 0.0;
        // The second server's host block; 0: jackFramesPerPeriod.
        int secondFramesPerPeriod = 0;
    };

    // Empty error: ready. A missing program (jackd, Xvfb, node) is an error the test skips on.
    explicit Session(const Options& options);
    Session() : Session(Options{}) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& error() const { return failure; }
    // Why the machine cannot run the session at all (a program not installed); tests skip on it.
    const std::string& unavailable() const { return missing; }
    const std::string& directory() const { return root; }
    const std::string& jackServer() const { return sides[0].jack.name(); }
    // The process of one of the session's JACK servers: 0 the first, 1 the second.
    pid_t jackServerPid(int serverIndex) const { return sides[static_cast<std::size_t>(serverIndex)].jack.pid(); }
    std::string signallingUrl() const;

    // Starts an instance and waits until its JACK ports are there; null on failure (see error()).
    AppInstance* startInstance(const InstanceOptions& options);
    // Starts a stopped instance again on its own HOME and waits for its JACK ports.
    bool restartInstance(AppInstance& instance);
    // The virtual display the applications' windows are on.
    const std::string& display() const { return screen.display(); }

    probe::JackProbe& probe() { return sides[0].probe; }
    // The rate of one of the session's JACK servers: 0 the first, 1 the second.
    double sampleRate(int serverIndex) { return sides[static_cast<std::size_t>(serverIndex)].api().sampleRate(); }
    std::string probeOutput(int index) const { return sides[0].probe.outputName(static_cast<std::size_t>(index)); }
    bool connect(const std::string& source, const std::string& destination);

    // Plays the signal on the probe's output 0 into every destination, records every source
    // (each on its own probe input, connected for this run only) for the signal's length plus
    // extraFrames, and measures each recording against the signal.
    Played play(const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                            const std::vector<std::string>& sources, std::size_t extraFrames);
    // The same from one JACK server to the other: the signal (at the first server's rate) plays on
    // one probe while the other records, each on its own server's clock, so the recording starts a
    // little before the signal and the lag is not the path's latency.
    Played playAcross(int fromServer, const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                      int toServer, const std::vector<std::string>& sources, std::size_t extraFrames);
    // Plays short tones until one is heard at source (above -40 dBFS), at most timeout.
    bool waitUntilHeard(const std::string& destination, const std::string& source, std::chrono::milliseconds timeout);
    // The same from an instance's input to another's output, whichever servers they run on.
    bool waitUntilHeard(const AppInstance& from, int input, const AppInstance& to, int output,
                        std::chrono::milliseconds timeout);

private:
    // One JACK server with the probe on it and the probe's reference loop.
    // The first server's probe is in this process, the second's a child process.
    struct Side
    {
        JackServer jack;
        probe::JackProbe probe;
        LocalProbe local{probe};
        RemoteProbe remote;
        bool isRemote = false;
        int referenceOut = -1;
        int referenceIn = -1;
        ProbeApi& api() { return isRemote ? static_cast<ProbeApi&>(remote) : local; }
    };
    bool startSide(Side& side, double rate, const Options& options);
    bool startRemoteSide(Side& side, double rate, const Options& options);
    Played playOn(Side& side, const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                  const std::vector<std::string>& sources, std::size_t extraFrames);

    std::string failure;
    std::string missing;
    std::string root;
    std::array<Side, 2> sides; // the first server, and the second when asked for
    int sideCount = 1;
    VirtualDisplay screen;
    SignallingServer server;
    bool withSignalling = false;
    int instancesMade = 0;
    std::vector<std::unique_ptr<AppInstance>> instances; // stopped before the servers above
};

// A member's arrival latency in the last alignment report of an application's log, or -1.
double reportedArrivalMs(const std::string& log, const std::string& member);

// Stops the process (a JACK server: a host that lost its cycles) for that long, from a child of
// its own that sends the SIGCONT whatever happens to the caller meanwhile, so a test that is
// killed never leaves a server stopped. Returns once it resumed.
bool stopFor(pid_t process, std::chrono::milliseconds pause);

// How often needle stands in text.
std::size_t occurrences(const std::string& text, const std::string& needle);

// Waits until an application has logged an alignment report and no other for `quiet`: its delays,
// which glide after every change, stand still. False when that did not happen within `limit`.
bool waitForSteadyAlignment(const AppInstance& instance, std::chrono::milliseconds quiet,
                            std::chrono::milliseconds limit);

// Each played click's arrival in a recording: where the recording first reaches a quarter of the
// played level (a lossy codec spreads an impulse over a few samples), within the window after it.
probe::ClickArrivals clickArrivals(const probe::ProbeSignal& clicks, const std::vector<float>& heard,
                                   std::int64_t window);

// The stand-alone application's path in this build.
std::string applicationPath();
std::string sourcePath(const std::string& relative);

} // namespace quorvanta::e2e
