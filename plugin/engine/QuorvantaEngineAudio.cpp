// The engine's audio side: receive rings and their jitter-buffer targets, the handler for
// arriving audio with the level meter, and the encoder pool's queue, quality and send.

#include "QuorvantaEngine.h"

#include "AudioQuality.h"
#include "audio/audio_receiver.h"

#include <algorithm>
#include <cmath>

namespace
{

namespace logText
{
constexpr const char* bufferMs = "jitter buffer -> ";
constexpr const char* bufferSnap = "jitter buffer snap -> ";
constexpr const char* snapOn = "on (whole render quanta)";
constexpr const char* autoCatchUp = "auto catch-up -> ";
} // namespace logText

constexpr const char* playedLabel = "audio-channel";
constexpr double meterFloorDb = -100.0;
constexpr double meterFallDbPerSecond = 75.0;
constexpr float silentPeak = 0.00001f;
constexpr double ringSeconds = 2.0;

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// The setters' range; a value that is not finite is refused before it gets here.
double clampBuffer(double ms)
{
    return std::clamp(ms, 0.0, QuorvantaEngine::maxBufferMs);
}

// A whole number of render quanta, at least one; 0 stays 0.
double snapped(double ms)
{
    if (!(ms > 0.0))
        return ms;
    const double q = QuorvantaEngine::renderQuantumMs;
    return std::max(std::round(ms / q) * q, q);
}

} // namespace

double QuorvantaEngine::bufferSetting() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return bufferMs;
}

bool QuorvantaEngine::linkIsRtp(const juce::String& memberId) const
{
    const auto link = links.find(memberId);
    return link != links.end() && link->second && link->second->isRtpLink();
}

std::int32_t QuorvantaEngine::playbackTargetFrames(const juce::String& memberId, double rate) const
{
    return playbackTargetFrames(memberId, rate, linkIsRtp(memberId), bufferSetting());
}

std::int32_t QuorvantaEngine::playbackTargetFrames(const juce::String& memberId, double rate, bool rtp,
                                                   double globalBufferMs) const
{
    double ms = globalBufferMs;
    const auto record = peers.find(memberId);
    if (record != peers.end() && record->second.bufferMs >= 0.0)
        ms = record->second.bufferMs;
    // No NaN or infinity from a saved state reaches the integer conversion.
    if (!std::isfinite(ms))
        ms = 0.0;
    const double quantum = renderQuantumMs / 1000.0;
    double seconds = ms / 1000.0 > quantum ? ms / 1000.0 : quantum;
    if (rtp)
        seconds = std::max(seconds, 0.02);
    if (!(rate > 0.0) || !std::isfinite(rate))
        return 0;
    return static_cast<std::int32_t>(std::lround(seconds * rate));
}

void QuorvantaEngine::retargetRing(const juce::String& memberId)
{
    if (rings.count(memberId) == 0)
        return;
    retargetRing(memberId, linkIsRtp(memberId), bufferSetting());
}

void QuorvantaEngine::retargetRing(const juce::String& memberId, bool rtp, double globalBufferMs)
{
    const double rate = sampleRate.load();
    const auto found = rings.find(memberId);
    if (!(rate > 0.0) || found == rings.end() || !found->second)
        return;
    auto& ring = *found->second;
    const double quantum = rtp ? EncoderPool::kRtpFrameSamples : EncoderPool::kDataFrameSamples;
    const std::int32_t target = std::max(playbackTargetFrames(memberId, rate, rtp, globalBufferMs), 0);
    if (ring.targetFrames.exchange(target) != target)
    {
        ring.priming.store(target > 0);
        // What the packets waited before says nothing of the new target: until they have waited
        // behind it, the alignment counts the target.
        const auto record = peers.find(memberId);
        if (record != peers.end())
            record->second.ringWaitMs.reset();
    }
    // Ties to even: the default rounding mode.
    ring.arrivalQuantumFrames = std::max(static_cast<std::int32_t>(std::nearbyint(quantum * rate / 48000.0)), 0);
    // A fill short for a second is refilled (with automatic catch-up).
    ring.refillAfterFrames = static_cast<std::int32_t>(std::lround(rate));
}

void QuorvantaEngine::setBufferMs(double ms)
{
    if (!std::isfinite(ms))
        return;
    double v = clampBuffer(ms);
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (bufferSnap)
            v = snapped(v);
        if (v == bufferMs)
            return;
        bufferMs = v;
    }
    juce::Logger::writeToLog(logText::bufferMs + juce::String(v, 2) + " ms");

    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    for (auto& entry : peers)
        entry.second.bufferMs = v;
    for (const auto& entry : rings)
        retargetRing(entry.first);
}

