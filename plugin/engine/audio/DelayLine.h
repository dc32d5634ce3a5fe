#pragma once

// A fractional delay applied in place. A new delay is not jumped to: the line glides
// towards it by a fixed step per sample, which stretches time a little instead of clicking.

#include <atomic>
#include <cstdint>
#include <vector>

class DelayLine
{
public:
    // Sizes the line for two seconds of delay plus headroom and clears it; the delay
    // starts at 0. Allocates only when the buffer must grow. The third value is unused.
    void prepare(int channels, double sampleRate, double unused = 0.0);

    // Audio thread: delays the first channels of io in place; allocates nothing.
    void process(float* const* io, int frames);

    // Sets the delay the line glides to, 0 .. 2000 ms; may come from another thread.
    void setDelayMs(double ms);

    // The delay being glided to, as owners read it back.
    double delayMs() const;
    float targetDelaySamples() const { return targetDelay.load(std::memory_order_relaxed); }
    float currentDelaySamples() const { return currentDelay; }

    int channels() const { return numChannels; }
    int capacitySamples() const { return capacity; }
    double rate() const { return sampleRate; }

    static constexpr int kHeadroomSamples = 1024;
    static constexpr float kGlidePerSample = 0.01f;

private:
    std::vector<float> buffer; // numChannels rows of capacity samples
    std::int32_t numChannels = 2;
    std::int32_t capacity = 0;
    std::int32_t writeIndex = 0;
    double sampleRate = 48000.0;
    float currentDelay = 0.0f;
    std::atomic<float> targetDelay{0.0f}; // the monitor line's owner writes it from the message thread
    float glideStep = kGlidePerSample;
};
