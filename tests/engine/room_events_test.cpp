// One engine in this process against the local server, which sends it crafted room events.

#include "ClockOutput.h"
#include "engine_test_home.h"
#include "peer/transport_vocabulary.h"
#include "room_test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

using namespace roomtest;

class RoomEventsTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        const auto why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(server.start());
        const auto file = home.getChildFile("config.json");
        ASSERT_TRUE(file.replaceWithText(
            json{{"signalingHost", server.url()}, {"iceServers", json::array()}}.dump()));
        ::setenv("QUORVANTA_CONFIG", file.getFullPathName().toRawUTF8(), 1);
        quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");
        engine = QuorvantaEngine::acquire();
    }

    void TearDown() override
    {
        engine.reset();
        server.stop();
        EngineHomeTest::TearDown();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = longWait)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
        {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    std::string joinAndWait(const char* roomName)
    {
        engine->join(roomName, "Me", quorvanta::Security::Open, "");
        EXPECT_TRUE(waitFor([&] { return engine->snapshot().status == QuorvantaEngine::Status::inRoom; }));
        return engine->snapshot().socketId.toStdString();
    }

    void send(const std::string& to, const char* event, const json& args)
    {
        server.command({{"cmd", "emit"}, {"id", to}, {"event", event}, {"args", args}});
    }

    // Events of one client are handled in order: once this member's link shows (the last thing
    // its event does), all before it were.
    void settle(const std::string& to, const std::string& sentinel)
    {
        send(to, "user-joined", json::array({"x", 0, 0, 1, json::array({{{"socketId", sentinel}}})}));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(engine->peersMutex);
            return engine->links.count(juce::String(sentinel)) != 0;
        }));
    }

    std::set<std::string> recordIds()
    {
        std::lock_guard lock(engine->peersMutex);
        std::set<std::string> ids;
        for (const auto& entry : engine->peers)
            ids.insert(entry.first.toStdString());
        return ids;
    }

    std::set<std::string> linkIds()
    {
        std::lock_guard lock(engine->peersMutex);
        std::set<std::string> ids;
        for (const auto& entry : engine->links)
            ids.insert(entry.first.toStdString());
        return ids;
    }

    RoomServer server;
    std::shared_ptr<QuorvantaEngine> engine;
};

TEST_F(RoomEventsTest, AnUnreadableMemberEntryIsSkippedAlone)
{
    const auto own = joinAndWait("entries");
    const json members = json::array({
        {{"socketId", 5}},
        {{"socketId", "n1"}, {"name", 7}},
        {{"socketId", "n2"}, {"listener", "true"}},
        {{"socketId", "n3"}, {"clientId", json::array()}},
        {{"socketId", "n4"}, {"audioQuality", json::object()}},
        json::object(),
        {{"socketId", ""}},
        {{"socketId", own}, {"name", "me again"}},
        3,
        nullptr,
        "text",
        {{"socketId", "good"}, {"name", "G"}, {"clientId", "cg"}, {"listener", true}},
        {{"socketId", "plain"}},
    });
    send(own, "user-joined", json::array({"good", 0, 0, 2, members}));
    settle(own, "sentinel");

    EXPECT_EQ(recordIds(), (std::set<std::string>{"good", "plain", "sentinel"}));
    EXPECT_EQ(linkIds(), (std::set<std::string>{"good", "plain", "sentinel"}));
    EXPECT_EQ(engine->snapshot().status, QuorvantaEngine::Status::inRoom);
    std::lock_guard lock(engine->peersMutex);
    const auto& good = engine->peers.at("good");
    EXPECT_EQ(good.name, "G");
    EXPECT_EQ(good.clientId, "cg");
    EXPECT_TRUE(good.listener);
    EXPECT_EQ(engine->peers.at("plain").name, "(unnamed)");
}

