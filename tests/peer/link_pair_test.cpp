// Two links in one process, connected over loopback: payloads, channels, the control
// protocol between them, clock messages and audio on both paths.

#include "peer_test_support.h"
#include "../rtc/test_resolver_support.h"

#include "rtc/ice_transport.h"

#include "audio/opus_encoder_core.h"
#include "audio/sample_rate_converter.h"
#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

namespace
{

using namespace peertest;
using quorvanta::kTransportNativeRtp;
using quorvanta::kTransportTcpLikeV2;
using quorvanta::kTransportTcpLikeV3;
using quorvanta::kTransportUdp;

// Scans the recorder's outgoing signalling texts in the order they were sent and returns the first
// whose "sdp" object has the given "type". When no payload matches it returns a null json, so the
// caller's is_object() assertion is what reports a missing offer or answer.
json firstPayloadOfType(Recorder& rec, const std::string& type)
{
    for (const auto& text : rec.signals())
    {
        const auto payload = json::parse(text);
        // Payloads without an "sdp" key, such as candidates, are passed over. value() keeps a
        // payload whose "sdp" lacks "type" from throwing.
        if (payload.contains("sdp") && payload["sdp"].value("type", "") == type)
            return payload;
    }
    return json();
}

// Each side sets figures that differ from the other's defaults, so every field checked below can
// only have come from the side that sent that payload.
TEST(LinkPair, OfferAndAnswerPayloadsCarryTheLinkFigures)
{
    auto offererInfo = localInfo("offerer-socket", kTransportTcpLikeV2);
    offererInfo.sampleRate = 44100;
    offererInfo.selectedInputChannels = 3;
    offererInfo.bitRate = 192000;
    offererInfo.complexity = 6;
    auto answererInfo = localInfo("answerer-socket", kTransportUdp);
    answererInfo.audioQuality = "lossless";
    // The offerer gets 44100 Hz, three input channels and its own bit rate and complexity. The
    // answerer keeps the rate localInfo gives and only changes its quality, so each payload can be
    // told apart.
    LinkPair pair(offererInfo, answererInfo);
    pair.start();
    // Channels must be open before reading the records: by then both the offer and the answer have
    // been recorded.
    ASSERT_TRUE(waitFor([&] { return pair.open(); })) << "channels did not open";

    const json offer = firstPayloadOfType(pair.offererRec, "offer");
    ASSERT_TRUE(offer.is_object());
    // is_number_integer() is checked before the value, so a rate written as 44100.0 fails even
    // though it compares equal.
    EXPECT_TRUE(offer["sampleRate"].is_number_integer());
    EXPECT_EQ(offer["sampleRate"], 44100);
    EXPECT_TRUE(offer["selectedInputChannels"].is_number_integer());
    EXPECT_EQ(offer["selectedInputChannels"], 3);
    EXPECT_TRUE(offer["customTransportConfiguration"]["bitRate"].is_number_integer());
    EXPECT_EQ(offer["customTransportConfiguration"]["bitRate"], 192000);
    EXPECT_EQ(offer["customTransportConfiguration"]["complexity"], 6);
    EXPECT_EQ(offer["primaryStreamsIds"], json::array({QuorvantaPeer::primaryStreamId()}));
    // The offerer left audioQuality as localInfo returns it, and "hifi" is what its offer carries.
    EXPECT_EQ(offer["remoteAudioQuality"], "hifi");
    EXPECT_EQ(offer["remoteTransportType"], kTransportTcpLikeV2);
    const std::string offerSdp = offer["sdp"]["sdp"];
    // An "m=application" section in the offer's SDP is where the data channels are negotiated.
    EXPECT_NE(offerSdp.find("m=application"), std::string::npos);

    const json answer = firstPayloadOfType(pair.answererRec, "answer");
    ASSERT_TRUE(answer.is_object());
    // Only the offerer's rate was changed, so the answer carries the answerer's unchanged rate.
    EXPECT_EQ(answer["sampleRate"], 48000);
    EXPECT_EQ(answer["remoteAudioQuality"], "lossless");
    EXPECT_EQ(answer["remoteTransportType"], kTransportUdp);
    EXPECT_EQ(answer["primaryStreamsIds"], json::array({QuorvantaPeer::primaryStreamId()}));

    // Payloads are written compactly with their keys in byte order, candidates at line index 0.
    for (Recorder* rec : {&pair.offererRec, &pair.answererRec})
        for (const auto& text : rec->signals())
        {
            const json payload = json::parse(text);
            // Re-dumping the parsed text reproduces it byte for byte only if the sender wrote it
            // without spaces and with keys sorted. Either difference fails here.
            EXPECT_EQ(payload.dump(), text);
            if (payload.contains("ice"))
            {
                EXPECT_TRUE(payload["ice"]["sdpMLineIndex"].is_number_integer());
                EXPECT_EQ(payload["ice"]["sdpMLineIndex"], 0);
            }
        }

    // The answerer logs the rate it read from the offer (44100), not its own.
    EXPECT_TRUE(pair.answererRec.saw("peer captures at 44100 Hz"));
    EXPECT_TRUE(pair.offererRec.saw("-> offer ("));
    EXPECT_TRUE(pair.offererRec.saw("<- answer ("));
    EXPECT_TRUE(pair.answererRec.saw("incoming data channel 'control-channel'"));
    EXPECT_TRUE(pair.answererRec.saw("incoming data channel 'midi.clock'"));
    EXPECT_TRUE(pair.answererRec.saw("incoming data channel 'audio-channel'"));
    // The offerer logs the reliability of the audio channel it creates for the TCP-like v2
    // transport it was given.
    EXPECT_TRUE(
        pair.offererRec.saw("offerer: creating 'audio-channel' (Data Channel \xE2\x80\x94 TCP-like v2: ordered, "
                            "maxRetransmits=2)"));
}

TEST(LinkPair, LatencyPingIsAnsweredWithPongAndPayloadsThenTravelOnTheControlChannel)
{
    LinkPair pair(localInfo("offerer-socket", kTransportUdp), localInfo("answerer-socket", kTransportUdp));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));

    // pingMs() stays negative until a first pong has been taken. Waiting for both sides to reach 0
    // or more means each has completed a round trip.
    ASSERT_TRUE(waitFor([&] { return pair.offerer->pingMs() >= 0.0 && pair.answerer->pingMs() >= 0.0; }));
    // 5000 ms is a loose upper bound for loopback, so a slow machine does not fail the test.
    EXPECT_LT(pair.offerer->pingMs(), 5000.0);
    EXPECT_LT(pair.answerer->pingMs(), 5000.0);
    // The offerer receiving the answerer's latency ping also shows that the UDP transport was
    // announced with it.
    EXPECT_TRUE(pair.offererRec.saw(receivedLatencyLog(kLatencyPing, kTransportUdp)));
    EXPECT_TRUE(pair.offererRec.saw("<- pong  rtt="));

    // Once the control channel is open, a payload goes through it, not to onSignal.
    const auto before = pair.offererRec.signals().size();
    // An empty "candidate" is the end-of-candidates marker, which the answerer logs as such.
    pair.offerer->sendSignalPayload(json{{"ice", {{"candidate", ""}, {"sdpMid", "0"}}}});
    ASSERT_TRUE(waitFor([&] { return pair.answererRec.saw("<- ice  (end of candidates)"); }));
    // The offerer's onSignal record did not grow, which proves the payload went through the
    // control channel instead.
    EXPECT_EQ(pair.offererRec.signals().size(), before);
}

