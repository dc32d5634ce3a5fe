// The engine thread: once a second the alignment pass with its report, the send statistics, the
// wrong-path warnings and the links' pings; on every pass the due reconnect, the queued pool
// changes, the re-assignment when flagged, the master clock to every link, and the captured
// input encoded and sent.

#include "QuorvantaEngine.h"

#include "AudioQuality.h"
#include "rtc/thread_priority.h"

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
    // Encoding and sending is the audio road: above ordinary work, below the audio host.
    const auto priority = rtc::raiseToAudioRoad();
    engineThreadRaised = priority.raised;
    writeLog(juce::String("engine thread runs ") +
             (priority.raised ? "above ordinary work: " : "at the priority of ordinary work: ") + fromUtf8(priority.text));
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
            logNetworkThreadPriority();
            pingLinks();
            reconnectOnLostLinks();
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

void QuorvantaEngine::logNetworkThreadPriority()
{
    if (networkPriorityLogged)
        return;
    const auto priority = rtc::networkThreadPriority();
    if (!priority.known)
        return;
    networkPriorityLogged = true;
    writeLog(juce::String("network thread runs ") +
             (priority.raised ? "above ordinary work: " : "at the priority of ordinary work: ") + fromUtf8(priority.text));
}

void QuorvantaEngine::runOnceASecond()
{
    // The links are asked before the peers lock and the lines made after it: the audio thread
    // waits for that lock.
    const double globalBufferMs = bufferSetting();
    LinkRefs all;
    copyLinks(all);
    std::map<juce::String, LinkFigures> figures;
    struct WrongPath
    {
        juce::String id;
        std::shared_ptr<quorvanta::QuorvantaPeer> link;
        std::int32_t rtpFrames;
        std::int32_t dataFrames;
    };
    std::vector<WrongPath> wrong;
    for (const auto& [id, link] : all)
    {
        if (!link)
            continue;
        probeLink(LinkStep::ask, id);
        figures.emplace(id, figuresOf(link));
        const auto [rtpFrames, dataFrames] = link->takeWrongPath();
        if (rtpFrames != 0 || dataFrames != 0)
            wrong.push_back({id, link, rtpFrames, dataFrames});
    }
    std::vector<AlignmentRow> rows;
    rows.reserve(maxRoomMembers);

    double max = 0.0;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        alignMembers(figures, globalBufferMs, max, rows);
        for (const auto& w : wrong)
        {
            const auto record = peers.find(w.id);
            if (record != peers.end())
            {
                record->second.rtpFramesOnDataLink += w.rtpFrames;
                record->second.dataFramesOnRtpLink += w.dataFrames;
            }
        }
    }

    const auto report = alignmentReport(rows);
    if (report != lastAlignmentReport)
    {
        lastAlignmentReport = report;
        writeLog("alignment (max " + juce::String(max, 1) + " ms):\n" + report);
    }
    const auto rtpOk = sentRtpOk.exchange(0);
    const auto rtpFailed = sentRtpFailed.exchange(0);
    const auto dcOk = sentDcOk.exchange(0);
    const auto dcFailed = sentDcFailed.exchange(0);
    if (rtpOk != 0 || rtpFailed != 0 || dcOk != 0 || dcFailed != 0)
        writeLog("sent  rtp=" + juce::String(rtpOk) + " ok/" + juce::String(rtpFailed) + " failed" +
                 "   dc=" + juce::String(dcOk) + " ok/" + juce::String(dcFailed) + " failed");
    for (const auto& w : wrong)
        writeLog("[!] WARNING: " + w.id + " sent audio on the path this link did NOT negotiate (" +
                 fromUtf8(w.link->effectiveTransportType()) + "): " + juce::String(w.rtpFrames) + " RTP frames, " +
                 juce::String(w.dataFrames) +
                 " Data-Channel packets this second. Played anyway -- the peer and we disagree "
                 "about this link's transport.");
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

