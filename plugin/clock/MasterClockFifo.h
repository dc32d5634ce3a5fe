#pragma once

// The clock master's events, from the audio thread to the engine thread, which sends them to
// every link. Single producer, single consumer, fixed storage: pushing never allocates.

#include "MidiClockKinds.h"

#include <array>
#include <atomic>
#include <cstdint>

struct ClockEvent
{
    std::uint8_t kind = 0; // a ClockKind value
    double timeMs = 0.0;   // since the host transport started, on this machine's hi-res counter
    std::uint8_t sppLsb = 0;
    std::uint8_t sppMsb = 0;
};

class MasterClockFifo
{
public:
    static constexpr std::int32_t size = 1024;

    // Audio thread. False (the event dropped) when fewer than two slots are free, so at most
    // size - 1 events wait.
    bool push(const ClockEvent& event)
    {
        const auto write = writePos.load(std::memory_order_relaxed);
        const auto read = readPos.load(std::memory_order_acquire);
        const auto free = write >= read ? size - (write - read) : read - write;
        if (free < 2)
            return false;
        storage[static_cast<std::size_t>(write)] = event;
        writePos.store(write + 1 == size ? 0 : write + 1, std::memory_order_release);
        return true;
    }

    // Engine thread: the oldest waiting event, in order.
    bool pop(ClockEvent& event)
    {
        const auto read = readPos.load(std::memory_order_relaxed);
        if (read == writePos.load(std::memory_order_acquire))
            return false;
        event = storage[static_cast<std::size_t>(read)];
        readPos.store(read + 1 == size ? 0 : read + 1, std::memory_order_release);
        return true;
    }

    std::int32_t waiting() const
    {
        const auto write = writePos.load(std::memory_order_acquire);
        const auto read = readPos.load(std::memory_order_acquire);
        return write >= read ? write - read : size - (read - write);
    }

private:
    std::array<ClockEvent, size> storage{};
    std::atomic<std::int32_t> readPos{0};
    std::atomic<std::int32_t> writePos{0};
};
