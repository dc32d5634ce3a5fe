#pragma once

// A JACK client that plays signals on its output ports and records its input ports in the
// same process cycles, so that everything it plays and hears is on JACK's one frame clock.

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta::probe
{

class JackProbe
{
public:
    JackProbe() = default;
    JackProbe(const JackProbe&) = delete;
    JackProbe& operator=(const JackProbe&) = delete;
    ~JackProbe();

    // Opens a client on the named server (empty: the default one, or $JACK_DEFAULT_SERVER);
    // never starts a server.
    bool open(const std::string& clientName, const std::string& serverName, std::string& error);
    void close();

    // Ports are added before activate; returns the port's index among its kind.
    int addOutput(const std::string& shortName, std::string& error);
    int addInput(const std::string& shortName, std::string& error);
    bool activate(std::string& error);

    std::string outputName(std::size_t index) const;
    std::string inputName(std::size_t index) const;
    std::string clientName() const;
    double sampleRate() const;
    std::uint32_t bufferFrames() const;

    bool connect(const std::string& source, const std::string& destination, std::string& error);
    void disconnect(const std::string& source, const std::string& destination);
    // Every port whose full name matches the regular expression (empty: all), with the flags.
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags) const;
    // Full names of the ports connected to this one.
    std::vector<std::string> connections(const std::string& port) const;
    // Names of the clients that have audio ports.
    std::vector<std::string> clients() const;

    // Plays signals[i] on output i (silence after its end, or when missing) and records every
    // input for frames frames, starting in one process cycle. Blocks until done, at most timeout.
    bool run(const std::vector<std::vector<float>>& signals, std::size_t frames, std::chrono::milliseconds timeout,
             std::string& error);
    const std::vector<float>& recording(std::size_t input) const;
    // JACK frame time of the run's first frame, and the xruns JACK reported during the run.
    std::uint32_t startFrameTime() const { return startFrame.load(); }
    // Every cycle of the last run: its first frame's place in the run and when it was at the
    // ports, in microseconds of the system's monotonic clock, which every JACK server on the
    // machine shares: how two servers' runs line up, lost cycles included.
    struct Cycle
    {
        std::uint64_t position;
        std::uint64_t us;
    };
    std::vector<Cycle> runCycles() const;
    std::uint32_t xrunsDuringRun() const { return xruns.load() - xrunsAtStart; }

private:
    int addPort(const std::string& shortName, unsigned long flags, std::vector<jack_port_t*>& kind,
                std::string& error);
    static int processCallback(jack_nframes_t frames, void* self);
    static int xrunCallback(void* self);
    void process(jack_nframes_t frames);

    enum State : int
    {
        idle = 0,
        armed = 1,
        running = 2,
        finished = 3
    };

    jack_client_t* client = nullptr;
    bool active = false;
    std::vector<jack_port_t*> outputs; // fixed once active
    std::vector<jack_port_t*> inputs;  // fixed once active

    // Written before a run is armed, read by the process callback while it runs.
    std::vector<std::vector<float>> playing;
    std::vector<std::vector<float>> recorded;
    std::size_t runFrames = 0;
    std::size_t position = 0; // process callback only, while running
    std::vector<Cycle> cycles;  // sized before a run is armed
    std::size_t cycleCount = 0; // process callback only, while running; read once finished

    std::atomic<int> state{idle};
    std::atomic<std::uint32_t> startFrame{0};
    std::atomic<std::uint32_t> xruns{0};
    std::uint32_t xrunsAtStart = 0;
};

} // namespace quorvanta::probe
