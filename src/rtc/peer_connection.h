#pragma once

// One WebRTC peer connection: ICE (one component, BUNDLE, rtcp-mux), DTLS, SCTP data
// channels and RTP tracks. Negotiation is automatic: the first data channel on a new
// connection makes the offer, carrying every track added before it; a remote offer makes the
// answer (an answerer adds its track before setting the offer). Both arrive through the
// local-description handler, and candidates trickle through the local-candidate handler.
//
// Every handler runs on the layer's network thread. Resetting a handler, close() and the
// destructor detach the handlers and wait for one that is running on another thread.

#include "configuration.h"
#include "data_channel.h"
#include "description.h"
#include "track.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc
{

namespace impl
{
class PeerConnectionImpl;
}

class PeerConnection
{
public:
    explicit PeerConnection(Configuration config = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Channels beyond the first ride on the same association without a new offer.
    // Throws std::runtime_error when the connection is closed.
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, DataChannelInit init = {});

    // Adds an audio track described by media; before the first offer it goes into that offer.
    // Throws std::invalid_argument for a bad description, std::runtime_error when closed.
    std::shared_ptr<Track> addTrack(const AudioMedia& media);

    // Throws std::invalid_argument with a readable message when the description is refused.
    void setRemoteDescription(const SessionDescription& description);
    // Throws std::invalid_argument for a malformed candidate or an unknown media id.
    void addRemoteCandidate(const IceCandidate& candidate);

    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;
    PeerState state() const;
    GatheringState gatheringState() const;

    void close();

    void onLocalDescription(std::function<void(const SessionDescription&)> handler);
    void onLocalCandidate(std::function<void(const IceCandidate&)> handler);
    void onStateChange(std::function<void(PeerState)> handler);
    // What the ICE transport reports, before the connection state it leads to.
    void onIceStateChange(std::function<void(IceState)> handler);
    void onGatheringStateChange(std::function<void(GatheringState)> handler);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
    void onTrack(std::function<void(std::shared_ptr<Track>)> handler);

private:
    std::shared_ptr<impl::PeerConnectionImpl> impl;
};

} // namespace rtc
