/*
 * Keeps one ring buffer row per channel and reads each output sample back a fractional number of
 * samples behind the write position, interpolating linearly between the two stored neighbours.
 * prepare must run before process, because it sizes and clears the rows and resets the write
 * position and the glide. setDelayMs only stores a clamped target in samples. process then moves
 * the current delay towards that target by glideStep each sample, so a change of 480 samples takes
 * 48000 samples to finish.
 */
#include "DelayLine.h"

#include <algorithm>
#include <cmath>

void DelayLine::prepare(int channels, double newRate, double)
{
    numChannels = std::max(channels, 1);
    sampleRate = newRate > 0.0 ? newRate : 48000.0;
    // At 48 kHz this gives 96000 + 1024 = 97024 samples per channel row.
    capacity = std::max(static_cast<std::int32_t>(2.0 * sampleRate), 0) + kHeadroomSamples;
    const auto needed = static_cast<std::size_t>(numChannels) * static_cast<std::size_t>(capacity);
    if (buffer.size() < needed)
        buffer.resize(needed);
    // Clears the whole vector, including any tail left from a larger earlier size, so old audio
    // never plays back.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
    currentDelay = 0.0f;
    targetDelay.store(0.0f, std::memory_order_relaxed);
    glideStep = kGlidePerSample;
}

// Audio thread: no allocation.
void DelayLine::process(float* const* io, int frames)
{
    if (capacity <= 0 || frames <= 0 || io == nullptr)
        return;
    const float target = targetDelay.load(std::memory_order_relaxed);
    const auto stride = static_cast<std::size_t>(capacity);
    for (int i = 0; i < frames; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
            buffer[static_cast<std::size_t>(c) * stride + static_cast<std::size_t>(writeIndex)] = io[c][i];

        if (currentDelay < target)
            currentDelay = std::min(currentDelay + glideStep, target);
        else if (currentDelay > target)
            currentDelay = std::max(currentDelay - glideStep, target);

        // In double, so that the fraction keeps its precision far into the buffer.
        const double position = static_cast<double>(writeIndex) - static_cast<double>(currentDelay);
        const double whole = std::floor(position);
        // Wraps a position that falls behind the start of the ring. For example, writeIndex 10
        // with a delay of 25.5 gives position -15.5, whole -16, index capacity - 16 and frac 0.5.
        auto index = static_cast<std::int32_t>(whole) % capacity;
        if (index < 0)
            index += capacity;
        const auto next = index + 1 == capacity ? 0 : index + 1;
        const auto frac = static_cast<float>(position - whole);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* row = buffer.data() + static_cast<std::size_t>(c) * stride;
            const float a = row[index];
            const float b = row[next];
            // Computes a + (b - a) * frac: a straight line between the sample at index and the one
            // after it.
            io[c][i] = std::fma(b - a, frac, a);
        }

        writeIndex = writeIndex + 1 == capacity ? 0 : writeIndex + 1;
    }
}

void DelayLine::setDelayMs(double ms)
{
    // The headroom is left out of the limit, so at 48 kHz the longest delay is 96000 / 48000 *
    // 1000 = 2000 ms.
    const double maxMs = std::max(static_cast<double>(capacity - kHeadroomSamples), 0.0) / sampleRate * 1000.0;
    // NaN counts as negative: a line never glides towards an undefined delay.
    const double m = ms >= 0.0 ? std::min(ms, maxMs) : 0.0;
    targetDelay.store(static_cast<float>(sampleRate) * static_cast<float>(m) / 1000.0f, std::memory_order_relaxed);
}

double DelayLine::delayMs() const
{
    return static_cast<double>(targetDelaySamples()) / sampleRate * 1000.0;
}
