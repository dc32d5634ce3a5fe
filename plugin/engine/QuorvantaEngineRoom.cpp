// The room: joining and leaving, the signalling client of each connection attempt, the room
// events, one link per other member, departures and reconnects.

#include "QuorvantaEngine.h"
#include "rtc/thread_priority.h"

#include "json/bounded_json.h"
#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <utility>

using nlohmann::json;

namespace
{

namespace wire
{
// Event names on the signalling connection: set-data, join-room and leave-room are only emitted,
// signal is both emitted by a link and routed in wireClient, and the other four are only routed to
// their handlers.
constexpr const char* setData = "set-data";
constexpr const char* joinRoom = "join-room";
constexpr const char* leaveRoom = "leave-room";
constexpr const char* signal = "signal";
constexpr const char* updateData = "update-data";
constexpr const char* userJoined = "user-joined";
constexpr const char* broadcast = "broadcast-message";
constexpr const char* userLeft = "user-left";

// Texts that handleBroadcast compares the "message" field against: the first four only set the
// status, while rsvp-for-me also stores a token and sends join-room again.
constexpr const char* rsvpSent = "rsvp-sent";
constexpr const char* rsvpAlreadySent = "rsvp-already-sent";
constexpr const char* needPassword = "room-need-password";
constexpr const char* wrongPassword = "room-wrong-password";
constexpr const char* rsvpForMe = "rsvp-for-me";

// Sent as the "client" query parameter and in set-data; readMember compares another member's
// "client" field with the same text to mark it as a plugin.
constexpr const char* clientKind = "plugin";
constexpr const char* clientFormat = "vst3";
} // namespace wire

namespace logText
{
// Prefixes for lines forwarded from the signalling client's log and from each link's log.
constexpr const char* sio = "[sio] ";
constexpr const char* rtc = "[rtc] ";
constexpr const char* connected = "connected, sid=";
constexpr const char* disconnected = "DISCONNECTED: ";
constexpr const char* reconnectScheduled = "reconnect #";
constexpr const char* reconnecting = "reconnecting to the signalling server";
constexpr const char* serverSays = "server: ";
constexpr const char* serverName = "server assigned our name: ";
constexpr const char* restored = "restored settings for ";
constexpr const char* lostLink = " lost its peer: reconnecting to build the links again";
constexpr const char* unreachedLink = " still cannot reach its peer: reconnecting to build the links again";
constexpr const char* leftLink = " still cannot reach its peer: left until one of us joins the room again";
} // namespace logText

// A member entry with no "name" key keeps this name.
constexpr const char* unnamed = "(unnamed)";
// More than any room has; keeps a hostile member count from overflowing the link's figures.
constexpr std::int64_t memberCountLimit = std::numeric_limits<std::int32_t>::max();

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

std::string utf8(const juce::String& text)
{
    return text.toStdString();
}

void writeLog(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}

// Only for the log line in sendJoinRoom; Open, and any value outside the switch, are shown as
// "open".
const char* securityName(quorvanta::Security mode)
{
    switch (mode)
    {
    case quorvanta::Security::Password:
        return "password";
    case quorvanta::Security::Rsvp:
        return "RSVP";
    case quorvanta::Security::Open:
        break;
    }
    return "open";
}

// One entry of "user-joined"'s member list, read with type checks.
struct MemberEntry
{
    juce::String socketId;
    juce::String name = unnamed;
    juce::String audioQuality;
    bool listener = false;
    juce::String clientId;
    bool plugin = false;
};

// A key of the wrong type makes the whole entry unreadable: nothing of it is used.
std::optional<MemberEntry> readMember(const json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    MemberEntry m;
    bool ok = true;
    // An absent key keeps the default, and a key of any other type clears ok; for example
    // {"socketId":"a","name":5} gives nullopt, while {"socketId":"a"} gives name "(unnamed)".
    const auto text = [&](const char* key, juce::String& into) {
        const auto found = entry.find(key);
        if (found == entry.end())
            return;
        if (found->is_string())
            into = fromUtf8(found->get_ref<const std::string&>());
        else
            ok = false;
    };
    text("socketId", m.socketId);
    text("name", m.name);
    text("audioQuality", m.audioQuality);
    text("clientId", m.clientId);
    // Same rule as the strings: absent means false, and a number or a string here refuses the
    // whole entry.
    const auto listener = entry.find("listener");
    if (listener != entry.end())
    {
        if (listener->is_boolean())
            m.listener = listener->get<bool>();
        else
            ok = false;
    }
    if (!ok)
        return std::nullopt;
    // Read loosely: a member that does not say what it is is taken for a browser.
    const auto kind = entry.find("client");
    // Unlike the keys above, a wrong type here does not refuse the entry; only the exact text
    // "plugin" sets plugin.
    m.plugin = kind != entry.end() && kind->is_string() && kind->get_ref<const std::string&>() == wire::clientKind;
    return m;
}

// "update-data"'s reading: a boolean, or exactly the text "true".
bool readListenerLoosely(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string())
        return value.get_ref<const std::string&>() == "true";
    // So null, a number, "True" or "1" all count as not a listener.
    return false;
}

} // namespace

// Returns a shared copy, so the caller can keep using the client after the lock is released, even
// while closeCurrentClient takes it out of the member.
std::shared_ptr<quorvanta::SocketIoClient> QuorvantaEngine::currentClient() const
{
    std::lock_guard<std::mutex> lock(clientMutex);
    return client;
}

