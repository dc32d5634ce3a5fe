// The engine thread's pass: the alignment of hand-made members with its report, the encoder
// pool's re-assignment, the master clock and the captured input sent through a loopback link
// pair, and the thread itself started and stopped.

#include "engine_test_home.h"

#include "../peer/peer_test_support.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

class EngineThreadTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        engine = QuorvantaEngine::acquire();
        engine->sampleRate = 48000.0;
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        engine->bufferMs = 20.0;
        engine->quality = "high";
    }
    void TearDown() override
    {
        engine.reset();
        EngineHomeTest::TearDown();
    }

    QuorvantaEngine::PeerInfo& addMember(const juce::String& id, const juce::String& name)
    {
        std::lock_guard lock(engine->peersMutex);
        auto& info = engine->peers[id];
        info.socketId = id;
        info.name = name;
        return info;
    }

    // The member's ring and delay line, made by its first audio; the ring's target in ms.
    void giveRing(const juce::String& id, double targetMs)
    {
        std::vector<float> planar(2 * 120, 0.0f);
        engine->handlePeerAudio(id.toStdString(), "audio-channel", planar.data(), 120, 120, 2);
        std::lock_guard lock(engine->peersMutex);
        engine->rings.at(id)->targetFrames = static_cast<std::int32_t>(std::lround(targetMs * 48.0));
    }

    // The member's ring, playing at once, keeping what it is given, and emptied of the arrival
    // that made it. peersMutex held by the caller.
    AudioRing& playingEmptyRing(const juce::String& id)
    {
        auto& ring = *engine->rings.at(id);
        ring.priming = false;
        ring.autoCatchUp = false;
        ring.startRead(128, 0);
        ring.trimOldest(ring.available());
        return ring;
    }

    QuorvantaEngine::PeerInfo record(const juce::String& id)
    {
        std::lock_guard lock(engine->peersMutex);
        return engine->peers.at(id);
    }

    // A link that is never started; enough for the pool's view of it.
    std::shared_ptr<quorvanta::QuorvantaPeer> addLink(const juce::String& id,
                                                      const std::string& transport = quorvanta::kTransportUdp)
    {
        auto link = std::make_shared<quorvanta::QuorvantaPeer>(
            id.toStdString(), true, peertest::localInfo("self", transport), std::vector<std::string>{},
            quorvanta::QuorvantaPeer::Callbacks{});
        std::lock_guard lock(engine->peersMutex);
        engine->links[id] = link;
        return link;
    }

    // The whole log entry that begins with `first`, up to the next entry that does not begin
    // with two blanks; its lines joined by "|".
    std::string entryAfter(int mark, const juce::String& first)
    {
        const auto lines = linesSince(mark);
        juce::StringArray entry;
        for (int i = 0; i < lines.size(); ++i)
        {
            if (lines[i] != first)
                continue;
            entry.add(lines[i]);
            for (int j = i + 1; j < lines.size() && lines[j].startsWith("  "); ++j)
                entry.add(lines[j]);
            break;
        }
        return entry.joinIntoString("|").toStdString();
    }

    std::shared_ptr<QuorvantaEngine> engine;
};

struct AlignedMember
{
    const char* id;
    const char* name;
    bool listener;
    bool autoDelay;
    double ownDelayMs;  // before the pass
    double ringMs;      // < 0: no ring, the engine's 20 ms buffer counts
    double arrivalMs;   // after the pass
    double suggestedMs; // after the pass
    double delayMs;     // after the pass
    const char* line;
};

// A at 10 ms and B at 40 ms: A waits 30 ms for B. The listener's old 100 ms raises nothing;
// the manual member keeps its delay.
const AlignedMember room[] = {
    {"a", "Ann", false, true, 0.0, 10.0, 10.0, 30.0, 30.0, "  Ann latency=10.00ms suggest=30.00ms (auto)"},
    {"b", "Bob", false, true, 12.0, 40.0, 40.0, 0.0, 0.0, "  Bob latency=40.00ms suggest=0.00ms (auto)"},
    {"l", "Lis", true, true, 7.0, -1.0, 100.0, 7.0, 7.0, "  Lis (listener -- not aligned)"},
    {"m", "Max", false, false, 5.0, -1.0, 20.0, 20.0, 5.0, "  Max latency=20.00ms suggest=20.00ms (manual 5.00ms)"},
};

