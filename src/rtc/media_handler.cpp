/*
 * Implements the chain walk and the Opus RTP elements. addToChain links a new element after the
 * current tail under that tail's own mutex. processOutgoing runs each element's step before
 * passing the messages on, while processIncoming recurses to the tail first, so packets run tail
 * to head. The packetizer and depacketizer each rebuild the message list, converting only their
 * own kind and passing every other message through in order.
 */
#include "media_handler.h"

#include "rtp.h"

#include <random>
#include <stdexcept>

namespace rtc
{

namespace impl
{

// Walks to the tail, refusing handler if it is met on the way, then walks handler's own chain to
// refuse a loop back to this. For example, after a->addToChain(b), b->addToChain(a) reaches b's
// tail without meeting a, but the second walk goes a, b and finds b == this, so it throws.
std::shared_ptr<MediaHandler> MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler)
{
    if (!handler)
        throw std::invalid_argument("a media handler chain cannot take a null element");
    MediaHandler* tail = this;
    while (true)
    {
        if (tail == handler.get())
            throw std::invalid_argument("the media handler is in this chain already");
        auto after = tail->next();
        if (!after)
            break;
        tail = after.get();
    }
    // A chain appended as a whole must not loop back into this one either.
    for (auto h = handler; h; h = h->next())
        if (h.get() == this)
            throw std::invalid_argument("the media handler chain would loop");
    // Only the tail's link is written, under the tail's lock; the walk above read each link
    // through next(), one lock at a time.
    std::lock_guard<std::mutex> lock(tail->mutex);
    tail->nextHandler = handler;
    return handler;
}

std::shared_ptr<MediaHandler> MediaHandler::next() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return nextHandler;
}

void MediaHandler::processOutgoing(MediaMessages& messages)
{
    outgoing(messages);
    if (auto after = next())
        after->processOutgoing(messages);
}

void MediaHandler::processIncoming(MediaMessages& messages)
{
    if (auto after = next())
        after->processIncoming(messages);
    incoming(messages);
}

void MediaHandler::outgoing(MediaMessages&) {}

void MediaHandler::incoming(MediaMessages&) {}

} // namespace impl

OpusRtpPacketizer::OpusRtpPacketizer(RtpPacketizationConfig config) : config_(std::move(config))
{
    // A random start makes a known-plaintext attack on the keystream harder (RFC 3550 5.1).
    std::random_device rd;
    // Only the low 16 bits of the random value are kept.
    sequence = static_cast<std::uint16_t>(rd());
}

void OpusRtpPacketizer::outgoing(impl::MediaMessages& messages)
{
    impl::MediaMessages out;
    out.reserve(messages.size());
    for (auto& m : messages)
    {
        if (m.kind != impl::MediaMessage::Kind::Frame)
        {
            out.push_back(std::move(m));
            continue;
        }
        if (m.data.empty())
            continue;
        std::uint16_t seq;
        bool marker;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Sequence wraps from 65535 to 0 through uint16_t arithmetic; empty frames were
            // skipped before this, so they use up no number.
            seq = sequence++;
            // Only the first non-empty frame gets the marker bit.
            marker = first;
            first = false;
        }
        impl::MediaMessage packet;
        packet.kind = impl::MediaMessage::Kind::Rtp;
        packet.info = m.info;
        packet.data = impl::buildRtp(marker, config_.payloadType, seq, m.info.timestamp, config_.ssrc, m.data.data(),
                                     m.data.size());
        out.push_back(std::move(packet));
    }
    messages.swap(out);
}

void OpusRtpDepacketizer::incoming(impl::MediaMessages& messages)
{
    impl::MediaMessages out;
    out.reserve(messages.size());
    for (auto& m : messages)
    {
        if (m.kind != impl::MediaMessage::Kind::Rtp)
        {
            out.push_back(std::move(m));
            continue;
        }
        const auto view = impl::parseRtp(m.data.data(), m.data.size());
        // A packet that parseRtp cannot read is dropped without a trace.
        if (!view)
            continue;
        impl::MediaMessage frame;
        frame.kind = impl::MediaMessage::Kind::Frame;
        // Only the timestamp is carried over; the frame's other FrameInfo fields keep their
        // defaults.
        frame.info.timestamp = view->timestamp;
        frame.data.assign(view->payload, view->payload + view->payloadSize);
        out.push_back(std::move(frame));
    }
    messages.swap(out);
}

} // namespace rtc
