#pragma once

// The bare WebSocket server of raw_ws_server.js, as seen from a test.

#include "node_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorvanta::test
{

class RawWsServer
{
public:
    // Empty on success, else why it could not start.
    std::string start(bool echo = false)
    {
        std::vector<std::string> args{sourcePath("tests/signalling/raw_ws_server.js")};
        if (echo)
            args.push_back("--echo");
        std::string error;
        if (!process.start(args, error))
            return "cannot start node: " + error;
        const auto line = waitFor([](const nlohmann::json& e) { return e["ev"] == "listening"; });
        if (!line)
            return "the raw WebSocket server did not start";
        port = events()[*line]["port"].get<int>();
        return {};
    }

    std::string url(const std::string& path = "") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }

    void command(const nlohmann::json& c) { process.writeLine(c.dump()); }
    void send(const std::string& text) { command({{"op", "send"}, {"text", text}}); }

    std::vector<nlohmann::json> events() const
    {
        std::vector<nlohmann::json> out;
        for (const auto& line : process.lines())
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::optional<std::size_t> waitFor(const std::function<bool(const nlohmann::json&)>& match, std::size_t from = 0)
    {
        return process.waitForLine([&](const std::string& line) { return match(nlohmann::json::parse(line)); }, from);
    }

    // Texts the client sent on connection conn (every connection when 0), in order.
    std::vector<std::string> received(int conn = 0) const
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e["ev"] == "message" && !e["binary"].get<bool>() && (conn == 0 || e["conn"] == conn))
                out.push_back(e["text"].get<std::string>());
        return out;
    }

    // Waits for an event of one kind ("connection", "close") on connection conn.
    bool waitForEvent(const std::string& kind, int conn)
    {
        return waitFor([&](const nlohmann::json& e) { return e["ev"] == kind && e["conn"] == conn; }).has_value();
    }

    NodeProcess process;
    int port = 0;
};

} // namespace quorvanta::test
