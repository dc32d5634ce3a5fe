#pragma once

// The program's client for the signalling server: Socket.IO over engine.io protocol 4 on one
// WebSocket, default namespace only. No reconnection, acknowledgements, binary events or
// polling: the owner makes a new client for every connection attempt.
//
// Event handlers and the three callbacks run on the WebSocket's network thread, never under
// the client's locks. Set the callbacks before connect().

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rtc
{
class WebSocket;
}

namespace quorvanta
{

class SocketIoClient
{
public:
    using EventHandler = std::function<void(const nlohmann::json& args)>;
    using TextCallback = std::function<void(const std::string&)>;

    SocketIoClient();
    ~SocketIoClient();
    SocketIoClient(const SocketIoClient&) = delete;
    SocketIoClient& operator=(const SocketIoClient&) = delete;
    SocketIoClient(SocketIoClient&&) = delete;
    SocketIoClient& operator=(SocketIoClient&&) = delete;

    // Takes effect at the next connect().
    void setQueryParam(const std::string& key, const std::string& value);
    // Replaces any earlier handler of the event; it receives the argument array.
    void on(const std::string& event, EventHandler handler);

    void onConnected(TextCallback callback);    // with the session id
    void onDisconnected(TextCallback callback); // with a reason; may come more than once
    void onLog(TextCallback callback);

    // url is the WebSocket base, "ws://host[:port]" or "wss://...". Never throws: the
    // outcome arrives through the callbacks.
    void connect(const std::string& url);
    // An array is spread into separate arguments; anything else is the single argument.
    void emit(const std::string& event, const nlohmann::json& data);
    // Says goodbye when connected and drops the WebSocket; calls no callback itself.
    void close();

private:
    friend struct SocketIoClientFuzzInput; // the fuzz target hands it frames as the WebSocket would

    void sendRaw(const std::string& text);
    void handleFrame(const std::string& text);
    void handleEnginePacket(char type, const std::string& data);
    void handleSocketPacket(const std::string& text);
    void log(const std::string& line) const;
    void disconnected(const std::string& reason) const;

    std::unique_ptr<rtc::WebSocket> webSocket;
    std::map<std::string, std::string> queryParams;
    std::map<std::string, EventHandler> eventHandlers;
    TextCallback connectedCallback;
    TextCallback disconnectedCallback;
    TextCallback logCallback;
    mutable std::mutex mutex; // guards queryParams, eventHandlers and sid
    std::string sid;
    std::atomic<bool> connected{false};
    std::recursive_mutex sendMutex; // guards webSocket
};

} // namespace quorvanta