// closeCurrentClient empties client without changing the generation, so once a client is closed
// even the newest generation's handlers are refused here.
bool QuorvantaEngine::isCurrentClient(std::uint64_t generation) const
{
    std::lock_guard<std::mutex> lock(clientMutex);
    return client != nullptr && generation == clientGeneration;
}

// Runs under the session lock, as leave, runDueReconnect and the rejoin in reconnectOnLostLinks
// do, so a join never interleaves with a reconnect.
void QuorvantaEngine::join(const juce::String& roomName, const juce::String& name, quorvanta::Security mode,
                           const juce::String& roomPassword)
{
    std::lock_guard<std::mutex> session(sessionMutex);
    // Leaves the previous room first; when we are not joined this does nothing.
    leaveLocked();

    // An empty name falls back to the configured default name; if that is empty too,
    // handleUpdateData may adopt the name the server gives us.
    juce::String shownName = name.isNotEmpty() ? name : fromUtf8(config.defaults.name);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        room = roomName;
        displayName = shownName;
        security = mode;
        password = roomPassword;
        // A token from an earlier room is not sent with this join.
        rsvpToken.clear();
        status = Status::connecting;
    }
    writeLog("join room '" + roomName + "' as '" + shownName + "'");

    // A reconnect pending from the old session must not fire, and the back-off starts again at one
    // second.
    reconnectAttempts.store(0);
    {
        std::lock_guard<std::mutex> lock(reconnectMutex);
        reconnectAtNs = 0;
    }
    // The new client gets a new generation, so any late event from a previous client is refused by
    // isCurrentClient.
    wireClient();
    // Joined before connecting, so a refusal that arrives at once still finds us joined.
    joined.store(true);
    connectCurrentClient();
}

void QuorvantaEngine::leave()
{
    std::lock_guard<std::mutex> session(sessionMutex);
    leaveLocked();
}

void QuorvantaEngine::leaveLocked()
{
    // The exchange makes a second leave a no-op, which is why join can call this whether or not we
    // are joined.
    if (!joined.exchange(false))
        return;
    inRoom.store(false);
    {
        std::lock_guard<std::mutex> lock(reconnectMutex);
        reconnectAtNs = 0;
    }
    reconnectAttempts.store(0);
    {
        std::lock_guard<std::mutex> lock(lostLinksMutex);
        // Rejoin counts of this room do not carry over to the next one.
        lostLinks.reset();
    }
    // Says leave-room before closing, so the room learns we left rather than waiting for the
    // socket to drop.
    closeCurrentClient(true);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = Status::idle;
        room.clear();
        // The next join is told its own password, if any; this one is not kept.
        password.clear();
    }
    // client is empty by now, so routed handlers refuse to run and no room event adds a member
    // back after the tables are emptied.
    memberCleanUp();
}

// The client is taken out under clientMutex and closed after releasing it: close waits for running
// callbacks, and those callbacks take clientMutex through isCurrentClient or currentClient.
void QuorvantaEngine::closeCurrentClient(bool sayLeave)
{
    std::shared_ptr<quorvanta::SocketIoClient> old;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        old = std::move(client);
        client.reset();
    }
    if (!old)
        return;
    try
    {
        if (sayLeave)
            old->emit(wire::leaveRoom, json::array());
        // Waits for the client's running callbacks; none of them takes sessionMutex.
        old->close();
    }
    catch (const std::exception&)
    {
        // A client that fails to close is dropped all the same.
    }
}

// Does nothing when no client is current, for example after a leave raced the reconnect.
void QuorvantaEngine::connectCurrentClient()
{
    if (auto c = currentClient())
        c->connect(config.signalingWebSocketUrl());
}

// Makes the next client, installs it as current with a new generation, sets its query parameters
// and routes its events; connectCurrentClient must be called afterwards to start it.
void QuorvantaEngine::wireClient()
{
    auto fresh = std::make_shared<quorvanta::SocketIoClient>();
    std::uint64_t generation = 0;
    std::shared_ptr<quorvanta::SocketIoClient> previous;
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        generation = ++clientGeneration;
        previous = std::move(client);
        client = fresh;
    }
    previous.reset();

    fresh->onLog([](const std::string& line) { writeLog(logText::sio + fromUtf8(line)); });

    // The listener flag sent to the server is the recordExecutive setting.
    juce::String wantedQuality;
    bool listener = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        wantedQuality = quality;
        listener = recordExecutive;
    }
    std::string transports;
    // Joins the names with commas, so two transports "a" and "b" give "a,b"; set-data sends the
    // same list as a JSON array.
    for (const auto& name : quorvanta::supportedTransports())
        transports += (transports.empty() ? "" : ",") + name;
    fresh->setQueryParam("hasUnifiedPlan", "true");
    fresh->setQueryParam("hasTransceiver", "true");
    fresh->setQueryParam("listener", listener ? "true" : "false");
    fresh->setQueryParam("audioQuality", utf8(wantedQuality));
    fresh->setQueryParam("client", wire::clientKind);
    fresh->setQueryParam("clientFormat", wire::clientFormat);
    fresh->setQueryParam("supportedTransports", transports);

    // Every handler holds the engine weakly and answers only for the current client.
    const WeakEngine weak = weakEngine();
    // These two handlers check the generation themselves, inside handleConnected and
    // handleDisconnected.
    fresh->onConnected([weak, generation](const std::string& id) {
        if (auto engine = weak.lock())
            engine->handleConnected(generation, id);
    });
    fresh->onDisconnected([weak, generation](const std::string& reason) {
        if (auto engine = weak.lock())
            engine->handleDisconnected(generation, reason);
    });
    // Registers a member-function handler that runs only while the engine exists and this client's
    // generation is still current.
    const auto route = [&](const char* event, void (QuorvantaEngine::*handler)(const json&)) {
        fresh->on(event, [weak, generation, handler](const json& args) {
            auto engine = weak.lock();
            if (engine && engine->isCurrentClient(generation))
                ((*engine).*handler)(args);
        });
    };
    route(wire::updateData, &QuorvantaEngine::handleUpdateData);
    route(wire::userJoined, &QuorvantaEngine::handleUserJoined);
    route(wire::broadcast, &QuorvantaEngine::handleBroadcast);
    route(wire::userLeft, &QuorvantaEngine::handleUserLeft);
    route(wire::signal, &QuorvantaEngine::handleSignal);
}

