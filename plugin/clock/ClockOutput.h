#pragma once

// Where received MIDI clock goes. The device sits behind this small interface so that tests can
// record what would reach it; everything above the device call is the same code.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

// One open MIDI output.
class ClockOutputDevice
{
public:
    virtual ~ClockOutputDevice() = default;
    // An immediate send (no time stamp, no buffering) of a 1- or 3-byte message.
    virtual void sendNow(const std::uint8_t* bytes, int count) = 0;
};

// How outputs are opened; each returns none when it cannot.
class ClockOutputDevices
{
public:
    virtual ~ClockOutputDevices() = default;
    // A virtual MIDI source published under the name, seen by other applications as an input.
    virtual std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String& name) = 0;
    // The first available system output whose name equals the text exactly, opened by its identifier.
    virtual std::unique_ptr<ClockOutputDevice> openNamed(const juce::String& name) = 0;
};

// The framework's MIDI outputs. Publishing needs the ALSA sequencer on Linux; without one it fails.
std::unique_ptr<ClockOutputDevices> makeSystemClockOutputDevices();
