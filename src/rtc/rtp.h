#pragma once

// RTP and RTCP packet helpers (RFC 3550, RFC 5761, RFC 7983): reading a fixed header and
// its variable parts without ever reading past the buffer, writing one, and the sender
// report this layer sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtc::impl
{

constexpr std::size_t kRtpHeaderSize = 12;
constexpr std::uint8_t kRtpVersion = 2;
constexpr std::uint8_t kRtcpSenderReport = 200;

// What the first bytes of one datagram say it is, once the ICE layer kept STUN for itself.
enum class PacketClass
{
    Dtls, // first byte 20..63
    Rtp,  // first byte 128..191, second byte's payload type outside 64..95
    Rtcp, // first byte 128..191, packet type 192..223 (rtcp-mux)
    Other
};

PacketClass classifyPacket(const std::uint8_t* data, std::size_t size);

// One RTP packet seen in place; payload points into the caller's buffer.
struct RtpView
{
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
};

// Header, CSRCs, extension and padding checked against size; nullopt when they do not fit
// or the version is not 2.
std::optional<RtpView> parseRtp(const std::uint8_t* data, std::size_t size);

// A packet with a 12-byte header (no CSRC, no extension) followed by the payload.
std::vector<std::uint8_t> buildRtp(bool marker, std::uint8_t payloadType, std::uint16_t sequence,
                                   std::uint32_t timestamp, std::uint32_t ssrc, const std::uint8_t* payload,
                                   std::size_t payloadSize);

// The SSRC of an RTCP packet's sender (bytes 4..7), or nullopt when it is too short.
std::optional<std::uint32_t> rtcpSenderSsrc(const std::uint8_t* data, std::size_t size);

// True when the buffer is a run of RTCP packets whose lengths add up exactly (RFC 3550 6.4).
bool isWellFormedRtcp(const std::uint8_t* data, std::size_t size);

struct SenderReportInfo
{
    std::uint32_t ssrc = 0;
    std::uint64_t ntpTime = 0; // 32.32 fixed point seconds since 1900
    std::uint32_t rtpTime = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0; // payload octets
};

// A sender report without report blocks.
std::vector<std::uint8_t> buildSenderReport(const SenderReportInfo& info);

// The wall clock as NTP 32.32 fixed point.
std::uint64_t ntpNow();

} // namespace rtc::impl