TEST(LinkPair, PeriodicPingsAreAnsweredAndTheRoundTripSettlesOnBothSides)
{
    LinkPair pair(localInfo("offerer-socket", kTransportUdp), localInfo("answerer-socket", kTransportUdp));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));
    // Both sides' first pongs are waited for before any counts are taken, so later counts hold
    // only periodic answers.
    ASSERT_TRUE(waitFor([&] { return pair.offererRec.saw("<- pong  rtt=") && pair.answererRec.saw("<- pong  rtt="); }));
    const auto begun = std::chrono::steady_clock::now();

    // As the engine thread does once a second, more often here: the link keeps its own pace.
    const auto pongs = [&](const std::shared_ptr<QuorvantaPeer>& link) { return link->answeredPings(); };
    // The offerer's count starts from its answers so far. The answerer's total of 5 below includes
    // its answers before this point.
    const auto before = pongs(pair.offerer);
    const auto linesBefore = pair.offererRec.count("<- pong  rtt=");
    const bool answered = waitFor(
        [&]
        {
            // sendPingIfDue() is called every 100 ms, far more often than a ping is due. The link
            // itself must refuse the extra calls.
            pair.offerer->sendPingIfDue();
            pair.answerer->sendPingIfDue();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return pongs(pair.offerer) >= before + 4 && pongs(pair.answerer) >= 5;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(answered) << pongs(pair.offerer) << " and " << pongs(pair.answerer) << " pongs";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // At most one periodic ping every two seconds, plus one. For example, after 9 s the offerer
    // may have at most 9/2 = 4, +1 = 5 new pongs.
    EXPECT_LE(pongs(pair.offerer) - before, static_cast<std::size_t>(seconds / 2.0) + 1);
    // Their answers are logged only when they move the figure.
    EXPECT_LT(pair.offererRec.count("<- pong  rtt=") - linesBefore, 4);

    // A loopback round trip, in whole milliseconds as the log line shows it.
    for (const auto& link : {pair.offerer, pair.answerer})
    {
        const double figure = link->pingMs();
        EXPECT_GE(figure, 0.0);
        EXPECT_LT(figure, 1000.0);
        // The figure must equal its own rounding, which shows it is kept in whole milliseconds.
        EXPECT_EQ(figure, std::round(figure));
    }
}

TEST(LinkPair, AnnouncementsReachThePeerAndNotifyOnce)
{
    LinkPair pair(localInfo("offerer-socket", kTransportUdp), localInfo("answerer-socket", kTransportUdp));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));

    // The first latency ping announces the transport: the same name, so only the announcement changed.
    ASSERT_TRUE(waitFor([&] { return pair.answererRec.saw("peer announced its transport ("); }));
    ASSERT_TRUE(waitFor([&] { return pair.offererRec.saw("peer announced its transport ("); }));
    // The announced name is the same transport the answerer already expected. The log line at 158
    // is therefore the only sign that the announcement was taken.
    EXPECT_EQ(pair.answerer->remoteTransportType(), kTransportUdp);

    pair.offerer->announceAudioQuality("standard");
    ASSERT_TRUE(waitFor([&] { return pair.answerer->remoteAudioQuality() == "standard"; }));
    // The same quality is announced a second time. It is received and logged (count 2), but
    // qualityChanges stays at 1.
    pair.offerer->announceAudioQuality("standard");
    ASSERT_TRUE(waitFor([&] { return pair.answererRec.count("<- remote-audio-quality standard") == 2; }));
    EXPECT_EQ(pair.answererRec.qualityChanges.load(), 1);

    // A baseline is taken here because the transport announcements above may already have counted.
    const int changesBefore = pair.answererRec.transportChanges.load();
    pair.offerer->setLocalTransportType(kTransportTcpLikeV2);
    ASSERT_TRUE(waitFor([&] { return pair.answerer->remoteTransportType() == kTransportTcpLikeV2; }));
    ASSERT_TRUE(waitFor([&] { return pair.answererRec.transportChanges.load() == changesBefore + 1; }));
    // After the remote switches, the answerer's effective transport follows it from UDP to
    // TCP-like v2, as the log line records.
    EXPECT_EQ(pair.answerer->effectiveTransportType(), kTransportTcpLikeV2);
    EXPECT_TRUE(pair.answererRec.saw("effective transport Data Channel \xE2\x80\x94 UDP -> Data Channel \xE2\x80\x94 "
                                     "TCP-like v2"));

    // The arguments are declared input 0.004, output 0.006 and measured input 0.003. The peer
    // reports 0.003 as input latency, so the measured value wins over the declared one.
    pair.offerer->setLatencies(0.004, 0.006, 0.003);
    ASSERT_TRUE(waitFor([&] { return pair.answerer->remoteInputMeasured(); }));
    EXPECT_DOUBLE_EQ(pair.answerer->remoteInputLatency(), 0.003);
    EXPECT_DOUBLE_EQ(pair.answerer->remoteOutputLatency(), 0.006);
    // A data-channel Opus sender announces 2.5 ms plus the encoder's measured look-ahead.
    EXPECT_DOUBLE_EQ(pair.answerer->remoteEncoderLatencyMs(),
                     2.5 + quorvanta::OpusEncoderCore::MeasuredLookaheadMs(true));

    // The hold is sent with slave set to true. The answerer sees remoteMidiSlave() and the 12.5 ms
    // delay.
    pair.offerer->setMidiHold(12.5, true);
    ASSERT_TRUE(waitFor([&] { return pair.answerer->remoteMidiSlave(); }));
    EXPECT_DOUBLE_EQ(pair.answerer->remoteMidiHoldMs(), 12.5);
}

