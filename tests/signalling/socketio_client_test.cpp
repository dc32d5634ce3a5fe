// The client's packet handling, driven through a real WebSocket by a bare server that sends
// exactly the frames below and records what the client sends back.

#include "raw_ws_server.h"

#include "signalling/socketio_client.h"

#include <gtest/gtest.h>

#include <memory>

using quorvanta::SocketIoClient;
using quorvanta::test::RawWsServer;
using quorvanta::test::Recorder;

namespace
{

// The exact frame the client sends when it answers the "sync" event wired up in makeClient. It is
// an engine.io message ("4") carrying a socket.io EVENT ("2") with no arguments. sync() waits for
// it, and sent() leaves it out.
const std::string syncAck = "42[\"sync-ack\"]";

// Each test gets a fresh RawWsServer. conn follows the server's numbering of connections, so
// sent() and requestUrl() look only at the client's latest connection, even when a loop makes
// several clients against the same server.
class SocketIoClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A non-empty reason from nodeUnavailable skips the test before any server is started.
        const std::string why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        // start reports failure as text; an empty string means the server is up.
        const std::string error = server.start();
        ASSERT_TRUE(error.empty()) << error;
    }

    // A client whose callbacks and handlers (user-left, x, ev) all report to recorder.
    std::unique_ptr<SocketIoClient> makeClient(Recorder& recorder)
    {
        auto client = std::make_unique<SocketIoClient>();
        client->onLog([&recorder](const std::string& line) { recorder.add(&Recorder::logs, line); });
        client->onConnected([&recorder](const std::string& id) { recorder.add(&Recorder::connects, id); });
        client->onDisconnected([&recorder](const std::string& why) { recorder.add(&Recorder::disconnects, why); });
        // These three names are the ones the frame cases dispatch to. Each call is recorded as
        // "<name> <argument array dump>", for example "x []" for an event with no arguments.
        for (const char* event : {"user-left", "x", "ev"})
            client->on(event, [&recorder, name = std::string(event)](const nlohmann::json& args) {
                recorder.add(&Recorder::calls, name + " " + args.dump());
            });
        // The sync handler captures a plain pointer because the unique_ptr is moved out on return.
        // Its empty-array emit goes out as syncAck.
        SocketIoClient* raw = client.get();
        client->on("sync", [raw](const nlohmann::json&) { raw->emit("sync-ack", nlohmann::json::array()); });
        return client;
    }

    // Connects and waits until the server has the connection and the client is open.
    void connect(SocketIoClient& client, Recorder& recorder, const std::string& path = "")
    {
        // Incremented before connecting so that it equals the server's number for the new
        // connection. The server counts from 1: the reconnect test waits for close 1 and
        // connection 2.
        ++conn;
        client.connect(server.url(path));
        ASSERT_TRUE(server.waitForEvent("connection", conn));
        // Waiting for the "websocket open" log as well means frames sent next reach an open
        // client, not one still handshaking.
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.contains(&Recorder::logs, "websocket open"); }));
    }

    // Sends a sync event after everything else and waits for the client's answer: every effect
    // of the frames before it has happened by then, since the client takes frames in order.
    void sync()
    {
        // Only a sync answer recorded after this index counts. Cases looped over on the same
        // server would otherwise match an earlier case's answer.
        const std::size_t from = server.events().size();
        server.send("42[\"sync\"]");
        ASSERT_TRUE(server.waitFor(
            [](const nlohmann::json& e) { return e["ev"] == "message" && e["text"] == syncAck; }, from));
    }

    // What the client sent on its current connection, without the sync answers.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        // Only the current connection's messages, so frames from earlier cases in a loop do not
        // show up.
        for (const auto& text : server.received(conn))
            if (text != syncAck)
                out.push_back(text);
        return out;
    }

    void sendFrame(const std::string& frame)
    {
        // A frame starting with "#hex:" goes out as a binary WebSocket message, with the rest of
        // the text handed to the server as hex. Any other frame, including an empty one, is sent
        // as text.
        static const std::string binaryMark = "#hex:";
        if (frame.compare(0, binaryMark.size(), binaryMark) == 0)
            server.command({{"op", "binary"}, {"hex", frame.substr(binaryMark.size())}});
        else
            server.send(frame);
    }

    // The request URL of connection conn.
    std::string requestUrl() const
    {
        // The first "connection" event numbered conn supplies the path and query the client asked
        // for. The result is empty if there is no such event.
        for (const auto& e : server.events())
            if (e["ev"] == "connection" && e["conn"] == conn)
                return e["url"];
        return {};
    }

    RawWsServer server;
    // Starts at 0 and is raised by connect() before each connection, so 0 means no connection yet.
    int conn = 0; // the server's number of the client's current connection
};

