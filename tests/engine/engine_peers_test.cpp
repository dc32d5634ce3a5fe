// Every member's own settings: saved entries applied by client id (across leave, rejoin and a
// restart), the "use the global value" meaning of -1, and the peer table's operations.

#include "PluginProcessor.h"
#include "closed_server_config.h"
#include "engine_test_home.h"
#include "message_pump.h"

#include <cmath>
#include <functional>
#include <limits>

class EnginePeersTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();

        useClosedServerConfig(home);
        // Acquired directly, with no processor, so nothing prepares the engine.
        engine = QuorvantaEngine::acquire();
    }
    void TearDown() override
    {
        engine.reset();
        EngineHomeTest::TearDown();
    }

    // A member as the room handler makes it, with its saved entry applied.
    QuorvantaEngine::PeerInfo& arrive(const juce::String& socket, const juce::String& client, const juce::String& who)
    {
        // Saved-settings log lines are gathered under peersMutex and written only after it is
        // released.
        std::vector<juce::String> lines;
        QuorvantaEngine::PeerInfo* made = nullptr;
        {
            std::lock_guard lock(engine->peersMutex);
            // operator[] makes the record if the socket is new and reuses it if not, so the
            // settings are applied to whatever the record already holds.
            auto& record = engine->peers[socket];
            record.socketId = socket;
            record.clientId = client;
            record.name = who;
            engine->applySavedSettings(record, lines);
            made = &record;
        }
        for (const auto& line : lines)
            juce::Logger::writeToLog(line);
        return *made;
    }

    // A ring holding `held` frames of silence with `target` as its target, owned by engine->rings
    // under `socket`; the returned reference lets the test read its counters after the engine acts
    // on it.
    AudioRing& ringOf(const juce::String& socket, int target, int held)
    {
        auto ring = std::make_unique<AudioRing>();
        ring->prepare(96000);
        ring->targetFrames.store(target);
        std::vector<float> silence(static_cast<std::size_t>(held), 0.0f);
        const float* channels[] = {silence.data(), silence.data()};
        ring->write(channels, 2, held);
        auto& stored = *ring;
        engine->rings[socket] = std::move(ring);
        return stored;
    }

    DelayLine& lineOf(const juce::String& socket)
    {
        auto line = std::make_unique<DelayLine>();
        // Two channels at 48 kHz, so 1 ms of delay is 48 samples in the checks below.
        line->prepare(2, 48000.0);
        auto& stored = *line;
        engine->delays[socket] = std::move(line);
        return stored;
    }

    // Joined, with the refused connection already handled (its clean-up ran), so nothing
    // drops the members a test adds until it leaves. No prepare: no engine thread reconnects.
    void joinClosedServer()
    {
        engine->join("Band", "me", quorvanta::Security::Open, {});
        const auto until = juce::Time::getMillisecondCounter() + 10000;
        while (juce::Time::getMillisecondCounter() < until)
        {
            {
                std::lock_guard<std::mutex> lock(engine->statusMutex);
                // The reconnecting status shows the refused connection has been handled and
                // cleaned up.
                if (engine->status.startsWith(QuorvantaEngine::Status::reconnectingPrefix))
                    return;
            }
            juce::Thread::sleep(5);
        }
        FAIL() << "the refused connection was never reported";
    }

    std::shared_ptr<QuorvantaEngine> engine;
};

TEST_F(EnginePeersTest, ASavedEntryIsAppliedByClientIdOrByNameWithTheGlobalValuesForMinusOne)
{
    // Globals that the -1 entries fall back to: a 30 ms buffer and depth 3.
    engine->setBufferMs(30.0);
    engine->setReorderDepth(3);
    QuorvantaEngine::SavedPeerSettings c1;
    c1.name = "Ann";
    c1.delayMs = 12.0;
    c1.autoDelay = false;
    c1.gain = 0.5f;
    c1.muted = true;
    c1.channels = quorvanta::AudioChannels::Left;
    c1.bufferMs = -1.0;
    c1.reorderDepth = 2;
    QuorvantaEngine::SavedPeerSettings c2;
    c2.name = "Bo";
    c2.bufferMs = 0.0;
    c2.reorderDepth = -1;
    engine->setSavedPeerSettings({{"c1", c1}, {"c2", c2}});

    const int mark = lineCount();
    const auto& ann = arrive("s1", "c1", "Ann");
    EXPECT_EQ(ann.delayMs, 12.0);
    EXPECT_FALSE(ann.autoDelay);
    EXPECT_EQ(ann.gain, 0.5f);
    EXPECT_TRUE(ann.muted);
    EXPECT_EQ(ann.channels, quorvanta::AudioChannels::Left);
    EXPECT_EQ(ann.bufferMs, 30.0) << "-1: the global buffer";
    EXPECT_EQ(ann.reorderDepth, 2);
    EXPECT_TRUE(ann.settingsApplied);

    // No client id: the entry is found by its name, "Bo", under c2.
    const auto& bo = arrive("s2", "", "Bo");
    EXPECT_EQ(bo.bufferMs, 0.0) << "0 is the member's own value, not the global one";
    EXPECT_EQ(bo.reorderDepth, 3) << "-1: the global depth";

    // No entry by id or name: defaults, gain 1 and the global 30 ms buffer, and no log line.
    const auto& stranger = arrive("s3", "", "Cy");
    EXPECT_FALSE(stranger.settingsApplied);
    EXPECT_EQ(stranger.gain, 1.0f);
    EXPECT_EQ(stranger.bufferMs, 30.0);

    const auto lines = linesSince(mark);
    ASSERT_EQ(lines.size(), 2) << lines.joinIntoString("\n");
    EXPECT_EQ(lines[0], "restored settings for Ann (c1)");
    EXPECT_EQ(lines[1], "restored settings for Bo (by name)");
}

