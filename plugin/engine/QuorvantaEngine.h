#pragma once

// The one session engine of the process, shared by every processor.

#include "AudioRing.h"
#include "ClockPlayer.h"
#include "DelayLine.h"
#include "EncoderPool.h"
#include "EngineGate.h"
#include "LostLinkPolicy.h"
#include "MasterClockFifo.h"
#include "PriorityInheritingMutex.h"
#include "config/quorvanta_config.h"
#include "peer/quorvanta_peer.h"
#include "peer/steady_figure.h"
#include "signalling/socketio_client.h"

#include <nlohmann/json.hpp>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanta
{

// How a room admits a participant.
enum class Security : std::int32_t
{
    Open = 0,
    Password = 1,
    Rsvp = 2
};

// Which of a participant's channels are played.
enum class AudioChannels : std::int32_t
{
    Left = 1,
    Right = 2,
    Both = 3
};

} // namespace quorvanta

class QuorvantaEngine
{
public:
    // The texts of `status`; the editor tests their beginnings, so they never change.
    struct Status
    {
        static constexpr const char* idle = "idle";
        static constexpr const char* connecting = "connecting";
        static constexpr const char* connected = "connected";
        static constexpr const char* inRoom = "in room";
        static constexpr const char* reconnectingPrefix = "reconnecting (";
        static constexpr const char* reconnectingSuffix = ")";
        static constexpr const char* disconnectedPrefix = "disconnected: ";
        static constexpr const char* rsvpWaiting = "waiting to be let in (RSVP)";
        static constexpr const char* rsvpAlreadyWaiting = "already waiting (RSVP)";
        static constexpr const char* needsPassword = "this room needs a password";
        static constexpr const char* wrongPassword = "wrong password";
        static constexpr const char* rsvpAccepted = "RSVP accepted, joining";

        static juce::String reconnecting(int attempt);
        static juce::String disconnected(const juce::String& reason);
    };

    // A member's measured wait in its ring moves the alignment only when it has moved by more.
    static constexpr double ringWaitDeadbandMs = 0.5;

    struct PeerInfo
    {
        juce::String socketId;
        juce::String clientId;
        juce::String name;
        juce::String transportLabel;
        juce::String audioQuality;
        double pingMs = -1.0;
        double delayMs = 0.0;
        double suggestedDelayMs = 0.0;
        double arrivalLatencyMs = 0.0;
        bool autoDelay = true;
        float gain = 1.0f;
        bool muted = false;
        quorvanta::AudioChannels channels = quorvanta::AudioChannels::Both;
        double bufferMs = -1.0;
        std::int32_t reorderDepth = -1;
        bool listener = false;
        // Its "client" says it is a plug-in: it rebuilds a lost link of ours as we do.
        bool plugin = false;
        bool settingsApplied = false;
        float levelDb = -100.0f;
        double levelTimeMs = 0.0;
        float fillRatio = 0.0f;
        float fillMs = 0.0f;
        float targetMs = 0.0f;
        std::int32_t underrunFrames = 0;
        std::int32_t trimmedFrames = 0;
        std::int32_t splices = 0;
        std::int32_t rtpFramesOnDataLink = 0;
        std::int32_t dataFramesOnRtpLink = 0;
        bool remoteInputMeasured = false;
        double localOutputMs = 0.0;
        double remoteInputMs = 0.0;
        double remoteEncoderMs = 0.0;
        double clockHoldMs = 0.0;
        double clockTripMs = 0.0;
        double transitMs = 0.0;
        double jitterBufferMs = 0.0;
        // How long the first sample of this member's packets waited in its ring, ms: the frames
        // held ahead of it and the wait for our next read, per second; -1 before the first.
        quorvanta::SteadyFigure ringWaitMs{ringWaitDeadbandMs, 0.0, 0.0};
        double reorderHoldMs = 0.0;
        double extraQuantumMs = 0.0;
        double resamplerMs = 0.0;
    };

    // One member's mix settings as remembered across sessions, keyed by its client id.
    struct SavedPeerSettings
    {
        juce::String name;
        double delayMs = 0.0;
        bool autoDelay = true;
        float gain = 1.0f;
        bool muted = false;
        quorvanta::AudioChannels channels = quorvanta::AudioChannels::Both;
        double bufferMs = -1.0;
        std::int32_t reorderDepth = -1;
    };

    // One queued change of the encoder pool, applied by the engine thread.
    struct PoolOp
    {
        juce::String peerId;
        std::int32_t frameSamples = 0;
        bool rtp = false;
        juce::String quality;
        bool remove = false;
    };

