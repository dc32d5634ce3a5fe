#pragma once

// Helpers for the peer-link tests: a recorder of everything a link reports, waiting on
// conditions, a sine source and a tone measurement, and two fixtures that connect a link
// over loopback: to a second link, or to a bare peer connection the test drives itself.

#include "peer/quorvanta_peer.h"
#include "peer/quorvanta_peer_texts.h"
#include "rtc/peer_connection.h"

#include "../rtc/test_pc_support.h"

#include "audio/audio_frame.h"
#include "audio/audio_sender.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peertest
{

using nlohmann::json;
using quorvanta::LocalPeerInfo;
using quorvanta::MidiClockMessage;
using quorvanta::QuorvantaPeer;

constexpr double kPi = 3.14159265358979323846;

// The two latency announcements of the control channel, by the link's own wire names:
// the plain one, and the one that also asks for a ping back.
inline const std::string kLatencyAnnouncement = quorvanta::peer_text::kCmdSpec;
inline const std::string kLatencyPing = quorvanta::peer_text::kCmdSpecPing;

// The link's log line for a received latency announcement: "<- " command " transport=" name.
inline std::string receivedLatencyLog(const std::string& command, const std::string& transport = "")
{
    return quorvanta::peer_text::kLogReceived + command + quorvanta::peer_text::kLogTransportIs + transport;
}

using pctest::waitFor;

// Everything one link reported, guarded for the test thread.
class Recorder
{
public:
    std::vector<std::string> logs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return logLines;
    }
    std::vector<std::string> signals()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return signalPayloads;
    }
    std::vector<MidiClockMessage> clocks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return clockMessages;
    }
    // Lines that contain part.
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(logLines.begin(), logLines.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    bool saw(const std::string& part) { return count(part) > 0; }
    // Channel 0 of every block that arrived under label, and the frame count.
    std::vector<float> audio(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return audioByLabel[label];
    }
    std::size_t audioFrames(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return audioByLabel[label].size();
    }
    int audioBlocks(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return blocksByLabel[label];
    }
    void clearAudio()
    {
        std::lock_guard<std::mutex> lock(mutex);
        audioByLabel.clear();
        blocksByLabel.clear();
    }

    std::atomic<int> transportChanges{0};
    std::atomic<int> qualityChanges{0};
    // Optional: where onSignal payloads go besides being recorded. Set before start.
    std::function<void(const std::string&)> relay;
    // Optional: runs inside onRemoteQualityChanged. Set before start.
    std::function<void()> qualityHook;
    // Optional: also gets every audio block, as the link hands it over. Set before start.
    std::function<void(const std::string& remoteId, const std::string& label, const float* samples, int frames,
                       int stride, int channels)>
        audioHook;

    QuorvantaPeer::Callbacks callbacks(const std::string& expectedRemote)
    {
        QuorvantaPeer::Callbacks cb;
        cb.onSignal = [this](const std::string&, const std::string& payload)
        {
            std::function<void(const std::string&)> forward;
            {
                std::lock_guard<std::mutex> lock(mutex);
                signalPayloads.push_back(payload);
                forward = relay;
            }
            if (forward)
                forward(payload);
        };
        cb.onLog = [this](const std::string& line)
        {
            std::lock_guard<std::mutex> lock(mutex);
            logLines.push_back(line);
        };
        cb.onAudio = [this](const std::string& remoteId, const std::string& label, const float* samples, int frames,
                            int stride, int channels)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto& v = audioByLabel[label];
                v.insert(v.end(), samples, samples + frames);
                ++blocksByLabel[label];
            }
            if (audioHook)
                audioHook(remoteId, label, samples, frames, stride, channels);
        };
        cb.onMidiClock = [this](const std::string&, const MidiClockMessage& m)
        {
            std::lock_guard<std::mutex> lock(mutex);
            clockMessages.push_back(m);
        };
        cb.onTransportChanged = [this, expectedRemote](const std::string& id)
        {
            if (id == expectedRemote)
                ++transportChanges;
        };
        cb.onRemoteQualityChanged = [this, expectedRemote](const std::string& id)
        {
            if (id == expectedRemote)
                ++qualityChanges;
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(mutex);
                hook = qualityHook;
            }
            if (hook)
                hook();
        };
        return cb;
    }

private:
    std::mutex mutex; // guards everything below
    std::vector<std::string> logLines;
    std::vector<std::string> signalPayloads;
    std::vector<MidiClockMessage> clockMessages;
    std::map<std::string, std::vector<float>> audioByLabel;
    std::map<std::string, int> blocksByLabel;
};

inline LocalPeerInfo localInfo(const std::string& socketId, const std::string& transport, int sampleRate = 48000)
{
    LocalPeerInfo info;
    info.ownSocketId = socketId;
    info.transportType = transport;
    info.audioQuality = "hifi";
    info.sampleRate = sampleRate;
    return info;
}

