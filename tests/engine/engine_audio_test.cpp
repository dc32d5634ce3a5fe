// The engine's receive side and pool queue: jitter-buffer targets and setters, the handler for
// arriving audio with its level meter, the snapshot's ring figures, and arriving audio end to
// end from one link to another into a member's ring.

#include "engine_test_home.h"

#include "../peer/peer_test_support.h"

#include <cmath>
#include <limits>

namespace
{

// Non-finite values feed both the buffer setters and the target table; the expectations treat them
// as ignored or as no buffer at all.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test gets an engine from acquire, set to 48 kHz with a 20 ms global buffer and auto
// catch-up on, so expected counts such as 960 frames (20 ms × 48 frames per ms) rest on these
// defaults.
class EngineAudioTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        engine = QuorvantaEngine::acquire();
        engine->sampleRate = 48000.0;
        // bufferMs, autoCatchUp and, later, bufferSnap and quality are written under
        // settingsMutex; sampleRate is written without it.
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        engine->bufferMs = 20.0;
        engine->autoCatchUp = true;
    }
    void TearDown() override
    {
        // The fixture's engine handle is dropped before the base fixture tears down.
        engine.reset();
        EngineHomeTest::TearDown();
    }

    // Creates the record or overwrites its buffer. The default of -1 means the member has no
    // buffer of its own, so the global value decides its target (first table case: global 0,
    // member -1 gives 128 frames).
    void addMember(const juce::String& id, double bufferMs = -1.0)
    {
        std::lock_guard lock(engine->peersMutex);
        auto& info = engine->peers[id];
        info.socketId = id;
        info.bufferMs = bufferMs;
    }

    // A link that is never started: enough for its transport kind.
    void addLink(const juce::String& id, const std::string& transport)
    {
        // The link gets no callbacks and an empty list; the code under test reads only the
        // transport kind it was built with.
        auto link = std::make_shared<quorvanta::QuorvantaPeer>(
            id.toStdString(), true, peertest::localInfo("self", transport), std::vector<std::string>{},
            quorvanta::QuorvantaPeer::Callbacks{});
        std::lock_guard lock(engine->peersMutex);
        engine->links[id] = std::move(link);
    }

    // Fills both channels with one constant value, planar with stride equal to frames, so the
    // second channel starts at index frames; the default 480 frames are 10 ms at 48 kHz.
    void deliver(const juce::String& id, float value, int frames = 480, const char* label = "audio-channel")
    {
        std::vector<float> planar(static_cast<std::size_t>(frames) * 2, value);
        engine->handlePeerAudio(id.toStdString(), label, planar.data(), frames, frames, 2);
    }

    // The raw pointer stays usable only while the map keeps that ring; tests hold it across later
    // deliveries, which relies on the ring not being replaced.
    AudioRing* ring(const juce::String& id)
    {
        std::lock_guard lock(engine->peersMutex);
        const auto it = engine->rings.find(id);
        return it == engine->rings.end() ? nullptr : it->second.get();
    }

    std::int32_t target(const juce::String& id, double rate)
    {
        std::lock_guard lock(engine->peersMutex);
        return engine->playbackTargetFrames(id, rate);
    }

    double storedBufferMs()
    {
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        return engine->bufferMs;
    }

    double memberBufferMs(const juce::String& id)
    {
        std::lock_guard lock(engine->peersMutex);
        return engine->peers.at(id).bufferMs;
    }

    std::shared_ptr<QuorvantaEngine> engine;
};

struct TargetCase
{
    const char* label;
    double globalMs;
    double memberMs;
    bool rtp;
    double rate;
    std::int32_t frames;
};

