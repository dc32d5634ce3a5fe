#pragma once

// The end-to-end fixture: a private dummy JACK server, a virtual display, the local signalling
// server and real stand-alone applications, each with its own HOME and configuration override,
// plus the project's JACK probe to play into and record from them. Everything it starts is
// stopped by pid when the session ends.

#include "jack_probe.h"
#include "signal_analysis.h"

#include <sys/types.h>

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

// A dummy JACK server of the test's own name, so no other server on the machine is touched.
class JackServer
{
public:
    bool start(const std::string& directory, int framesPerPeriod, std::string& error);
    const std::string& name() const { return serverName; }
    void stop();

private:
    std::string serverName;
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
};

// One stand-alone application with its own HOME.
class AppInstance
{
public:
    AppInstance(std::string home, std::string signallingUrl) : homeDir(std::move(home)), signalling(std::move(signallingUrl)) {}

    bool start(const InstanceOptions& options, const std::string& jackServer, const std::string& display,
               std::string& error);
    // Runs the application again on the files it left, its saved settings included.
    bool launch(const std::string& jackServer, const std::string& display, std::string& error);
    // The application's JACK client: the one client with ports that was not there before it
    // started (instances start one at a time), once it has connected its ports.
    bool waitForJackClient(probe::JackProbe& probe, const std::vector<std::string>& before,
                           std::chrono::milliseconds timeout, std::string& error);
    std::string jackClient() const { return client; }
    std::string inputPort(int channel) const { return client + ":in_" + std::to_string(channel); }
    std::string outputPort(int channel) const { return client + ":out_" + std::to_string(channel); }

    const std::string& home() const { return homeDir; }
    std::string logPath() const { return homeDir + "/.config/Quorvanta/quorvanta.log"; }
    std::string settingsPath() const { return homeDir + "/.config/Quorvanta.settings"; }
    std::string log() const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

    pid_t pid() const { return process.pid(); }
    bool running() { return process.running(); }
    std::optional<int> stop(int signal, std::chrono::milliseconds grace) { return process.stop(signal, grace); }

private:
    std::string homeDir;
    std::string signalling;
    std::string client;
    bool bindLoopback = true;
    ChildProcess process;
};

// What one run of the probe measured on one recorded port.
struct Heard
{
    std::string port;
    probe::Measurement measurement;
    std::vector<float> samples;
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
    const std::string& jackServer() const { return jack.name(); }
    std::string signallingUrl() const;

    // Starts an instance and waits until its JACK ports are there; null on failure (see error()).
    AppInstance* startInstance(const InstanceOptions& options);
    // Starts a stopped instance again on its own HOME and waits for its JACK ports.
    bool restartInstance(AppInstance& instance);
    // The virtual display the applications' windows are on.
    const std::string& display() const { return screen.display(); }

    probe::JackProbe& probe() { return jackProbe; }
    std::string probeOutput(int index) const { return jackProbe.outputName(static_cast<std::size_t>(index)); }
    bool connect(const std::string& source, const std::string& destination);

    // Plays the signal on the probe's output 0 into every destination, records every source
    // (each on its own probe input, connected for this run only) for the signal's length plus
    // extraFrames, and measures each recording against the signal.
    Played play(const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                            const std::vector<std::string>& sources, std::size_t extraFrames);
    // Plays short tones until one is heard at source (above -40 dBFS), at most timeout.
    bool waitUntilHeard(const std::string& destination, const std::string& source, std::chrono::milliseconds timeout);

private:
    std::string failure;
    std::string missing;
    std::string root;
    JackServer jack;
    VirtualDisplay screen;
    SignallingServer server;
    bool withSignalling = false;
    probe::JackProbe jackProbe;
    int referenceOut = -1;
    int referenceIn = -1;
    int instancesMade = 0;
    std::vector<std::unique_ptr<AppInstance>> instances; // stopped before the servers above
};

// The stand-alone application's path in this build.
std::string applicationPath();
std::string sourcePath(const std::string& relative);

} // namespace quorvanta::e2e
