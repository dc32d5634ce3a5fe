// The client against the real socket.io server of tools/signalling-server, over ws:// and wss://.

#include "node_process.h"

#include "signalling/socketio_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

using quorvanta::SocketIoClient;
using quorvanta::test::NodeProcess;
using quorvanta::test::Recorder;

namespace
{

// The signalling server started with its test hooks on a free loopback port.
class SignallingServer
{
public:
    // Runs server.js with --test on port 0, appends any extra options and waits for a line
    // starting with "listening ". It returns an empty string on success, otherwise the reason.
    std::string start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{quorvanta::test::sourcePath("tools/signalling-server/server.js"), "--test",
                                      "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        if (!process.start(args, error))
            return "cannot start node: " + error;
        // waitForLine yields the index of the matching line in lines(), or nothing if none came.
        const auto line = process.waitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; });
        if (!line)
            return "the signalling server did not start";
        // The 10 characters of "listening " are skipped, and stoi reads the port number that
        // follows.
        port = std::stoi(process.lines()[*line].substr(10));
        return {};
    }
    // No trailing slash is added, since the client appends "/socket.io/..." itself.
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const
    {
        return scheme + "://" + host + ":" + std::to_string(port);
    }

    NodeProcess process;
    // Stays 0 until start() has read the port from the server's output.
    int port = 0;
};

// A client whose callbacks report to recorder; listed events record "<event> <args>" in calls.
std::unique_ptr<SocketIoClient> makeClient(Recorder& recorder, std::vector<std::string> events = {})
{
    auto client = std::make_unique<SocketIoClient>();
    client->onLog([&recorder](const std::string& line) { recorder.add(&Recorder::logs, line); });
    client->onConnected([&recorder](const std::string& id) { recorder.add(&Recorder::connects, id); });
    client->onDisconnected([&recorder](const std::string& why) { recorder.add(&Recorder::disconnects, why); });
    for (const auto& event : events)
        client->on(event, [&recorder, event](const nlohmann::json& args) {
            recorder.add(&Recorder::calls, event + " " + args.dump());
        });
    return client;
}

// A disconnect also ends the wait, so a refused or failed connection returns false promptly. The
// result is true only if a connect was recorded.
bool waitConnected(Recorder& recorder)
{
    return recorder.waitUntil([](const Recorder& r) { return !r.connects.empty() || !r.disconnects.empty(); }) &&
           recorder.read([](const Recorder& r) { return !r.connects.empty(); });
}

bool waitCall(Recorder& recorder, const std::string& prefix)
{
    return recorder.waitUntil([&](const Recorder& r) { return r.containsPrefix(&Recorder::calls, prefix); });
}

// The earliest recorded call starting with prefix, or an empty string if there is none.
std::string firstCall(const Recorder& recorder, const std::string& prefix)
{
    return recorder.read([&](const Recorder& r) {
        for (const auto& c : r.calls)
            if (c.rfind(prefix, 0) == 0)
                return c;
        return std::string();
    });
}

// Tests start the server themselves through startServer, so each can pass its own options.
class SocketIoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = quorvanta::test::nodeUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    void startServer(std::vector<std::string> extra = {})
    {
        const std::string error = server.start(std::move(extra));
        ASSERT_TRUE(error.empty()) << error;
    }

    SignallingServer server;
};

// The server must see the same socket id the client reports, and the query decoded back to the
// values given, alongside EIO=4 and transport=websocket.
TEST_F(SocketIoServerTest, ConnectsWithTheServersSocketIdAndQuery)
{
    startServer();
    Recorder recorder;
    auto client = makeClient(recorder, {"test:whoami"});
    client->setQueryParam("room", "jam \xC3\xA9/1");
    client->setQueryParam("name", "Ann & Bo");
    client->connect(server.url());
    ASSERT_TRUE(waitConnected(recorder));
    const std::string id = recorder.read([](const Recorder& r) { return r.connects.front(); });
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(recorder.read([&](const Recorder& r) { return r.contains(&Recorder::logs, "socket.io CONNECT ok sid=" + id); }));
    EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.containsPrefix(&Recorder::logs, "engine.io OPEN sid="); }));

    client->emit("test:whoami", nlohmann::json::array());
    ASSERT_TRUE(waitCall(recorder, "test:whoami"));
    // substr(12) skips "test:whoami " and leaves the argument array the server sent back.
    const auto who = nlohmann::json::parse(firstCall(recorder, "test:whoami").substr(12));
    EXPECT_EQ(who[0]["id"], id);
    EXPECT_EQ(who[0]["query"]["room"], "jam \xC3\xA9/1");
    EXPECT_EQ(who[0]["query"]["name"], "Ann & Bo");
    EXPECT_EQ(who[0]["query"]["EIO"], "4");
    EXPECT_EQ(who[0]["query"]["transport"], "websocket");
}