TEST_F(EnginePeersTest, ChangedSettingsFollowTheClientIdAcrossLeaveRejoinAndARestart)
{
    // Joined first, so the leave below has a room to leave and keeps the members' live settings.
    joinClosedServer();
    arrive("s1", "c1", "Ann");
    engine->setPeerGain("s1", 0.25f);
    engine->setPeerMuted("s1", true);
    engine->setPeerDelayMs("s1", 42.0);
    engine->setPeerChannels("s1", quorvanta::AudioChannels::Right);
    engine->setPeerReorderDepth("s1", 6);

    engine->leave(); // the room drops its members and keeps their live settings by client id
    EXPECT_TRUE(engine->peers.empty());
    joinClosedServer();
    const auto& back = arrive("s9", "c1", "Ann");
    EXPECT_EQ(back.gain, 0.25f);
    EXPECT_TRUE(back.muted);
    EXPECT_EQ(back.delayMs, 42.0);
    // A manual delay turns automatic delay off, and that is kept too.
    EXPECT_FALSE(back.autoDelay);
    EXPECT_EQ(back.channels, quorvanta::AudioChannels::Right);
    EXPECT_EQ(back.reorderDepth, 6);
    engine->leave();

    // A restart of the stand-alone application: its wrapper keeps the state as base64 under
    // "filterState" in its settings file and hands it back before the first prepare.
    const auto settingsFile = home.getChildFile("Quorvanta.settings");
    {
        // Built while the first run's engine still holds the kept settings, so its state carries
        // them to the file.
        QuorvantaAudioProcessor p;
        p.room = "Band";
        p.security = 1; // no join at restore
        p.savedSettingsRoom = "Band";
        juce::MemoryBlock state;
        p.getStateInformation(state);
        juce::PropertiesFile::Options options;
        juce::PropertiesFile settings(settingsFile, options);
        settings.setValue("filterState", state.toBase64Encoding());
        ASSERT_TRUE(settings.saveIfNeeded());
    }
    const std::weak_ptr<QuorvantaEngine> firstRun = engine;
    engine.reset();
    // The first engine must be gone, so the restarted one gets c1's settings only from the file.
    ASSERT_TRUE(firstRun.expired()) << "the engine of the first run is gone";

    QuorvantaAudioProcessor restarted;
    engine = restarted.engine;
    {
        juce::PropertiesFile::Options options;
        juce::PropertiesFile settings(settingsFile, options);
        juce::MemoryBlock state;
        ASSERT_TRUE(state.fromBase64Encoding(settings.getValue("filterState")));
        // Restored before any member arrives, as the wrapper does before the first prepare.
        restarted.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }
    const int mark = lineCount();
    const auto& again = arrive("s5", "c1", "Ann");
    EXPECT_EQ(again.gain, 0.25f);
    EXPECT_TRUE(again.muted);
    EXPECT_EQ(again.delayMs, 42.0);
    EXPECT_EQ(again.reorderDepth, 6);
    // Exactly one line: restoring logs nothing per setting.
    EXPECT_EQ(linesSince(mark).joinIntoString("|"), "restored settings for Ann (c1)");
    pumpMessages(10);
}

TEST_F(EnginePeersTest, AnAppliedRecordKeepsItsSettingsALaterMemberGetsTheNewOnes)
{
    QuorvantaEngine::SavedPeerSettings first;
    first.gain = 0.5f;
    // Applied to s1 when it arrives; the later table must not overwrite a record already applied.
    engine->setSavedPeerSettings({{"c1", first}});
    arrive("s1", "c1", "Ann");
    QuorvantaEngine::SavedPeerSettings second;
    second.gain = 1.5f;
    engine->setSavedPeerSettings({{"c1", second}, {"c2", second}});
    EXPECT_EQ(engine->peers["s1"].gain, 0.5f);
    EXPECT_EQ(arrive("s2", "c2", "Bo").gain, 1.5f);
}

