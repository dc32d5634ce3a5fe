// One peer connection driven by JSON lines: commands and the peer's signalling on stdin,
// events and our signalling on stdout. The browser driver (tests/browser/driver.js) speaks
// the same lines, so a test can put either on the other end.
//
//   rtc_peer_tool [--bind ADDRESS]
//
// In:  {"type":"offer"|"answer","sdp":...}  {"candidate":...,"mid":...}
//      {"cmd":"channel","label":L,"ordered":B,"maxRetransmits":N}   (the first one makes the offer)
//      {"cmd":"send","label":L,"text":T} | {"cmd":"send","label":L,"binary":HEX}
//      {"cmd":"echo"}            every message received is sent back on its channel
//      {"cmd":"stream","label":L,"count":N,"intervalMs":M,"size":S}
//                                N binary messages: sequence (u32 LE), CLOCK_MONOTONIC ns (u64 LE), padding
//      {"cmd":"closeChannel","label":L}   {"cmd":"close"}   {"cmd":"quit"}
// Out: the descriptions and candidates as above, and
//      {"event":"state"|"gathering","state":S} {"event":"channel","label","ordered","maxRetransmits"}
//      {"event":"open"|"closed","label"} {"event":"message","label","text"|"binary","at":NS}
//      {"event":"streamed","label","count"} {"event":"error","message"}

#include "rtc/peer_connection.h"
#include "support/json_lines_io.h"