// Expected log lines may end in "*": then only the text before it must match.
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    // A size mismatch stops here with the actual lines printed, which keeps the indexing below in
    // range.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const std::string& e = expected[i];
        // A trailing '*' turns the line into a prefix check. For "bad OPEN packet: *", the first
        // 17 characters of the actual line must be "bad OPEN packet: ". An actual line shorter
        // than the prefix compares unequal, since substr then returns the whole line.
        if (!e.empty() && e.back() == '*')
            EXPECT_EQ(actual[i].substr(0, e.size() - 1), e.substr(0, e.size() - 1)) << actual[i];
        else
            EXPECT_EQ(actual[i], e);
    }
}

// One row of the frame table. Every list is an exact expectation in order, and an empty list means
// nothing of that kind may happen.
struct FrameCase
{
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    std::vector<std::string> frames; // "#hex:..." is sent as a binary message
    std::vector<std::string> logs;   // after "connecting: ..." and "websocket open"
    std::vector<std::string> sent;
    std::vector<std::string> connects;
    std::vector<std::string> disconnects;
    std::vector<std::string> calls; // "<event> <argument array>"
};

const std::string open = "0{\"sid\":\"abc\"}";
// 200 characters, longer than both log cuts it is used against: 120 for a malformed event and 160
// for an unhandled one.
const std::string longArg(200, 'x');
// The exact log text expected once nesting passes 64 levels, whether in an event or in an OPEN
// packet.
const std::string tooDeep = "[json.exception.parse_error.101] parse error: nesting deeper than 64 levels";

// levels arrays, one inside the other.
std::string nested(std::size_t levels)
{
    // For example, nested(3) is "[[[]]]", so levels counts array depths.
    return std::string(levels, '[') + std::string(levels, ']');
}
// A 250-character message, so the CONNECT_ERROR log line (cut to 200) and the disconnect text
// (whole) differ.
const std::string longError = "{\"message\":\"" + std::string(250, 'e') + "\"}";
const std::string fffd = "\xEF\xBF\xBD"; // U+FFFD, what a lone surrogate escape reads as

