/*
 * Runs a WebRTC peer connection that negotiates one data-channel section and optional audio tracks
 * over a single bundled ICE transport. negotiate builds our offer, and applyRemoteOffer builds an
 * answer. Either way the local Sdp is stored and gathering starts, while setRemoteDescription and
 * addRemoteCandidate take in the peer's side and startTransports puts DTLS on top of ICE. Incoming
 * ICE packets are sorted by classifyPacket: DTLS records go to the DtlsTransport, held back until
 * ICE connects, and RTP/RTCP go through the SRTP session to the tracks. When DTLS connects, an
 * SCTP association is built over it, queued channels attach, and the DTLS-SRTP keys open the
 * negotiated tracks. Shared fields are guarded by `mutex`, which is released before any user
 * handler or transport call; callbacks hold only weak references.
 */
#include "peer_connection_impl.h"

#include "certificate.h"
#include "data_channel_impl.h"
#include "dtls_transport.h"
#include "ice_transport.h"
#include "network_thread.h"
#include "sctp_transport.h"
#include "srtp_transport.h"
#include "rtp.h"
#include "track_impl.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace rtc::impl
{

namespace
{

// Cap on DTLS records kept in earlyDtls before ICE reports a pair; onIcePacket drops any record
// past it without notice.
constexpr std::size_t kMaxEarlyRecords = 32;
// Taken as the peer's maximum message size when its data section gives none.
constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

// Decimal id for the o= line, drawn from 1 to 2^62-1, so it is never zero and fits a signed 64-bit
// value.
std::string randomSessionId()
{
    std::random_device rd;
    std::uniform_int_distribution<std::uint64_t> dist(1, (std::uint64_t(1) << 62) - 1);
    return std::to_string(dist(rd));
}

// Every SSRC the peer's a=ssrc lines name in the sections of our negotiated tracks.
std::vector<std::uint32_t> announcedSsrcs(const Sdp& remote, const std::vector<std::shared_ptr<TrackImpl>>& tracks)
{
    std::vector<std::uint32_t> out;
    for (const auto& track : tracks)
    {
        const MediaSection* m = remote.findMid(track->mid());
        // A track with no section under its mid, or whose section is not audio or is rejected,
        // adds no SSRC.
        if (!m || m->kind != "audio" || m->isRejected())
            continue;
        const auto named = m->ssrcs();
        out.insert(out.end(), named.begin(), named.end());
    }
    return out;
}

// Every refusal reaches the caller as std::invalid_argument with one common prefix; being
// noreturn, it can guard a check with no following return.
[[noreturn]] void refuse(const std::string& why)
{
    throw std::invalid_argument("session description refused: " + why);
}

} // namespace

// Each connection generates its own certificate, whose fingerprint goes into every local section,
// and uses the process-wide network thread.
PeerConnectionImpl::PeerConnectionImpl(Configuration configuration)
    : config(std::move(configuration)), thread(NetworkThread::instance()), certificate(Certificate::generate())
{
}

PeerConnectionImpl::~PeerConnectionImpl() = default;

// Before the SCTP association exists, the channel is queued in pendingChannels for onDtlsConnected
// to attach; afterwards it is created on the association directly. Only the first channel of a
// connection that has no description yet posts negotiation.
std::shared_ptr<DataChannel> PeerConnectionImpl::createDataChannel(const std::string& label,
                                                                   const DataChannelInit& init)
{
    std::shared_ptr<SctpTransport> association;
    bool post = false;
    std::shared_ptr<DataChannelImpl> channel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            throw std::runtime_error("the peer connection is closed");
        // Snapshot taken under the lock; the association is used only after the lock is dropped.
        association = sctp;
        if (!association)
        {
            channel = DataChannelImpl::create(label, init);
            pendingChannels.push_back(channel);
            // Channels created in a row go into one offer: negotiate once the caller is done.
            if (!local && !remote && !negotiationPosted)
                post = negotiationPosted = true;
        }
    }
    if (association)
        return association->createChannel(label, init);
    if (post)
    {
        // The task holds a weak pointer, so a connection destroyed before it runs is skipped.
        std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
        thread->post([weak] {
            if (auto self = weak.lock())
                self->negotiate();
        });
    }
    // The caller gets a handle on the queued impl at once, before any transport exists.
    return std::make_shared<DataChannel>(channel);
}