// A server that relays a member's lone surrogate unchecked writes it back as an escape; the
// event is read with U+FFFD in its place instead of being dropped whole.
TEST_F(RoomEventsTest, LoneSurrogatesInRoomEventsReadAsReplacementCharacters)
{
    const auto own = joinAndWait("text");
    const auto emit = [&](const std::string& event, const std::string& argsText) {
        // By hand: a string of the JSON library cannot hold a lone surrogate.
        server.commandLine(R"({"cmd":"emit","id":")" + own + R"(","event":")" + event + R"(","args":)" + argsText + "}");
    };
    emit("user-joined", R"(["m1",0,0,3,[{"socketId":"m1","name":"\ud800x","clientId":"c\udc00"},)"
                        R"({"socketId":"m2","name":"\udc00\ud800","\ud800key":1,"audioQuality":"hifi"}]])");
    emit("update-data", R"(["m2",{"audioQuality":"low\udbff","\udfff":true}])");
    settle(own, "sentinel");

    EXPECT_EQ(linkIds(), (std::set<std::string>{"m1", "m2", "sentinel"}));
    const juce::String fffd = juce::String::fromUTF8("\xEF\xBF\xBD");
    std::lock_guard lock(engine->peersMutex);
    EXPECT_EQ(engine->peers.at("m1").name, fffd + "x");
    EXPECT_EQ(engine->peers.at("m1").clientId, "c" + fffd);
    EXPECT_EQ(engine->peers.at("m2").name, fffd + fffd);
    EXPECT_EQ(engine->peers.at("m2").audioQuality, "low" + fffd);
}

TEST_F(RoomEventsTest, HostileRoomEventsLeaveTheRoomAsItWas)
{
    const auto own = joinAndWait("hostile");
    send(own, "user-joined",
         json::array({"good", 0, 0, 2, json::array({{{"socketId", "good"}, {"audioQuality", "standard"}}})}));
    settle(own, "first");

    json huge = json::array();
    for (int i = 0; i < 5000; ++i)
        huge.push_back({{"socketId", i}});
    huge.push_back({{"socketId", "late"}});

    struct Hostile
    {
        const char* event;
        json args;
    };
    const Hostile events[] = {
        {"user-joined", json::array()},
        {"user-joined", json::array({"x"})},
        {"user-joined", json::array({"x", 0, 0, 2, "not a list"})},
        {"user-joined", json::array({"x", 0, 0, "many", json::object()})},
        {"user-joined", json::array({7, 0, 0, 1e300, huge})},
        {"update-data", json::array()},
        {"update-data", json::array({5, json::object()})},
        {"update-data", json::array({"good", "not an object"})},
        {"update-data", json::array({"unknown", {{"listener", true}, {"audioQuality", "hifi"}}})},
        {"update-data", json::array({"good", {{"audioQuality", 5}, {"listener", json::object()}}})},
        {"update-data", json::array({"good", {{"audioQuality", ""}}})},
        {"update-data", json::array({own, {{"name", 9}}})},
        {"user-left", json::array()},
        {"user-left", json::array({5})},
        {"user-left", json::array({"unknown"})},
        {"user-left", json::array({own})},
        {"signal", json::array()},
        {"signal", json::array({"good"})},
        {"signal", json::array({"good", "{not json"})},
        {"signal", json::array({"unknown", "{}"})},
        {"signal", json::array({5, "{}"})},
        {"signal", json::array({"good", R"({"type":"bogus","sdp":7})"})},
        {"signal", json::array({"good", R"({"candidate":{"candidate":5}})"})},
        {"broadcast-message", json::array()},
        {"broadcast-message", json::array({0, "text"})},
        {"broadcast-message", json::array({0, {{"message", 5}}})},
        {"broadcast-message", json::array({0, {{"message", "rsvp-for-me"}, {"rsvpToken", 5}}})},
        {"broadcast-message", json::array({0, {{"message", "something new"}}})},
    };
    for (const auto& e : events)
        send(own, e.event, e.args);
    settle(own, "last");

    EXPECT_EQ(recordIds(), (std::set<std::string>{"first", "good", "late", "last"}));
    EXPECT_EQ(linkIds(), recordIds());
    const auto snap = engine->snapshot();
    EXPECT_EQ(snap.status, QuorvantaEngine::Status::inRoom);
    EXPECT_EQ(snap.socketId.toStdString(), own);
    EXPECT_TRUE(engine->joined.load());
    std::lock_guard lock(engine->peersMutex);
    EXPECT_EQ(engine->peers.at("good").audioQuality, "standard");
    EXPECT_FALSE(engine->peers.at("good").listener);
}