// The connect is logged before the generation check, so a stale client's connect still shows in
// the log but changes nothing.
void QuorvantaEngine::handleConnected(std::uint64_t generation, const std::string& id)
{
    writeLog(logText::connected + fromUtf8(id));
    auto c = currentClient();
    if (!isCurrentClient(generation) || !c)
        return;

    juce::String name;
    juce::String ownClientId;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        socketId = fromUtf8(id);
        status = Status::connected;
        name = displayName;
        ownClientId = clientId;
    }
    juce::String wantedQuality;
    bool listener = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        wantedQuality = quality;
        listener = recordExecutive;
    }
    // Announces our name, listener flag, quality, client id and transports; other members receive
    // these through update-data and user-joined.
    json data = json::object();
    data["name"] = utf8(name);
    data["listener"] = listener;
    data["audioQuality"] = utf8(wantedQuality);
    data["hasUnifiedPlan"] = true;
    data["hasTransceiver"] = true;
    data["client"] = wire::clientKind;
    data["clientFormat"] = wire::clientFormat;
    data["clientId"] = utf8(ownClientId);
    data["supportedTransports"] = quorvanta::supportedTransports();
    c->emit(wire::setData, data);

    // A leave racing this connection must not be undone by a late join.
    if (joined.load())
        sendJoinRoom();
}

// Sends [room, security as its integer value, password, token or null]; called after a connect and
// again after an RSVP is accepted.
void QuorvantaEngine::sendJoinRoom()
{
    auto c = currentClient();
    if (!c)
        return;
    juce::String roomName;
    juce::String roomPassword;
    juce::String token;
    quorvanta::Security mode = quorvanta::Security::Open;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        roomName = room;
        roomPassword = password;
        token = rsvpToken;
        mode = security;
    }
    json args = json::array();
    args.push_back(utf8(roomName));
    args.push_back(static_cast<int>(mode));
    args.push_back(utf8(roomPassword));
    // An empty token is sent as null, not as an empty string.
    if (token.isNotEmpty())
        args.push_back(utf8(token));
    else
        args.push_back(nullptr);
    c->emit(wire::joinRoom, args);
    writeLog("join-room '" + roomName + "' security=" + securityName(mode) +
             (token.isNotEmpty() ? "  (with RSVP token)" : ""));
}

void QuorvantaEngine::handleDisconnected(std::uint64_t generation, const std::string& reason)
{
    // One client reports its end more than once (a DISCONNECT packet, then the closed
    // socket), and an old client may still speak: act once, and only for the current one.
    if (!isCurrentClient(generation) || endedGeneration.exchange(generation) == generation)
        return;

    writeLog(logText::disconnected + fromUtf8(reason));
    inRoom.store(false);
    // After a leave there is nothing to rebuild: only the status shows the reason, and no
    // reconnect is scheduled.
    if (!joined.load())
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = Status::disconnected(fromUtf8(reason));
        return;
    }

    // The links were set up through this connection, so every member goes, and the rejoin rebuilds
    // them.
    memberCleanUp();
    scheduleReconnect();
}

void QuorvantaEngine::scheduleReconnect()
{
    // fetch_add returns the count before this attempt; join, leave and each user-joined reset it
    // to 0.
    const std::int32_t n = reconnectAttempts.fetch_add(1);
    // Doubling back-off capped at a shift of 3: attempt n=0 waits 1000 ms, n=1 2000, n=2 4000, and
    // n of 3 or more waits 8000 ms.
    const std::int64_t delayMs = std::int64_t{1000} << std::min<std::int32_t>(std::max<std::int32_t>(n, 0), 3);
    {
        std::lock_guard<std::mutex> lock(reconnectMutex);
        // runDueReconnect acts once steadyNowNs reaches this; 0 means none is pending, and prepare
        // sets 1 to make one due at once.
        reconnectAtNs = steadyNowNs() + delayMs * 1000000;
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = Status::reconnecting(n + 1);
    }
    writeLog(logText::reconnectScheduled + juce::String(n + 1) + " in " + juce::String(delayMs) + " ms");
}

// Reads the peer table, so callers hold the peers lock, as both callers here do; without a client
// id the key is "socket:" followed by the socket id, so it changes when the member reconnects.
juce::String QuorvantaEngine::lostLinkKeyOf(const juce::String& memberId) const
{
    const auto record = peers.find(memberId);
    if (record != peers.end() && record->second.clientId.isNotEmpty())
        return record->second.clientId;
    return "socket:" + memberId;
}

