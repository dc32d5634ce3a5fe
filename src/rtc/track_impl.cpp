/*
 * Implements one Opus audio section of a connection. The constructor validates the local settings,
 * describe writes this side's section as an offer or as the answer to one, and negotiated takes
 * the peer's payload type, direction and first SSRC. open then attaches the SRTP transport and
 * starts sender reports on the network thread, and close ends the track for good. open does
 * nothing before negotiated has succeeded. sendFrame and receiveRtp run the media handler chain in
 * each direction. Shared state is guarded by mutex, but the chain, the transport and the callbacks
 * are always called without it.
 */
#include "track_impl.h"

#include "media_handler.h"
#include "network_thread.h"
#include "rtp.h"
#include "srtp_transport.h"

#include <cctype>
#include <stdexcept>

namespace rtc::impl
{

namespace
{

// Period of the sender-report timer that open starts, in milliseconds.
constexpr unsigned kReportIntervalMs = 1000;
// Used for sections this side offers; an answer copies the offer's protocol instead.
constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";

bool sends(Direction d)
{
    return d == Direction::SendRecv || d == Direction::SendOnly;
}
bool receives(Direction d)
{
    return d == Direction::SendRecv || d == Direction::RecvOnly;
}

Direction fromFlags(bool send, bool receive)
{
    if (send && receive)
        return Direction::SendRecv;
    if (send)
        return Direction::SendOnly;
    if (receive)
        return Direction::RecvOnly;
    return Direction::Inactive;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The payload type the section gives Opus at 48 kHz ("rtpmap:<pt> opus/48000[/2]").
std::optional<std::uint8_t> opusPayloadType(const MediaSection& m)
{
    // For "rtpmap:111 opus/48000/2" the space is at 10, the number is "111" and the encoding
    // starts with "opus/48000", so 111 is returned. The match ignores case, and the first
    // acceptable line wins.
    for (const auto& a : m.attributes)
    {
        if (a.rfind("rtpmap:", 0) != 0)
            continue;
        const std::size_t space = a.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string number = a.substr(7, space - 7);
        const std::string encoding = lower(a.substr(space + 1));
        if (encoding.rfind("opus/48000", 0) != 0 || number.empty() || number.size() > 3)
            continue;
        // Numbers with a non-digit, or above 127 such as "200", are skipped, and the search goes
        // on to the next rtpmap.
        int pt = 0;
        for (char c : number)
        {
            if (c < '0' || c > '9')
            {
                pt = -1;
                break;
            }
            pt = pt * 10 + (c - '0');
        }
        if (pt >= 0 && pt <= 127)
            return static_cast<std::uint8_t>(pt);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> firstSsrc(const MediaSection& m)
{
    const auto named = m.ssrcs();
    if (named.empty())
        return std::nullopt;
    return named.front();
}

// Only visible ASCII (0x21 to 0x7e) is allowed, so a value written into an attribute can never add
// a blank, CR or LF.
bool isToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

} // namespace

// If ours is SendRecv and the offer is RecvOnly, we send (they receive) but do not receive (they
// do not send), giving SendOnly.
Direction answerDirection(Direction ours, Direction offered)
{
    // They send what we may receive, and receive what we may send.
    return fromFlags(sends(ours) && receives(offered), receives(ours) && sends(offered));
}

// Unknown strings also give SendRecv.
Direction directionFromString(const std::string& s)
{
    if (s == "sendonly")
        return Direction::SendOnly;
    if (s == "recvonly")
        return Direction::RecvOnly;
    if (s == "inactive")
        return Direction::Inactive;
    return Direction::SendRecv; // also when absent (RFC 8866 section 6.7)
}

const char* toString(Direction d)
{
    switch (d)
    {
    case Direction::SendRecv:
        return "sendrecv";
    case Direction::SendOnly:
        return "sendonly";
    case Direction::RecvOnly:
        return "recvonly";
    case Direction::Inactive:
        return "inactive";
    }
    // Reached only by a value outside the enumerators.
    return "sendrecv";
}

// Until negotiated runs, the direction and the outgoing payload type are the configured ones.
TrackImpl::TrackImpl(AudioMedia media)
    : media_(std::move(media)), negotiatedDirection(media_.direction),
      sendPayloadType(static_cast<std::uint8_t>(media_.payloadType))
{
    if (media_.mid.empty() || media_.mid.size() > 32 || !isToken(media_.mid))
        throw std::invalid_argument("an audio track needs a media id of 1 to 32 visible characters");
    if (lower(media_.codec) != "opus")
        throw std::invalid_argument("audio tracks carry Opus only, not \"" + media_.codec + "\"");
    // 64 to 95 are refused, e.g. 72 throws while 111 passes.
    if (media_.payloadType < 0 || media_.payloadType > 127 || (media_.payloadType >= 64 && media_.payloadType <= 95))
        throw std::invalid_argument("payload type " + std::to_string(media_.payloadType) +
                                    " is not a dynamic RTP payload type that rtcp-mux allows");
    if (media_.clockRate != 48000 || media_.channels < 1 || media_.channels > 2)
        throw std::invalid_argument("Opus runs at 48000 Hz with 1 or 2 channels");
    // Only a sending track needs cname and msid, because describe writes them only when the
    // resulting direction sends.
    if (sends(media_.direction))
    {
        if (!isToken(media_.cname))
            throw std::invalid_argument("a sending audio track needs a cname without blanks");
        if (!isToken(media_.streamId) || !isToken(media_.trackId))
            throw std::invalid_argument("a sending audio track needs a stream id and a track id without blanks");
    }
    // fmtp is written into a single attribute line.
    if (media_.fmtp.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("the Opus format parameters must be one line");
}

TrackImpl::~TrackImpl()
{
    stopReports();
}

Direction TrackImpl::direction() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return negotiatedDirection;
}

bool TrackImpl::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return open_;
}

void TrackImpl::setMediaHandler(std::shared_ptr<MediaHandler> h)
{
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(h);
}

// The handler and transport are copied under the lock, then used without it. The result is true
// when at least one RTP packet was sent; RTCP from the chain does not count.
bool TrackImpl::sendFrame(const std::uint8_t* data, std::size_t size, const FrameInfo& info)
{
    if (!data || size == 0)
        return false;
    std::shared_ptr<MediaHandler> chain;
    std::shared_ptr<SrtpTransport> transport;
    std::uint8_t payloadType;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open_ || !handler || !srtp || !sends(negotiatedDirection))
            return false;
        chain = handler;
        transport = srtp;
        payloadType = sendPayloadType;
    }
    MediaMessages messages(1);
    messages[0].kind = MediaMessage::Kind::Frame;
    messages[0].data.assign(data, data + size);
    messages[0].info = info;
    chain->processOutgoing(messages);