// A state restored while joined: the members' lines already exist and play the restored delay.
TEST_F(EnginePeersTest, ARestoredDelayReachesAnExistingDelayLine)
{
    arrive("s1", "c1", "Ann");
    arrive("s2", "", "Bo");
    arrive("s3", "c3", "Cy");
    auto& ann = lineOf("s1");
    auto& bo = lineOf("s2");
    auto& cy = lineOf("s3");

    auto manual = [](const char* who, double ms) {
        QuorvantaEngine::SavedPeerSettings s;
        s.name = who;
        s.delayMs = ms;
        s.autoDelay = false;
        return s;
    };
    engine->setSavedPeerSettings({{"c1", manual("Ann", 37.0)}, {"c2", manual("Bo", 12.5)}});
    // 37 ms at 48 samples per ms is 1776 samples.
    EXPECT_FLOAT_EQ(ann.targetDelaySamples(), 48.0f * 37.0f);
    EXPECT_FLOAT_EQ(bo.targetDelaySamples(), 48.0f * 12.5f) << "found by name";
    EXPECT_EQ(cy.targetDelaySamples(), 0.0f) << "no entry: the line keeps its delay";
    EXPECT_EQ(engine->peers["s1"].delayMs, 37.0);
    EXPECT_FALSE(engine->peers["s1"].autoDelay);
}

struct MemberCase
{
    // Names the instantiated case; `call` acts on s1 only and `check` inspects s1's record and
    // delay line.
    const char* label;
    std::function<void(QuorvantaEngine&)> call;
    std::function<void(const QuorvantaEngine::PeerInfo&, const DelayLine&)> check;
};

class MemberOperationTest : public EnginePeersTest, public ::testing::WithParamInterface<MemberCase>
{
};

TEST_P(MemberOperationTest, ChangesOnlyTheNamedMember)
{
    arrive("s1", "c1", "Ann");
    arrive("s2", "c2", "Bo");
    auto& line = lineOf("s1");
    lineOf("s2");
    // A copy taken before the call, for comparing s2 afterwards.
    const auto untouched = engine->peers["s2"];
    const int mark = lineCount();

    GetParam().call(*engine);
    GetParam().check(engine->peers["s1"], line);
    const auto& other = engine->peers["s2"];
    EXPECT_EQ(other.gain, untouched.gain);
    EXPECT_EQ(other.delayMs, untouched.delayMs);
    EXPECT_EQ(other.muted, untouched.muted);
    EXPECT_EQ(other.reorderDepth, untouched.reorderDepth);
    // s2's line was never set, so any target other than 0 means the call reached it.
    EXPECT_EQ(engine->delays["s2"]->targetDelaySamples(), 0.0f);
    EXPECT_TRUE(linesSince(mark).isEmpty()) << "no log line";
}