TEST_F(RoomEventsTest, ADepartedMembersLiveSettingsAreKeptByClientId)
{
    const auto own = joinAndWait("keep");
    send(own, "user-joined",
         json::array({"m", 0, 0, 2, json::array({{{"socketId", "m"}, {"name", "M"}, {"clientId", "cm"}}})}));
    settle(own, "s1");
    {
        std::lock_guard lock(engine->peersMutex);
        auto& m = engine->peers.at("m");
        m.gain = 0.5f;
        m.muted = true;
        m.delayMs = 12.0;
        m.autoDelay = false;
    }
    send(own, "user-left", json::array({"m"}));
    send(own, "user-joined",
         json::array({"m2", 0, 0, 2, json::array({{{"socketId", "m2"}, {"name", "M"}, {"clientId", "cm"}}})}));
    settle(own, "s2");

    std::lock_guard lock(engine->peersMutex);
    EXPECT_EQ(engine->peers.count("m"), 0u);
    const auto& back = engine->peers.at("m2");
    EXPECT_FLOAT_EQ(back.gain, 0.5f);
    EXPECT_TRUE(back.muted);
    EXPECT_DOUBLE_EQ(back.delayMs, 12.0);
    EXPECT_FALSE(back.autoDelay);
    EXPECT_TRUE(back.settingsApplied);
}

TEST_F(RoomEventsTest, ALeaveRacingAReconnectStaysLeft)
{
    // Bounded: a few rounds of a reconnect falling due while the user leaves.
    for (int round = 0; round < 8; ++round)
    {
        const auto own = joinAndWait(("race" + std::to_string(round)).c_str());
        server.command({{"cmd", "drop"}, {"id", own}});
        ASSERT_TRUE(waitFor([&] {
            return engine->snapshot().status.startsWith(QuorvantaEngine::Status::reconnectingPrefix);
        }));
        {
            std::lock_guard<std::mutex> lock(engine->reconnectMutex);
            engine->reconnectAtNs = 1; // due now
        }
        std::thread reconnect([&] { engine->runDueReconnect(); });
        engine->leave();
        reconnect.join();
        engine->runDueReconnect();

        EXPECT_FALSE(engine->joined.load()) << "round " << round;
        EXPECT_EQ(engine->currentClient(), nullptr) << "round " << round;
        EXPECT_EQ(engine->snapshot().status, QuorvantaEngine::Status::idle) << "round " << round;
        // The server holds nothing of ours once the leave is through.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto asked = server.events->size();
        server.command({{"cmd", "rooms"}});
        const auto rooms = server.events->waitFor(isEvent("rooms"), asked);
        ASSERT_TRUE(rooms);
        EXPECT_FALSE(server.events->at(*rooms)["rooms"].contains("race" + std::to_string(round)))
            << "joined again after leaving, round " << round;
    }
}

TEST_F(RoomEventsTest, ALeaveWhileTheReconnectsJoinIsUnansweredStaysLeft)
{
    const auto own = joinAndWait("held");
    server.command({{"cmd", "drop"}, {"id", own}});
    ASSERT_TRUE(waitFor(
        [&] { return engine->snapshot().status.startsWith(QuorvantaEngine::Status::reconnectingPrefix); }));

    // The reconnect's "join-room" reaches the server and waits there for its answer.
    auto mark = server.events->size();
    server.command({{"cmd", "hold-joins"}, {"on", true}});
    ASSERT_TRUE(server.events->waitFor(
        [](const json& e) { return e.value("event", "") == "done" && e.value("cmd", "") == "hold-joins"; }, mark));
    mark = server.events->size();
    {
        std::lock_guard<std::mutex> lock(engine->reconnectMutex);
        engine->reconnectAtNs = 1; // due now
    }
    engine->runDueReconnect();
    const auto held = server.events->waitFor(isEvent("held"), mark);
    ASSERT_TRUE(held);
    const auto reconnected = server.events->at(*held).value("id", "");
    EXPECT_NE(reconnected, own);

    engine->leave();
    ASSERT_TRUE(server.events->waitFor(
        [&](const json& e) { return e.value("event", "") == "disconnect" && e.value("id", "") == reconnected; },
        *held));
    EXPECT_FALSE(engine->joined.load());
    EXPECT_EQ(engine->currentClient(), nullptr);
    EXPECT_EQ(engine->snapshot().status, QuorvantaEngine::Status::idle);

    // The late answer finds nobody: the leave closed the reconnect's client.
    mark = server.events->size();
    server.command({{"cmd", "hold-joins"}, {"on", false}});
    server.command({{"cmd", "rooms"}});
    const auto rooms = server.events->waitFor(isEvent("rooms"), mark);
    ASSERT_TRUE(rooms);
    EXPECT_FALSE(server.events->at(*rooms)["rooms"].contains("held"));
    for (std::size_t i = mark; i < server.events->size(); ++i)
        EXPECT_NE(server.events->at(i).value("event", ""), "joined");
    engine->runDueReconnect();
    EXPECT_EQ(engine->currentClient(), nullptr) << "a leave schedules no reconnect";
}