// Makes the links of this process gather on loopback only.
struct LoopbackOnly
{
    LoopbackOnly() { QuorvantaPeer::setBindAddressForTesting("127.0.0.1"); }
    ~LoopbackOnly() { QuorvantaPeer::setBindAddressForTesting(""); }
};

// Planar stereo sine frames at a given rate, continuing from frame to frame.
class Sine
{
public:
    Sine(double frequency, double rate, float amplitude = 0.5f) : step(2.0 * kPi * frequency / rate), amp(amplitude) {}
    std::vector<float> next(int frames)
    {
        std::vector<float> planar(static_cast<std::size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i)
        {
            const float v = amp * static_cast<float>(std::sin(phase));
            planar[static_cast<std::size_t>(i)] = v;
            planar[static_cast<std::size_t>(frames + i)] = v;
            phase += step;
        }
        return planar;
    }

private:
    double step;
    float amp;
    double phase = 0.0;
};

// Amplitude of the component at frequency (single-bin DFT over the whole block).
inline double toneAmplitude(const std::vector<float>& x, double frequency, double rate)
{
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double w = 2.0 * kPi * frequency * static_cast<double>(n) / rate;
        re += x[n] * std::cos(w);
        im -= x[n] * std::sin(w);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

// The strongest frequency between lo and hi, in 2 Hz steps.
inline double dominantFrequency(const std::vector<float>& x, double rate, double lo, double hi)
{
    double best = lo;
    double bestAmp = -1.0;
    for (double f = lo; f <= hi; f += 2.0)
    {
        const double a = toneAmplitude(x, f, rate);
        if (a > bestAmp)
        {
            bestAmp = a;
            best = f;
        }
    }
    return best;
}

// Retries a send that the association did not take yet (its buffer is full); bounded.
inline bool sendPatiently(const std::function<bool()>& send)
{
    for (int attempt = 0; attempt < 5000; ++attempt)
    {
        if (send())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Set once a link's destructor has returned. A handler in flight keeps its link alive a moment
// longer and may still report to the link's recorder; the recorder may go only after this.
class LinkGone
{
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done; });
    }

private:
    std::mutex mutex; // guards done
    std::condition_variable changed;
    bool done = false;
};

// A link whose deleter tells `gone` when it is destroyed, on whatever thread lets it go last.
template <typename... Args>
std::shared_ptr<QuorvantaPeer> makeLink(const std::shared_ptr<LinkGone>& gone, Args&&... args)
{
    return std::shared_ptr<QuorvantaPeer>(new QuorvantaPeer(std::forward<Args>(args)...),
                                          [gone](QuorvantaPeer* link)
                                          {
                                              delete link;
                                              gone->set();
                                          });
}

// Lets go of the test's reference and waits until the link is really gone.
// The test may have let go already; the link is waited for all the same.
inline void releaseLink(std::shared_ptr<QuorvantaPeer>& link, LinkGone& gone)
{
    link.reset();
    gone.wait();
}

// Two links in one process: `offerer` and `answerer`, whose signalling payloads go
// straight to each other's onRemoteSignal.
class LinkPair
{
public:
    LinkPair(LocalPeerInfo offererInfo, LocalPeerInfo answererInfo)
    {
        offerer = makeLink(offererGone, answererInfo.ownSocketId, true, offererInfo, std::vector<std::string>{},
                           offererRec.callbacks(answererInfo.ownSocketId));
        answerer = makeLink(answererGone, offererInfo.ownSocketId, false, answererInfo, std::vector<std::string>{},
                            answererRec.callbacks(offererInfo.ownSocketId));
        wire(offererRec, answerer);
        wire(answererRec, offerer);
    }
    ~LinkPair()
    {
        // The recorders must outlive both links.
        offerer.reset();
        releaseLink(answerer, *answererGone);
        releaseLink(offerer, *offererGone);
    }
    LinkPair(const LinkPair&) = delete;
    LinkPair& operator=(const LinkPair&) = delete;

    void start()
    {
        answerer->start();
        offerer->start();
    }

    // Every channel of both sides is open.
    bool open()
    {
        for (Recorder* r : {&offererRec, &answererRec})
            if (!r->saw("control channel OPEN") || !r->saw("clock channel OPEN") ||
                !r->saw("audio channel 'audio-channel' OPEN"))
                return false;
        return true;
    }

    LoopbackOnly loopback;
    Recorder offererRec;
    Recorder answererRec;
    std::shared_ptr<LinkGone> offererGone = std::make_shared<LinkGone>();
    std::shared_ptr<LinkGone> answererGone = std::make_shared<LinkGone>();
    std::shared_ptr<QuorvantaPeer> offerer;
    std::shared_ptr<QuorvantaPeer> answerer;

private:
    static void wire(Recorder& from, const std::shared_ptr<QuorvantaPeer>& to)
    {
        std::weak_ptr<QuorvantaPeer> target = to;
        from.relay = [target](const std::string& payload)
        {
            if (auto link = target.lock())
                link->onRemoteSignal(json::parse(payload));
        };
    }
};

