// The link's core: construction, start, the handler gate, the control and clock channels,
// the stream id, the log and destruction.

#include "peer/quorvanta_peer.h"

#include "audio/sample_rate_converter.h"

#include "peer/quorvanta_peer_texts.h"
#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace quorvanta
{

namespace text = peer_text;

namespace
{

// A function-local static, made on first use, so the mutex exists before any link is constructed
// or setBindAddressForTesting runs.
std::mutex& bindAddressMutex()
{
    static std::mutex m;
    return m;
}

// Never destroyed, as the stream id below: a link may still be made while exit runs.
std::string& bindAddressSlot() // guarded by bindAddressMutex()
{
    // A heap string reached through a reference and never freed, so no exit-time destructor runs
    // on it.
    static std::string& address = *new std::string;
    return address;
}

// Returns a copy taken under the lock, so the caller never holds a reference that
// setBindAddressForTesting could overwrite.
std::string testBindAddress()
{
    std::lock_guard<std::mutex> lock(bindAddressMutex());
    return bindAddressSlot();
}

// Seeds the stream id: four bytes from /dev/urandom, falling back to std::random_device when the
// file cannot be opened or the read comes up short.
std::uint32_t randomSeedWord()
{
    std::uint32_t word = 0;
    if (std::FILE* f = std::fopen("/dev/urandom", "rb"))
    {
        const bool ok = std::fread(&word, sizeof word, 1, f) == 1;
        std::fclose(f);
        if (ok)
            return word;
    }
    std::random_device device; // only when /dev/urandom cannot be read
    return device();
}

// Audio-channel reliability by the offerer's own transport.
struct AudioReliability
{
    bool ordered;
    unsigned maxRetransmits;
};

// Maps the offerer's transport to the audio channel's settings; for example kTransportTcpLikeV2
// gives ordered delivery with 2 retransmits, and any string not named here, unknown ones included,
// gives unordered delivery with none.
AudioReliability audioReliabilityFor(const std::string& transport)
{
    if (transport == kTransportTcpLikeV1)
        return {true, 0};
    if (transport == kTransportTcpLikeV2)
        return {true, 2};
    if (transport == kTransportTcpLikeV3)
        return {true, 10};
    if (transport == kTransportUdpV2)
        return {false, 10};
    return {false, 0};
}

// Copies the bit pattern through memcpy, then writes byte i as bits >> 8i, least significant first
// on any host; 1.0 (bits 0x3FF0000000000000) becomes 00 00 00 00 00 00 F0 3F.
void putDoubleLittleEndian(double value, std::uint8_t* out)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The inverse of putDoubleLittleEndian: reassembles the eight bytes least significant first, then
// copies the bits into a double.
double getDoubleLittleEndian(const std::uint8_t* in)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// ---- handler gate ----

QuorvantaPeer::HandlerGate::Pass::Pass(HandlerGate* gate, std::shared_ptr<QuorvantaPeer> keepAlive)
    : registeredWith(gate), keep(std::move(keepAlive)), admitted(true)
{
}

// The source is left unregistered and not admitted, so its destructor does not call leave() a
// second time for the same entry.
QuorvantaPeer::HandlerGate::Pass::Pass(Pass&& other) noexcept
    : registeredWith(std::exchange(other.registeredWith, nullptr)), keep(std::move(other.keep)),
      admitted(std::exchange(other.admitted, false))
{
}

// Only a pass made for a non-anchored gate is registered and calls leave(); an anchored pass
// instead holds the link alive in keep.
QuorvantaPeer::HandlerGate::Pass::~Pass()
{
    if (registeredWith)
        registeredWith->leave();
    // `keep` goes last: when it is the final reference the link is destroyed here, after
    // the handler has returned and outside the gate's lock.
}

// Three outcomes: a closed gate gives a default Pass; an anchored gate gives a pass owning a
// strong reference but records no thread; otherwise this thread is recorded so close() waits for
// it.
QuorvantaPeer::HandlerGate::Pass QuorvantaPeer::HandlerGate::enter()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!open)
        return {};
    if (anchored)
    {
        auto link = owner.lock();
        if (!link)
            return {}; // the last owner let go: the link is being destroyed
        return Pass(nullptr, std::move(link));
    }
    // The same thread may be recorded more than once when handlers nest; each leave() removes a
    // single entry.
    runners.push_back(std::this_thread::get_id());
    return Pass(this, nullptr);
}