namespace
{

// True when another thread gets the peers lock within a while: the caller does not hold it.
// Someone else may hold it for a moment (the test's own polls), so it is tried again.
bool peersLockIsFree(QuorvantaEngine& engine)
{
    bool got = false;
    std::thread([&] {
        for (int i = 0; i < 200 && !got; ++i)
        {
            if (engine.peersMutex.try_lock())
            {
                engine.peersMutex.unlock();
                got = true;
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).join();
    return got;
}

// Stands in for the engine's logger and notes the lines written under the peers lock.
class LockProbeLogger : public juce::Logger
{
public:
    void watch(QuorvantaEngine& e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held.clear();
            lines.clear();
        }
        engine = &e;
        previous = juce::Logger::getCurrentLogger();
        juce::Logger::setCurrentLogger(this);
    }
    void restore() { juce::Logger::setCurrentLogger(previous); }

    std::vector<std::string> underLock() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

    int countContaining(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

private:
    void logMessage(const juce::String& message) override
    {
        const bool free = peersLockIsFree(*engine);
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message.toStdString());
        if (!free)
            held.push_back(message.toStdString());
    }

    QuorvantaEngine* engine = nullptr;
    juce::Logger* previous = nullptr;
    mutable std::mutex mutex; // guards held and lines
    std::vector<std::string> held;
    std::vector<std::string> lines;
};

struct LinkStepSeen
{
    QuorvantaEngine::LinkStep step;
    std::string memberId;
    bool lockFree;
};

const char* stepName(QuorvantaEngine::LinkStep step)
{
    switch (step)
    {
    case QuorvantaEngine::LinkStep::build:
        return "built ";
    case QuorvantaEngine::LinkStep::release:
        return "let go ";
    case QuorvantaEngine::LinkStep::call:
        return "called ";
    case QuorvantaEngine::LinkStep::assign:
        return "put into the encoder pool ";
    case QuorvantaEngine::LinkStep::ask:
        return "asked ";
    }
    return "";
}

// Notes every step of the engine's link seam with whether the peers lock was free then.
class LinkStepLog
{
public:
    void add(QuorvantaEngine::LinkStep step, const juce::String& id, bool free)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({step, id.toStdString(), free});
    }
    std::vector<LinkStepSeen> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::multiset<std::string> of(QuorvantaEngine::LinkStep step) const
    {
        std::multiset<std::string> ids;
        for (const auto& s : all())
            if (s.step == step)
                ids.insert(s.memberId);
        return ids;
    }
    // Every step taken with the peers lock free.
    void expectAllOutsideTheLock() const
    {
        for (const auto& s : all())
            EXPECT_TRUE(s.lockFree) << stepName(s.step) << s.memberId << " under the peers lock";
    }

private:
    mutable std::mutex mutex; // guards seen
    std::vector<LinkStepSeen> seen;
};

// The editor's setters, each away from its start-up value.
void runEverySetter(QuorvantaEngine& engine)
{
    engine.setTransport(juce::String::fromUTF8(quorvanta::kTransportUdpV2));
    engine.setQuality("low");
    engine.setReorderDepth(4);
    engine.setMeasuredInputLatencyMs(5.0);
    engine.setMidiBufferMs(10.0);
    engine.setRecordExecutive(true);
}

// A MIDI output that opens only once the member's link is being built (at least 500 ms, at
// most 5 s): a join that waits for the open cannot build before it ends.
class SlowClockOutputs final : public ClockOutputDevices
{
public:
    std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String&) override { return nullptr; }
    std::unique_ptr<ClockOutputDevice> openNamed(const juce::String&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        opening = true;
        changed.notify_all();
        const auto start = std::chrono::steady_clock::now();
        changed.wait_until(lock, start + std::chrono::seconds(5), [&] { return built; });
        changed.wait_until(lock, start + std::chrono::milliseconds(500), [] { return false; });
        opening = false;
        return std::make_unique<Silent>();
    }
    void waitUntilOpening()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return opening; });
    }
    // Told when the link is being built; true when the open was still going on.
    bool builtNow()
    {
        std::lock_guard<std::mutex> lock(mutex);
        built = true;
        changed.notify_all();
        return opening;
    }

