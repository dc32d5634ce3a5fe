#pragma once

// DTLS 1.2 over the ICE transport (OpenSSL 3, a datagram BIO of our own, MTU 1200).
// The peer's self-signed certificate is accepted during the handshake and then checked
// against the fingerprint from the remote description; a mismatch fails the transport and
// no application data passes. use_srtp is offered for the RTP track.
//
// Callbacks run on the network thread; feed() and start() are called there too.
// send() may be called from any thread. No lock is held while a callback or the
// sendDatagram function runs.

#include "certificate.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc::impl
{

class DtlsTransportImpl;

class DtlsTransport
{
public:
    enum class Role
    {
        Client, // a=setup:active
        Server  // a=setup:passive
    };

    struct Callbacks
    {
        std::function<void()> onConnected;
        std::function<void(const std::string& reason)> onFailed;
        std::function<void()> onClosed; // the peer sent close_notify
        std::function<void(const std::uint8_t*, std::size_t)> onData;
    };

    // Keys exported for SRTP (RFC 5764), available once connected.
    struct SrtpKeys
    {
        std::string profile; // "SRTP_AEAD_AES_128_GCM" or "SRTP_AES128_CM_SHA1_80"
        std::vector<std::uint8_t> clientKey, clientSalt, serverKey, serverSalt;
        // The whole exported block: client key, server key, client salt, server salt.
        std::vector<std::uint8_t> material;
    };

    static constexpr std::size_t kMtu = 1200;

    DtlsTransport(std::shared_ptr<Certificate> certificate, Role role,
                  std::function<bool(const std::uint8_t*, std::size_t)> sendDatagram, Callbacks callbacks);
    ~DtlsTransport(); // no callback after it returns
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    Role role() const;

    // algorithm "sha-256" (others are refused with std::invalid_argument); value in hex
    // pairs joined by ':', any case. Must be set before the handshake ends.
    void setRemoteFingerprint(const std::string& algorithm, const std::string& value);

    // Begins the handshake (the client sends its first flight). Network thread.
    void start();
    // One incoming datagram (first byte 20..63). Network thread.
    void feed(const std::uint8_t* data, std::size_t size);
    // Application data; any thread. False when not connected or the record was not sent.
    bool send(const std::uint8_t* data, std::size_t size);
    // Sends close_notify and stops; no callbacks afterwards.
    void close();

    bool isConnected() const;
    // Empty until connected, or when the peer did not agree to use_srtp.
    std::optional<SrtpKeys> srtpKeys() const;

private:
    std::shared_ptr<DtlsTransportImpl> impl;
};

} // namespace rtc::impl