// Cases to note in the table. "40" is sent for every OPEN, even one whose JSON is bad, and a bad
// sid keeps the previous sid. A ping answers "3" without echoing its data. Namespaces and ack ids
// are stripped before dispatch. Log lines are cut at 120 characters for a non-[name, ...] event,
// 160 for an unhandled event and 200 for CONNECT_ERROR.
const FrameCase frameCases[] = {
    {"open", {open}, {"engine.io OPEN sid=abc"}, {"40"}, {}, {}, {}},
    {"connect with its own sid",
     {open, "40{\"sid\":\"xyz\"}"},
     {"engine.io OPEN sid=abc", "socket.io CONNECT ok sid=xyz"},
     {"40"},
     {"xyz"},
     {},
     {}},
    {"connect without payload", {open, "40"}, {"engine.io OPEN sid=abc", "socket.io CONNECT ok sid=abc"}, {"40"}, {"abc"}, {}, {}},
    {"connect with malformed payload",
     {open, "40{nope"},
     {"engine.io OPEN sid=abc", "socket.io CONNECT ok sid=abc"},
     {"40"},
     {"abc"},
     {},
     {}},
    {"open that is not JSON",
     {"0not json", "40"},
     {"bad OPEN packet: [json.exception.parse_error*", "engine.io OPEN sid=", "socket.io CONNECT ok sid="},
     {"40"},
     {""},
     {},
     {}},
    {"open without sid", {"0{\"pingInterval\":25000}"}, {"engine.io OPEN sid="}, {"40"}, {}, {}, {}},
    {"open with a bad sid keeps the earlier one",
     {open, "0{\"sid\":5}", "0[1]", "40"},
     {"engine.io OPEN sid=abc", "bad OPEN packet: [json.exception.type_error*", "engine.io OPEN sid=abc",
      "bad OPEN packet: [json.exception.type_error*", "engine.io OPEN sid=abc", "socket.io CONNECT ok sid=abc"},
     {"40", "40", "40"},
     {"abc"},
     {},
     {}},
    {"open with comments is not JSON", {"0{/*c*/\"sid\":\"abc\"}"}, {"bad OPEN packet: *", "engine.io OPEN sid="}, {"40"}, {}, {}, {}},
    {"ping", {"2"}, {}, {"3"}, {}, {}, {}},
    {"ping data is not echoed", {"2probe"}, {}, {"3"}, {}, {}, {}},
    {"pong", {"3"}, {}, {}, {}, {}, {}},
    {"unknown engine.io type", {"6"}, {"unhandled engine.io packet type '6'"}, {}, {}, {}, {}},
    {"upgrade", {"5"}, {"unhandled engine.io packet type '5'"}, {}, {}, {}, {}},
    {"event with an object", {"42[\"user-left\",{\"id\":\"s1\"}]"}, {}, {}, {}, {}, {"user-left [{\"id\":\"s1\"}]"}},
    {"event without arguments", {"42[\"x\"]"}, {}, {}, {}, {}, {"x []"}},
    {"event with an acknowledgement id", {"4212[\"ev\",1]"}, {}, {}, {}, {}, {"ev [1]"}},
    {"event of a named namespace", {"42/chat,[\"ev\",1]"}, {}, {}, {}, {}, {"ev [1]"}},
    {"namespace with ack id", {"42/chat,7[\"ev\",{\"a\":[1,2]}]"}, {}, {}, {}, {}, {"ev [{\"a\":[1,2]}]"}},
    {"namespace without comma", {"42/chat"}, {}, {}, {}, {}, {}},
    {"unknown socket.io type", {"43[1]"}, {"unhandled socket.io packet type '3'"}, {}, {}, {}, {}},
    {"binary event", {"45-[\"ev\"]"}, {"unhandled socket.io packet type '5'"}, {}, {}, {}, {}},
    {"event that is an object", {"42{}"}, {"EVENT is not [name, ...]: {}"}, {}, {}, {}, {}},
    {"event without a name", {"42[5]"}, {"EVENT is not [name, ...]: [5]"}, {}, {}, {}, {}},
    {"empty event", {"42[]"}, {"EVENT is not [name, ...]: []"}, {}, {}, {}, {}},
    {"event cut in the log",
     {"42[5,\"" + longArg + "\"]"},
     {"EVENT is not [name, ...]: " + ("[5,\"" + longArg).substr(0, 120)},
     {},
     {},
     {},
     {}},
    {"event that is not JSON", {"42[\"ev\""}, {"bad EVENT payload: [json.exception.parse_error*"}, {}, {}, {}, {}},
    {"event with a comment", {"42[\"ev\",1/*c*/]"}, {"bad EVENT payload: *"}, {}, {}, {}, {}},
    {"event without handler",
     {"42[\"nobody\",{\"a\":\"\xC3\xA9\"},2.5]"},
     {"unhandled event 'nobody' [{\"a\":\"\xC3\xA9\"},2.5]"},
     {},
     {},
     {},
     {}},
    {"event without handler cut in the log",
     {"42[\"nobody\",\"" + longArg + "\"]"},
     {"unhandled event 'nobody' " + ("[\"" + longArg).substr(0, 160)},
     {},
     {},
     {},
     {}},
    // One member's broken text costs neither the event nor anything else in it.
    {"a lone high surrogate in a name",
     {R"(42["user-left",{"id":"s1","name":"\ud800x"}])"},
     {},
     {},
     {},
     {},
     {"user-left [{\"id\":\"s1\",\"name\":\"" + fffd + "x\"}]"}},
    {"a lone low surrogate in an object key", {R"(42["ev",{"\udc00k":1,"n":2}])"}, {}, {}, {}, {}, {"ev [{\"n\":2,\"" + fffd + "k\":1}]"}},
    {"a reversed pair in a signal payload text",
     {R"(42["ev","s1","{\"ice\":{\"candidate\":\"c \udc00\ud800\"}}"])"},
     {},
     {},
     {},
     {},
     {R"(ev ["s1","{\"ice\":{\"candidate\":\"c )" + fffd + fffd + R"(\"}}"])"}},
    {"a valid pair stays its character", {R"(42["ev","\ud83c\udfb8"])"}, {}, {}, {}, {}, {"ev [\"\xF0\x9F\x8E\xB8\"]"}},
    {"an escaped backslash before u is no escape", {R"(42["ev","\\ud800"])"}, {}, {}, {}, {}, {R"(ev ["\\ud800"])"}},
    // What the payload text says as JSON is its reader's business, not the frame's.
    {"an escape inside a payload text stays",
     {R"(42["ev","s1","{\"a\":\"\\ud800\"}"])"},
     {},
     {},
     {},
     {},
     {R"(ev ["s1","{\"a\":\"\\ud800\"}"])"}},
    // The event array is the first level: 63 more are read, 64 more are not.
    {"event nested as deep as allowed", {"42[\"ev\"," + nested(63) + "]"}, {}, {}, {}, {}, {"ev [" + nested(63) + "]"}},
    {"event nested too deep", {"42[\"ev\"," + nested(64) + "]"}, {"bad EVENT payload: " + tooDeep}, {}, {}, {}, {}},
    // About 400 KB: it used to be written out whole for the log line, one stack frame a level.
    {"event without handler nested 200000 levels",
     {"42[\"nobody\"," + nested(200000) + "]"},
     {"bad EVENT payload: " + tooDeep},
     {},
     {},
     {},
     {}},
    {"open nested too deep", {"0" + nested(65), "40"}, {"bad OPEN packet: " + tooDeep, "engine.io OPEN sid=", "socket.io CONNECT ok sid="}, {"40"}, {""}, {}, {}},
    {"connect error",
     {open, "40", "44{\"message\":\"no\"}"},
     {"engine.io OPEN sid=abc", "socket.io CONNECT ok sid=abc", "socket.io CONNECT_ERROR {\"message\":\"no\"}"},
     {"40"},
     {"abc"},
     {"connect error: {\"message\":\"no\"}"},
     {}},
    {"connect error cut in the log only",
     {"44" + longError},
     {"socket.io CONNECT_ERROR " + longError.substr(0, 200)},
     {},
     {},
     {"connect error: " + longError},
     {}},
    {"server disconnect", {"41"}, {"socket.io DISCONNECT"}, {}, {}, {"server disconnect"}, {}},
    {"engine.io close", {"1"}, {"engine.io CLOSE"}, {}, {}, {"server closed"}, {}},
    {"binary and empty messages", {"#hex:3432", ""}, {}, {}, {}, {}, {}},
    {"empty socket.io packet", {"4"}, {}, {}, {}, {}, {}},
};

TEST_F(SocketIoClientTest, ReceivedFramesHaveTheirEffects)
{
    // Every case shares the one fixture server, but each case makes its own client and connection,
    // so conn rises by one per case.
    for (const auto& c : frameCases)
    {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto client = makeClient(recorder);
        connect(*client, recorder);
        for (const auto& frame : c.frames)
            sendFrame(frame);
        // Once the client's answer to sync has arrived, every frame sent before it has been
        // handled, so the reads below see final state.
        sync();
        auto logs = recorder.read([](const Recorder& r) { return r.logs; });
        ASSERT_GE(logs.size(), 2u);
        // rfind with position 0 is a starts-with test; the rest of this line is the URL, which
        // varies.
        EXPECT_EQ(logs[0].rfind("connecting: ", 0), 0u) << logs[0];
        EXPECT_EQ(logs[1], "websocket open");
        // The two fixed lines are dropped because the table's logs lists start after them.
        logs.erase(logs.begin(), logs.begin() + 2);
        expectLines(logs, c.logs);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.connects; }), c.connects);
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects; }), c.disconnects);
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.calls; }), c.calls);
    }
}

