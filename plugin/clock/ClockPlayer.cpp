/*
 * Plays MIDI clock from the session's master onto one chosen output, either at once or held on a
 * ClockScheduler thread. receive updates the START/STOP state and hands each message to playHeld
 * or playNow, and held items come back through deliverHeld. Every device write runs under
 * midiMutex, which chooseOutput and replaceDevices also take when they swap the output or the
 * device factory. clockOffsetMs maps the master's time stamps onto the local clock until a STOP or
 * resetClockOffset.
 */
#include "ClockPlayer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{

namespace logText
{
constexpr const char* midSession = "joined mid-session: emitted CONTINUE (no START was seen)";
constexpr const char* songPosition = "song position -> ";
constexpr const char* sixteenths = " sixteenths (bar ";
constexpr const char* held = "), held ";
constexpr const char* outputOff = "MIDI clock output: off";
constexpr const char* published = "published virtual MIDI port '";
constexpr const char* publishedTail = "' (appears under INPUT ports in other apps)";
constexpr const char* publishFailed = "FAILED to publish a virtual MIDI port";
constexpr const char* outputOpened = "MIDI clock output: ";
constexpr const char* openFailed = "could not open MIDI output '";
} // namespace logText

// The bar counts sixteen sixteenths per bar, starting from one: spp 64 gives (64 >> 4) + 1 = bar
// 5, and spp 0 gives bar 1.
juce::String songPositionLine(std::int32_t spp)
{
    return juce::String(logText::songPosition) + juce::String(spp) + logText::sixteenths +
           juce::String((spp >> 4) + 1);
}

void log(const juce::String& line)
{
    if (line.isNotEmpty())
        juce::Logger::writeToLog(line);
}

} // namespace

ClockPlayer::ClockPlayer(std::unique_ptr<ClockOutputDevices> outputDevices) : devices(std::move(outputDevices)) {}

ClockPlayer::~ClockPlayer() = default;

// A value that is not finite gives no buffer at all; any other is clamped to zero through
// maxMidiBufferMs, so -5 becomes 0.
std::optional<double> ClockPlayer::midiBufferFromInput(double ms)
{
    if (!std::isfinite(ms))
        return std::nullopt;
    return std::clamp(ms, 0.0, maxMidiBufferMs);
}

void ClockPlayer::receive(const quorvanta::MidiClockMessage& message, double holdMs)
{
    if (!isClockKind(message.kind))
        return;
    const auto kind = static_cast<ClockKind>(message.kind);
    // After START, CLOCK messages need no CONTINUE; STOP clears both flags, so a CLOCK that
    // arrives later without a new START plays one CONTINUE again.
    if (kind == ClockKind::start)
    {
        startSeen = true;
        continueSent = false;
    }
    else if (kind == ClockKind::stop)
    {
        startSeen = false;
        continueSent = false;
    }

    const std::int32_t spp = songPositionFrom(message.sppLsb, message.sppMsb);
    // Only a positive hold goes through the scheduler; zero, a negative value or NaN plays the
    // message at once.
    if (holdMs > 0.0)
        playHeld(message, spp, holdMs);
    else
        playNow(message, spp);

    // A later master (or the same one after a reconnect) counts from its own transport start:
    // an old offset would put its clock far in the future, so STOP ends this time base.
    if (kind == ClockKind::stop)
        clockOffsetMs = -1.0;
}

void ClockPlayer::playHeld(const quorvanta::MidiClockMessage& message, std::int32_t spp, double holdMs)
{
    const auto kind = static_cast<ClockKind>(message.kind);
    const double now = ClockScheduler::nowMs();
    // A time that is not a number says nothing about the master's time base: such a message
    // is held as if it had arrived on time, and the offset stays.
    const bool timed = std::isfinite(message.timeMs);
    // Example: a START stamped 0 that arrives at local 10000 ms gives an offset of 10000. A later
    // CLOCK stamped 500 with a 20 ms hold is then due at 20 + 500 + 10000 = 10520 ms.
    if (timed && (kind == ClockKind::start || clockOffsetMs.load() < 0.0))
        clockOffsetMs = now - message.timeMs;

    juce::String line;
    {
        std::lock_guard<std::mutex> lock(midiMutex);
        if (midiOut == nullptr)
            return;
        // The scheduler thread starts with the first held message while an output is open, and
        // stays; its items return through deliverHeld.
        if (clockScheduler == nullptr)
        {
            clockScheduler =
                std::make_unique<ClockScheduler>([this](const ClockScheduler::Item& item) { deliverHeld(item); });
            clockScheduler->startThread(juce::Thread::Priority::high);
        }

        // Every event keeps the spacing from START it had at the master, shifted by the hold.
        const double due = timed ? holdMs + message.timeMs + clockOffsetMs.load() : now + holdMs;
        switch (kind)
        {
        case ClockKind::clock:
            // CONTINUE is pushed ahead of the CLOCK with the same due time, so the receiver
            // resumes before the tick.
            if (claimContinue())
            {
                clockScheduler->push(due, midiStatus::continuePlay, 0, false);
                line = logText::midSession;
            }
            clockScheduler->push(due, midiStatus::clock, 0, false);
            break;
        case ClockKind::songPosition:
            clockScheduler->push(due, 0, spp, true);
            line = songPositionLine(spp) + logText::held + juce::String(holdMs, 1) + " ms";
            break;
        case ClockKind::start:
            clockScheduler->push(due, midiStatus::start, 0, false);
            break;
        case ClockKind::stop:
            clockScheduler->push(due, midiStatus::stop, 0, false);
            break;
        }
    }
    log(line);
}

