#pragma once

// A child process that speaks JSON lines (rtc_peer_tool, or the browser driver): lines to
// its stdin, events from its stdout collected for the test to wait on.

#include "rtc/peer_connection.h"
#include "support/child_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pctest
{

class ChildPeer
{
public:
    explicit ChildPeer(const std::vector<std::string>& argv)
        : child(quorvanta::test::ChildOptions{argv, {}, {}, "the child", std::chrono::seconds(30), {}},
                [this](const std::string& line) { addLine(line); }, [this] { endLines(); })
    {
    }

    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    bool started() const { return child.started(); }

    void send(const nlohmann::json& j) { child.sendLine(j.dump()); }

    // Each line from now on also goes to `handler`, on the reader thread. Set it before the
    // child is asked to say anything that matters.
    void onLine(std::function<void(const nlohmann::json&)> handler)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lineHandler = std::move(handler);
    }

    // The first event (from the start) that matches, waiting up to timeout.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<nlohmann::json> found;
        cv.wait_for(lock, timeout, [&] {
            for (const auto& j : lines)
                if (match(j))
                {
                    found = j;
                    return true;
                }
            return ended;
        });
        if (!found)
            for (const auto& j : lines)
                if (match(j))
                    found = j;
        return found;
    }

    std::vector<nlohmann::json> allLines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    static std::function<bool(const nlohmann::json&)> event(const std::string& name, const std::string& label = "")
    {
        return [name, label](const nlohmann::json& j) {
            return j.value("event", std::string()) == name && (label.empty() || j.value("label", std::string()) == label);
        };
    }

private:
    void addLine(const std::string& line)
    {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            j = nlohmann::json{{"event", "noise"}, {"text", line}};
        std::function<void(const nlohmann::json&)> handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(j);
            handler = lineHandler;
        }
        if (handler)
            handler(j);
        cv.notify_all();
    }

    void endLines()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }

    std::mutex mutex; // guards lines, ended, lineHandler
    std::condition_variable cv;
    std::vector<nlohmann::json> lines;
    bool ended = false;
    std::function<void(const nlohmann::json&)> lineHandler;
    quorvanta::test::LineChild child; // last: its reader uses everything above until it is joined
};

// Wires a local connection's signalling to a child peer and the child's to it.
inline void wireToChild(rtc::PeerConnection& pc, ChildPeer& child)
{
    pc.onLocalDescription([&child](const rtc::SessionDescription& d) { child.send({{"type", d.type}, {"sdp", d.sdp}}); });
    pc.onLocalCandidate([&child](const rtc::IceCandidate& c) { child.send({{"candidate", c.candidate}, {"mid", c.mid}}); });
    child.onLine([&pc](const nlohmann::json& j) {
        try
        {
            if (j.contains("type") && j.contains("sdp"))
                pc.setRemoteDescription({j["type"].get<std::string>(), j["sdp"].get<std::string>()});
            else if (j.contains("candidate"))
                pc.addRemoteCandidate({j["candidate"].get<std::string>(), j.value("mid", std::string("0"))});
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "signalling from the child refused: %s\n", e.what());
        }
    });
}

} // namespace pctest
