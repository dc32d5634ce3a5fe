/*
 * Exercises rtc::WebSocket against a RawWsServer, which each test drives with JSON command objects
 * and which reports its own events and received texts. Each test attaches handlers through record,
 * or through its own onMessage, opens server.url(), and waits for "open" with Recorder::waitUntil
 * before it acts. Handlers run off the test thread, so every check first waits for the log entry
 * or server event that ends the step. The fixture skips every test when nodeUnavailable gives a
 * reason, and startServer fails the test when start reports an error.
 */
#include "raw_ws_server.h"

#include "rtc/websocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

using quorvanta::test::RawWsServer;
using quorvanta::test::Recorder;

namespace
{

class WebSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A non-empty string is the reason to skip, and GTEST_SKIP in SetUp skips the test body as
        // well.
        const std::string why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    void startServer(bool echo = false)
    {
        // start returns an empty string on success, or else the error text.
        // CarriesTextAndBinaryBothWays passes echo as true and expects its own sends to come back
        // as message calls.
        const std::string error = server.start(echo);
        ASSERT_TRUE(error.empty()) << error;
    }

    // Records every handler call of ws into recorder: logs gets "open", "closed",
    // "error: ..." and calls gets "text:..." or "binary:<hex>".
    static void record(rtc::WebSocket& ws, Recorder& recorder)
    {
        // Every handler captures recorder by reference, so the Recorder must outlive the socket's
        // handlers. The tests declare it before the socket, so the socket is destroyed first.
        ws.onOpen([&recorder] { recorder.add(&Recorder::logs, "open"); });
        ws.onClosed([&recorder] { recorder.add(&Recorder::logs, "closed"); });
        ws.onError([&recorder](const std::string& e) { recorder.add(&Recorder::logs, "error: " + e); });
        ws.onMessage([&recorder](const rtc::Message& m) {
            if (!m.binary)
                recorder.add(&Recorder::calls, "text:" + m.text());
            else
            {
                // Each byte becomes two lowercase digits, high nibble first: {0x00, 0x01, 0xFF}
                // gives "0001ff".
                static const char hex[] = "0123456789abcdef";
                std::string h;
                for (auto b : m.data)
                    h += {hex[b >> 4], hex[b & 15]};
                recorder.add(&Recorder::calls, "binary:" + h);
            }
        });
    }

    // Looks only in logs, never in calls.
    static bool has(const Recorder& r, const std::string& log) { return r.contains(&Recorder::logs, log); }

    // There is one server per test, so the server numbers that test's connections and close events
    // from 1 upward.
    RawWsServer server;
};

TEST_F(WebSocketTest, CarriesTextAndBinaryBothWays)
{
    startServer(true);
    Recorder recorder;
    rtc::WebSocket ws;
    record(ws, recorder);
    // A send before open returns false.
    EXPECT_FALSE(ws.send("too early"));
    // The path and query are checked against the server's connection event below.
    ws.open(server.url("/some/path?q=1"));
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    EXPECT_TRUE(ws.isOpen());

    // Multi-byte UTF-8 text must come back byte for byte. The empty string sent after it must
    // still arrive, as a text message with no content.
    EXPECT_TRUE(ws.send("h\xC3\xA9llo \xE6\xBC\xA2"));
    EXPECT_TRUE(ws.send(std::vector<std::uint8_t>{0x00, 0x01, 0xFF}));
    EXPECT_TRUE(ws.send(std::string()));
    // The three echoes must arrive in the order sent, each recorded as a separate call.
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.calls.size() == 3; }));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"text:h\xC3\xA9llo \xE6\xBC\xA2", "binary:0001ff", "text:"}));

    // The server's report of the connection may still be on its way through its stdout.
    const auto connection = server.waitFor([](const nlohmann::json& e) { return e["ev"] == "connection"; });
    // waitFor gives an optional index into events().
    ASSERT_TRUE(connection);
    EXPECT_EQ(server.events()[*connection]["url"], "/some/path?q=1");
    // No error entry may appear at any point in the exchange.
    EXPECT_FALSE(recorder.read([](const Recorder& r) { return r.containsPrefix(&Recorder::logs, "error"); }));
}

