#include "AudioRing.h"

#include <algorithm>

void AudioRing::prepare(int frames, int)
{
    capacity = std::max(frames, kMinCapacity);
    storage.assign(static_cast<std::size_t>(kChannels) * static_cast<std::size_t>(capacity), 0.0f);
    readIndex.store(0);
    writeIndex.store(0);
    overflowFrames.store(0);
    underrunFrames.store(0);
    pendingArrivals = {};
    firstPendingNs = 0;
    splicesAtFirstPending = 0;
    timedWaits = {};
    restartFillWindow();
    lowestFill = highestFill = largestRead = 0;
    waitingForAudio = false;
    underrunsSeen = 0;
    underrunsAtWrite = 0;
    policy.reset();
}

std::int32_t AudioRing::available() const
{
    if (capacity <= 0)
        return 0;
    const auto w = writeIndex.load(std::memory_order_acquire);
    const auto r = readIndex.load(std::memory_order_acquire);
    const auto fill = w - r;
    return fill < 0 ? fill + capacity : fill;
}

// Producer side; no allocation.
void AudioRing::write(const float* const* input, int inputChannels, int frames)
{
    if (capacity <= 0 || frames <= 0 || input == nullptr || inputChannels <= 0)
        return;
    const auto w = writeIndex.load(std::memory_order_relaxed);
    const auto r = readIndex.load(std::memory_order_acquire);
    const std::int32_t space = r > w ? r - w - 1 : r + capacity - w - 1;
    const std::int32_t n = std::max(std::min(space, static_cast<std::int32_t>(frames)), 0);

    const std::int32_t first = std::min(n, capacity - w);
    const auto stride = static_cast<std::size_t>(capacity);
    for (int c = 0; c < kChannels; ++c)
    {
        const float* src = input[std::min(c, inputChannels - 1)];
        float* row = storage.data() + static_cast<std::size_t>(c) * stride;
        std::copy(src, src + first, row + w);
        std::copy(src + first, src + n, row);
    }
    writeIndex.store((w + n) % capacity, std::memory_order_release);
    underrunsAtWrite = underrunFrames.load(std::memory_order_relaxed);

    if (n < frames)
        overflowFrames.fetch_add(frames - n, std::memory_order_relaxed);
}

void AudioRing::writeConcealed(const float* const* input, int inputChannels, int frames)
{
    if (capacity <= 0 || frames <= 0 || input == nullptr || inputChannels <= 0)
        return;
    policy.noteConcealed(frames);
    // The reads that lacked frames since the last write played silence where the lost audio
    // belonged: only what is still ahead of them goes in, so the hole costs its length once.
    const auto lacked = underrunFrames.load(std::memory_order_relaxed) - underrunsAtWrite;
    const int skip = std::clamp(lacked, 0, frames);
    if (skip == frames)
    {
        underrunsAtWrite = underrunFrames.load(std::memory_order_relaxed);
        return;
    }
    const float* rest[kChannels];
    const int channels = std::min(inputChannels, static_cast<int>(kChannels));
    for (int c = 0; c < channels; ++c)
        rest[c] = input[c] + skip;
    write(rest, channels, frames - skip);
}

std::int32_t AudioRing::takeRaw(float* left, float* right, int frames)
{
    if (capacity <= 0 || frames <= 0 || left == nullptr || right == nullptr)
        return 0;
    const auto r = readIndex.load(std::memory_order_relaxed);
    const auto w = writeIndex.load(std::memory_order_acquire);
    const std::int32_t fill = w >= r ? w - r : w - r + capacity;
    const std::int32_t n = std::min(fill, static_cast<std::int32_t>(frames));
    const std::int32_t first = std::min(n, capacity - r);
    const auto stride = static_cast<std::size_t>(capacity);
    float* out[] = {left, right};
    for (int c = 0; c < kChannels; ++c)
    {
        const float* row = storage.data() + static_cast<std::size_t>(c) * stride;
        std::copy(row + r, row + r + first, out[c]);
        std::copy(row, row + (n - first), out[c] + first);
    }
    readIndex.store((r + n) % capacity, std::memory_order_release);
    return n;
}

// Consumer side (audio thread); no allocation.
void AudioRing::readAdding(float* const* out, int outChannels, int frames, float)
{
    if (capacity <= 0 || frames <= 0 || out == nullptr || outChannels <= 0)
        return;
    if (startRead(frames))
        readPlain(out, outChannels, frames);
}

