// The room's MIDI clock as the engine sees it: the master role, the output for received clock,
// the MIDI buffer, and the hold every link announces to its member.

#include "QuorvantaEngine.h"

void QuorvantaEngine::handlePeerMidiClock(const std::string&, const quorvanta::MidiClockMessage& message)
{
    // The master plays no clock from the room; clock from any other member is played.
    if (clockMaster.load())
        return;
    double hold = 0.0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        hold = midiBufferMs;
    }
    midiClock.receive(message, hold);
}

void QuorvantaEngine::setClockMaster(bool on)
{
    if (clockMaster.exchange(on) == on)
        return;
    juce::Logger::writeToLog(juce::String("clock master -> ") + (on ? "ON" : "off"));
    if (on)
        setMidiClockOutput({});
    announceMidiHold();
}

void QuorvantaEngine::setMidiClockOutput(const juce::String& name)
{
    if (midiClock.chooseOutput(name))
        announceMidiHold();
}

void QuorvantaEngine::setMidiBufferMs(double ms)
{
    const auto value = ClockPlayer::midiBufferFromInput(ms);
    if (!value)
        return;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (midiBufferMs == *value)
            return;
        midiBufferMs = *value;
    }
    juce::Logger::writeToLog("MIDI buffer -> " + juce::String(*value, 2) + " ms" +
                             (*value == 0.0 ? " (ticks forwarded on arrival)" : ""));
    announceMidiHold();
}

void QuorvantaEngine::currentMidiHold(double& ms, bool& active) const
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        ms = midiBufferMs;
    }
    // Without the MIDI lock: a link made under the peers lock must not wait for an output to open.
    active = !clockMaster.load() && midiClock.outputOpen();
}

void QuorvantaEngine::announceMidiHold()
{
    double ms = 0.0;
    bool active = false;
    currentMidiHold(ms, active);
    callEveryLink([&](quorvanta::QuorvantaPeer& link) { link.setMidiHold(ms, active); });
}