    bool taken = false;
    for (auto& m : messages)
    {
        if (m.kind == MediaMessage::Kind::Rtcp)
        {
            transport->sendRtcp(std::move(m.data));
            continue;
        }
        if (m.kind != MediaMessage::Kind::Rtp)
            continue;
        const auto view = parseRtp(m.data.data(), m.data.size());
        // Packets parseRtp cannot read are skipped.
        if (!view)
            continue;
        // The peer's number for Opus wins over the packetizer's (they differ only when a
        // remote offer numbered Opus otherwise).
        m.data[1] = static_cast<std::uint8_t>((m.data[1] & 0x80) | payloadType);
        // Read before m.data is moved into the transport.
        const auto payloadBytes = static_cast<std::uint32_t>(view->payloadSize);
        const std::uint32_t timestamp = view->timestamp;
        if (!transport->sendRtp(std::move(m.data)))
            continue;
        taken = true;
        // Sender reports count only what left.
        std::lock_guard<std::mutex> lock(mutex);
        ++sentPackets;
        sentOctets += payloadBytes;
        lastTimestamp = timestamp;
        lastSent = std::chrono::steady_clock::now();
    }
    return taken;
}

// An empty handler only clears the slot. openDelivered makes sure the open event is delivered
// once, whether it comes from here or from open.
void TrackImpl::onOpen(std::function<void()> h)
{
    const bool set = static_cast<bool>(h);
    openSlot.set(std::move(h));
    if (!set)
        return;
    bool deliver = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (open_ && !openDelivered)
            deliver = openDelivered = true;
    }
    if (!deliver)
        return;
    // It opened before anyone listened: tell the new handler on the network thread.
    if (auto thread = NetworkThread::instance())
    {
        // Weak, so a queued task never keeps a released track alive.
        std::weak_ptr<TrackImpl> weak = weak_from_this();
        thread->post(
            [weak]
            {
                if (auto self = weak.lock())
                    self->openSlot();
            });
    }
}

