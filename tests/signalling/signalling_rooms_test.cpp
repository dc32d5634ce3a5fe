// The local signalling server's rooms against members that send what no client should:
// arguments nested thousands of levels deep, binary attachments, huge texts and wrong
// types, for every event a client sends. Raw Socket.IO over a WebSocket, so that the test
// can send packets the project's own client never writes.

#include "node_process.h"
#include "raw_member.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using quorvanta::test::event;
using quorvanta::test::Frame;
using quorvanta::test::named;
using quorvanta::test::NodeProcess;
using quorvanta::test::RawMember;
using quorvanta::test::text;

namespace
{

// A binary event carrying one attachment at the place of the placeholder, and the attachment.
std::vector<Frame> binaryEvent(const std::string& name, const std::string& argsWithPlaceholder)
{
    // The text frame starts with Engine.IO type 4 (message) and Socket.IO type 5 (binary event),
    // then "1-", which announces one attachment. The binary frame that follows is that attachment.
    // A Socket.IO parser holds the event until the attachment arrives, then puts it wherever a
    // placeholder with num 0 stands in the arguments.
    return {text("451-[\"" + name + "\"," + argsWithPlaceholder + "]"), {true, "\x01\x02\x03"}};
}

// The placeholder refers to attachment 0, the only one binaryEvent sends. Wherever a case puts it
// in its JSON text, the server's parser puts the three-byte attachment at that spot.
const std::string kPlaceholder = R"({"_placeholder":true,"num":0})";

// Wraps inner in levels brackets on each side. For example, nestedArrays(3) gives "[[[1]]]", and
// nestedArrays(2, kPlaceholder) puts the placeholder two arrays deep.
std::string nestedArrays(std::size_t levels, const std::string& inner = "1")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Builds levels objects, each under the key "a". For example, nestedObjects(2) gives
// {"a":{"a":1}}: the opening of every level is written first, then 1, then all the closing braces.
std::string nestedObjects(std::size_t levels)
{
    std::string out;
    for (std::size_t i = 0; i < levels; ++i)
        out += "{\"a\":";
    out += "1";
    out += std::string(levels, '}');
    return out;
}

// The JSON string literal of s, quotes and escapes included, so any text goes on the wire as one
// string argument. For example, quoted("ab") gives "ab" with its double quotes.
std::string quoted(const std::string& s)
{
    return json(s).dump();
}

// The bound counts UTF-8 bytes, not characters: a 256-byte limit holds 128 two-byte characters.
bool isTextOf(const json& value, std::size_t most)
{
    return value.is_string() && value.get_ref<const std::string&>().size() <= most;
}

// What a member object may hold: the member keys with their types, and its socket id.
bool isFlatMember(const json& member)
{
    // The check rejects an object as soon as one key is unknown or has the wrong type. An empty
    // object passes, because the loop never runs.
    if (!member.is_object())
        return false;
    // Keys that must hold booleans.
    const std::set<std::string> flags = {"listener", "hasUnifiedPlan", "hasTransceiver"};
    // Keys that must hold strings of at most 256 bytes. The next line's check therefore rejects
    // the 257-byte texts that the cases below send.
    const std::set<std::string> texts = {"socketId", "name", "audioQuality", "clientId", "client", "clientFormat"};
    for (const auto& [key, value] : member.items())
    {
        // ok stays false for any key found in neither set, so a stray key such as rtcVersion fails
        // the member.
        bool ok = (flags.count(key) != 0 && value.is_boolean()) || (texts.count(key) != 0 && isTextOf(value, 256));
        // supportedTransports matches neither set. Its own check replaces ok: an array of at most
        // 16 strings, each at most 64 bytes. A nested array, a number or an object fails it.
        if (key == "supportedTransports")
            ok = value.is_array() && value.size() <= 16 &&
                 std::all_of(value.begin(), value.end(), [](const json& t) { return isTextOf(t, 64); });
        if (!ok)
            return false;
    }
    return true;
}

// Each test gets its own server process, started in SetUp and killed when the NodeProcess member
// is destroyed. Rooms and members therefore never carry over from one test to another.
class SignallingRoomsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = quorvanta::test::nodeUnavailable();
        // GTEST_SKIP reports the test as skipped rather than failed when node or the packages are
        // absent.
        if (!why.empty())
            GTEST_SKIP() << why;
        std::string error;
        // With port 0 the server picks a free port and prints it. Tests can therefore run side by
        // side without clashing.
        ASSERT_TRUE(server.start({quorvanta::test::sourcePath("tools/signalling-server/server.js"), "--test", "--port",
                                  "0"},
                                 error))
            << error;
        // waitForLine blocks until such a line appears or waitLimit runs out. In the second case
        // the optional is empty and the next assertion fails.
        const auto line = server.waitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; });
        ASSERT_TRUE(line) << "the signalling server did not start";
        // "listening " is 10 characters long, so the port starts right after it. For example, the
        // line "listening 45123" gives port 45123.
        port = std::stoi(server.lines()[*line].substr(10));
    }

    // A member in room, once the server has let it in.
    std::unique_ptr<RawMember> member(const std::string& room)
    {
        // member() returns a member only once the server has seen it join. Callers check for
        // nullptr with ASSERT_TRUE.
        auto m = std::make_unique<RawMember>(port);
        // connected() is true once the "40{" packet has given an id. It is false if the socket
        // closed first or waitLimit ran out.
        if (!m->connected())
            return nullptr;
        // The four arguments are the room, security mode 0, an empty password and a null token.
        // WhatEnginesSendStillPasses shows a null token is accepted.
        m->emit("join-room", json::array({room, 0, "", nullptr}));
        const std::string id = m->id;
        // Other members' user-joined events may arrive too. Only the one whose first argument is
        // this member's own id shows that it is in the room.
        if (!m->waitFor(named("user-joined", [id](const json& a) { return a.at(0) == id; })))
            return nullptr;
        return m;
    }

    // Lines the server printed for events of the given kind.
    std::vector<json> serverEvents(const std::string& kind)
    {
        // Parsing with exceptions turned off marks non-JSON lines, such as the "listening" line,
        // as discarded instead of throwing.
        std::vector<json> out;
        for (const auto& l : server.lines())
        {
            const json j = json::parse(l, nullptr, false);
            // value() gives "" for an object without "event", so such lines never match a kind.
            if (!j.is_discarded() && j.is_object() && j.value("event", "") == kind)
                out.push_back(j);
        }
        return out;
    }

    // Builds the frames a hostile member sends, given its own id and its fellow member's.
    using Attack = std::function<std::vector<Frame>(const std::string& self, const std::string& other)>;
    // One hostile input.
    struct Case
    {
        // Shown by SCOPED_TRACE, so a failure names the case.
        const char* name;
        // Called with both members' ids, so a case can aim a signal at the fellow.
        Attack frames;
        bool closesTheSender = false; // refused by the parser or the size cap, not by the room
    };

    // Every case in a room of its own: a hostile member and a fellow. The fellow gets nothing
    // from the hostile member until its marker (or its departure, when the server closed it);
    // then a newcomer joins, gets a plain member list, and its signal reaches the fellow.
    void expectRefusedAndRoomServes(const std::vector<Case>& cases)
    {
        // Counts the cases, so each case gets a fresh room (room-1, room-2, ...) and a distinct
        // marker text.
        int n = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string room = "room-" + std::to_string(++n);
            auto hostile = member(room);
            ASSERT_TRUE(hostile);
            auto fellow = member(room);
            ASSERT_TRUE(fellow);
            const std::string hostileId = hostile->id;
            // The fellow's own user-joined, and anything earlier, lies before from. Only events
            // that came after the hostile frames are looked at.
            const auto from = fellow->events().size();

            for (const auto& frame : c.frames(hostile->id, fellow->id))
                hostile->send(frame);
            const std::string marker = "marker " + std::to_string(n);
            // A valid set-data sent after the hostile frames on the same connection. Once the
            // fellow hears it, anything the hostile frames made the server relay would already lie
            // between from and that event.
            hostile->emit("set-data", json::array({{{"name", marker}}}));

            const auto end = fellow->waitFor(
                [&](const RawMember::Received& r) {
                    // update-data carries the sender's id and then its data, so the data is at(1).
                    // user-left carries the id of the one who left at(0).
                    return !r.binary && ((r.name == "update-data" && r.args.at(1).value("name", "") == marker) ||
                                         (r.name == "user-left" && r.args.at(0) == hostileId));
                },
                from);
            ASSERT_TRUE(end) << "the fellow member heard neither the marker nor a departure";
            const auto got = fellow->events();
            // When the parser or the size cap closes the hostile socket, its marker is never read.
            // The fellow hears a departure instead.
            EXPECT_EQ(got[*end].name, c.closesTheSender ? "user-left" : "update-data");
            // Every event before the stopping one came from the hostile frames, and each of them
            // is reported as a failure.
            for (auto i = from; i < *end; ++i)
                ADD_FAILURE() << "relayed to the fellow member: "
                              << (got[i].binary ? std::string("a binary event")
                                                : got[i].name + " " + got[i].args.dump().substr(0, 200));

            // A fresh member joins afterwards to show that the room still works after the attack.
            auto newcomer = member(room);
            ASSERT_TRUE(newcomer) << "the server no longer serves the room";
            // front() is the newcomer's own user-joined, which member() waited for. Its arguments
            // hold the member count at(3) and the member list at(4).
            const auto joined = newcomer->events().front();
            ASSERT_EQ(joined.name, "user-joined");
            // Whatever the hostile set-data tried to store must not show up in any member object
            // the server hands out.
            for (const auto& m : joined.args.at(4))
                EXPECT_TRUE(isFlatMember(m)) << m.dump();
            // Three is the hostile member, the fellow and the newcomer. It is two when the server
            // closed the hostile member.
            EXPECT_EQ(joined.args.at(3), c.closesTheSender ? 2 : 3);
            // A binary event never matches the name checks above, so it is looked for over the
            // whole list.
            for (const auto& r : fellow->events())
                EXPECT_FALSE(r.binary) << "a binary event reached the fellow member";

            // A well-formed ICE candidate, sent as text. The fellow must get it as [newcomerId,
            // payload], showing that signals are still relayed after the attack.
            const std::string payload = R"({"ice":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"}})";
            newcomer->emit("signal", json::array({fellow->id, payload}));
            const std::string newcomerId = newcomer->id;
            EXPECT_TRUE(fellow->waitFor(named("signal", [&](const json& a) {
                return a == json::array({newcomerId, payload});
            })));
        }
        // Every refusal came from the checks; no handler threw on the way.
        EXPECT_TRUE(serverEvents("failed").empty());
    }

    NodeProcess server;
    int port = 0;
};