// Binds to port 0, which the zero-initialised address carries, so the system picks a free loopback
// port. getsockname reads that port back, and connecting to it after the close is refused.
int closedLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd); // nothing listens there now
    return ntohs(address.sin_port);
}

// Each bad URL must reach onError and then onClosed, and open itself must not throw.
TEST_F(WebSocketTest, UnopenableUrlIsReportedThroughHandlersNeverThrown)
{
    const std::string refused = "ws://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/";
    // errorPart is a substring that the error text must contain.
    const struct
    {
        std::string url;
        std::string errorPart;
    } cases[] = {
        {"ws://", "no host"},
        {"ws://:8080/socket.io/", "no host"},
        {"wss:///path", "no host"},
        {"http://127.0.0.1/", "scheme"},
        {"127.0.0.1:80", "scheme"},
        {"", "scheme"},
        {"ws://[::1/", "IPv6"},
        {"ws://127.0.0.1:99999/", "port"},
        {"ws://127.0.0.1:8x/", "port"},
        {refused, "cannot connect"},
    };
    // Each case uses a fresh Recorder and socket, so logs from one case never carry into the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        Recorder recorder;
        rtc::WebSocket ws;
        record(ws, recorder);
        EXPECT_NO_THROW(ws.open(c.url));
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
        const auto logs = recorder.read([](const Recorder& r) { return r.logs; });
        // Exactly two entries, the error and then "closed", so "open" never fires for any of these
        // URLs.
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_NE(logs[0].find(c.errorPart), std::string::npos) << logs[0];
        EXPECT_EQ(logs[1], "closed");
        EXPECT_FALSE(ws.isOpen());
        // A socket that failed to open also refuses sends afterwards.
        EXPECT_FALSE(ws.send("x"));
    }
}

TEST_F(WebSocketTest, ThrowingMessageHandlerLosesOnlyThatMessage)
{
    startServer();
    Recorder recorder;
    rtc::WebSocket ws;
    record(ws, recorder);
    // Replaces record's onMessage. The text is recorded before the throw, so a message whose
    // handler threw still counts.
    ws.onMessage([&recorder](const rtc::Message& m) {
        recorder.add(&Recorder::calls, m.text());
        if (m.text() == "m0" || m.text() == "m2")
            throw std::runtime_error("handler failure");
    });
    ws.open(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    // The server sends five texts, "m0" through "m4", as the expected list shows.
    server.command({{"op", "flood"}, {"count", 5}, {"text", "m"}});
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.calls.size() == 5; }));
    // All five arrive in order, so each of the two throws loses only its own message, and the
    // connection stays open.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_TRUE(ws.isOpen());
}

