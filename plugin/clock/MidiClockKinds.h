#pragma once

// The clock kinds of a "midi.clock" message (and of the master's clock events) and the MIDI
// real-time bytes a receiver plays for them.

#include <cstdint>

enum class ClockKind : std::uint8_t
{
    start = 1,
    stop = 2,
    clock = 3,
    songPosition = 4
};

namespace midiStatus
{
constexpr std::uint8_t songPosition = 0xF2;
constexpr std::uint8_t clock = 0xF8;
constexpr std::uint8_t start = 0xFA;
constexpr std::uint8_t continuePlay = 0xFB;
constexpr std::uint8_t stop = 0xFC;
} // namespace midiStatus

// True for the four kinds above; any other kind byte is ignored by a receiver.
constexpr bool isClockKind(std::uint8_t kind)
{
    return kind >= static_cast<std::uint8_t>(ClockKind::start) &&
           kind <= static_cast<std::uint8_t>(ClockKind::songPosition);
}

// The 14-bit song position (in sixteenths) carried as two 7-bit halves.
constexpr std::int32_t songPositionFrom(std::uint8_t lsb, std::uint8_t msb)
{
    return ((static_cast<std::int32_t>(msb) << 7) & 0x3FFF) | (lsb & 0x7F);
}
