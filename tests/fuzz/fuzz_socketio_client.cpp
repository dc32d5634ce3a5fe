// The Socket.IO client's reading of what the server sends: engine.io packets, Socket.IO
// packets and events (with the lone-surrogate repair), one WebSocket text frame per line of
// the input. The client has no WebSocket, so nothing it answers goes anywhere.

#include "json/bounded_json.h"
#include "signalling/socketio_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace quorvanta
{
struct SocketIoClientFuzzInput
{
    static void frame(SocketIoClient& client, const std::string& text) { client.handleFrame(text); }
};
} // namespace quorvanta

namespace
{

quorvanta::SocketIoClient& client()
{
    static auto* c = [] {
        auto* made = new quorvanta::SocketIoClient();
        // What the engine listens to; each handler looks at its arguments as a handler would.
        for (const char* event : {"user-joined", "user-left", "update-data", "signal", "broadcast-message"})
            made->on(event, [](const nlohmann::json& args) {
                if (!args.is_array())
                    std::abort(); // the client always hands over the argument array
                (void)args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            });
        made->onConnected([](const std::string&) {});
        made->onDisconnected([](const std::string&) {});
        made->onLog([](const std::string&) {});
        return made;
    }();
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The repair keeps the length, and what then parses writes back as valid UTF-8.
    const std::string repaired = quorvanta::replaceLoneSurrogateEscapes(input);
    if (repaired.size() != input.size())
        std::abort();
    nlohmann::json parsed;
    bool read = true;
    try
    {
        parsed = quorvanta::parseBoundedJson(repaired);
    }
    catch (const nlohmann::json::exception&)
    {
        read = false;
    }
    if (read)
        (void)parsed.dump(); // throws (and so fails the run) on invalid UTF-8

    std::size_t start = 0;
    while (start <= input.size())
    {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        quorvanta::SocketIoClientFuzzInput::frame(client(), std::string(input.substr(start, end - start)));
        start = end + 1;
    }
    return 0;
}