// Built once, when the program starts. At 6000 levels the texts are about 36000 and 12000 bytes
// long.
const std::string kDeep = nestedObjects(6000);
const std::string kDeepArrays = nestedArrays(6000);
const std::string kHuge(100000, 'x'); // under the message cap, over every text limit

TEST_F(SignallingRoomsTest, HostileSetDataKeepsNothingAndRelaysNothing)
{
    // Each case sends set-data in a shape that the member checks in isFlatMember would not accept.
    expectRefusedAndRoomServes({
        {"the binary blob", [](auto&, auto&) { return binaryEvent("set-data", R"({"blob":)" + kPlaceholder + "}"); }},
        {"a binary member key", [](auto&, auto&) { return binaryEvent("set-data", R"({"name":)" + kPlaceholder + "}"); }},
        {"binary arguments", [](auto&, auto&) { return binaryEvent("set-data", kPlaceholder); }},
        {"6000 levels under a key", [](auto&, auto&) { return std::vector{event("set-data", R"({"deep":)" + kDeep + "}")}; }},
        {"6000 levels in a member key",
         [](auto&, auto&) { return std::vector{event("set-data", R"({"name":)" + kDeepArrays + "}")}; }},
        {"6000 levels as the argument", [](auto&, auto&) { return std::vector{event("set-data", kDeepArrays)}; }},
        {"a huge name", [](auto&, auto&) { return std::vector{event("set-data", R"({"name":)" + quoted(kHuge) + "}")}; }},
        {"a name just too long",
         [](auto&, auto&) { return std::vector{event("set-data", R"({"name":)" + quoted(std::string(257, 'n')) + "}")}; }},
        {"wrong types",
         [](auto&, auto&) {
             // Each key has the wrong type for its kind: a number for name, the text "true" for a
             // flag, null and an array for texts.
             return std::vector{event("set-data", R"({"name":5,"listener":"true","audioQuality":null,"clientId":["a"]})")};
         }},
        {"capability keys of the wrong type or size",
         [](auto&, auto&) {
             // 257 bytes is one more than the 256-byte text bound that isFlatMember uses.
             const std::string longText = quoted(std::string(257, 'c'));
             // 65 bytes is one more than the 64-byte bound on each transport name.
             const std::string longEntry = quoted(std::string(65, 't'));
             // Several separate set-data events, one for each way supportedTransports can be
             // wrong. None of them may reach the fellow before the marker.
             return std::vector{
                 event("set-data", R"({"hasUnifiedPlan":"true","hasTransceiver":1,"client":5,"clientFormat":null})"),
                 event("set-data", R"({"client":)" + longText + R"(,"clientFormat":)" + longText + "}"),
                 event("set-data", R"({"supportedTransports":"UDP"})"),
                 event("set-data", R"({"supportedTransports":{"0":"UDP"}})"),
                 event("set-data", R"({"supportedTransports":["UDP",5]})"),
                 event("set-data", R"({"supportedTransports":["UDP",["UDP"]]})"),
                 event("set-data", R"({"supportedTransports":[)" + longEntry + "]}"),
                 event("set-data", R"({"supportedTransports":)" + json(std::vector<std::string>(17, "UDP")).dump() + "}"),
                 event("set-data", R"({"supportedTransports":[)" + kDeepArrays + "]}")};
         }},
        {"a binary transport", [](auto&, auto&) {
             // The attachment stands in for a transport name, in a list whose first entry is
             // valid.
             return binaryEvent("set-data", R"({"supportedTransports":["UDP",)" + kPlaceholder + "]}");
         }},
        {"keys that are not member keys",
         [](auto&, auto&) {
             // A socketId sent by the member itself, a near-miss flag name and an unknown nested
             // key.
             return std::vector{event("set-data", R"({"socketId":"someone","hasUnifiedPlans":true,"x":{"y":1}})")};
         }},
        {"not an object", [](auto&, auto&) {
             // set-data must take one object. An array, a string, null and a number are each sent
             // as their own event.
             return std::vector{event("set-data", "[]"), event("set-data", "\"x\""), event("set-data", "null"),
                                event("set-data", "5")};
         }},
        {"a second argument", [](auto&, auto&) { return std::vector{event("set-data", R"({"name":"x"},1)")}; }},
        {"no argument", [](auto&, auto&) { return std::vector{event("set-data", "")}; }},
        // The parser refuses these before the room sees them.
        {"binary under 6000 levels", [](auto&, auto&) {
             // The placeholder sits under 20000 array levels. The case is marked true, so the
             // server is expected to close the sender rather than answer it.
             return binaryEvent("set-data", R"({"blob":)" + nestedArrays(20000, kPlaceholder) + "}");
         }, true},
        {"over the message cap", [](auto&, auto&) {
             // 300000 bytes, three times kHuge, so the cap closes the connection instead of
             // letting the room refuse the event.
             return std::vector{event("set-data", R"({"name":)" + quoted(std::string(300000, 'x')) + "}")};
         }, true},
    });
}