// Keys come out sorted, and a repeated key keeps its last value ("b" ends as "x y"). Keys and
// values are both percent-encoded, with space as %20 and only A-Z a-z 0-9 - _ . ~ left as is. For
// example, "sp ace"="&=?" becomes "sp%20ace=%26%3D%3F". EIO and transport always come first.
TEST_F(SocketIoClientTest, HandshakeUrlCarriesSortedEncodedQuery)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    client->setQueryParam("z", "A-z_0.9~");
    client->setQueryParam("b", "old");
    client->setQueryParam("k", "a b/\xC3\xA9");
    client->setQueryParam("a", "1");
    client->setQueryParam("b", "x y");
    client->setQueryParam("sp ace", "&=?");
    connect(*client, recorder);
    const std::string query = "/socket.io/?EIO=4&transport=websocket&a=1&b=x%20y&k=a%20b%2F%C3%A9&sp%20ace=%26%3D%3F&z=A-z_0.9~";
    EXPECT_EQ(requestUrl(), query);
    // The first log line carries the whole URL, base included.
    EXPECT_EQ(recorder.read([](const Recorder& r) { return r.logs.front(); }), "connecting: " + server.url() + query);
}

// A base ending in "/" still gets "/socket.io/" appended, so the path starts with "//".
TEST_F(SocketIoClientTest, BaseUrlWithSlashIsNotTrimmed)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    connect(*client, recorder, "/");
    EXPECT_EQ(requestUrl(), "//socket.io/?EIO=4&transport=websocket");
}

