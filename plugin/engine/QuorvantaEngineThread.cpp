// The engine thread: once a second the alignment pass with its report, the send statistics, the
// wrong-path warnings and the links' pings; on every pass the due reconnect, the queued pool
// changes, the re-assignment when flagged, the master clock to every link, and the captured
// input encoded and sent.

#include "QuorvantaEngine.h"

#include "AudioQuality.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace
{

constexpr int scratchFrames = 8192;
constexpr int framesPerPass = 4096;
static_assert(framesPerPass <= EncoderPool::kMaxCaptureBlock, "the pool's buffers are sized for a pass");

void writeLog(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

} // namespace

void QuorvantaEngine::engineThreadRun()
{
    makeEncoderPool();
    std::array<std::vector<float>, 2> scratch{std::vector<float>(scratchFrames, 0.0f),
                                              std::vector<float>(scratchFrames, 0.0f)};
    auto next = std::chrono::steady_clock::now();
    if (!running.load())
        return;
    do
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next)
        {
            runOnceASecond();
            pingLinks();
            // From the start of this pass: a late pass does not catch up.
            next = now + std::chrono::seconds(1);
        }
        runDueReconnect();
        applyQueuedPoolOps();
        if (poolDirty.exchange(false))
            reassignPool();
        fanOutMasterClock();
        if (!sendCapturedInput(scratch[0].data(), scratch[1].data()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (running.load());
}

void QuorvantaEngine::runOnceASecond()
{
    // The lines are written after the peers lock: the audio thread waits for that lock.
    juce::String alignment;
    std::vector<juce::String> warnings;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        double max = 0.0;
        const auto report = alignMembers(max);
        if (report != lastAlignmentReport)
        {
            lastAlignmentReport = report;
            alignment = "alignment (max " + juce::String(max, 1) + " ms):\n" + report;
        }

        for (const auto& [id, link] : links)
        {
            if (!link)
                continue;
            const auto [rtpFrames, dataFrames] = link->takeWrongPath();
            if (rtpFrames == 0 && dataFrames == 0)
                continue;
            const auto record = peers.find(id);
            if (record != peers.end())
            {
                record->second.rtpFramesOnDataLink += rtpFrames;
                record->second.dataFramesOnRtpLink += dataFrames;
            }
            warnings.push_back("[!] WARNING: " + id + " sent audio on the path this link did NOT negotiate (" +
                               fromUtf8(link->effectiveTransportType()) + "): " + juce::String(rtpFrames) +
                               " RTP frames, " + juce::String(dataFrames) +
                               " Data-Channel packets this second. Played anyway -- the peer and we disagree "
                               "about this link's transport.");
        }
    }

    if (alignment.isNotEmpty())
        writeLog(alignment);
    const auto rtpOk = sentRtpOk.exchange(0);
    const auto rtpFailed = sentRtpFailed.exchange(0);
    const auto dcOk = sentDcOk.exchange(0);
    const auto dcFailed = sentDcFailed.exchange(0);
    if (rtpOk != 0 || rtpFailed != 0 || dcOk != 0 || dcFailed != 0)
        writeLog("sent  rtp=" + juce::String(rtpOk) + " ok/" + juce::String(rtpFailed) + " failed" +
                 "   dc=" + juce::String(dcOk) + " ok/" + juce::String(dcFailed) + " failed");
    for (const auto& line : warnings)
        writeLog(line);
}

void QuorvantaEngine::pingLinks()
{
    // A send goes through the network layer, and the audio thread waits for the peers lock.
    LinkRefs targets;
    copyLinks(targets);
    for (const auto& [id, link] : targets)
        if (link)
            link->sendPingIfDue();
}

juce::String QuorvantaEngine::alignMembers(double& max)
{
    double globalBufferMs = 0.0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        globalBufferMs = bufferMs;
    }
    const double rate = sampleRate.load();

    max = 0.0;
    for (auto& [id, info] : peers)
    {
        if (info.listener)
            continue;
        info.clockHoldMs = info.clockTripMs = info.remoteInputMs = info.remoteEncoderMs = 0.0;
        info.transitMs = info.reorderHoldMs = info.extraQuantumMs = info.resamplerMs = 0.0;
        const auto link = links.find(id);
        if (link != links.end() && link->second)
        {
            const auto& peer = *link->second;
            const double ping = peer.pingMs();
            info.transitMs = ping > 0.0 ? ping / 2.0 : 0.0;
            if (peer.remoteMidiSlave())
            {
                info.clockHoldMs = peer.remoteMidiHoldMs();
                info.clockTripMs = info.transitMs;
            }
            info.remoteInputMs = peer.remoteInputLatency() * 1000.0;
            info.remoteEncoderMs = peer.remoteEncoderLatencyMs();
            info.reorderHoldMs = peer.reorderHoldMs();
            info.resamplerMs = peer.resamplerLatencyMs();
        }
        // The packet whose arrival brings the fill to the target is the sender's frame, which its
        // encoder latency already holds: that share of the target is counted there, not twice.
        double heldFrameMs = 0.0;
        if (link != links.end() && link->second)
        {
            const double frame = link->second->isRtpLink() ? EncoderPool::kRtpFrameSamples
                                                           : EncoderPool::kDataFrameSamples;
            heldFrameMs = std::min(frame * 1000.0 / EncoderPool::kSenderRate, info.remoteEncoderMs);
        }
        const auto ring = rings.find(id);
        const double targetMs = ring != rings.end() && ring->second && rate > 0.0
                                    ? ring->second->targetFrames.load() * 1000.0 / rate
                                    : globalBufferMs;
        info.jitterBufferMs = std::max(targetMs - heldFrameMs, 0.0);
        info.arrivalLatencyMs = info.clockHoldMs + info.clockTripMs + info.remoteInputMs + info.remoteEncoderMs +
                                info.transitMs + info.jitterBufferMs + info.reorderHoldMs + info.extraQuantumMs +
                                info.resamplerMs;
        max = std::max(max, info.arrivalLatencyMs);
    }

    juce::String report;
    for (auto& [id, info] : peers)
    {
        if (info.listener)
        {
            report << "  " << info.name << " (listener -- not aligned)\n";
            continue;
        }
        info.suggestedDelayMs = std::max(max - info.arrivalLatencyMs, 0.0);
        report << "  " << info.name << " latency=" << juce::String(info.arrivalLatencyMs, 2)
               << "ms suggest=" << juce::String(info.suggestedDelayMs, 2) << "ms"
               << (info.autoDelay ? juce::String(" (auto)") : " (manual " + juce::String(info.delayMs, 2) + "ms)")
               << "\n";
        if (!info.autoDelay)
            continue;
        info.delayMs = info.suggestedDelayMs;
        const auto delay = delays.find(id);
        if (delay != delays.end() && delay->second)
            delay->second->setDelayMs(info.delayMs);
    }
    return report;
}

