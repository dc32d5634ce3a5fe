// Rooms between processes: engines in child processes meet on the local signalling server.

#include "raw_member.h"
#include "room_test_support.h"

#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

using namespace roomtest;

namespace
{

bool inRoomWith(const json& state, std::size_t members)
{
    if (state.value("status", "") != "in room" || state["peers"].size() != members ||
        state["links"].size() != members)
        return false;
    // A round trip measured means the control channel is open and answering. It is counted in
    // whole milliseconds, so on loopback 0 is a measured one; -1 is none yet.
    for (const auto& peer : state["peers"])
        if (!peer.value("link", false) || peer.value("pingMs", -1.0) < 0.0)
            return false;
    return true;
}

std::set<std::string> peerIds(const json& state)
{
    std::set<std::string> ids;
    for (const auto& peer : state["peers"])
        ids.insert(peer.value("socketId", ""));
    return ids;
}

const json* peerWithClient(const json& state, const std::string& clientId)
{
    for (const auto& peer : state["peers"])
        if (peer.value("clientId", "") == clientId)
            return &peer;
    return nullptr;
}

// Lines of the engine log that say which role the link to a member took.
int roleLines(const std::string& log, const std::string& memberId, const char* role)
{
    const std::string needle = "[rtc] [" + memberId.substr(0, 6) + "] " + role;
    int count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

constexpr const char* offers = "offerer: creating 'control-channel'";
constexpr const char* answers = "answerer: waiting for the offer";

} // namespace

class RoomProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(server.start());
    }

    EngineHost& host(const std::string& name, std::vector<std::string> args = {})
    {
        homes.push_back(std::make_unique<Home>(server.url()));
        hosts.push_back(std::make_unique<EngineHost>(homes.back()->path, homes.back()->config, std::move(args)));
        names[hosts.back().get()] = name;
        return *hosts.back();
    }

    void join(EngineHost& h, const std::string& room, int security = 0, const std::string& password = "")
    {
        h.send({{"cmd", "join"}, {"room", room}, {"name", names[&h]}, {"security", security}, {"password", password}});
    }

    // Sockets of one client id never overlap in time on the server.
    void expectOneClientAtATime(const std::string& clientId)
    {
        // The server's report of the client's data may still be on its way through its stdout.
        EXPECT_TRUE(server.events->waitFor([&](const json& e) {
            return e.value("event", "") == "set-data" && e.contains("data") && e["data"].is_object() &&
                   e["data"].value("clientId", "") == clientId;
        }));
        std::map<std::string, std::string> clientOf;
        for (const auto& e : server.events->all())
            if (e.value("event", "") == "set-data" && e["data"].contains("clientId"))
                clientOf[e.value("id", "")] = e["data"].value("clientId", "");
        int open = 0;
        int most = 0;
        std::set<std::string> connected;
        for (const auto& e : server.events->all())
        {
            const auto id = e.value("id", "");
            if (clientOf[id] != clientId)
                continue;
            if (e.value("event", "") == "set-data" && connected.insert(id).second)
                most = std::max(most, ++open);
            else if (e.value("event", "") == "disconnect" && connected.count(id) != 0)
                --open;
        }
        EXPECT_EQ(most, 1) << "client " << clientId << " had concurrent connections";
    }

    // Tells the host to quit and waits until it has ended; an end by a signal or with a status
    // other than 0 fails the test. Returns its log.
    std::string quit(EngineHost& h)
    {
        const auto path = h.logPath();
        for (auto it = hosts.begin(); it != hosts.end(); ++it)
            if (it->get() == &h)
            {
                hosts.erase(it);
                break;
            }
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // A hand-made member in the room.
    quorvanta::test::RawMember& rawMember(
        quorvanta::test::RawMember::Reading how = quorvanta::test::RawMember::Reading::strict)
    {
        raw.push_back(std::make_unique<quorvanta::test::RawMember>(server.port, how));
        return *raw.back();
    }

    // Declared before the hosts, whose engines talk to it.
    RoomServer server;
    // Before the hosts too: an engine hears no member leave while its process ends.
    std::vector<std::unique_ptr<quorvanta::test::RawMember>> raw;
    std::vector<std::unique_ptr<Home>> homes;
    std::vector<std::unique_ptr<EngineHost>> hosts;
    std::map<const EngineHost*, std::string> names;
};

