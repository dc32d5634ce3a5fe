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

    // Texts the client sent, in order, from event index from on.
    std::vector<std::string> received(std::size_t from = 0) const
    {
        std::vector<std::string> out;
        const auto all = events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["ev"] == "message" && !all[i]["binary"].get<bool>())
                out.push_back(all[i]["text"].get<std::string>());
        return out;
    }

    NodeProcess process;
    int port = 0;
};

} // namespace quorvanta::test
