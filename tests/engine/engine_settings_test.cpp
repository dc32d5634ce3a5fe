// The engine's session setters, its snapshot and the short transport labels.

#include "engine_test_home.h"

#include "peer/transport_vocabulary.h"

#include <cmath>
#include <functional>

// Fixture on top of the throw-away home. Each test gets its engine from acquire only after the
// base has set HOME, and drops it before the base deletes that folder.
class EngineSettingsTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        // acquire runs after the base SetUp, so the engine sees the temporary HOME and an unset
        // QUORVANTA_CONFIG.
        engine = QuorvantaEngine::acquire();
    }
    void TearDown() override
    {
        // The engine is released before the base deletes the folder that holds its log; per the
        // startup tests, the last reference writes the shutdown line and closes the log.
        engine.reset();
        EngineHomeTest::TearDown();
    }

    std::shared_ptr<QuorvantaEngine> engine;
};

TEST_F(EngineSettingsTest, StartsFromTheConfiguredDefaults)
{
    const auto& d = engine->config.defaults;
    EXPECT_EQ(engine->transport, juce::String::fromUTF8(d.transport.c_str()));
    EXPECT_EQ(engine->quality, juce::String(d.audioQuality));
    EXPECT_EQ(engine->bufferMs, d.dataChannelBufferMs);
    EXPECT_EQ(engine->reorderDepth, d.reorderDepth);
    EXPECT_EQ(engine->autoCatchUp, d.autoCatchUp);
    EXPECT_EQ(engine->recordExecutive, d.recordExecutive);
    // -1 stands for no measured latency, and the latency setter maps any negative value back to
    // it.
    EXPECT_EQ(engine->measuredInputLatencyMs, -1.0);
}

TEST_F(EngineSettingsTest, OverrideFileDefaultsReachTheLiveSettings)
{
    // The fixture's engine is released first, so the next acquire builds a new engine that reads
    // the override file rather than handing back the one already built.
    engine.reset();
    const auto file = home.getChildFile("override.json");
    ASSERT_TRUE(file.replaceWithText(R"({"defaults": {"transport": "Data Channel \u2014 TCP-like v2",
        "audioQuality": "lossless", "dataChannelBufferMs": 25, "reorderDepth": 3,
        "autoCatchUp": false, "recordExecutive": true}})"));
    ::setenv("QUORVANTA_CONFIG", file.getFullPathName().toRawUTF8(), 1);
    // QUORVANTA_CONFIG has just been pointed at the file, so this engine's config comes from the
    // override; the fixture's ScopedEnv members hold that variable.
    engine = QuorvantaEngine::acquire();
    // The streamed message is evaluated only when the assertion fails, and then warnings is
    // non-empty, so front() has an element to return.
    ASSERT_TRUE(engine->config.warnings.empty()) << engine->config.warnings.front();
    EXPECT_EQ(engine->transport, juce::String::fromUTF8(quorvanta::kTransportTcpLikeV2));
    EXPECT_EQ(engine->quality, "lossless");
    EXPECT_EQ(engine->bufferMs, 25.0);
    EXPECT_EQ(engine->reorderDepth, 3);
    EXPECT_FALSE(engine->autoCatchUp);
    EXPECT_TRUE(engine->recordExecutive);
}

// One row of the setter table. prepare brings the stored value to a known start, call runs the
// setter under test, expectedLine is the one log line it must add, and flagsPool says whether it
// must mark the encoder pool dirty.
struct SetterCase
{
    const char* label;
    std::function<void(QuorvantaEngine&)> prepare; // brings the stored value to the starting point
    std::function<void(QuorvantaEngine&)> call;
    const char* expectedLine; // null: nothing happens
    bool flagsPool;
};

class SetterTest : public EngineSettingsTest, public ::testing::WithParamInterface<SetterCase>
{
};

