#pragma once

// A Socket.IO member speaking the wire by hand over a WebSocket, for tests that must send
// what the project's own client never writes, or read room events as a bare browser would.

#include "node_process.h"

#include "json/bounded_json.h"
#include "rtc/websocket.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvanta::test
{

using nlohmann::json;

// One frame on the WebSocket.
struct Frame
{
    bool binary = false;
    std::string text;
};

inline Frame text(std::string t)
{
    return {false, std::move(t)};
}

// An event packet whose arguments are given as JSON text, written as it goes on the wire.
inline Frame event(const std::string& name, const std::string& argsText)
{
    return text("42[\"" + name + "\"" + (argsText.empty() ? "" : "," + argsText) + "]");
}

// A Socket.IO client speaking the wire by hand: it answers the handshake and pings, and
// records every event it gets, binary ones included. Strict, an event that holds the escape
// of a lone surrogate is lost, as a strict reader loses it; like a browser, it reads U+FFFD.
class RawMember
{
public:
    enum class Reading
    {
        strict,
        likeABrowser,
    };

    struct Received
    {
        bool binary = false; // a binary event, or an attachment
        std::string name;    // text events only
        json args = json::array();
    };

    explicit RawMember(int port, Reading how = Reading::strict) : reading(how)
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
            json all = json::parse(reading == Reading::strict ? t.substr(2) : replaceLoneSurrogateEscapes(t.substr(2)));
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
        return changed.wait_for(lock, waitLimit, condition);
    }

    const Reading reading;
    std::mutex mutex; // guards id, received and closed
    std::condition_variable changed;
    std::vector<Received> received;
    bool closed = false;
    rtc::WebSocket ws; // last: its handlers use the members above
};

inline std::function<bool(const RawMember::Received&)> named(const std::string& name, std::function<bool(const json&)> args = {})
{
    return [name, args](const RawMember::Received& r) { return !r.binary && r.name == name && (!args || args(r.args)); };
}

} // namespace quorvanta::test