void TrackImpl::resetHandlers()
{
    openSlot.reset();
    closedSlot.reset();
    frameSlot.reset();
}

// If the remote offer is rejected or has no Opus at 48 kHz, the answer is a rejected copy (port 0,
// the offer's formats, inactive). Otherwise the offer's number is used, e.g. rtpmap:109 gives
// formats {"109"} with rtpmap and fmtp for 109.
MediaSection TrackImpl::describe(const MediaSection* remoteOffer)
{
    MediaSection m;
    m.kind = "audio";
    m.port = 9;
    m.protocol = kRtpProtocol;
    m.mid = media_.mid;
    m.rtcpMux = true;
    std::uint8_t pt = static_cast<std::uint8_t>(media_.payloadType);
    Direction dir = media_.direction;
    if (remoteOffer)
    {
        const auto offered = opusPayloadType(*remoteOffer);
        m.protocol = remoteOffer->protocol;
        if (!offered || remoteOffer->isRejected())
        {
            m.port = 0;
            m.formats = remoteOffer->formats;
            m.direction = "inactive";
            m.rtcpMux = false;
            return m;
        }
        pt = *offered;
        dir = answerDirection(media_.direction, directionFromString(remoteOffer->direction));
    }
    const std::string p = std::to_string(pt);
    m.formats = {p};
    m.direction = toString(dir);
    m.attributes.push_back("rtpmap:" + p + " opus/" + std::to_string(media_.clockRate) + "/" +
                           std::to_string(media_.channels));
    if (!media_.fmtp.empty())
        m.attributes.push_back("fmtp:" + p + " " + media_.fmtp);
    if (sends(dir))
    {
        const std::string ssrc = std::to_string(media_.ssrc);
        const std::string msid = media_.streamId + " " + media_.trackId;
        m.attributes.push_back("msid:" + msid);
        m.attributes.push_back("ssrc:" + ssrc + " cname:" + media_.cname);
        m.attributes.push_back("ssrc:" + ssrc + " msid:" + msid);
    }
    return m;
}

// Returns false and leaves the state as it was when the section is rejected or has no usable Opus.
// The peer SSRC may stay empty.
bool TrackImpl::negotiated(const MediaSection& remote)
{
    const auto pt = opusPayloadType(remote);
    if (remote.isRejected() || !pt)
        return false;
    const Direction dir = answerDirection(media_.direction, directionFromString(remote.direction));
    const auto ssrc = firstSsrc(remote);
    std::lock_guard<std::mutex> lock(mutex);
    negotiatedDirection = dir;
    sendPayloadType = *pt;
    peerSsrc = ssrc;
    negotiated_ = true;
    return true;
}

bool TrackImpl::isNegotiated() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return negotiated_;
}

std::optional<std::uint32_t> TrackImpl::remoteSsrc() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return peerSsrc;
}