void QuorvantaEngine::reassignPool()
{
    if (!pool)
        return;
    bool listenerSelf = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        listenerSelf = recordExecutive;
    }
    // Decided under the peers lock, carried out after it: a rebuilt bucket makes new encoders,
    // and a link told about lossless sends. A member that leaves meanwhile has its removal
    // queued, and the next pass applies it after this one's assignment.
    struct Placement
    {
        juce::String id;
        std::shared_ptr<quorvanta::QuorvantaPeer> link;
        bool rtp = false;
        juce::String quality;
    };
    std::vector<Placement> placements;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        placements.reserve(links.size());
        for (const auto& [id, link] : links)
        {
            if (!link)
                continue;
            if (listenerSelf)
            {
                placements.push_back({id, nullptr, false, {}});
                continue;
            }
            // A link whose transport is not known yet stays where it is.
            if (link->remoteTransportType().empty() && !link->anyListener())
                continue;
            const bool rtp = link->isRtpLink();
            retargetRing(id);
            placements.push_back({id, link, rtp, effectiveQualityFor(id, *link)});
        }
    }
    for (const auto& p : placements)
    {
        probeLink(LinkStep::assign, p.id);
        const auto member = p.id.toStdString();
        if (!p.link)
        {
            pool->remove(member);
            continue;
        }
        const auto q = p.quality.toStdString();
        p.link->setSendsLossless(!p.rtp && q == quorvanta::kQualityLossless);
        pool->assign(member, p.rtp ? EncoderPool::kRtpFrameSamples : EncoderPool::kDataFrameSamples, p.rtp, q);
    }
    placements.clear(); // a link that left meanwhile goes here, outside the lock

    juce::String text = "encoder pool re-clamped\n";
    for (const auto& [key, bucket] : pool->buckets)
        text << "  " << key.frameSamples << "-frame " << (key.rtp ? "RTP" : "DC") << " bucket: "
             << static_cast<int>(bucket.peers.size()) << " peer(s), " << fromUtf8(bucket.quality)
             << (bucket.sender && bucket.sender->lossless ? "  (PCM)" : "") << "\n";
    writeLog(text);
}

void QuorvantaEngine::fanOutMasterClock()
{
    // Only what waits now: events pushed meanwhile go out in the next pass.
    const auto waiting = masterClockFifo.waiting();
    if (waiting < 1)
        return;
    // The links are taken under the peers lock once and sent to after it. Engine thread only.
    static thread_local LinkRefs targets;
    copyLinks(targets);
    for (std::int32_t i = 0; i < waiting; ++i)
    {
        ClockEvent event;
        if (!masterClockFifo.pop(event))
            break;
        quorvanta::MidiClockMessage message;
        message.kind = event.kind;
        message.sppLsb = event.sppLsb;
        message.sppMsb = event.sppMsb;
        message.timeMs = event.timeMs;
        for (const auto& [id, link] : targets)
            if (link)
            {
                probeLink(LinkStep::call, id);
                link->sendMidiClock(message);
            }
    }
    // A link that left meanwhile is let go here, after the lock.
    targets.clear();
}

bool QuorvantaEngine::sendCapturedInput(float* left, float* right)
{
    std::int32_t taken = 0;
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        taken = captureRing.takeRaw(left, right, framesPerPass);
    }
    if (taken < 1)
        return false;
    if (pool)
    {
        pool->setHostRate(sampleRate.load());
        pool->encodeAndSend(left, right, taken);
    }
    return true;
}
