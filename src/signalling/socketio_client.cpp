/*
 * Implements a Socket.IO client over engine.io protocol 4, carried by one rtc::WebSocket.
 * connect() builds the handshake URL and wires a fresh WebSocket's handlers to logging and to
 * handleFrame(), then swaps it in and opens it. Each text frame passes through handleFrame(),
 * which splits off the engine.io type, and then handleEnginePacket(), which passes message packets
 * ("4...") on to handleSocketPacket() for Socket.IO. The engine.io OPEN stores the sid and answers
 * "40", and the Socket.IO CONNECT reply sets `connected`. sendMutex guards webSocket; mutex guards
 * queryParams, eventHandlers and sid.
 */
#include "signalling/socketio_client.h"

#include "rtc/websocket.h"
#include "json/bounded_json.h"

#include <exception>
#include <utility>

namespace quorvanta
{

namespace
{

// Wire texts.
constexpr const char* handshakePath = "/socket.io/?EIO=4&transport=websocket";
constexpr const char* connectPacket = "40";
constexpr const char* disconnectPacket = "41";
constexpr const char* eventPrefix = "42";
constexpr const char* pongPacket = "3";

// Log lines and reasons.
constexpr const char* logConnecting = "connecting: ";
constexpr const char* logConnectFailed = "connect failed: ";
constexpr const char* logWebSocketOpen = "websocket open";
constexpr const char* logWebSocketError = "websocket error: ";
constexpr const char* logWebSocketClosed = "websocket closed";
constexpr const char* logBadOpen = "bad OPEN packet: ";
constexpr const char* logEngineOpen = "engine.io OPEN sid=";
constexpr const char* logEngineClose = "engine.io CLOSE";
constexpr const char* logUnhandledEngine = "unhandled engine.io packet type '";
constexpr const char* logConnectOk = "socket.io CONNECT ok sid=";
constexpr const char* logSocketDisconnect = "socket.io DISCONNECT";
constexpr const char* logBadEvent = "bad EVENT payload: ";
constexpr const char* logUnhandledEvent = "unhandled event '";
constexpr const char* logNotAnEvent = "EVENT is not [name, ...]: ";
constexpr const char* logConnectError = "socket.io CONNECT_ERROR ";
constexpr const char* logUnhandledSocket = "unhandled socket.io packet type '";
constexpr const char* logSendFailed = "send failed: ";
constexpr const char* logEmitFailed = "emit failed: ";

constexpr const char* reasonWebSocketClosed = "websocket closed";
constexpr const char* reasonServerClosed = "server closed";
constexpr const char* reasonServerDisconnect = "server disconnect";
constexpr const char* reasonConnectError = "connect error: ";

constexpr std::size_t unhandledArgsLimit = 160;
constexpr std::size_t notAnEventLimit = 120;
constexpr std::size_t connectErrorLimit = 200;

// Percent-encodes every byte except the unreserved letters, digits and "-._~", one byte at a time,
// so a UTF-8 character becomes several escapes: "a b" gives "a%20b", and byte 0xE9 gives "%E9"
// (high nibble E, low nibble 9).
std::string urlEncode(const std::string& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Going through unsigned char keeps bytes above 0x7F positive, so both nibble indexes into
        // hex stay within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved)
            out += c;
        else
        {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// Strict (no comments allowed, and the nesting bounded), but an escaped lone surrogate reads
// as U+FFFD: one member's broken text in a room event must not cost the whole event.
nlohmann::json parseStrict(const std::string& text)
{
    return parseBoundedJson(replaceLoneSurrogateEscapes(text));
}

} // namespace

SocketIoClient::SocketIoClient() = default;

SocketIoClient::~SocketIoClient()
{
    // Dropping the WebSocket here detaches its handlers before any member they use is destroyed,
    // because every handler captures this.
    close();
}

void SocketIoClient::setQueryParam(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    queryParams[key] = value;
}

void SocketIoClient::on(const std::string& event, EventHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    eventHandlers[event] = std::move(handler);
}

// The three callbacks are stored without a lock and read on the network thread, so they must be
// set before connect().
void SocketIoClient::onConnected(TextCallback callback)
{
    connectedCallback = std::move(callback);
}

void SocketIoClient::onDisconnected(TextCallback callback)
{
    disconnectedCallback = std::move(callback);
}

void SocketIoClient::onLog(TextCallback callback)
{
    logCallback = std::move(callback);
}

void SocketIoClient::log(const std::string& line) const
{
    if (logCallback)
        logCallback(line);
}

void SocketIoClient::disconnected(const std::string& reason) const
{
    if (disconnectedCallback)
        disconnectedCallback(reason);
}

void SocketIoClient::connect(const std::string& url)
{
    try
    {
        std::string handshake = url + handshakePath;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [key, value] : queryParams)
                handshake += "&" + urlEncode(key) + "=" + urlEncode(value);
        }
        log(logConnecting + handshake);

        // The new socket is built and wired before sendMutex is taken, so only the swap and open()
        // run under the lock.
        auto fresh = std::make_unique<rtc::WebSocket>();
        fresh->onOpen([this] { log(logWebSocketOpen); });
        fresh->onError([this](const std::string& message) { log(logWebSocketError + message); });
        fresh->onClosed([this] {
            // Clearing `connected` first keeps a later close() from queueing "41" for a connection
            // that is already gone.
            connected.store(false, std::memory_order_release);
            log(logWebSocketClosed);
            disconnected(reasonWebSocketClosed);
        });
        fresh->onMessage([this](const rtc::Message& message) {
            // Binary frames are dropped because the client handles no binary events.
            if (!message.binary)
                handleFrame(message.text());
        });

        std::unique_ptr<rtc::WebSocket> previous;
        {
            std::lock_guard<std::recursive_mutex> lock(sendMutex);
            previous = std::move(webSocket);
            webSocket = std::move(fresh);
            // open() only queues work for the network thread; doing it here keeps a close()
            // on another thread from destroying the WebSocket between the swap and the open.
            webSocket->open(handshake);
        }
        // A handler of the old socket may be inside sendRaw() waiting for sendMutex, so destroying
        // it while holding that lock could wait forever.
        previous.reset(); // waits for its running callbacks: no lock may be held here
    }
    catch (const std::exception& e)
    {
        // A failed connect is only logged. No disconnected callback follows.
        log(logConnectFailed + std::string(e.what()));
    }
}

void SocketIoClient::emit(const std::string& event, const nlohmann::json& data)
{
    // emit("join", [1, "x"]) sends 42["join",1,"x"], and emit("msg", {"a":1}) sends
    // 42["msg",{"a":1}]. To pass one array as a single argument, wrap it in another array.
    nlohmann::json packet = nlohmann::json::array();
    packet.push_back(event);
    if (data.is_array())
        for (const auto& element : data)
            packet.push_back(element);
    else
        packet.push_back(data);
    std::string text;
    try
    {
        text = eventPrefix + packet.dump();
    }
    catch (const nlohmann::json::exception& e) // invalid UTF-8 somewhere in the event
    {
        log(logEmitFailed + std::string(e.what()));
        return;
    }
    // While the socket is not open, sendRaw() drops the text and logs nothing.
    sendRaw(text);
}

void SocketIoClient::close()
{
    // The socket is taken out under the lock and destroyed after the lock is released, for the
    // same reason as in connect().
    std::unique_ptr<rtc::WebSocket> old;
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex);
        if (webSocket)
        {
            // "41" is sent only after the server has acknowledged the Socket.IO CONNECT. sendRaw()
            // locks sendMutex again on this thread, which is why that mutex is recursive.
            if (connected.load(std::memory_order_acquire))
                sendRaw(disconnectPacket);
            old = std::move(webSocket);
        }
    }
    // The flag is cleared even when no socket existed.
    connected.store(false, std::memory_order_release);
    // Destroying the WebSocket sends what is queued ("41" included), closes it and detaches its
    // callbacks first, so no "websocket closed" reaches the owner for a close it asked for.
    old.reset();
}

