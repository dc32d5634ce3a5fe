// Every member's own mix settings: the saved set of the current room and the peer table's
// operations on one member or on all of them.

#include "QuorvantaEngine.h"

#include <cmath>

namespace
{
constexpr float maxPeerGain = 2.0f;
constexpr double maxPeerBufferMs = 500.0;
constexpr int maxReorderDepth = 10;
} // namespace

QuorvantaEngine::SavedPeerSettings QuorvantaEngine::cleanSavedSettings(SavedPeerSettings entry)
{
    // A state file is outside input: a gain of 1e6 or inf blasts the output, a depth of 1000
    // holds audio for seconds, a NaN buffer becomes an undefined frame count.
    const SavedPeerSettings defaults;
    if (!std::isfinite(entry.delayMs))
        entry.delayMs = defaults.delayMs;
    entry.gain = std::isfinite(entry.gain) ? juce::jlimit(0.0f, maxPeerGain, entry.gain) : defaults.gain;
    if (!std::isfinite(entry.bufferMs))
        entry.bufferMs = defaults.bufferMs;
    else if (entry.bufferMs > maxPeerBufferMs)
        entry.bufferMs = maxPeerBufferMs;
    if (entry.reorderDepth > maxReorderDepth)
        entry.reorderDepth = maxReorderDepth;
    return entry;
}

void QuorvantaEngine::setSavedPeerSettings(std::map<juce::String, SavedPeerSettings> settings)
{
    for (auto& entry : settings)
        entry.second = cleanSavedSettings(std::move(entry.second));
    std::vector<juce::String> lines;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        savedSettings.swap(settings);
        for (auto& entry : peers)
            applySavedSettings(entry.second, lines);
    }
    // The replaced set goes here, after the lock, and so do the lines.
    settings.clear();
    for (const auto& line : lines)
        juce::Logger::writeToLog(line);
}

void QuorvantaEngine::setPeerAutoDelay(const juce::String& memberId, bool on)
{
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record != peers.end())
        record->second.autoDelay = on;
}

void QuorvantaEngine::setPeerMuted(const juce::String& memberId, bool on)
{
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record != peers.end())
        record->second.muted = on;
}

void QuorvantaEngine::setPeerChannels(const juce::String& memberId, quorvanta::AudioChannels channels)
{
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record != peers.end())
        record->second.channels = channels;
}

void QuorvantaEngine::setPeerGain(const juce::String& memberId, float gain)
{
    if (!std::isfinite(gain))
        return;
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record != peers.end())
        record->second.gain = juce::jlimit(0.0f, maxPeerGain, gain);
}

void QuorvantaEngine::setPeerReorderDepth(const juce::String& memberId, int depth)
{
    const auto d = static_cast<std::int32_t>(juce::jlimit(0, maxReorderDepth, depth));
    // A new link's make-up gives it the record's depth: the two take turns.
    std::lock_guard<std::mutex> calls(linkCallsMutex);
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record == peers.end() || record->second.reorderDepth == d)
        return;
    record->second.reorderDepth = d;
    const auto link = links.find(memberId);
    if (link != links.end())
        link->second->setReorderDepth(d); // stores atomics under the link's field lock; never waits on a receiver
}

void QuorvantaEngine::setPeerDelayMs(const juce::String& memberId, double ms)
{
    if (!std::isfinite(ms))
        return;
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto line = delays.find(memberId);
    if (line != delays.end())
        line->second->setDelayMs(ms);
    const auto record = peers.find(memberId);
    if (record != peers.end())
    {
        record->second.delayMs = ms;
        record->second.autoDelay = false;
    }
}

// The log lines are written after the peers lock: the audio thread waits for that lock.
void QuorvantaEngine::applySuggestedDelays()
{
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (auto& entry : peers)
        {
            auto& record = entry.second;
            if (record.listener)
                continue;
            record.delayMs = record.suggestedDelayMs;
            const auto line = delays.find(entry.first);
            if (line != delays.end())
                line->second->setDelayMs(record.delayMs);
        }
    }
    juce::Logger::writeToLog("aligned all peers to their suggestions");
}

void QuorvantaEngine::catchUpAll()
{
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (auto& entry : links)
            entry.second->catchUp();
        // The audio thread reads the rings only under this lock, so moving their read side is safe.
        for (auto& entry : rings)
            entry.second->catchUp();
    }
    juce::Logger::writeToLog("catch-up: trimmed every peer's backlog to its target");
}