// Takes a snapshot of every link's state under the peers lock, lets the lost-link policy choose
// under its own lock, and, when a link is due, rejoins the whole room under the session lock.
void QuorvantaEngine::reconnectOnLostLinks()
{
    std::vector<LostLinkPolicy::Link> all;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        all.reserve(links.size());
        for (const auto& [id, link] : links)
        {
            if (!link)
                continue;
            const auto record = peers.find(id);
            LostLinkPolicy::Link seen;
            seen.socketId = utf8(id);
            seen.memberKey = utf8(lostLinkKeyOf(id));
            seen.memberIsPlugin = record != peers.end() && record->second.plugin;
            seen.weOffered = link->offers();
            seen.lost = link->lostItsPeer();
            seen.connected = link->everConnected() && !seen.lost;
            seen.failedUnconnected = link->failedUnconnected();
            all.push_back(std::move(seen));
        }
    }
    // A per-thread generator gives a figure from 2000 to 5000 ms inclusive, which is passed to the
    // policy with each pass.
    static thread_local std::minstd_rand spread{std::random_device{}()};
    const std::int64_t spreadMs = std::uniform_int_distribution<std::int64_t>(2000, 5000)(spread);
    const std::int64_t now = steadyNowNs();
    LostLinkPolicy::Pass pass;
    {
        std::lock_guard<std::mutex> lock(lostLinksMutex);
        pass = lostLinks.pass(all, now, spreadMs);
    }
    for (const auto& id : pass.leftNow)
        writeLog("link " + fromUtf8(id) + logText::leftLink);
    if (!pass.due)
        return;
    // The due link's member key is looked up again in the snapshot; it stays empty if that socket
    // id is not found.
    std::string key;
    for (const auto& entry : all)
        if (entry.socketId == pass.due->socketId)
            key = entry.memberKey;
    all.clear();

    std::lock_guard<std::mutex> session(sessionMutex);
    // Checked again under the session lock: a leave or a disconnect that happened meanwhile
    // already took care of the room.
    if (!joined.load() || !inRoom.load())
        return;
    {
        std::lock_guard<std::mutex> lock(lostLinksMutex);
        // Recorded before the reconnect, so the next pass counts this try against kMaxRejoins.
        lostLinks.rejoined(*pass.due, key, now);
    }
    // The room's own reconnect rebuilds every link and restores the members' settings; the others
    // see us leave and join again, as after a dropped signalling connection.
    writeLog("link " + fromUtf8(pass.due->socketId) + (pass.due->retry ? logText::unreachedLink : logText::lostLink) +
             " (try " + juce::String(pass.due->tryNumber) + " of " + juce::String(LostLinkPolicy::kMaxRejoins) + ")");
    // leave-room is not sent here; the members only see the socket drop and our new join.
    inRoom.store(false);
    closeCurrentClient(false);
    memberCleanUp();
    scheduleReconnect();
}

// Runs at most once per scheduled time: the time is cleared under reconnectMutex before anything
// else is done.
void QuorvantaEngine::runDueReconnect()
{
    std::lock_guard<std::mutex> session(sessionMutex);
    {
        std::lock_guard<std::mutex> lock(reconnectMutex);
        if (reconnectAtNs == 0 || steadyNowNs() < reconnectAtNs)
            return;
        reconnectAtNs = 0;
    }
    if (!joined.load())
        return;
    writeLog(logText::reconnecting);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = Status::connecting;
    }
    // The old client, if any, is closed without leave-room before its replacement is made.
    closeCurrentClient(false);
    // The signalling client's thread, started here, is ordinary work.
    rtc::OrdinaryWorkScope ordinary(engineThreadRaised);
    wireClient();
    connectCurrentClient();
}

// Handles args of the form [socket id, data]: for another member it updates the listener flag and
// quality, and for our own id it may adopt the server's name.
void QuorvantaEngine::handleUpdateData(const json& args)
{
    if (!args.is_array() || args.size() < 2 || !args[0].is_string() || !args[1].is_object())
        return;
    const juce::String id = fromUtf8(args[0].get_ref<const std::string&>());
    const json& data = args[1];

    juce::String own;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        own = socketId;
    }
    if (id != own)
    {
        // Lines and the link's own work wait for the unlock: the audio thread takes this lock.
        std::vector<juce::String> lines;
        std::shared_ptr<quorvanta::QuorvantaPeer> relisted;
        bool listenerNow = false;
        // Taken before the peers lock, the same order as in ensureLink and setPeerReorderDepth, so
        // a link being made up in ensureLink sees this listener change either in its record or
        // through this call.
        std::unique_lock<std::mutex> calls(linkCallsMutex);
        {
            std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
            const auto record = peers.find(id);
            if (record != peers.end())
            {
                auto& info = record->second;
                const auto listener = data.find("listener");
                if (listener != data.end())
                {
                    // An unreadable value counts as false, so it can switch a listener off.
                    const bool value = readListenerLoosely(*listener);
                    if (value != info.listener)
                    {
                        info.listener = value;
                        listenerNow = value;
                        lines.push_back("peer " + id + " record executive -> " + (value ? "on" : "off"));
                        const auto link = links.find(id);
                        if (link != links.end())
                            relisted = link->second;
                    }
                }
                const auto wanted = data.find("audioQuality");
                if (wanted != data.end() && wanted->is_string())
                {
                    const auto q = fromUtf8(wanted->get_ref<const std::string&>());
                    // An empty quality keeps the old one; a change raises poolDirty, as transport
                    // and remote-quality changes do.
                    if (q.isNotEmpty() && q != info.audioQuality)
                    {
                        info.audioQuality = q;
                        lines.push_back("peer " + id + " quality -> " + q);
                        poolDirty.store(true);
                    }
                }
            }
        }
        for (const auto& line : lines)
            writeLog(line);
        // One client's events come one at a time, and a new link's make-up waits for this call.
        if (relisted)
        {
            probeLink(LinkStep::call, id);
            relisted->setPeerIsListener(listenerNow);
        }
        calls.unlock();
        relisted.reset();
    }

    const auto name = data.find("name");
    if (name != data.end() && name->is_string())
    {
        const auto given = fromUtf8(name->get_ref<const std::string&>());
        bool adopted = false;
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            // A name is adopted only for our own id, only when we have none, and only when the
            // server's name is not empty.
            if (id == socketId && displayName.isEmpty() && given.isNotEmpty())
            {
                displayName = given;
                adopted = true;
            }
        }
        if (adopted)
            writeLog(logText::serverName + given);
    }
}

