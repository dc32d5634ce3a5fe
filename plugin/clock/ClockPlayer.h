#pragma once

// The receiving side of the room's MIDI clock: the chosen MIDI output and the clock messages
// played on it, at once or held back by the MIDI buffer on the clock-hold thread.

#include "ClockOutput.h"
#include "ClockScheduler.h"
#include "MidiClockKinds.h"

#include "peer/quorvanta_peer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class ClockPlayer
{
public:
    // The output choice that publishes a virtual port instead of opening a device.
    static constexpr const char* virtualPortName = "Quorvanta Clock";
    static constexpr double maxMidiBufferMs = 2000.0;

    explicit ClockPlayer(std::unique_ptr<ClockOutputDevices> devices = makeSystemClockOutputDevices());
    ~ClockPlayer();

    ClockPlayer(const ClockPlayer&) = delete;
    ClockPlayer& operator=(const ClockPlayer&) = delete;

    // One received clock message (network threads). holdMs is the MIDI buffer: 0 plays it at
    // once, above 0 queues it for the hold thread. Kinds other than the four are ignored.
    void receive(const quorvanta::MidiClockMessage& message, double holdMs);

    // Closes the current output and opens the chosen one: empty = none, virtualPortName, or a
    // device name. The name is kept even when opening fails. Returns false, doing nothing, when
    // the name is the one already chosen. Message thread.
    bool chooseOutput(const juce::String& name);

    juce::String outputName() const;
    // Never waits: the MIDI lock is held while an output opens, and the engine asks this with
    // the peers lock held.
    bool outputOpen() const;

    // Tests: outputs opened from now on come from these devices.
    void replaceDevices(std::unique_ptr<ClockOutputDevices> outputDevices);

    // Forgets the master's time base; the next held message takes it anew (member clean-up).
    void resetClockOffset();

    // The value a MIDI buffer setter stores, 0..maxMidiBufferMs; none when the input is not a
    // finite number (the current value stays).
    static std::optional<double> midiBufferFromInput(double ms);

private:
    void playHeld(const quorvanta::MidiClockMessage& message, std::int32_t spp, double holdMs);
    void playNow(const quorvanta::MidiClockMessage& message, std::int32_t spp);
    void deliverHeld(const ClockScheduler::Item& item);
    // True exactly once per join mid-session: no START seen and no CONTINUE played yet.
    bool claimContinue();
    void sendLocked(std::uint8_t status);
    void sendSongPositionLocked(std::int32_t spp);

    mutable std::mutex midiMutex; // guards devices, midiOut, midiClockOutput and the creation of clockScheduler
    std::unique_ptr<ClockOutputDevices> devices;
    std::unique_ptr<ClockOutputDevice> midiOut;
    juce::String midiClockOutput;
    std::atomic<bool> midiOutOpen{false}; // midiOut != nullptr, written with midiMutex held

    std::atomic<double> clockOffsetMs{-1.0}; // local ms minus the master's timeMs; below 0 = unknown
    std::atomic<bool> startSeen{false};      // a START arrived since the last STOP
    std::atomic<bool> continueSent{false};   // the CONTINUE of a mid-session join was played

    // Last, so its thread has stopped before the output and the lock go.
    std::unique_ptr<ClockScheduler> clockScheduler;
};