// Wall-clock time in whole milliseconds, as the control envelope's "time" carries it.
inline double nowWholeMs()
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return static_cast<double>(us / 1000);
}

// One PCM frame of 128 stereo samples, every sample the same 16-bit value.
inline std::vector<std::uint8_t> pcmFrame(std::uint32_t seq, std::int16_t value, int frames = 128)
{
    std::vector<std::uint8_t> payload;
    for (int i = 0; i < frames * 2; ++i)
    {
        payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
        payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return quorvanta::buildAudioFrame(seq, quorvanta::AudioFormat::Pcm16, payload.data(), payload.size());
}

// A link (the offerer) connected over loopback to a bare peer connection that the test
// drives itself, speaking the link's payloads: the test sees every byte the link sends
// and can send the link anything.
class RawRemote
{
public:
    explicit RawRemote(LocalPeerInfo info, int remoteRate = 48000) : rate(remoteRate)
    {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        remote = std::make_unique<rtc::PeerConnection>(config);
        link = makeLink(linkGone, "remote-socket", true, info, std::vector<std::string>{},
                        rec.callbacks("remote-socket"));
        std::weak_ptr<QuorvantaPeer> target = link;
        remote->onLocalDescription(
            [this, target](const rtc::SessionDescription& d)
            {
                const json payload = {{"sdp", {{"sdp", d.sdp}, {"type", d.type}}}, {"sampleRate", rate}};
                if (auto l = target.lock())
                    l->onRemoteSignal(payload);
            });
        remote->onLocalCandidate(
            [target](const rtc::IceCandidate& c)
            {
                if (auto l = target.lock())
                    l->onRemoteSignal(json{{"ice", {{"candidate", c.candidate}, {"sdpMid", c.mid}}}});
            });
        remote->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { adopt(std::move(channel)); });
        rec.relay = [this](const std::string& text)
        {
            const json payload = json::parse(text);
            if (payload.contains("sdp"))
                remote->setRemoteDescription(rtc::SessionDescription{payload["sdp"]["type"], payload["sdp"]["sdp"]});
            else if (payload.contains("ice") && !payload["ice"].value("candidate", "").empty())
                remote->addRemoteCandidate(rtc::IceCandidate{payload["ice"]["candidate"], payload["ice"]["sdpMid"]});
        };
    }
    ~RawRemote()
    {
        releaseLink(link, *linkGone); // the recorder must outlive the link
        remote->close();
    }
    RawRemote(const RawRemote&) = delete;
    RawRemote& operator=(const RawRemote&) = delete;

    void start() { link->start(); }

    bool open()
    {
        if (!rec.saw("control channel OPEN") || !rec.saw("clock channel OPEN") ||
            !rec.saw("audio channel 'audio-channel' OPEN"))
            return false;
        for (const char* label : {"control-channel", "midi.clock", "audio-channel"})
        {
            const auto c = channel(label);
            if (!c || !c->isOpen())
                return false;
        }
        return true;
    }

    std::shared_ptr<rtc::DataChannel> channel(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = channels.find(label);
        return it != channels.end() ? it->second : nullptr;
    }

    // Text messages that arrived on the remote's "control-channel", in order.
    std::vector<std::string> controlTexts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return control;
    }
    std::vector<json> controlCommands(const std::string& command)
    {
        std::vector<json> out;
        for (const auto& text : controlTexts())
        {
            const json message = json::parse(text);
            if (message.value("command", "") == command)
                out.push_back(message);
        }
        return out;
    }

    bool sendControl(const json& message) { return channel("control-channel")->send(message.dump()); }

    // A channel the remote opens itself; it is kept while the fixture lives.
    std::shared_ptr<rtc::DataChannel> createChannel(const std::string& label)
    {
        rtc::DataChannelInit init;
        init.ordered = true;
        auto c = remote->createDataChannel(label, init);
        adopt(c);
        return c;
    }

    LoopbackOnly loopback;
    Recorder rec;
    std::unique_ptr<rtc::PeerConnection> remote;
    std::shared_ptr<LinkGone> linkGone = std::make_shared<LinkGone>();
    std::shared_ptr<QuorvantaPeer> link;

private:
    void adopt(std::shared_ptr<rtc::DataChannel> c)
    {
        const std::string label = c->label();
        if (label == "control-channel")
            c->onMessage(
                [this](const rtc::Message& m)
                {
                    if (m.binary)
                        return;
                    std::lock_guard<std::mutex> lock(mutex);
                    control.push_back(m.text());
                });
        std::lock_guard<std::mutex> lock(mutex);
        channels[label] = std::move(c);
    }

    const int rate;
    std::mutex mutex; // guards channels and control
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<std::string> control;
};

} // namespace peertest
