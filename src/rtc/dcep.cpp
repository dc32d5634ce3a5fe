/*
 * Encodes and decodes the two DCEP control messages, DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK.
 * writeOpen lays out a fixed 12-byte header followed by the label and protocol bytes. parseOpen
 * reads the same layout back and refuses short buffers, other message types and unknown
 * reliability kinds.
 */
#include "dcep.h"

#include "byte_order.h"

#include <algorithm>

namespace rtc::impl::dcep
{

namespace
{

// Message type, channel type, 16-bit priority, 32-bit reliability parameter and two 16-bit
// lengths: 1 + 1 + 2 + 4 + 2 + 2 bytes.
constexpr std::size_t kOpenHeaderSize = 12;

} // namespace

std::vector<std::uint8_t> writeOpen(const Open& open)
{
    // Clamping keeps each 16-bit length field equal to the number of bytes actually appended after
    // the header.
    const std::size_t labelSize = std::min<std::size_t>(open.label.size(), 0xffff);
    const std::size_t protocolSize = std::min<std::size_t>(open.protocol.size(), 0xffff);
    std::vector<std::uint8_t> out;
    out.reserve(kOpenHeaderSize + labelSize + protocolSize);
    out.push_back(kMessageOpen);
    out.push_back(open.channelType);
    put16(out, open.priority);
    put32(out, open.reliabilityParameter);
    put16(out, static_cast<std::uint16_t>(labelSize));
    put16(out, static_cast<std::uint16_t>(protocolSize));
    out.insert(out.end(), open.label.begin(), open.label.begin() + static_cast<std::ptrdiff_t>(labelSize));
    out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + static_cast<std::ptrdiff_t>(protocolSize));
    return out;
}

std::vector<std::uint8_t> writeAck() { return {kMessageAck}; }

std::optional<Open> parseOpen(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < kOpenHeaderSize || data[0] != kMessageOpen)
        return std::nullopt;
    Open open;
    open.channelType = data[1];
    const std::uint8_t reliability = open.reliability();
    if (reliability != kChannelReliable && reliability != kChannelRexmit && reliability != kChannelTimed)
        return std::nullopt;
    open.priority = read16(data + 2);
    open.reliabilityParameter = read32(data + 4);
    const std::size_t labelSize = read16(data + 8);
    const std::size_t protocolSize = read16(data + 10);
    // The header check above keeps this subtraction from wrapping, and bytes past the label and
    // protocol are ignored. With size 20 and lengths 5 and 4, 8 < 9 rejects the message.
    if (size - kOpenHeaderSize < labelSize + protocolSize)
        return std::nullopt;
    const char* text = reinterpret_cast<const char*>(data + kOpenHeaderSize);
    open.label.assign(text, labelSize);
    open.protocol.assign(text + labelSize, protocolSize);
    // The parameter means nothing for a reliable channel.
    if (reliability == kChannelReliable)
        open.reliabilityParameter = 0;
    return open;
}

bool isAck(const std::uint8_t* data, std::size_t size) { return data && size >= 1 && data[0] == kMessageAck; }

} // namespace rtc::impl::dcep