// Handles args of the form [joiner id, ..., member count, member list]; args[4] must be an array
// and args[3] is used only when it is an integer.
void QuorvantaEngine::handleUserJoined(const json& args)
{
    if (!args.is_array() || args.size() < 5 || !args[4].is_array())
        return;
    const json& members = args[4];
    const juce::String joiner = args[0].is_string() ? fromUtf8(args[0].get_ref<const std::string&>()) : juce::String();
    std::int64_t count = static_cast<std::int64_t>(members.size());
    // An unsigned count saturates at the limit, and a signed one is clamped to the int32 range:
    // 2^40 becomes 2147483647, while -5 stays -5, so ensureLink then makes no link an offerer.
    if (args[3].is_number_integer())
        count = args[3].is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   args[3].get<std::uint64_t>(), memberCountLimit))
                                             : std::clamp<std::int64_t>(args[3].get<std::int64_t>(),
                                                                        std::numeric_limits<std::int32_t>::min(),
                                                                        memberCountLimit);
    const int memberCount = static_cast<int>(std::min<std::int64_t>(count, memberCountLimit));

    juce::String own;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        own = socketId;
    }

    // An entry that cannot be read is skipped alone: one bad member never blocks the room. The
    // list is read before the lock, and no more members are taken than a room holds.
    std::vector<MemberEntry> taken;
    std::size_t refused = 0;
    for (const auto& entry : members)
    {
        auto member = readMember(entry);
        // Entries with no socket id, and our own entry, never become records.
        if (!member || member->socketId.isEmpty() || member->socketId == own)
            continue;
        // One cap applies to the list and another, below, to the table with its existing records;
        // both add to refused.
        if (taken.size() >= maxRoomMembers)
            ++refused;
        else
            taken.push_back(std::move(*member));
    }
    std::vector<juce::String> listed;
    std::vector<juce::String> lines;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        // Kept in the table so that ensureLink can read our id under the peers lock.
        roomSocketId = own;
        for (auto& member : taken)
        {
            auto found = peers.find(member.socketId);
            if (found == peers.end())
            {
                if (peers.size() >= maxRoomMembers)
                {
                    ++refused;
                    continue;
                }
                // A known member's record is kept with its mix settings; only the listed fields
                // are overwritten on each user-joined.
                found = peers.emplace(member.socketId, PeerInfo{}).first;
            }
            auto& record = found->second;
            record.socketId = member.socketId;
            record.name = std::move(member.name);
            record.audioQuality = std::move(member.audioQuality);
            record.listener = member.listener;
            record.clientId = std::move(member.clientId);
            record.plugin = member.plugin;
            // Does nothing once a saved entry has been applied to this record.
            applySavedSettings(record, lines);
            listed.push_back(member.socketId);
        }
    }
    for (const auto& line : lines)
        writeLog(line);
    if (refused > 0)
        writeLog("room: " + juce::String(static_cast<std::int64_t>(refused)) +
                 " listed members refused, a room holds at most " +
                 juce::String(static_cast<std::int64_t>(maxRoomMembers)));
    // Outside the lock: each link is built without holding it, and members that already have a
    // link return early.
    for (const auto& id : listed)
        ensureLink(id, joiner, memberCount);

    inRoom.store(true);
    reconnectAttempts.store(0);
    std::lock_guard<std::mutex> lock(statusMutex);
    status = Status::inRoom;
}

// A snapshot of everything a link is made with; ensureLink compares two of them to find settings
// that changed meanwhile. The record's reorder depth wins when it is 0 or more, otherwise the
// global one is used.
QuorvantaEngine::LinkInputs QuorvantaEngine::linkInputsOf(const PeerInfo& record) const
{
    LinkInputs in;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        in.transport = utf8(transport);
        in.quality = utf8(quality);
        in.reorderDepth = record.reorderDepth >= 0 ? record.reorderDepth : reorderDepth;
        in.measuredInputLatencyMs = measuredInputLatencyMs;
        in.selfListener = recordExecutive;
    }
    in.sampleRate = sampleRate.load();
    in.blockSize = blockSize.load();
    in.peerListener = record.listener;
    // Never waits for the MIDI lock, which is held while an output opens.
    currentMidiHold(in.midiHoldMs, in.midiHoldActive);
    return in;
}