// Traces: 10 ms at 44100 Hz gives 441 frames, and an own 30 ms at 48 kHz gives 1440. A zero or
// infinite buffer collapses to one 128-frame render quantum, or to 960 frames (20 ms) on an RTP
// link. An own NaN falls back to the global 20 ms (960), and a global NaN counts as zero.
TEST_F(EngineAudioTest, PlaybackTargetFromGlobalOrOwnBufferAndLink)
{
    const TargetCase cases[] = {
        {"global 0 ms is one render quantum", 0.0, -1.0, false, 48000.0, 128},
        {"global 0 ms on an RTP link is one packet", 0.0, -1.0, true, 48000.0, 960},
        {"10 ms at 44.1 kHz", 10.0, -1.0, false, 44100.0, 441},
        {"own 0 ms beats the global", 20.0, 0.0, false, 48000.0, 128},
        {"own 30 ms", 20.0, 30.0, false, 48000.0, 1440},
        {"own NaN from a saved state falls back", 20.0, kNaN, false, 48000.0, 960},
        {"global NaN counts as no buffer", kNaN, -1.0, false, 48000.0, 128},
        {"own infinity counts as no buffer", 20.0, kInf, false, 48000.0, 128},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Both ids are reused from case to case; addMember overwrites the member's buffer each
        // time, and the RTP link added in an earlier case stays in place.
        const juce::String id = c.rtp ? "rtp-member" : "dc-member";
        {
            std::lock_guard<std::mutex> lock(engine->settingsMutex);
            engine->bufferMs = c.globalMs;
        }
        addMember(id, c.memberMs);
        if (c.rtp)
            addLink(id, quorvanta::kTransportNativeRtp);
        EXPECT_EQ(target(id, c.rate), c.frames);
    }
}

// At 44.1 kHz the UDP link arrives in 110-frame quanta and the RTP link in 882-frame ones (20 ms).
// The 20 ms target is 882 frames, the capacity is two seconds (88200), and a refill follows one
// second (44100 frames) of short fill.
TEST_F(EngineAudioTest, RetargetSetsTargetQuantumAndPrimesOnAChange)
{
    engine->sampleRate = 44100.0;
    addMember("dc");
    addMember("rtp");
    addLink("dc", quorvanta::kTransportUdp);
    addLink("rtp", quorvanta::kTransportNativeRtp);
    deliver("dc", 0.1f);
    deliver("rtp", 0.1f);
    ASSERT_NE(ring("dc"), nullptr);
    EXPECT_EQ(ring("dc")->arrivalQuantumFrames, 110);
    EXPECT_EQ(ring("rtp")->arrivalQuantumFrames, 882);
    EXPECT_EQ(ring("dc")->targetFrames, 882); // 20 ms
    EXPECT_EQ(ring("rtp")->capacity, 2 * 44100);
    EXPECT_EQ(ring("dc")->refillAfterFrames, 44100); // a fill short for a second is refilled
    EXPECT_EQ(ring("rtp")->refillAfterFrames, 44100);

    // Clearing priming first is what lets the next check tell whether retargetRing set it again.
    ring("dc")->priming = false;
    {
        std::lock_guard lock(engine->peersMutex);
        engine->retargetRing("dc");
    }
    EXPECT_FALSE(ring("dc")->priming); // unchanged target: no new priming
    // 40 ms at 44.1 kHz is 1764 frames; because the target changed, priming starts over.
    engine->setPeerBufferMs("dc", 40.0);
    EXPECT_EQ(ring("dc")->targetFrames, 1764);
    EXPECT_TRUE(ring("dc")->priming);
}

struct BufferCase
{
    double ms;
    bool snap;
    double stored;
};

// Rows run in order on one engine, so the NaN and infinity rows keep the 12.5 stored just before
// them. With snap, values round to whole 128-frame quanta (2.667 ms at 48 kHz): 3 ms and 1 ms
// become one quantum, and 600 ms clamps to 500, which becomes 188 quanta (501.33 ms). Negative
// input clamps to 0 either way.
TEST_F(EngineAudioTest, SetBufferMsClampsSnapsAndIgnoresNonFinite)
{
    const BufferCase cases[] = {
        {3.0, true, 2.6666666666666665},
        {600.0, false, 500.0},
        {600.0, true, 501.3333333333333},
        {-5.0, true, 0.0},
        {-5.0, false, 0.0},
        {12.5, false, 12.5},
        {kNaN, false, 12.5},
        {kInf, true, 12.5},
        {1.0, true, 2.6666666666666665},
    };
    for (const auto& c : cases)
    {
        {
            std::lock_guard<std::mutex> lock(engine->settingsMutex);
            engine->bufferSnap = c.snap;
        }
        engine->setBufferMs(c.ms);
        EXPECT_DOUBLE_EQ(storedBufferMs(), c.stored) << c.ms << (c.snap ? " snapped" : "");
    }
}