void SocketIoClient::sendRaw(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(sendMutex);
    if (!webSocket || !webSocket->isOpen())
        return;
    try
    {
        // send()'s false return is ignored. Only exceptions are logged.
        webSocket->send(text);
    }
    catch (const std::exception& e)
    {
        log(logSendFailed + std::string(e.what()));
    }
}

void SocketIoClient::handleFrame(const std::string& text)
{
    if (text.empty())
        return;
    // For example, "42[...]" gives type '4' and data "2[...]".
    handleEnginePacket(text[0], text.substr(1));
}

void SocketIoClient::handleEnginePacket(char type, const std::string& data)
{
    switch (type)
    {
    // OPEN carries a JSON object such as {"sid": ...}. An object without "sid" stores an empty
    // sid. When parsing or reading fails, the earlier sid stays in place, and "40" is still sent
    // to join the default namespace.
    case '0':
    {
        std::string id;
        {
            std::string error;
            try
            {
                const auto open = parseStrict(data);
                // Not an object, or a "sid" that is not a string, is a read failure.
                const std::string fromPacket = open.is_object() && !open.contains("sid")
                                                   ? std::string()
                                                   : open.at("sid").get<std::string>();
                std::lock_guard<std::mutex> lock(mutex);
                sid = fromPacket;
            }
            catch (const nlohmann::json::exception& e)
            {
                error = e.what();
            }
            if (!error.empty())
                log(logBadOpen + error);
            // The sid is read back under the lock, so id is either the new value or, after a
            // failure, the one kept from before.
            std::lock_guard<std::mutex> lock(mutex);
            id = sid;
        }
        log(logEngineOpen + id);
        sendRaw(connectPacket);
        break;
    }
    // CLOSE reports the disconnect without dropping the WebSocket. Its closed handler may report
    // again later.
    case '1':
        log(logEngineClose);
        connected.store(false, std::memory_order_release);
        disconnected(reasonServerClosed);
        break;
    // The server drives the heartbeat: each PING gets a PONG, and a PONG received needs no action.
    case '2':
        sendRaw(pongPacket);
        break;
    case '3':
        break;
    case '4':
        handleSocketPacket(data);
        break;
    default:
        log(logUnhandledEngine + std::string(1, type) + "'");
        break;
    }
}

