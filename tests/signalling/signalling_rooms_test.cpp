// The local signalling server's rooms against members that send what no client should:
// arguments nested thousands of levels deep, binary attachments, huge texts and wrong
// types, for every event a client sends. Raw Socket.IO over a WebSocket, so that the test
// can send packets the project's own client never writes.

#include "node_process.h"

#include "rtc/websocket.h"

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
using quorvanta::test::NodeProcess;

namespace
{

// One frame on the WebSocket.
struct Frame
{
    bool binary = false;
    std::string text;
};

Frame text(std::string t)
{
    return {false, std::move(t)};
}

// An event packet whose arguments are given as JSON text, written as it goes on the wire.
Frame event(const std::string& name, const std::string& argsText)
{
    return text("42[\"" + name + "\"" + (argsText.empty() ? "" : "," + argsText) + "]");
}

// A binary event carrying one attachment at the place of the placeholder, and the attachment.
std::vector<Frame> binaryEvent(const std::string& name, const std::string& argsWithPlaceholder)
{
    return {text("451-[\"" + name + "\"," + argsWithPlaceholder + "]"), {true, "\x01\x02\x03"}};
}

const std::string kPlaceholder = R"({"_placeholder":true,"num":0})";

std::string nestedArrays(std::size_t levels, const std::string& inner = "1")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string nestedObjects(std::size_t levels)
{
    std::string out;
    for (std::size_t i = 0; i < levels; ++i)
        out += "{\"a\":";
    out += "1";
    out += std::string(levels, '}');
    return out;
}

std::string quoted(const std::string& s)
{
    return json(s).dump();
}

// A Socket.IO client speaking the wire by hand: it answers the handshake and pings, and
// records every event it gets, binary ones included.
class RawMember
{
public:
    struct Received
    {
        bool binary = false; // a binary event, or an attachment
        std::string name;    // text events only
        json args = json::array();
    };

    explicit RawMember(int port)
    {
        ws.onMessage([this](const rtc::Message& m) { take(m); });
        ws.onClosed([this] { change([this] { closed = true; }); });
        ws.open("ws://127.0.0.1:" + std::to_string(port) + "/socket.io/?EIO=4&transport=websocket");
    }
    ~RawMember() { ws.onMessage(nullptr); }
    RawMember(const RawMember&) = delete;
    RawMember& operator=(const RawMember&) = delete;

    bool connected()
    {
        return waitUntil([this] { return !id.empty() || closed; }) && !id.empty();
    }

    bool send(const Frame& frame)
    {
        if (frame.binary)
            return ws.send(std::vector<std::uint8_t>(frame.text.begin(), frame.text.end()));
        return ws.send(frame.text);
    }

    void emit(const std::string& name, const json& args)
    {
        const std::string all = args.dump();
        send(event(name, all.substr(1, all.size() - 2)));
    }

    // Waits until some received event satisfies match; its index, or none.
    std::optional<std::size_t> waitFor(const std::function<bool(const Received&)>& match, std::size_t from = 0)
    {
        std::optional<std::size_t> found;
        waitUntil([&] {
            for (std::size_t i = from; i < received.size(); ++i)
                if (match(received[i]))
                {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<Received> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    bool isClosed()
    {
        return waitUntil([this] { return closed; });
    }

    std::string id; // the Socket.IO id, once connected

private:
    void take(const rtc::Message& m)
    {
        if (m.binary)
        {
            change([this] { received.push_back({true, "", json::array()}); });
            return;
        }
        const std::string t = m.text();
        if (t == "2")
            ws.send("3");
        else if (t.rfind("0{", 0) == 0)
            ws.send("40");
        else if (t.rfind("40{", 0) == 0)
        {
            const std::string sid = json::parse(t.substr(2)).value("sid", "");
            change([&] { id = sid; });
        }
        else if (t.rfind("42[", 0) == 0)
        {
            json all = json::parse(t.substr(2));
            Received r{false, all.at(0).get<std::string>(), json::array()};
            for (std::size_t i = 1; i < all.size(); ++i)
                r.args.push_back(all[i]);
            change([&] { received.push_back(std::move(r)); });
        }
        else if (t.rfind("45", 0) == 0)
            change([this] { received.push_back({true, "", json::array()}); });
    }

    template <typename F> void change(F f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        changed.notify_all();
    }

    bool waitUntil(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, quorvanta::test::waitLimit, condition);
    }

    std::mutex mutex; // guards id, received and closed
    std::condition_variable changed;
    std::vector<Received> received;
    bool closed = false;
    rtc::WebSocket ws; // last: its handlers use the members above
};

std::function<bool(const RawMember::Received&)> named(const std::string& name, std::function<bool(const json&)> args = {})
{
    return [name, args](const RawMember::Received& r) { return !r.binary && r.name == name && (!args || args(r.args)); };
}

// What a member object may hold: the member keys, flat, and its socket id.
bool isFlatMember(const json& member)
{
    if (!member.is_object())
        return false;
    for (const auto& [key, value] : member.items())
    {
        const bool ok = (key == "listener" && value.is_boolean()) ||
                        ((key == "socketId" || key == "name" || key == "audioQuality" || key == "clientId") &&
                         value.is_string() && value.get_ref<const std::string&>().size() <= 256);
        if (!ok)
            return false;
    }
    return true;
}

class SignallingRoomsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(server.start({quorvanta::test::sourcePath("tools/signalling-server/server.js"), "--test", "--port",
                                  "0"},
                                 error))
            << error;
        const auto line = server.waitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; });
        ASSERT_TRUE(line) << "the signalling server did not start";
        port = std::stoi(server.lines()[*line].substr(10));
    }