    struct Snapshot
    {
        juce::String status = Status::idle;
        juce::String room;
        juce::String socketId;
        std::vector<PeerInfo> peers;
        std::int32_t captureOverflowFrames = 0;
        std::int32_t totalUnderrunFrames = 0;
        double sampleRate = 0.0;
        bool sampleRateMismatch = false;
    };

    // The living engine, or a new one; only a weak reference is kept here.
    static std::shared_ptr<QuorvantaEngine> acquire();

    ~QuorvantaEngine();
    QuorvantaEngine(const QuorvantaEngine&) = delete;
    QuorvantaEngine& operator=(const QuorvantaEngine&) = delete;

    void setTransport(const juce::String& newTransport);
    void setQuality(const juce::String& newQuality);
    void setReorderDepth(int depth);
    void setMeasuredInputLatencyMs(double ms);
    void setRecordExecutive(bool on);

    Snapshot snapshot() const;

    // The room (QuorvantaEngineRoom.cpp). join and leave run on the message thread.
    void join(const juce::String& roomName, const juce::String& name, quorvanta::Security mode,
              const juce::String& roomPassword);
    void leave();
    void wireClient();
    void sendJoinRoom();
    // Takes peersMutex only to look and to swap the finished link in; never call it holding the lock.
    void ensureLink(const juce::String& memberId, const juce::String& joinerId, int memberCount);
    // The engine thread's reconnect step: performs a reconnect whose time has come.
    void runDueReconnect();
    // The engine thread, once a second: a link whose connection failed after it had worked (its
    // peer's consent expired) and that is still there a few seconds later makes the engine
    // reconnect, which builds every link again.
    void reconnectOnLostLinks();
    // The key a member's lost links are counted by; peersMutex held.
    juce::String lostLinkKeyOf(const juce::String& memberId) const;
    // The client of the current connection attempt, or null; emit through a copy of it.
    std::shared_ptr<quorvanta::SocketIoClient> currentClient() const;

    // Saved per-member settings. applySavedSettings: peersMutex held by the caller, who writes
    // the lines it adds after unlocking.
    void applySavedSettings(PeerInfo& record, std::vector<juce::String>& lines);
    std::map<juce::String, SavedPeerSettings> peerSettingsToSave() const;

    // The host's audio format (prepareToPlay): sizes the capture ring, the scratch buffer and
    // every member's ring and line, starts the engine thread once, joins the configured room.
    void prepare(double rate, int block);
    // The engine thread's body (QuorvantaEngineThread.cpp), started by the first prepare.
    void engineThreadRun();
    // Once, when the layer's network thread has started: what priority it got.
    void logNetworkThreadPriority();
    bool engineThreadRaised = false;    // engine thread only
    bool networkPriorityLogged = false; // engine thread only
    // Audio thread: one master-clock event for the engine thread, only while clock master.
    void pushMasterClock(const ClockEvent& event);
    // releaseResources: the capture ring emptied, under captureMutex.
    void resetCaptureRing();

    // Saved settings of the current room replaced (and cleaned), then applied. Message thread.
    void setSavedPeerSettings(std::map<juce::String, SavedPeerSettings> settings);
    // The values a saved entry may carry into a record: finite, gain 0..2, buffer at most
    // 500 ms, reorder depth at most 10; negative buffer or depth keep "use the global one".
    static SavedPeerSettings cleanSavedSettings(SavedPeerSettings entry);

    // One member's settings from the peer table; an unknown socket id changes nothing.
    void setPeerDelayMs(const juce::String& memberId, double ms);
    void setPeerAutoDelay(const juce::String& memberId, bool on);
    void setPeerMuted(const juce::String& memberId, bool on);
    void setPeerGain(const juce::String& memberId, float gain);
    void setPeerChannels(const juce::String& memberId, quorvanta::AudioChannels channels);
    void setPeerReorderDepth(const juce::String& memberId, int depth);
    void applySuggestedDelays();
    void catchUpAll();

    // MIDI clock (QuorvantaEngineClock.cpp). Setters run on the message thread.
    // Every link's clock callback (network threads): received clock played or held.
    void handlePeerMidiClock(const std::string& remoteId, const quorvanta::MidiClockMessage& message);
    void setClockMaster(bool on);
    void setMidiClockOutput(const juce::String& name);
    void setMidiBufferMs(double ms);
    void currentMidiHold(double& ms, bool& active) const;
    void announceMidiHold();