void ClockPlayer::playNow(const quorvanta::MidiClockMessage& message, std::int32_t spp)
{
    juce::String line;
    {
        std::lock_guard<std::mutex> lock(midiMutex);
        if (midiOut == nullptr)
            return;
        switch (static_cast<ClockKind>(message.kind))
        {
        case ClockKind::clock:
            if (claimContinue())
            {
                sendLocked(midiStatus::continuePlay);
                line = logText::midSession;
            }
            sendLocked(midiStatus::clock);
            break;
        case ClockKind::songPosition:
            sendSongPositionLocked(spp);
            line = songPositionLine(spp) + ")";
            break;
        case ClockKind::start:
            sendLocked(midiStatus::start);
            break;
        case ClockKind::stop:
            sendLocked(midiStatus::stop);
            break;
        }
    }
    log(line);
}

// The output may have closed or changed since the item was queued, so it is checked again under
// the lock at delivery.
void ClockPlayer::deliverHeld(const ClockScheduler::Item& item)
{
    std::lock_guard<std::mutex> lock(midiMutex);
    if (midiOut == nullptr)
        return;
    if (item.isSpp)
        sendSongPositionLocked(item.spp);
    else
        sendLocked(item.status);
}

bool ClockPlayer::claimContinue()
{
    // One exchange decides, so two links racing with CLOCK play one CONTINUE.
    return !startSeen.load() && !continueSent.exchange(true);
}

// The caller must hold midiMutex and must already have found midiOut not null.
void ClockPlayer::sendLocked(std::uint8_t status)
{
    midiOut->sendNow(&status, 1);
}

void ClockPlayer::sendSongPositionLocked(std::int32_t spp)
{
    // The 14-bit position is split into two 7-bit data bytes, low first: spp 300 gives 44 and 2,
    // because 2 × 128 + 44 = 300.
    const std::uint8_t bytes[3] = {midiStatus::songPosition, static_cast<std::uint8_t>(spp & 0x7F),
                                   static_cast<std::uint8_t>((spp >> 7) & 0x7F)};
    midiOut->sendNow(bytes, 3);
}

bool ClockPlayer::chooseOutput(const juce::String& name)
{
    juce::String line;
    {
        // Held while a device opens, so no send meets an output being replaced.
        std::lock_guard<std::mutex> lock(midiMutex);
        // Choosing the current name again returns false and reopens nothing. True means the choice
        // changed, whether or not the new output opened.
        if (name == midiClockOutput)
            return false;
        midiOut.reset();
        midiOutOpen = false;
        midiClockOutput = name;
        if (name.isEmpty())
        {
            line = logText::outputOff;
        }
        else if (name == virtualPortName)
        {
            midiOut = devices->publishVirtual(name);
            line = midiOut != nullptr ? juce::String(logText::published) + virtualPortName + logText::publishedTail
                                      : juce::String(logText::publishFailed);
        }
        else
        {
            midiOut = devices->openNamed(name);
            line = midiOut != nullptr ? logText::outputOpened + name : logText::openFailed + name + "'";
        }
        midiOutOpen = midiOut != nullptr;
    }
    log(line);
    return true;
}

juce::String ClockPlayer::outputName() const
{
    std::lock_guard<std::mutex> lock(midiMutex);
    return midiClockOutput;
}

bool ClockPlayer::outputOpen() const
{
    return midiOutOpen.load();
}

// Only the factory changes; an output that is already open stays until chooseOutput is given a
// different name.
void ClockPlayer::replaceDevices(std::unique_ptr<ClockOutputDevices> outputDevices)
{
    std::lock_guard<std::mutex> lock(midiMutex);
    devices = std::move(outputDevices);
}

// Forgets the master's time base, so the next timed held message sets a fresh offset.
void ClockPlayer::resetClockOffset()
{
    clockOffsetMs = -1.0;
}
