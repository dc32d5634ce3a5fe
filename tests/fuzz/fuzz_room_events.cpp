// The engine's room event handlers on what the server relays from other members: member
// lists, member data, broadcasts, departures and signals (which reach the links those lists
// made). One event per line of the input, as the Socket.IO client hands it over: a JSON array
// of the event's name and its arguments. Our own socket id is ownId, as in the seeds, which
// are a real room's events. Every member is let go after each input.

#include "QuorvantaEngine.h"
#include "json/bounded_json.h"
#include "peer/quorvanta_peer.h"

#include <juce_events/juce_events.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using nlohmann::json;

struct RoomEventsFuzzInput
{
    static void event(QuorvantaEngine& engine, const std::string& name, const json& args)
    {
        if (name == "update-data")
            engine.handleUpdateData(args);
        else if (name == "user-joined")
            engine.handleUserJoined(args);
        else if (name == "broadcast-message")
            engine.handleBroadcast(args);
        else if (name == "user-left")
            engine.handleUserLeft(args);
        else if (name == "signal")
            engine.handleSignal(args);
    }

    static void setOwnId(QuorvantaEngine& engine, const juce::String& id)
    {
        std::lock_guard<std::mutex> lock(engine.statusMutex);
        engine.socketId = id;
    }

    static void everyoneLeaves(QuorvantaEngine& engine)
    {
        std::vector<std::string> ids;
        {
            std::lock_guard<PriorityInheritingMutex> lock(engine.peersMutex);
            for (const auto& [id, record] : engine.peers)
                ids.push_back(id.toStdString());
            for (const auto& [id, link] : engine.links)
                ids.push_back(id.toStdString());
        }
        for (const auto& id : ids)
            engine.handleUserLeft(json::array({id}));
        std::lock_guard<PriorityInheritingMutex> lock(engine.peersMutex);
        if (!engine.links.empty() || engine.peers.size() > QuorvantaEngine::maxRoomMembers)
            std::abort(); // a member that left keeps no link
    }
};

namespace
{

constexpr const char* ownId = "bP3QJRaR55-jsw7WAAAA";

QuorvantaEngine& engine()
{
    static const auto* init = [] {
        // A private home, and a server on a closed loopback port: nothing connects anywhere.
        char pattern[] = "/tmp/quorvanta-fuzz-room-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        ::setenv("HOME", pattern, 1);
        ::unsetenv("XDG_CONFIG_HOME");
        const auto config = juce::File(pattern).getChildFile("config.json");
        config.replaceWithText(R"({"signalingHost": "http://127.0.0.1:9", "iceServers": []})");
        ::setenv("QUORVANTA_CONFIG", config.getFullPathName().toRawUTF8(), 1);
        quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");
        return new juce::ScopedJuceInitialiser_GUI();
    }();
    (void)init;
    static auto* e = [] {
        auto* held = new std::shared_ptr<QuorvantaEngine>(QuorvantaEngine::acquire());
        RoomEventsFuzzInput::setOwnId(**held, ownId);
        return held;
    }();
    return **e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& e = engine();
    const std::string_view input(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 1 << 16));
    std::size_t start = 0;
    int events = 0;
    while (start < input.size() && events < 16)
    {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        json event;
        bool read = true;
        try
        {
            event = quorvanta::parseBoundedJson(input.substr(start, end - start));
        }
        catch (const json::exception&)
        {
            read = false;
        }
        start = end + 1;
        if (!read || !event.is_array() || event.empty() || !event[0].is_string())
            continue;
        const std::string name = event[0].get<std::string>();
        json args = json::array();
        for (std::size_t i = 1; i < event.size(); ++i)
            args.push_back(std::move(event[i]));
        RoomEventsFuzzInput::event(e, name, args);
        ++events;
    }
    RoomEventsFuzzInput::everyoneLeaves(e);
    return 0;
}