std::shared_ptr<Track> PeerConnectionImpl::addTrack(const AudioMedia& media)
{
    // Built before the lock is taken, so a bad media description throws without touching the
    // connection.
    auto track = std::make_shared<TrackImpl>(media); // checks the description in the caller's thread
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        throw std::runtime_error("the peer connection is closed");
    // No local description may exist yet, since tracks only enter the first offer or answer.
    if (local)
        throw std::logic_error("a track can only be added before the first offer or answer (no renegotiation)");
    for (const auto& t : tracks)
        if (t->mid() == media.mid)
            throw std::invalid_argument("the connection has a track with media id '" + media.mid + "' already");
    tracks.push_back(track);
    return std::make_shared<Track>(track);
}

// Port 9 is a placeholder, because addresses travel as trickled candidates. negotiate and
// applyRemoteOffer copy this section's ICE credentials, fingerprint, setup and trickle flag into
// audio sections, so every bundled section names the same transport.
MediaSection PeerConnectionImpl::localDataSection(const IceTransport& iceTransport, const std::string& mid,
                                                  SetupRole setup) const
{
    MediaSection m;
    m.kind = "application";
    m.port = 9;
    m.protocol = "UDP/DTLS/SCTP";
    m.formats = {"webrtc-datachannel"};
    m.mid = mid;
    m.iceUfrag = iceTransport.localUfrag();
    m.icePwd = iceTransport.localPassword();
    m.fingerprints = {{"sha-256", certificate->fingerprint()}};
    m.setup = setup;
    m.trickle = true;
    m.sctpPort = SctpTransport::kDefaultPort;
    m.maxMessageSize = config.maxMessageSize;
    return m;
}

// The one ICE transport is stored in `ice`, replacing any earlier one. Its callbacks reach the on*
// methods through a weak pointer, so nothing runs on a destroyed connection.
std::shared_ptr<IceTransport> PeerConnectionImpl::createIce(bool controlling)
{
    std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
    IceTransport::Callbacks callbacks;
    callbacks.onLocalCandidate = [weak](const std::string& candidate) {
        if (auto self = weak.lock())
            self->onLocalCandidate(candidate);
    };
    callbacks.onGatheringDone = [weak] {
        if (auto self = weak.lock())
            self->onGatheringDone();
    };
    callbacks.onStateChange = [weak](IceState s) {
        if (auto self = weak.lock())
            self->onIceState(s);
    };
    callbacks.onPacket = [weak](const std::uint8_t* data, std::size_t size) {
        if (auto self = weak.lock())
            self->onIcePacket(data, size);
    };
    auto transport = std::make_shared<IceTransport>(config, controlling, std::move(callbacks));
    std::lock_guard<std::mutex> lock(mutex);
    ice = transport;
    return transport;
}

bool PeerConnectionImpl::isClosed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

// Returns quietly when closed or once any description exists, so a duplicate posted call does
// nothing. negotiationPosted is cleared first, so only a channel created before this point is
// folded into the offer.
void PeerConnectionImpl::negotiate()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        negotiationPosted = false;
        if (closed || local || remote)
            return;
    }
    // Our own reference: a handler below may close the connection, which lets `ice` go.
    const std::shared_ptr<IceTransport> iceTransport = createIce(true); // the offerer controls
    Sdp offer;
    offer.type = SdpType::Offer;
    offer.sessionId = randomSessionId();
    offer.sessionVersion = 1;
    std::vector<std::shared_ptr<TrackImpl>> audio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        audio = tracks;
    }
    // Audio sections first, then the data channels under the first media id left free.
    std::vector<std::string> mids;
    // Example: tracks with mids "0" and "1" put the data section under "2"; one track with mid
    // "audio" leaves "0" free.
    int dataMid = 0;
    for (const auto& track : audio)
    {
        // The track describes itself with no remote section to match against.
        MediaSection m = track->describe(nullptr);
        const MediaSection t = localDataSection(*iceTransport, m.mid, SetupRole::ActPass);
        m.iceUfrag = t.iceUfrag;
        m.icePwd = t.icePwd;
        m.fingerprints = t.fingerprints;
        m.setup = t.setup;
        m.trickle = t.trickle;
        mids.push_back(m.mid);
        offer.media.push_back(std::move(m));
    }
    while (std::find(mids.begin(), mids.end(), std::to_string(dataMid)) != mids.end())
        ++dataMid;
    offer.media.push_back(localDataSection(*iceTransport, std::to_string(dataMid), SetupRole::ActPass));
    mids.push_back(std::to_string(dataMid));
    // One BUNDLE group holds every mid, audio first and data last.
    offer.bundleGroups = {mids};
    {
        std::lock_guard<std::mutex> lock(mutex);
        local = std::move(offer);
    }
    startGathering(iceTransport);
}