QuorvantaEngine::LinkFigures QuorvantaEngine::figuresOf(std::shared_ptr<quorvanta::QuorvantaPeer> link)
{
    LinkFigures f;
    const auto& peer = *link;
    f.pingMs = peer.pingMs();
    f.midiSlave = peer.remoteMidiSlave();
    f.midiHoldMs = f.midiSlave ? peer.remoteMidiHoldMs() : 0.0;
    f.inputMs = peer.remoteInputLatency() * 1000.0;
    f.encoderMs = peer.remoteEncoderLatencyMs();
    f.reorderHoldMs = peer.reorderHoldMs();
    f.resamplerMs = peer.resamplerLatencyMs();
    f.rtp = peer.isRtpLink();
    f.link = std::move(link);
    return f;
}

void QuorvantaEngine::alignMembers(const std::map<juce::String, LinkFigures>& figures, double globalBufferMs,
                                   double& max, std::vector<AlignmentRow>& rows)
{
    const double rate = sampleRate.load();

    max = 0.0;
    for (auto& [id, info] : peers)
    {
        if (info.listener)
            continue;
        info.clockHoldMs = info.clockTripMs = info.remoteInputMs = info.remoteEncoderMs = 0.0;
        info.transitMs = info.reorderHoldMs = info.extraQuantumMs = info.resamplerMs = 0.0;
        const auto link = links.find(id);
        const bool linked = link != links.end() && link->second;
        LinkFigures late;
        const LinkFigures* asked = &late;
        if (linked)
        {
            const auto found = figures.find(id);
            // A link that came since the figures were asked is asked now.
            if (found != figures.end() && found->second.link == link->second)
                asked = &found->second;
            else
                late = figuresOf(link->second);
            const double ping = asked->pingMs;
            info.transitMs = ping > 0.0 ? ping / 2.0 : 0.0;
            if (asked->midiSlave)
            {
                info.clockHoldMs = asked->midiHoldMs;
                info.clockTripMs = info.transitMs;
            }
            info.remoteInputMs = asked->inputMs;
            info.remoteEncoderMs = asked->encoderMs;
            info.reorderHoldMs = asked->reorderHoldMs;
            info.resamplerMs = asked->resamplerMs;
        }
        // What a member's packets really wait in its ring: the frames held ahead of each, and the
        // time to the read that starts playing them. Whatever cushion the ring has settled on, and
        // however its packets fall against our reads, is counted as it is.
        const auto ring = rings.find(id);
        const bool ringed = ring != rings.end() && ring->second;
        if (ringed && rate > 0.0)
        {
            const auto waits = ring->second->takeArrivalWaits();
            if (waits.count > 0)
                info.ringWaitMs.add((static_cast<double>(waits.heldFrames) * 1000.0 / rate +
                                     static_cast<double>(waits.toReadNs) / 1.0e6) /
                                    waits.count);
        }
        const double waited = info.ringWaitMs.figure();
        if (linked && ringed && waited >= 0.0)
        {
            info.jitterBufferMs = waited;
            // A sender whose host block holds more than a packet cuts a burst's first frame as
            // soon as the block reaches it. That frame began with the remainder carried from the
            // block before, half a frame on the average, so it waited half a frame beyond the
            // block, not the whole frame its announced encoder latency counts; the other half is
            // waited in our ring instead, so it is taken off here. Only from a member that counts
            // the frame (a lossless sender announces none).
            const double packetMs = rate > 0.0 ? ring->second->arrivalQuantumFrames * 1000.0 / rate : 0.0;
            if (ring->second->arrivesInSenderBlocks() && packetMs > 0.0 && info.remoteEncoderMs >= packetMs)
                info.jitterBufferMs = std::max(waited - packetMs / 2.0, 0.0);
        }
        else
        {
            // Before the first packet is played: where priming ends, less the sender's frame that brings
            // the fill to it (its encoder latency holds that frame already), plus on the track a
            // read, which a ring at its target still holds when the next packet lands.
            double heldFrameMs = 0.0;
            if (linked)
            {
                const double frame = asked->rtp ? EncoderPool::kRtpFrameSamples : EncoderPool::kDataFrameSamples;
                heldFrameMs = std::min(frame * 1000.0 / EncoderPool::kSenderRate, info.remoteEncoderMs);
            }
            const double targetMs =
                ringed && rate > 0.0 ? ring->second->primingFrames() * 1000.0 / rate : globalBufferMs;
            const double readMs = linked && asked->rtp && rate > 0.0 ? blockSize.load() * 1000.0 / rate : 0.0;
            info.jitterBufferMs = std::max(targetMs - heldFrameMs, 0.0) + readMs;
        }
        info.arrivalLatencyMs = info.clockHoldMs + info.clockTripMs + info.remoteInputMs + info.remoteEncoderMs +
                                info.transitMs + info.jitterBufferMs + info.reorderHoldMs + info.extraQuantumMs +
                                info.resamplerMs;
        max = std::max(max, info.arrivalLatencyMs);
    }

    for (auto& [id, info] : peers)
    {
        if (info.listener)
        {
            rows.push_back({info.name, true});
            continue;
        }
        info.suggestedDelayMs = std::max(max - info.arrivalLatencyMs, 0.0);
        rows.push_back({info.name, false, info.arrivalLatencyMs, info.suggestedDelayMs, info.autoDelay, info.delayMs});
        if (!info.autoDelay)
            continue;
        info.delayMs = info.suggestedDelayMs;
        const auto delay = delays.find(id);
        if (delay != delays.end() && delay->second)
            delay->second->setDelayMs(info.delayMs);
    }
}