TEST_F(WebSocketTest, ServerCloseEndsWithOneClosedCall)
{
    startServer();
    Recorder recorder;
    // Held in a unique_ptr so the socket can be destroyed before the logs are compared.
    auto ws = std::make_unique<rtc::WebSocket>();
    record(*ws, recorder);
    ws->open(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    server.command({{"op", "close"}, {"code", 1000}});
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
    EXPECT_FALSE(ws->isOpen());
    EXPECT_FALSE(ws->send("after close"));
    ws.reset(); // detaches: the count below is final
    // Exactly one "closed" and no "error" entry after the server closes with code 1000.
    EXPECT_EQ(recorder.logs, (std::vector<std::string>{"open", "closed"}));
}

// Messages queued before close must all reach the server before the close frame.
TEST_F(WebSocketTest, CloseSendsQueuedMessagesThenClosesNormally)
{
    startServer();
    Recorder recorder;
    rtc::WebSocket ws;
    record(ws, recorder);
    ws.open(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    for (int i = 0; i < 50; ++i)
        ws.send("q" + std::to_string(i));
    ws.close();
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
    // Waiting for the server's close event first makes the received list complete before it is
    // read.
    ASSERT_TRUE(server.waitFor([](const nlohmann::json& e) { return e["ev"] == "close"; }));
    const auto texts = server.received();
    ASSERT_EQ(texts.size(), 50u);
    // The last text is the last one sent, so order was kept through the close.
    EXPECT_EQ(texts.back(), "q49");
    const auto events = server.events();
    // 1000 is the normal close code.
    EXPECT_EQ(events.back()["code"], 1000);
}

// A message may reach kMaxMessageBytes; one byte more fails the connection, whatever its kind and
// however many frames carry it.
TEST_F(WebSocketTest, MessagesUpToTheReadCapArriveALargerOneFailsTheConnection)
{
    constexpr std::size_t cap = rtc::WebSocket::kMaxMessageBytes;
    const struct
    {
        std::size_t bytes;
        int frames; // the cap counts the whole message, not one frame of it
        bool binary;
        bool arrives;
    } cases[] = {
        {cap, 1, false, true},
        {cap, 4, true, true},
        {cap + 1, 1, false, false},
        {cap + 1, 1, true, false},
        {cap + 1, 4, false, false},
    };
    // One server serves all five cases, so the first case opens connection 1 and the last opens
    // connection 5.
    startServer();
    int conn = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.frames) + " frame(s)" +
                     (c.binary ? ", binary" : ", text"));
        ++conn;
        Recorder recorder;
        rtc::WebSocket ws;
        record(ws, recorder);
        // A filler message is recorded by its kind and size, any other by its text.
        ws.onMessage([&recorder](const rtc::Message& m) {
            // all_of is true for an empty message, so an empty message would also be recorded as
            // filler.
            const bool filler = std::all_of(m.data.begin(), m.data.end(), [](std::uint8_t b) { return b == 'x'; });
            recorder.add(&Recorder::calls,
                         filler ? std::string(m.binary ? "binary " : "text ") + std::to_string(m.data.size())
                                : "text:" + m.text());
        });
        ws.open(server.url());
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
        // The server must know this case's connection before the sized command is sent.
        ASSERT_TRUE(server.waitForEvent("connection", conn));
        server.command({{"op", "sized"}, {"bytes", c.bytes}, {"frames", c.frames}, {"binary", c.binary}});
        // For example, the binary case at the cap expects "binary " followed by the cap's decimal
        // value.
        const std::string expected = std::string(c.binary ? "binary " : "text ") + std::to_string(c.bytes);
        if (c.arrives)
        {
            // "after" must still arrive behind the full-size message, which shows the connection
            // survived it.
            server.send("after");
            ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.calls.size() == 2; }));
            EXPECT_EQ(recorder.calls, (std::vector<std::string>{expected, "text:after"}));
            EXPECT_TRUE(ws.isOpen());
            ws.close();
            ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
            EXPECT_EQ(recorder.logs, (std::vector<std::string>{"open", "closed"}));
            // Waiting for this connection's close at the server keeps its events from mixing with
            // the next case's.
            ASSERT_TRUE(server.waitForEvent("close", conn));
            continue;
        }
        // Failure path: the connection must end on its own, after "open", with a read-failure
        // error and then "closed".
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
        const auto logs = recorder.read([](const Recorder& r) { return r.logs; });
        ASSERT_EQ(logs.size(), 3u);
        EXPECT_EQ(logs[0], "open");
        EXPECT_NE(logs[1].find("read failed"), std::string::npos) << logs[1];
        EXPECT_EQ(logs[2], "closed");
        // The streamed front() is evaluated only when the check fails, and calls is not empty
        // then.
        EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front();
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.send("after the failure"));
        // The client tells the server why it went (1009, message too big), unless the reset for
        // the unread rest of the message overtakes that frame at the server (1006).
        const auto closed =
            server.waitFor([&](const nlohmann::json& e) { return e["ev"] == "close" && e["conn"] == conn; });
        ASSERT_TRUE(closed);
        // The close is looked up by this case's connection number, since earlier cases left their
        // own close events.
        const int code = server.events()[*closed]["code"].get<int>();
        EXPECT_TRUE(code == 1009 || code == 1006) << code;
    }
}