void SocketIoClient::handleSocketPacket(const std::string& text)
{
    if (text.empty())
        return;
    const char type = text[0];

    // Layout is type, then an optional "/nsp," and optional acknowledgement digits, then the
    // payload. In 2/chat,12["x"] the comma is at 6, start moves to 7, the digits "12" are skipped,
    // and the payload is ["x"].
    std::size_t start = 1;
    if (text.size() > 1 && text[1] == '/')
    {
        // Only the default namespace exists for us: the name is skipped, not checked.
        const auto comma = text.find(',', 1);
        // A namespace with no comma after it leaves no payload to find, so the packet is dropped.
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
    while (start < text.size() && text[start] >= '0' && text[start] <= '9')
        ++start; // acknowledgement id: never answered
    const std::string payload = text.substr(start);

    switch (type)
    {
    case '0':
    {
        // `connected` is set before any callback runs, so a close() made from inside
        // connectedCallback still sends "41".
        connected.store(true, std::memory_order_release);
        std::string id;
        if (!payload.empty())
        {
            try
            {
                const auto reply = parseStrict(payload);
                // contains() is false for a reply that is not an object, and a "sid" that is not a
                // string throws and is cleared. Both fall back to the engine.io sid.
                if (reply.contains("sid"))
                    id = reply.at("sid").get<std::string>();
            }
            catch (const nlohmann::json::exception&)
            {
                id.clear();
            }
        }
        if (id.empty())
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = sid;
        }
        log(logConnectOk + id);
        if (connectedCallback)
            connectedCallback(id);
        break;
    }
    case '1':
        connected.store(false, std::memory_order_release);
        log(logSocketDisconnect);
        disconnected(reasonServerDisconnect);
        break;
    // The payload must be ["name", args...], and the handler gets only the args.
    // ["chat",{"t":"hi"},3] calls the "chat" handler with [{"t":"hi"},3], and ["ping"] calls it
    // with [].
    case '2':
    {
        nlohmann::json event;
        try
        {
            event = parseStrict(payload);
        }
        catch (const nlohmann::json::exception& e)
        {
            log(logBadEvent + std::string(e.what()));
            return;
        }
        if (!event.is_array() || event.empty() || !event[0].is_string())
        {
            log(logNotAnEvent + payload.substr(0, notAnEventLimit));
            return;
        }
        const std::string name = event[0].get<std::string>();
        nlohmann::json args = nlohmann::json::array();
        for (std::size_t i = 1; i < event.size(); ++i)
            args.push_back(std::move(event[i]));
        // The handler is copied under the lock and called after it is released, so it may call
        // on() without deadlocking on mutex.
        EventHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = eventHandlers.find(name);
            if (found != eventHandlers.end())
                handler = found->second;
        }
        if (handler)
            handler(args);
        else
            log(logUnhandledEvent + name + "' " + jsonExcerpt(args, unhandledArgsLimit));
        break;
    }
    // The reason carries the whole CONNECT_ERROR payload. Only the log line is cut to 200
    // characters.
    case '4':
        connected.store(false, std::memory_order_release);
        log(logConnectError + payload.substr(0, connectErrorLimit));
        disconnected(reasonConnectError + payload);
        break;
    // Any other type, acknowledgements and binary packets included, is logged and ignored.
    default:
        log(logUnhandledSocket + std::string(1, type) + "'");
        break;
    }
}

} // namespace quorvanta