// Setting the value already stored (20) logs nothing and leaves members alone. Setting 30 logs one
// line, overwrites each member's own buffer and retargets ring "a" to 1440 frames.
TEST_F(EngineAudioTest, GlobalBufferOverwritesMembersAndRetargetsTheirRings)
{
    addMember("a", 50.0);
    addMember("b", 5.0);
    deliver("a", 0.1f);
    const int mark = lineCount();
    engine->setBufferMs(20.0); // the stored value: nothing happens
    EXPECT_EQ(lineCount(), mark);
    EXPECT_EQ(memberBufferMs("a"), 50.0);

    engine->setBufferMs(30.0);
    EXPECT_EQ(linesSince(mark), juce::StringArray("jitter buffer -> 30.00 ms"));
    EXPECT_EQ(memberBufferMs("a"), 30.0);
    EXPECT_EQ(memberBufferMs("b"), 30.0);
    EXPECT_EQ(ring("a")->targetFrames, 1440);

    // A NaN per-member value leaves the member's 30 ms untouched; an unknown id is accepted
    // without effect.
    engine->setPeerBufferMs("b", kNaN);
    EXPECT_EQ(memberBufferMs("b"), 30.0);
    engine->setPeerBufferMs("nobody", 10.0); // no record: nothing
}

// Turning snap on must snap every member's own buffer, not the global value copied over them.
TEST_F(EngineAudioTest, SnapOnKeepsEachMembersOwnBufferSnapped)
{
    // Snapping turns 10 ms into 3.75 quanta and then 4, and 30 ms into 11.25 and then 11. Member
    // "c" has no own buffer and gets the global 20 ms snapped from 7.5 to 8 quanta; ring "a" then
    // targets 4 × 128 = 512 frames.
    addMember("a", 10.0);
    addMember("b", 30.0);
    addMember("c", -1.0);
    deliver("a", 0.1f);
    const int mark = lineCount();
    engine->setBufferSnap(true);
    EXPECT_DOUBLE_EQ(storedBufferMs(), 8 * QuorvantaEngine::renderQuantumMs); // 20 -> 21.33
    EXPECT_DOUBLE_EQ(memberBufferMs("a"), 4 * QuorvantaEngine::renderQuantumMs);
    EXPECT_DOUBLE_EQ(memberBufferMs("b"), 11 * QuorvantaEngine::renderQuantumMs);
    EXPECT_DOUBLE_EQ(memberBufferMs("c"), 8 * QuorvantaEngine::renderQuantumMs);
    EXPECT_EQ(ring("a")->targetFrames, 512);
    // The snap line is logged before the buffer line; only the first two lines are checked.
    const auto lines = linesSince(mark);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], "jitter buffer snap -> on (whole render quanta)");
    EXPECT_EQ(lines[1], "jitter buffer -> 21.33 ms");

    // Off changes no value.
    engine->setBufferSnap(false);
    EXPECT_DOUBLE_EQ(memberBufferMs("b"), 11 * QuorvantaEngine::renderQuantumMs);
}

// setAutoCatchUp reaches rings that already exist, and a ring made later copies the current
// setting.
TEST_F(EngineAudioTest, AutoCatchUpReachesEveryRing)
{
    addMember("a");
    deliver("a", 0.1f);
    EXPECT_TRUE(ring("a")->autoCatchUp);
    engine->setAutoCatchUp(false);
    EXPECT_FALSE(ring("a")->autoCatchUp);
    addMember("b");
    deliver("b", 0.1f);
    EXPECT_FALSE(ring("b")->autoCatchUp); // a new ring takes the setting
}

