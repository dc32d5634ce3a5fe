#pragma once

// The ICE agent of one peer connection (libnice, RFC 8445 full mode, trickle): one stream
// with one component, since media and data are bundled and RTCP is muxed.
//
// Consent (RFC 7675) is kept here, not by libnice: its consent checks fail the component for
// good when one check is lost, so a few seconds of outage would end the connection. The agent
// still answers the peer's checks. Once the connection above is up (watchConsent), what the
// peer sends that only it can have made (refreshConsent: DTLS records that decrypt, SRTP that
// authenticates) is its consent: after kDisconnectedAfterMs without any the state is
// "disconnected", the first word back makes it "connected" again on the same pair, and after
// kConsentTimeoutMs it is "failed" and nothing more is sent.
//
// Every callback runs on the network thread. Gathering, candidates and credentials may be
// set from any thread. Once the destructor returns no callback is entered again.

#include "configuration.h"
#include "description.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rtc
{

namespace impl
{

class IceTransportImpl;

class IceTransport
{
public:
    struct Callbacks
    {
        // Attribute text "candidate:..." without the "a=" prefix.
        std::function<void(const std::string& candidate)> onLocalCandidate;
        std::function<void()> onGatheringDone;
        std::function<void(IceState)> onStateChange;
        // Every datagram that is not STUN (libnice consumes those).
        std::function<void(const std::uint8_t*, std::size_t)> onPacket;
    };

    // What one transport keeps of the remote side: candidates waiting for the credentials or
    // handed to the agent; later ones are dropped, as are ".local" names past the look-ups
    // running (kResolverThreads) and waiting (kMaxNamesWaiting).
    static constexpr std::size_t kMaxRemoteCandidates = 64;
    static constexpr std::size_t kResolverThreads = 2;
    static constexpr std::size_t kMaxNamesWaiting = 16;

    // The SCTP association's heartbeats make an idle link speak every two seconds or so.
    static constexpr int kDisconnectedAfterMs = 4000;
    static constexpr int kConsentTimeoutMs = 30000;

    IceTransport(const Configuration& config, bool controlling, Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    std::string localUfrag() const;
    std::string localPassword() const;

    // The role can change until checks begin (a remote offer makes us controlled).
    void setControlling(bool controlling);
    // Starts gathering; candidates trickle through onLocalCandidate, then onGatheringDone.
    void gather();

    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    // Takes "candidate:..." with or without "a=". Throws std::invalid_argument with a
    // readable message when it cannot be parsed. A ".local" (mDNS) host is resolved on a
    // worker thread and added when it resolves; otherwise it is logged and skipped. What is
    // past the bounds above is dropped and logged (once per kind).
    void addRemoteCandidate(const std::string& candidate);
    void setRemoteGatheringDone();
    // Remote candidates kept so far (waiting for the credentials or handed to the agent).
    std::size_t remoteCandidateCount() const;

    IceState state() const;

    // From here on the state follows the peer's consent (above). Any thread.
    void watchConsent();
    // The peer was heard on the selected pair. Any thread, cheap enough for every packet.
    void refreshConsent();

    // Sends one datagram on the selected pair; any thread. False when it was not taken.
    bool send(const std::uint8_t* data, std::size_t size);

private:
    std::shared_ptr<IceTransportImpl> impl;
};

} // namespace impl
} // namespace rtc