private:
    struct Silent final : ClockOutputDevice
    {
        void sendNow(const std::uint8_t*, int) override {}
    };
    std::mutex mutex; // guards opening and built
    std::condition_variable changed;
    bool opening = false;
    bool built = false;
};

// Stands for the audio thread: takes the peers lock every millisecond and keeps the longest
// wait. A free lock counts as no wait, so a descheduled prober does not count as a holder.
class AudioThreadStandIn
{
public:
    explicit AudioThreadStandIn(QuorvantaEngine& engine)
        : thread([this, &engine] {
              while (!stop.load())
              {
                  if (engine.peersMutex.try_lock())
                      engine.peersMutex.unlock();
                  else
                  {
                      const auto t0 = Clock::now();
                      engine.peersMutex.lock();
                      const auto t1 = Clock::now();
                      engine.peersMutex.unlock();
                      const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
                      longest.store(std::max(longest.load(), ms));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~AudioThreadStandIn() { finish(); }
    double finish()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        return longest.load();
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<double> longest{0.0};
    std::thread thread;
};

} // namespace

TEST_F(RoomEventsTest, LinksAreBuiltAndLetGoOutsideThePeersLock)
{
    // The audio thread waits for the peers lock every block: building, starting or closing a
    // link takes milliseconds, so none of it may happen under that lock.
    std::mutex seenMutex;
    std::vector<LinkStepSeen> seen;
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        const bool free = peersLockIsFree(*engine);
        // Under the lock these would wait for this very thread: the check below fails instead.
        if (free && step == QuorvantaEngine::LinkStep::build && id == "leaver")
        {
            // The member leaves while its link is being made: the made link must not stay.
            std::lock_guard lock(engine->peersMutex);
            engine->peers.erase("leaver");
        }
        if (free && step == QuorvantaEngine::LinkStep::build && id == "meanwhile")
            // The setters run while the link is made, and find it not yet in the map.
            std::thread([&] { runEverySetter(*engine); }).join();
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back({step, id.toStdString(), free});
    };
    const auto own = joinAndWait("outside");

    send(own, "user-joined",
         json::array({"a", 0, 0, 3,
                      json::array({{{"socketId", "a"}},
                                   {{"socketId", "b"}, {"listener", true}},
                                   {{"socketId", own}},
                                   {{"socketId", "leaver"}}})}));
    send(own, "update-data", json::array({"a", {{"listener", true}, {"audioQuality", "hifi"}}}));
    send(own, "user-left", json::array({"b"}));
    send(own, "user-joined", json::array({"c", 0, 0, 3, json::array({{{"socketId", "a"}}, {{"socketId", "c"}}})}));
    settle(own, "s");
    EXPECT_EQ(linkIds(), (std::set<std::string>{"a", "c", "s"}));
    EXPECT_EQ(recordIds(), linkIds());

    send(own, "user-joined", json::array({"x", 0, 0, 2, json::array({{{"socketId", "meanwhile"}}})}));
    settle(own, "s2");
    {
        std::lock_guard lock(engine->peersMutex);
        ASSERT_EQ(engine->links.count("meanwhile"), 1u);
        EXPECT_TRUE(engine->links.at("meanwhile")->anyListener())
            << "a link made while we became a record executive does not know it";
    }
    engine->leave();

    std::lock_guard<std::mutex> lock(seenMutex);
    std::multiset<std::string> built, released;
    for (const auto& s : seen)
    {
        EXPECT_TRUE(s.lockFree) << stepName(s.step) << s.memberId << " under the peers lock";
        if (s.step == QuorvantaEngine::LinkStep::build)
            built.insert(s.memberId);
        else if (s.step == QuorvantaEngine::LinkStep::release)
            released.insert(s.memberId);
    }
    const std::multiset<std::string> all{"a", "b", "leaver", "c", "s", "meanwhile", "s2"};
    EXPECT_EQ(built, all);
    EXPECT_EQ(released, all) << "every link made is let go once, the unwanted one too";
}

TEST_F(RoomEventsTest, NoLineIsWrittenUnderThePeersLock)
{
    static LockProbeLogger probe; // outlives a late line from a closing link
    probe.watch(*engine);
    const auto own = joinAndWait("lines");
    send(own, "user-joined",
         json::array({"a", 0, 0, 3, json::array({{{"socketId", "a"}}, {{"socketId", "b"}, {"listener", true}}})}));
    send(own, "update-data", json::array({"a", {{"listener", true}, {"audioQuality", "hifi"}}}));
    send(own, "update-data", json::array({"b", {{"listener", false}}}));
    settle(own, "s");
    engine->runOnceASecond();
    // The setters' links log what they are told ("our transport -> ...").
    runEverySetter(*engine);
    engine->setRecordExecutive(false);
    send(own, "user-left", json::array({"a"}));
    settle(own, "s2");
    engine->leave();
    probe.restore();
    EXPECT_EQ(probe.underLock(), std::vector<std::string>{});
    for (const char* id : {"a", "b", "s"})
        EXPECT_EQ(probe.countContaining("[" + std::string(id) + "] our transport -> " + quorvanta::kTransportUdpV2), 1)
            << "the transport setter did not reach " << id;
}

TEST_F(RoomEventsTest, SettersDuringABuildMakeUpTheLinkOutsideThePeersLock)
{
    static LockProbeLogger probe; // outlives a late line from a closing link
    LinkStepLog steps;
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        const bool free = peersLockIsFree(*engine);
        if (free && step == QuorvantaEngine::LinkStep::build && id == "meanwhile")
            std::thread([&] { runEverySetter(*engine); }).join();
        steps.add(step, id, free);
    };
    probe.watch(*engine);
    const auto own = joinAndWait("makeup");
    send(own, "user-joined", json::array({"x", 0, 0, 2, json::array({{{"socketId", "meanwhile"}}})}));
    settle(own, "s");
    {
        std::lock_guard lock(engine->peersMutex);
        ASSERT_EQ(engine->links.count("meanwhile"), 1u);
        EXPECT_TRUE(engine->links.at("meanwhile")->anyListener()) << "the record executive setter was not made up";
    }
    engine->leave();
    probe.restore();

    EXPECT_EQ(probe.underLock(), std::vector<std::string>{});
    steps.expectAllOutsideTheLock();
    // Made up once: the setters found no link in the map, the make-up gave it their values.
    EXPECT_EQ(probe.countContaining(std::string("[meanwh] our transport -> ") + quorvanta::kTransportUdpV2), 1);
    EXPECT_EQ(probe.countContaining("[meanwh] we are a listener: link forced to Native RTP"), 1);
    EXPECT_GE(steps.of(QuorvantaEngine::LinkStep::call).count("meanwhile"), 1u);
}

TEST_F(RoomEventsTest, TheMasterClockReachesEveryLinkOutsideThePeersLock)
{
    LinkStepLog steps;
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        steps.add(step, id, peersLockIsFree(*engine));
    };
    const auto own = joinAndWait("clock");
    send(own, "user-joined",
         json::array({"a", 0, 0, 3, json::array({{{"socketId", "a"}}, {{"socketId", "b"}}})}));
    settle(own, "s");
    engine->setClockMaster(true);
    const std::multiset<std::string> before = steps.of(QuorvantaEngine::LinkStep::call);