    // A member in room, once the server has let it in.
    std::unique_ptr<RawMember> member(const std::string& room)
    {
        auto m = std::make_unique<RawMember>(port);
        if (!m->connected())
            return nullptr;
        m->emit("join-room", json::array({room, 0, "", nullptr}));
        const std::string id = m->id;
        if (!m->waitFor(named("user-joined", [id](const json& a) { return a.at(0) == id; })))
            return nullptr;
        return m;
    }

    // Lines the server printed for events of the given kind.
    std::vector<json> serverEvents(const std::string& kind)
    {
        std::vector<json> out;
        for (const auto& l : server.lines())
        {
            const json j = json::parse(l, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.value("event", "") == kind)
                out.push_back(j);
        }
        return out;
    }

    // Builds the frames a hostile member sends, given its own id and its fellow member's.
    using Attack = std::function<std::vector<Frame>(const std::string& self, const std::string& other)>;
    struct Case
    {
        const char* name;
        Attack frames;
        bool closesTheSender = false; // refused by the parser or the size cap, not by the room
    };

    // Every case in a room of its own: a hostile member and a fellow. The fellow gets nothing
    // from the hostile member until its marker (or its departure, when the server closed it);
    // then a newcomer joins, gets a plain member list, and its signal reaches the fellow.
    void expectRefusedAndRoomServes(const std::vector<Case>& cases)
    {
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
            const auto from = fellow->events().size();

            for (const auto& frame : c.frames(hostile->id, fellow->id))
                hostile->send(frame);
            const std::string marker = "marker " + std::to_string(n);
            hostile->emit("set-data", json::array({{{"name", marker}}}));

            const auto end = fellow->waitFor(
                [&](const RawMember::Received& r) {
                    return !r.binary && ((r.name == "update-data" && r.args.at(1).value("name", "") == marker) ||
                                         (r.name == "user-left" && r.args.at(0) == hostileId));
                },
                from);
            ASSERT_TRUE(end) << "the fellow member heard neither the marker nor a departure";
            const auto got = fellow->events();
            EXPECT_EQ(got[*end].name, c.closesTheSender ? "user-left" : "update-data");
            for (auto i = from; i < *end; ++i)
                ADD_FAILURE() << "relayed to the fellow member: "
                              << (got[i].binary ? std::string("a binary event")
                                                : got[i].name + " " + got[i].args.dump().substr(0, 200));

            auto newcomer = member(room);
            ASSERT_TRUE(newcomer) << "the server no longer serves the room";
            const auto joined = newcomer->events().front();
            ASSERT_EQ(joined.name, "user-joined");
            for (const auto& m : joined.args.at(4))
                EXPECT_TRUE(isFlatMember(m)) << m.dump();
            EXPECT_EQ(joined.args.at(3), c.closesTheSender ? 2 : 3);
            for (const auto& r : fellow->events())
                EXPECT_FALSE(r.binary) << "a binary event reached the fellow member";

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

const std::string kDeep = nestedObjects(6000);
const std::string kDeepArrays = nestedArrays(6000);
const std::string kHuge(100000, 'x'); // under the message cap, over every text limit

TEST_F(SignallingRoomsTest, HostileSetDataKeepsNothingAndRelaysNothing)
{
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
             return std::vector{event("set-data", R"({"name":5,"listener":"true","audioQuality":null,"clientId":["a"]})")};
         }},
        {"keys that are not member keys",
         [](auto&, auto&) {
             return std::vector{event("set-data", R"({"socketId":"someone","hasUnifiedPlan":true,"x":{"y":1}})")};
         }},
        {"not an object", [](auto&, auto&) {
             return std::vector{event("set-data", "[]"), event("set-data", "\"x\""), event("set-data", "null"),
                                event("set-data", "5")};
         }},
        {"a second argument", [](auto&, auto&) { return std::vector{event("set-data", R"({"name":"x"},1)")}; }},
        {"no argument", [](auto&, auto&) { return std::vector{event("set-data", "")}; }},
        // The parser refuses these before the room sees them.
        {"binary under 6000 levels", [](auto&, auto&) {
             return binaryEvent("set-data", R"({"blob":)" + nestedArrays(20000, kPlaceholder) + "}");
         }, true},
        {"over the message cap", [](auto&, auto&) {
             return std::vector{event("set-data", R"({"name":)" + quoted(std::string(300000, 'x')) + "}")};
         }, true},
    });
}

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
    const auto joins = serverEvents("joined");
    EXPECT_TRUE(std::none_of(joins.begin(), joins.end(), [](const json& j) { return j.value("room", "") == "elsewhere"; }));
}