TEST_F(SocketIoServerTest, EventsTravelBothWaysIntact)
{
    startServer();
    Recorder recorder;
    auto client = makeClient(recorder, {"test:echo", "greeting"});
    client->connect(server.url());
    ASSERT_TRUE(waitConnected(recorder));

    // Multi-byte UTF-8, nesting, escaped quotes and backslashes, a negative number and empty
    // containers must all survive a round trip.
    const nlohmann::json args = nlohmann::json::array(
        {{{"name", "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x8E\xB8"},
          {"nested", {{"list", {1, {{"deep", {nullptr, true, false}}}, "x"}}, {"ratio", 0.25}}}},
         "second \"quoted\" \\ text", -3, nlohmann::json::array(), nlohmann::json::object()});
    client->emit("test:echo", args);
    ASSERT_TRUE(waitCall(recorder, "test:echo"));
    EXPECT_EQ(firstCall(recorder, "test:echo"), "test:echo " + args.dump());

    const nlohmann::json greeting = nlohmann::json::array({{{"from", "server \xC3\xBC"}}, 42});
    // Asks the test server to emit "greeting" with these arguments, which checks the
    // server-to-client direction on its own.
    client->emit("test:emit", {{"event", "greeting"}, {"args", greeting}});
    ASSERT_TRUE(waitCall(recorder, "greeting"));
    EXPECT_EQ(firstCall(recorder, "greeting"), "greeting " + greeting.dump());
}

TEST_F(SocketIoServerTest, AnsweredPingsKeepTheConnectionUp)
{
    // The server drops a client that misses a pong within a second of its ping.
    startServer({"--ping-interval", "1000", "--ping-timeout", "1000"});
    Recorder recorder;
    auto client = makeClient(recorder, {"test:pongs"});
    client->connect(server.url());
    ASSERT_TRUE(waitConnected(recorder));
    // The test hooks answer "test:pongs" with a count, expected to be at least 5. With a
    // one-second ping interval, that takes several seconds of answered pings.
    client->emit("test:wait-pongs", 5);
    ASSERT_TRUE(waitCall(recorder, "test:pongs"));
    // substr(11) skips "test:pongs " and leaves the argument array.
    EXPECT_GE(nlohmann::json::parse(firstCall(recorder, "test:pongs").substr(11))[0].get<int>(), 5);
    EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.disconnects.empty(); }));
}

TEST_F(SocketIoServerTest, ServerDisconnectIsReported)
{
    startServer();
    Recorder recorder;
    auto client = makeClient(recorder);
    client->connect(server.url());
    ASSERT_TRUE(waitConnected(recorder));
    client->emit("test:disconnect", nlohmann::json::array());
    // A server disconnect leads to two reports in this order: the socket.io DISCONNECT first, then
    // the WebSocket closing.
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.disconnects.size() >= 2; }));
    EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects; }),
              (std::vector<std::string>{"server disconnect", "websocket closed"}));
    EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.contains(&Recorder::logs, "socket.io DISCONNECT"); }));
}

TEST_F(SocketIoServerTest, RefusedConnectionIsReported)
{
    startServer();
    Recorder recorder;
    auto client = makeClient(recorder);
    // With refuse=1, the test server refuses the socket.io connect. The disconnect report carries
    // the whole error payload, and no connect is recorded.
    client->setQueryParam("refuse", "1");
    client->connect(server.url());
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return !r.disconnects.empty(); }));
    const std::string payload = "{\"message\":\"refused by test\"}";
    EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects.front(); }), "connect error: " + payload);
    EXPECT_TRUE(recorder.read([&](const Recorder& r) {
        return r.contains(&Recorder::logs, "socket.io CONNECT_ERROR " + payload);
    }));
    EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.connects.empty(); }));
}

TEST_F(SocketIoServerTest, KilledServerIsReportedAsClosed)
{
    startServer();
    Recorder recorder;
    auto client = makeClient(recorder);
    client->connect(server.url());
    ASSERT_TRUE(waitConnected(recorder));
    // Killing the process drops the connection without any socket.io goodbye, so only the
    // WebSocket close can report it.
    server.process.kill();
    ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return r.contains(&Recorder::disconnects, "websocket closed"); }));
    EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.contains(&Recorder::logs, "websocket closed"); }));
    // Emitting on a closed WebSocket neither throws nor logs a "send failed" line.
    client->emit("after", 1); // the WebSocket is closed: dropped silently
    EXPECT_FALSE(recorder.read([](const Recorder& r) { return r.containsPrefix(&Recorder::logs, "send failed"); }));
}

