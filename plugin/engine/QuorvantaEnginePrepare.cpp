// The host's audio format reaches the engine: buffers sized, the engine thread started once,
// and the configured room joined at the first prepare.

#include "QuorvantaEngine.h"

#include <algorithm>

namespace
{
constexpr int scratchMinSamples = 2048;

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

void QuorvantaEngine::prepare(double rate, int block)
{
    const double previousRate = sampleRate.exchange(rate);
    blockSize.store(block);
    const double r = sampleRate.load();
    const auto b = blockSize.load();
    const double seconds = r > 0.0 && b > 0 ? b / r : 0.0;
    const int ringFrames = 2 * static_cast<int>(r);

    // Every link converts from and to the host rate it was built with: a new rate while joined
    // needs new links, so the members are dropped and the connection made again at once.
    if (joined.load() && previousRate > 0.0 && r > 0.0 && previousRate != r)
    {
        juce::Logger::writeToLog("sample rate " + juce::String(previousRate, 0) + " -> " + juce::String(r, 0) +
                                 " Hz while joined: reconnecting to rebuild every link");
        memberCleanUp();
        {
            std::lock_guard<std::mutex> lock(reconnectMutex);
            reconnectAtNs = 1; // long due
        }
        runDueReconnect();
    }

    {
        double measured = -1.0;
        {
            std::lock_guard<std::mutex> settings(settingsMutex);
            measured = measuredInputLatencyMs;
        }
        const double measuredSeconds = measured >= 0.0 ? measured / 1000.0 : -1.0;
        callEveryLink([&](quorvanta::QuorvantaPeer& link) { link.setLatencies(seconds, seconds, measuredSeconds); });
    }

    {
        // The engine thread reads the capture ring under this lock; it never sees it resized.
        std::lock_guard<std::mutex> lock(captureMutex);
        captureRing.prepare(ringFrames);
    }

    const int scratchSamples = std::max(block, scratchMinSamples);
    if (scratchBuffer.getNumChannels() != 2 || scratchBuffer.getNumSamples() != scratchSamples)
        scratchBuffer.setSize(2, scratchSamples, false, true, true);

    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (auto& entry : rings)
        {
            entry.second->prepare(ringFrames);
            // Targets are frames of the old rate; the ring is empty now, so it fills to the new one.
            retargetRing(entry.first);
            entry.second->priming.store(entry.second->targetFrames.load() > 0);
        }
        for (auto& entry : delays)
        {
            entry.second->prepare(2, r);
            // A prepared line starts at 0: the member's asked-for delay comes back.
            const auto record = peers.find(entry.first);
            if (record != peers.end())
                entry.second->setDelayMs(record->second.delayMs);
        }
    }

    if (!running.exchange(true))
        engineThread = std::thread([this] { engineThreadRun(); });

    const auto configured = fromUtf8(config.defaults.room);
    if (!joined.load() && configured.isNotEmpty())
        join(configured, fromUtf8(config.defaults.name), quorvanta::Security::Open, {});
}

void QuorvantaEngine::pushMasterClock(const ClockEvent& event)
{
    if (clockMaster.load())
        masterClockFifo.push(event);
}

void QuorvantaEngine::resetCaptureRing()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captureRing.readIndex.store(0, std::memory_order_release);
    captureRing.writeIndex.store(0, std::memory_order_release);
    captureRing.priming.store(captureRing.targetFrames.load() > 0);
}