namespace
{
// Arrivals that waited out a priming, or a host that stopped reading, say nothing about the ring's
// usual wait; nor do they pile up while nothing reads.
constexpr std::int64_t stalledNs = 250'000'000;
} // namespace

void AudioRing::noteArrival(std::int64_t nowNs, std::int32_t frames)
{
    if (nowNs <= 0)
        return;
    const std::int64_t packetNs =
        refillAfterFrames > 0 ? std::int64_t{arrivalQuantumFrames} * 1'000'000'000 / refillAfterFrames : 0;
    if (!policy.noteArrival(nowNs, frames, packetNs, refillAfterFrames))
        return; // waits behind the burst's first packet, which is timed
    if (pendingArrivals.count > 0 && nowNs - firstPendingNs >= stalledNs)
        pendingArrivals = {};
    if (pendingArrivals.count == 0)
    {
        firstPendingNs = nowNs;
        splicesAtFirstPending = splices.load(std::memory_order_relaxed);
    }
    // Times count from the first pending arrival, which keeps the sums small.
    pendingArrivals.heldFrames += available();
    pendingArrivals.toReadNs -= nowNs - firstPendingNs;
    ++pendingArrivals.count;
}

AudioRing::ArrivalWaits AudioRing::takeArrivalWaits()
{
    const auto taken = timedWaits;
    timedWaits = {};
    return taken;
}

void AudioRing::timeArrivals(std::int64_t nowNs, bool played)
{
    // A splice since the first of them (a trim, a refill, a catch-up) moved what they wait behind.
    const auto sinceFirst = nowNs - firstPendingNs;
    if (played && nowNs > 0 && pendingArrivals.count > 0 && sinceFirst >= 0 && sinceFirst < stalledNs &&
        splices.load(std::memory_order_relaxed) == splicesAtFirstPending)
    {
        timedWaits.heldFrames += pendingArrivals.heldFrames;
        timedWaits.toReadNs += pendingArrivals.toReadNs + pendingArrivals.count * sinceFirst;
        timedWaits.count += pendingArrivals.count;
    }
    pendingArrivals = {};
}

bool AudioRing::startRead(int frames, std::int64_t nowNs)
{
    const bool played = decideRead(frames);
    timeArrivals(nowNs, played && capacity > 0 && frames > 0);
    return played;
}

bool AudioRing::decideRead(int frames)
{
    const auto target = targetFrames.load(std::memory_order_relaxed);
    if (capacity <= 0 || frames <= 0 || target < 1)
        return true;
    const auto underruns = underrunFrames.load(std::memory_order_relaxed);
    const auto packet = arrivalQuantumFrames;
    policy.noteRead(frames, underruns - underrunsSeen, refillAfterFrames, target, packet);
    underrunsSeen = underruns;
    const auto level = policy.primeAt(target, packet);
    if (priming.load(std::memory_order_relaxed))
    {
        if (available() < level)
        {
            restartFillWindow();
            return false;
        }
        priming.store(false, std::memory_order_relaxed);
    }
    if (!autoCatchUp)
    {
        restartFillWindow();
        waitingForAudio = false;
        return true;
    }
    const auto fill = available();
    // What late arrivals needed stays above it.
    const std::int32_t slack = policy.slack(packet, frames) + policy.keptFrames();
    if (fill > level + slack + frames)
    {
        restartFillWindow();
        trimOldest(fill - (level + slack));
        return true;
    }
    if (refillAfterFrames < 1)
        return true;
    // A sender that stopped emptied the ring: its audio is refilled the moment it comes back.
    if (waitingForAudio && fill > 0)
    {
        waitingForAudio = false;
        restartFillWindow();
        refillWithSilence(policy.refillAim(target, packet, frames) - fill, frames);
        return true;
    }
    if (fillWindowFrames == 0)
    {
        lowestFill = highestFill = fill;
        largestRead = frames;
    }
    lowestFill = std::min(lowestFill, fill);
    highestFill = std::max(highestFill, fill);
    largestRead = std::max(largestRead, static_cast<std::int32_t>(frames));
    fillWindowFrames += frames;
    if (fillWindowFrames < refillAfterFrames)
        return true;
    restartFillWindow();

    // A ring at its target is lowest, just before a read, at where priming ends less one step plus
    // the read itself. Cushion above that which no read touched for a whole second (cycles our
    // host lost) is latency the member's alignment does not count: cut it once, but leave what
    // late arrivals within the policy's memory needed, or the next of them runs the ring dry
    // again. A step larger than a read (the track, a sender's burst) leaves up to a step of it,
    // which the trim above never takes. Less than a whole read of it is the phase of arrivals
    // against reads.
    const std::int32_t floor = policy.floor(target, packet, largestRead);
    if (lowestFill - floor >= largestRead)
    {
        trimOldest(lowestFill - floor);
        return true;
    }
    // The mirror: a primed ring peaks, once per arrival, between where priming ends and a step or
    // a read (the smaller) above it. A peak more than half a step below the middle of that for a
    // whole second is lost cushion (a sender that lost host cycles, or a slower clock): silence
    // brings the peak back to the middle, and the alignment counts the wait it adds.
    const std::int32_t aim = policy.refillAim(target, packet, largestRead);
    if (highestFill == 0)
        waitingForAudio = true;
    else if (aim - highestFill > policy.stepFrames(packet) / 2)
        refillWithSilence(aim - highestFill, frames);
    return true;
}

