#pragma once

// Fixtures of the room tests: the local signalling server with its test hooks, and engine
// hosts, each an engine in a child process with a HOME and configuration of its own.

#include "node_process.h"
#include "support/child_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace roomtest
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Long: the machine is shared, and peer connections take their time under load.
constexpr auto longWait = std::chrono::seconds(90);

// JSON lines read from a child's stdout, with waits over them.
class JsonLines
{
public:
    void add(const std::string& line)
    {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(j));
        changed.notify_all();
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }
    // Index of the first line at or after from that matches.
    std::optional<std::size_t> waitFor(const std::function<bool(const json&)>& match, std::size_t from = 0,
                                       std::chrono::milliseconds limit = longWait)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<std::size_t> found;
        changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines.size(); ++i)
                if (match(lines[i]))
                {
                    found = i;
                    return true;
                }
            return ended;
        });
        return found;
    }
    json at(std::size_t i) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.at(i);
    }
    std::vector<json> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }

private:
    mutable std::mutex mutex; // guards lines and ended
    std::condition_variable changed;
    std::vector<json> lines;
    bool ended = false;
};

inline std::function<bool(const json&)> isEvent(const std::string& name)
{
    return [name](const json& j) { return j.value("event", "") == name; };
}

// The local signalling server with --test; its events and command answers are JSON lines.
class RoomServer
{
public:
    ~RoomServer() { stop(); }

    // port 0: any free port.
    bool start(int wantedPort = 0)
    {
        stop();
        events = std::make_unique<JsonLines>();
        node = std::make_unique<quorvanta::test::NodeProcess>();
        std::string error;
        if (!node->start({quorvanta::test::sourcePath("tools/signalling-server/server.js"), "--test", "--port",
                          std::to_string(wantedPort)},
                         error))
            return false;
        const auto at = node->waitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; });
        if (!at)
            return false;
        port = std::stoi(node->lines()[*at].substr(10));
        pump = std::thread([this, from = *at + 1]() mutable {
            for (;;)
            {
                const auto next = node->waitForLine([](const std::string&) { return true; }, from);
                if (!next)
                {
                    if (stopping.load())
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                events->add(node->lines()[*next]);
                from = *next + 1;
            }
            events->end();
        });
        return true;
    }

    void stop()
    {
        stopping.store(true);
        if (node)
            node->kill();
        if (pump.joinable())
            pump.join();
        node.reset();
        stopping.store(false);
    }

    void command(const json& c) { node->writeLine(c.dump()); }
    // A command written by hand, for texts a JSON value cannot hold (a lone surrogate escape).
    void commandLine(const std::string& line) { node->writeLine(line); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    int port = 0;
    std::unique_ptr<JsonLines> events;

private:
    std::unique_ptr<quorvanta::test::NodeProcess> node;
    std::thread pump;
    std::atomic<bool> stopping{false};
};

// One engine in a child process (engine_host).
class EngineHost
{
public:
    // args go to the host after its name (engine_host.cpp lists them).
    EngineHost(const std::string& home, const std::string& configFile, std::vector<std::string> args = {})
        : child(
              quorvanta::test::ChildOptions{withHost(std::move(args)),
                                            {{"HOME", home}, {"QUORVANTA_CONFIG", configFile}},
                                            {"XDG_CONFIG_HOME"},
                                            "the engine host",
                                            std::chrono::seconds(20),
                                            json{{"cmd", "quit"}}.dump()},
              [this](const std::string& line) { out.add(line); }, [this] { out.end(); })
    {
    }

    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    void send(const json& j) { child.sendLine(j.dump()); }

    // Asks for the state until it satisfies the condition, or the wait runs out.
    std::optional<json> waitState(const std::function<bool(const json&)>& condition,
                                  std::chrono::milliseconds limit = longWait)
    {
        const auto deadline = Clock::now() + limit;
        std::optional<json> last;
        while (Clock::now() < deadline)
        {
            const auto from = out.size();
            send({{"cmd", "state"}});
            const auto at = out.waitFor(isEvent("state"), from, std::chrono::seconds(20));
            if (!at)
                return last;
            last = out.at(*at);
            if (condition(*last))
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    }

    // Status changes, in order, with their times.
    std::vector<std::pair<std::string, double>> statuses() const
    {
        std::vector<std::pair<std::string, double>> result;
        for (const auto& j : out.all())
            if (j.value("event", "") == "status")
                result.emplace_back(j.value("status", ""), j.value("atMs", 0.0));
        return result;
    }

    std::optional<std::size_t> waitStatus(const std::string& status, std::size_t from = 0,
                                          std::chrono::milliseconds limit = longWait)
    {
        return out.waitFor([&](const json& j) { return j.value("event", "") == "status" && j["status"] == status; },
                           from, limit);
    }

    std::string logPath()
    {
        const auto ready = out.waitFor(isEvent("ready"));
        return ready ? out.at(*ready).value("log", "") : "";
    }

    std::string readLog()
    {
        const auto path = logPath();
        if (path.empty())
            return {};
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Waits until the engine's log holds text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = longWait)
    {
        const auto deadline = Clock::now() + limit;
        while (readLog().find(text) == std::string::npos)
        {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::string clientId()
    {
        const auto ready = out.waitFor(isEvent("ready"));
        return ready ? out.at(*ready).value("clientId", "") : "";
    }

    JsonLines out;

private:
    static std::vector<std::string> withHost(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUORVANTA_ENGINE_HOST);
        return args;
    }

    quorvanta::test::LineChild child; // after out: its reader writes there until it is joined
};

// A throw-away folder with a configuration naming the server and no outside ICE servers.
class Home
{
public:
    explicit Home(const std::string& serverUrl)
    {
        char pattern[] = "/tmp/quorvanta-room-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
        config = path + "/config.json";
        std::ofstream(config) << json{{"signalingHost", serverUrl}, {"iceServers", json::array()}}.dump();
    }
    ~Home()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    std::string path;
    std::string config;
};

} // namespace roomtest
