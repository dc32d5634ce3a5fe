#pragma once

// The state of one audio track behind rtc::Track: its media description, what the
// negotiation settled (direction, the peer's Opus payload type and SSRC), its media
// handler chain and, once DTLS-SRTP is up, the SRTP transport it sends on.
//
// The peer connection drives it from the network thread (describe, negotiated, open,
// receive, detach); sendFrame may be called from any thread. No lock is held while the
// chain, the SRTP transport or a user handler runs.

#include "callback_slot.h"
#include "sdp.h"
#include "track.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtc::impl
{

class MediaHandler;
class SrtpTransport;

class TrackImpl : public std::enable_shared_from_this<TrackImpl>
{
public:
    // Throws std::invalid_argument when the description cannot be used.
    explicit TrackImpl(AudioMedia media);
    ~TrackImpl();
    TrackImpl(const TrackImpl&) = delete;
    TrackImpl& operator=(const TrackImpl&) = delete;

    const AudioMedia& media() const { return media_; }
    const std::string& mid() const { return media_.mid; }
    // The negotiated direction once the descriptions are exchanged, else the asked one.
    Direction direction() const;
    bool isOpen() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    bool sendFrame(const std::uint8_t* data, std::size_t size, const FrameInfo& info);
    // Closes the track for good; the closed handler runs once.
    void close();

    void onOpen(std::function<void()> handler);
    void onClosed(std::function<void()> h) { closedSlot.set(std::move(h)); }
    void onFrame(std::function<void(const std::uint8_t*, std::size_t, const FrameInfo&)> h)
    {
        frameSlot.set(std::move(h));
    }
    void resetHandlers();

    // --- the peer connection's side, network thread ---

    // Our section for an offer (remoteOffer null) or for the answer to remoteOffer.
    // Transport attributes (ICE, fingerprint, setup) are the caller's. For an answer to an
    // offer without Opus the section is rejected (port 0).
    MediaSection describe(const MediaSection* remoteOffer);
    // The peer's section of the exchange (offer or answer) settles direction, payload type
    // and the peer's SSRC. False when the peer rejected the section or offers no Opus.
    bool negotiated(const MediaSection& remote);
    bool isNegotiated() const;
    std::optional<std::uint32_t> remoteSsrc() const;
    // SRTP is up: the open handler runs and sender reports start.
    void open(std::shared_ptr<SrtpTransport> srtp);
    // One authenticated plaintext packet from the peer.
    void receiveRtp(const std::uint8_t* data, std::size_t size);
    void receiveRtcp(const std::uint8_t* data, std::size_t size);
    // The connection went away: like close(), without sending anything.
    void detach();

private:
    bool sendSenderReport();
    void stopReports();

    const AudioMedia media_;

    mutable std::mutex mutex; // guards everything below
    std::shared_ptr<MediaHandler> handler;
    std::shared_ptr<SrtpTransport> srtp;
    Direction negotiatedDirection;
    bool negotiated_ = false;
    bool open_ = false;
    bool closed = false;
    bool openDelivered = false;
    std::uint8_t sendPayloadType; // the peer's number for Opus
    std::optional<std::uint32_t> peerSsrc;
    unsigned reportTimer = 0;
    // What the sender report tells.
    std::uint32_t sentPackets = 0;
    std::uint32_t sentOctets = 0;
    std::uint32_t lastTimestamp = 0;
    std::chrono::steady_clock::time_point lastSent;

    CallbackSlot<> openSlot;
    CallbackSlot<> closedSlot;
    CallbackSlot<const std::uint8_t*, std::size_t, const FrameInfo&> frameSlot;
};

// The direction our answer takes when the offer says theirs and we want ours.
Direction answerDirection(Direction ours, Direction offered);
Direction directionFromString(const std::string& s);
const char* toString(Direction d);

} // namespace rtc::impl