    // Receive rings and jitter buffers (QuorvantaEngineAudio.cpp).
    // peersMutex held by the caller of these. The forms with rtp and the global buffer take them
    // from a caller that asked the link and read the settings before the lock.
    std::int32_t playbackTargetFrames(const juce::String& memberId, double rate) const;
    // What a target depends on besides the member's own buffer: the global buffer (settingsMutex
    // inside) and whether the member's link is on the track.
    double bufferSetting() const;
    bool linkIsRtp(const juce::String& memberId) const;
    std::int32_t playbackTargetFrames(const juce::String& memberId, double rate, bool rtp, double globalBufferMs) const;
    void retargetRing(const juce::String& memberId);
    void retargetRing(const juce::String& memberId, bool rtp, double globalBufferMs);
    void setBufferSnap(bool on);
    void setBufferMs(double ms);
    void setPeerBufferMs(const juce::String& memberId, double ms);
    void setAutoCatchUp(bool on);
    // A link's onAudio: the member's ring and delay line are made on its first audio.
    void handlePeerAudio(const std::string& remoteId, const std::string& label, const float* samples, int frames,
                         int channelStride, int channels);
    static constexpr double renderQuantumMs = 2.6666666666666665;
    // The server admits this many to a room; a longer list comes from a broken or hostile server,
    // and every member handled costs a link.
    static constexpr std::size_t maxRoomMembers = 64;
    static constexpr double maxBufferMs = 500.0;

    // The steps of one engine-thread pass (QuorvantaEngineThread.cpp), each taking its locks.
    // The alignment pass and its report, the send statistics and the wrong-path warnings.
    void runOnceASecond();
    // What the alignment asks of a member's link, asked before the peers lock.
    struct LinkFigures
    {
        std::shared_ptr<quorvanta::QuorvantaPeer> link;
        double pingMs = 0.0;
        bool midiSlave = false;
        double midiHoldMs = 0.0;
        double inputMs = 0.0;
        double encoderMs = 0.0;
        double reorderHoldMs = 0.0;
        double resamplerMs = 0.0;
        bool rtp = false;
    };
    static LinkFigures figuresOf(std::shared_ptr<quorvanta::QuorvantaPeer> link);
    // One member's line of the alignment report, made after the peers lock.
    struct AlignmentRow
    {
        juce::String name;
        bool listener = false;
        double latencyMs = 0.0;
        double suggestedMs = 0.0;
        bool autoDelay = true;
        double delayMs = 0.0;
    };
    // peersMutex held: every member's arrival latency and suggested delay from its link's
    // figures (by member id; a link replaced since is asked here), with the report's rows.
    void alignMembers(const std::map<juce::String, LinkFigures>& figures, double globalBufferMs, double& max,
                      std::vector<AlignmentRow>& rows);
    static juce::String alignmentReport(const std::vector<AlignmentRow>& rows);
    // Every link's periodic ping, sent after the peers lock.
    void pingLinks();
    // Every link into its bucket again (or out of the pool when we are a record executive).
    void reassignPool();
    // The master clock's queued events to every link.
    void fanOutMasterClock();
    // Up to 4096 captured frames (into left and right, 4096 each) encoded and sent; false when
    // none waited.
    bool sendCapturedInput(float* left, float* right);

    // The encoder pool (QuorvantaEngineAudio.cpp). effectiveQualityFor: peersMutex held.
    juce::String effectiveQualityFor(const juce::String& memberId, const quorvanta::QuorvantaPeer& link) const;
    // The same from what was asked and copied: the link's announced quality, else the record's.
    static juce::String effectiveQualityOf(const std::string& announced, const juce::String& recordQuality,
                                           const std::string& ours, bool rtp);
    // poolOpsMutex inside, callable with peersMutex held.
    void queuePoolRemove(const juce::String& memberId);
    // Engine thread: a new pool whose packets go to its members' links.
    void makeEncoderPool();
    // Engine thread: the queued changes, applied in order without another lock.
    void applyQueuedPoolOps();
    // The pool's send: takes peersMutex and hands the packet to every member's link still there.
    void sendToPoolMembers(const EncoderPool::Key& key, const std::vector<std::string>& members,
                           const std::uint8_t* data, std::size_t length);

    // Short name of an effective transport for the peer table.
    static juce::String shortTransportLabel(const juce::String& effectiveTransport);

    // The "Quorvanta" folder of the user's application-data folder, and its two files.
    static juce::File appDataFolder();
    static juce::File clientIdFile();
    static juce::File logFile();

