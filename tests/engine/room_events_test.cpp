// One engine in this process against the local server, which sends it crafted room events.

#include "engine_test_home.h"
#include "room_test_support.h"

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

    // Events of one client are handled in order: once this member shows, all before it were.
    void settle(const std::string& to, const std::string& sentinel)
    {
        send(to, "user-joined", json::array({"x", 0, 0, 1, json::array({{{"socketId", sentinel}}})}));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(engine->peersMutex);
            return engine->peers.count(juce::String(sentinel)) != 0;
        }));
    }

    std::set<std::string> recordIds()
    {
        std::lock_guard<std::mutex> lock(engine->peersMutex);
        std::set<std::string> ids;
        for (const auto& entry : engine->peers)
            ids.insert(entry.first.toStdString());
        return ids;
    }

    std::set<std::string> linkIds()
    {
        std::lock_guard<std::mutex> lock(engine->peersMutex);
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
    std::lock_guard<std::mutex> lock(engine->peersMutex);
    const auto& good = engine->peers.at("good");
    EXPECT_EQ(good.name, "G");
    EXPECT_EQ(good.clientId, "cg");
    EXPECT_TRUE(good.listener);
    EXPECT_EQ(engine->peers.at("plain").name, "(unnamed)");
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
    std::lock_guard<std::mutex> lock(engine->peersMutex);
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
        std::lock_guard<std::mutex> lock(engine->peersMutex);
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

    std::lock_guard<std::mutex> lock(engine->peersMutex);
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