// The call runs twice. The first time it must add exactly the expected line, or nothing at all.
// The second time, with the same value, it must add nothing and leave poolDirty clear.
TEST_P(SetterTest, LogsAChangeAndIgnoresTheSameValue)
{
    const auto& c = GetParam();
    c.prepare(*engine);
    // Cleared after prepare, because prepare may itself change quality or record executive and set
    // the flag.
    engine->poolDirty.store(false);
    // lineCount drops empty strings, as linesSince does, so this mark indexes the same list.
    const int mark = lineCount();

    c.call(*engine);
    const auto lines = linesSince(mark);
    if (c.expectedLine == nullptr)
    {
        EXPECT_TRUE(lines.isEmpty()) << lines.joinIntoString("\n");
        EXPECT_FALSE(engine->poolDirty.load());
        return;
    }
    ASSERT_EQ(lines.size(), 1) << lines.joinIntoString("\n");
    EXPECT_EQ(lines[0], juce::String::fromUTF8(c.expectedLine));
    EXPECT_EQ(engine->poolDirty.load(), c.flagsPool);

    // Cleared again, so the repeated call is judged on its own.
    engine->poolDirty.store(false);
    const int again = lineCount();
    c.call(*engine);
    EXPECT_TRUE(linesSince(again).isEmpty()) << "the same value a second time does nothing";
    EXPECT_FALSE(engine->poolDirty.load());
}

namespace
{
auto nothing = [](QuorvantaEngine&) {};
// Each lambda keeps only the pointer it was given. Every row passes a string literal or a
// transport constant, which outlive the test.
auto transportTo(const char* t)
{
    return [t](QuorvantaEngine& e) { e.setTransport(juce::String::fromUTF8(t)); };
}
auto qualityTo(const char* q)
{
    return [q](QuorvantaEngine& e) { e.setQuality(q); };
}
auto depthTo(int d)
{
    return [d](QuorvantaEngine& e) { e.setReorderDepth(d); };
}
auto latencyTo(double ms)
{
    return [ms](QuorvantaEngine& e) { e.setMeasuredInputLatencyMs(ms); };
}
auto executiveTo(bool on)
{
    return [on](QuorvantaEngine& e) { e.setRecordExecutive(on); };
}
} // namespace