    // The clock of PeerInfo::levelTimeMs.
    static double nowMs();
    // The steady clock in nanoseconds: reconnect deadlines, and the arrivals the rings time (the
    // links' clock, which stamps a delivered packet).
    static std::int64_t steadyNowNs() { return quorvanta::QuorvantaPeer::steadyNowNs(); }

    std::atomic<std::int32_t> songPosition{0};
    quorvanta::QuorvantaConfig config;
    // Replaced under clientMutex only; users take their own reference before they emit.
    std::shared_ptr<quorvanta::SocketIoClient> client;

    std::unique_ptr<EncoderPool> pool; // engine thread only
    std::mutex poolOpsMutex;           // guards poolOps
    std::vector<PoolOp> poolOps;
    std::atomic<std::uint64_t> sentRtpOk{0}, sentRtpFailed{0}, sentDcOk{0}, sentDcFailed{0};

    // Guards links, rings, peers, savedSettings and delays. The audio thread waits for it every
    // block: every other holder only copies and swaps under it.
    mutable PriorityInheritingMutex peersMutex;
    std::map<juce::String, std::shared_ptr<quorvanta::QuorvantaPeer>> links;
    // Tests only: told on the working thread just before a link is built, just before the engine
    // lets one go, just before it calls one of a link's operations that may log or send (the
    // setters, a new link's make-up, the master clock), just before it puts a link into the
    // encoder pool or takes it out (which may build encoders), and just before it asks a link for
    // its figures (each answer takes the link's own lock and copies strings). Set before joining;
    // empty otherwise.
    enum class LinkStep
    {
        build,
        release,
        call,
        assign,
        ask
    };
    std::function<void(LinkStep, const juce::String& memberId)> linkStepProbe;
    std::map<juce::String, std::unique_ptr<AudioRing>> rings;
    std::map<juce::String, PeerInfo> peers;
    std::map<juce::String, SavedPeerSettings> savedSettings;
    // Held by the engine thread around its read of captureRing and by prepare / release
    // around its reset; never by the audio thread, which only writes.
    std::mutex captureMutex;
    AudioRing captureRing{1024}; // audio thread to engine thread, lock-free
    std::map<juce::String, std::unique_ptr<DelayLine>> delays;
    juce::AudioBuffer<float> scratchBuffer; // audio thread's; sized only by prepare
    juce::String lastAlignmentReport; // engine thread only

    std::atomic<bool> clockMaster{false};
    MasterClockFifo masterClockFifo;
    // The received clock's output, lock and hold thread; destroyed before the settings.
    ClockPlayer midiClock;

    mutable std::mutex settingsMutex; // guards the settings below, up to measuredInputLatencyMs
    juce::String transport;
    juce::String quality;
    double bufferMs = 0.0;
    bool bufferSnap = false;
    std::int32_t reorderDepth = 0;
    bool autoCatchUp = false;
    bool recordExecutive = false;
    double measuredInputLatencyMs = -1.0;
    double midiBufferMs = 0.0;

    std::atomic<bool> poolDirty{false};
    std::thread engineThread;
    std::atomic<bool> running{false};
    std::atomic<bool> joined{false};
    std::atomic<bool> inRoom{false};
    std::atomic<std::int32_t> reconnectAttempts{0};
    std::int64_t reconnectAtNs = 0; // steady clock; 0: none
    std::mutex reconnectMutex;      // guards reconnectAtNs

    std::atomic<double> sampleRate{0.0};
    std::atomic<std::int32_t> blockSize{0};

    // Identity and room of the current join; all under statusMutex.
    juce::String socketId;
    juce::String room;
    juce::String displayName;
    juce::String status = Status::idle;
    juce::String clientId;
    juce::String password;
    juce::String rsvpToken;
    quorvanta::Security security = quorvanta::Security::Open;
    mutable std::mutex statusMutex;

private:
    friend struct RoomEventsFuzzInput; // the fuzz target calls the room event handlers

    QuorvantaEngine();

    // Room event handlers, each for the client of one connection attempt.
    bool isCurrentClient(std::uint64_t generation) const;
    void handleConnected(std::uint64_t generation, const std::string& id);
    void handleDisconnected(std::uint64_t generation, const std::string& reason);
    void handleUpdateData(const nlohmann::json& args);
    void handleUserJoined(const nlohmann::json& args);
    void handleBroadcast(const nlohmann::json& args);
    void handleUserLeft(const nlohmann::json& args);
    void handleSignal(const nlohmann::json& args);

    // Link callbacks (the audio and clock ones are public above).
    void handleRemoteQualityChanged(const std::string& remoteId);
    // Queues the pool assignment of a link whose member's transport is known; peersMutex held.
    void queuePoolAssign(const juce::String& memberId, quorvanta::QuorvantaPeer& link);