// An array argument is spread into separate event arguments one level deep, so [[1,2]] is sent as
// the single argument [1,2]. An empty array sends no arguments, and null, strings and objects are
// sent as one argument. Objects go out compact with sorted keys, and 1.0 keeps its ".0".
TEST_F(SocketIoClientTest, EmitSpreadsArraysAndWritesCompactSortedJson)
{
    const struct
    {
        const char* event;
        nlohmann::json data;
        std::string sent;
    } cases[] = {
        {"set-data",
         {{"name", "Zo\xC3\xAB"}, {"listener", false}, {"gain", 1.0}},
         "42[\"set-data\",{\"gain\":1.0,\"listener\":false,\"name\":\"Zo\xC3\xAB\"}]"},
        {"signal", nlohmann::json::array({1, "two"}), "42[\"signal\",1,\"two\"]"},
        {"leave-room", nlohmann::json::array(), "42[\"leave-room\"]"},
        {"e", nullptr, "42[\"e\",null]"},
        {"e", "text", "42[\"e\",\"text\"]"},
        {"e", nlohmann::json::array({nlohmann::json::array({1, 2})}), "42[\"e\",[1,2]]"},
        {"\xE6\xBC\xA2", {{"z", {1, {{"y", "\xF0\x9F\x8E\xB8"}}}}, {"b", nullptr}},
         "42[\"\xE6\xBC\xA2\",{\"b\":null,\"z\":[1,{\"y\":\"\xF0\x9F\x8E\xB8\"}]}]"},
    };
    Recorder recorder;
    auto client = makeClient(recorder);
    connect(*client, recorder);
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        client->emit(c.event, c.data);
        expected.push_back(c.sent);
    }
    sync();
    EXPECT_EQ(sent(), expected);
}

// Invalid UTF-8 in either the data or the event name makes emit log one "emit failed: " line and
// send nothing. That gives two lines for the two calls.
TEST_F(SocketIoClientTest, EmitOfInvalidUtf8IsLoggedNotSentNotThrown)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    connect(*client, recorder);
    EXPECT_NO_THROW(client->emit("e", "bad \xFF byte"));
    EXPECT_NO_THROW(client->emit("bad \xC3", 1));
    sync();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(recorder.read([](const Recorder& r) {
        int n = 0;
        for (const auto& line : r.logs)
            n += line.rfind("emit failed: ", 0) == 0;
        return n;
    }),
              2);
}