    engine->pushMasterClock({4, 0.0, 0, 0}); // song position
    engine->pushMasterClock({1, 0.0, 0, 0}); // start
    for (int i = 0; i < 3; ++i)
        engine->pushMasterClock({3, 20.8 * i, 0, 0}); // clock
    engine->fanOutMasterClock();
    EXPECT_EQ(engine->masterClockFifo.waiting(), 0);
    engine->leave();

    steps.expectAllOutsideTheLock();
    auto sent = steps.of(QuorvantaEngine::LinkStep::call);
    for (const auto& id : before)
        sent.erase(sent.find(id));
    EXPECT_EQ(sent, (std::multiset<std::string>{"a", "a", "a", "a", "a", "b", "b", "b", "b", "b", "s", "s", "s", "s",
                                                "s"}))
        << "every event to every link";
}

TEST_F(RoomEventsTest, AQualityChangeReassignsThePoolOutsideThePeersLock)
{
    static LockProbeLogger probe; // outlives a late line from a closing link
    LinkStepLog steps;
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        steps.add(step, id, peersLockIsFree(*engine));
    };
    probe.watch(*engine);
    engine->makeEncoderPool(); // the engine thread's, which this test stands for
    const auto own = joinAndWait("pool");
    // A listener's link goes into the pool without waiting for its member's transport.
    send(own, "user-joined",
         json::array({"a", 0, 0, 3, json::array({{{"socketId", "a"}, {"listener", true}}, {{"socketId", "b"}}})}));
    settle(own, "s");
    engine->setQuality("low");
    ASSERT_TRUE(engine->poolDirty.exchange(false));
    engine->reassignPool();
    probe.restore();

    steps.expectAllOutsideTheLock();
    EXPECT_EQ(steps.of(QuorvantaEngine::LinkStep::assign), std::multiset<std::string>{"a"});
    ASSERT_EQ(engine->pool->buckets.size(), 1u);
    const auto& bucket = engine->pool->buckets.begin()->second;
    EXPECT_EQ(bucket.peers, std::set<std::string>{"a"});
    EXPECT_EQ(bucket.quality, "low");
    ASSERT_NE(bucket.sender, nullptr);
    EXPECT_TRUE(bucket.sender->isValid());
    EXPECT_EQ(probe.underLock(), std::vector<std::string>{});
    engine->leave();
}

