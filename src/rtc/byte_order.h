#pragma once

// Network byte order for the wire formats of the layer (DCEP, RTP, RTCP).

#include <cstdint>
#include <vector>

namespace rtc::impl
{

inline std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t read32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(read16(p)) << 16) | read16(p + 2);
}

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

} // namespace rtc::impl