// Removes one entry for the calling thread, then wakes close() so it can check the remaining
// runners again.
void QuorvantaPeer::HandlerGate::leave()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find(runners.begin(), runners.end(), std::this_thread::get_id());
        if (it != runners.end())
            runners.erase(it);
    }
    idle.notify_all();
}

// start() calls this with weak_from_this(); an expired pointer means no shared_ptr owns the link,
// so the gate stays unanchored.
void QuorvantaPeer::HandlerGate::anchor(std::weak_ptr<QuorvantaPeer> link)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (link.expired())
        return; // not shared-owned: the destructor waits for running handlers instead
    owner = std::move(link);
    anchored = true;
}

// Sets open to false first, so no new handler is admitted, then waits until every recorded runner
// is the calling thread.
void QuorvantaPeer::HandlerGate::close()
{
    std::unique_lock<std::mutex> lock(mutex);
    open = false;
    const auto self = std::this_thread::get_id();
    // A handler on this very thread is the caller of the destructor; it cannot be waited for.
    idle.wait(lock, [&] { return std::all_of(runners.begin(), runners.end(), [&](auto id) { return id == self; }); });
}

// ---- receiver entry ----

QuorvantaPeer::ReceiverEntry::ReceiverEntry(std::unique_ptr<AudioReceiver> r)
    : receiver(std::move(r)), pendingDepth(-1), pendingReset(false), holdMs(0.0),
      startMs(receiver ? receiver->resamplerLatencyMs() : 0.0)
{
}

// ---- construction and start ----

QuorvantaPeer::QuorvantaPeer(std::string remote, bool offerer, LocalPeerInfo localInfo,
                             std::vector<std::string> iceServers, Callbacks cbs)
    : remoteId(std::move(remote)), isOfferer(offerer), local(std::move(localInfo)),
      trackConverterMs(pathConverterDelayMs(static_cast<double>(local.sampleRate), 48000.0)),
      localTransport(local.transportType),
      callbacks(std::move(cbs)), inputLatency(local.inputLatency), outputLatency(local.outputLatency),
      measuredInputLatency(local.measuredInputLatency)
{
    linkIsRtp.store(negotiateTransport(localTransport, std::string()) == kTransportNativeRtp,
                    std::memory_order_release);

    rtc::Configuration config;
    for (const auto& url : iceServers)
        config.iceServers.push_back(rtc::IceServer::parse(url));
    // The address is read once, here; a later setBindAddressForTesting affects only links
    // constructed afterwards.
    config.bindAddress = testBindAddress();

    pc = std::make_shared<rtc::PeerConnection>(config);
    pc->onLocalDescription(guarded([this](const rtc::SessionDescription& d) { onLocalDescription(d); }));
    pc->onLocalCandidate(guarded([this](const rtc::IceCandidate& c) { onLocalCandidate(c); }));
    pc->onStateChange(guarded([this](rtc::PeerState s) {
        // Connected is remembered so that a later Failed sets exactly one flag: peerLost if the
        // link had ever connected, neverReached otherwise.
        if (s == rtc::PeerState::Connected)
            wasConnected.store(true);
        else if (s == rtc::PeerState::Failed)
            (wasConnected.load() ? peerLost : neverReached).store(true);
        log(std::string(text::kLogPcState) + rtc::toString(s));
    }));
    // What the path did, so a user's log says why the link went quiet or failed.
    pc->onIceStateChange(guarded([this](rtc::IceState s) { log(std::string(text::kLogIceState) + rtc::toString(s)); }));
    pc->onGatheringStateChange(
        guarded([this](rtc::GatheringState s) { log(std::string(text::kLogIceGathering) + rtc::toString(s)); }));
    pc->onDataChannel(guarded([this](std::shared_ptr<rtc::DataChannel> ch) { onIncomingDataChannel(std::move(ch)); }));
}