void QuorvantaEngine::setPeerBufferMs(const juce::String& memberId, double ms)
{
    if (!std::isfinite(ms))
        return;
    double v = clampBuffer(ms);
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (bufferSnap)
            v = snapped(v);
    }
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    const auto record = peers.find(memberId);
    if (record == peers.end() || record->second.bufferMs == v)
        return;
    record->second.bufferMs = v;
    retargetRing(memberId);
}

void QuorvantaEngine::setBufferSnap(bool on)
{
    double global = 0.0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (bufferSnap == on)
            return;
        bufferSnap = on;
        global = bufferMs;
    }
    juce::Logger::writeToLog(logText::bufferSnap + juce::String(on ? logText::snapOn : "off"));
    if (!on)
        return;

    // The members' own buffers first: the global setter below overwrites them.
    std::vector<std::pair<juce::String, double>> own;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (const auto& entry : peers)
            if (entry.second.bufferMs >= 0.0)
                own.emplace_back(entry.first, entry.second.bufferMs);
    }
    setBufferMs(global);
    for (const auto& [id, ms] : own)
        setPeerBufferMs(id, ms);
}

void QuorvantaEngine::setAutoCatchUp(bool on)
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (autoCatchUp == on)
            return;
        autoCatchUp = on;
    }
    juce::Logger::writeToLog(logText::autoCatchUp + juce::String(on ? "on" : "off"));
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    for (auto& entry : rings)
        entry.second->autoCatchUp = on;
}

void QuorvantaEngine::handlePeerAudio(const std::string& remoteId, const std::string& label, const float* samples,
                                      int frames, int channelStride, int channels)
{
    if (label != playedLabel || samples == nullptr || frames < 0 || channels < 1)
        return;
    const double rate = sampleRate.load();
    if (!(rate > 0.0))
        return;
    const auto id = fromUtf8(remoteId);

    const float* input[] = {samples, channels > 1 ? samples + channelStride : samples};
    float peak = 0.0f;
    for (int c = 0; c < std::min(channels, 2); ++c)
        for (int i = 0; i < frames; ++i)
            peak = std::max(peak, std::abs(input[c][i]));
    const double now = nowMs();
    // What a packet waits counts from when it reached its link: its decoding and conversion too.
    const auto delivered = quorvanta::QuorvantaPeer::deliveredPacketArrivalNs();
    const auto arrivedNs = delivered > 0 ? delivered : steadyNowNs();

    // One lock per packet once the ring is there. Ring and delay line are built outside the
    // peers lock, which the audio thread waits for. A member that has no record any more (its
    // link was moved out and still delivers while it closes) gets no new ring: nothing would
    // ever drop it. Declared before the lock, so that an unused one goes after it.
    std::unique_ptr<AudioRing> newRing;
    std::unique_ptr<DelayLine> newDelay;
    std::unique_lock<PriorityInheritingMutex> lock(peersMutex);
    auto found = rings.find(id);
    if (found == rings.end())
    {
        const bool needed = peers.count(id) != 0;
        lock.unlock();
        if (!needed)
            return;
        newRing = std::make_unique<AudioRing>();
        newRing->prepare(static_cast<int>(ringSeconds * static_cast<int>(rate)));
        newDelay = std::make_unique<DelayLine>();
        newDelay->prepare(2, rate);

        lock.lock();
        found = rings.find(id);
        if (found == rings.end() && peers.count(id) != 0)
        {
            const auto target = playbackTargetFrames(id, rate);
            newRing->targetFrames.store(target);
            newRing->priming.store(target > 0);
            {
                // Under the peers lock: setAutoCatchUp reaches every ring in the map under it.
                std::lock_guard<std::mutex> settings(settingsMutex);
                newRing->autoCatchUp = autoCatchUp;
            }
            found = rings.emplace(id, std::move(newRing)).first;
            retargetRing(id);
            if (delays.count(id) == 0)
            {
                // A delay restored or set before the member's first audio reaches its new line.
                newDelay->setDelayMs(peers.at(id).delayMs);
                delays.emplace(id, std::move(newDelay));
            }
        }
        if (found == rings.end())
            return; // the member left meanwhile
    }
    auto& ring = *found->second;

    // Room for the whole block: the oldest audio goes, as one splice.
    if (frames > ring.freeSpace())
        ring.trimOldest(ring.available() - std::max(ring.capacity - 1 - frames, 0));
    if (quorvanta::AudioReceiver::deliveringConcealment())
        ring.writeConcealed(input, 2, frames); // a lost packet's place, when the one after it came
    else
    {
        ring.noteArrival(arrivedNs, frames);
        ring.write(input, 2, frames);
    }

    const auto record = peers.find(id);
    if (record == peers.end())
        return;
    auto& info = record->second;
    const double level =
        peak > silentPeak ? std::max(20.0 * std::log10(static_cast<double>(peak)), meterFloorDb) : meterFloorDb;
    const double decayed =
        info.levelTimeMs > 0.0
            ? std::max(info.levelDb - meterFallDbPerSecond * (now - info.levelTimeMs) / 1000.0, meterFloorDb)
            : meterFloorDb;
    info.levelDb = static_cast<float>(std::max(level, decayed));
    info.levelTimeMs = now;
}