// Pushes only the inputs that differ; for example a block of 256 at 48000 Hz gives latencies of
// about 0.00533 s, and an unmeasured input latency (negative) is passed as -1.
void QuorvantaEngine::bringLinkUpToDate(quorvanta::QuorvantaPeer& link, const LinkInputs& made, const LinkInputs& now)
{
    if (now.transport != made.transport)
        link.setLocalTransportType(now.transport);
    if (now.quality != made.quality)
        link.announceAudioQuality(now.quality);
    if (now.reorderDepth != made.reorderDepth)
        link.setReorderDepth(now.reorderDepth);
    if (now.measuredInputLatencyMs != made.measuredInputLatencyMs || now.sampleRate != made.sampleRate ||
        now.blockSize != made.blockSize)
    {
        const double block = now.sampleRate > 0.0 && now.blockSize > 0 ? now.blockSize / now.sampleRate : 0.0;
        link.setLatencies(block, block, now.measuredInputLatencyMs >= 0.0 ? now.measuredInputLatencyMs / 1000.0 : -1.0);
    }
    if (now.selfListener != made.selfListener)
        link.setSelfIsListener(now.selfListener);
    if (now.peerListener != made.peerListener)
        link.setPeerIsListener(now.peerListener);
    if (now.midiHoldMs != made.midiHoldMs || now.midiHoldActive != made.midiHoldActive)
        link.setMidiHold(now.midiHoldMs, now.midiHoldActive);
}

void QuorvantaEngine::ensureLink(const juce::String& memberId, const juce::String& joinerId, int memberCount)
{
    // The link is built, started and, when nobody wants it any more, let go outside the peers
    // lock, which the audio thread waits for every block; the lock only sees it swapped in.
    LinkInputs made;
    juce::String ownId;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        // Returns when a link already exists or the member has gone; the same check runs again
        // before the swap.
        if (links.count(memberId) != 0)
            return;
        const auto record = peers.find(memberId);
        if (record == peers.end())
            return; // the member left meanwhile
        made = linkInputsOf(record->second);
        ownId = roomSocketId;
    }

    quorvanta::LocalPeerInfo local;
    local.ownSocketId = utf8(ownId);
    local.transportType = made.transport;
    local.audioQuality = made.quality;
    local.reorderDepth = made.reorderDepth;
    local.measuredInputLatency = made.measuredInputLatencyMs >= 0.0 ? made.measuredInputLatencyMs / 1000.0 : -1.0;
    const double rate = made.sampleRate;
    const std::int32_t block = made.blockSize;
    // The rate is truncated to an integer, so 44100.0 gives 44100, and 48000 is used before any
    // prepare.
    local.sampleRate = rate > 0.0 ? static_cast<std::int32_t>(rate) : 48000;
    local.decodeFrames = 120;
    const double blockSeconds = rate > 0.0 && block > 0 ? block / rate : 0.0;
    local.inputLatency = blockSeconds;
    local.outputLatency = blockSeconds;
    local.selectedInputChannels = 3;
    local.bitRate = 192000;
    local.complexity = 6;

    // Links outlive their place in the map for a moment: every callback holds the engine weakly.
    const WeakEngine weak = weakEngine();
    quorvanta::QuorvantaPeer::Callbacks callbacks;
    // Emits through whichever client is current at send time, and sends nothing when there is
    // none.
    callbacks.onSignal = [weak](const std::string& remoteId, const std::string& payload) {
        auto engine = weak.lock();
        if (!engine)
            return;
        if (auto c = engine->currentClient())
            c->emit(wire::signal, json::array({remoteId, payload}));
    };
    callbacks.onLog = [](const std::string& line) { writeLog(logText::rtc + fromUtf8(line)); };
    callbacks.onAudio = [weak](const std::string& remoteId, const std::string& label, const float* samples, int frames,
                               int channelStride, int channels) {
        if (auto engine = weak.lock())
            engine->handlePeerAudio(remoteId, label, samples, frames, channelStride, channels);
    };
    callbacks.onMidiClock = [weak](const std::string& remoteId, const quorvanta::MidiClockMessage& message) {
        if (auto engine = weak.lock())
            engine->handlePeerMidiClock(remoteId, message);
    };
    // A transport change raises poolDirty, as ensureLink does once a link is kept.
    callbacks.onTransportChanged = [weak](const std::string&) {
        if (auto engine = weak.lock())
            engine->poolDirty.store(true);
    };
    callbacks.onRemoteQualityChanged = [weak](const std::string& remoteId) {
        if (auto engine = weak.lock())
            engine->handleRemoteQualityChanged(remoteId);
    };

    // The members already in the room offer; the newcomer answers every one of them.
    const bool offerer = memberCount >= 2 && joinerId != ownId;
    probeLink(LinkStep::build, memberId);
    std::shared_ptr<quorvanta::QuorvantaPeer> link;
    // A link that cannot be made is logged and left out of the map, so a later user-joined tries
    // it again.
    try
    {
        link = std::make_shared<quorvanta::QuorvantaPeer>(utf8(memberId), offerer, local, config.iceServers,
                                                          std::move(callbacks));
        if (made.peerListener)
            link->setPeerIsListener(true);
        if (made.selfListener)
            link->setSelfIsListener(true);
        link->start();
    }
    catch (const std::exception& e)
    {
        writeLog("link " + memberId + " could not be made: " + fromUtf8(e.what()));
        return;
    }
    // Only the clock master sends the song position to a new link; it is split into 7-bit halves,
    // so position 300 gives lsb 44 and msb 2, and bits above 14 are dropped.
    if (clockMaster.load())
    {
        const auto position = songPosition.load();
        quorvanta::MidiClockMessage message;
        message.kind = 4;
        message.sppLsb = static_cast<std::uint8_t>(position & 0x7F);
        message.sppMsb = static_cast<std::uint8_t>((position >> 7) & 0x7F);
        link->sendMidiClock(message);
    }
    // The hold from the first snapshot; bringLinkUpToDate sends it again if it changed before the
    // swap.
    link->setMidiHold(made.midiHoldMs, made.midiHoldActive);

    bool kept = false;
    bool listenerSelf = false;
    bool holding = false;
    {
        // Swapped in under the peers lock, made up after it; the setters wait for the make-up.
        std::lock_guard<std::mutex> calls(linkCallsMutex);
        LinkInputs now;
        {
            std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
            const auto record = peers.find(memberId);
            // Still wanted: the member stayed, and no other pass made its link meanwhile.
            if (record != peers.end() && links.count(memberId) == 0)
            {
                now = linkInputsOf(record->second);
                links[memberId] = link;
                kept = true;
            }
        }
        // A setter that ran meanwhile did not find this link in the map.
        if (kept && !(now == made))
        {
            probeLink(LinkStep::call, memberId);
            bringLinkUpToDate(*link, made, now);
        }
        listenerSelf = now.selfListener;
        // A link holds audio while the remote transport is unknown; no pool entry is queued for it
        // here.
        holding = link->remoteTransportType().empty();
    }
    // Checked again under the lock that the map still holds this very link, because a user-left
    // may have dropped it after the swap.
    if (kept && !listenerSelf && !holding)
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        if (const auto found = links.find(memberId); found != links.end() && found->second == link)
            queuePoolAssign(memberId, *link);
    }
    // Another pass made the link first, or the member left: this one is released outside the peers
    // lock.
    if (!kept)
    {
        std::vector<DroppedMember> unwanted(1);
        unwanted.front().memberId = memberId;
        unwanted.front().link = std::move(link);
        letGo(unwanted);
        return;
    }

    writeLog("link " + memberId + " transport=" + fromUtf8(link->effectiveTransportType()) +
             (link->isRtpLink() ? "  (RTP track)" : "  (data channel)"));
    if (listenerSelf)
        writeLog("link " + memberId + " not sent audio: we are a listener (record executive)");
    else if (holding)
        writeLog("link " + memberId + " holding audio until the peer announces its transport");
    poolDirty.store(true);
}