// Edge cases the rows pin down. "native rtp" counts as a change because transports compare
// case-sensitively. Depth is clamped to 0..10 before the comparison, so 12 over a stored 10 is no
// change. A negative latency while none is stored does nothing, 0.0 counts as measured, and any
// negative value after a measurement goes back to none. Each generated test is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetterTest,
    ::testing::Values(
        SetterCase{"transportChanged", transportTo(quorvanta::kTransportNativeRtp),
                   transportTo(quorvanta::kTransportUdpV2), "transport -> Data Channel \xE2\x80\x94 UDP v2", false},
        SetterCase{"transportSame", transportTo(quorvanta::kTransportNativeRtp),
                   transportTo(quorvanta::kTransportNativeRtp), nullptr, false},
        SetterCase{"transportCaseMatters", transportTo(quorvanta::kTransportNativeRtp), transportTo("native rtp"),
                   "transport -> native rtp", false},
        SetterCase{"qualityChanged", qualityTo("high"), qualityTo("lossless"), "quality -> lossless", true},
        SetterCase{"qualitySame", qualityTo("high"), qualityTo("high"), nullptr, false},
        SetterCase{"depthClampedLow", depthTo(5), depthTo(-3), "reorder depth -> 0", false},
        SetterCase{"depthClampedHigh", depthTo(0), depthTo(12), "reorder depth -> 10", false},
        SetterCase{"depthClampsToStored", depthTo(10), depthTo(12), nullptr, false},
        SetterCase{"latencyNegativeWhileNone", nothing, latencyTo(-5.0), nullptr, false},
        SetterCase{"latencyTwoDecimals", nothing, latencyTo(3.5), "measured input latency -> 3.50 ms", false},
        SetterCase{"latencyZeroIsMeasured", nothing, latencyTo(0.0), "measured input latency -> 0.00 ms", false},
        SetterCase{"latencyBackToNone", latencyTo(3.5), latencyTo(-0.5),
                   "measured input latency -> none (host block)", false},
        SetterCase{"executiveOn", executiveTo(false), executiveTo(true), "record executive -> on", true},
        SetterCase{"executiveOff", executiveTo(true), executiveTo(false), "record executive -> off", true},
        SetterCase{"executiveSame", executiveTo(false), executiveTo(false), nullptr, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The stored values are the clamped and mapped ones: -3 gives 0, 12 gives 10, and -0.5 gives -1.0.
TEST_F(EngineSettingsTest, StoredValuesFollowTheSetters)
{
    engine->setReorderDepth(-3);
    EXPECT_EQ(engine->reorderDepth, 0);
    engine->setReorderDepth(12);
    EXPECT_EQ(engine->reorderDepth, 10);
    engine->setMeasuredInputLatencyMs(3.5);
    EXPECT_EQ(engine->measuredInputLatencyMs, 3.5);
    engine->setMeasuredInputLatencyMs(-0.5);
    EXPECT_EQ(engine->measuredInputLatencyMs, -1.0);
    engine->setQuality("hifi");
    EXPECT_EQ(engine->quality, "hifi");
    engine->setRecordExecutive(true);
    EXPECT_TRUE(engine->recordExecutive);
}

TEST_F(EngineSettingsTest, ReorderDepthReachesEveryMemberOnlyOnAChange)
{
    // Setting 0 first makes the later 4 a real change, whatever the configured default depth is.
    engine->setReorderDepth(0);
    // Members are put straight into peers. Only the socket id is filled, which is enough for the
    // depth to be pushed to them.
    engine->peers["a"].socketId = "a";
    engine->peers["b"].socketId = "b";

    engine->setReorderDepth(4);
    EXPECT_EQ(engine->peers["a"].reorderDepth, 4);
    EXPECT_EQ(engine->peers["b"].reorderDepth, 4);

    // Because a repeated 4 changes nothing, member b keeps its own 7; the change to 2 then
    // overwrites both members.
    engine->peers["b"].reorderDepth = 7;
    engine->setReorderDepth(4);
    EXPECT_EQ(engine->peers["b"].reorderDepth, 7) << "an unchanged depth leaves a member's own depth";

    engine->setReorderDepth(2);
    EXPECT_EQ(engine->peers["a"].reorderDepth, 2);
    EXPECT_EQ(engine->peers["b"].reorderDepth, 2) << "a change overwrites it";
}

struct RateCase
{
    double rate;
    bool mismatch;
};

class SampleRateMismatchTest : public EngineSettingsTest, public ::testing::WithParamInterface<RateCase>
{
};

// A mismatch means more than 1 Hz away from 48000. 48000.5 and 47999.0 (exactly 1 Hz off) are not
// mismatches, 48001.5 is, and 0.0 (no rate yet) never is.
TEST_P(SampleRateMismatchTest, MoreThanOneHertzFrom48k)
{
    engine->sampleRate.store(GetParam().rate);
    const auto s = engine->snapshot();
    EXPECT_EQ(s.sampleRate, GetParam().rate);
    EXPECT_EQ(s.sampleRateMismatch, GetParam().mismatch);
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleRateMismatchTest,
                         ::testing::Values(RateCase{0.0, false}, RateCase{48000.0, false}, RateCase{48000.5, false},
                                           RateCase{47999.0, false}, RateCase{48001.5, true},
                                           RateCase{44100.0, true}, RateCase{96000.0, true}));

TEST_F(EngineSettingsTest, DefaultSnapshotIsIdleAndEmpty)
{
    const auto s = engine->snapshot();
    EXPECT_EQ(s.status, "idle");
    EXPECT_TRUE(s.room.isEmpty());
    EXPECT_TRUE(s.socketId.isEmpty());
    EXPECT_TRUE(s.peers.empty());
    EXPECT_EQ(s.captureOverflowFrames, 0);
    EXPECT_EQ(s.totalUnderrunFrames, 0);
    EXPECT_EQ(s.sampleRate, 0.0);
    EXPECT_FALSE(s.sampleRateMismatch);
}

TEST_F(EngineSettingsTest, SnapshotCopiesIdentityAndMembersInSocketIdOrder)
{
    {
        // The identity fields are written while holding statusMutex.
        std::lock_guard<std::mutex> lock(engine->statusMutex);
        engine->status = QuorvantaEngine::Status::inRoom;
        engine->room = "jam";
        engine->socketId = "me";
    }
    // The members are inserted in the order zed, amy, mo, but the snapshot must return them sorted
    // by socket id.
    for (const char* id : {"zed", "amy", "mo"})
    {
        auto& p = engine->peers[id];
        p.socketId = id;
        p.audioQuality = "hifi";
    }
    const auto s = engine->snapshot();
    EXPECT_EQ(s.status, "in room");
    EXPECT_EQ(s.room, "jam");
    EXPECT_EQ(s.socketId, "me");
    ASSERT_EQ(s.peers.size(), 3u);
    EXPECT_EQ(s.peers[0].socketId, "amy");
    EXPECT_EQ(s.peers[1].socketId, "mo");
    EXPECT_EQ(s.peers[2].socketId, "zed");
    for (const auto& p : s.peers)
    {
        // No entry was made in links, so the transport label stays empty and the ping is -1.
        EXPECT_TRUE(p.transportLabel.isEmpty()) << "a member without a link";
        EXPECT_EQ(p.pingMs, -1.0);
        EXPECT_EQ(p.audioQuality, "hifi");
    }
}

// The snapshot's level falls 75 dB per second from levelTimeMs, floored at -100. fresh: -10 - 75 ×
// 0.4 = -40. old, 60 s back: -10 - 4500 falls below the floor, giving -100. never has no time set
// and also reads -100. Sorted by id, the order is fresh, never, old.
TEST_F(EngineSettingsTest, SnapshotLevelFallsSeventyFiveDbPerSecond)
{
    const double before = QuorvantaEngine::nowMs();
    engine->peers["fresh"].levelDb = -10.0f;
    engine->peers["fresh"].levelTimeMs = before - 400.0;
    engine->peers["never"].levelDb = -10.0f;
    engine->peers["old"].levelDb = -10.0f;
    engine->peers["old"].levelTimeMs = before - 60000.0;

    const auto s = engine->snapshot();
    const double elapsed = QuorvantaEngine::nowMs() - before;
    ASSERT_EQ(s.peers.size(), 3u);
    // The upper bound is the level at the first clock read; the lower bound allows for the further
    // decay during the time that passed before the second read.
    EXPECT_LE(s.peers[0].levelDb, -40.0f + 1e-3f);
    EXPECT_GE(s.peers[0].levelDb, -40.0f - 75.0f * static_cast<float>(elapsed) / 1000.0f - 1e-3f);
    EXPECT_EQ(s.peers[1].levelDb, -100.0f) << "never set";
    EXPECT_EQ(s.peers[2].levelDb, -100.0f) << "floor";
    // The decay is applied to the snapshot's copy only, never to the stored record.
    EXPECT_EQ(engine->peers["fresh"].levelDb, -10.0f) << "the stored record is not changed";
}

TEST_F(EngineSettingsTest, StatusTextsWithNumbersAndReasons)
{
    // The numbered and reason-bearing status texts are built by static helpers, so no engine state
    // is needed here.
    EXPECT_EQ(QuorvantaEngine::Status::reconnecting(1), "reconnecting (1)");
    EXPECT_EQ(QuorvantaEngine::Status::reconnecting(12), "reconnecting (12)");
    EXPECT_EQ(QuorvantaEngine::Status::disconnected("io server disconnect"), "disconnected: io server disconnect");
}

TEST(ShortTransportLabel, EveryEffectiveTransport)
{
    // Known transports map to short labels and an empty one maps to "-". Any other text, including
    // one that looks like a known name, passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"", "-"},
        {quorvanta::kTransportNativeRtp, "RTP"},
        {quorvanta::kTransportUdp, "UDP"},
        {quorvanta::kTransportUdpV2, "UDP v2"},
        {quorvanta::kTransportTcpLikeV1, "TCP v1"},
        {quorvanta::kTransportTcpLikeV2, "TCP v2"},
        {quorvanta::kTransportTcpLikeV3, "TCP v3"},
        {"Data Channel - UDP", "Data Channel - UDP"},
        {"something else", "something else"},
    };
    // The effective transport is streamed as the failure message, so a failing row can be told
    // apart from the others.
    for (const auto& [effective, label] : cases)
        EXPECT_EQ(QuorvantaEngine::shortTransportLabel(juce::String::fromUTF8(effective)), label) << effective;
}