TEST_F(SignallingRoomsTest, HostileLeaveRoomIsRefusedAndTheMemberStays)
{
    expectRefusedAndRoomServes({
        {"6000 levels", [](auto&, auto&) { return std::vector{event("leave-room", kDeep)}; }},
        {"binary", [](auto&, auto&) { return binaryEvent("leave-room", kPlaceholder); }},
        {"a huge text", [](auto&, auto&) { return std::vector{event("leave-room", quoted(kHuge))}; }},
        {"a room name", [](auto&, auto&) { return std::vector{event("leave-room", "\"room-1\"")}; }},
    });
}

TEST_F(SignallingRoomsTest, HostileSignalsAreNotRelayed)
{
    const auto signal = [](const std::string& target, const std::string& payloadJson) {
        return std::vector{event("signal", target + "," + payloadJson)};
    };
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
             return signal(quoted(other), R"({"ice":{"candidate":"candidate:1","sdpMid":"0"}})");
         }},
        {"payloads of the wrong shape",
         [payload](const std::string& self, const std::string& other) {
             std::vector<Frame> all;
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
             for (auto& f : {signal("5", quoted("{}")), signal(quoted(other), "5"),
                             std::vector{event("signal", quoted(other))},
                             std::vector{event("signal", quoted(other) + "," + quoted(R"({"ice":{"candidate":""}})") + ",1")}})
                 all.insert(all.end(), f.begin(), f.end());
             return all;
         }},
    });
}

TEST_F(SignallingRoomsTest, HostileRsvpAcceptIsRefused)
{
    expectRefusedAndRoomServes({
        {"6000 levels", [](auto&, auto&) { return std::vector{event("rsvp-accept", kDeepArrays)}; }},
        {"binary", [](auto&, auto&) { return binaryEvent("rsvp-accept", kPlaceholder); }},
        {"a huge text", [](auto&, auto&) { return std::vector{event("rsvp-accept", quoted(kHuge))}; }},
        {"wrong types", [](auto&, auto&) {
             return std::vector{event("rsvp-accept", "5"), event("rsvp-accept", "null"), event("rsvp-accept", "")};
         }},
    });
}

TEST_F(SignallingRoomsTest, WhatEnginesSendStillPasses)
{
    auto a = member("jam");
    ASSERT_TRUE(a);
    auto b = member("jam");
    ASSERT_TRUE(b);

    // The full "set-data" of a connecting engine: only the member keys travel on.
    a->emit("set-data", json::array({{{"audioQuality", "hifi"},
                                      {"client", "plugin"},
                                      {"clientFormat", "vst3"},
                                      {"clientId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                      {"hasTransceiver", true},
                                      {"hasUnifiedPlan", true},
                                      {"listener", false},
                                      {"name", "Ann \xC3\xA9"},
                                      {"supportedTransports", json::array({"Native RTP", "UDP"})}}}));
    const json kept = {{"audioQuality", "hifi"},
                       {"clientId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                       {"listener", false},
                       {"name", "Ann \xC3\xA9"}};
    const std::string aId = a->id;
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
    for (const auto& p : payloads)
        a->emit("signal", json::array({b->id, p}));
    for (const auto& p : payloads)
        EXPECT_TRUE(b->waitFor(named("signal", [&](const json& args) { return args == json::array({aId, p}); })));

    // A password room entered with a token of null, as an engine without one sends it.
    auto c = std::make_unique<RawMember>(port);
    ASSERT_TRUE(c->connected());
    c->emit("join-room", json::array({"locked", 1, "secret", nullptr}));
    ASSERT_TRUE(c->waitFor(named("user-joined")));
    auto d = std::make_unique<RawMember>(port);
    ASSERT_TRUE(d->connected());
    d->emit("join-room", json::array({"locked", 1, "wrong", nullptr}));
    EXPECT_TRUE(d->waitFor(named("broadcast-message", [](const json& args) {
        return args.at(1).value("message", "") == "room-wrong-password";
    })));

    // Leaving takes no argument.
    b->emit("leave-room", json::array());
    EXPECT_TRUE(a->waitFor(named("user-left", [&](const json& args) { return args.at(0) == b->id; })));
    EXPECT_TRUE(serverEvents("refused").empty());
}

} // namespace