// After the refused joins the hostile member must still be in its room, so the marker reaches the
// fellow in every case.
TEST_F(SignallingRoomsTest, HostileJoinRoomIsRefusedAndTheMemberStaysWhereItWas)
{
    // A refused request neither moves the member nor makes a room; a fellow in the old room
    // goes on hearing it.
    expectRefusedAndRoomServes({
        {"6000 levels as the room", [](auto&, auto&) { return std::vector{event("join-room", kDeepArrays + ",0,\"\",null")}; }},
        {"6000 levels as the token",
         [](auto&, auto&) { return std::vector{event("join-room", "\"elsewhere\",0,\"\"," + kDeep)}; }},
        {"a binary room", [](auto&, auto&) { return binaryEvent("join-room", kPlaceholder + ",0,\"\",null"); }},
        {"a binary password", [](auto&, auto&) { return binaryEvent("join-room", "\"elsewhere\",1," + kPlaceholder + ",null"); }},
        {"a huge room", [](auto&, auto&) { return std::vector{event("join-room", quoted(kHuge) + ",0,\"\",null")}; }},
        {"a huge password", [](auto&, auto&) { return std::vector{event("join-room", "\"elsewhere\",1," + quoted(kHuge) + ",null")}; }},
        {"wrong types", [](auto&, auto&) {
             // In order: a number as the room, an empty room, the mode as text, mode 3, mode 0.5,
             // a numeric password, a numeric token, a fifth argument, and one object instead of
             // four arguments.
             return std::vector{event("join-room", "5,0,\"\",null"), event("join-room", "\"\",0,\"\",null"),
                                event("join-room", "\"elsewhere\",\"0\",\"\",null"),
                                event("join-room", "\"elsewhere\",3,\"\",null"),
                                event("join-room", "\"elsewhere\",0.5,\"\",null"),
                                event("join-room", "\"elsewhere\",0,5,null"),
                                event("join-room", "\"elsewhere\",0,\"\",7"),
                                event("join-room", "\"elsewhere\",0,\"\",null,\"more\""),
                                event("join-room", "{\"room\":\"elsewhere\"}")};
         }},
    });
    // The server prints a "joined" line for each join. None may name "elsewhere", so no refused
    // request created that room.
    const auto joins = serverEvents("joined");
    EXPECT_TRUE(std::none_of(joins.begin(), joins.end(), [](const json& j) { return j.value("room", "") == "elsewhere"; }));
}

