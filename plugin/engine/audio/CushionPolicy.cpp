#include "CushionPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>

bool CushionPolicy::noteArrival(std::int64_t nowNs, std::int32_t frames, std::int64_t packetNs,
                                std::int32_t secondFrames)
{
    if (nowNs <= 0)
        return false;
    if (secondFrames > 0 && (originNs == 0 || nowNs < lastArrivalNs || nowNs - lastArrivalNs >= kOutageGapNs))
    {
        // A new reference: the first arrival, or one after an outage.
        originNs = nowNs;
        mediaFrames = 0;
        windowOpenNs = nowNs;
        haveFastest[0] = haveFastest[1] = false;
    }
    const bool opens = lastArrivalNs == 0 || nowNs < lastArrivalNs || nowNs - lastArrivalNs >= kBurstGapNs;
    if (opens)
    {
        if (openBurstFrames > 0)
        {
            windowFrames[0] += openBurstFrames;
            windowPackets[0] += openBurstPackets;
            ++windowBursts[0];
        }
        openBurstFrames = 0;
        openBurstPackets = 0;
        if (windowStartNs == 0 || nowNs < windowStartNs)
            windowStartNs = nowNs;
        else if (nowNs - windowStartNs >= kBurstWindowNs)
        {
            // A sender silent for two windows left nothing to remember.
            const bool both = nowNs - windowStartNs >= 2 * kBurstWindowNs;
            windowFrames[1] = both ? 0 : windowFrames[0];
            windowBursts[1] = both ? 0 : windowBursts[0];
            windowShortGaps[1] = both ? 0 : windowShortGaps[0];
            windowPackets[1] = both ? 0 : windowPackets[0];
            windowPackets[0] = 0;
            windowFrames[0] = 0;
            windowBursts[0] = 0;
            windowShortGaps[0] = 0;
            windowStartNs = nowNs;
        }
        if (packetNs > 0 && lastBurstNs > 0 && nowNs >= lastBurstNs && nowNs - lastBurstNs < packetNs)
            ++windowShortGaps[0];
        lastBurstNs = nowNs;
        if (secondFrames > 0)
            timeBurst(nowNs, secondFrames);
    }
    if (secondFrames > 0)
        mediaFrames += std::max(frames, 0);
    openBurstFrames += std::max(frames, 0);
    openBurstPackets += frames > 0 ? 1 : 0;
    lastArrivalNs = nowNs;
    return opens;
}

void CushionPolicy::noteConcealed(std::int32_t frames)
{
    if (originNs != 0)
        mediaFrames += std::max(frames, 0);
}

void CushionPolicy::timeBurst(std::int64_t nowNs, std::int32_t secondFrames)
{
    // Where the member's audio puts this burst's first frame, against when it came.
    const double offsetNs = static_cast<double>(nowNs - originNs) -
                            static_cast<double>(mediaFrames) * 1.0e9 / static_cast<double>(secondFrames);
    if (nowNs - windowOpenNs >= kLatenessWindowNs)
    {
        const bool both = nowNs - windowOpenNs >= 2 * kLatenessWindowNs;
        fastestNs[1] = fastestNs[0];
        haveFastest[1] = haveFastest[0] && !both;
        haveFastest[0] = false;
        windowOpenNs = nowNs;
    }
    if (!haveFastest[0] || offsetNs < fastestNs[0])
        fastestNs[0] = offsetNs;
    haveFastest[0] = true;
    const double fastest = haveFastest[1] ? std::min(fastestNs[0], fastestNs[1]) : fastestNs[0];
    const double lateNs = std::max(offsetNs - fastest, 0.0);

    // The spread: a quantile of the latenesses, the older weighing less.
    const double forget =
        lastTimedNs > 0 && nowNs > lastTimedNs ? std::exp(-static_cast<double>(nowNs - lastTimedNs) / kSpreadMemoryNs)
                                               : 1.0;
    lastTimedNs = nowNs;
    float total = 0.0f;
    for (auto& w : spreadWeights)
    {
        w *= static_cast<float>(forget);
        total += w;
    }
    const int bucket = static_cast<int>(std::min(lateNs / 1.0e6, static_cast<double>(kSpreadBuckets - 1)));
    spreadWeights[bucket] += 1.0f;
    total += 1.0f;
    float above = 0.0f;
    int top = kSpreadBuckets - 1;
    for (; top > 0; --top)
    {
        above += spreadWeights[top];
        if (above > total * static_cast<float>(1.0 - kSpreadQuantile))
            break;
    }
    // The bucket's upper edge: the spread is not taken for less than it is.
    const auto toFrames = [secondFrames](double ns)
    { return static_cast<std::int32_t>(std::min(ns * secondFrames / 1.0e9, 1.0e9)); };
    spread = toFrames((top + 1) * 1.0e6);
    lastLate = toFrames(lateNs);
    lateSinceRead = std::max(lateSinceRead, lastLate);
}

