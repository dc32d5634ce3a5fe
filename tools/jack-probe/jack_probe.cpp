/*
 * Measures audio through a JACK server. It plays given signals on its own outputs while recording
 * its inputs for a fixed number of frames, and stamps each cycle with its time. Use follows a
 * fixed order: open joins a server that is already running, ports are added, then activate starts
 * the callbacks, and each run is one measurement. The control thread and JACK's process thread
 * share the buffers through one atomic state, idle → armed → running → finished. The control
 * thread writes the buffers only while idle and publishes them by storing armed. The callback
 * claims the run, fills the buffers, and sets finished, which run waits for.
 */
#include "jack_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace quorvanta::probe
{

namespace
{
// The status bitmask is always shown in hex. Only the server-failed and name-taken bits get an
// explanation; other bits appear in the hex alone.
std::string statusText(jack_status_t status)
{
    std::string text = "JACK status 0x" + [status] {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(status));
        return std::string(buffer);
    }();
    if (status & JackServerFailed)
        text += " (no server to connect to)";
    if (status & JackNameNotUnique)
        text += " (name taken)";
    return text;
}
} // namespace

JackProbe::~JackProbe()
{
    close();
}

bool JackProbe::open(const std::string& clientName, const std::string& serverName, std::string& error)
{
    // Closing first lets open be called again: the previous client and its ports are released
    // before a new one is made.
    close();
    jack_status_t status{};
    // An empty server name uses the default server. Otherwise JackServerName makes
    // jack_client_open read the extra name argument.
    if (serverName.empty())
        client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    else
        client = jack_client_open(clientName.c_str(),
                                  static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                  serverName.c_str());
    if (client == nullptr)
    {
        error = "cannot open a JACK client: " + statusText(status);
        return false;
    }
    // `this` is handed to JACK, so the probe must outlive the client. The destructor's close
    // ensures this.
    jack_set_process_callback(client, &JackProbe::processCallback, this);
    jack_set_xrun_callback(client, &JackProbe::xrunCallback, this);
    return true;
}

void JackProbe::close()
{
    if (client == nullptr)
        return;
    // Deactivating first stops the callbacks before the client and its port handles go away.
    if (active)
        jack_deactivate(client);
    jack_client_close(client);
    client = nullptr;
    active = false;
    // The port handles belong to the closed client and are stale, so they are dropped. The state
    // returns to idle so a reopened client can run.
    outputs.clear();
    inputs.clear();
    state.store(idle);
}

int JackProbe::addOutput(const std::string& shortName, std::string& error)
{
    return addPort(shortName, JackPortIsOutput, outputs, error);
}

int JackProbe::addInput(const std::string& shortName, std::string& error)
{
    return addPort(shortName, JackPortIsInput, inputs, error);
}

