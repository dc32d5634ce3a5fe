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

    if (n < frames)
        overflowFrames.fetch_add(frames - n, std::memory_order_relaxed);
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
    const auto target = targetFrames.load(std::memory_order_relaxed);
    if (target >= 1)
    {
        if (priming.load(std::memory_order_relaxed))
        {
            if (available() < target)
                return;
            priming.store(false, std::memory_order_relaxed);
        }
        if (autoCatchUp)
        {
            const std::int32_t slack = std::max(arrivalQuantumFrames - frames, 0);
            const auto fill = available();
            if (fill > target + slack + frames)
                trimOldest(fill - (target + slack));
        }
    }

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
    const auto target = targetFrames.load(std::memory_order_relaxed);
    const auto fill = available();
    if (fill > target)
        trimOldest(fill - target);
    if (target > 0 && available() < target)
        priming.store(true, std::memory_order_relaxed);
}