TEST_F(EngineThreadTest, AlignmentHoldsEveryoneBackToTheSlowestAndSkipsListeners)
{
    for (const auto& m : room)
    {
        auto& info = addMember(m.id, m.name);
        info.listener = m.listener;
        info.autoDelay = m.autoDelay;
        info.delayMs = m.ownDelayMs;
        if (m.listener)
        {
            info.arrivalLatencyMs = 100.0;
            info.suggestedDelayMs = 7.0;
        }
    }
    for (const auto& m : room)
        if (m.ringMs >= 0.0)
            giveRing(m.id, m.ringMs);

    const int mark = lineCount();
    engine->runOnceASecond();
    for (const auto& m : room)
    {
        const auto r = record(m.id);
        EXPECT_NEAR(r.arrivalLatencyMs, m.arrivalMs, 1e-9) << m.name;
        EXPECT_NEAR(r.suggestedDelayMs, m.suggestedMs, 1e-9) << m.name;
        EXPECT_NEAR(r.delayMs, m.delayMs, 1e-9) << m.name;
        if (!m.listener)
        {
            EXPECT_NEAR(r.jitterBufferMs, m.ringMs >= 0.0 ? m.ringMs : 20.0, 1e-9) << m.name;
        }
        EXPECT_EQ(r.transitMs + r.remoteInputMs + r.reorderHoldMs + r.resamplerMs, 0.0) << "no link: " << m.name;
    }
    {
        std::lock_guard lock(engine->peersMutex);
        EXPECT_NEAR(engine->delays.at("a")->delayMs(), 30.0, 0.01); // the line's target follows
        EXPECT_NEAR(engine->delays.at("b")->delayMs(), 0.0, 0.01);
    }

    std::string expected = "alignment (max 40.0 ms):";
    for (const auto& m : room)
        expected += std::string("|") + m.line;
    EXPECT_EQ(entryAfter(mark, "alignment (max 40.0 ms):"), expected);

    // The same figures a second later: not logged again. A changed one: logged.
    engine->runOnceASecond();
    EXPECT_EQ(countLines("alignment (max 40.0 ms):"), 1);
    giveRing("b", 50.0);
    engine->runOnceASecond();
    EXPECT_EQ(countLines("alignment (max 50.0 ms):"), 1);
    EXPECT_NEAR(record("a").delayMs, 40.0, 1e-9);
}

// A member whose ring holds its target: its audio reaches our output the codec's look-ahead
// plus the target after it was captured (the frame that brings the fill to the target is the one
// the sender has just cut), and on the track one of our reads more (the ring still holds a read
// when the next packet lands). What the alignment reports, less the member's input latency, is
// that: the sender's frame is counted once, in its encoder latency.
struct AtTargetCase
{
    const char* label;
    const char* transport;
    double announcedEncoderMs; // the sender's whole frame plus its codec's look-ahead; 0 lossless
    double targetMs;
    int hostBlock; // our read
    double heardAfterMs; // capture to our output
    double jitterBufferMs;
};

class AlignmentAtTargetTest : public EngineThreadTest, public ::testing::WithParamInterface<AtTargetCase>
{
};