void QuorvantaPeer::start()
{
    // Anchored before any channel is created, so handlers entered from here on hold a strong
    // reference instead of being waited for.
    gate->anchor(weak_from_this());

    // The answerer creates nothing; its channels arrive through onDataChannel and
    // onIncomingDataChannel.
    if (!isOfferer)
    {
        log(text::kLogAnswererWaiting);
        return;
    }

    // The track first, so that the offer's audio section has media id "0".
    ensureAudioTrack(text::kOffererMid);

    log(text::kLogOffererCreatingControl);
    // Control messages are ordered and retried up to 5 times.
    rtc::DataChannelInit controlInit;
    controlInit.ordered = true;
    controlInit.maxRetransmits = 5;
    attachControlChannel(pc->createDataChannel(text::kControlLabel, controlInit));

    rtc::DataChannelInit clockInit;
    // Clock ticks are unordered and never retransmitted.
    clockInit.ordered = false;
    clockInit.maxRetransmits = 0;
    attachClockChannel(pc->createDataChannel(text::kClockLabel, clockInit));

    std::string transport;
    {
        // localTransport is read under the link's mutex.
        std::lock_guard<std::mutex> lock(mutex);
        transport = localTransport;
    }
    const auto reliability = audioReliabilityFor(transport);
    log(std::string(text::kLogOffererCreatingAudio) + transport + ": " +
        (reliability.ordered ? text::kLogOrdered : text::kLogUnordered) + text::kLogMaxRetransmits +
        std::to_string(reliability.maxRetransmits) + ")");
    rtc::DataChannelInit audioInit;
    audioInit.ordered = reliability.ordered;
    audioInit.maxRetransmits = reliability.maxRetransmits;
    attachAudioChannel(pc->createDataChannel(text::kAudioLabel, audioInit));
}

// ---- destruction ----

void QuorvantaPeer::detachHandlers()
{
    // The pointers are copied under the lock and the callbacks cleared after it is released, so
    // the link's mutex is not held while the network layer drops them.
    std::shared_ptr<rtc::DataChannel> control;
    std::shared_ptr<rtc::DataChannel> clock;
    std::shared_ptr<rtc::Track> track;
    std::vector<std::shared_ptr<rtc::DataChannel>> audio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        control = controlChannel;
        clock = clockChannel;
        track = audioTrack;
        for (const auto& [label, channel] : channels)
            audio.push_back(channel);
    }
    // Either channel may still be null when the link never got it.
    for (const auto& channel : {control, clock})
        if (channel)
        {
            channel->onOpen(nullptr);
            channel->onClosed(nullptr);
            channel->onMessage(nullptr);
        }
    for (const auto& channel : audio)
    {
        channel->onOpen(nullptr);
        channel->onClosed(nullptr);
        channel->onMessage(nullptr);
    }
    if (track)
    {
        track->onOpen(nullptr);
        track->onClosed(nullptr);
        track->onFrame(nullptr);
    }
    if (pc)
    {
        pc->onLocalDescription(nullptr);
        pc->onLocalCandidate(nullptr);
        pc->onStateChange(nullptr);
        pc->onIceStateChange(nullptr);
        pc->onGatheringStateChange(nullptr);
        pc->onDataChannel(nullptr);
    }
}

// Order matters: close the gate, clear every callback, then close the control channel and the peer
// connection; each step is wrapped so the destructor never throws.
QuorvantaPeer::~QuorvantaPeer()
{
    // No handler enters from here on; then the layer forgets them before anything closes.
    gate->close();
    try
    {
        detachHandlers();
    }
    catch (...)
    {
    }

    std::shared_ptr<rtc::DataChannel> control;
    {
        std::lock_guard<std::mutex> lock(mutex);
        control = controlChannel;
    }
    try
    {
        if (control)
            control->close();
    }
    catch (...)
    {
    }
    try
    {
        if (pc)
            pc->close();
    }
    catch (...)
    {
    }
    // Members go in reverse order of declaration: receivers before channels, the RTP
    // receiver before the track, track and channels before the peer connection.
}

// ---- log, stream id, bind address ----

void QuorvantaPeer::log(const std::string& message) const
{
    // Without an onLog callback nothing is built; otherwise the first six characters of remoteId
    // prefix the line, e.g. "abcdef123" gives "[abcdef] ", and a shorter id is used whole.
    if (!callbacks.onLog)
        return;
    callbacks.onLog("[" + remoteId.substr(0, 6) + "] " + message);
}

// One id per process, shared by every link; the static initialiser runs once even when several
// threads call this together.
const std::string& QuorvantaPeer::primaryStreamId()
{
    // Never destroyed: network threads read it while exit destroys the statics, and this one is
    // made after the network layer's runtime, so it would go before that runtime stops them.
    static const std::string& id = *new std::string([]
    {
        // A 64-bit generator seeded from one 32-bit word; a single draw fills the format.
        std::mt19937_64 generator(randomSeedWord());
        std::uniform_int_distribution<std::uint64_t> draw(0, std::numeric_limits<std::uint64_t>::max());
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, text::kStreamIdFormat, static_cast<unsigned long long>(draw(generator)));
        return std::string(buffer);
    }());
    return id;
}

