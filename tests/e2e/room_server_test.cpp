// Real stand-alone applications in rooms that a hand-made Socket.IO member shares with them:
// what one member says cannot keep the others apart, a refusal reaches the log, and quitting
// while a member leaves ends cleanly.

#include "e2e_session.h"
#include "raw_member.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;
using quorvanta::test::named;
using quorvanta::test::RawMember;

InstanceOptions member(const std::string& room, const std::string& name)
{
    InstanceOptions options;
    options.room = room;
    options.displayName = name;
    return options;
}

int portOf(const std::string& url)
{
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// A member whose name is a lone surrogate is in the room first, as a browser that cut a name
// inside an emoji puts it there: the applications that join after it still hear each other.
TEST(RoomServerWithStandalones, TwoApplicationsMeetBesideAMemberWithABrokenName)
{
    std::unique_ptr<RawMember> hand; // outlives the applications: none hears it leave while it quits
    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    hand = std::make_unique<RawMember>(portOf(session.signallingUrl()), RawMember::Reading::likeABrowser);
    auto& broken = *hand;
    ASSERT_TRUE(broken.connected());
    broken.send(quorvanta::test::event("set-data", R"({"name":"\ud800x"})"));
    broken.emit("join-room", json::array({"broken", 0, "", nullptr}));
    ASSERT_TRUE(broken.waitFor(named("user-joined")));

    auto* A = session.startInstance(member("broken", "A"));
    ASSERT_NE(A, nullptr) << session.error();
    auto* B = session.startInstance(member("broken", "B"));
    ASSERT_NE(B, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(A->inputPort(1), B->outputPort(1), 90s))
        << "B never heard A\nA: " << A->log() << "\nB: " << B->log();
    // Both took the broken member into the room as well.
    for (const auto* app : {A, B})
        EXPECT_NE(app->log().find("link " + broken.id + " transport="), std::string::npos) << app->log();
}

TEST(RoomServerWithStandalones, AnApplicationRefusedByAFullRoomLogsIt)
{
    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    const int port = portOf(session.signallingUrl());
    std::vector<std::unique_ptr<RawMember>> members;
    for (int i = 0; i < 64; ++i)
    {
        members.push_back(std::make_unique<RawMember>(port));
        ASSERT_TRUE(members.back()->connected()) << "member " << i + 1;
        members.back()->emit("join-room", json::array({"full", 0, "", nullptr}));
    }
    // Joins from different sockets may reach the server in another order: whoever made it 64,
    // the last member hears it.
    ASSERT_TRUE(members.back()->waitFor(named("user-joined", [](const json& args) { return args.at(3) == 64; })));

    auto* late = session.startInstance(member("full", "Late"));
    ASSERT_NE(late, nullptr) << session.error();
    EXPECT_TRUE(late->waitForLog("server: room-full", 60s)) << late->log();
    for (const auto& r : members.front()->events())
        EXPECT_TRUE(r.name != "user-joined" || r.args.at(3).get<int>() <= 64) << r.args.dump().substr(0, 200);
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The application is told to quit just as a member it is linked to leaves (the leave first, or
// the signal first), a few times over, each in a home of its own: its engine lets the link go on
// the signalling client's thread while the window closes. Every run ends with status 0, its
// engine shut down and the processor's state saved.
TEST(RoomServerWithStandalones, QuittingWhileAMemberLeavesEndsCleanlyWithTheStateSaved)
{
    Session session({true, 1, 1});
    REQUIRE_SESSION(session);
    const int port = portOf(session.signallingUrl());
    for (int run = 0; run < 10; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string room = "leaving-" + std::to_string(run);
        RawMember bob(port);
        ASSERT_TRUE(bob.connected());
        bob.emit("join-room", json::array({room, 0, "", nullptr}));
        ASSERT_TRUE(bob.waitFor(named("user-joined")));

        auto* app = session.startInstance(member(room, "Ann"));
        ASSERT_NE(app, nullptr) << session.error();
        ASSERT_TRUE(app->waitForLog("link " + bob.id + " transport=", 60s)) << app->log();

        // A second signal would end the application the hard way: the one that follows is 0.
        if (run % 2 == 0)
            bob.emit("leave-room", json::array());
        ASSERT_EQ(kill(app->pid(), SIGTERM), 0);
        if (run % 2 != 0)
            bob.emit("leave-room", json::array());
        const auto status = app->stop(0, 20s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0)
                                        << "\n" << app->output();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << app->output();
        EXPECT_NE(app->log().find("engine shutting down"), std::string::npos) << app->log();
        EXPECT_NE(readAll(app->settingsPath()).find("name=\"filterState\""), std::string::npos)
            << readAll(app->settingsPath());
    }
}

} // namespace
} // namespace quorvanta::e2e