// Audio under another label, or at sample rate 0, makes no ring. At 48 kHz the first block makes a
// two-second ring (96000) holding the 480 delivered frames, with a 960-frame target and priming
// on. The delay line holds two seconds plus 1024 samples.
TEST_F(EngineAudioTest, FirstAudioMakesRingAndDelayLineOnlyForThePlayedLabel)
{
    addMember("a");
    deliver("a", 0.1f, 480, "mic-channel");
    EXPECT_EQ(ring("a"), nullptr);
    engine->sampleRate = 0.0;
    deliver("a", 0.1f);
    EXPECT_EQ(ring("a"), nullptr);

    engine->sampleRate = 48000.0;
    deliver("a", 0.1f);
    auto* r = ring("a");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 96000);
    EXPECT_EQ(r->available(), 480);
    EXPECT_EQ(r->targetFrames, 960);
    EXPECT_TRUE(r->priming);
    {
        std::lock_guard lock(engine->peersMutex);
        ASSERT_EQ(engine->delays.count("a"), 1u);
        EXPECT_EQ(engine->delays.at("a")->capacitySamples(), 2 * 48000 + 1024);
    }

    // A departed member's closing link may still deliver: no ring comes back for it.
    deliver("gone", 0.1f);
    // The delay table is checked too, since a ring and a delay line are created together.
    EXPECT_EQ(ring("gone"), nullptr);
    std::lock_guard lock(engine->peersMutex);
    EXPECT_EQ(engine->delays.count("gone"), 0u);
}

// At 48 samples per ms, the 37 ms recorded delay becomes a target of 1776 samples; the fresh
// member's line targets 0.
TEST_F(EngineAudioTest, ANewDelayLineStartsTowardsTheMembersRecordedDelay)
{
    // A saved manual delay is applied to the record before the member's first audio; the
    // line made at that audio must not sit at 0 until someone sets the delay again.
    addMember("manual");
    addMember("fresh");
    {
        std::lock_guard lock(engine->peersMutex);
        engine->peers["manual"].delayMs = 37.0;
        engine->peers["manual"].autoDelay = false;
    }
    deliver("manual", 0.1f);
    deliver("fresh", 0.1f);
    std::lock_guard lock(engine->peersMutex);
    ASSERT_EQ(engine->delays.count("manual"), 1u);
    EXPECT_FLOAT_EQ(engine->delays.at("manual")->targetDelaySamples(), 48.0f * 37.0f);
    EXPECT_EQ(engine->delays.at("fresh")->targetDelaySamples(), 0.0f);
}

// leave empties all three tables and queues one pool removal per member, so two members give two
// ops, each with remove set.
TEST_F(EngineAudioTest, LeavingDropsEveryMembersRingAndDelayLineAndQueuesItsRemoval)
{
    addMember("a");
    addMember("b");
    deliver("a", 0.1f);
    deliver("b", 0.1f);
    ASSERT_NE(ring("b"), nullptr);
    engine->joined = true; // as if in a room; there is no client to close
    engine->leave();
    {
        std::lock_guard lock(engine->peersMutex);
        EXPECT_TRUE(engine->rings.empty());
        EXPECT_TRUE(engine->delays.empty());
        EXPECT_TRUE(engine->peers.empty());
    }
    std::lock_guard<std::mutex> lock(engine->poolOpsMutex);
    ASSERT_EQ(engine->poolOps.size(), 2u);
    for (const auto& op : engine->poolOps)
        EXPECT_TRUE(op.remove);
}

// 199 blocks of 480 give 95520 frames. The next 480 would reach 96000, one past the usable 95999,
// so the single oldest frame is cut: it counts as one splice and one trimmed frame rather than
// overflow, and the next read fades in.
TEST_F(EngineAudioTest, OverflowGuardCutsTheOldestSoTheWholeBlockFits)
{
    addMember("a");
    for (int i = 0; i < 199; ++i)
        deliver("a", 0.1f); // 95520 of 95999
    auto* r = ring("a");
    EXPECT_EQ(r->available(), 95520);
    deliver("a", 0.7f);
    EXPECT_EQ(r->available(), 95999);
    EXPECT_EQ(r->overflowFrames, 0);
    EXPECT_EQ(r->splices, 1);
    EXPECT_EQ(r->trimmedFrames, 1);
    EXPECT_TRUE(r->fadeInNext);
}