// Ignored when the track is closed, already open or not yet negotiated. The timer is added outside
// the lock, so close may run in between.
void TrackImpl::open(std::shared_ptr<SrtpTransport> transport)
{
    auto thread = NetworkThread::instance();
    std::weak_ptr<TrackImpl> weak = weak_from_this();
    bool deliver = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || open_ || !negotiated_)
            return;
        srtp = std::move(transport);
        open_ = true;
        if (openSlot.isSet())
            deliver = openDelivered = true;
    }
    // Sender reports keep the peer's receive statistics and its lip-sync clock sound.
    const unsigned timer = thread->addTimer(kReportIntervalMs,
                                            [weak]
                                            {
                                                auto self = weak.lock();
                                                return self && self->sendSenderReport();
                                            });
    // The close flag is checked again, and reportTimer is stored only if the track is still open,
    // so that stopReports can find the timer.
    bool closedMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closedMeanwhile = closed;
        if (!closedMeanwhile)
            reportTimer = timer;
    }
    // A close between the two locks found no timer to stop and has posted its closed event.
    if (closedMeanwhile)
    {
        thread->cancelTimer(timer);
        return;
    }
    // Called on the thread that called open, with no lock held.
    if (deliver)
        openSlot();
}

// The RTP time is extrapolated from the last packet sent: lastTimestamp 96000 and 20000 µs later
// at 48000 Hz gives 96000 + 960 = 96960. Returns false once the track is no longer open.
bool TrackImpl::sendSenderReport()
{
    std::shared_ptr<SrtpTransport> transport;
    SenderReportInfo info;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open_ || !srtp)
            return false;
        if (sentPackets == 0)
            return true; // nothing sent yet: nothing to report
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - lastSent);
        info.ssrc = media_.ssrc;
        info.ntpTime = ntpNow();
        info.rtpTime = lastTimestamp + static_cast<std::uint32_t>(
                                           elapsed.count() * static_cast<std::int64_t>(media_.clockRate) / 1000000);
        info.packetCount = sentPackets;
        info.octetCount = sentOctets;
        transport = srtp;
    }
    transport->sendRtcp(buildSenderReport(info));
    return true;
}

// The timer id is swapped to 0 under the lock, so however close and the destructor interleave,
// only one of them cancels the timer.
void TrackImpl::stopReports()
{
    unsigned timer = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::swap(timer, reportTimer);
    }
    if (timer != 0)
        NetworkThread::instance()->cancelTimer(timer);
}

// Runs whenever the track is not closed and has a handler, whether open or not. Each decoded frame
// goes to frameSlot without the lock held.
void TrackImpl::receiveRtp(const std::uint8_t* data, std::size_t size)
{
    std::shared_ptr<MediaHandler> chain;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !handler)
            return;
        chain = handler;
    }
    MediaMessages messages(1);
    messages[0].kind = MediaMessage::Kind::Rtp;
    messages[0].data.assign(data, data + size);
    chain->processIncoming(messages);
    for (const auto& m : messages)
    {
        if (m.kind != MediaMessage::Kind::Frame)
            continue;
        frameSlot(m.data.data(), m.data.size(), m.info);
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) // the handler closed the track or its connection
            return;
    }
}

void TrackImpl::receiveRtcp(const std::uint8_t*, std::size_t)
{
    // Reports and feedback from the peer are authenticated and then not needed: the sender
    // paces itself and the receiver's reorder buffer handles loss.
}

// A second call returns at once. Dropping srtp makes sendFrame and sendSenderReport fail from now
// on. The closed event fires only if the track was open: directly on the network thread, otherwise
// posted to it.
void TrackImpl::close()
{
    bool wasOpen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        closed = true;
        wasOpen = open_;
        open_ = false;
        srtp.reset();
    }
    stopReports();
    if (!wasOpen)
        return;
    auto thread = NetworkThread::instance();
    if (thread->isCurrent())
        closedSlot();
    else
    {
        std::weak_ptr<TrackImpl> weak = weak_from_this();
        thread->post(
            [weak]
            {
                if (auto self = weak.lock())
                    self->closedSlot();
            });
    }
}

// Detaching is the same as closing.
void TrackImpl::detach()
{
    close();
}

} // namespace rtc::impl