std::int32_t AudioRing::primingFrames() const
{
    return policy.primeAt(targetFrames.load(std::memory_order_relaxed), arrivalQuantumFrames);
}

// The silence goes in front of what is held, into free space behind the read position that only
// the writer could touch: the caller serialises this with the writer.
void AudioRing::refillWithSilence(std::int32_t frames, int fadeFrames)
{
    const auto fill = available();
    const auto n = std::min(frames, freeSpace());
    if (n < 1)
        return;
    const auto r = readIndex.load(std::memory_order_relaxed);
    const auto from = (r - n + capacity) % capacity;
    const auto stride = static_cast<std::size_t>(capacity);
    // What was held fades in after the silence, as the read after a cut does.
    const std::int32_t fade = std::min(fill, static_cast<std::int32_t>(fadeFrames));
    for (int c = 0; c < kChannels; ++c)
    {
        float* row = storage.data() + static_cast<std::size_t>(c) * stride;
        for (std::int32_t k = 0; k < n; ++k)
            row[(from + k) % capacity] = 0.0f;
        for (std::int32_t k = 0; k < fade; ++k)
            row[(r + k) % capacity] *= static_cast<float>(k) / static_cast<float>(fade);
    }
    readIndex.store(from, std::memory_order_release);
    splices.fetch_add(1, std::memory_order_relaxed);
}

void AudioRing::readPlain(float* const* out, int outChannels, int frames)
{
    if (capacity <= 0 || frames <= 0 || out == nullptr || outChannels <= 0)
        return;
    const auto r = readIndex.load(std::memory_order_relaxed);
    const auto w = writeIndex.load(std::memory_order_acquire);
    const std::int32_t fill = w >= r ? w - r : w - r + capacity;
    const std::int32_t n = std::min(fill, static_cast<std::int32_t>(frames));
    const std::int32_t first = std::min(n, capacity - r);

    const bool fade = fadeInNext && n >= 1;
    fadeInNext = false;
    const auto stride = static_cast<std::size_t>(capacity);
    const float step = n >= 1 ? 1.0f / static_cast<float>(n) : 0.0f;
    for (int i = 0; i < outChannels; ++i)
    {
        const float* row = storage.data() + static_cast<std::size_t>(std::min(i, kChannels - 1)) * stride;
        float* dst = out[i];
        if (fade)
        {
            for (std::int32_t k = 0; k < n; ++k)
            {
                const float x = k < first ? row[r + k] : row[k - first];
                dst[k] += x * (static_cast<float>(k) * step);
            }
        }
        else
        {
            for (std::int32_t k = 0; k < first; ++k)
                dst[k] += row[r + k];
            for (std::int32_t k = first; k < n; ++k)
                dst[k] += row[k - first];
        }
    }
    readIndex.store((r + n) % capacity, std::memory_order_release);

    if (n < frames)
        underrunFrames.fetch_add(frames - n, std::memory_order_relaxed);
}

void AudioRing::trimOldest(std::int32_t n)
{
    if (capacity <= 0 || n <= 0)
        return;
    const auto cut = std::min(n, available());
    const auto r = readIndex.load(std::memory_order_relaxed);
    readIndex.store((r + cut) % capacity, std::memory_order_release);
    trimmedFrames.fetch_add(n, std::memory_order_relaxed);
    splices.fetch_add(1, std::memory_order_relaxed);
    fadeInNext = true;
}

void AudioRing::catchUp()
{
    const auto target = primingFrames();
    const auto fill = available();
    if (fill > target)
        trimOldest(fill - target);
    if (target > 0 && available() < target)
        priming.store(true, std::memory_order_relaxed);
}