// Silence reads as the -100 dB floor, and a 0.5 peak as 20·log10(0.5) ≈ -6.02 dB. Backdating the
// stamp 100 ms means the next silent block sees at least 100 ms pass, so the level falls by at
// least 7.5 dB.
TEST_F(EngineAudioTest, LevelMeterHoldsPeaksAndFalls75DbPerSecond)
{
    double peakAtMs = 0.0;
    double peakDb = 0.0;
    addMember("a");
    deliver("a", 0.0f);
    {
        std::lock_guard lock(engine->peersMutex);
        EXPECT_FLOAT_EQ(engine->peers.at("a").levelDb, -100.0f);
    }
    deliver("a", -0.5f);
    {
        std::lock_guard lock(engine->peersMutex);
        EXPECT_NEAR(engine->peers.at("a").levelDb, -6.02, 0.01);
        engine->peers.at("a").levelTimeMs -= 100.0; // as if it arrived 100 ms ago
        peakAtMs = engine->peers.at("a").levelTimeMs;
        peakDb = engine->peers.at("a").levelDb;
    }
    deliver("a", 0.0f);
    std::lock_guard lock(engine->peersMutex);
    // The fall is measured over the time that really passed, which a slow machine stretches.
    const double elapsedMs = engine->peers.at("a").levelTimeMs - peakAtMs;
    EXPECT_GE(elapsedMs, 100.0);
    EXPECT_NEAR(engine->peers.at("a").levelDb, peakDb - 75.0 * elapsedMs / 1000.0, 0.01);
}

// 4800 frames are 100 ms at 48 kHz and 5% of the 96000-frame ring. Forcing the target to 0 shows 0
// ms, and the snapshot reads the delay line's set delay back.
TEST_F(EngineAudioTest, SnapshotShowsRingFillAndDelay)
{
    addMember("a", 0.0);
    deliver("a", 0.1f, 4800);
    {
        std::lock_guard lock(engine->peersMutex);
        engine->rings.at("a")->targetFrames = 0;
        engine->delays.at("a")->setDelayMs(12.5);
    }
    const auto snap = engine->snapshot();
    ASSERT_EQ(snap.peers.size(), 1u);
    EXPECT_FLOAT_EQ(snap.peers[0].fillRatio, 0.05f);
    EXPECT_FLOAT_EQ(snap.peers[0].fillMs, 100.0f);
    EXPECT_FLOAT_EQ(snap.peers[0].targetMs, 0.0f);
    EXPECT_DOUBLE_EQ(snap.peers[0].delayMs, 12.5);
}

// The queued ops apply in order. "a" joins, then "b" joins one bucket and moves to another, then
// "a" is removed. Only one bucket is left, holding "b" at hifi, so the bucket "b" left is not kept
// once empty.
TEST_F(EngineAudioTest, QueuedPoolOpsReachThePoolInOrder)
{
    engine->makeEncoderPool();
    {
        std::lock_guard<std::mutex> lock(engine->poolOpsMutex);
        engine->poolOps.push_back({"a", 120, false, "low", false});
        engine->poolOps.push_back({"b", 960, true, "hifi", false});
        engine->poolOps.push_back({"b", 120, false, "hifi", false});
    }
    engine->queuePoolRemove("a");
    engine->applyQueuedPoolOps();
    EXPECT_TRUE(engine->poolOps.empty());
    ASSERT_EQ(engine->pool->buckets.size(), 1u);
    const auto& bucket = engine->pool->buckets.begin()->second;
    EXPECT_EQ(bucket.peers, (std::set<std::string>{"b"}));
    EXPECT_EQ(bucket.quality, "hifi");

    // A packet for a member whose link is gone is skipped without counting.
    const std::uint8_t bytes[] = {1, 2, 3};
    // "b" has no entry in links, so the send is skipped and neither counter moves.
    engine->sendToPoolMembers({120, false}, {"b"}, bytes, sizeof bytes);
    EXPECT_EQ(engine->sentDcOk + engine->sentDcFailed, 0u);
}

