#pragma once

// The wire format of the data channel establishment protocol (RFC 8832) and the
// payload protocol identifiers of data channel messages (RFC 8831).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc::impl::dcep
{

constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56; // carries one zero byte
constexpr std::uint32_t kPpidBinaryEmpty = 57; // carries one zero byte

constexpr std::uint8_t kMessageAck = 0x02;
constexpr std::uint8_t kMessageOpen = 0x03;

constexpr std::uint8_t kChannelReliable = 0x00;
constexpr std::uint8_t kChannelRexmit = 0x01;
constexpr std::uint8_t kChannelTimed = 0x02;
constexpr std::uint8_t kUnorderedBit = 0x80;

constexpr std::uint16_t kPriorityNormal = 256;

struct Open
{
    std::uint8_t channelType = kChannelReliable; // kChannel* with kUnorderedBit for unordered
    std::uint16_t priority = kPriorityNormal;
    std::uint32_t reliabilityParameter = 0;
    std::string label;
    std::string protocol;

    bool unordered() const { return (channelType & kUnorderedBit) != 0; }
    std::uint8_t reliability() const { return channelType & static_cast<std::uint8_t>(~kUnorderedBit); }
};

// Label and protocol longer than 65535 bytes are cut there.
std::vector<std::uint8_t> writeOpen(const Open& open);
std::vector<std::uint8_t> writeAck();

// Empty when the bytes are not a well-formed DATA_CHANNEL_OPEN of a known channel type.
std::optional<Open> parseOpen(const std::uint8_t* data, std::size_t size);
bool isAck(const std::uint8_t* data, std::size_t size);

} // namespace rtc::impl::dcep