TEST(LinkPair, ClockMessagesCarryTheirFieldsAndZeroPadding)
{
    LinkPair pair(localInfo("offerer-socket", kTransportUdp), localInfo("answerer-socket", kTransportUdp));
    // Before start() there is no clock channel, so sending returns false instead of queuing.
    EXPECT_FALSE(pair.offerer->sendMidiClock(MidiClockMessage{})); // no channel yet
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));

    MidiClockMessage message;
    message.kind = 0xF2;
    message.sppLsb = 0x05;
    message.sppMsb = 0x01;
    // Padding is filled with a non-zero byte. Together with the reserved field at 205, this checks
    // that the sender zeroes both whatever the caller left in them.
    std::fill(std::begin(message.padding), std::end(message.padding), 0xAB);
    message.timeMs = 1234.5;
    ASSERT_TRUE(pair.answerer->sendMidiClock(message));
    ASSERT_TRUE(waitFor([&] { return !pair.offererRec.clocks().empty(); }));
    const auto got = pair.offererRec.clocks().front();
    EXPECT_EQ(got.kind, 0xF2);
    EXPECT_EQ(got.reserved, 0);
    EXPECT_EQ(got.sppLsb, 0x05);
    EXPECT_EQ(got.sppMsb, 0x01);
    for (auto b : got.padding)
        EXPECT_EQ(b, 0);
    EXPECT_DOUBLE_EQ(got.timeMs, 1234.5);
}