TEST_F(RoomEventsTest, TheLinksAreAskedOutsideThePeersLock)
{
    // The editor's snapshot, the once-a-second alignment and the pool's re-assignment ask every
    // link for its figures; each answer takes the link's own lock and copies strings.
    std::mutex logMutex;
    LinkStepLog* log = nullptr; // the current asker's, under logMutex
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        const bool free = peersLockIsFree(*engine);
        std::lock_guard<std::mutex> lock(logMutex);
        if (log != nullptr)
            log->add(step, id, free);
    };
    engine->makeEncoderPool(); // the engine thread's, which this test stands for
    engine->setTransport(juce::String::fromUTF8(quorvanta::kTransportUdpV2));
    const auto own = joinAndWait("ask");
    // A listener's link is Native RTP at once; the others are ours and wait for their member's.
    send(own, "user-joined",
         json::array({"a", 0, 0, 3, json::array({{{"socketId", "a"}, {"listener", true}}, {{"socketId", "b"}}})}));
    settle(own, "s");

    QuorvantaEngine::Snapshot seen;
    const std::multiset<std::string> everyLink{"a", "b", "s"};
    const struct
    {
        const char* name;
        std::function<void()> run;
    } askers[] = {
        {"snapshot", [&] { seen = engine->snapshot(); }},
        {"once a second", [&] { engine->runOnceASecond(); }},
        {"pool re-assignment", [&] { engine->reassignPool(); }},
    };
    for (const auto& asker : askers)
    {
        SCOPED_TRACE(asker.name);
        LinkStepLog steps;
        {
            std::lock_guard<std::mutex> lock(logMutex);
            log = &steps;
        }
        asker.run();
        {
            std::lock_guard<std::mutex> lock(logMutex);
            log = nullptr;
        }
        steps.expectAllOutsideTheLock();
        EXPECT_EQ(steps.of(QuorvantaEngine::LinkStep::ask), everyLink);
    }

    // What was asked after the lock lands on its own member.
    ASSERT_EQ(seen.peers.size(), 3u);
    {
        std::lock_guard lock(engine->peersMutex);
        for (const auto& p : seen.peers)
        {
            SCOPED_TRACE(p.socketId.toStdString());
            const auto& link = *engine->links.at(p.socketId);
            EXPECT_EQ(p.transportLabel, QuorvantaEngine::shortTransportLabel(
                                            juce::String(link.effectiveTransportType())));
            EXPECT_EQ(p.audioQuality, engine->effectiveQualityFor(p.socketId, link));
        }
    }
    EXPECT_EQ(seen.peers[0].transportLabel, "RTP") << "the listener's link";
    EXPECT_EQ(seen.peers[1].transportLabel, "UDP v2");
    ASSERT_EQ(engine->pool->buckets.size(), 1u);
    EXPECT_EQ(engine->pool->buckets.begin()->second.peers, std::set<std::string>{"a"})
        << "only the link whose transport is known is placed";
    engine->leave();
}