// Every handler call below may close the connection: each step checks before it goes on.
void PeerConnectionImpl::startGathering(const std::shared_ptr<IceTransport>& iceTransport)
{
    // The description goes out before gather is called, so the user has it before any candidate
    // trickles.
    emitLocalDescription();
    if (isClosed())
        return;
    setGathering(GatheringState::InProgress);
    if (isClosed())
        return;
    iceTransport->gather();
}

void PeerConnectionImpl::emitLocalDescription()
{
    if (isClosed())
        return;
    // localDescription takes the lock itself, so it is called here without holding it.
    std::optional<SessionDescription> d = localDescription();
    if (d)
        localDescriptionSlot(*d);
}

// Type, parsing and the data-section check run in the caller's thread. The state checks and the
// apply step run through thread->invoke. A connection accepts exactly one remote description.
void PeerConnectionImpl::setRemoteDescription(const SessionDescription& description)
{
    const auto type = sdpTypeFromString(description.type);
    if (!type)
        throw std::invalid_argument("session description refused: unknown type \"" + description.type + "\"");
    Sdp parsed = Sdp::parse(description.sdp, *type); // throws here, in the caller's thread
    const MediaSection* data = parsed.dataSection();
    if (!data)
        refuse(std::string("the ") + toString(*type) + " has no data-channel section");
    // The handlers this runs may drop the caller's connection: keep ourselves alive meanwhile.
    const auto self = shared_from_this();
    thread->invoke([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                throw std::runtime_error("the peer connection is closed");
            if (remote)
                refuse("a remote description is set already (renegotiation is not supported)");
            // An offer is accepted only while we have made none; an answer only after we have made
            // one.
            if (*type == SdpType::Offer && local)
                refuse("an offer of ours is waiting for its answer");
            if (*type == SdpType::Answer && !local)
                refuse("an answer came but we made no offer");
        }
        if (*type == SdpType::Offer)
            applyRemoteOffer(std::move(parsed), description.sdp);
        else
            applyRemoteAnswer(std::move(parsed), description.sdp);
    });
}