void CushionPolicy::noteRead(std::int32_t readFrames, std::int32_t lackedFrames, std::int32_t secondFrames,
                             std::int32_t targetFrames, std::int32_t packetFrames)
{
    clockFrames += std::max(readFrames, 0);
    const std::int32_t late = lateSinceRead;
    lateSinceRead = 0;
    if (secondFrames < 1)
        return;
    lateBound = static_cast<std::int32_t>(static_cast<std::int64_t>(kLongestLateMs) * secondFrames / 1000);
    keptBound = std::clamp(targetFrames, 0, lateBound);
    kept = std::min(kept, keptBound);
    // What a ring at its target absorbs of a late burst before it runs dry.
    const std::int32_t absorbs = std::max(targetFrames - stepFrames(packetFrames), 0);
    if (lackedFrames > 0)
    {
        if (!dry)
        {
            dryLate = 0;
            drySpread = spread;
        }
        // Counted up to just past the bound, so a long spell never overflows.
        dryLacked =
            static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{dryLacked} + lackedFrames, lateBound + 1));
        dryLate = std::max(dryLate, late);
        dry = true;
    }
    else if (dry)
    {
        dryLate = std::max(dryLate, late);
        if (dryLacked <= lateBound && dryLate > drySpread)
            notePeak(dryNeed());
        dryLacked = 0;
        dryLate = 0;
        dry = false;
    }
    else if (kept > 0 && late - std::max(absorbs, spread) >= (kept + 1) / 2)
        refreshPeak(); // the kept cushion saved it
    const std::int64_t second = secondFrames;
    const auto memory = std::clamp(2 * longestPeakGap, kPeakMemorySeconds * second, kLongestPeakMemorySeconds * second);
    if (kept > 0 && clockFrames - lastPeakAt > memory)
    {
        kept = 0;
        longestPeakGap = 0;
    }
}

std::int32_t CushionPolicy::dryNeed() const
{
    // What was kept ran dry too: the late burst needed it and the frames its reads lacked, but
    // no more than it was late, nor more than the target again.
    const std::int64_t need = std::min<std::int64_t>(std::int64_t{kept} + dryLacked, dryLate);
    return static_cast<std::int32_t>(std::min<std::int64_t>(need, keptBound));
}

void CushionPolicy::notePeak(std::int32_t needed)
{
    if (needed < 1)
        return;
    refreshPeak();
    kept = std::max(kept, needed);
}

void CushionPolicy::refreshPeak()
{
    if (kept > 0)
        longestPeakGap = std::max(longestPeakGap, clockFrames - lastPeakAt);
    lastPeakAt = clockFrames;
}

std::int32_t CushionPolicy::keptFrames() const
{
    // A dry spell under way that a late burst ended already: its backlog is not cut meanwhile.
    const bool lateSpell = dry && dryLacked <= lateBound && std::max(dryLate, lateSinceRead) > drySpread;
    if (!lateSpell)
        return kept;
    const std::int64_t late = std::max(dryLate, lateSinceRead);
    const std::int64_t need = std::min<std::int64_t>(std::int64_t{kept} + dryLacked, late);
    return std::max(kept, static_cast<std::int32_t>(std::min<std::int64_t>(need, keptBound)));
}

std::int32_t CushionPolicy::stepFrames(std::int32_t packetFrames) const
{
    const std::int64_t bursts = std::int64_t{windowBursts[0]} + windowBursts[1] + (openBurstFrames > 0 ? 1 : 0);
    const std::int64_t frames = windowFrames[0] + windowFrames[1] + openBurstFrames;
    const std::int32_t packet = std::max(packetFrames, 0);
    if (bursts == 0)
        return packet;
    return static_cast<std::int32_t>(std::max<std::int64_t>(packet, (frames + bursts / 2) / bursts));
}

bool CushionPolicy::burstsAreSenderBlocks(std::int32_t packetFrames)
{
    const std::int64_t bursts = std::int64_t{windowBursts[0]} + windowBursts[1];
    const std::int64_t packets = std::int64_t{windowPackets[0]} + windowPackets[1];
    const std::int64_t shortGaps = std::int64_t{windowShortGaps[0]} + windowShortGaps[1];
    // Packets, not frames: a converted packet is a frame longer or shorter now and then, and the
    // packet's length in our frames is rounded. A sender whose blocks are smaller than a packet
    // sends one packet a block at the most.
    const bool larger = packets * kExtraPacketOneIn > bursts * (kExtraPacketOneIn + 1);
    // Told once, it holds until twice the short gaps come, so a path near the bound does not
    // move the member's figure every second.
    const std::int64_t bound = senderBlocks ? 2 * bursts : bursts;
    senderBlocks = packetFrames > 0 && bursts >= kBlockBursts && larger && shortGaps * kShortGapsOneIn <= bound;
    return senderBlocks;
}

std::int32_t CushionPolicy::primeAt(std::int32_t target, std::int32_t packetFrames) const
{
    return target < 1 ? target : std::max(target, stepFrames(packetFrames));
}

std::int32_t CushionPolicy::slack(std::int32_t packetFrames, std::int32_t readFrames) const
{
    return std::max(stepFrames(packetFrames) - readFrames, 0);
}

std::int32_t CushionPolicy::floor(std::int32_t target, std::int32_t packetFrames, std::int32_t readFrames) const
{
    return std::max(target - stepFrames(packetFrames), 0) + readFrames + keptFrames();
}

std::int32_t CushionPolicy::refillAim(std::int32_t target, std::int32_t packetFrames, std::int32_t readFrames) const
{
    return primeAt(target, packetFrames) + std::min(stepFrames(packetFrames), readFrames) / 2;
}