// Outputs and inputs are numbered separately, each from 0, and the returned number is the index
// into that kind's vector. Ports are refused once the client is active because activate sizes the
// recordings from the inputs.
int JackProbe::addPort(const std::string& shortName, unsigned long flags, std::vector<jack_port_t*>& kind,
                       std::string& error)
{
    if (client == nullptr || active)
    {
        error = "ports are added to an open client before it is activated";
        return -1;
    }
    auto* port = jack_port_register(client, shortName.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
    if (port == nullptr)
    {
        error = "cannot register port " + shortName;
        return -1;
    }
    kind.push_back(port);
    return static_cast<int>(kind.size()) - 1;
}

bool JackProbe::activate(std::string& error)
{
    if (client == nullptr)
    {
        error = "no client";
        return false;
    }
    if (active)
        return true;
    // One empty track is made per input before the callbacks start, so the process thread never
    // resizes this vector. run later gives each track its length.
    recorded.assign(inputs.size(), {});
    if (jack_activate(client) != 0)
    {
        error = "cannot activate the JACK client";
        return false;
    }
    active = true;
    return true;
}

std::string JackProbe::outputName(std::size_t index) const
{
    return index < outputs.size() ? jack_port_name(outputs[index]) : std::string();
}

std::string JackProbe::inputName(std::size_t index) const
{
    return index < inputs.size() ? jack_port_name(inputs[index]) : std::string();
}

std::string JackProbe::clientName() const
{
    return client != nullptr ? jack_get_client_name(client) : std::string();
}

double JackProbe::sampleRate() const
{
    return client != nullptr ? static_cast<double>(jack_get_sample_rate(client)) : 0.0;
}

std::uint32_t JackProbe::bufferFrames() const
{
    return client != nullptr ? jack_get_buffer_size(client) : 0;
}

bool JackProbe::connect(const std::string& source, const std::string& destination, std::string& error)
{
    if (client == nullptr)
    {
        error = "no client";
        return false;
    }
    const int result = jack_connect(client, source.c_str(), destination.c_str());
    // An EEXIST result means the ports were already connected, which is counted as success.
    if (result != 0 && result != EEXIST)
    {
        error = "cannot connect " + source + " to " + destination;
        return false;
    }
    return true;
}

void JackProbe::disconnect(const std::string& source, const std::string& destination)
{
    if (client != nullptr)
        jack_disconnect(client, source.c_str(), destination.c_str());
}

std::vector<std::string> JackProbe::ports(const std::string& pattern, unsigned long flags) const
{
    std::vector<std::string> names;
    if (client == nullptr)
        return names;
    // An empty pattern becomes nullptr, which matches every port. Only audio ports are listed, and
    // flags 0 accepts either direction.
    const char** found = jack_get_ports(client, pattern.empty() ? nullptr : pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        flags);
    if (found == nullptr)
        return names;
    for (const char** name = found; *name != nullptr; ++name)
        names.emplace_back(*name);
    jack_free(found);
    return names;
}

std::vector<std::string> JackProbe::connections(const std::string& port) const
{
    std::vector<std::string> names;
    // An unknown port name, like having no client, yields an empty list.
    jack_port_t* handle = client != nullptr ? jack_port_by_name(client, port.c_str()) : nullptr;
    if (handle == nullptr)
        return names;
    const char** found = jack_port_get_all_connections(client, handle);
    if (found == nullptr)
        return names;
    for (const char** name = found; *name != nullptr; ++name)
        names.emplace_back(*name);
    jack_free(found);
    return names;
}

// Clients are derived from audio port names as the part before ':'. They are kept in order of
// first appearance with duplicates removed. A client with no audio ports is not listed.
std::vector<std::string> JackProbe::clients() const
{
    std::vector<std::string> names;
    for (const auto& port : ports("", 0))
    {
        // A name without ':' gives npos, and substr then keeps the whole name.
        const auto owner = port.substr(0, port.find(':'));
        if (std::find(names.begin(), names.end(), owner) == names.end())
            names.push_back(owner);
    }
    return names;
}

// Nothing is returned while a run is under way. Afterwards this copies the filled entries, each
// pairing a run position with the cycle's time from jack_frames_to_time in microseconds.
std::vector<JackProbe::Cycle> JackProbe::runCycles() const
{
    if (state.load(std::memory_order_acquire) != idle)
        return {};
    return std::vector<Cycle>(cycles.begin(), cycles.begin() + static_cast<std::ptrdiff_t>(cycleCount));
}

bool JackProbe::run(const std::vector<std::vector<float>>& signals, std::size_t frames,
                    std::chrono::milliseconds timeout, std::string& error)
{
    if (!active)
    {
        error = "the client is not active";
        return false;
    }
    if (state.load() != idle)
    {
        error = "a run is already under way";
        return false;
    }
    // Each output gets a track. Extra signals are ignored and missing ones stay empty, which plays
    // silence.
    playing.assign(outputs.size(), {});
    for (std::size_t i = 0; i < outputs.size() && i < signals.size(); ++i)
        playing[i] = signals[i];
    for (auto& track : recorded)
        track.assign(frames, 0.0f);
    runFrames = frames;
    position = 0;
    // All storage is made here, before arming, because the callback must not allocate. For 48000
    // frames there are 48000 / 16 + 4 = 3004 entries; once they are full, later cycles go
    // unstamped.
    cycles.assign(frames / 16 + 4, Cycle{0, 0});
    cycleCount = 0;
    // The xrun counter keeps growing, so this snapshot marks where this run's xruns begin.
    xrunsAtStart = xruns.load();
    // The release store publishes the buffers written above to the process thread, which loads the
    // state with acquire.
    state.store(armed, std::memory_order_release);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state.load(std::memory_order_acquire) != finished)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // Take the run back; the callback only acts on armed and running.
            int expected = state.load();
            // The loop moves armed or running back to idle unless the callback has already set
            // finished. compare_exchange_weak can fail spuriously and reloads expected, hence the
            // loop.
            while (expected != finished && !state.compare_exchange_weak(expected, idle))
            {
            }
            // If the run finished during the timeout handling, it still counts as complete.
            if (expected != finished)
            {
                // The callback may be inside a cycle that saw running: wait one period out.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                error = "the run did not finish in time (is the JACK server running?)";
                return false;
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // finished → idle allows the next run and lets runCycles return this run's data.
    state.store(idle);
    return true;
}

const std::vector<float>& JackProbe::recording(std::size_t input) const
{
    // An out-of-range index gets a static empty vector, so the returned reference always remains
    // valid.
    static const std::vector<float> none;
    return input < recorded.size() ? recorded[input] : none;
}

int JackProbe::processCallback(jack_nframes_t frames, void* self)
{
    // The static callback forwards to the probe passed at registration. Returning 0 tells JACK the
    // cycle succeeded.
    static_cast<JackProbe*>(self)->process(frames);
    return 0;
}

int JackProbe::xrunCallback(void* self)
{
    static_cast<JackProbe*>(self)->xruns.fetch_add(1);
    return 0;
}

// Process thread: allocates nothing, locks nothing.
void JackProbe::process(jack_nframes_t frames)
{
    int current = state.load(std::memory_order_acquire);
    // The compare-exchange claims armed → running exactly once. It cannot undo an idle state set
    // by a timed-out run.
    if (current == armed && state.compare_exchange_strong(current, running, std::memory_order_acq_rel))
    {
        startFrame.store(jack_last_frame_time(client));
        current = running;
    }
    // Inputs first: a port connected to this client's own output may share its buffer.
    if (current == running)
    {
        // Each stamp records the run position at the start of this cycle next to the cycle's time.
        if (cycleCount < cycles.size())
            cycles[cycleCount++] = {position, jack_frames_to_time(client, jack_last_frame_time(client))};
        // This clamps the last cycle. With runFrames 1000, position 768 and 256 frames, only 232
        // frames are copied.
        const std::size_t count = std::min<std::size_t>(frames, runFrames - position);
        for (std::size_t i = 0; i < inputs.size(); ++i)
        {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(inputs[i], frames));
            std::copy(in, in + count, recorded[i].data() + position);
        }
    }
    for (std::size_t o = 0; o < outputs.size(); ++o)
    {
        auto* out = static_cast<float*>(jack_port_get_buffer(outputs[o], frames));
        // Outputs are zeroed every cycle and filled only while running. A track shorter than the
        // run goes silent after its end.
        std::fill(out, out + frames, 0.0f);
        if (current != running)
            continue;
        const auto& track = playing[o];
        if (position < track.size())
        {
            const std::size_t count = std::min<std::size_t>(frames, track.size() - position);
            std::copy(track.data() + position, track.data() + position + count, out);
        }
    }
    if (current == running)
    {
        // position advances by the clamped count, so it stops exactly at runFrames. If a timeout
        // has set idle, the exchange fails and idle is kept.
        position += std::min<std::size_t>(frames, runFrames - position);
        if (position >= runFrames)
        {
            int expected = running;
            state.compare_exchange_strong(expected, finished, std::memory_order_release);
        }
    }
}

} // namespace quorvanta::probe