juce::String QuorvantaEngine::alignmentReport(const std::vector<AlignmentRow>& rows)
{
    juce::String report;
    for (const auto& row : rows)
    {
        if (row.listener)
        {
            report << "  " << row.name << " (listener -- not aligned)\n";
            continue;
        }
        report << "  " << row.name << " latency=" << juce::String(row.latencyMs, 2)
               << "ms suggest=" << juce::String(row.suggestedMs, 2) << "ms"
               << (row.autoDelay ? juce::String(" (auto)") : " (manual " + juce::String(row.delayMs, 2) + "ms)")
               << "\n";
    }
    return report;
}

void QuorvantaEngine::reassignPool()
{
    if (!pool)
        return;
    bool listenerSelf = false;
    double globalBufferMs = 0.0;
    std::string ours;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        listenerSelf = recordExecutive;
        globalBufferMs = bufferMs;
        ours = quality.toStdString();
    }
    // The links are asked before the peers lock and the placements carried out after it: a
    // rebuilt bucket makes new encoders, and a link told about lossless sends. Under the lock
    // only the rings are retargeted and the members' wishes copied. A member that leaves
    // meanwhile has its removal queued, and the next pass applies it after this one's assignment.
    struct Placement
    {
        juce::String id;
        std::shared_ptr<quorvanta::QuorvantaPeer> link;
        bool rtp = false;
        std::string announced;
        juce::String recordQuality;
        juce::String quality;
        bool stays = true;
    };
    LinkRefs all;
    copyLinks(all);
    std::vector<Placement> placements;
    placements.reserve(all.size());
    for (const auto& [id, link] : all)
    {
        if (!link)
            continue;
        if (listenerSelf)
        {
            placements.push_back({id, nullptr, false, {}, {}, {}});
            continue;
        }
        probeLink(LinkStep::ask, id);
        // A link whose transport is not known yet stays where it is.
        if (link->remoteTransportType().empty() && !link->anyListener())
            continue;
        placements.push_back({id, link, link->isRtpLink(), link->remoteAudioQuality(), {}, {}});
    }
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (auto& p : placements)
        {
            if (!p.link)
                continue;
            // Gone since it was asked: its removal is queued already.
            const auto found = links.find(p.id);
            p.stays = found != links.end() && found->second == p.link;
            if (!p.stays)
                continue;
            retargetRing(p.id, p.rtp, globalBufferMs);
            if (const auto record = peers.find(p.id); record != peers.end())
                p.recordQuality = record->second.audioQuality;
        }
    }
    for (auto& p : placements)
        if (p.link)
            p.quality = effectiveQualityOf(p.announced, p.recordQuality, ours, p.rtp);
    for (const auto& p : placements)
    {
        if (!p.stays)
            continue;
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