// The global setting is lossless, but an RTP link yields hifi; once the member record has its own
// audioQuality, that value wins.
TEST_F(EngineAudioTest, QualityForAMemberComesFromItsLinkOrItsRecord)
{
    addMember("a");
    addLink("a", quorvanta::kTransportNativeRtp);
    {
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        engine->quality = "lossless";
    }
    std::lock_guard lock(engine->peersMutex);
    const auto& link = *engine->links.at("a");
    EXPECT_EQ(engine->effectiveQualityFor("a", link), "hifi"); // no lossless on RTP
    engine->peers.at("a").audioQuality = "low";
    EXPECT_EQ(engine->effectiveQualityFor("a", link), "low");
}

// One link sends a tone as audio frames; the other hands what arrives to the engine's handler,
// which fills the member's ring; the meter shows the tone's level and falls when it stops.
TEST_F(EngineAudioTest, ArrivingAudioFromALinkFillsTheRingAndMovesTheMeter)
{
    // The ring is read by hand later, so catch-up is turned off to keep it from dropping frames
    // first.
    const std::string sender = "sender-socket";
    addMember(juce::String(sender));
    engine->setAutoCatchUp(false); // the test reads the whole ring at once
    peertest::LinkPair pair(peertest::localInfo(sender, quorvanta::kTransportUdp),
                            peertest::localInfo("receiver-socket", quorvanta::kTransportUdp));
    // The hook holds only a weak pointer, so a late packet neither keeps the engine alive after
    // TearDown nor reaches an engine that is gone.
    std::weak_ptr<QuorvantaEngine> weak = engine;
    pair.answererRec.audioHook = [weak](const std::string& id, const std::string& label, const float* samples,
                                        int frames, int stride, int channels)
    {
        if (auto e = weak.lock())
            e->handlePeerAudio(id, label, samples, frames, stride, channels);
    };
    pair.start();
    ASSERT_TRUE(pctest::waitFor([&] { return pair.open(); }));

    // Each encode takes 120 frames, matching the tone blocks below.
    quorvanta::AudioSender audio(120, 2, 48000, 192000, 5, false, true);
    peertest::Sine tone(1000.0, 48000.0, 0.5f);
    const auto sendFrames = [&](int count, bool silent)
    {
        for (int i = 0; i < count; ++i)
        {
            auto planar = tone.next(120);
            if (silent)
                std::fill(planar.begin(), planar.end(), 0.0f);
            const auto* frame = audio.encode(planar.data());
            ASSERT_NE(frame, nullptr);
            ASSERT_TRUE(
                peertest::sendPatiently([&] { return pair.offerer->sendAudioFrame(frame->data(), frame->size()); }));
        }
    };
    // 200 frames of 120 are 24000 frames (500 ms); the wait ends once 150 of them (18000 frames)
    // are in the ring.
    sendFrames(200, false);
    ASSERT_TRUE(pctest::waitFor(
        [&] { return ring(juce::String(sender)) && ring(juce::String(sender))->available() >= 120 * 150; }));

    auto level = [&]
    {
        std::lock_guard lock(engine->peersMutex);
        return engine->peers.at(juce::String(sender)).levelDb;
    };
    EXPECT_NEAR(level(), -6.0, 2.0); // a 0.5 peak after the codec

    // What the ring plays is the tone.
    auto* r = ring(juce::String(sender));
    // Reads 12000 frames (250 ms) into zeroed buffers; readAdding mixes into them, so the zeros
    // keep only the ring's audio.
    std::vector<float> left(120 * 100, 0.0f), right(120 * 100, 0.0f);
    float* out[] = {left.data(), right.data()};
    {
        std::lock_guard lock(engine->peersMutex);
        r->readAdding(out, 2, static_cast<int>(left.size()));
    }
    EXPECT_NEAR(peertest::dominantFrequency(left, 48000.0, 500.0, 2000.0), 1000.0, 4.0);
    EXPECT_NEAR(peertest::toneAmplitude(left, 1000.0, 48000.0), 0.5, 0.1);

    // Silence, paced like a live stream (the codec's tail of the tone arrives first): the stored
    // meter falls from the peak it held, at least 250 ms' worth of fall.
    for (int i = 0; i < 100; ++i)
    {
        sendFrames(1, true);
        std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
    ASSERT_TRUE(pctest::waitFor([&] { return level() < -15.0; }));
}

} // namespace
