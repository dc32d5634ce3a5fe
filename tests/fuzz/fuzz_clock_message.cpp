// "midi.clock" messages from a peer: the link's reading of the 16 bytes and the receiving
// player, at once or held by a MIDI buffer on its hold thread. Input: one byte of settings
// (bits 0-2 the buffer in ms, bit 3 text instead of binary messages, bit 4 the output closed,
// bit 5 the master's time base forgotten),
// then the messages, 16 bytes each (a short last one too). Whatever reaches the output must be
// MIDI real-time or song-position bytes with 7-bit data.

#include "ClockPlayer.h"
#include "peer/quorvanta_peer.h"
#include "peer/transport_vocabulary.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quorvanta
{
struct ClockMessageFuzzInput
{
    static void message(QuorvantaPeer& link, const rtc::Message& m) { link.onClockMessage(m); }
};
} // namespace quorvanta

namespace
{

// Checks every message the player sends, as it goes out.
class CheckedOutput final : public ClockOutputDevice
{
public:
    void sendNow(const std::uint8_t* bytes, int count) override
    {
        if (count < 1)
            std::abort();
        switch (bytes[0])
        {
        case midiStatus::clock:
        case midiStatus::start:
        case midiStatus::continuePlay:
        case midiStatus::stop:
            if (count != 1)
                std::abort();
            return;
        case midiStatus::songPosition:
            if (count != 3 || (bytes[1] & 0x80) != 0 || (bytes[2] & 0x80) != 0)
                std::abort();
            return;
        default:
            std::abort();
        }
    }
};

class CheckedDevices final : public ClockOutputDevices
{
public:
    std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String&) override
    {
        return std::make_unique<CheckedOutput>();
    }
    std::unique_ptr<ClockOutputDevice> openNamed(const juce::String&) override { return nullptr; }
};

// The player logs every song position: thousands of lines a second here.
class SilentLogger final : public juce::Logger
{
    void logMessage(const juce::String&) override {}
};

struct Harness
{
    juce::ScopedJuceInitialiser_GUI juce;
    SilentLogger silent;
    ClockPlayer player{std::make_unique<CheckedDevices>()};
    std::atomic<double> holdMs{0.0};
    std::shared_ptr<quorvanta::QuorvantaPeer> link;

    Harness()
    {
        quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");
        quorvanta::LocalPeerInfo info;
        info.ownSocketId = "fuzz";
        info.transportType = quorvanta::kTransportTcpLikeV1;
        info.audioQuality = "hifi";
        info.sampleRate = 48000;
        quorvanta::QuorvantaPeer::Callbacks callbacks;
        callbacks.onMidiClock = [this](const std::string&, const quorvanta::MidiClockMessage& m) {
            player.receive(m, holdMs.load());
        };
        link = std::make_shared<quorvanta::QuorvantaPeer>("peer01", false, info, std::vector<std::string>{},
                                                         std::move(callbacks));
        juce::Logger::setCurrentLogger(&silent);
        player.chooseOutput(ClockPlayer::virtualPortName);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness* h = new Harness();
    if (size < 1)
        return 0;
    const std::uint8_t settings = data[0];
    h->holdMs.store(static_cast<double>(settings & 7));
    const bool closed = (settings & 16) != 0;
    if (closed != !h->player.outputOpen())
        h->player.chooseOutput(closed ? juce::String() : juce::String(ClockPlayer::virtualPortName));
    if ((settings & 32) != 0)
        h->player.resetClockOffset();
    for (std::size_t at = 1; at < size && at < 1 + 64 * 16; at += 16)
    {
        rtc::Message m;
        m.binary = (settings & 8) == 0;
        m.data.assign(data + at, data + std::min(size, at + 16));
        quorvanta::ClockMessageFuzzInput::message(*h->link, m);
    }
    return 0;
}