// Changes the address used by links constructed after this call; existing links keep theirs.
void QuorvantaPeer::setBindAddressForTesting(std::string address)
{
    std::lock_guard<std::mutex> lock(bindAddressMutex());
    bindAddressSlot() = std::move(address);
}

// ---- incoming channels, control and clock channels ----

void QuorvantaPeer::onIncomingDataChannel(std::shared_ptr<rtc::DataChannel> channel)
{
    // A null channel is ignored.
    if (!channel)
        return;
    const std::string label = channel->label();
    log(std::string(text::kLogIncomingChannel) + label + "'");
    // Dispatch by label; both the audio and the mic labels become audio channels.
    if (label == text::kControlLabel)
        attachControlChannel(std::move(channel));
    else if (label == text::kClockLabel)
        attachClockChannel(std::move(channel));
    else if (label == text::kAudioLabel || label == text::kMicLabel)
        attachAudioChannel(std::move(channel));
    // Any other label: the channel is released here.
}

// Used both by the offerer's start() and by the answerer when a channel arrives.
void QuorvantaPeer::attachControlChannel(std::shared_ptr<rtc::DataChannel> channel)
{
    if (!channel)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        controlChannel = channel; // an earlier one is replaced, not closed
    }
    channel->onOpen(guarded(
        [this]
        {
            log(text::kLogControlOpen);
            sendSpecPing();
        }));
    channel->onClosed(guarded([this] { log(text::kLogControlClosed); }));
    channel->onMessage(guarded(
        [this](const rtc::Message& message)
        {
            // Binary messages on the control channel are dropped.
            if (!message.binary)
                onControlMessage(message.text());
        }));
}

void QuorvantaPeer::attachClockChannel(std::shared_ptr<rtc::DataChannel> channel)
{
    if (!channel)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        clockChannel = channel;
    }
    channel->onOpen(guarded([this] { log(text::kLogClockOpen); }));
    channel->onClosed(guarded([this] { log(text::kLogClockClosed); }));
    channel->onMessage(guarded([this](const rtc::Message& message) { onClockMessage(message); }));
}

void QuorvantaPeer::onClockMessage(const rtc::Message& message)
{
    // A message shorter than MidiClockMessage is dropped; any bytes past it are ignored.
    if (!message.binary || message.data.size() < sizeof(MidiClockMessage))
        return;
    // Layout: kind, reserved, position low byte, position high byte, four padding bytes, then
    // timeMs as a little-endian double at offset 8.
    const std::uint8_t* bytes = message.data.data();
    MidiClockMessage clock;
    clock.kind = bytes[0];
    clock.reserved = bytes[1];
    clock.sppLsb = bytes[2];
    clock.sppMsb = bytes[3];
    std::memcpy(clock.padding, bytes + 4, sizeof clock.padding);
    clock.timeMs = getDoubleLittleEndian(bytes + 8);
    if (callbacks.onMidiClock)
        callbacks.onMidiClock(remoteId, clock);
}

// Each flag is set by the state handler in the constructor and only read here.
bool QuorvantaPeer::lostItsPeer() const { return peerLost.load(); }
bool QuorvantaPeer::failedUnconnected() const { return neverReached.load(); }
bool QuorvantaPeer::everConnected() const { return wasConnected.load(); }

// Returns false when there is no clock channel, when it is not open, or when send throws;
// otherwise it returns the result of send.
bool QuorvantaPeer::sendMidiClock(const MidiClockMessage& message)
{
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        channel = clockChannel;
    }
    if (!channel || !channel->isOpen())
        return false;
    // Zero-initialised, so the padding bytes go out as zeros; message.padding is not copied.
    std::uint8_t bytes[sizeof(MidiClockMessage)] = {};
    bytes[0] = message.kind;
    bytes[1] = message.reserved;
    bytes[2] = message.sppLsb;
    bytes[3] = message.sppMsb;
    putDoubleLittleEndian(message.timeMs, bytes + 8);
    try
    {
        return channel->send(bytes, sizeof bytes);
    }
    catch (const std::exception& e)
    {
        log(std::string(text::kLogClockSendFailed) + e.what());
        return false;
    }
}

} // namespace quorvanta