TEST_F(RoomProcessTest, ThreeEnginesLinkPairwiseShareDataAndKeepSettingsAcrossALeave)
{
    auto& a = host("Ann");
    auto& b = host("Bob");
    auto& c = host("Cid");
    join(a, "trio");
    ASSERT_TRUE(a.waitState([](const json& s) { return s.value("status", "") == "in room"; }));
    join(b, "trio");
    ASSERT_TRUE(b.waitState([](const json& s) { return inRoomWith(s, 1); }));
    join(c, "trio");
    std::map<EngineHost*, json> state;
    for (auto* h : {&a, &b, &c})
    {
        const auto s = h->waitState([](const json& st) { return inRoomWith(st, 2); });
        ASSERT_TRUE(s && inRoomWith(*s, 2)) << names[h] << ": " << (s ? s->dump() : "no state");
        state[h] = *s;
    }
    const auto idA = state[&a].value("socketId", "");
    const auto idB = state[&b].value("socketId", "");
    const auto idC = state[&c].value("socketId", "");

    // Those already in the room offer; the newcomer answers. One link per pair, one role each.
    struct Role
    {
        EngineHost* at;
        std::string member;
        const char* role;
    };
    const Role roles[] = {{&a, idB, offers},  {&a, idC, offers},  {&b, idA, answers},
                          {&b, idC, offers},  {&c, idA, answers}, {&c, idB, answers}};
    for (const auto& r : roles)
    {
        const auto log = r.at->readLog();
        EXPECT_EQ(roleLines(log, r.member, r.role), 1) << names[r.at] << " to " << r.member << " as " << r.role;
        EXPECT_EQ(roleLines(log, r.member, r.role == offers ? answers : offers), 0) << names[r.at];
    }

    // A change of one member's data reaches the others.
    b.send({{"cmd", "quality"}, {"quality", "lossless"}});
    for (auto* h : {&a, &c})
        EXPECT_TRUE(h->waitState([&](const json& s) {
            for (const auto& p : s["peers"])
                if (p.value("socketId", "") == idB)
                    return p.value("audioQuality", "") == "lossless";
            return false;
        })) << names[h];

    // Ann sets Cid's gain; Cid leaves and comes back as a new socket with the same client id.
    const auto clientC = c.clientId();
    a.send({{"cmd", "gain"}, {"clientId", clientC}, {"gain", 0.25}});
    // Ann's own commands and the server's news of a leave reach her engine on separate paths:
    // Cid leaves once she shows the gain, as a user sets it on a member still listed.
    EXPECT_TRUE(a.waitState(
        [&](const json& s)
        {
            const auto* cid = peerWithClient(s, clientC);
            return cid != nullptr && cid->value("gain", 0.0f) == 0.25f;
        }));
    c.send({{"cmd", "leave"}});
    for (auto* h : {&a, &b})
    {
        const auto s = h->waitState([&](const json& st) { return inRoomWith(st, 1) && peerIds(st).count(idC) == 0; });
        EXPECT_TRUE(s && inRoomWith(*s, 1) && peerIds(*s).count(idC) == 0) << names[h] << ": " << (s ? s->dump() : "");
    }
    join(c, "trio");
    const auto back = a.waitState([&](const json& s) { return inRoomWith(s, 2) && peerWithClient(s, clientC); });
    ASSERT_TRUE(back && inRoomWith(*back, 2));
    const auto* returned = peerWithClient(*back, clientC);
    ASSERT_NE(returned, nullptr);
    EXPECT_NE(returned->value("socketId", ""), idC);
    EXPECT_FLOAT_EQ(returned->value("gain", 0.0f), 0.25f);
    EXPECT_NE(a.readLog().find("restored settings for Cid (" + clientC + ")"), std::string::npos);
}