void PeerConnectionImpl::applyRemoteOffer(Sdp offer, const std::string& text)
{
    // setRemoteDescription has already checked that the offer has a data section.
    const MediaSection& data = *offer.dataSection();
    // Answer active (we become the DTLS client) unless the offer takes that role itself.
    const SetupRole theirs = data.setup.value_or(SetupRole::ActPass);
    // Example: setup actpass, or none at all, gets active, making us the DTLS client; active gets
    // passive, making us the server. Passive also gets active.
    const SetupRole ours = theirs == SetupRole::Active ? SetupRole::Passive : SetupRole::Active;

    const std::shared_ptr<IceTransport> iceTransport = createIce(false);
    Sdp answer;
    answer.type = SdpType::Answer;
    answer.sessionId = randomSessionId();
    answer.sessionVersion = 1;
    std::vector<std::string> accepted;
    for (const MediaSection& m : offer.media)
    {
        // Address comparison picks out exactly the section dataSection returned, even if another
        // application section is present.
        if (&m == &data)
        {
            MediaSection mine = localDataSection(*iceTransport, m.mid, ours);
            // Protocol and formats are echoed from the offer, so the answer names the same SCTP
            // variant.
            mine.protocol = m.protocol;
            mine.formats = m.formats;
            answer.media.push_back(std::move(mine));
            accepted.push_back(m.mid);
            continue;
        }
        std::shared_ptr<TrackImpl> track;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& t : tracks)
                if (t->mid() == m.mid && m.kind == "audio")
                    track = t;
        }
        if (track)
        {
            MediaSection mine = track->describe(&m);
            // A rejected or unnegotiated track section gets no transport attributes and stays out
            // of the bundle group.
            if (!mine.isRejected() && track->negotiated(m))
            {
                const MediaSection t = localDataSection(*iceTransport, m.mid, ours);
                mine.iceUfrag = t.iceUfrag;
                mine.icePwd = t.icePwd;
                mine.fingerprints = t.fingerprints;
                mine.setup = t.setup;
                mine.trickle = t.trickle;
                accepted.push_back(m.mid);
            }
            answer.media.push_back(std::move(mine));
            continue;
        }
        // Sections we cannot use: port 0, the same media id, the offer's formats.
        MediaSection rejected;
        rejected.kind = m.kind;
        rejected.port = 0;
        rejected.protocol = m.protocol;
        rejected.formats = m.formats;
        rejected.mid = m.mid;
        // Application sections get an empty direction; others are marked inactive.
        rejected.direction = m.isApplication() ? "" : "inactive";
        answer.media.push_back(std::move(rejected));
    }
    // The answer bundles only if some offered group contains the data mid; the group is then the
    // accepted mids in offer order.
    for (const auto& group : offer.bundleGroups)
        for (const auto& mid : group)
            if (mid == data.mid)
                answer.bundleGroups = {accepted};

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied, not moved: `data` points into `offer`, which must stay valid through
        // startTransports below.
        remote = offer;
        remoteText = text;
        remoteType = "offer";
        local = std::move(answer);
    }
    // Active setup on our side means we are the DTLS client.
    startTransports(data, ours == SetupRole::Active); // its state handler may close us
    startGathering(iceTransport);
}

void PeerConnectionImpl::applyRemoteAnswer(Sdp answer, const std::string& text)
{
    std::string ourMid;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Our offer, made in negotiate, always has a data section, and setRemoteDescription has
        // checked that `local` exists.
        ourMid = local->dataSection()->mid;
    }
    const MediaSection* data = answer.findMid(ourMid);
    // Refused before any state changes, so a bad answer leaves our offer waiting.
    if (!data || !data->isDataChannel())
        refuse("the answer has no data-channel section with media id '" + ourMid + "'");
    if (data->isRejected())
        refuse("the answer rejects the data channels");
    // a=setup:active in the answer makes us the DTLS server.
    const SetupRole theirs = data->setup.value_or(SetupRole::Active);
    {
        std::lock_guard<std::mutex> lock(mutex);
        remote = answer;
        remoteText = text;
        remoteType = "answer";
    }
    std::vector<std::shared_ptr<TrackImpl>> audio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        audio = tracks;
    }
    // Each track learns its fate from the answer's section under its own mid.
    for (const auto& track : audio)
        if (const MediaSection* m = answer.findMid(track->mid()); m && m->kind == "audio")
            track->negotiated(*m); // a rejected section leaves the track closed
    startTransports(*data, theirs == SetupRole::Passive);
}