    // What dropMember moved out; the caller lets it go after unlocking.
    struct DroppedMember
    {
        juce::String memberId;
        std::shared_ptr<quorvanta::QuorvantaPeer> link;
        std::unique_ptr<AudioRing> ring;
        std::unique_ptr<DelayLine> delay;
    };
    // peersMutex held. Moves the member's link, ring and delay line out and drops the rest of
    // its state, keeping its live settings by client id.
    DroppedMember dropMember(const juce::String& memberId);
    // Every member dropped; the links are released after the lock.
    void memberCleanUp();
    // Without peersMutex: a link's teardown may wait for a callback that takes it.
    void letGo(std::vector<DroppedMember>& gone);

    using LinkRefs = std::vector<std::pair<juce::String, std::shared_ptr<quorvanta::QuorvantaPeer>>>;
    // Takes linkCallsMutex, copies the links under peersMutex (after underLock, when given, ran
    // there), and calls each link outside the peers lock; the copies go after both locks.
    void callEveryLink(const std::function<void(quorvanta::QuorvantaPeer&)>& call,
                       const std::function<void()>& underLock = {});
    void probeLink(LinkStep step, const juce::String& memberId) const;
    // Takes peersMutex only to copy the links into into (its storage is reused).
    void copyLinks(LinkRefs& into) const;

    // What a link is made from; the setters keep the links in the map up to date with it.
    struct LinkInputs
    {
        std::string transport;
        std::string quality;
        std::int32_t reorderDepth = 0;
        double measuredInputLatencyMs = -1.0;
        double sampleRate = 0.0;
        std::int32_t blockSize = 0;
        bool selfListener = false;
        bool peerListener = false;
        double midiHoldMs = 0.0;
        bool midiHoldActive = false;

        bool operator==(const LinkInputs& o) const
        {
            return transport == o.transport && quality == o.quality && reorderDepth == o.reorderDepth &&
                   measuredInputLatencyMs == o.measuredInputLatencyMs && sampleRate == o.sampleRate &&
                   blockSize == o.blockSize && selfListener == o.selfListener && peerListener == o.peerListener &&
                   midiHoldMs == o.midiHoldMs && midiHoldActive == o.midiHoldActive;
        }
    };
    // peersMutex held; takes settingsMutex inside and reads the MIDI output's state without a lock.
    LinkInputs linkInputsOf(const PeerInfo& record) const;
    // linkCallsMutex held, peersMutex not: a link built while a setter ran gets what that setter
    // gave the others.
    void bringLinkUpToDate(quorvanta::QuorvantaPeer& link, const LinkInputs& made, const LinkInputs& now);
    // Orders the link operations made outside the peers lock that a new link's make-up repeats
    // (the setters', the MIDI hold's, a member's listener flag and depth): a setter never
    // overtakes a make-up, nor a make-up a setter. Taken before peersMutex, never under it.
    std::mutex linkCallsMutex;
    void saveSettingsOf(const PeerInfo& record, std::map<juce::String, SavedPeerSettings>& into) const;
    void connectCurrentClient();
    void closeCurrentClient(bool sayLeave);
    void leaveLocked(); // sessionMutex held
    // After a lost connection: the next attempt's time, status and log line.
    void scheduleReconnect();
    // Which lost links make us rejoin, and when (LostLinkPolicy.h). The lock is taken alone:
    // by the engine thread's pass, the rejoin, our leave and a member's leave.
    std::mutex lostLinksMutex;
    LostLinkPolicy lostLinks;

    // Our socket id as the links see it, copied at each "user-joined"; under peersMutex.
    juce::String roomSocketId;

    // What the handlers on other threads capture instead of the engine: the destructor closes it
    // before anything else, so no handler ever makes a thread other than the owner's destroy us.
    const std::shared_ptr<EngineGate> handlerGate = std::make_shared<EngineGate>(*this);
    WeakEngine weakEngine() const { return WeakEngine(handlerGate); }

    // Serialises join, leave, the reconnect step and the destructor; never taken by a network
    // handler, since closing a client waits for its running callbacks.
    std::mutex sessionMutex;
    mutable std::mutex clientMutex; // guards client and clientGeneration
    std::uint64_t clientGeneration = 0;
    std::atomic<std::uint64_t> endedGeneration{0}; // the last client whose end was handled
    // snapshot's figures of a member's ring and delay line; peersMutex held.
    void addAudioFigures(const juce::String& memberId, PeerInfo& copy, Snapshot& result) const;
};