TEST_P(AlignmentAtTargetTest, TheArrivalLessTheInputIsTheTimeFromCaptureToOutput)
{
    const auto c = GetParam();
    addMember("m", "Mia");
    auto link = addLink("m", c.transport);
    link->onControlMessage(
        nlohmann::json{{"command", "spec+ping"},
                       {"data",
                        {{"encoderLatency", c.announcedEncoderMs},
                         {"inputLatency", 128.0 / 48000.0},
                         {"outputLatency", 128.0 / 48000.0},
                         {"measuredInputLatency", nullptr},
                         {"midiDelay", 0.0},
                         {"midiSlave", false},
                         {"transportType", c.transport}}},
                       {"socket", "m"},
                       {"time", 1000.0}}
            .dump());
    ASSERT_EQ(link->isRtpLink(), std::string(c.transport) == quorvanta::kTransportNativeRtp);
    giveRing("m", c.targetMs);
    engine->blockSize = c.hostBlock;

    engine->runOnceASecond();
    const auto r = record("m");
    EXPECT_NEAR(r.remoteInputMs, 1000.0 * 128.0 / 48000.0, 1e-9);
    EXPECT_NEAR(r.remoteEncoderMs, c.announcedEncoderMs, 1e-9) << "the announced figure as it came";
    EXPECT_NEAR(r.jitterBufferMs, c.jitterBufferMs, 1e-9);
    EXPECT_NEAR(r.arrivalLatencyMs - r.remoteInputMs, c.heardAfterMs, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, AlignmentAtTargetTest,
    ::testing::Values(
        // One 20 ms packet meets the 20 ms target by itself; a 128-frame read is 8/3 ms.
        AtTargetCase{"nativeRtp", quorvanta::kTransportNativeRtp, 20.0 + 2.5, 20.0, 128, 2.5 + 20.0 + 8.0 / 3.0,
                     8.0 / 3.0},
        AtTargetCase{"nativeRtpLargerBuffer", quorvanta::kTransportNativeRtp, 20.0 + 2.5, 40.0, 128,
                     2.5 + 40.0 + 8.0 / 3.0, 20.0 + 8.0 / 3.0},
        AtTargetCase{"nativeRtpAt512FrameReads", quorvanta::kTransportNativeRtp, 20.0 + 2.5, 20.0, 512,
                     2.5 + 20.0 + 32.0 / 3.0, 32.0 / 3.0},
        AtTargetCase{"dataChannel", quorvanta::kTransportUdp, 2.5 + 2.5, 10.0, 128, 2.5 + 10.0, 7.5},
        AtTargetCase{"dataChannelLossless", quorvanta::kTransportUdp, 0.0, 10.0, 128, 10.0, 10.0},
        // An announcement below one frame (no codec): nothing of the target is counted there.
        AtTargetCase{"dataChannelShortAnnouncement", quorvanta::kTransportUdp, 1.0, 10.0, 128, 10.0, 9.0}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Once the member's packets are played, the jitter term is what they really waited in its ring,
// whatever cushion it settled on: a steady figure, which one odd second does not move and a
// lasting change does.
TEST_F(EngineThreadTest, TheJitterTermIsTheMeasuredWaitInTheRingOnceItIsPlayed)
{
    addMember("m", "Mia");
    addLink("m", quorvanta::kTransportNativeRtp);
    giveRing("m", 20.0);
    engine->runOnceASecond();
    const double modelled = record("m").jitterBufferMs;
    EXPECT_GT(modelled, 0.0) << "before any packet is played, the target's figure";

    // One second of packets: each lands with 240 frames (5 ms) ahead of it, and the next read
    // starts a given time after it lands.
    std::int64_t landsAt = 0;
    const auto second = [this, &landsAt](double toReadMs)
    {
        std::lock_guard lock(engine->peersMutex);
        auto& ring = playingEmptyRing("m");
        std::vector<float> frames(240, 0.0f);
        const float* in[] = {frames.data()};
        ring.write(in, 1, 240);
        landsAt += 1'000'000'000; // a second apart: each packet is a burst of its own
        ring.noteArrival(landsAt);
        ring.write(in, 1, 240);
        ring.startRead(128, landsAt + static_cast<std::int64_t>(std::lround(toReadMs * 1.0e6)));
    };
    const struct
    {
        double toReadMs;
        double jitterMs;
    } seconds[] = {{1.0, 6.0}, {1.1, 6.0}, {7.0, 6.0}, {2.0, 6.0}, {2.0, 7.0}};
    for (const auto& s : seconds)
    {
        second(s.toReadMs);
        engine->runOnceASecond();
        EXPECT_NEAR(record("m").jitterBufferMs, s.jitterMs, 1e-6) << s.toReadMs;
    }
    engine->runOnceASecond();
    EXPECT_NEAR(record("m").jitterBufferMs, 7.0, 1e-6) << "a second without packets keeps the figure";

    // A new buffer: what the packets waited before is forgotten, and the target counts again.
    engine->setPeerBufferMs("m", 40.0);
    engine->runOnceASecond();
    EXPECT_GT(record("m").jitterBufferMs, 30.0);
}

// A second's arrivals become one figure: the mean of their waits, frames at our host's rate.
TEST_F(EngineThreadTest, ASecondsArrivalsGiveTheMeanOfTheirWaitsAtOurRate)
{
    struct Arrival
    {
        int heldFrames;
        double toReadMs;
    };
    const struct
    {
        const char* id;
        double rate;
        std::vector<Arrival> arrivals;
        double jitterMs;
    } cases[] = {
        {"one48", 48000.0, {{480, 1.0}}, 11.0},
        {"two48", 48000.0, {{480, 1.0}, {240, 2.0}}, (11.0 + 7.0) / 2.0},
        {"two44", 44100.0, {{441, 0.5}, {882, 1.5}}, (10.5 + 21.5) / 2.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        engine->sampleRate = c.rate;
        addMember(c.id, c.id);
        addLink(c.id);
        giveRing(c.id, 10.0);
        {
            std::lock_guard lock(engine->peersMutex);
            auto& ring = playingEmptyRing(c.id);
            std::int64_t at = 1'000'000'000;
            for (const auto& a : c.arrivals)
            {
                std::vector<float> frames(static_cast<std::size_t>(a.heldFrames), 0.0f);
                const float* in[] = {frames.data()};
                ring.trimOldest(ring.available());
                ring.write(in, 1, a.heldFrames);
                at += 10'000'000; // apart: each a burst of its own
                ring.noteArrival(at);
                ring.startRead(128, at + static_cast<std::int64_t>(std::lround(a.toReadMs * 1.0e6)));
            }
        }
        engine->runOnceASecond();
        EXPECT_NEAR(record(c.id).jitterBufferMs, c.jitterMs, 1e-6);
    }
}

// A sender whose host block holds more than a packet cuts a burst's first frame when its block
// ends, half a frame after the frame began on the average: the frame its encoder latency counts
// whole is half waited in our ring instead, and taken off the jitter term. Packets that come one
// by one, and a lossless sender that counts no frame, keep the measured wait as it is.
TEST_F(EngineThreadTest, ASendersBlocksOfMoreThanAPacketTakeHalfAPacketOffTheMeasuredWait)
{
    const struct
    {
        const char* id;
        int block; // the sender's, at 48 kHz; each burst's first packet lands with 960 frames ahead
        double announcedEncoderMs;
        double jitterMs;
    } cases[] = {{"blocks1024", 1024, 22.5, 21.0 - 10.0},
                 {"blocks2048", 2048, 22.5, 21.0 - 10.0},
                 {"oneByOne", 512, 22.5, 21.0},
                 {"losslessBlocks1024", 1024, 0.0, 21.0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        addMember(c.id, c.id);
        auto link = addLink(c.id, quorvanta::kTransportNativeRtp);
        link->onControlMessage(nlohmann::json{{"command", "spec+ping"},
                                              {"data", {{"encoderLatency", c.announcedEncoderMs}}},
                                              {"socket", c.id},
                                              {"time", 1000.0}}
                                   .dump());
        giveRing(c.id, 20.0);
        {
            std::lock_guard lock(engine->peersMutex);
            auto& ring = playingEmptyRing(c.id);
            ring.arrivalQuantumFrames = 960;
            std::vector<float> frames(960, 0.0f);
            const float* in[] = {frames.data()};
            std::int64_t pending = 0;
            for (int k = 1; k <= 2 * 48000 / c.block; ++k)
            {
                pending += c.block;
                const auto ended = static_cast<std::int64_t>(k) * c.block * 1'000'000'000 / 48000 + 1'000'000;
                ring.trimOldest(ring.available());
                ring.write(in, 1, 960);
                for (int i = 0; pending >= 960; pending -= 960, ++i)
                    ring.noteArrival(ended + i * 70'000, 960);
                ring.startRead(128, ended + 1'000'000);
            }
        }
        engine->runOnceASecond();
        EXPECT_NEAR(record(c.id).jitterBufferMs, c.jitterMs, 1e-6);
    }
}

TEST_F(EngineThreadTest, OnlyListenersGiveMaximumZeroAndAReportOfListeners)
{
    for (const char* name : {"Lea", "Lou"})
    {
        auto& info = addMember(juce::String(name).toLowerCase(), name);
        info.listener = true;
        info.delayMs = 3.0;
    }
    const int mark = lineCount();
    engine->runOnceASecond();
    EXPECT_EQ(entryAfter(mark, "alignment (max 0.0 ms):"),
              "alignment (max 0.0 ms):|  Lea (listener -- not aligned)|  Lou (listener -- not aligned)");
    EXPECT_EQ(record("lea").delayMs, 3.0);
}

TEST_F(EngineThreadTest, SendStatisticsAreLoggedOnlyForASecondWithTraffic)
{
    int mark = lineCount();
    engine->runOnceASecond(); // the first report (empty room) comes once
    engine->runOnceASecond();
    for (const auto& line : linesSince(mark))
        EXPECT_FALSE(line.startsWith("sent ")) << line;

    engine->sentRtpOk = 1;
    mark = lineCount();
    engine->runOnceASecond();
    EXPECT_EQ(linesSince(mark).joinIntoString("|").toStdString(), "sent  rtp=1 ok/0 failed   dc=0 ok/0 failed");
    EXPECT_EQ(engine->sentRtpOk.load(), 0u);
}

TEST_F(EngineThreadTest, ReassignmentPutsKnownLinksIntoBucketsAndARecordExecutiveTakesThemOut)
{
    engine->makeEncoderPool();
    addMember("known", "Kim");
    addMember("unknown", "Uma");
    // A listener on either side makes the link an RTP one whose bucket is known at once.
    addLink("known")->setPeerIsListener(true);
    addLink("unknown"); // no transport announced yet: left out

    int mark = lineCount();
    engine->reassignPool();
    ASSERT_EQ(engine->pool->buckets.size(), 1u);
    const auto& [key, bucket] = *engine->pool->buckets.begin();
    EXPECT_EQ(key.frameSamples, 960);
    EXPECT_TRUE(key.rtp);
    EXPECT_EQ(bucket.peers, (std::set<std::string>{"known"}));
    EXPECT_EQ(entryAfter(mark, "encoder pool re-clamped"), "encoder pool re-clamped|  960-frame RTP bucket: 1 peer(s), high");

    // Lossless asked for: an RTP link gets the best it can carry instead.
    engine->setQuality("lossless");
    ASSERT_TRUE(engine->poolDirty.exchange(false));
    mark = lineCount();
    engine->reassignPool();
    EXPECT_EQ(entryAfter(mark, "encoder pool re-clamped"), "encoder pool re-clamped|  960-frame RTP bucket: 1 peer(s), hifi");

    {
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        engine->recordExecutive = true;
    }
    mark = lineCount();
    engine->reassignPool();
    EXPECT_TRUE(engine->pool->buckets.empty());
    EXPECT_EQ(entryAfter(mark, "encoder pool re-clamped"), "encoder pool re-clamped");
    std::vector<float> left(4096, 0.1f), right(4096, 0.1f);
    std::vector<float> block(960, 0.1f);
    const float* in[] = {block.data(), block.data()};
    engine->captureRing.write(in, 2, 960);
    EXPECT_TRUE(engine->sendCapturedInput(left.data(), right.data())); // consumed, sent nowhere
    EXPECT_EQ(engine->captureRing.available(), 0);
    EXPECT_EQ(engine->sentRtpOk.load() + engine->sentRtpFailed.load(), 0u);
}

// The engine's links map holds the link of a pair; it lets go before the pair waits for it.
struct EngineLinkSlot
{
    EngineLinkSlot(QuorvantaEngine& e, const juce::String& memberId, std::shared_ptr<quorvanta::QuorvantaPeer> link)
        : engine(e), id(memberId)
    {
        std::lock_guard lock(engine.peersMutex);
        engine.links[id] = std::move(link);
    }
    ~EngineLinkSlot()
    {
        std::shared_ptr<quorvanta::QuorvantaPeer> gone;
        std::lock_guard lock(engine.peersMutex);
        const auto found = engine.links.find(id);
        if (found != engine.links.end())
        {
            gone = std::move(found->second);
            engine.links.erase(found);
        }
    }
    QuorvantaEngine& engine;
    juce::String id;
};

TEST_F(EngineThreadTest, CapturedInputAndTheMasterClockReachTheLinkOfAMember)
{
    const std::string member = "listening-socket";
    addMember(juce::String(member), "Rae");
    peertest::LinkPair pair(peertest::localInfo("our-socket", quorvanta::kTransportUdp),
                            peertest::localInfo(member, quorvanta::kTransportUdp));
    pair.start();
    ASSERT_TRUE(pctest::waitFor([&] { return pair.open(); }));
    EngineLinkSlot slot(*engine, juce::String(member), pair.offerer);
    ASSERT_TRUE(pctest::waitFor([&] { return !pair.offerer->remoteTransportType().empty(); }));

    engine->makeEncoderPool();
    engine->reassignPool();
    ASSERT_EQ(engine->pool->buckets.size(), 1u);
    EXPECT_EQ(engine->pool->buckets.begin()->first.frameSamples, 120);

    // A 1 kHz tone captured in 960-frame blocks, each sent as it would be in a live pass.
    peertest::Sine tone(1000.0, 48000.0, 0.5f);
    std::vector<float> left(4096), right(4096);
    constexpr int blocks = 40;
    for (int i = 0; i < blocks; ++i)
    {
        const auto planar = tone.next(960);
        const float* in[] = {planar.data(), planar.data() + 960};
        engine->captureRing.write(in, 2, 960);
        ASSERT_TRUE(engine->sendCapturedInput(left.data(), right.data()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(engine->sendCapturedInput(left.data(), right.data())); // nothing waits
    const auto sent = engine->sentDcOk.load();
    EXPECT_EQ(sent + engine->sentDcFailed.load(), static_cast<std::uint64_t>(blocks * 8));
    EXPECT_GE(sent, static_cast<std::uint64_t>(blocks * 8 / 2));

    ASSERT_TRUE(pctest::waitFor(
        [&] { return pair.answererRec.audioFrames("audio-channel") >= static_cast<std::size_t>(sent * 120 * 9 / 10); }));
    const auto heard = pair.answererRec.audio("audio-channel");
    const std::vector<float> tail(heard.end() - 120 * 100, heard.end());
    EXPECT_NEAR(peertest::dominantFrequency(tail, 48000.0, 500.0, 2000.0), 1000.0, 4.0);
    EXPECT_NEAR(peertest::toneAmplitude(tail, 1000.0, 48000.0), 0.5, 0.1);

    const int mark = lineCount();
    engine->runOnceASecond();
    const juce::String statistics = "sent  rtp=0 ok/0 failed   dc=" + juce::String(sent) + " ok/" +
                                    juce::String(blocks * 8 - static_cast<int>(sent)) + " failed";
    EXPECT_TRUE(linesSince(mark).contains(statistics)) << linesSince(mark).joinIntoString("\n");

    // The master's clock: every queued event goes to the link, in order.
    const std::uint8_t kinds[] = {4, 1, 3, 3};
    for (std::size_t i = 0; i < std::size(kinds); ++i)
    {
        ClockEvent event;
        event.kind = kinds[i];
        event.timeMs = 10.0 * static_cast<double>(i);
        event.sppLsb = kinds[i] == 4 ? 5 : 0;
        ASSERT_TRUE(engine->masterClockFifo.push(event));
    }
    engine->fanOutMasterClock();
    EXPECT_EQ(engine->masterClockFifo.waiting(), 0);
    ASSERT_TRUE(pctest::waitFor([&] { return pair.answererRec.clocks().size() >= std::size(kinds); }));
    const auto clocks = pair.answererRec.clocks();
    for (std::size_t i = 0; i < std::size(kinds); ++i)
    {
        EXPECT_EQ(clocks[i].kind, kinds[i]) << i;
        EXPECT_DOUBLE_EQ(clocks[i].timeMs, 10.0 * static_cast<double>(i)) << i;
    }
    EXPECT_EQ(clocks[0].sppLsb, 5);
}

TEST_F(EngineThreadTest, AudioOnThePathTheLinkDidNotNegotiateIsWarnedOfAndCounted)
{
    const std::string member = "rtp-sending-socket";
    addMember(juce::String(member), "Ray");
    // A data-channel link whose other end sends on the RTP track all the same.
    peertest::LinkPair pair(peertest::localInfo(member, quorvanta::kTransportUdp),
                            peertest::localInfo("our-socket", quorvanta::kTransportUdp));
    pair.start();
    ASSERT_TRUE(pctest::waitFor([&] { return pair.open(); }));
    ASSERT_TRUE(pctest::waitFor([&] { return pair.answererRec.saw("RTP track '0' OPEN"); }));
    EngineLinkSlot slot(*engine, juce::String(member), pair.answerer);
    engine->runOnceASecond(); // the first report, and nothing on the wrong path yet

    quorvanta::AudioSender encoder(960, 2, 48000, 192000, 6, false, true);
    peertest::Sine tone(1000.0, 48000.0, 0.5f);
    const auto sendTrackFrames = [&](int frames) {
        const auto before = pair.answererRec.audioFrames("audio-channel");
        for (int i = 0; i < frames; ++i)
        {
            const auto planar = tone.next(960);
            ASSERT_NE(encoder.encode(planar.data()), nullptr);
            const auto& packet = encoder.lastOpusPayload();
            ASSERT_TRUE(peertest::sendPatiently([&] { return pair.offerer->sendRtpAudio(packet.data(), packet.size()); }));
        }
        // Played anyway: the frames are decoded under the audio label.
        ASSERT_TRUE(pctest::waitFor([&] {
            return pair.answererRec.audioFrames("audio-channel") >= before + static_cast<std::size_t>(960 * frames);
        }));
    };
    const auto warning = [&](int rtpFrames) {
        return juce::String("[!] WARNING: ") + juce::String(member) +
               " sent audio on the path this link did NOT negotiate (" + juce::String::fromUTF8(quorvanta::kTransportUdp) +
               "): " + juce::String(rtpFrames) +
               " RTP frames, 0 Data-Channel packets this second. Played anyway -- the peer and we disagree about this "
               "link's transport.";
    };

    sendTrackFrames(5);
    int mark = lineCount();
    engine->runOnceASecond();
    EXPECT_TRUE(linesSince(mark).contains(warning(5))) << linesSince(mark).joinIntoString("\n");
    EXPECT_EQ(record(juce::String(member)).rtpFramesOnDataLink, 5);
    EXPECT_EQ(record(juce::String(member)).dataFramesOnRtpLink, 0);

    // The counts are those of one second: a quiet second warns of nothing.
    mark = lineCount();
    engine->runOnceASecond();
    for (const auto& line : linesSince(mark))
        EXPECT_FALSE(line.startsWith("[!] WARNING")) << line;

    // The record grows with every second's count; a link without a record still warns.
    sendTrackFrames(3);
    engine->runOnceASecond();
    EXPECT_EQ(record(juce::String(member)).rtpFramesOnDataLink, 8);
    {
        std::lock_guard lock(engine->peersMutex);
        engine->peers.erase(juce::String(member));
    }
    sendTrackFrames(2);
    mark = lineCount();
    engine->runOnceASecond();
    EXPECT_TRUE(linesSince(mark).contains(warning(2))) << linesSince(mark).joinIntoString("\n");
}

TEST_F(EngineThreadTest, TheThreadRunsItsPassesUntilStopped)
{
    addMember("a", "Ann");
    const int mark = lineCount();
    engine->running = true;
    std::thread thread([e = engine.get()] { e->engineThreadRun(); });
    EXPECT_TRUE(pctest::waitFor([&] { return linesSince(mark).contains("alignment (max 20.0 ms):"); }));
    engine->poolDirty = true;
    EXPECT_TRUE(pctest::waitFor([&] { return linesSince(mark).contains("encoder pool re-clamped"); }));
    EXPECT_TRUE(pctest::waitFor([&] { return !engine->poolDirty.load(); }));
    engine->running = false;
    thread.join();
    EXPECT_NE(engine->pool, nullptr);
}

} // namespace

namespace
{
// The calling thread's effective priority as Linux reports it (field 18 of its stat file):
// 20 at nice 0, below 0 while it runs at a real-time priority, lifted or its own.
int effectivePriority()
{
    std::ifstream file("/proc/thread-self/stat");
    std::string line;
    std::getline(file, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 18 && rest >> field; ++i)
    {
    }
    return std::atoi(field.c_str());
}
} // namespace

TEST_F(EngineThreadTest, AHolderOfThePeersLockIsLiftedToTheWaitingAudioThreadsPriority)
{
    // A holder put aside by a busy scheduler would keep a real-time audio thread waiting.
    std::unique_lock hold(engine->peersMutex);
    ASSERT_GT(effectivePriority(), 0) << "this test wants a thread of ordinary priority";
    std::atomic<int> realtime{-1};
    std::thread audio([&] {
        sched_param param{};
        param.sched_priority = 10;
        realtime.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : 0);
        if (realtime.load() == 1)
            std::lock_guard wait(engine->peersMutex);
    });
    while (realtime.load() < 0)
        std::this_thread::yield();
    int lifted = effectivePriority();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (realtime.load() == 1 && lifted > 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lifted = effectivePriority();
    }
    hold.unlock();
    audio.join();
    if (realtime.load() != 1)
        GTEST_SKIP() << "no real-time priority here (needs CAP_SYS_NICE)";
    EXPECT_LT(lifted, 0) << "the holder kept its ordinary priority while a real-time thread waited";
}