// Sets up DTLS over the existing ICE transport. Then it hands ICE the peer's credentials, the
// description's candidates and any candidates queued before the remote description, in that order,
// and moves to Connecting.
void PeerConnectionImpl::startTransports(const MediaSection& data, bool dtlsClient)
{
    std::string ufrag = data.iceUfrag;
    std::string pwd = data.icePwd;
    auto fingerprint = data.fingerprint();
    if (ufrag.empty() || pwd.empty() || !fingerprint)
    {
        // A bundled section may leave them to the section that carries the transport.
        std::lock_guard<std::mutex> lock(mutex);
        // Falls back to the section that carries the bundled transport.
        const MediaSection* t = remote->transportSection();
        ufrag = t->iceUfrag;
        pwd = t->icePwd;
        fingerprint = t->fingerprint();
    }
    if (!fingerprint)
        refuse("no a=fingerprint:sha-256 for the data channels");

    std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
    DtlsTransport::Callbacks callbacks;
    callbacks.onConnected = [weak] {
        if (auto self = weak.lock())
            self->onDtlsConnected();
    };
    callbacks.onFailed = [weak](const std::string&) {
        if (auto self = weak.lock())
            self->setState(PeerState::Failed);
    };
    callbacks.onClosed = [weak] {
        if (auto self = weak.lock())
        {
            std::shared_ptr<SctpTransport> association;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                // Moved out of `sctp`, so teardown and later lookups find no association.
                association = std::move(self->sctp);
            }
            self->setState(PeerState::Closed);
            // The peer is gone, so no graceful SCTP shutdown can finish: end the association
            // now, which reports its channels closed.
            if (association)
                self->thread->post([association]() mutable { association.reset(); });
        }
    };
    callbacks.onData = [weak](const std::uint8_t* bytes, std::size_t size) {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<SctpTransport> association;
        std::shared_ptr<IceTransport> iceTransport;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            association = self->sctp;
            iceTransport = self->ice;
        }
        // A record that decrypts can only come from the peer: its consent holds.
        if (iceTransport)
            iceTransport->refreshConsent();
        if (association)
            association->feed(bytes, size);
    };
    std::shared_ptr<IceTransport> iceTransport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A handler may have closed us since the answer was applied; no DTLS is built then.
        if (closed || !ice)
            return;
        iceTransport = ice;
    }
    // The send path holds the ICE transport strongly for as long as DTLS keeps this function.
    auto sendDatagram = [iceTransport](const std::uint8_t* bytes, std::size_t size) {
        return iceTransport->send(bytes, size);
    };
    auto transport = std::make_shared<DtlsTransport>(
        certificate, dtlsClient ? DtlsTransport::Role::Client : DtlsTransport::Role::Server, sendDatagram,
        std::move(callbacks));
    // The handshake checks the peer's certificate against this fingerprint.
    transport->setRemoteFingerprint(fingerprint->algorithm, fingerprint->value);

    std::vector<std::pair<std::string, std::string>> queued;
    // End-of-candidates may come from the section or from an earlier addRemoteCandidate.
    bool remoteDone = data.endOfCandidates;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dtls = transport;
        remoteSctpPort = data.sctpPort.value_or(SctpTransport::kDefaultPort);
        remoteMaxMessageSize = data.maxMessageSize.value_or(kDefaultRemoteMaxMessageSize);
        queued.swap(pendingCandidates);
        remoteDone = remoteDone || pendingRemoteDone;
    }
    // Credentials go in before any candidate is added.
    iceTransport->setRemoteCredentials(ufrag, pwd);
    std::vector<std::pair<std::string, std::string>> described;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const MediaSection& m : remote->media)
            for (const std::string& c : m.candidates)
                described.emplace_back(c, m.mid);
    }
    // These mids come from the remote description itself, so the unknown-mid check cannot throw
    // here.
    for (const auto& [candidate, mid] : described)
        applyRemoteCandidate(candidate, mid);
    for (const auto& [candidate, mid] : queued)
    {
        try
        {
            applyRemoteCandidate(candidate, mid);
        }
        catch (const std::invalid_argument&)
        {
            // The caller was told nothing when it queued it; a candidate we cannot use is skipped.
        }
    }
    if (remoteDone)
        iceTransport->setRemoteGatheringDone();
    setState(PeerState::Connecting);
}

// Ignores the candidate when no remote description is set. An empty mid is accepted for any
// section; a mid the remote description lacks throws.
void PeerConnectionImpl::applyRemoteCandidate(const std::string& candidate, const std::string& mid)
{
    std::shared_ptr<IceTransport> iceTransport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!remote)
            return;
        if (!mid.empty() && !remote->findMid(mid))
            throw std::invalid_argument("ICE candidate for the unknown media id '" + mid + "'");
        iceTransport = ice;
    }
    if (iceTransport)
        iceTransport->addRemoteCandidate(candidate);
}