TEST_F(RoomEventsTest, ASlowMidiOutputNeverHoldsTheAudioThreadDuringAJoin)
{
    auto slow = std::make_unique<SlowClockOutputs>();
    auto* const outputs = slow.get(); // the engine's from here on, and outlives the test's use
    engine->midiClock.replaceDevices(std::move(slow));
    std::atomic<bool> builtWhileOpening{false};
    engine->linkStepProbe = [&](QuorvantaEngine::LinkStep step, const juce::String& id) {
        if (step == QuorvantaEngine::LinkStep::build && id == "joiner")
            builtWhileOpening.store(outputs->builtNow());
    };
    const auto own = joinAndWait("slow-midi");
    AudioThreadStandIn audio(*engine);

    // The output is chosen on the message thread while a member joins on the network thread.
    std::thread chooser([&] { engine->setMidiClockOutput("Slow"); });
    outputs->waitUntilOpening();
    send(own, "user-joined", json::array({"x", 0, 0, 2, json::array({{{"socketId", "joiner"}}})}));
    chooser.join();
    EXPECT_TRUE(waitFor([&] { return linkIds().count("joiner") == 1; }));
    const double longestMs = audio.finish();
    engine->leave();

    EXPECT_TRUE(builtWhileOpening.load()) << "the join waited for the MIDI output to open";
    EXPECT_TRUE(engine->midiClock.outputOpen());
    // Each hold is microseconds; the bound only covers a holder descheduled on a loaded machine
    // (the processor bench gives the real figures). Waiting for the open, it was over 500 ms.
    EXPECT_LT(longestMs, 100.0) << "the audio thread waited that long for the peers lock";
}

TEST_F(RoomEventsTest, AHugeMemberListIsCappedAndNeverHoldsTheAudioThread)
{
    const auto own = joinAndWait("huge");

    // Stands for the audio thread: takes the peers lock every millisecond and notes how long it
    // waited when the lock was taken. A free lock counts as no wait, so a descheduled prober
    // does not count as a holder.
    std::atomic<bool> stop{false};
    double longestMs = 0.0;
    std::thread audio([&] {
        while (!stop.load())
        {
            if (engine->peersMutex.try_lock())
                engine->peersMutex.unlock();
            else
            {
                const auto t0 = Clock::now();
                engine->peersMutex.lock();
                const auto t1 = Clock::now();
                engine->peersMutex.unlock();
                longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    json members = json::array();
    for (int i = 0; i < 3000; ++i)
        members.push_back({{"socketId", "m" + std::to_string(i)}, {"name", "M" + std::to_string(i)}});
    send(own, "user-joined", json::array({"x", 0, 0, 3001, members}));
    EXPECT_TRUE(waitFor([&] { return linkIds().size() == 64; }));
    // A later list of newcomers finds the room full; a member already there is still updated.
    const json later =
        json::array({{{"socketId", "late1"}}, {{"socketId", "m0"}, {"name", "again"}}, {{"socketId", "late2"}}});
    send(own, "user-joined", json::array({"y", 0, 0, 3001, later}));
    EXPECT_TRUE(waitFor([&] { return countLines("room: 2 listed members refused, a room holds at most 64") == 1; }));
    stop.store(true);
    audio.join();

    EXPECT_EQ(countLines("room: 2936 listed members refused, a room holds at most 64"), 1);
    const auto ids = recordIds();
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(ids.count("m63"), 1u);
    EXPECT_EQ(ids.count("m64"), 0u);
    EXPECT_EQ(ids.count("late1"), 0u);
    EXPECT_EQ(linkIds(), ids);
    {
        std::lock_guard lock(engine->peersMutex);
        EXPECT_EQ(engine->peers.at("m0").name, "again");
    }
    // Each hold is microseconds; the tolerance only covers a holder descheduled on a loaded
    // machine (the benchmark gives the real figures). Made under the lock, the links held it
    // for over a second.
    EXPECT_LT(longestMs, 20.0) << "the audio thread waited that long for the peers lock";
}
