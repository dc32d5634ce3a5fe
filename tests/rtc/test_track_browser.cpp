// Opus audio both ways between the layer's track and headless Chromium, in a loopback-only
// network namespace that the test makes: this process joins it before the layer's network
// thread starts, and the browser runs in it through driver.js with track_peer.html.
#include "test_pc_child.h"
#include "test_pc_namespace.h"
#include "test_pc_support.h"

#include "audio/opus_decoder_core.h"
#include "audio/opus_encoder_core.h"
#include "rtc/media_handler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace pctest;
using nlohmann::json;

namespace
{

// The two tones differ so that each direction's measured frequency shows which side produced it:
// 660 Hz is the layer's, 440 Hz the browser's.
constexpr double kLayerTone = 660.0;   // what the layer sends
constexpr double kBrowserTone = 440.0; // what the browser sends
// 960 samples is 20 ms at 48 kHz (960 / 48000 = 0.02 s). This matches the 20 ms pacing and the RTP
// timestamp step in sendTone.
constexpr int kFrame = 960;

// The first audio section's media id of an offer, or "".
std::string firstAudioMid(const std::string& sdp)
{
    // The mid is looked for only after the first m=audio line, so a mid from an earlier section is
    // never taken. For "a=mid:0\r\n" the result is "0". With no line end, find_first_of gives npos
    // and substr keeps the rest of the text.
    const auto m = sdp.find("m=audio");
    if (m == std::string::npos)
        return "";
    const auto a = sdp.find("a=mid:", m);
    if (a == std::string::npos)
        return "";
    const auto end = sdp.find_first_of("\r\n", a);
    return sdp.substr(a + 6, end - a - 6);
}

// Frequency of a clean tone by counting rising zero crossings.
double toneFrequency(const std::vector<float>& s, double rate)
{
    // Each rising crossing (a sample below zero followed by one at or above zero) marks one
    // period. Between the first and last crossing lie crossings-1 periods over last-first samples.
    // For a 440 Hz tone at 48 kHz the spacing is about 109.1 samples, so for example 200 periods
    // over 21818 samples give about 440.
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0.0f && s[i] >= 0.0f)
        {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    // Fewer than two crossings leave no full period to measure, and the returned 0 fails any check
    // against a real tone.
    if (crossings < 2)
        return 0.0;
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

class TrackBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string why = browserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        // The namespace is made and joined before any PeerConnection exists in this process. The
        // browser child started below is then inside it too.
        ns = std::make_unique<Namespace>("trbr");
        ASSERT_TRUE(ns->ok) << "could not make the network namespace";
        ASSERT_TRUE(ns->join()) << "could not join the namespace";

        browser = std::make_unique<ChildPeer>(
            std::vector<std::string>{"node", kBrowserDir + "/driver.js", "--page", kBrowserDir + "/track_peer.html"});
        // The browser gets up to 90 s to report "ready" before any signalling is wired up.
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("ready"), std::chrono::seconds(90)))
            << "the browser did not start";

        pc = std::make_unique<rtc::PeerConnection>(loopbackConfig());
        // The layer's description and candidates go to the browser as one JSON line each. The
        // browser's lines come back through onLine below.
        pc->onLocalDescription(
            [this](const rtc::SessionDescription& d) {
                browser->send({{"type", d.type}, {"sdp", d.sdp}});
            });
        pc->onLocalCandidate(
            [this](const rtc::IceCandidate& c) {
                browser->send({{"candidate", c.candidate}, {"mid", c.mid}});
            });
        // Exceptions from JSON access or from the pc calls are caught here and kept in errors
        // under the mutex. checkAudioBothWays reads them later, so a bad line fails the test
        // instead of escaping the callback.
        browser->onLine(
            [this](const json& j)
            {
                try
                {
                    if (j.value("type", "") == "offer")
                    {
                        const std::string sdp = j["sdp"].get<std::string>();
                        makeTrack(firstAudioMid(sdp)); // before the offer: the answer then carries it
                        pc->setRemoteDescription({"offer", sdp});
                    }
                    else if (j.value("type", "") == "answer")
                        pc->setRemoteDescription({"answer", j["sdp"].get<std::string>()});
                    else if (j.contains("candidate"))
                        pc->addRemoteCandidate({j["candidate"].get<std::string>(), j.value("mid", "")});
                }
                catch (const std::exception& e)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors.push_back(e.what());
                }
            });
    }

    // The browser's line callback is cleared first so that no late line reaches pc while it
    // closes. Then pc is closed before the track and pc are released. The namespace goes last,
    // after the child and the connection.
    void TearDown() override
    {
        if (browser)
            browser->onLine(nullptr);
        if (pc)
            pc->close();
        track.reset();
        pc.reset();
        browser.reset();
        ns.reset();
    }

    // The track's handler chain is packetizer then depacketizer, so outgoing frames become RTP and
    // incoming RTP becomes frames. The track is stored under the mutex because this may run on the
    // browser's line thread while the test thread polls currentTrack.
    void makeTrack(const std::string& mid)
    {
        rtc::AudioMedia media;
        media.mid = mid;
        media.ssrc = 0x51564100;
        media.cname = "quorvanta-audio";
        media.streamId = "quorvanta-0123456789abcdef";
        media.trackId = "quorvanta-audio-track";
        auto t = pc->addTrack(media);
        rtc::RtpPacketizationConfig config;
        config.ssrc = media.ssrc;
        config.cname = media.cname;
        auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
        packetizer->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
        t->setMediaHandler(packetizer);
        t->onFrame(
            [this](const std::uint8_t* data, std::size_t size, const rtc::FrameInfo&)
            {
                // The buffer holds two planar channels of the decoder's largest frame. Only the
                // first n samples, channel 0, are kept, and a failed decode (n <= 0) adds nothing.
                std::vector<float> planar(2 * static_cast<std::size_t>(decoder.maxOutputFrames()));
                const int n = decoder.Decode(data, size, planar.data(), decoder.maxOutputFrames());
                std::lock_guard<std::mutex> lock(mutex);
                if (n > 0)
                    received.insert(received.end(), planar.begin(), planar.begin() + n);
            });
        std::lock_guard<std::mutex> lock(mutex);
        track = std::move(t);
    }

    std::shared_ptr<rtc::Track> currentTrack()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return track;
    }

    std::size_t receivedSamples()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    // Sends `frames` 20 ms frames of the layer's tone, paced like a live source.
    void sendTone(int frames)
    {
        quorvanta::OpusEncoderCore encoder(kFrame, 2, 48000, 96000, true);
        std::vector<float> planar(2 * kFrame);
        std::vector<std::uint8_t> packet(4000);
        std::uint32_t timestamp = 0;
        auto next = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f)
        {
            for (int i = 0; i < kFrame; ++i)
            {
                // Time comes from the absolute sample index, so the sine keeps its phase across
                // frames. Both planar halves get the same 0.4-amplitude tone.
                const double t = (f * kFrame + i) / 48000.0;
                planar[i] = planar[kFrame + i] = static_cast<float>(0.4 * std::sin(2 * M_PI * kLayerTone * t));
            }
            const int n = encoder.Encode(planar.data(), packet.data(), 2);
            ASSERT_GT(n, 0);
            EXPECT_TRUE(track->sendFrame(packet.data(), static_cast<std::size_t>(n), rtc::FrameInfo{timestamp}));
            timestamp += kFrame;
            // Each deadline is the start plus 20 ms per frame, so time spent encoding and sending
            // does not add up as drift.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    // Both ways: the browser's tone decoded here, ours measured by the browser.
    void checkAudioBothWays()
    {
        // currentTrack is used because in the browser-offers test the track is made on another
        // thread and may not exist yet.
        ASSERT_TRUE(waitFor([this] { return currentTrack() && currentTrack()->isOpen(); }, std::chrono::seconds(60)))
            << "the track did not open";
        ASSERT_TRUE(browser->waitFor(ChildPeer::event("track")));
        // 150 frames of 20 ms each make 3 s.
        sendTone(150); // 3 s

        // 48000 samples is one second of channel 0.
        ASSERT_TRUE(waitFor([this] { return receivedSamples() >= 48000; }, std::chrono::seconds(30)))
            << "too little audio from the browser: " << receivedSamples();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The last half second, past the decoder's and the browser's start-up.
            const std::vector<float> tail(received.end() - 24000, received.end());
            EXPECT_NEAR(toneFrequency(tail, 48000.0), kBrowserTone, 5.0);
            EXPECT_TRUE(errors.empty()) << errors.front();
        }

        browser->send({{"cmd", "measure"}});
        const auto m = browser->waitFor(ChildPeer::event("measured"));
        ASSERT_TRUE(m);
        // bin is 48000 / 4096, about 11.7 Hz, so the allowed error is about 17.6 Hz.
        const double bin = 48000.0 / 4096;
        EXPECT_NEAR((*m)["freq"].get<double>(), kLayerTone, 1.5 * bin) << m->dump();
        // At least 140 of the 150 packets sent must have arrived at the browser.
        EXPECT_GE((*m)["packetsReceived"].get<int>(), 140) << m->dump();
        EXPECT_EQ((*m)["packetsLost"].get<int>(), 0) << m->dump();
        // Any "error" event the browser printed during the run fails the test.
        for (const auto& j : browser->allLines())
            EXPECT_NE(j.value("event", ""), "error") << j.dump();
    }

    std::unique_ptr<Namespace> ns;
    std::unique_ptr<ChildPeer> browser;
    std::unique_ptr<rtc::PeerConnection> pc;
    // The decoder is shared by every onFrame call. It is used only from the track's frame
    // callback.
    quorvanta::OpusDecoderCore decoder{kFrame, 2, 48000, 48000.0, 48000.0};

    std::mutex mutex; // guards track, received, errors
    std::shared_ptr<rtc::Track> track;
    std::vector<float> received; // channel 0 of what the browser sent
    std::vector<std::string> errors;
};

} // namespace

TEST_F(TrackBrowser, LayerOffersAndTheBrowserAnswersWithItsTone)
{
    // The browser is told its tone before negotiation so it has audio to send as soon as the track
    // opens.
    browser->send({{"cmd", "tone"}, {"freq", kBrowserTone}});
    // The track exists before the data channel starts negotiation, so the layer's offer carries an
    // audio section with mid "0".
    makeTrack("0");
    auto channel = pc->createDataChannel("control-channel"); // makes the offer
    checkAudioBothWays();
}

TEST_F(TrackBrowser, BrowserOffersItsToneAndTheLayerAnswers)
{
    browser->send({{"cmd", "tone"}, {"freq", kBrowserTone}});
    // Here the onLine handler makes the track from the offer's first audio mid before applying the
    // offer.
    browser->send({{"cmd", "offer"}});
    checkAudioBothWays();
}
