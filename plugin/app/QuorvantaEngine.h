#pragma once

// The one session engine of the process, shared by every processor.

#include "config/quorvanta_config.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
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
        double reorderHoldMs = 0.0;
        double extraQuantumMs = 0.0;
        double resamplerMs = 0.0;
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

    // Short name of an effective transport for the peer table.
    static juce::String shortTransportLabel(const juce::String& effectiveTransport);

    // The "Quorvanta" folder of the user's application-data folder, and its two files.
    static juce::File appDataFolder();
    static juce::File clientIdFile();
    static juce::File logFile();

    // The clock of PeerInfo::levelTimeMs.
    static double nowMs();

    quorvanta::QuorvantaConfig config;

    mutable std::mutex peersMutex; // guards peers
    std::map<juce::String, PeerInfo> peers;

    mutable std::mutex settingsMutex; // guards the settings below, up to measuredInputLatencyMs
    juce::String transport;
    juce::String quality;
    double bufferMs = 0.0;
    std::int32_t reorderDepth = 0;
    bool autoCatchUp = false;
    bool recordExecutive = false;
    double measuredInputLatencyMs = -1.0;

    std::atomic<bool> poolDirty{false};
    std::thread engineThread;
    std::atomic<bool> running{false};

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
    QuorvantaEngine();
};
