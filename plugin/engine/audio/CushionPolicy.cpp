#include "CushionPolicy.h"

#include <algorithm>

bool CushionPolicy::noteArrival(std::int64_t nowNs, std::int32_t frames, std::int64_t packetNs)
{
    if (nowNs <= 0)
        return false;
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
    }
    openBurstFrames += std::max(frames, 0);
    openBurstPackets += frames > 0 ? 1 : 0;
    lastArrivalNs = nowNs;
    return opens;
}

void CushionPolicy::noteRead(std::int32_t readFrames, std::int32_t lackedFrames, std::int32_t secondFrames)
{
    clockFrames += std::max(readFrames, 0);
    if (secondFrames < 1)
        return;
    lateBound = static_cast<std::int32_t>(static_cast<std::int64_t>(kLongestLateMs) * secondFrames / 1000);
    if (lackedFrames > 0)
    {
        // Counted up to just past the bound, so a long spell never overflows.
        dryLacked =
            static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{dryLacked} + lackedFrames, lateBound + 1));
        dry = true;
    }
    else if (dry)
    {
        notePeak(dryLacked);
        dryLacked = 0;
        dry = false;
    }
    const std::int64_t second = secondFrames;
    const auto memory = std::clamp(2 * longestPeakGap, kPeakMemorySeconds * second, kLongestPeakMemorySeconds * second);
    if (kept > 0 && clockFrames - lastPeakAt > memory)
    {
        kept = 0;
        longestPeakGap = 0;
    }
}

void CushionPolicy::noteFill(std::int32_t fill, std::int32_t floorFrames)
{
    const bool dips = kept > 0 && fill < floorFrames - kept / 2;
    if (dips && !dipping)
        refreshPeak();
    dipping = dips;
}

void CushionPolicy::notePeak(std::int32_t lacked)
{
    if (lacked < 1 || lacked > lateBound)
        return; // an outage: the refill's, not a late packet's
    refreshPeak();
    // What was kept ran dry too: this arrival needed it and the frames its reads lacked.
    kept = std::min(kept + lacked, lateBound);
}

void CushionPolicy::refreshPeak()
{
    if (kept > 0)
        longestPeakGap = std::max(longestPeakGap, clockFrames - lastPeakAt);
    lastPeakAt = clockFrames;
}

std::int32_t CushionPolicy::keptFrames() const
{
    const std::int32_t late = dry && dryLacked <= lateBound ? dryLacked : 0;
    return std::min(kept + late, lateBound);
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