TEST_F(RoomProcessTest, ADroppedClientReconnectsOnceAndTheRoomRelinks)
{
    auto& a = host("Ann");
    auto& b = host("Bob");
    auto& c = host("Cid");
    for (auto* h : {&a, &b, &c})
    {
        join(*h, "drop");
        ASSERT_TRUE(h->waitState([](const json& s) { return s.value("status", "") == "in room"; }));
    }
    std::string oldB;
    for (auto* h : {&a, &b, &c})
    {
        const auto s = h->waitState([](const json& st) { return inRoomWith(st, 2); });
        ASSERT_TRUE(s && inRoomWith(*s, 2)) << names[h] << ": " << (s ? s->dump() : "no state");
        if (h == &b)
            oldB = s->value("socketId", "");
    }

    const auto mark = b.out.size();
    server.command({{"cmd", "drop"}, {"id", oldB}});
    const auto dropped = b.waitStatus("reconnecting (1)", mark);
    ASSERT_TRUE(dropped);
    const auto connecting = b.waitStatus("connecting", *dropped);
    ASSERT_TRUE(connecting);
    const double hold = b.out.at(*connecting).value("atMs", 0.0) - b.out.at(*dropped).value("atMs", 0.0);
    EXPECT_GE(hold, 950.0);
    EXPECT_LT(hold, 1900.0) << "the first drop must wait 1 s, not the second step's 2 s";

    std::string newB;
    for (auto* h : {&a, &b, &c})
    {
        const auto s = h->waitState([&](const json& st) { return inRoomWith(st, 2) && peerIds(st).count(oldB) == 0; });
        ASSERT_TRUE(s && inRoomWith(*s, 2) && peerIds(*s).count(oldB) == 0) << names[h] << ": " << (s ? s->dump() : "");
        if (h == &b)
            newB = s->value("socketId", "");
    }
    EXPECT_NE(newB, oldB);
    // The drop was one end of one client: one attempt, however many ways it was reported.
    for (const auto& [status, at] : b.statuses())
        EXPECT_NE(status, "reconnecting (2)");
    expectOneClientAtATime(b.clientId());
}

TEST_F(RoomProcessTest, AKilledServerIsRetriedOnTheScheduleWithOneClientAtATime)
{
    auto& a = host("Ann");
    join(a, "alone");
    ASSERT_TRUE(a.waitState([](const json& s) { return s.value("status", "") == "in room"; }));
    const int port = server.port;
    const auto mark = a.out.size();
    server.stop();

    // Attempts 1..4 hold 1, 2, 4 and 8 s before they connect again.
    const double holds[] = {1000, 2000, 4000, 8000};
    std::size_t from = mark;
    for (int attempt = 1; attempt <= 4; ++attempt)
    {
        const auto waiting = a.waitStatus("reconnecting (" + std::to_string(attempt) + ")", from);
        ASSERT_TRUE(waiting) << "attempt " << attempt;
        if (attempt == 4)
        {
            ASSERT_TRUE(server.start(port)); // back before the fourth hold ends
        }
        const auto connecting = a.waitStatus("connecting", *waiting);
        ASSERT_TRUE(connecting) << "attempt " << attempt;
        const double held = a.out.at(*connecting).value("atMs", 0.0) - a.out.at(*waiting).value("atMs", 0.0);
        EXPECT_GE(held, holds[attempt - 1] - 50.0) << "attempt " << attempt;
        EXPECT_LT(held, holds[attempt - 1] + 1500.0) << "attempt " << attempt;
        from = *connecting;
    }
    ASSERT_TRUE(a.waitStatus("in room", from));
    expectOneClientAtATime(a.clientId());
}

struct AdmissionCase
{
    const char* label;
    int security;
    const char* password;     // of the asker's join
    const char* finalStatus;  // what the asker shows
};

class AdmissionTest : public RoomProcessTest, public ::testing::WithParamInterface<AdmissionCase>
{
};