// Shared with handlers that may outlive the test's stack frame by a moment.
struct Delivery
{
    // Counts handler calls across the handler's copies; the handler holds the shared_ptr, so the
    // struct lives as long as any copy.
    std::atomic<int> count{0};
    // Set once the socket has been destroyed; any handler call that sees it set counts as a late
    // call.
    std::atomic<bool> gone{false};
    std::atomic<int> lateCalls{0};
};

// Ten rounds, so a destruction that races with delivery has repeated chances to show up.
TEST_F(WebSocketTest, DestructionWhileMessagesArriveStopsHandlersAtOnce)
{
    startServer();
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE(round);
        auto delivery = std::make_shared<Delivery>();
        Recorder recorder;
        auto ws = std::make_unique<rtc::WebSocket>();
        ws->onOpen([&recorder] { recorder.add(&Recorder::logs, "open"); });
        ws->onMessage([delivery, &recorder](const rtc::Message&) {
            if (delivery->gone.load())
                ++delivery->lateCalls;
            // The pre-increment equals 10 exactly once, so "ten" is logged once per round.
            if (++delivery->count == 10)
                recorder.add(&Recorder::logs, "ten");
        });
        ws->open(server.url());
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.contains(&Recorder::logs, "open"); }));
        ASSERT_TRUE(server.waitForEvent("connection", round + 1));
        // 3000 messages keep delivery going while the socket is destroyed.
        server.command({{"op", "flood"}, {"count", 3000}, {"text", "flood"}});
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.contains(&Recorder::logs, "ten"); }));
        // reset must not return while a handler is running or can still start. gone is set only
        // afterwards, so any call that sees it would have run after destruction.
        ws.reset();
        delivery->gone = true;
        EXPECT_EQ(delivery->lateCalls.load(), 0);
        // This round's close must reach the server before the next round opens a connection.
        ASSERT_TRUE(server.waitForEvent("close", round + 1));
    }
}

TEST_F(WebSocketTest, CloseFromInsideItsOwnHandler)
{
    startServer();
    Recorder recorder;
    rtc::WebSocket ws;
    record(ws, recorder);
    // The handler calls close on its own socket, from its own handler thread, for every message it
    // gets.
    ws.onMessage([&ws, &recorder](const rtc::Message& m) {
        recorder.add(&Recorder::calls, m.text());
        ws.close();
    });
    ws.open(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    server.command({{"op", "flood"}, {"count", 20}, {"text", "c"}});
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "closed"); }));
    ASSERT_TRUE(server.waitFor([](const nlohmann::json& e) { return e["ev"] == "close"; }));
    // A close made from inside a handler still ends with the normal code.
    EXPECT_EQ(server.events().back()["code"], 1000);
    EXPECT_FALSE(ws.isOpen());
}

TEST_F(WebSocketTest, DestructionFromInsideItsOwnHandlerDoesNotDeadlock)
{
    startServer();
    Recorder recorder;
    auto holder = std::make_unique<rtc::WebSocket>();
    holder->onOpen([&recorder] { recorder.add(&Recorder::logs, "open"); });
    // holder is captured by reference, so the reset below destroys the socket from inside its own
    // message handler.
    holder->onMessage([&holder, &recorder](const rtc::Message&) {
        if (!holder)
            return; // not reached: destruction detaches this handler
        holder.reset();
        // Recorder is still alive here: only the socket was destroyed.
        recorder.add(&Recorder::logs, "destroyed");
    });
    holder->open(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "open"); }));
    server.command({{"op", "flood"}, {"count", 20}, {"text", "d"}});
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return has(r, "destroyed"); }));
    ASSERT_TRUE(server.waitFor([](const nlohmann::json& e) { return e["ev"] == "close"; }));
    // Exactly "open" and "destroyed", so the handler ran once and nothing was delivered after the
    // destruction.
    EXPECT_EQ(recorder.read([](const Recorder& r) { return r.logs.size(); }), 2u);
}

} // namespace