// Handles args of the form [..., data]: a missing message is ignored, and a message that is not a
// string drops the event.
void QuorvantaEngine::handleBroadcast(const json& args)
{
    if (!args.is_array() || args.size() < 2 || !args[1].is_object())
        return;
    const json& data = args[1];
    juce::String message;
    const auto found = data.find("message");
    if (found != data.end())
    {
        if (!found->is_string())
            return; // unreadable: the event is dropped
        message = fromUtf8(found->get_ref<const std::string&>());
    }
    if (message.isEmpty())
        return;
    writeLog(logText::serverSays + message);

    // Each of these answers only sets the status and ends the event; none sends join-room again.
    static const std::pair<const char*, const char*> answers[] = {
        {wire::rsvpSent, Status::rsvpWaiting},
        {wire::rsvpAlreadySent, Status::rsvpAlreadyWaiting},
        {wire::needPassword, Status::needsPassword},
        {wire::wrongPassword, Status::wrongPassword},
    };
    for (const auto& answer : answers)
        if (message == answer.first)
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            status = answer.second;
            return;
        }
    // An accepted RSVP stores its token and joins again; an absent token is kept empty, so
    // sendJoinRoom sends null, and a token that is not a string drops the event.
    if (message != wire::rsvpForMe)
        return;

    juce::String token;
    const auto given = data.find("rsvpToken");
    if (given != data.end())
    {
        if (!given->is_string())
            return;
        token = fromUtf8(given->get_ref<const std::string&>());
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        rsvpToken = token;
        status = Status::rsvpAccepted;
    }
    sendJoinRoom();
}

void QuorvantaEngine::handleUserLeft(const json& args)
{
    if (!args.is_array() || args.empty() || !args[0].is_string())
        return;
    const juce::String id = fromUtf8(args[0].get_ref<const std::string&>());
    std::vector<DroppedMember> gone;
    juce::String key;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        // The key is read before dropMember, which erases the record that holds the client id.
        key = lostLinkKeyOf(id);
        gone.push_back(dropMember(id));
    }
    letGo(gone);
    // A member that leaves and joins again is tried afresh, whatever its pair used before.
    std::lock_guard<std::mutex> lock(lostLinksMutex);
    lostLinks.memberLeft(utf8(key));
}

// The payload is parsed with the bounded parser before any lookup; a parse error drops the signal,
// and the link is called outside the peers lock.
void QuorvantaEngine::handleSignal(const json& args)
{
    if (!args.is_array() || args.size() < 2 || !args[0].is_string() || !args[1].is_string())
        return;
    json payload;
    try
    {
        payload = quorvanta::parseBoundedJson(args[1].get_ref<const std::string&>());
    }
    catch (const json::exception&)
    {
        return;
    }
    std::shared_ptr<quorvanta::QuorvantaPeer> link;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        const auto found = links.find(fromUtf8(args[0].get_ref<const std::string&>()));
        if (found == links.end())
            return;
        link = found->second;
    }
    link->onRemoteSignal(payload);
}

void QuorvantaEngine::handleRemoteQualityChanged(const std::string& remoteId)
{
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        const auto id = fromUtf8(remoteId);
        const auto link = links.find(id);
        const auto record = peers.find(id);
        if (link != links.end() && record != peers.end())
        {
            // An empty announcement keeps the quality the record already has.
            const auto q = link->second->remoteAudioQuality();
            if (!q.empty())
                record->second.audioQuality = fromUtf8(q);
        }
    }
    poolDirty.store(true);
}

