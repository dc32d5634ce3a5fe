#pragma once

// A WebSocket client (ws:// and wss://) with its own network thread.
//
// Handlers run on that thread. Set them before open(); each can be replaced or cleared
// at any time, and clearing waits for a call running on another thread. A URL that
// cannot be opened is reported through the error and closed handlers, never thrown.
// Every open() that is accepted ends with exactly one closed call, unless the handler
// was cleared or the WebSocket destroyed first.
//
// Destruction detaches the handlers (waiting for one running on another thread), then
// closes the connection; it may be done from inside a handler.

#include "rtc/message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtc
{

class WebSocket
{
public:
    // Largest message read; a larger one fails the connection (error, then closed). The
    // signalling server's own payload limit is 1 MB.
    static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

    WebSocket();
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting to url ("ws://host[:port][/path]" or "wss://..."). Only the first
    // call on a WebSocket does anything; make a new one to connect again.
    void open(const std::string& url);

    // Starts the closing handshake after the messages already queued; closed follows.
    void close();

    // Queue one message; false (and nothing sent) while the connection is not open.
    bool send(const std::string& text);
    bool send(const std::vector<std::uint8_t>& bytes);

    bool isOpen() const;

    void onOpen(std::function<void()> handler);
    void onClosed(std::function<void()> handler);
    void onError(std::function<void(const std::string&)> handler);
    void onMessage(std::function<void(const Message&)> handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

} // namespace rtc