// leave-room takes no argument (see WhatEnginesSendStillPasses), so any argument at all, even a
// room name, gets it refused.
TEST_F(SignallingRoomsTest, HostileLeaveRoomIsRefusedAndTheMemberStays)
{
    // If any of these made the hostile member leave, the fellow would hear user-left instead of
    // the marker, and the check in the helper would fail.
    expectRefusedAndRoomServes({
        {"6000 levels", [](auto&, auto&) { return std::vector{event("leave-room", kDeep)}; }},
        {"binary", [](auto&, auto&) { return binaryEvent("leave-room", kPlaceholder); }},
        {"a huge text", [](auto&, auto&) { return std::vector{event("leave-room", quoted(kHuge))}; }},
        {"a room name", [](auto&, auto&) { return std::vector{event("leave-room", "\"room-1\"")}; }},
    });
}

// Each case targets the fellow or a malformed target. Nothing may reach the fellow before the
// marker.
TEST_F(SignallingRoomsTest, HostileSignalsAreNotRelayed)
{
    // Writes a signal event from the target and the payload, both already as JSON text.
    const auto signal = [](const std::string& target, const std::string& payloadJson) {
        return std::vector{event("signal", target + "," + payloadJson)};
    };
    // Makes an attack that targets the fellow by id, with payloadText sent as a JSON string, since
    // signal payloads travel as text.
    const auto payload = [signal](const std::string& payloadText) {
        return [signal, payloadText](const std::string&, const std::string& other) {
            return signal(quoted(other), quoted(payloadText));
        };
    };
    expectRefusedAndRoomServes({
        {"6000 levels as the target", [signal](auto&, auto&) { return signal(kDeepArrays, quoted("{}")); }},
        {"6000 levels as the payload",
         [signal](auto&, const std::string& other) { return signal(quoted(other), kDeep); }},
        {"6000 levels inside the payload text", payload(R"({"sdp":)" + nestedObjects(6000) + "}")},
        {"a payload nested deeper than any payload",
         payload(R"({"sdp":{"type":"offer","sdp":"v=0","x":)" + nestedArrays(8) + "}}")},
        {"a binary payload",
         [](auto&, const std::string& other) { return binaryEvent("signal", quoted(other) + "," + kPlaceholder); }},
        {"a binary target", [](auto&, auto&) { return binaryEvent("signal", kPlaceholder + ",\"{}\""); }},
        {"a huge payload", payload(R"({"sdp":{"type":"offer","sdp":)" + quoted(kHuge) + "}}")},
        {"a huge target", [signal](auto&, auto&) { return signal(quoted(kHuge), quoted("{}")); }},
        {"a payload object instead of its text",
         [signal](auto&, const std::string& other) {
             // The same candidate as an object instead of as text, which the signal event does not
             // accept.
             return signal(quoted(other), R"({"ice":{"candidate":"candidate:1","sdpMid":"0"}})");
         }},
        {"payloads of the wrong shape",
         [payload](const std::string& self, const std::string& other) {
             std::vector<Frame> all;
             // Each text is sent as its own signal to the fellow. They range from non-JSON to
             // objects whose sdp or ice members lack a field or have the wrong type.
             for (const std::string p : {"not json", "[]", "5", "{}", R"({"sdp":"v=0"})", R"({"sdp":{"type":5,"sdp":"v=0"}})",
                                         R"({"sdp":{"type":"offer"}})", R"({"ice":{"candidate":5}})",
                                         R"({"ice":{"candidate":"c","sdpMid":0}})", R"({"ice":"candidate"})"})
                 for (auto& f : payload(p)(self, other))
                     all.push_back(f);
             return all;
         }},
        {"wrong arguments",
         [signal](const std::string&, const std::string& other) {
             std::vector<Frame> all;
             // A numeric target, a numeric payload, no payload at all, and a third argument after
             // a valid pair.
             for (auto& f : {signal("5", quoted("{}")), signal(quoted(other), "5"),
                             std::vector{event("signal", quoted(other))},
                             std::vector{event("signal", quoted(other) + "," + quoted(R"({"ice":{"candidate":""}})") + ",1")}})
                 all.insert(all.end(), f.begin(), f.end());
             return all;
         }},
    });
}