// Example: "a=end-of-candidates" loses its prefix and becomes the end marker, as does an empty
// string; any other text is normalised first.
void PeerConnectionImpl::addRemoteCandidate(const IceCandidate& candidate)
{
    std::string text = candidate.candidate;
    if (text.rfind("a=", 0) == 0)
        text.erase(0, 2);
    const bool endOfCandidates = text.empty() || text == "end-of-candidates";
    if (!endOfCandidates)
        text = normalizeCandidate(text); // throws in the caller's thread
    const auto self = shared_from_this(); // as in setRemoteDescription
    thread->invoke([&] {
        bool haveRemote;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                throw std::runtime_error("the peer connection is closed");
            haveRemote = remote.has_value();
            if (haveRemote && !candidate.mid.empty() && !remote->findMid(candidate.mid))
                throw std::invalid_argument("ICE candidate for the unknown media id '" + candidate.mid + "'");
            // Before the remote description, candidates are queued up to
            // IceTransport::kMaxRemoteCandidates and drained by startTransports; a drop is logged
            // only once.
            if (!haveRemote)
            {
                if (endOfCandidates)
                    pendingRemoteDone = true;
                else if (pendingCandidates.size() < IceTransport::kMaxRemoteCandidates)
                    pendingCandidates.emplace_back(text, candidate.mid);
                else if (!pendingDropLogged)
                {
                    // The transport would keep no more than these either.
                    pendingDropLogged = true;
                    std::fprintf(stderr, "rtc: candidates before the remote description past %zu are dropped\n",
                                 IceTransport::kMaxRemoteCandidates);
                }
                return;
            }
        }
        std::shared_ptr<IceTransport> iceTransport;
        {
            std::lock_guard<std::mutex> lock(mutex);
            iceTransport = ice;
        }
        // No ICE transport after close: the candidate is dropped.
        if (!iceTransport)
            return;
        if (endOfCandidates)
            iceTransport->setRemoteGatheringDone();
        else
            applyRemoteCandidate(text, candidate.mid);
    });
}

// The candidate is also stored in the local description, so a later localDescription carries it.
void PeerConnectionImpl::onLocalCandidate(const std::string& candidate)
{
    std::string mid;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !local)
            return;
        // Trickled under the section that carries the bundled transport.
        const std::string& transportMid = local->transportSection()->mid;
        local->findMid(transportMid)->candidates.push_back(candidate);
        mid = transportMid;
    }
    localCandidateSlot(IceCandidate{candidate, mid});
}

void PeerConnectionImpl::onGatheringDone()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !local)
            return;
        // Marks end-of-candidates in the local description before reporting gathering Complete.
        local->findMid(local->transportSection()->mid)->endOfCandidates = true;
    }
    setGathering(GatheringState::Complete);
}

// Sorts each datagram: RTP/RTCP to onMediaPacket, DTLS to the DTLS transport, anything else
// dropped.
void PeerConnectionImpl::onIcePacket(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const PacketClass kind = classifyPacket(data, size);
    if (kind == PacketClass::Rtp || kind == PacketClass::Rtcp)
    {
        onMediaPacket(data, size, kind == PacketClass::Rtcp);
        return;
    }
    if (kind != PacketClass::Dtls)
        return; // not ours
    std::shared_ptr<DtlsTransport> transport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !dtls)
            return;
        if (!dtlsStarted)
        {
            // The peer's handshake may arrive before our ICE reports the pair.
            if (earlyDtls.size() < kMaxEarlyRecords)
                earlyDtls.emplace_back(data, data + size);
            // Records past kMaxEarlyRecords are dropped.
            return;
        }
        transport = dtls;
    }
    transport->feed(data, size);
}

// The user's ICE handler runs first; the mapping to peer state follows only if that handler left
// us open.
void PeerConnectionImpl::onIceState(IceState s)
{
    if (isClosed())
        return;
    iceStateSlot(s);
    if (isClosed())
        return;
    switch (s)
    {
    case IceState::New:
        return;
    case IceState::Checking:
        setState(PeerState::Connecting);
        return;
    case IceState::Connected:
    case IceState::Completed:
    {
        std::shared_ptr<DtlsTransport> transport;
        std::deque<std::vector<std::uint8_t>> early;
        bool reconnected = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                return;
            // dtlsStarted is set once, so a later Connected or Completed, such as after
            // Disconnected, does not restart DTLS.
            if (!dtlsStarted && dtls)
            {
                dtlsStarted = true;
                transport = dtls;
                early.swap(earlyDtls);
            }
            reconnected = dtlsConnected;
        }
        if (transport)
        {
            transport->start();
            for (const auto& record : early)
            {
                if (isClosed()) // a record may have connected DTLS, whose handlers may close us
                    return;
                transport->feed(record.data(), record.size());
            }
        }
        // After an outage, Connected is restored only if DTLS had connected; the first connect
        // reaches Connected through onDtlsConnected. setState still refuses to leave Failed.
        if (reconnected)
            setState(PeerState::Connected);
        return;
    }
    case IceState::Disconnected:
        setState(PeerState::Disconnected);
        return;
    case IceState::Failed:
        setState(PeerState::Failed);
        return;
    case IceState::Closed:
        setState(PeerState::Closed);
        return;
    }
}

