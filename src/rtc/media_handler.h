#pragma once

// A track's media handler chain: the elements between the track's frames and the RTP
// packets on the wire.
//
//     auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
//     packetizer->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
//     track->setMediaHandler(packetizer);
//
// The handler given to the track is the head of the chain; addToChain() appends at the
// tail (so a->addToChain(b); a->addToChain(c) gives a, b, c). An outgoing frame enters at
// the head and runs head to tail, and what leaves the tail (RTP packets) is protected and
// sent; an incoming packet enters at the tail and runs tail to head, and the frames that
// leave the head go to the track's frame handler. Each element turns the messages it knows
// and passes the others on, so the packetizer ignores incoming packets and the
// depacketizer ignores outgoing frames.
//
// Threads: outgoing runs on the thread that called Track::sendFrame (any thread), incoming
// on the network thread; an element guards its own state.

#include "track.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc
{

namespace impl
{

// One message passing along the chain.
struct MediaMessage
{
    enum class Kind
    {
        Frame, // an encoded frame with its RTP timestamp
        Rtp,   // one plaintext RTP packet
        Rtcp   // one plaintext RTCP compound packet
    };

    Kind kind = Kind::Frame;
    std::vector<std::uint8_t> data;
    FrameInfo info;
};

using MediaMessages = std::vector<MediaMessage>;

class MediaHandler
{
public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    // Appends handler at the tail of this chain and returns it. Throws
    // std::invalid_argument for a null handler or one already in the chain.
    std::shared_ptr<MediaHandler> addToChain(std::shared_ptr<MediaHandler> handler);
    // The element after this one, or null at the tail.
    std::shared_ptr<MediaHandler> next() const;

    // Runs the messages through this element and every one after it (head to tail).
    void processOutgoing(MediaMessages& messages);
    // Runs the messages through every element after this one, then this one (tail to head).
    void processIncoming(MediaMessages& messages);

protected:
    // This element's own step; the default passes everything on unchanged.
    virtual void outgoing(MediaMessages& messages);
    virtual void incoming(MediaMessages& messages);

private:
    mutable std::mutex mutex; // guards nextHandler
    std::shared_ptr<MediaHandler> nextHandler;
};

} // namespace impl

// Turns each outgoing frame into one RTP packet (RFC 7587: one Opus packet per RTP
// packet). The timestamp is the frame's FrameInfo::timestamp; sequence numbers run on from
// a random start; the first packet carries the marker bit; SSRC and payload type come from
// the configuration. Empty frames are dropped.
class OpusRtpPacketizer : public impl::MediaHandler
{
public:
    explicit OpusRtpPacketizer(RtpPacketizationConfig config);

    const RtpPacketizationConfig& config() const { return config_; }

protected:
    void outgoing(impl::MediaMessages& messages) override;

private:
    const RtpPacketizationConfig config_;
    std::mutex mutex; // guards sequence, first
    std::uint16_t sequence;
    bool first = true;
};

// Turns each incoming RTP packet into a frame: its payload (CSRCs, header extension and
// padding removed) with its RTP timestamp. Malformed packets are dropped; nothing is
// reordered or deduplicated here.
class OpusRtpDepacketizer : public impl::MediaHandler
{
public:
    OpusRtpDepacketizer() = default;

protected:
    void incoming(impl::MediaMessages& messages) override;
};

} // namespace rtc
