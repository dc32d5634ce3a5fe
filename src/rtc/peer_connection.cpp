/*
 * Forwards each call to a PeerConnectionImpl created with the object and owned through a shared
 * pointer. The handler setters only store the handler in the matching slot of the impl, and the
 * destructor closes the connection before that pointer is released. Exceptions from the impl reach
 * the caller unchanged, except in the destructor.
 */
#include "peer_connection.h"

#include "peer_connection_impl.h"

#include <stdexcept>

namespace rtc
{

// The configuration is moved into the impl, so this object keeps no copy of its own; if the impl
// constructor throws, no PeerConnection exists.
PeerConnection::PeerConnection(Configuration config)
    : impl(std::make_shared<impl::PeerConnectionImpl>(std::move(config)))
{
}

PeerConnection::~PeerConnection()
{
    // A destructor is noexcept by default, so an exception escaping it would terminate the
    // process; every failure of close() is caught here.
    try
    {
        impl->close();
    }
    catch (...)
    {
        // Nothing sensible to do with a failure while going away.
    }
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label, DataChannelInit init)
{
    return impl->createDataChannel(label, init);
}

std::shared_ptr<Track> PeerConnection::addTrack(const AudioMedia& media) { return impl->addTrack(media); }

void PeerConnection::setRemoteDescription(const SessionDescription& description)
{
    impl->setRemoteDescription(description);
}

void PeerConnection::addRemoteCandidate(const IceCandidate& candidate) { impl->addRemoteCandidate(candidate); }

std::optional<SessionDescription> PeerConnection::localDescription() const { return impl->localDescription(); }

std::optional<SessionDescription> PeerConnection::remoteDescription() const { return impl->remoteDescription(); }

PeerState PeerConnection::state() const { return impl->state(); }

GatheringState PeerConnection::gatheringState() const { return impl->gatheringState(); }

void PeerConnection::close() { impl->close(); }

void PeerConnection::onLocalDescription(std::function<void(const SessionDescription&)> handler)
{
    // Each setter only hands the handler to the impl's slot, which alone decides when the handler
    // runs and how a replacement waits.
    impl->localDescriptionSlot.set(std::move(handler));
}

void PeerConnection::onLocalCandidate(std::function<void(const IceCandidate&)> handler)
{
    impl->localCandidateSlot.set(std::move(handler));
}

void PeerConnection::onStateChange(std::function<void(PeerState)> handler) { impl->stateSlot.set(std::move(handler)); }
void PeerConnection::onIceStateChange(std::function<void(IceState)> handler)
{
    impl->iceStateSlot.set(std::move(handler));
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> handler)
{
    impl->gatheringSlot.set(std::move(handler));
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler)
{
    impl->dataChannelSlot.set(std::move(handler));
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> handler)
{
    impl->trackSlot.set(std::move(handler));
}

} // namespace rtc