// Runs once: a second call finds `sctp` set and returns.
void PeerConnectionImpl::onDtlsConnected()
{
    std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
    SctpTransport::Callbacks callbacks;
    callbacks.onConnected = [] {};
    callbacks.onClosed = [] {};
    callbacks.onIncomingChannel = [weak](std::shared_ptr<DataChannel> channel) {
        if (auto self = weak.lock())
            self->dataChannelSlot(std::move(channel));
    };
    std::shared_ptr<DtlsTransport> transport;
    std::shared_ptr<IceTransport> iceTransport;
    std::uint16_t port;
    std::size_t maxSize;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || sctp)
            return;
        dtlsConnected = true;
        transport = dtls;
        iceTransport = ice;
        port = remoteSctpPort;
        maxSize = remoteMaxMessageSize;
    }
    auto sendLower = [transport](const std::uint8_t* bytes, std::size_t size) { return transport->send(bytes, size); };
    // The local port is the default; the remote port and message size come from the peer's data
    // section.
    auto association = std::make_shared<SctpTransport>(SctpTransport::kDefaultPort, port, maxSize,
                                                        transport->role() == DtlsTransport::Role::Client,
                                                        sendLower, std::move(callbacks));
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        sctp = association;
        // Queued channels are attached before the association starts.
        channels.swap(pendingChannels);
    }
    for (const auto& channel : channels)
        association->attachChannel(channel);
    association->start();
    // From here on the peer's consent keeps the connection: a few seconds of outage cost only them.
    if (iceTransport)
        iceTransport->watchConsent();
    openTracks(transport); // a track's open handler may close us
    setState(PeerState::Connected);
}

// Opens every negotiated track over one SRTP session, keyed from DTLS and sending through ICE. It
// gives the session the SSRCs the peer announced for those tracks.
void PeerConnectionImpl::openTracks(const std::shared_ptr<DtlsTransport>& transport)
{
    std::vector<std::shared_ptr<TrackImpl>> ready;
    std::shared_ptr<IceTransport> iceTransport;
    std::vector<std::uint32_t> remoteSsrcs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& t : tracks)
            if (t->isNegotiated())
                ready.push_back(t);
        iceTransport = ice;
        if (remote)
            remoteSsrcs = announcedSsrcs(*remote, ready);
    }
    const auto keys = transport->srtpKeys();
    if (ready.empty() || !keys || !iceTransport)
        return; // without use_srtp the tracks stay closed
    std::shared_ptr<SrtpTransport> session;
    try
    {
        session = std::make_shared<SrtpTransport>(
            *keys, transport->role() == DtlsTransport::Role::Client,
            [iceTransport](const std::uint8_t* bytes, std::size_t size) { return iceTransport->send(bytes, size); },
            remoteSsrcs);
    }
    catch (const std::runtime_error&)
    {
        return; // keys libsrtp refuses: the tracks stay closed, the data channels carry on
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        srtp = session;
    }
    for (const auto& t : ready)
        t->open(session);
}

void PeerConnectionImpl::onMediaPacket(const std::uint8_t* data, std::size_t size, bool rtcp)
{
    std::shared_ptr<SrtpTransport> session;
    std::vector<std::shared_ptr<TrackImpl>> audio;
    std::shared_ptr<IceTransport> iceTransport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !srtp || tracks.empty())
            return;
        session = srtp;
        audio = tracks;
        iceTransport = ice;
    }
    // Copied because unprotect works in place on the buffer.
    std::vector<std::uint8_t> packet(data, data + size);
    // An SSRC the peer did not announce is dropped there, before any decryption.
    if (!(rtcp ? session->unprotectRtcp(packet) : session->unprotectRtp(packet)))
        return; // truncated, replayed, not authentic or not announced
    if (iceTransport)
        iceTransport->refreshConsent();
    if (rtcp)
    {
        // All RTCP goes to the first track.
        audio.front()->receiveRtcp(packet.data(), packet.size());
        return;
    }
    // By the SSRC the peer announced; a peer that announced none gets the first track.
    const auto view = parseRtp(packet.data(), packet.size());
    if (!view)
        return;
    std::shared_ptr<TrackImpl> target = audio.front();
    // The first track is the default; a track whose remote SSRC matches replaces it.
    for (const auto& t : audio)
        if (t->remoteSsrc() == view->ssrc)
            target = t;
    target->receiveRtp(packet.data(), packet.size());
}