// The client sends "41" on close only while socket.io is connected: after "40" from the server,
// and before any "41", "44" or engine.io "1". The "engine.io open only" row shows that the
// client's own "40" is not enough. Closing never calls onDisconnected and never logs "websocket
// closed".
TEST_F(SocketIoClientTest, CloseSaysGoodbyeOnlyWhenConnected)
{
    const struct
    {
        const char* name;
        std::vector<std::string> frames;
        std::vector<std::string> sent;
    } cases[] = {
        {"connected", {open, "40"}, {"40", "41"}},
        {"engine.io open only", {open}, {"40"}},
        {"nothing received", {}, {}},
        {"after server disconnect", {open, "40", "41"}, {"40"}},
        {"after connect error", {open, "40", "44{}"}, {"40"}},
        {"after engine.io close", {open, "40", "1"}, {"40"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto client = makeClient(recorder);
        connect(*client, recorder);
        for (const auto& frame : c.frames)
            server.send(frame);
        sync();
        const std::size_t disconnectsBefore = recorder.read([](const Recorder& r) { return r.disconnects.size(); });
        client->close();
        // Waiting for the server to see the close ensures any goodbye frame has arrived before
        // sent() is read.
        ASSERT_TRUE(server.waitForEvent("close", conn));
        EXPECT_EQ(sent(), c.sent);
        client->emit("after-close", 1); // no WebSocket: dropped
        // Destroying the client before checking also covers callbacks that teardown itself might
        // make.
        client.reset();
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects.size(); }), disconnectsBefore)
            << "close reported a disconnect";
        EXPECT_FALSE(recorder.read([](const Recorder& r) { return r.contains(&Recorder::logs, "websocket closed"); }));
    }
}

// Without a connect, neither close nor emit logs or reports anything. With the client destroyed,
// the recorder's fields are read directly.
TEST_F(SocketIoClientTest, CloseWithoutWebSocketDoesNothing)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    client->close();
    client->emit("e", 1);
    client->close();
    client.reset();
    EXPECT_TRUE(recorder.logs.empty());
    EXPECT_TRUE(recorder.disconnects.empty());
}

// A second connect drops the first WebSocket without a "41" goodbye, without a disconnect report
// and without a "websocket closed" log.
TEST_F(SocketIoClientTest, ConnectAgainReplacesTheWebSocketSilently)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    connect(*client, recorder);
    server.send(open);
    server.send("40");
    sync();
    client->connect(server.url());
    // The first connection ends without "41"; the second one is there.
    ASSERT_TRUE(server.waitForEvent("close", 1));
    ASSERT_TRUE(server.waitForEvent("connection", 2));
    // The first connection carried only the client's "40" and its sync answer.
    EXPECT_EQ(server.received(1), (std::vector<std::string>{"40", syncAck}));
    // Two "websocket open" lines mean the replacement connection has opened too.
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) {
        int opens = 0;
        for (const auto& line : r.logs)
            opens += line == "websocket open";
        return opens == 2;
    }));
    client.reset();
    EXPECT_TRUE(recorder.disconnects.empty());
    EXPECT_FALSE(recorder.contains(&Recorder::logs, "websocket closed"));
}

// Each base fails to open. The empty base leaves only the path, and port 1 on loopback is expected
// to refuse. connect must not throw; failure arrives as logs and a single "websocket closed"
// disconnect.
TEST_F(SocketIoClientTest, UnopenableUrlIsReportedNotThrown)
{
    for (const std::string base : {"ws://", "wss://", "", "http://127.0.0.1:1"})
    {
        SCOPED_TRACE(base);
        Recorder recorder;
        auto client = makeClient(recorder);
        EXPECT_NO_THROW(client->connect(base));
        // The failure is reported asynchronously, so the checks wait for the disconnect first.
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return !r.disconnects.empty(); }));
        const auto logs = recorder.read([](const Recorder& r) { return r.logs; });
        expectLines(logs, {"connecting: " + base + "/socket.io/?EIO=4&transport=websocket", "websocket error: *",
                           "websocket closed"});
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects; }),
                  std::vector<std::string>{"websocket closed"});
    }
}

// A throwing event handler, and an onConnected callback that throws when "40" arrives, cost only
// their own call. The next event is still dispatched, and the client sends nothing beyond its
// "40".
TEST_F(SocketIoClientTest, ThrowingHandlerLosesOnlyItsEvent)
{
    Recorder recorder;
    auto client = makeClient(recorder);
    client->on("boom", [](const nlohmann::json&) { throw std::runtime_error("handler failure"); });
    client->onConnected([](const std::string&) { throw std::runtime_error("callback failure"); });
    connect(*client, recorder);
    server.send(open);
    server.send("40");
    server.send("42[\"boom\"]");
    server.send("42[\"ev\",\"after\"]");
    sync();
    EXPECT_EQ(recorder.read([](const Recorder& r) { return r.calls; }), std::vector<std::string>{"ev [\"after\"]"});
    EXPECT_EQ(sent(), std::vector<std::string>{"40"});
}

} // namespace