// wss:// against the server with certificates made for the test by the openssl CLI.
class SecureSocketIoTest : public SocketIoServerTest
{
protected:
    // Makes a temporary directory holding two CAs and two leaf certificates, both leaves signed by
    // "ca". Any failure leaves its reason in problem, and every test in the suite then skips.
    static void SetUpTestSuite()
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/quorvanta-tls-XXXXXX";
        if (!mkdtemp(pattern))
        {
            problem = "cannot make a temporary directory";
            return;
        }
        dir = pattern;
        // Single quotes keep the directory one shell word in every command below.
        const std::string d = "'" + dir + "'";
        const std::string quiet = " > /dev/null 2>&1";
        // An EC P-256 key with no passphrase (-nodes), so the server can load it unattended.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const auto caCommand = [&](const std::string& name) {
            return "openssl req -x509" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                   ".pem -days 2 -subj '/CN=Quorvanta Test " + name +
                   "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'" + quiet;
        };
        // Writes the extension file naming the certificate's addresses, makes a CSR, then signs it
        // with ca.pem. The leaves therefore need the "ca" files to exist first.
        const auto leafCommand = [&](const std::string& name, const std::string& san) {
            std::ofstream(dir + "/" + name + ".ext")
                << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
            return "openssl req" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                   ".csr -subj '/CN=" + name + "'" + quiet + " && openssl x509 -req -in " + d + "/" + name +
                   ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " + d + "/" +
                   name + ".pem -extfile " + d + "/" + name + ".ext" + quiet;
        };
        // The order matters: "ca" must exist before the leaves it signs. "otherca" signs nothing
        // and serves only as a wrong trust anchor.
        for (const std::string& command :
             {caCommand("ca"), caCommand("otherca"), leafCommand("server", "DNS:localhost,IP:127.0.0.1"),
              leafCommand("elsewhere", "DNS:elsewhere.test,IP:127.0.0.2")})
            if (std::system(command.c_str()) != 0)
            {
                problem = "the openssl command line tool could not make the test certificates";
                return;
            }
    }

    static void TearDownTestSuite()
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The base class's skip is checked first, so a missing node is reported rather than a
    // certificate problem.
    void SetUp() override
    {
        SocketIoServerTest::SetUp();
        if (IsSkipped())
            return;
        if (!problem.empty())
            GTEST_SKIP() << problem;
    }

    static inline std::string dir;
    // Empty while the certificates were made; otherwise the reason every test skips.
    static inline std::string problem;
};

TEST_F(SecureSocketIoTest, CertificateAndHostAreVerified)
{
    const struct
    {
        const char* name;
        const char* serverCert;
        const char* trust; // file in dir for SSL_CERT_FILE; empty: unset (the system store)
        const char* host;
        const char* errorPart; // empty: accepted
    } cases[] = {
        {"trusted, by address", "server", "ca.pem", "127.0.0.1", ""},
        {"trusted, by name", "server", "ca.pem", "localhost", ""},
        {"system store lacks the test CA", "server", "", "127.0.0.1", "certificate verify failed"},
        {"other CA only", "server", "otherca.pem", "localhost", "certificate verify failed"},
        {"name mismatch", "elsewhere", "ca.pem", "localhost", "hostname mismatch"},
        {"address mismatch", "elsewhere", "ca.pem", "127.0.0.1", "IP address mismatch"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own server serving that case's certificate, on a fresh port.
        SignallingServer tlsServer;
        const std::string error = tlsServer.start({"--cert", dir + "/" + c.serverCert + ".pem", "--key",
                                                   dir + "/" + c.serverCert + ".key"});
        ASSERT_TRUE(error.empty()) << error;
        // SSL_CERT_FILE is the file OpenSSL's default verify paths read trusted certificates from,
        // and it is set before the client connects.
        if (*c.trust)
            setenv("SSL_CERT_FILE", (dir + "/" + c.trust).c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");

        Recorder recorder;
        auto client = makeClient(recorder, {"test:echo"});
        client->connect(tlsServer.url("wss", c.host));
        if (!*c.errorPart)
        {
            ASSERT_TRUE(waitConnected(recorder))
                << ::testing::PrintToString(recorder.read([](const Recorder& r) { return r.logs; }));
            client->emit("test:echo", "secure \xC3\xA9");
            ASSERT_TRUE(waitCall(recorder, "test:echo"));
            EXPECT_EQ(firstCall(recorder, "test:echo"), "test:echo [\"secure \xC3\xA9\"]");
            // An accepted case also proves data flows over TLS; the failure checks below do not
            // apply to it.
            continue;
        }
        // A rejected handshake is reported only as "websocket closed", and the last "websocket
        // error: " line must name the cause, such as "hostname mismatch".
        ASSERT_TRUE(recorder.waitUntil([](const Recorder& r) { return !r.disconnects.empty(); }));
        EXPECT_EQ(recorder.read([](const Recorder& r) { return r.disconnects; }),
                  std::vector<std::string>{"websocket closed"});
        const auto logs = recorder.read([](const Recorder& r) { return r.logs; });
        std::string errorLine;
        for (const auto& line : logs)
            if (line.rfind("websocket error: ", 0) == 0)
                errorLine = line;
        EXPECT_NE(errorLine.find(c.errorPart), std::string::npos) << ::testing::PrintToString(logs);
        EXPECT_TRUE(recorder.read([](const Recorder& r) { return r.connects.empty(); }));
    }
}

} // namespace
