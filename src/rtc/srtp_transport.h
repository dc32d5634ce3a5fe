#pragma once

// SRTP and SRTCP (RFC 3711, RFC 7714) on libsrtp2, keyed from the DTLS handshake
// (RFC 5764): the DTLS client protects with the client key and salt and unprotects with
// the server's, the server the other way round.
//
// Outgoing and incoming have a libsrtp session each, with their own lock, so a send on any
// thread never waits for the network thread's unprotect. No lock is held while the
// datagram goes out.

#include "dtls_transport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct srtp_ctx_t_;

namespace rtc::impl
{

class SrtpTransport
{
public:
    // Throws std::runtime_error for a profile we do not know or keys libsrtp refuses.
    SrtpTransport(const DtlsTransport::SrtpKeys& keys, bool dtlsClient,
                  std::function<bool(const std::uint8_t*, std::size_t)> sendDatagram);
    ~SrtpTransport();
    SrtpTransport(const SrtpTransport&) = delete;
    SrtpTransport& operator=(const SrtpTransport&) = delete;

    // Protect one plaintext packet and send it; any thread. False when it was refused.
    bool sendRtp(std::vector<std::uint8_t> packet);
    bool sendRtcp(std::vector<std::uint8_t> packet);

    // In place; false (and the packet is to be dropped) when it is malformed, replayed or
    // not authentic.
    bool protectRtp(std::vector<std::uint8_t>& packet);
    bool protectRtcp(std::vector<std::uint8_t>& packet);
    bool unprotectRtp(std::vector<std::uint8_t>& packet);
    bool unprotectRtcp(std::vector<std::uint8_t>& packet);

    // Bytes of authentication tag the profile adds to each packet.
    std::size_t tagLength() const { return tagLength_; }

private:
    std::function<bool(const std::uint8_t*, std::size_t)> sendDatagram;
    std::size_t tagLength_ = 0;

    std::mutex outMutex; // guards out
    srtp_ctx_t_* out = nullptr;
    std::mutex inMutex; // guards in
    srtp_ctx_t_* in = nullptr;
};

} // namespace rtc::impl