// rsvp-accept gets the same refusals as the other events.
TEST_F(SignallingRoomsTest, HostileRsvpAcceptIsRefused)
{
    expectRefusedAndRoomServes({
        {"6000 levels", [](auto&, auto&) { return std::vector{event("rsvp-accept", kDeepArrays)}; }},
        {"binary", [](auto&, auto&) { return binaryEvent("rsvp-accept", kPlaceholder); }},
        {"a huge text", [](auto&, auto&) { return std::vector{event("rsvp-accept", quoted(kHuge))}; }},
        {"wrong types", [](auto&, auto&) {
             // A number, null, and no argument at all: the empty text writes 42["rsvp-accept"].
             return std::vector{event("rsvp-accept", "5"), event("rsvp-accept", "null"), event("rsvp-accept", "")};
         }},
    });
}

// The other side of the hostile cases: inputs that real engines send must still go through
// unchanged.
TEST_F(SignallingRoomsTest, WhatEnginesSendStillPasses)
{
    auto a = member("jam");
    ASSERT_TRUE(a);
    auto b = member("jam");
    ASSERT_TRUE(b);

    // The full "set-data" of a connecting engine travels on whole; anything else is dropped.
    const json kept = {{"audioQuality", "hifi"},
                       {"client", "plugin"},
                       {"clientFormat", "vst3"},
                       {"clientId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                       {"hasTransceiver", true},
                       {"hasUnifiedPlan", true},
                       {"listener", false},
                       {"name", "Ann \xC3\xA9"},
                       {"supportedTransports", json::array({"Native RTP", "UDP"})}};
    // rtcVersion is not a member key. b must get exactly kept, which shows the key is dropped and
    // the rest arrives whole.
    json sent = kept;
    sent["rtcVersion"] = "1.0";
    a->emit("set-data", json::array({sent}));
    const std::string aId = a->id;
    // nlohmann's json objects compare by key and value regardless of order, so the match does not
    // depend on how the server orders keys.
    ASSERT_TRUE(b->waitFor(named("update-data", [&](const json& args) { return args == json::array({aId, kept}); })));
    // A key of the wrong type is dropped alone.
    a->emit("set-data", json::array({{{"name", 5}, {"listener", true}}}));
    ASSERT_TRUE(b->waitFor(
        named("update-data", [&](const json& args) { return args == json::array({aId, {{"listener", true}}}); })));

    // Payloads as links write them, and the end of candidates.
    const std::vector<std::string> payloads = {
        json{{"customTransportConfiguration", {{"bitRate", 192000}, {"complexity", 6}}},
             {"primaryStreamsIds", json::array({"quorvanta-0123456789abcdef"})},
             {"remoteAudioQuality", "hifi"},
             {"remoteTransportType", "Native RTP"},
             {"sampleRate", 44100},
             {"sdp", {{"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n" + std::string(6000, 'a') + "\r\n"}, {"type", "offer"}}},
             {"selectedInputChannels", 3}}
            .dump(),
        json{{"ice", {{"candidate", "candidate:1 1 UDP 2122317823 127.0.0.1 40000 typ host"}, {"sdpMLineIndex", 0}, {"sdpMid", "0"}}}}
            .dump(),
        json{{"ice", {{"candidate", ""}}}}.dump(),
    };
    // All three are sent first. Each wait below then looks through everything b has received, from
    // index 0.
    for (const auto& p : payloads)
        a->emit("signal", json::array({b->id, p}));
    for (const auto& p : payloads)
        EXPECT_TRUE(b->waitFor(named("signal", [&](const json& args) { return args == json::array({aId, p}); })));

    // A password room entered with a token of null, as an engine without one sends it.
    auto c = std::make_unique<RawMember>(port);
    ASSERT_TRUE(c->connected());
    // Mode 1 with password "secret"; waiting for its user-joined below shows the join succeeded.
    c->emit("join-room", json::array({"locked", 1, "secret", nullptr}));
    ASSERT_TRUE(c->waitFor(named("user-joined")));
    auto d = std::make_unique<RawMember>(port);
    ASSERT_TRUE(d->connected());
    // Same room, wrong password: the answer is a broadcast-message whose object names
    // room-wrong-password.
    d->emit("join-room", json::array({"locked", 1, "wrong", nullptr}));
    EXPECT_TRUE(d->waitFor(named("broadcast-message", [](const json& args) {
        return args.at(1).value("message", "") == "room-wrong-password";
    })));

    // Leaving takes no argument.
    b->emit("leave-room", json::array());
    EXPECT_TRUE(a->waitFor(named("user-left", [&](const json& args) { return args.at(0) == b->id; })));
    // None of the joins, signals or leaves above may have shown up as a refusal on the server.
    EXPECT_TRUE(serverEvents("refused").empty());
}

} // namespace