namespace
{
using Record = QuorvantaEngine::PeerInfo;
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, MemberOperationTest,
    ::testing::Values(
        MemberCase{"gainAboveTwo", [](QuorvantaEngine& e) { e.setPeerGain("s1", 2.5f); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.gain, 2.0f); }},
        MemberCase{"gainNegative", [](QuorvantaEngine& e) { e.setPeerGain("s1", -1.0f); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.gain, 0.0f); }},
        MemberCase{"gainNotANumber",
                   [](QuorvantaEngine& e) { e.setPeerGain("s1", std::numeric_limits<float>::quiet_NaN()); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.gain, 1.0f); }},
        MemberCase{"gainInfinite",
                   [](QuorvantaEngine& e) { e.setPeerGain("s1", std::numeric_limits<float>::infinity()); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.gain, 1.0f); }},
        MemberCase{"muted", [](QuorvantaEngine& e) { e.setPeerMuted("s1", true); },
                   [](const Record& r, const DelayLine&) { EXPECT_TRUE(r.muted); }},
        MemberCase{"channelsRight",
                   [](QuorvantaEngine& e) { e.setPeerChannels("s1", quorvanta::AudioChannels::Right); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.channels, quorvanta::AudioChannels::Right); }},
        MemberCase{"autoDelayOffDoesNotMoveTheDelay", [](QuorvantaEngine& e) { e.setPeerAutoDelay("s1", false); },
                   [](const Record& r, const DelayLine& line) {
                       EXPECT_FALSE(r.autoDelay);
                       EXPECT_EQ(line.targetDelaySamples(), 0.0f);
                   }},
        MemberCase{"reorderDepthClamped", [](QuorvantaEngine& e) { e.setPeerReorderDepth("s1", 15); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.reorderDepth, 10); }},
        MemberCase{"reorderDepthNegative", [](QuorvantaEngine& e) { e.setPeerReorderDepth("s1", -4); },
                   [](const Record& r, const DelayLine&) { EXPECT_EQ(r.reorderDepth, 0); }},
        MemberCase{"delayManual", [](QuorvantaEngine& e) { e.setPeerDelayMs("s1", 10.0); },
                   [](const Record& r, const DelayLine& line) {
                       EXPECT_EQ(r.delayMs, 10.0);
                       EXPECT_FALSE(r.autoDelay);
                       EXPECT_FLOAT_EQ(line.targetDelaySamples(), 480.0f);
                   }},
        MemberCase{"delayBeyondTheLine", [](QuorvantaEngine& e) { e.setPeerDelayMs("s1", 5000.0); },
                   [](const Record& r, const DelayLine& line) {
                       EXPECT_EQ(r.delayMs, 5000.0) << "the record keeps what was asked";
                       EXPECT_FLOAT_EQ(line.targetDelaySamples(),
                                       static_cast<float>(line.capacitySamples() - DelayLine::kHeadroomSamples));
                   }},
        MemberCase{"delayNotANumber",
                   [](QuorvantaEngine& e) { e.setPeerDelayMs("s1", std::numeric_limits<double>::quiet_NaN()); },
                   [](const Record& r, const DelayLine& line) {
                       EXPECT_EQ(r.delayMs, 0.0);
                       EXPECT_TRUE(r.autoDelay);
                       EXPECT_EQ(line.targetDelaySamples(), 0.0f);
                   }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(EnginePeersTest, UnknownMembersAreLeftAlone)
{
    arrive("s1", "c1", "Ann");
    const auto before = engine->peers["s1"];
    engine->setPeerGain("nobody", 0.1f);
    engine->setPeerMuted("nobody", true);
    engine->setPeerDelayMs("nobody", 20.0);
    engine->setPeerAutoDelay("nobody", false);
    engine->setPeerChannels("nobody", quorvanta::AudioChannels::Left);
    engine->setPeerReorderDepth("nobody", 4);
    // Setters for an unknown socket create no record.
    EXPECT_EQ(engine->peers.size(), 1u);
    EXPECT_EQ(engine->peers["s1"].gain, before.gain);
    EXPECT_EQ(engine->peers["s1"].autoDelay, before.autoDelay);
}

TEST_F(EnginePeersTest, SuggestedDelaysForAllLeaveListenersAndTheAutomaticFlags)
{
    auto& a = arrive("a", "ca", "A");
    auto& b = arrive("b", "cb", "B");
    auto& listener = arrive("l", "cl", "L");
    a.suggestedDelayMs = 30.0;
    a.autoDelay = false;
    b.suggestedDelayMs = 5.0;
    listener.suggestedDelayMs = 99.0;
    listener.listener = true;
    auto& lineA = lineOf("a");
    const int mark = lineCount();

    // Every member but the listener takes its suggestion as its delay; a's manual flag and b's
    // automatic one are both kept.
    engine->applySuggestedDelays();
    EXPECT_EQ(a.delayMs, 30.0);
    EXPECT_FALSE(a.autoDelay);
    EXPECT_EQ(b.delayMs, 5.0);
    EXPECT_TRUE(b.autoDelay);
    EXPECT_EQ(listener.delayMs, 0.0);
    // a's 30 ms at 48 samples per ms is 1440 samples.
    EXPECT_FLOAT_EQ(lineA.targetDelaySamples(), 1440.0f);
    EXPECT_EQ(linesSince(mark).joinIntoString("|"), "aligned all peers to their suggestions");
}

TEST_F(EnginePeersTest, CatchUpOfEveryBufferTrimsToTheTargetOrPrimes)
{
    auto& over = ringOf("over", 4800, 9000);
    auto& under = ringOf("under", 4800, 3000);
    auto& noTarget = ringOf("none", 0, 500);
    const int mark = lineCount();

    // Over target 9000 is trimmed by 4200 to 4800 in one splice; under target 3000 is left as it
    // is and set priming; with no target, all 500 frames are dropped in one splice and it does not
    // prime.
    engine->catchUpAll();
    EXPECT_EQ(over.available(), 4800);
    EXPECT_EQ(over.trimmedFrames.load(), 4200);
    EXPECT_EQ(over.splices.load(), 1);
    EXPECT_EQ(under.available(), 3000);
    EXPECT_EQ(under.splices.load(), 0);
    EXPECT_TRUE(under.priming.load());
    EXPECT_EQ(noTarget.available(), 0);
    EXPECT_EQ(noTarget.splices.load(), 1);
    EXPECT_FALSE(noTarget.priming.load());
    EXPECT_EQ(linesSince(mark).joinIntoString("|"), "catch-up: trimmed every peer's backlog to its target");
}
