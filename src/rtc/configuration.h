#pragma once

// Settings of one peer connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc
{

struct IceServer
{
    enum class Kind
    {
        Stun,
        Turn
    };
    enum class RelayTransport
    {
        Udp,
        Tcp,
        Tls
    };

    Kind kind = Kind::Stun;
    std::string host;
    std::uint16_t port = 3478;
    std::string username; // TURN only
    std::string password; // TURN only
    RelayTransport relay = RelayTransport::Udp;

    // Parses "stun:host[:port]", "stuns:", "turn:[user:pass@]host[:port][?transport=udp|tcp]"
    // and "turns:". Throws std::invalid_argument with a readable message for anything else.
    static IceServer parse(const std::string& url);
};

struct Configuration
{
    std::vector<IceServer> iceServers;
    // When not empty, ICE gathers host candidates on this one address only
    // (tests use 127.0.0.1 or an address of their own network namespace).
    std::string bindAddress;
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;
    // Largest message this side accepts on a data channel (a=max-message-size).
    std::size_t maxMessageSize = 262144;
};

} // namespace rtc