namespace
{

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
const std::string kGuitar = "\xF0\x9F\x8E\xB8";  // U+1F3B8, a pair in UTF-16

} // namespace

// A lone surrogate escape in what a member says would come back written the same way, and a
// strict reader (this member's, as the plug-in's was) would refuse every event carrying it.
TEST_F(SignallingRoomsTest, LoneSurrogatesAreRelayedAsReplacementCharacters)
{
    // Both members read strictly, so an event still holding a lone surrogate escape is lost and
    // its wait runs out.
    auto a = member("text");
    ASSERT_TRUE(a);
    auto b = member("text");
    ASSERT_TRUE(b);
    const std::string aId = a->id;

    struct Case
    {
        const char* name;
        std::string setData; // the argument as JSON text, escapes as a hand-made client writes them
        json kept;
    };
    // The raw strings keep the backslash escapes, so the server parses them itself. Only broken
    // escapes become U+FFFD; a valid pair becomes the guitar, and an escaped backslash stays plain
    // text.
    const std::vector<Case> cases = {
        {"a lone high surrogate", R"({"name":"\ud800x"})", {{"name", kReplacement + "x"}}},
        {"a lone low surrogate", R"({"audioQuality":"hifi\uDC00"})", {{"audioQuality", "hifi" + kReplacement}}},
        {"a reversed pair", R"({"clientId":"\udc00\ud800"})", {{"clientId", kReplacement + kReplacement}}},
        {"a high surrogate before a plain escape", R"({"client":"\ud800\u0041"})", {{"client", kReplacement + "A"}}},
        {"a valid pair", R"({"name":"\ud83c\udfb8"})", {{"name", kGuitar}}},
        {"an escaped backslash", R"({"clientFormat":"\\ud800"})", {{"clientFormat", "\\ud800"}}},
        {"in a list of transports", R"({"supportedTransports":["UDP\ud800","\udfff"]})",
         {{"supportedTransports", json::array({"UDP" + kReplacement, kReplacement})}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Earlier cases' update-data events come before from, so a case cannot match what an
        // earlier case sent.
        const auto from = b->events().size();
        a->send(event("set-data", c.setData));
        // A strict reader loses the event that still holds a lone surrogate escape.
        ASSERT_TRUE(b->waitFor(named("update-data", [&](const json& args) { return args == json::array({aId, c.kept}); }),
                               from));
    }

    // A newcomer reads the whole member list; the room name comes back well-formed too.
    auto c = std::make_unique<RawMember>(port);
    ASSERT_TRUE(c->connected());
    // Sent by hand rather than through member(), so the join arguments go on the wire exactly as
    // written.
    c->send(event("join-room", R"("text",0,"",null)"));
    const std::string cId = c->id;
    const auto joined = c->waitFor(named("user-joined", [&](const json& args) { return args.at(0) == cId; }));
    ASSERT_TRUE(joined);
    // The list holds a and b with the data they set above, each of which must read as a flat
    // member.
    const auto members = c->events()[*joined].args.at(4);
    for (const auto& m : members)
        EXPECT_TRUE(isFlatMember(m)) << m.dump();
    auto d = std::make_unique<RawMember>(port);
    ASSERT_TRUE(d->connected());
    // The room name holds a lone high surrogate escape. The user-joined event gives the name
    // at(1), with U+FFFD in its place.
    d->send(event("join-room", R"("broken \ud800 room",0,"",null)"));
    EXPECT_TRUE(d->waitFor(named("user-joined", [](const json& args) { return args.at(1) == "broken " + kReplacement + " room"; })));

    // A signalling payload: its text, and what the text says as JSON.
    struct Signal
    {
        const char* name;
        std::string payloadText; // as the payload argument is written on the wire
        std::string relayed;     // the payload text as the fellow reads it
    };
    // Each case's payload text lives inside a JSON string. Escapes can break it at the outer level
    // or inside the JSON the text holds, and relayed is what the fellow must read.
    const std::vector<Signal> signals = {
        {"a lone surrogate in the text", R"("{\"ice\":{\"candidate\":\"c \ud800\"}}")",
         R"({"ice":{"candidate":"c )" + kReplacement + R"("}})"},
        {"an escape of one in the JSON it holds", R"("{\"ice\":{\"candidate\":\"c \\udc00\\ud800\"}}")",
         R"({"ice":{"candidate":"c \ufffd\ufffd"}})"},
        {"an escaped backslash in the JSON it holds", R"("{\"ice\":{\"candidate\":\"c \\\\ud800\"}}")",
         R"({"ice":{"candidate":"c \\ud800"}})"},
        {"a valid pair in the JSON it holds", R"("{\"ice\":{\"candidate\":\"c \\ud83c\\udfb8\"}}")",
         R"({"ice":{"candidate":"c \ud83c\udfb8"}})"},
    };
    for (const auto& sig : signals)
    {
        SCOPED_TRACE(sig.name);
        const auto from = b->events().size();
        // The target is b's id written as a JSON string. The payload text follows unchanged, so
        // its escapes reach the server as written.
        a->send(event("signal", json(b->id).dump() + "," + sig.payloadText));
        ASSERT_TRUE(b->waitFor(
            named("signal", [&](const json& args) { return args == json::array({aId, sig.relayed}); }), from));
    }
    // Every case was relayed with replacements, not refused, and no handler failed on the way.
    EXPECT_TRUE(serverEvents("refused").empty());
    EXPECT_TRUE(serverEvents("failed").empty());
}

// Unlike the hostile cases, each refusal here gets an answer that the asker must read.
TEST_F(SignallingRoomsTest, ARefusedJoinIsAnsweredAndTheMemberStaysWhereItWas)
{
    auto asker = member("here");
    ASSERT_TRUE(asker);
    auto fellow = member("here");
    ASSERT_TRUE(fellow);
    // Each entry holds the name for the trace and the argument text sent as written. The empty
    // text writes an event with no argument.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"an empty room name", R"("",0,"",null)"},
        {"a room name over its bound", quoted(std::string(4097, 'r')) + R"(,0,"",null)"},
        {"a security mode that is none", R"("there",3,"",null)"},
        {"a security mode as text", R"("there","0","",null)"},
        {"an extra argument", R"("there",0,"",null,"more")"},
        {"no room at all", ""},
    };
    for (const auto& [name, args] : refused)
    {
        SCOPED_TRACE(name);
        // Only answers after this request count, since the answers to earlier requests look the
        // same.
        const auto from = asker->events().size();
        asker->send(event("join-room", args));
        const auto answer = asker->waitFor(named("broadcast-message"), from);
        ASSERT_TRUE(answer);
        // A refused join answers with null in the place of the room, beside the join-refused
        // message.
        EXPECT_EQ(asker->events()[*answer].args, json::array({nullptr, {{"message", "join-refused"}}}));
    }
    // Still in its room: the fellow hears it, and nobody left.
    asker->emit("set-data", json::array({{{"name", "still here"}}}));
    ASSERT_TRUE(fellow->waitFor(named("update-data")));
    for (const auto& r : fellow->events())
        EXPECT_NE(r.name, "user-left");
}

TEST_F(SignallingRoomsTest, AFullRoomAnswersTheNextAskerWhichStaysWhereItWas)
{
    // 64 members fill the room "full"; one more is refused below.
    std::vector<std::unique_ptr<RawMember>> members;
    for (int i = 0; i < 64; ++i)
    {
        // member() waits for each join, so the 64 members are in the room before the asker tries.
        members.push_back(member("full"));
        ASSERT_TRUE(members.back()) << "member " << i + 1;
    }
    auto asker = member("before");
    ASSERT_TRUE(asker);
    auto fellow = member("before");
    ASSERT_TRUE(fellow);
    asker->emit("join-room", json::array({"full", 0, "", nullptr}));
    const auto answer = asker->waitFor(named("broadcast-message"));
    ASSERT_TRUE(answer);
    // Unlike join-refused, the room-full answer names the room.
    EXPECT_EQ(asker->events()[*answer].args, json::array({"full", {{"message", "room-full"}}}));

    // The asker must still be in "before": the fellow hears its data and never hears it leave.
    asker->emit("set-data", json::array({{{"name", "still before"}}}));
    ASSERT_TRUE(fellow->waitFor(named("update-data")));
    for (const auto& r : fellow->events())
        EXPECT_NE(r.name, "user-left");
    // Once one leaves, there is room again.
    const std::string leaverId = members.front()->id;
    members.front()->emit("leave-room", json::array());
    // Waiting until the last member hears the departure shows the server has handled the leave
    // before the asker tries again.
    ASSERT_TRUE(members.back()->waitFor(named("user-left", [&](const json& args) { return args.at(0) == leaverId; })));
    asker->emit("join-room", json::array({"full", 0, "", nullptr}));
    const std::string askerId = asker->id;
    EXPECT_TRUE(asker->waitFor(named("user-joined", [&](const json& args) {
        // 64 is the count after the join: 63 members left in the room plus the asker.
        return args.at(0) == askerId && args.at(1) == "full" && args.at(3) == 64;
    })));
}