// Audio on "audio-channel", through the encoder the engine uses, at various rates.
struct AudioCase
{
    // The name becomes the test's suffix through the lambda in the instantiation.
    const char* name;
    // Selects 128-sample lossless frames instead of 120-sample Opus frames, and a tighter
    // amplitude tolerance.
    bool lossless;
    int senderRate;
    int receiverRate;
    // Chooses which side sends. The rates are then mapped to offerer and answerer below.
    bool offererSends;
};

class LinkPairAudio : public ::testing::TestWithParam<AudioCase>
{
};

TEST_P(LinkPairAudio, DataChannelAudioArrivesAsTheSameToneAtTheLocalRate)
{
    const AudioCase& c = GetParam();
    // For example, OpusFrom48000To44100 has offererSends false: the answerer runs at 48000 and the
    // offerer at 44100.
    const int offererRate = c.offererSends ? c.senderRate : c.receiverRate;
    const int answererRate = c.offererSends ? c.receiverRate : c.senderRate;
    LinkPair pair(localInfo("offerer-socket", kTransportTcpLikeV3, offererRate),
                  localInfo("answerer-socket", kTransportTcpLikeV3, answererRate));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));

    QuorvantaPeer& sender = c.offererSends ? *pair.offerer : *pair.answerer;
    Recorder& receiverRec = c.offererSends ? pair.answererRec : pair.offererRec;

    // Opus always runs at 48 kHz on the wire; the sender's samples travel unchanged.
    const int frameSamples = c.lossless ? 128 : 120;
    quorvanta::AudioSender encoder(frameSamples, 2, 48000, 192000, 6, c.lossless, true);
    ASSERT_TRUE(encoder.isValid());
    Sine sine(1000.0, c.senderRate);
    // 48000 / 120 gives 400 frames, exactly 48000 samples. 44100 / 128 gives 344 frames, 44032
    // samples.
    const int frames = c.senderRate / frameSamples; // about one second
    for (int i = 0; i < frames; ++i)
    {
        const auto planar = sine.next(frameSamples);
        const auto* frame = encoder.encode(planar.data());
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(sendPatiently([&] { return sender.sendAudioFrame(frame->data(), frame->size()); }));
    }

    // Sender samples are scaled to the receiver's rate. For OpusFrom44100To48000: 367 × 120 =
    // 44040, × 48000 / 44100 = 47934. The wait below accepts 80% of that, 38347.
    const std::size_t expected = static_cast<std::size_t>(frames) * frameSamples * c.receiverRate / c.senderRate;
    ASSERT_TRUE(waitFor([&] { return receiverRec.audioFrames("audio-channel") >= expected * 8 / 10; }))
        << "received " << receiverRec.audioFrames("audio-channel") << " of about " << expected << " frames";

    // Skip the codec's and the converter's start-up, then measure.
    auto samples = receiverRec.audio("audio-channel");
    // The first quarter is discarded, so start-up transients do not skew the frequency and
    // amplitude estimates.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4));
    // The search is limited to 800–1300 Hz. A tone converted at the wrong rate would fall outside
    // the 8 Hz tolerance.
    const double f = dominantFrequency(samples, c.receiverRate, 800.0, 1300.0);
    EXPECT_NEAR(f, 1000.0, 8.0);
    // Opus is lossy, so its amplitude tolerance is looser than the lossless path's.
    EXPECT_NEAR(toneAmplitude(samples, 1000.0, c.receiverRate), 0.5, c.lossless ? 0.02 : 0.15);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkPairAudio,
                         ::testing::Values(AudioCase{"OpusSameRate", false, 48000, 48000, true},
                                           AudioCase{"OpusFrom44100To48000", false, 44100, 48000, true},
                                           AudioCase{"OpusFrom48000To44100", false, 48000, 44100, false},
                                           AudioCase{"LosslessSameRate", true, 48000, 48000, false},
                                           AudioCase{"LosslessFrom44100To48000", true, 44100, 48000, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// Audio on the RTP track: 960-sample Opus frames, 48 kHz audio whatever rate each side announced.
struct RtpCase
{
    const char* name;
    const char* transport;
    int offererRate;
    int answererRate;
};

class LinkPairRtp : public ::testing::TestWithParam<RtpCase>
{
};

// A 1 kHz tone as 960-sample Opus frames of 48 kHz audio on one side's track, as every sender on
// the track makes them; the other side must hear it at its own rate (most of it, the first quarter
// left out as the receiver settles).
void sendToneOnTrack(QuorvantaPeer& sender, Recorder& receiver, int receiverRate, int frames)
{
    // 960 samples at 48 kHz is 20 ms, the frame length the track logs at creation.
    quorvanta::AudioSender encoder(960, 2, 48000, 192000, 6, false, true);
    Sine sine(1000.0, 48000.0);
    // The receiver's frame count is taken first, so a call made after earlier audio measures only
    // the new frames.
    const std::size_t before = receiver.audioFrames("audio-channel");
    for (int i = 0; i < frames; ++i)
    {
        const auto planar = sine.next(960);
        ASSERT_NE(encoder.encode(planar.data()), nullptr);
        // The raw Opus packet of the frame just encoded is what goes on the track, not the framed
        // data-channel packet that encode() returns.
        const auto& packet = encoder.lastOpusPayload();
        ASSERT_TRUE(sendPatiently([&] { return sender.sendRtpAudio(packet.data(), packet.size()); }));
    }
    // For example, 100 frames heard at 44100: 960 × 100 × 44100 / 48000 = 88200 samples expected.
    const std::size_t expected = std::size_t{960} * frames * receiverRate / 48000;
    ASSERT_TRUE(waitFor([&] { return receiver.audioFrames("audio-channel") - before >= expected * 8 / 10; }))
        << receiver.audioFrames("audio-channel") - before << " of about " << expected;
    auto heard = receiver.audio("audio-channel");
    // Skips every sample heard before this call, then a quarter of the new ones.
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(before + expected / 4));
    EXPECT_NEAR(dominantFrequency(heard, receiverRate, 800.0, 1300.0), 1000.0, 8.0);
}

TEST_P(LinkPairRtp, TrackAudioArrivesUnderTheAudioChannelLabel)
{
    const RtpCase& c = GetParam();
    const bool rtp = std::string(c.transport) == kTransportNativeRtp;
    LinkPair pair(localInfo("offerer-socket", c.transport, c.offererRate),
                  localInfo("answerer-socket", c.transport, c.answererRate));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));
    ASSERT_TRUE(waitFor([&] { return pair.offererRec.saw("RTP track '0' OPEN"); }));
    ASSERT_TRUE(waitFor([&] { return pair.answererRec.saw("RTP track '0' OPEN"); }));
    EXPECT_TRUE(pair.answererRec.saw("RTP audio track created (mid '0', 20 ms frames)"));

    // A null, empty packet is refused with false.
    EXPECT_FALSE(pair.offerer->sendRtpAudio(nullptr, 0));
    const int frames = 100; // about two seconds
    // On the data-channel cases the test still sends on the track. That audio is heard, and is
    // counted as wrong-path at 348.
    ASSERT_NO_FATAL_FAILURE(sendToneOnTrack(*pair.offerer, pair.answererRec, c.answererRate, frames));
    // And back: neither side's track receiver follows the rate the other announced.
    ASSERT_NO_FATAL_FAILURE(sendToneOnTrack(*pair.answerer, pair.offererRec, c.offererRate, frames));

    // The alignment counts the converter of the path the link negotiated: on the track from
    // 48 kHz, on a channel from the announced rate.
    using quorvanta::pathConverterDelayMs;
    // On the native RTP path the answerer converts from 48 kHz. On a channel path it converts from
    // the offerer's announced rate. For example, NativeRtpTo44100 gives
    // pathConverterDelayMs(48000, 44100).
    EXPECT_DOUBLE_EQ(pair.answerer->resamplerLatencyMs(),
                     pathConverterDelayMs(rtp ? 48000 : c.offererRate, c.answererRate));
    EXPECT_DOUBLE_EQ(pair.offerer->resamplerLatencyMs(),
                     pathConverterDelayMs(rtp ? 48000 : c.answererRate, c.offererRate));
    // A sender off 48 kHz converts before the track's encoder, and announces that delay with it.
    const double lookahead = quorvanta::OpusEncoderCore::MeasuredLookaheadMs(true);
    ASSERT_TRUE(waitFor([&] { return pair.answerer->remoteEncoderLatencyMs() > 0.0; }));
    ASSERT_TRUE(waitFor([&] { return pair.offerer->remoteEncoderLatencyMs() > 0.0; }));
    // RTP adds the 20 ms frame and the sender's conversion to 48 kHz. NativeRtpFrom44100To48000
    // gives 20 + pathConverterDelayMs(44100, 48000) + look-ahead for the answerer. Channel links
    // give 2.5 + look-ahead.
    EXPECT_DOUBLE_EQ(pair.answerer->remoteEncoderLatencyMs(),
                     rtp ? 20.0 + pathConverterDelayMs(c.offererRate, 48000) + lookahead : 2.5 + lookahead);
    EXPECT_DOUBLE_EQ(pair.offerer->remoteEncoderLatencyMs(),
                     rtp ? 20.0 + pathConverterDelayMs(c.answererRate, 48000) + lookahead : 2.5 + lookahead);

    // Track audio on a data-channel link is decoded and counted as on the wrong path.
    for (QuorvantaPeer* link : {pair.answerer.get(), pair.offerer.get()})
    {
        // takeWrongPath() returns the counts and clears them, which is why a second call gives (0,
        // 0). On data-channel links the first count equals the 100 track frames.
        const auto wrong = link->takeWrongPath();
        EXPECT_EQ(wrong, rtp ? std::make_pair(0, 0) : std::make_pair(frames, 0));
        EXPECT_EQ(link->takeWrongPath(), std::make_pair(0, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkPairRtp,
                         ::testing::Values(RtpCase{"NativeRtpSameRate", kTransportNativeRtp, 48000, 48000},
                                           RtpCase{"NativeRtpFrom44100To48000", kTransportNativeRtp, 44100, 48000},
                                           RtpCase{"NativeRtpTo44100", kTransportNativeRtp, 48000, 44100},
                                           RtpCase{"NativeRtpBoth44100", kTransportNativeRtp, 44100, 44100},
                                           RtpCase{"OnADataChannelLink", kTransportUdp, 48000, 48000},
                                           RtpCase{"OnADataChannelLinkTo44100", kTransportUdp, 48000, 44100}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LinkPair, ThousandsOfLocalNamesThatNeverResolveLeaveTheLinkToItsRealCandidates)
{
    constexpr int kFlood = 4000;
    // Declared before the pair, so it is destroyed after both links.
    pctest::SlowLookups lookups("qvrogue-slow-"); // outlives the links: their going must not wait for it
    LinkPair pair(localInfo("offerer-socket", kTransportUdp), localInfo("answerer-socket", kTransportUdp));
    // Thread and memory baselines are taken after the links exist but before negotiation starts,
    // so only the flood's cost is measured.
    const std::size_t threadsBefore = pctest::threadCount();
    const std::size_t memoryBefore = pctest::virtualMemoryKb();
    // Right behind the offer, ahead of the offerer's own candidates, come thousands of names.
    std::weak_ptr<QuorvantaPeer> answerer = pair.answerer;
    // This replaces plain forwarding. The mutable flag makes the flood happen once, right after
    // the first "sdp" payload (the offer), before any of the offerer's own candidates are relayed.
    pair.offererRec.relay = [answerer, flooded = false](const std::string& text) mutable
    {
        auto link = answerer.lock();
        if (!link)
            return;
        const json payload = json::parse(text);
        // The payload is forwarded before the flood, so the offer is already applied when the
        // names arrive.
        link->onRemoteSignal(payload);
        if (flooded || !payload.contains("sdp"))
            return;
        flooded = true;
        for (int i = 0; i < kFlood; ++i)
        {
            const std::string n = std::to_string(i);
            link->onRemoteSignal(json{
                {"ice",
                 {{"candidate", "candidate:" + n + " 1 udp 2130706431 qvrogue-slow-" + n + ".local 9 typ host"},
                  {"sdpMid", "0"}}}});
        }
    };
    pair.start();
    // The pair gets 60 s to open despite the 4000 pending names.
    ASSERT_TRUE(waitFor([&] { return pair.open(); }, std::chrono::seconds(60))) << "channels did not open";

    // Every flooded name is logged once as an mDNS candidate, and none makes signalling fail.
    EXPECT_EQ(pair.answererRec.count(quorvanta::peer_text::kLogMdns), kFlood);
    EXPECT_EQ(pair.answererRec.count(quorvanta::peer_text::kLogSignalFailed), 0);
    // Besides the look-ups, the first association in the process starts the SCTP stack's own thread.
    EXPECT_LE(pctest::threadCount(), threadsBefore + rtc::impl::IceTransport::kResolverThreads + 1);
    EXPECT_LT(pctest::virtualMemoryKb(), memoryBefore + 1024 * 1024) << "address space grew by more than 1 GB";
    // No more look-ups start than there are resolver threads. The remaining names wait instead of
    // each starting one.
    EXPECT_LE(lookups.started(), static_cast<int>(rtc::impl::IceTransport::kResolverThreads));
}

} // namespace
