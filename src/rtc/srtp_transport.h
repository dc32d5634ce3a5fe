#pragma once

// SRTP and SRTCP (RFC 3711, RFC 7714) on libsrtp2, keyed from the DTLS handshake
// (RFC 5764): the DTLS client protects with the client key and salt and unprotects with
// the server's, the server the other way round.
//
// Outgoing and incoming have a libsrtp session each, with their own lock, so a send on any
// thread never waits for the network thread's unprotect. No lock is held while the
// datagram goes out.
//
// libsrtp makes a stream for every new SSRC whose packet authenticates and walks them all
// for each packet, so the inbound side keeps streams only for the SSRCs the peer announced
// (at most kMaxAnnouncedSsrcs); packets of any other SSRC are dropped before decryption. A
// peer that announced none gets kMaxUnannouncedSsrcs streams, the least recently heard let
// go for a new one.

#include "dtls_transport.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct srtp_ctx_t_;

namespace rtc::impl
{

class SrtpTransport
{
public:
    static constexpr std::size_t kMaxAnnouncedSsrcs = 16;
    static constexpr std::size_t kMaxUnannouncedSsrcs = 4;

    // Throws std::runtime_error for a profile we do not know or keys libsrtp refuses.
    // remoteSsrcs: what the peer's description announced, in its order (beyond
    // kMaxAnnouncedSsrcs distinct ones are ignored); empty when it announced none.
    SrtpTransport(const DtlsTransport::SrtpKeys& keys, bool dtlsClient,
                  std::function<bool(const std::uint8_t*, std::size_t)> sendDatagram,
                  const std::vector<std::uint32_t>& remoteSsrcs = {});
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

    // Inbound packets dropped unread for an SSRC the peer did not announce.
    std::uint64_t unannouncedDrops() const { return unannouncedDrops_.load(std::memory_order_relaxed); }
    // Inbound streams let go for a newer SSRC of a peer that announced none.
    std::uint64_t streamsLetGo() const { return streamsLetGo_.load(std::memory_order_relaxed); }

private:
    // With inMutex held: whether a packet of ssrc may reach libsrtp, and what it learns
    // once one did unprotect.
    bool admits(std::uint32_t ssrc);
    void heard(std::uint32_t ssrc);

    std::function<bool(const std::uint8_t*, std::size_t)> sendDatagram;
    std::size_t tagLength_ = 0;

    std::mutex outMutex; // guards out
    srtp_ctx_t_* out = nullptr;
    std::mutex inMutex; // guards in, announced and recent
    srtp_ctx_t_* in = nullptr;
    std::vector<std::uint32_t> announced;
    std::deque<std::uint32_t> recent; // a silent peer's SSRCs with a stream, least recently heard first
    bool dropLogged = false;
    bool letGoLogged = false;
    std::atomic<std::uint64_t> unannouncedDrops_{0};
    std::atomic<std::uint64_t> streamsLetGo_{0};
};

} // namespace rtc::impl