#include <nlohmann/json.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace
{

using quorvanta::test::emitJsonLine;

// Two lowercase hex digits per byte, high nibble first; for example 0xA7 becomes "a7".
std::string toHex(const std::uint8_t* data, std::size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Reads two characters at a time. A trailing odd character is ignored, so "abc" gives the single
// byte 0xab. std::stoi throws on characters that are not hex.
std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Uses the same clock as the timestamps stamped into streamed messages, so on one host the "at" of
// a received message can be compared with the time it was sent.
std::uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Owns one peer connection and every data channel it meets, keyed by label. Callbacks print events
// from the connection's threads, while handle runs on the stdin thread; mutex and the atomic echo
// flag are what those threads share.
class Tool
{
public:
    explicit Tool(rtc::Configuration config) : pc(std::make_unique<rtc::PeerConnection>(config))
    {
        pc->onLocalDescription([](const rtc::SessionDescription& d) { emitJsonLine({{"type", d.type}, {"sdp", d.sdp}}); });
        pc->onLocalCandidate([](const rtc::IceCandidate& c) { emitJsonLine({{"candidate", c.candidate}, {"mid", c.mid}}); });
        pc->onStateChange([](rtc::PeerState s) { emitJsonLine({{"event", "state"}, {"state", rtc::toString(s)}}); });
        pc->onGatheringStateChange(
            [](rtc::GatheringState s) { emitJsonLine({{"event", "gathering"}, {"state", rtc::toString(s)}}); });
        // Channels opened by the far side are reported with their options and then adopted exactly
        // like local ones, so send, echo and stream work on them too.
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> c) {
            json j = {{"event", "channel"}, {"label", c->label()}, {"ordered", c->ordered()}};
            if (c->maxRetransmits())
                j["maxRetransmits"] = *c->maxRetransmits();
            emitJsonLine(j);
            adopt(c);
        });
    }

    // Waits for every stream thread to finish its full count before the connection closes; each
    // stream thread holds its own reference to its channel.
    ~Tool()
    {
        for (auto& t : streams)
            t.join();
        pc->close();
    }

    // A line with "type" is taken as a description, and otherwise a line with "candidate" is taken
    // as a candidate, whatever else it carries; only the remaining lines are read as commands. A
    // missing mid defaults to "0".
    void handle(const json& j)
    {
        if (j.contains("type"))
        {
            pc->setRemoteDescription({j.at("type").get<std::string>(), j.at("sdp").get<std::string>()});
            return;
        }
        if (j.contains("candidate"))
        {
            pc->addRemoteCandidate({j.at("candidate").get<std::string>(), j.value("mid", std::string("0"))});
            return;
        }
        const std::string cmd = j.value("cmd", std::string());
        if (cmd == "channel")
        {
            rtc::DataChannelInit init;
            init.ordered = j.value("ordered", true);
            if (j.contains("maxRetransmits"))
                init.maxRetransmits = j.at("maxRetransmits").get<unsigned>();
            // The label given here becomes the map key; a second channel with the same label
            // replaces the first in the map.
            adopt(pc->createDataChannel(j.at("label").get<std::string>(), init));
        }
        else if (cmd == "send")
        {
            auto c = channel(j.at("label").get<std::string>());
            bool ok = false;
            if (c && j.contains("text"))
                ok = c->send(j.at("text").get<std::string>());
            else if (c && j.contains("binary"))
            {
                const auto bytes = fromHex(j.at("binary").get<std::string>());
                ok = c->send(bytes.data(), bytes.size());
            }
            // Reports an error when the label is unknown, when the line has neither text nor
            // binary, or when the channel refuses the send.
            if (!ok)
                emitJsonLine({{"event", "error"}, {"message", "send failed on " + j.at("label").get<std::string>()}});
        }
        else if (cmd == "echo")
            echo = true;
        else if (cmd == "stream")
            stream(j);
        else if (cmd == "closeChannel")
        {
            if (auto c = channel(j.at("label").get<std::string>()))
                c->close();
        }
        else if (cmd == "close")
            pc->close();
        else
            emitJsonLine({{"event", "error"}, {"message", "unknown command " + j.dump()}});
    }

private:
    // Records the channel under its label and hooks its events. The message handler holds only a
    // weak pointer, so the channel does not keep itself alive through its own callback.
    void adopt(const std::shared_ptr<rtc::DataChannel>& c)
    {
        const std::string label = c->label();
        {
            std::lock_guard<std::mutex> lock(mutex);
            channels[label] = c;
        }
        std::weak_ptr<rtc::DataChannel> weak = c;
        c->onOpen([label] { emitJsonLine({{"event", "open"}, {"label", label}}); });
        c->onClosed([label] { emitJsonLine({{"event", "closed"}, {"label", label}}); });
        c->onMessage([this, label, weak](const rtc::Message& m) {
            json j = {{"event", "message"}, {"label", label}, {"at", monotonicNs()}};
            if (m.binary)
                j["binary"] = toHex(m.data.data(), m.data.size());
            else
                j["text"] = m.text();
            emitJsonLine(j);
            // Echo is read on the connection's thread after being set from the stdin thread, which
            // is why the flag is atomic.
            if (echo)
                if (auto self = weak.lock())
                {
                    if (m.binary)
                        self->send(m.data.data(), m.data.size());
                    else
                        self->send(m.text());
                }
        });
    }

    // Returns nullptr for a label that has not been seen.
    std::shared_ptr<rtc::DataChannel> channel(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(label);
        return it == channels.end() ? nullptr : it->second;
    }

    // Count defaults to 100 and is capped at 100000, and the interval defaults to 10 ms and is
    // capped at 1000 ms. Size is raised to at least 12, the 4-byte sequence plus the 8-byte
    // timestamp, so a requested size of 5 sends 12-byte messages. An unknown label leaves c null,
    // the loop never runs, and a count of 0 is reported.
    void stream(const json& j)
    {
        auto c = channel(j.at("label").get<std::string>());
        const unsigned count = std::min(j.value("count", 100u), 100000u);
        const unsigned intervalMs = std::min(j.value("intervalMs", 10u), 1000u);
        const std::size_t size = std::max<std::size_t>(j.value("size", 64u), 12);
        const std::string label = j.at("label").get<std::string>();
        // The stream runs on its own thread, so the stdin loop keeps reading while messages go
        // out.
        streams.emplace_back([c, count, intervalMs, size, label] {
            std::vector<std::uint8_t> msg(size, 0x5a);
            auto next = std::chrono::steady_clock::now();
            unsigned sent = 0;
            for (std::uint32_t seq = 0; c && seq < count; ++seq)
            {
                const std::uint64_t now = monotonicNs();
                // Writes the sequence and then the timestamp least significant byte first; the
                // rest of the message keeps its 0x5a padding.
                for (int i = 0; i < 4; ++i)
                    msg[i] = static_cast<std::uint8_t>(seq >> (8 * i));
                for (int i = 0; i < 8; ++i)
                    msg[4 + i] = static_cast<std::uint8_t>(now >> (8 * i));
                if (c->send(msg.data(), msg.size()))
                    ++sent;
                // The deadline advances from the previous deadline rather than from now, which
                // keeps a steady cadence. After a slow send, sleep_until returns at once and the
                // loop catches up.
                next += std::chrono::milliseconds(intervalMs);
                std::this_thread::sleep_until(next);
            }
            // Reports only the sends the channel accepted, so the count can be smaller than the
            // count requested.
            emitJsonLine({{"event", "streamed"}, {"label", label}, {"count", sent}});
        });
    }

    std::unique_ptr<rtc::PeerConnection> pc;
    std::mutex mutex; // guards channels
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::atomic<bool> echo{false};
    // Touched only by stream, which handle calls, and by the destructor, so no lock is needed.
    std::vector<std::thread> streams; // stdin thread only
};

} // namespace

// Takes only --bind ADDRESS. Any other argument, or --bind without a value, prints usage and exits
// with 2.
int main(int argc, char** argv)
{
    rtc::Configuration config;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--bind" && i + 1 < argc)
            config.bindAddress = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: rtc_peer_tool [--bind ADDRESS]\n");
            return 2;
        }
    }
    Tool tool(config);
    // The line callback returns false on quit to stop reading; the second callback turns read
    // problems into error events instead of ending the tool.
    quorvanta::test::readJsonLines(
        [&](const json& j) {
            if (j.value("cmd", std::string()) == "quit")
                return false;
            tool.handle(j);
            return true;
        },
        [](const std::string& message) { emitJsonLine({{"event", "error"}, {"message", message}}); });
    // Leaving main destroys tool, which joins the streams and closes the connection.
    return 0;
}