void QuorvantaEngine::addAudioFigures(const juce::String& memberId, PeerInfo& copy, Snapshot& result) const
{
    const auto ring = rings.find(memberId);
    if (ring != rings.end() && ring->second)
    {
        const auto& r = *ring->second;
        const auto fill = r.available();
        const auto target = r.targetFrames.load();
        result.totalUnderrunFrames += r.underrunFrames.load();
        copy.fillRatio = target > 0       ? static_cast<float>(fill) / static_cast<float>(target)
                         : r.capacity > 0 ? static_cast<float>(fill) / static_cast<float>(r.capacity)
                                          : 0.0f;
        if (result.sampleRate > 0.0)
        {
            copy.fillMs = static_cast<float>(fill * 1000.0 / result.sampleRate);
            copy.targetMs = static_cast<float>(target * 1000.0 / result.sampleRate);
        }
        copy.underrunFrames = r.underrunFrames.load();
        copy.trimmedFrames = r.trimmedFrames.load();
        copy.splices = r.splices.load();
    }

    const auto delay = delays.find(memberId);
    if (delay != delays.end() && delay->second)
        copy.delayMs = delay->second->delayMs();
}

juce::String QuorvantaEngine::effectiveQualityFor(const juce::String& memberId,
                                                  const quorvanta::QuorvantaPeer& link) const
{
    const auto record = peers.find(memberId);
    std::string ours;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        ours = quality.toStdString();
    }
    return effectiveQualityOf(link.remoteAudioQuality(), record != peers.end() ? record->second.audioQuality : "",
                              ours, link.isRtpLink());
}

juce::String QuorvantaEngine::effectiveQualityOf(const std::string& announced, const juce::String& recordQuality,
                                                 const std::string& ours, bool rtp)
{
    const auto wanted = announced.empty() ? recordQuality.toStdString() : announced;
    return fromUtf8(quorvanta::effectiveQuality(wanted, ours, rtp));
}

void QuorvantaEngine::queuePoolRemove(const juce::String& memberId)
{
    std::lock_guard<std::mutex> lock(poolOpsMutex);
    poolOps.push_back(PoolOp{memberId, 0, false, {}, true});
}

void QuorvantaEngine::makeEncoderPool()
{
    auto fresh = std::make_unique<EncoderPool>();
    // The engine thread, the pool's only user, ends before the engine does.
    fresh->send = [this](const EncoderPool::Key& key, const std::vector<std::string>& members, const std::uint8_t* data,
                         std::size_t length) { sendToPoolMembers(key, members, data, length); };
    pool = std::move(fresh);
}

void QuorvantaEngine::applyQueuedPoolOps()
{
    std::vector<PoolOp> ops;
    {
        std::lock_guard<std::mutex> lock(poolOpsMutex);
        ops.swap(poolOps);
    }
    if (!pool)
        return;
    for (const auto& op : ops)
    {
        if (op.remove)
            pool->remove(op.peerId.toStdString());
        else
            pool->assign(op.peerId.toStdString(), op.frameSamples, op.rtp, op.quality.toStdString());
    }
}

void QuorvantaEngine::sendToPoolMembers(const EncoderPool::Key& key, const std::vector<std::string>& members,
                                        const std::uint8_t* data, std::size_t length)
{
    // The links are taken under the peers lock and sent to after it: a send goes through the
    // network layer, and the audio thread waits for that lock. Engine thread only.
    static thread_local std::vector<std::shared_ptr<quorvanta::QuorvantaPeer>> targets;
    // The map's keys for the members, made once per member and bucket, not per packet; made before
    // the lock. Kept per bucket: the buckets send in turns, each with its own members.
    static thread_local std::map<EncoderPool::Key, std::vector<std::pair<std::string, juce::String>>> keysByBucket;
    auto& keys = keysByBucket[key];
    if (keys.size() != members.size())
        keys.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        if (keys[i].first != members[i])
            keys[i] = {members[i], fromUtf8(members[i])};
    targets.clear();
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (const auto& member : keys)
        {
            const auto link = links.find(member.second);
            if (link != links.end() && link->second)
                targets.push_back(link->second);
        }
    }
    for (const auto& link : targets)
    {
        if (key.rtp)
            (link->sendRtpAudio(data, length) ? sentRtpOk : sentRtpFailed).fetch_add(1);
        else
            (link->sendAudioFrame(data, length) ? sentDcOk : sentDcFailed).fetch_add(1);
    }
    // A link that left meanwhile is let go here, after the lock.
    targets.clear();
}