TEST_P(AdmissionTest, PasswordRoomsAnswerTheAsker)
{
    const auto& p = GetParam();
    auto& owner = host("Owner");
    auto& asker = host("Asker");
    join(owner, "guarded", p.security, "secret");
    ASSERT_TRUE(owner.waitState([](const json& s) { return s.value("status", "") == "in room"; }));
    join(asker, "guarded", p.security, p.password);
    ASSERT_TRUE(asker.waitStatus(p.finalStatus)) << p.label;
    const auto s = asker.waitState([](const json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->value("joined", false)) << "a refusal leaves the engine joined";
    if (std::string(p.finalStatus) == "in room")
        EXPECT_TRUE(asker.waitState([](const json& st) { return inRoomWith(st, 1); }));
    else
        EXPECT_TRUE(s->value("peers", json::array()).empty());
}

INSTANTIATE_TEST_SUITE_P(Rooms, AdmissionTest,
                         ::testing::Values(AdmissionCase{"no password", 1, "", "this room needs a password"},
                                           AdmissionCase{"wrong password", 1, "guess", "wrong password"},
                                           AdmissionCase{"right password", 1, "secret", "in room"}),
                         [](const ::testing::TestParamInfo<AdmissionCase>& param) {
                             std::string name = param.param.label;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(RoomProcessTest, RsvpRoomLetsTheAskerInWithItsToken)
{
    auto& owner = host("Owner");
    auto& asker = host("Asker");
    join(owner, "rsvp", 2);
    ASSERT_TRUE(owner.waitState([](const json& s) { return s.value("status", "") == "in room"; }));

    join(asker, "rsvp", 2);
    ASSERT_TRUE(asker.waitStatus("waiting to be let in (RSVP)"));
    auto mark = asker.out.size();
    join(asker, "rsvp", 2);
    ASSERT_TRUE(asker.waitStatus("already waiting (RSVP)", mark));

    const auto s = asker.waitState([](const json& st) { return !st.value("socketId", "").empty(); });
    ASSERT_TRUE(s);
    mark = asker.out.size();
    server.command({{"cmd", "accept"}, {"room", "rsvp"}, {"id", s->value("socketId", "")}});
    ASSERT_TRUE(asker.waitStatus("RSVP accepted, joining", mark));
    EXPECT_TRUE(asker.waitState([](const json& st) { return inRoomWith(st, 1); }));
    EXPECT_TRUE(owner.waitState([](const json& st) { return inRoomWith(st, 1); }));
    EXPECT_NE(asker.readLog().find("join-room 'rsvp' security=RSVP  (with RSVP token)"), std::string::npos);
}

TEST_F(RoomProcessTest, AConnectionRefusedAtOnceIsRetried)
{
    // Refused before the engine could have marked itself joined, if it did that last.
    server.command({{"cmd", "refuse"}, {"on", true}});
    ASSERT_TRUE(server.events->waitFor([](const json& e) { return e.value("cmd", "") == "refuse"; }));
    auto& a = host("Ann");
    join(a, "refused");
    ASSERT_TRUE(a.waitStatus("reconnecting (1)"));
    server.command({{"cmd", "refuse"}, {"on", false}});
    EXPECT_TRUE(a.waitStatus("in room"));
    for (const auto& [status, at] : a.statuses())
        EXPECT_NE(status.rfind("disconnected: ", 0), 0u) << status;
}

namespace
{

using quorvanta::test::named;
using quorvanta::test::RawMember;

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// In the room with one linked member whose link answers pings, besides others without links.
bool linkedTo(const json& state, const std::string& memberId)
{
    if (state.value("status", "") != "in room")
        return false;
    for (const auto& peer : state["peers"])
        if (peer.value("socketId", "") == memberId)
            return peer.value("link", false) && peer.value("pingMs", -1.0) >= 0.0;
    return false;
}

const json* peerWithId(const json& state, const std::string& id)
{
    for (const auto& peer : state["peers"])
        if (peer.value("socketId", "") == id)
            return &peer;
    return nullptr;
}

} // namespace

// A member whose name holds a lone surrogate (a hand-made client, or a browser that cut a name
// inside an emoji) is in the room first: engines that join after it still meet each other.
TEST_F(RoomProcessTest, AMemberWithABrokenNameKeepsNobodyApart)
{
    auto& broken = rawMember(RawMember::Reading::likeABrowser);
    ASSERT_TRUE(broken.connected());
    broken.send(quorvanta::test::event("set-data", R"({"name":"\ud800x"})"));
    broken.emit("join-room", json::array({"broken", 0, "", nullptr}));
    ASSERT_TRUE(broken.waitFor(named("user-joined")));

    auto& a = host("Ann");
    auto& b = host("Bob");
    join(a, "broken");
    ASSERT_TRUE(a.waitState([](const json& s) { return s.value("status", "") == "in room"; }));
    join(b, "broken");
    const auto sb = b.waitState([](const json& s) { return s.value("status", "") == "in room"; });
    ASSERT_TRUE(sb && sb->value("status", "") == "in room") << (sb ? sb->dump() : "no state");
    const auto idB = sb->value("socketId", "");
    const auto sa = a.waitState([&](const json& s) { return linkedTo(s, idB); });
    ASSERT_TRUE(sa && linkedTo(*sa, idB)) << (sa ? sa->dump() : "no state");
    const auto idA = sa->value("socketId", "");
    const auto linked = b.waitState([&](const json& s) { return linkedTo(s, idA); });
    ASSERT_TRUE(linked && linkedTo(*linked, idA)) << (linked ? linked->dump() : "no state");
    for (const auto* s : {&*sa, &*linked})
    {
        const auto* shown = peerWithId(*s, broken.id);
        ASSERT_NE(shown, nullptr) << s->dump();
        EXPECT_EQ(shown->value("name", ""), kReplacement + "x");
    }
}

// What an engine says of itself on connecting reaches a browser in the room key by key.
TEST_F(RoomProcessTest, TheConnectingEnginesDataReachesTheOthersWhole)
{
    auto& browser = rawMember();
    ASSERT_TRUE(browser.connected());
    browser.emit("join-room", json::array({"kinds", 0, "", nullptr}));
    ASSERT_TRUE(browser.waitFor(named("user-joined")));
    auto& a = host("Ann");
    join(a, "kinds");
    const auto s = a.waitState([](const json& st) { return st.value("status", "") == "in room"; });
    ASSERT_TRUE(s && s->value("status", "") == "in room");
    const auto id = s->value("socketId", "");
    const auto at = browser.waitFor(named("user-joined", [&](const json& args) { return args.at(0) == id; }));
    ASSERT_TRUE(at);
    const auto args = browser.events()[*at].args;
    const json* entry = nullptr;
    for (const auto& m : args.at(4))
        if (m.value("socketId", "") == id)
            entry = &m;
    ASSERT_NE(entry, nullptr) << args.dump();
    EXPECT_EQ(args.at(2), *entry) << "the joiner's own object";

    const json expected = {
        {"socketId", id},
        {"name", "Ann"},
        {"listener", false},
        {"audioQuality", "high"},
        {"hasUnifiedPlan", true},
        {"hasTransceiver", true},
        {"client", "plugin"},
        {"clientFormat", "vst3"},
        {"clientId", a.clientId()},
        {"supportedTransports", quorvanta::supportedTransports()},
    };
    for (const auto& [key, value] : expected.items())
    {
        SCOPED_TRACE(key);
        ASSERT_TRUE(entry->contains(key));
        EXPECT_EQ(entry->at(key), value);
    }
    EXPECT_EQ(entry->size(), expected.size()) << entry->dump();
}

// A refused join is answered, and the engine logs the answer; it stays connected, in no room.
TEST_F(RoomProcessTest, AFullRoomAndAnEmptyRoomNameAreAnsweredAndLogged)
{
    std::vector<std::unique_ptr<RawMember>> members;
    for (int i = 0; i < 64; ++i)
    {
        members.push_back(std::make_unique<RawMember>(server.port));
        ASSERT_TRUE(members.back()->connected()) << "member " << i + 1;
        members.back()->emit("join-room", json::array({"full", 0, "", nullptr}));
    }
    // Joins from different sockets may reach the server in another order: whoever made it 64,
    // the last member hears it.
    ASSERT_TRUE(members.back()->waitFor(named("user-joined", [](const json& args) { return args.at(3) == 64; })));

    // And a raw member hears the same answer.
    RawMember outsider(server.port);
    ASSERT_TRUE(outsider.connected());
    outsider.emit("join-room", json::array({"full", 0, "", nullptr}));
    const auto told = outsider.waitFor(named("broadcast-message"));
    ASSERT_TRUE(told);
    EXPECT_EQ(outsider.events()[*told].args, json::array({"full", {{"message", "room-full"}}}));
    outsider.emit("join-room", json::array({"", 0, "", nullptr}));
    const auto refused = outsider.waitFor(named("broadcast-message"), *told + 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(outsider.events()[*refused].args, json::array({nullptr, {{"message", "join-refused"}}}));

    struct Refusal
    {
        const char* name;
        const char* room;
        const char* line;
    };
    for (const auto& r : {Refusal{"Late", "full", "server: room-full"}, Refusal{"Lost", "", "server: join-refused"}})
    {
        SCOPED_TRACE(r.line);
        auto& h = host(r.name);
        join(h, r.room);
        EXPECT_TRUE(h.waitForLog(r.line));
        const auto s = h.waitState([](const json&) { return true; });
        ASSERT_TRUE(s);
        EXPECT_EQ(s->value("status", ""), "connected");
        EXPECT_TRUE(s->value("peers", json::array()).empty());
    }
}

namespace
{

// What happens to Ann's room while she quits; each reaches her on the signalling client's
// thread, where the handler holds the step until she has quit.
enum class RoomEvent
{
    memberJoins,          // her link to the newcomer is being built
    memberLeaves,         // the member says goodbye; she lets its link go
    serverSaysMemberLeft, // the server's word alone
    ownSocketDrops        // her cleanup of every member before the reconnect
};

struct ExitCase
{
    const char* label;
    const char* heldStep;
    RoomEvent event;
};

bool hasLinkTo(const json& state, const std::string& memberId)
{
    for (const auto& peer : state["peers"])
        if (peer.value("socketId", "") == memberId)
            return peer.value("link", false);
    return false;
}

} // namespace

class ExitDuringRoomEventTest : public RoomProcessTest, public ::testing::WithParamInterface<ExitCase>
{
};

// The engine host lets its engine go and returns from main while a room handler is half-way:
// the engine must be gone, cleanly and by main, before main returns.
TEST_P(ExitDuringRoomEventTest, TheEngineIsDestroyedByItsOwnerBeforeMainReturns)
{
    const auto& p = GetParam();
    auto& ann = host("Ann", {"--hold", p.heldStep});
    join(ann, "exits");
    const auto in = ann.waitState([](const json& s) { return s.value("status", "") == "in room"; });
    ASSERT_TRUE(in && in->value("status", "") == "in room");
    const auto annId = in->value("socketId", "");

    auto& bob = rawMember();
    ASSERT_TRUE(bob.connected());
    bob.emit("join-room", json::array({"exits", 0, "", nullptr}));
    if (p.event != RoomEvent::memberJoins)
    {
        ASSERT_TRUE(ann.waitState([&](const json& s) { return hasLinkTo(s, bob.id); }));
        if (p.event == RoomEvent::memberLeaves)
            bob.emit("leave-room", json::array());
        else if (p.event == RoomEvent::serverSaysMemberLeft)
            server.command({{"cmd", "emit"}, {"id", annId}, {"event", "user-left"}, {"args", json::array({bob.id})}});
        else
            server.command({{"cmd", "drop"}, {"id", annId}});
    }
    const auto held = ann.out.waitFor(isEvent("held"));
    ASSERT_TRUE(held) << p.label;
    EXPECT_EQ(ann.out.at(*held).value("member", ""), bob.id);

    const auto log = quit(ann);
    EXPECT_NE(log.find("engine shutting down"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitDuringRoomEventTest,
    ::testing::Values(ExitCase{"while a link is built", "build", RoomEvent::memberJoins},
                      ExitCase{"while a departed member is let go", "release", RoomEvent::memberLeaves},
                      ExitCase{"while a member the server says left is let go", "release",
                               RoomEvent::serverSaysMemberLeft},
                      ExitCase{"while the own socket drops", "release", RoomEvent::ownSocketDrops}),
    [](const ::testing::TestParamInfo<ExitCase>& param) {
        std::string name = param.param.label;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });
