#pragma once

// One WebRTC link between this participant and one other member of the room: a peer
// connection with the control, clock and audio data channels, an Opus RTP audio track and
// the receivers that decode what arrives. It reports upward only through its callbacks.
//
// Handlers installed on the WebRTC layer pass through a gate (HandlerGate) before they
// touch the link. Once `start` has run on a link held by std::shared_ptr, every handler
// call holds its own reference for the length of the call, so the link is destroyed only
// after the last running handler returns; a link that is not shared-owned (or not started)
// makes its destructor wait for handlers running on other threads instead.

#include "audio/audio_receiver.h"
#include "peer/round_trip_filter.h"

#include "rtc/configuration.h"
#include "rtc/data_channel.h"
#include "rtc/description.h"
#include "rtc/message.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvanta
{

// What a new link knows of the local side; copied in at construction, never changed there.
struct LocalPeerInfo
{
    std::string ownSocketId;
    std::string transportType;
    std::string audioQuality;
    std::int32_t sampleRate = 48000;
    std::int32_t selectedInputChannels = 3;
    std::int32_t bitRate = 192000;
    std::int32_t decodeFrames = 120;
    std::int32_t reorderDepth = 0;
    double measuredInputLatency = -1.0; // seconds; -1: none
    std::int32_t complexity = 6;
    double inputLatency = 0.0;  // seconds
    double outputLatency = 0.0; // seconds
};

// The 16 bytes of one "midi.clock" message, in wire order (timeMs little-endian).
struct MidiClockMessage
{
    std::uint8_t kind = 0;
    std::uint8_t reserved = 0; // always 0 on the wire
    std::uint8_t sppLsb = 0;
    std::uint8_t sppMsb = 0;
    std::uint8_t padding[4] = {0, 0, 0, 0}; // written as zeros whatever they hold
    double timeMs = 0.0;
};
static_assert(sizeof(MidiClockMessage) == 16, "MidiClockMessage is its 16 wire bytes");

class QuorvantaPeer : public std::enable_shared_from_this<QuorvantaPeer>
{
public:
    struct Callbacks
    {
        std::function<void(const std::string& remoteId, const std::string& payload)> onSignal;
        std::function<void(const std::string& line)> onLog;
        std::function<void(const std::string& remoteId, const std::string& label, const float* samples, int frames,
                           int channelStride, int channels)>
            onAudio;
        std::function<void(const std::string& remoteId, const MidiClockMessage& message)> onMidiClock;
        std::function<void(const std::string& remoteId)> onTransportChanged;
        std::function<void(const std::string& remoteId)> onRemoteQualityChanged;
    };

    // One receiver and what it takes to use it from several threads.
    struct ReceiverEntry
    {
        explicit ReceiverEntry(std::unique_ptr<AudioReceiver> r);

        std::unique_ptr<AudioReceiver> receiver;
        std::mutex feedMutex;                   // serialises every use of `receiver`
        std::atomic<std::int32_t> pendingDepth; // -1: no request
        std::atomic<bool> pendingReset;
        std::atomic<double> holdMs; // reorder hold average after the last frame
        const double startMs; // the receiver's resampler start-up
    };

    QuorvantaPeer(std::string remoteId, bool isOfferer, LocalPeerInfo local, std::vector<std::string> iceServers,
                  Callbacks callbacks);
    ~QuorvantaPeer();
    QuorvantaPeer(const QuorvantaPeer&) = delete;
    QuorvantaPeer& operator=(const QuorvantaPeer&) = delete;

    // Offerer: creates the track and the three channels (negotiation follows); answerer: logs.
    void start();
    void log(const std::string& message) const;

    void attachControlChannel(std::shared_ptr<rtc::DataChannel> channel);
    void attachClockChannel(std::shared_ptr<rtc::DataChannel> channel);
    void attachAudioChannel(std::shared_ptr<rtc::DataChannel> channel);
    bool sendMidiClock(const MidiClockMessage& message);
    // The connection worked and then failed (the peer's consent expired): only a new link
    // brings the member back. A link that never connected is not counted.
    bool lostItsPeer() const;
    // The connection failed before it ever connected (no path to the peer).
    bool failedUnconnected() const;
    bool everConnected() const;
    bool offers() const { return isOfferer; }

    // The process-wide stream id announced by every link of this process.
    static const std::string& primaryStreamId();

    // Inside onAudio: when the packet being delivered reached its link (steadyNowNs), before it
    // was decoded and converted; 0 outside a delivery.
    static std::int64_t deliveredPacketArrivalNs();
    // The steady clock in nanoseconds.
    static std::int64_t steadyNowNs();

    // Tests only: host candidates are gathered on this one address for links made after
    // the call (empty, the default, means the layer's own choice). Production never sets it.
    static void setBindAddressForTesting(std::string address);

    // Transport state.
    std::string effectiveTransportType() const;
    bool isRtpLink() const;
    std::string remoteTransportType() const;
    bool anyListener() const;
    void setSelfIsListener(bool listener);
    void setPeerIsListener(bool listener);
    void setLocalTransportType(const std::string& transport);
    void notifyTransportChanged(const std::string& previous, bool hadRemote);

    // Signalling payloads.
    void sendSignalPayload(const nlohmann::json& payload);
    void onRemoteSignal(const nlohmann::json& payload);

    // Control channel.
    void sendControl(const std::string& command, const nlohmann::json& data);
    void onControlMessage(const std::string& text);
    void sendSpecPing();
    void setLatencies(double input, double output, double measuredInput);
    void setMidiHold(double holdMs, bool slave);
    void setSendsLossless(bool lossless);
    void announceTransportType(const std::string& transport);
    void announceAudioQuality(const std::string& quality);
    double remoteInputLatency() const;
    bool remoteInputMeasured() const;
    double remoteOutputLatency() const;
    double remoteEncoderLatencyMs() const;
    double remoteMidiHoldMs() const;
    bool remoteMidiSlave() const;
    double pingMs() const;
    // How many of our pings a pong has answered, counted once the answer is fully handled (its log
    // line written): periodic answers are logged only when they move the figure.
    std::size_t answeredPings() const;
    std::string remoteAudioQuality() const;
    // Sends "ping" when no ping went out for a few seconds, so that the round-trip figure
    // keeps its samples fresh; silent while the control channel is closed. Called about once
    // a second.
    void sendPingIfDue();

    // Audio paths.
    void ensureAudioTrack(const std::string& mid);
    bool sendRtpAudio(const std::uint8_t* data, std::size_t length);
    bool sendAudioFrame(const std::uint8_t* data, std::size_t length);
    std::pair<std::int32_t, std::int32_t> takeWrongPath();
    double resamplerLatencyMs() const;
    double reorderHoldMs() const;
    void setReorderDepth(int depth);
    void catchUp();

private:
    // Lets a handler of the WebRTC layer into the link only while the link is alive.
    class HandlerGate
    {
    public:
        class Pass
        {
        public:
            Pass() = default;
            Pass(HandlerGate* gate, std::shared_ptr<QuorvantaPeer> keep);
            Pass(Pass&& other) noexcept;
            Pass& operator=(Pass&&) = delete;
            ~Pass();
            explicit operator bool() const { return admitted; }

        private:
            HandlerGate* registeredWith = nullptr; // set for calls the destructor must wait for
            std::shared_ptr<QuorvantaPeer> keep;   // holds a shared-owned link for the call
            bool admitted = false;
        };

        Pass enter();
        void anchor(std::weak_ptr<QuorvantaPeer> owner);
        // No handler enters afterwards; waits for unanchored calls on other threads.
        void close();

    private:
        void leave();

        std::mutex mutex; // guards everything below
        std::condition_variable idle;
        bool open = true;
        bool anchored = false;
        std::weak_ptr<QuorvantaPeer> owner;
        std::vector<std::thread::id> runners; // unanchored calls in progress
    };

    // Wraps a handler so that it runs only through the gate.
    template <typename F> auto guarded(F fn)
    {
        return [gate = gate, fn = std::move(fn)](auto&&... args)
        {
            const auto pass = gate->enter();
            if (pass)
                fn(std::forward<decltype(args)>(args)...);
        };
    }

    void onLocalDescription(const rtc::SessionDescription& description);
    void onLocalCandidate(const rtc::IceCandidate& candidate);
    void onIncomingDataChannel(std::shared_ptr<rtc::DataChannel> channel);
    friend struct ClockMessageFuzzInput; // the fuzz target hands it messages as the clock channel would
    void onClockMessage(const rtc::Message& message);
    void onDataFrame(const std::string& label, const rtc::Message& message);
    void onRtpFrame(const std::uint8_t* data, std::size_t size, const rtc::FrameInfo& info);
    void rebuildDataReceivers(std::int32_t remoteRate);
    std::shared_ptr<ReceiverEntry> makeReceiverEntry(const std::string& label, int frameSamples,
                                                     std::int32_t remoteRate);
    void feed(ReceiverEntry& entry, const std::function<void(AudioReceiver&)>& work);
    std::shared_ptr<ReceiverEntry> latencyEntry() const;
    void handleSpec(const std::string& command, const nlohmann::json& message, const nlohmann::json& data);
    void answerPong(const nlohmann::json& message);
    struct PongTaken
    {
        bool logged; // every answer but one to a periodic ping that left the figure as it was
        bool ours;   // it answered a ping we hold
    };
    PongTaken takePong(double origTime);
    void detachHandlers();

    const std::string remoteId;
    const bool isOfferer;
    const LocalPeerInfo local;
    // What converting the host rate to the track's 48 kHz before encoding delays our audio by.
    const double trackConverterMs;

    std::string localTransport;
    bool peerIsListener = false;
    bool sendsLossless = false;
    double midiHoldMs = 0.0;
    bool midiSlave = false;
    bool selfIsListener = false;

    const Callbacks callbacks;

    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> controlChannel;
    std::shared_ptr<rtc::DataChannel> clockChannel;
    std::shared_ptr<rtc::Track> audioTrack;
    std::shared_ptr<ReceiverEntry> rtpReceiver;
    std::uint32_t rtpTimestamp = 0; // engine thread only

    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::map<std::string, std::shared_ptr<ReceiverEntry>> receivers;

    // Guards the strings and figures, remoteSampleRate, remoteOfferSdp and the slots
    // controlChannel, clockChannel, audioTrack, rtpReceiver, channels and receivers.
    // Held only to copy or store them: never while the layer, a receiver or a callback runs.
    mutable std::mutex mutex;

    std::atomic<bool> linkIsRtp{false};
    std::atomic<std::int32_t> rtpFramesOnDataLink{0};
    std::atomic<std::int32_t> dataFramesOnRtpLink{0};
    // Written by the connection's state handler only.
    std::atomic<bool> wasConnected{false};
    std::atomic<bool> peerLost{false};
    std::atomic<bool> neverReached{false};

    std::string remoteTransport;
    std::string remoteQuality;
    double announcedInputLatency = 0.0;
    double announcedOutputLatency = 0.0;
    double announcedMeasuredInputLatency = -1.0;
    double announcedEncoderLatencyMs = 0.0;
    double announcedMidiHoldMs = 0.0;
    bool announcedMidiSlave = false;

    double inputLatency = 0.0;
    double outputLatency = 0.0;
    double measuredInputLatency = -1.0;
    RoundTripFilter roundTrip;
    // Our pings ("spec+ping" and "ping") that no pong has answered yet: the "time" they carried
    // and when they went out on the steady clock, oldest first, a few at most.
    struct SentPing
    {
        double wireTime;
        std::chrono::steady_clock::time_point sentAt;
        bool periodic; // "ping", not "spec+ping"
    };
    std::deque<SentPing> unanswered;
    std::size_t answered = 0;
    std::chrono::steady_clock::time_point lastPingAt{}; // epoch: none sent yet
    std::int32_t remoteSampleRate = 48000;
    std::string remoteOfferSdp;

    // Claimed once before the track is made, so two offers racing on two threads never
    // make two tracks.
    std::atomic<bool> trackClaimed{false};

    // Shared with every installed handler; outlives the link while the layer holds them.
    const std::shared_ptr<HandlerGate> gate = std::make_shared<HandlerGate>();
};

} // namespace quorvanta
