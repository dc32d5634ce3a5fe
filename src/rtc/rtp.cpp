/*
 * Takes apart and builds the RTP and RTCP byte layouts by hand, reading multi-byte fields through
 * read16 and read32 and writing them with put16 and put32. Every parser checks each length it
 * meets against size before it reads the bytes behind it. ntpNow supplies the clock value that
 * buildSenderReport stores as the NTP timestamp.
 */
#include "rtp.h"

#include "byte_order.h"

#include <chrono>

namespace rtc::impl
{

PacketClass classifyPacket(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return PacketClass::Other;
    const std::uint8_t first = data[0];
    // Anything outside 20..63 and 128..191, such as 64..127, falls through to Other.
    if (first >= 20 && first <= 63)
        return PacketClass::Dtls;
    if (first >= 128 && first <= 191)
    {
        if (size < 2)
            return PacketClass::Other;
        // RTCP packet types 192..223 would be RTP payload types 64..95 with the marker set,
        // which is why those payload types are never used for RTP (RFC 5761 section 4).
        const std::uint8_t type = data[1];
        // For example, a second byte of 200 (a sender report) gives Rtcp, while payload type 96
        // with the marker set gives 224, which lies above the range and so counts as Rtp.
        return type >= 192 && type <= 223 ? PacketClass::Rtcp : PacketClass::Rtp;
    }
    return PacketClass::Other;
}

std::optional<RtpView> parseRtp(const std::uint8_t* data, std::size_t size)
{
    if (size < kRtpHeaderSize || (data[0] >> 6) != kRtpVersion)
        return std::nullopt;
    const bool padding = (data[0] & 0x20) != 0;
    const bool extension = (data[0] & 0x10) != 0;
    const std::size_t csrcCount = data[0] & 0x0f;
    // Each CSRC takes four bytes, so two CSRCs put the payload or extension at 12 + 8 = 20.
    std::size_t offset = kRtpHeaderSize + 4 * csrcCount;
    if (offset > size)
        return std::nullopt;
    if (extension)
    {
        if (offset + 4 > size)
            return std::nullopt;
        // The extension length counts 32-bit words after its own 4-byte header, so words = 1 moves
        // offset on by 8.
        const std::size_t words = read16(data + offset + 2);
        offset += 4 + 4 * words;
        if (offset > size)
            return std::nullopt;
    }
    std::size_t end = size;
    if (padding)
    {
        // The last byte holds the padding count, including itself; a count larger than the bytes
        // after the header is rejected. For example, size 100, offset 12 and pad 4 give
        // payloadSize 84.
        const std::size_t pad = data[size - 1];
        if (pad == 0 || pad > end - offset)
            return std::nullopt;
        end -= pad;
    }
    RtpView v;
    v.marker = (data[1] & 0x80) != 0;
    v.payloadType = data[1] & 0x7f;
    v.sequence = read16(data + 2);
    v.timestamp = read32(data + 4);
    v.ssrc = read32(data + 8);
    v.payload = data + offset;
    v.payloadSize = end - offset;
    return v;
}

std::vector<std::uint8_t> buildRtp(bool marker, std::uint8_t payloadType, std::uint16_t sequence,
                                   std::uint32_t timestamp, std::uint32_t ssrc, const std::uint8_t* payload,
                                   std::size_t payloadSize)
{
    std::vector<std::uint8_t> out;
    out.reserve(kRtpHeaderSize + payloadSize);
    // Puts version 2 in the top two bits and leaves padding, extension and CSRC count at zero,
    // which gives 0x80.
    out.push_back(kRtpVersion << 6);
    out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7f)));
    put16(out, sequence);
    put32(out, timestamp);
    put32(out, ssrc);
    if (payloadSize > 0)
        out.insert(out.end(), payload, payload + payloadSize);
    return out;
}

std::optional<std::uint32_t> rtcpSenderSsrc(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return std::nullopt;
    return read32(data + 4);
}

bool isWellFormedRtcp(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return false;
    std::size_t offset = 0;
    while (offset < size)
    {
        if (size - offset < 4 || (data[offset] >> 6) != kRtpVersion)
            return false;
        // The length field is in words minus one, so 6 means 28 bytes; the packets must end
        // exactly at size, because a packet that runs past it fails.
        const std::size_t length = 4 * (std::size_t(read16(data + offset + 2)) + 1);
        if (length > size - offset)
            return false;
        offset += length;
    }
    return true;
}

std::vector<std::uint8_t> buildSenderReport(const SenderReportInfo& info)
{
    std::vector<std::uint8_t> out;
    out.reserve(28);
    out.push_back(kRtpVersion << 6); // no padding, no report blocks
    out.push_back(kRtcpSenderReport);
    put16(out, 6); // length in 32-bit words minus one
    put32(out, info.ssrc);
    put32(out, static_cast<std::uint32_t>(info.ntpTime >> 32));
    put32(out, static_cast<std::uint32_t>(info.ntpTime));
    put32(out, info.rtpTime);
    put32(out, info.packetCount);
    put32(out, info.octetCount);
    return out;
}

std::uint64_t ntpNow()
{
    // Seconds from 1900 to 1970.
    constexpr std::uint64_t kEpochOffset = 2208988800ULL;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    const std::uint64_t seconds = static_cast<std::uint64_t>(micros / 1000000) + kEpochOffset;
    // Scales microseconds to units of 2^-32 seconds, so 500000 µs becomes 2^31. Shifting before
    // dividing keeps precision, and 999999 << 32 still fits in 64 bits.
    const std::uint64_t fraction = (static_cast<std::uint64_t>(micros % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

} // namespace rtc::impl