// Reads the peer table through effectiveQualityFor, so callers hold the peers lock, as ensureLink
// does; applyQueuedPoolOps applies the op on the engine thread.
void QuorvantaEngine::queuePoolAssign(const juce::String& memberId, quorvanta::QuorvantaPeer& link)
{
    const bool rtp = link.isRtpLink();
    PoolOp op{memberId, rtp ? EncoderPool::kRtpFrameSamples : EncoderPool::kDataFrameSamples, rtp,
              effectiveQualityFor(memberId, link), false};
    std::lock_guard<std::mutex> lock(poolOpsMutex);
    poolOps.push_back(std::move(op));
}

// Called under the peers lock: the link, ring and delay line are moved into the result so they are
// destroyed by letGo after the lock, and the record's settings are saved under its client id
// before it is erased.
QuorvantaEngine::DroppedMember QuorvantaEngine::dropMember(const juce::String& memberId)
{
    DroppedMember gone;
    gone.memberId = memberId;
    if (const auto found = links.find(memberId); found != links.end())
    {
        gone.link = std::move(found->second);
        links.erase(found);
    }
    if (const auto found = rings.find(memberId); found != rings.end())
    {
        gone.ring = std::move(found->second);
        rings.erase(found);
    }
    if (const auto found = delays.find(memberId); found != delays.end())
    {
        gone.delay = std::move(found->second);
        delays.erase(found);
    }
    // Queued even when the member has no pool entry.
    queuePoolRemove(memberId);
    const auto record = peers.find(memberId);
    if (record != peers.end())
    {
        saveSettingsOf(record->second, savedSettings);
        peers.erase(record);
    }
    return gone;
}

void QuorvantaEngine::memberCleanUp()
{
    std::vector<DroppedMember> gone;
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        // The set merges the ids of all three maps, so a ring or link left without a record is
        // dropped too, and each id is dropped only once.
        std::set<juce::String> ids;
        for (const auto& entry : links)
            ids.insert(entry.first);
        for (const auto& entry : rings)
            ids.insert(entry.first);
        for (const auto& entry : peers)
            ids.insert(entry.first);
        for (const auto& id : ids)
            gone.push_back(dropMember(id));
    }
    letGo(gone);
    // A new connection may bring another master with another time base.
    midiClock.resetClockOffset();
}

// Clearing the vector destroys the links, rings and delay lines here, so callers must not hold the
// peers lock.
void QuorvantaEngine::letGo(std::vector<DroppedMember>& gone)
{
    for (const auto& member : gone)
        if (member.link)
            probeLink(LinkStep::release, member.memberId);
    gone.clear();
}

void QuorvantaEngine::saveSettingsOf(const PeerInfo& record, std::map<juce::String, SavedPeerSettings>& into) const
{
    // Members without a client id are never saved; their settings are lost when they leave.
    if (record.clientId.isEmpty())
        return;
    auto& entry = into[record.clientId];
    entry.name = record.name;
    entry.delayMs = record.delayMs;
    entry.autoDelay = record.autoDelay;
    entry.gain = record.gain;
    entry.muted = record.muted;
    entry.channels = record.channels;
    entry.bufferMs = record.bufferMs;
    entry.reorderDepth = record.reorderDepth;
}

// Starts from the saved set and overwrites it with every present member's live values, so members
// seen earlier in this session are kept too.
std::map<juce::String, QuorvantaEngine::SavedPeerSettings> QuorvantaEngine::peerSettingsToSave() const
{
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    auto result = savedSettings;
    for (const auto& entry : peers)
        saveSettingsOf(entry.second, result);
    return result;
}

// Negative buffer and depth mean unset and are first filled from the globals; then a saved entry
// is looked up by client id, or by name only when there is no client id.
void QuorvantaEngine::applySavedSettings(PeerInfo& record, std::vector<juce::String>& lines)
{
    if (record.settingsApplied)
        return;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (record.bufferMs < 0.0)
            record.bufferMs = bufferMs;
        if (record.reorderDepth < 0)
            record.reorderDepth = reorderDepth;
    }

    const SavedPeerSettings* saved = nullptr;
    if (record.clientId.isNotEmpty())
    {
        const auto found = savedSettings.find(record.clientId);
        if (found != savedSettings.end())
            saved = &found->second;
    }
    else if (record.name.isNotEmpty())
    {
        for (const auto& entry : savedSettings)
            if (entry.second.name == record.name)
            {
                saved = &entry.second;
                break;
            }
    }
    // settingsApplied stays false when nothing matched, so the next user-joined or
    // setSavedPeerSettings looks again.
    if (saved == nullptr)
        return;

    record.delayMs = saved->delayMs;
    record.autoDelay = saved->autoDelay;
    record.gain = saved->gain;
    record.muted = saved->muted;
    record.channels = saved->channels;
    // A negative saved buffer or depth keeps the global value filled in above.
    if (saved->bufferMs >= 0.0)
        record.bufferMs = saved->bufferMs;
    if (saved->reorderDepth >= 0)
        record.reorderDepth = saved->reorderDepth;
    record.settingsApplied = true;
    // A state restored while joined finds the member's line already playing.
    if (const auto line = delays.find(record.socketId); line != delays.end() && line->second)
        line->second->setDelayMs(record.delayMs);
    lines.push_back(logText::restored + record.name + " (" +
                    (record.clientId.isNotEmpty() ? record.clientId : juce::String("by name")) + ")");
}
