/*
 * Adapts the framework's MIDI outputs to the ClockOutputDevice interface. SystemClockOutputDevices
 * either publishes a new virtual device or searches the available outputs for an exact name. wrap
 * then turns the opened output into a SystemClockOutput that sends each message immediately.
 */
#include "ClockOutput.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <utility>

namespace
{

class SystemClockOutput final : public ClockOutputDevice
{
public:
    explicit SystemClockOutput(std::unique_ptr<juce::MidiOutput> opened) : output(std::move(opened)) {}

    void sendNow(const std::uint8_t* bytes, int count) override
    {
        output->sendMessageNow(juce::MidiMessage(bytes, count));
    }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

std::unique_ptr<ClockOutputDevice> wrap(std::unique_ptr<juce::MidiOutput> output)
{
    // A failed open or publish gives a null output; returning none here means sendNow is never
    // reached on a missing device.
    if (output == nullptr)
        return nullptr;
    return std::make_unique<SystemClockOutput>(std::move(output));
}

class SystemClockOutputDevices final : public ClockOutputDevices
{
public:
    std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String& name) override
    {
        return wrap(juce::MidiOutput::createNewDevice(name));
    }

    std::unique_ptr<ClockOutputDevice> openNamed(const juce::String& name) override
    {
        for (const auto& device : juce::MidiOutput::getAvailableDevices())
            if (device.name == name)
                return wrap(juce::MidiOutput::openDevice(device.identifier));
        return nullptr;
    }
};

} // namespace

std::unique_ptr<ClockOutputDevices> makeSystemClockOutputDevices()
{
    return std::make_unique<SystemClockOutputDevices>();
}
