#pragma once

// A child process that speaks JSON lines (rtc_peer_tool, or the browser driver): lines to
// its stdin, events from its stdout collected for the test to wait on.

#include "rtc/peer_connection.h"
#include "support/child_exit.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        reader = std::thread([this] { readLoop(); });
    }

    ~ChildPeer()
    {
        if (toChild >= 0)
            close(toChild); // end of input: the child leaves on its own
        if (pid > 0)
            reapChild(pid, std::chrono::seconds(30), "the child");
        if (reader.joinable())
            reader.join();
        if (fromChild >= 0)
            close(fromChild);
    }

    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    bool started() const { return pid > 0; }

    void send(const nlohmann::json& j)
    {
        const std::string line = j.dump() + "\n";
        std::lock_guard<std::mutex> lock(writeMutex);
        std::size_t done = 0;
        while (done < line.size())
        {
            const ssize_t n = write(toChild, line.data() + done, line.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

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
    void readLoop()
    {
        std::string buffer;
        char chunk[65536];
        for (;;)
        {
            const ssize_t n = read(fromChild, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos)
            {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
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
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::thread reader;
    std::mutex writeMutex; // serialises writes to the child
    std::mutex mutex;      // guards lines, ended, lineHandler
    std::condition_variable cv;
    std::vector<nlohmann::json> lines;
    bool ended = false;
    std::function<void(const nlohmann::json&)> lineHandler;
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
