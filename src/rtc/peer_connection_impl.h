#pragma once

// What stands behind rtc::PeerConnection: the negotiation (offer/answer, setup and ICE
// roles), the transports stacked ICE -> DTLS -> SCTP, the demultiplexing of incoming
// datagrams by first byte (RFC 7983) and the connection's states and handlers.
//
// Threads: all transport work runs on the network thread. Public calls may come from any
// thread; they check their arguments where they are called (so the caller gets the
// exception) and then run on the network thread. Transport callbacks hold only a weak
// reference, so a late callback after close() finds nothing to do.

#include "callback_slot.h"
#include "configuration.h"
#include "data_channel.h"
#include "description.h"
#include "sdp.h"
#include "track.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtc::impl
{

class Certificate;
class DataChannelImpl;
class DtlsTransport;
class IceTransport;
class NetworkThread;
class SctpTransport;
class SrtpTransport;
class TrackImpl;

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl>
{
public:
    explicit PeerConnectionImpl(Configuration config);
    ~PeerConnectionImpl();
    PeerConnectionImpl(const PeerConnectionImpl&) = delete;
    PeerConnectionImpl& operator=(const PeerConnectionImpl&) = delete;

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init);
    // Before the first offer or answer only: the track rides in the offer that the first
    // data channel makes, or answers the remote offer's audio section of the same mid.
    std::shared_ptr<Track> addTrack(const AudioMedia& media);
    void setRemoteDescription(const SessionDescription& description);
    void addRemoteCandidate(const IceCandidate& candidate);

    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;
    PeerState state() const;
    GatheringState gatheringState() const;

    // Detaches the handlers (waiting for one running on another thread), then tears the
    // transports down. Safe from inside a handler and more than once.
    void close();

    CallbackSlot<const SessionDescription&> localDescriptionSlot;
    CallbackSlot<const IceCandidate&> localCandidateSlot;
    CallbackSlot<PeerState> stateSlot;
    CallbackSlot<IceState> iceStateSlot;
    CallbackSlot<GatheringState> gatheringSlot;
    CallbackSlot<std::shared_ptr<DataChannel>> dataChannelSlot;
    CallbackSlot<std::shared_ptr<Track>> trackSlot;

private:
    // Network thread only.
    void negotiate();
    void applyRemoteOffer(Sdp offer, const std::string& text);
    void applyRemoteAnswer(Sdp answer, const std::string& text);
    std::shared_ptr<IceTransport> createIce(bool controlling);
    bool isClosed() const;
    void startGathering(const std::shared_ptr<IceTransport>& iceTransport);
    void startTransports(const MediaSection& remote, bool dtlsClient);
    void applyRemoteCandidate(const std::string& candidate, const std::string& mid);
    void onIcePacket(const std::uint8_t* data, std::size_t size);
    void onIceState(IceState state);
    void onDtlsConnected();
    void onLocalCandidate(const std::string& candidate);
    void onGatheringDone();
    void setState(PeerState next);
    void setGathering(GatheringState next);
    void teardown(bool insideCallback);
    MediaSection localDataSection(const IceTransport& iceTransport, const std::string& mid, SetupRole setup) const;
    void emitLocalDescription();
    void openTracks(const std::shared_ptr<DtlsTransport>& transport);
    void onMediaPacket(const std::uint8_t* data, std::size_t size, bool rtcp);

    const Configuration config;
    const std::shared_ptr<NetworkThread> thread;
    const std::shared_ptr<Certificate> certificate;

    // Transports: made and dropped on the network thread; the pointers are read under
    // `mutex` by any thread.
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;

    mutable std::mutex mutex; // guards everything below
    bool closed = false;
    bool negotiationPosted = false;
    std::optional<Sdp> local;
    std::optional<Sdp> remote;
    std::string remoteText;
    std::string remoteType;
    PeerState state_ = PeerState::New;
    GatheringState gathering = GatheringState::New;
    bool dtlsStarted = false;
    bool dtlsConnected = false;
    std::uint16_t remoteSctpPort = 5000;
    std::size_t remoteMaxMessageSize = 65536;
    std::vector<std::shared_ptr<DataChannelImpl>> pendingChannels; // made before SCTP exists
    std::vector<std::pair<std::string, std::string>> pendingCandidates; // (text, mid) before the remote description
    bool pendingRemoteDone = false;
    bool pendingDropLogged = false;
    std::deque<std::vector<std::uint8_t>> earlyDtls; // records that came before DTLS started
    std::vector<std::shared_ptr<TrackImpl>> tracks; // audio sections, in offer order
    std::shared_ptr<SrtpTransport> srtp;             // once DTLS-SRTP is keyed
};

} // namespace rtc::impl