// Closed is final. After close only Closed is taken, and Failed only moves to Closed. The handler
// runs outside the lock, and only on a real change.
void PeerConnectionImpl::setState(PeerState next)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state_ == next || state_ == PeerState::Closed)
            return;
        if (closed && next != PeerState::Closed)
            return;
        // A failed connection stays failed: nothing brings it back without a new offer.
        if (state_ == PeerState::Failed && next != PeerState::Closed)
            return;
        state_ = next;
    }
    stateSlot(next);
}

void PeerConnectionImpl::setGathering(GatheringState next)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing is reported after close or when the state repeats.
        if (gathering == next || closed)
            return;
        gathering = next;
    }
    gatheringSlot(next);
}

std::optional<SessionDescription> PeerConnectionImpl::localDescription() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!local)
        return std::nullopt;
    // Written fresh each call, so it includes candidates trickled since; the remote description is
    // returned as the text received.
    return SessionDescription{toString(local->type), local->write()};
}

std::optional<SessionDescription> PeerConnectionImpl::remoteDescription() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!remote)
        return std::nullopt;
    return SessionDescription{remoteType, remoteText};
}

PeerState PeerConnectionImpl::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return state_;
}

GatheringState PeerConnectionImpl::gatheringState() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return gathering;
}

// Resets the handler slots, then marks the connection closed; a second call returns at the flag.
// The Closed state set here is never reported, since the slots are already reset.
void PeerConnectionImpl::close()
{
    // Handlers first: once they are detached nothing of ours reaches the user again.
    localDescriptionSlot.reset();
    localCandidateSlot.reset();
    stateSlot.reset();
    iceStateSlot.reset();
    gatheringSlot.reset();
    dataChannelSlot.reset();
    trackSlot.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        closed = true;
        state_ = PeerState::Closed;
    }
    // On the network thread itself, teardown runs inline; from any other thread it goes through
    // invoke.
    if (thread->isCurrent())
        teardown(true);
    else
        thread->invoke([this] { teardown(false); });
}

// Takes every transport out from under the lock, detaches the tracks and closes queued channels.
// It then closes SCTP and DTLS before ICE, because their shutdown messages travel down through the
// transports below them.
void PeerConnectionImpl::teardown(bool insideCallback)
{
    std::shared_ptr<IceTransport> iceTransport;
    std::shared_ptr<DtlsTransport> dtlsTransport;
    std::shared_ptr<SctpTransport> association;
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    std::vector<std::shared_ptr<TrackImpl>> audio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        iceTransport = std::move(ice);
        dtlsTransport = std::move(dtls);
        association = std::move(sctp);
        channels.swap(pendingChannels);
        earlyDtls.clear();
        audio = tracks;
        srtp.reset();
    }
    for (const auto& track : audio)
        track->detach();
    for (const auto& channel : channels)
        channel->close();
    if (association)
        association->close(); // SCTP shutdown goes out through DTLS and ICE
    if (dtlsTransport)
        dtlsTransport->close(); // close_notify
    if (!insideCallback)
    {
        // Called from another thread, so no transport callback is on this stack: let them go
        // now, while the caller still holds the network thread (it must not be released last
        // on its own thread, or it outlives the process's teardown).
        association.reset();
        dtlsTransport.reset();
        iceTransport.reset();
        return;
    }
    // We may be inside a callback of one of these transports: let them go once it returns.
    thread->post([iceTransport, dtlsTransport, association]() mutable {
        association.reset();
        dtlsTransport.reset();
        iceTransport.reset();
    });
}

} // namespace rtc::impl
