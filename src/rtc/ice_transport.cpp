/*
 * Wraps a libnice agent in an ICE transport with one stream and one component, whose agent work
 * runs on a shared network thread. Most public IceTransport calls post their work to
 * IceTransportImpl there. send() instead goes through a mutex and its own agent reference, and the
 * state, candidate count and consent refresh go through atomics. Server host names and ".local"
 * candidate addresses are resolved on the transport's HostResolver, and the results are posted
 * back. Remote candidates are held until the remote credentials arrive, and agent signals are
 * moved onto the network thread before reaching the callbacks. After watchConsent(), the peer's
 * silence decides the state; before any connection, failed checks are repeated for the consent
 * timeout.
 */
#include "ice_transport.h"

#include "host_resolver.h"
#include "network_thread.h"

#include <agent.h>
#include <interfaces.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace rtc::impl
{

namespace
{

constexpr const char* kLogPrefix = "rtc ice: ";
constexpr guint kComponent = 1;

void logLine(const std::string& text) { std::fprintf(stderr, "%s%s\n", kLogPrefix, text.c_str()); }

std::int64_t steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The consent watch runs every 250 ms, so a state change can trail the peer's silence by up to one
// tick.
constexpr unsigned kConsentTickMs = 250;
// A connection that never got through starts a new round of checks this often.
// (libnice's own first round gives up about 7 s in; a round on a working path takes milliseconds)
constexpr unsigned kRecheckEveryMs = 2000;

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True only for a numeric IPv4 or IPv6 address that libnice parses; any host name gives false.
bool isIpLiteral(const std::string& host)
{
    NiceAddress addr;
    nice_address_init(&addr);
    return nice_address_set_from_string(&addr, host.c_str()) != 0;
}

// The fields of "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
bool isNumberUpTo(const std::string& text, unsigned long long limit)
{
    // The cap of ten digits keeps the sum within unsigned long long. Example: "4294967295" passes
    // the priority limit, while "4294967296" parses but is over it.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= limit;
}

// Indexes into CandidateFields::tokens. Token 0 is "candidate:<foundation>" and token 6 must be
// "typ".
constexpr size_t kComponentField = 1, kTransportField = 2, kPriorityField = 3, kAddressField = 4, kPortField = 5;

struct CandidateFields
{
    std::vector<std::string> tokens;

    // libnice parses only the attribute form, with its "a=".
    std::string attribute() const { return "a=" + text(); }

    std::string text() const
    {
        std::string out;
        for (const auto& t : tokens)
        {
            if (!out.empty())
                out += ' ';
            out += t;
        }
        return out;
    }
};

CandidateFields splitCandidate(const std::string& input)
{
    std::string text = input;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.rfind("a=", 0) == 0)
        text.erase(0, 2);
    if (text.rfind("candidate:", 0) != 0)
        throw std::invalid_argument("malformed ICE candidate (no \"candidate:\"): " + input);
    CandidateFields fields;
    std::istringstream in(text);
    for (std::string token; in >> token;)
        fields.tokens.push_back(token);
    if (fields.tokens.size() < 8 || fields.tokens[6] != "typ")
        throw std::invalid_argument("malformed ICE candidate: " + input);
    // libnice's parser takes any text as a number (a port of 70000 wraps round): check them here.
    if (!isNumberUpTo(fields.tokens[kComponentField], 256) || !isNumberUpTo(fields.tokens[kPriorityField], 0xffffffffULL) ||
        !isNumberUpTo(fields.tokens[kPortField], 65535))
        throw std::invalid_argument("malformed ICE candidate (bad component, priority or port): " + input);
    return fields;
}

// CONNECTED maps to Connected and READY to Completed. Gathering and any other state map to New,
// which onComponentState then ignores.
IceState mapState(NiceComponentState state)
{
    switch (state)
    {
    case NICE_COMPONENT_STATE_CONNECTING:
        return IceState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED:
        return IceState::Connected;
    case NICE_COMPONENT_STATE_READY:
        return IceState::Completed;
    case NICE_COMPONENT_STATE_FAILED:
        return IceState::Failed;
    case NICE_COMPONENT_STATE_DISCONNECTED:
        return IceState::Disconnected;
    default:
        return IceState::New;
    }
}

} // namespace

class IceTransportImpl : public std::enable_shared_from_this<IceTransportImpl>
{
public:
    IceTransportImpl(const Configuration& config, bool controlling, IceTransport::Callbacks cbs)
        : net(NetworkThread::instance()), callbacks(std::move(cbs))
    {
        // Full mode is the default; trickle is chosen here. Consent is ours (see the header), so
        // libnice's consent freshness is off and its keepalives are indications, which cannot
        // time out and fail the component.
        agent = nice_agent_new_full(net->context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
        if (!agent)
            throw std::runtime_error("could not create the ICE agent");
        g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode", controlling ? TRUE : FALSE,
                     "keepalive-conncheck", FALSE, nullptr);

        // A given bind address is added as a local address, and localAddressGiven then keeps
        // startGathering from adding loopback addresses.
        if (!config.bindAddress.empty())
        {
            NiceAddress addr;
            nice_address_init(&addr);
            if (!nice_address_set_from_string(&addr, config.bindAddress.c_str()))
            {
                // The agent is released by hand because a throwing constructor never reaches
                // stop().
                g_object_unref(agent);
                throw std::invalid_argument("bind address is not an IP address: " + config.bindAddress);
            }
            nice_agent_add_local_address(agent, &addr);
            localAddressGiven = true;
        }

        streamId = nice_agent_add_stream(agent, 1);
        if (streamId == 0)
        {
            g_object_unref(agent);
            throw std::runtime_error("could not add the ICE stream");
        }
        nice_agent_set_port_range(agent, streamId, kComponent, config.portRangeBegin, config.portRangeEnd);

        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        // The credentials are copied into strings, so localUfrag() and localPassword() read them
        // without touching the agent.
        if (nice_agent_get_local_credentials(agent, streamId, &ufrag, &pwd))
        {
            localUfragValue = ufrag;
            localPwdValue = pwd;
        }
        g_free(ufrag);
        g_free(pwd);

        // One host that is not an IP address holds back all gathering until serversResolved runs.
        servers = config.iceServers;
        for (const auto& server : servers)
            if (!isIpLiteral(server.host))
                unresolvedServers = true;
    }

    // Connects the signals; separate from the constructor because it needs shared_from_this.
    void start()
    {
        g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onNewCandidate), this);
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
        g_signal_connect(agent, "component-state-changed", G_CALLBACK(onComponentState), this);
        nice_agent_attach_recv(agent, streamId, kComponent, net->context(), onReceive, this);

        if (unresolvedServers)
        {
            // Host names are resolved off the network thread; gathering waits for them.
            std::weak_ptr<IceTransportImpl> weak = shared_from_this();
            // The job works on copies, and it reaches the transport only through a weak pointer,
            // so a transport destroyed first simply discards the result.
            auto list = servers;
            auto thread = net;
            const bool queued = resolver.submit([weak, list, thread]() mutable {
                for (auto& server : list)
                    if (!isIpLiteral(server.host))
                    {
                        std::string ip = HostResolver::lookup(server.host);
                        if (ip.empty())
                            logLine("cannot resolve ICE server " + server.host + ", skipped");
                        // A failed name leaves an empty host, which applyServers skips.
                        server.host = ip;
                    }
                thread->post([weak, list] {
                    if (auto self = weak.lock())
                        self->serversResolved(list);
                });
            });
            // If the job was refused, unresolvedServers stays true, so gather() never starts
            // gathering.
            if (!queued) // the first job of a fresh resolver always fits
                logLine("cannot resolve the ICE server names");
        }
        else
        {
            applyServers(servers);
        }
    }

    // closed is set first, so posted calls and timer ticks that are already queued do nothing.
    // sendAgent is cleared under the mutex before the agent is released, so a concurrent send()
    // either already holds its own reference or returns false.
    void stop()
    {
        closed = true;
        if (consentTimer != 0)
            net->cancelTimer(consentTimer);
        consentTimer = 0;
        if (recheckTimer != 0)
            net->cancelTimer(recheckTimer);
        recheckTimer = 0;
        resolver.stop();
        // The first drop was already logged with its text, so a total is logged only when there
        // was more than one.
        for (const DropCount* drops : {&namesDropped, &candidatesDropped})
            if (const unsigned n = drops->count.load(); n > 1)
                logLine(std::to_string(n) + " " + drops->what + " dropped in all");
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            sendAgent = false;
        }
        g_signal_handlers_disconnect_by_data(agent, this);
        nice_agent_attach_recv(agent, streamId, kComponent, net->context(), nullptr, nullptr);
        // Lets TURN allocations be released; the pending close keeps the agent alive meanwhile.
        nice_agent_close_async(agent, nullptr, nullptr);
        g_object_unref(agent);
        agent = nullptr;
    }

    // Repeat calls do nothing. While server names are still pending, serversResolved starts
    // gathering once they arrive.
    void gather()
    {
        if (closed || gatherRequested)
            return;
        gatherRequested = true;
        if (!unresolvedServers)
            startGathering();
    }

    void setControlling(bool controlling)
    {
        if (!closed)
            g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    }

    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd)
    {
        if (closed)
            return;
        if (!nice_agent_set_remote_credentials(agent, streamId, ufrag.c_str(), pwd.c_str()))
        {
            logLine("remote ICE credentials refused");
            return;
        }
        haveRemoteCredentials = true;
        remoteUfrag = ufrag;
        remotePwd = pwd;
        // Only the first accepted credentials set the start of the recheck window.
        if (checksBeganMs == 0)
            checksBeganMs = steadyNowMs();
        // The vector is cleared after the move, so replayed candidates find it empty and go
        // straight to the agent.
        auto waiting = std::move(pendingCandidates);
        pendingCandidates.clear();
        for (const auto& c : waiting)
            addParsedCandidate(c);
    }

    // Text already checked; address is an IP.
    void addParsedCandidate(const std::string& text)
    {
        if (closed)
            return;
        // The bound counts both held and added candidates. Example: with a bound of 4, three added
        // and one held, the next candidate is dropped. Candidates that the agent refuses do not
        // count.
        if (pendingCandidates.size() + candidatesAdded >= IceTransport::kMaxRemoteCandidates)
        {
            candidatesDropped.note(text);
            return;
        }
        if (!haveRemoteCredentials)
        {
            // Checks need the remote password: keep the candidate until it arrives.
            pendingCandidates.push_back(text);
            // Mirrors the sum for remoteCandidateCount() on other threads.
            keptCandidates.store(pendingCandidates.size() + candidatesAdded, std::memory_order_relaxed);
            return;
        }
        NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent, streamId, ("a=" + text).c_str());
        if (!candidate)
        {
            logLine("remote candidate refused: " + text);
            return;
        }
        GSList* list = g_slist_append(nullptr, candidate);
        if (nice_agent_set_remote_candidates(agent, streamId, kComponent, list) < 1)
            logLine("remote candidate not added: " + text);
        else
        {
            ++candidatesAdded;
            // Kept as text so newRoundOfChecks can hand the same candidates again.
            addedCandidates.push_back(text);
        }
        // The list and the parsed candidate are freed whatever the result of setting them.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        keptCandidates.store(pendingCandidates.size() + candidatesAdded, std::memory_order_relaxed);
    }

    void setRemoteGatheringDone()
    {
        if (closed)
            return;
        // Remembered so that each new round of checks repeats it.
        remoteGatheringDone = true;
        nice_agent_peer_candidate_gathering_done(agent, streamId);
    }

    // Network thread.
    void watchConsent()
    {
        if (closed || watching)
            return;
        watching = true;
        // lastHeardMs starts at 0, so without this the first tick would measure silence from the
        // clock's epoch.
        lastHeardMs.store(steadyNowMs(), std::memory_order_relaxed);
        std::weak_ptr<IceTransportImpl> weak = shared_from_this();
        // The timer ends when the callback returns false: once the transport is gone, or once
        // checkConsent ends the watch.
        consentTimer = net->addTimer(kConsentTickMs, [weak] {
            auto self = weak.lock();
            return self && self->checkConsent();
        });
    }

    // The reference taken under the lock keeps the agent alive even if stop() releases it during
    // nice_agent_send. Returns true only when the whole buffer was sent.
    bool send(const uint8_t* data, size_t size)
    {
        NiceAgent* a = nullptr;
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            if (!sendAgent || consentExpired.load(std::memory_order_relaxed))
                return false;
            a = static_cast<NiceAgent*>(g_object_ref(agent));
        }
        // No lock held here: libnice may emit queued signals from inside send.
        gint sent = nice_agent_send(a, streamId, kComponent, static_cast<guint>(size),
                                    reinterpret_cast<const gchar*>(data));
        g_object_unref(a);
        return sent >= 0 && static_cast<size_t>(sent) == size;
    }

    std::shared_ptr<NetworkThread> net;
    IceTransport::Callbacks callbacks; // entered on the network thread only, never after stop()
    NiceAgent* agent = nullptr;        // the pointer is written only by the constructor and stop()
    guint streamId = 0;
    std::string localUfragValue, localPwdValue;
    std::atomic<IceState> currentState{IceState::New};
    std::atomic<std::int64_t> lastHeardMs{0}; // steady clock
    std::atomic<bool> consentExpired{false};  // nothing is sent once it is set

    // Network thread only:
    bool closed = false;
    bool gatherRequested = false;
    bool unresolvedServers = false;
    bool haveRemoteCredentials = false;
    std::vector<IceServer> servers;
    std::vector<std::string> pendingCandidates;
    std::size_t candidatesAdded = 0;
    std::vector<std::string> addedCandidates; // handed to the agent, for checking them again
    std::int64_t checksBeganMs = 0;           // steady clock; 0 until the remote credentials came
    std::string remoteUfrag, remotePwd;
    bool remoteGatheringDone = false;
    bool everConnected = false;
    bool saidCheckingAgain = false;
    unsigned recheckTimer = 0;
    bool localAddressGiven = false; // written by the constructor only
    bool watching = false;          // the state follows consent, no longer libnice
    unsigned consentTimer = 0;

    std::atomic<std::size_t> keptCandidates{0}; // pendingCandidates + candidatesAdded, for any thread

    // Drops past a bound: the first is logged with its text, the total when the transport stops.
    struct DropCount
    {
        const char* what;
        std::atomic<unsigned> count{0};
        void note(const std::string& text)
        {
            // fetch_add returns the previous count, so only the first drop logs.
            if (count.fetch_add(1) == 0)
                logLine(std::string(what) + " past the bound are dropped, the first: " + text);
        }
    };
    DropCount namesDropped{"\".local\" candidates"};
    DropCount candidatesDropped{"remote candidates"};

    // Each transport has its own bounds: at most kResolverThreads threads and kMaxNamesWaiting
    // queued names.
    HostResolver resolver{IceTransport::kResolverThreads, IceTransport::kMaxNamesWaiting};

    std::mutex sendMutex;  // guards sendAgent
    bool sendAgent = true; // false once stopped: send() no longer touches the agent

private:
    // One tick of the consent watch; false ends it.
    bool checkConsent()
    {
        if (closed)
            return false;
        // Silence at or past kConsentTimeoutMs fails the transport and ends the watch;
        // consentTimer is zeroed, so stop() does not cancel a timer that has already ended.
        // Silence between kDisconnectedAfterMs and the timeout turns Connected or Completed into
        // Disconnected, and shorter silence brings Disconnected back to Connected.
        const std::int64_t silentMs = steadyNowMs() - lastHeardMs.load(std::memory_order_relaxed);
        const IceState now = currentState.load();
        if (silentMs >= IceTransport::kConsentTimeoutMs)
        {
            consentExpired = true;
            consentTimer = 0;
            logLine("consent expired: nothing heard from the peer for " + std::to_string(silentMs / 1000) + " s");
            changeState(IceState::Failed);
            return false;
        }
        if (silentMs >= IceTransport::kDisconnectedAfterMs && (now == IceState::Connected || now == IceState::Completed))
            changeState(IceState::Disconnected);
        else if (silentMs < IceTransport::kDisconnectedAfterMs && now == IceState::Disconnected)
            changeState(IceState::Connected);
        return true;
    }

    // A connection that has never reached its peer (built while the path is down) keeps checking
    // for as long as consent would keep a working one: its first round of checks gives up within
    // seconds, and the path may well come back after that. False once that time is up.
    bool checkAgain()
    {
        // A true result tells onComponentState to withhold the Failed report.
        if (!mayCheckAgain())
            return false;
        if (!saidCheckingAgain)
        {
            saidCheckingAgain = true;
            logLine("no path to the peer yet: checking again for up to " +
                    std::to_string(IceTransport::kConsentTimeoutMs / 1000) + " s");
        }
        // Only one repeating timer exists; each later Failed report inside the window also starts
        // an immediate round.
        if (recheckTimer == 0)
        {
            std::weak_ptr<IceTransportImpl> weak = shared_from_this();
            recheckTimer = net->addTimer(kRecheckEveryMs, [weak] {
                auto self = weak.lock();
                // When the window closes, recheckEnded turns a connection that never got through
                // into Failed.
                if (!self || !self->mayCheckAgain())
                {
                    if (self)
                        self->recheckEnded();
                    return false;
                }
                self->newRoundOfChecks();
                return true;
            });
        }
        newRoundOfChecks();
        return true;
    }

    bool mayCheckAgain() const
    {
        // Requires the remote credentials and at least one added candidate, and measures the
        // window from the first credentials.
        return !closed && !everConnected && checksBeganMs != 0 && !addedCandidates.empty() &&
               steadyNowMs() - checksBeganMs < IceTransport::kConsentTimeoutMs;
    }

    // The window is over: a connection that never got through fails now.
    void recheckEnded()
    {
        recheckTimer = 0;
        if (!closed && !everConnected)
            changeState(IceState::Failed);
    }

    // The same checks again, as a fresh round: same credentials, same candidates both sides.
    void newRoundOfChecks()
    {
        // The saved local credentials are set again after the restart, so the peer can keep
        // checking against the ones it already has.
        const std::string ufrag = localUfragValue;
        const std::string pwd = localPwdValue;
        nice_agent_restart_stream(agent, streamId);
        nice_agent_set_local_credentials(agent, streamId, ufrag.c_str(), pwd.c_str());
        nice_agent_set_remote_credentials(agent, streamId, remoteUfrag.c_str(), remotePwd.c_str());
        GSList* list = nullptr;
        for (const auto& text : addedCandidates)
            if (NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, streamId, ("a=" + text).c_str()))
                list = g_slist_append(list, c);
        nice_agent_set_remote_candidates(agent, streamId, kComponent, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        if (remoteGatheringDone)
            nice_agent_peer_candidate_gathering_done(agent, streamId);
    }

    void serversResolved(const std::vector<IceServer>& resolved)
    {
        if (closed)
            return;
        // Gathering starts here only if gather() was called while the names were pending.
        unresolvedServers = false;
        applyServers(resolved);
        if (gatherRequested)
            startGathering();
    }

    void applyServers(const std::vector<IceServer>& list)
    {
        // Only the first STUN server with a host is used; every TURN server is passed to the
        // agent.
        bool stunSet = false;
        for (const auto& server : list)
        {
            if (server.host.empty())
                continue;
            if (server.kind == IceServer::Kind::Stun)
            {
                if (stunSet)
                {
                    logLine("only one STUN server is used, skipped " + server.host);
                    continue;
                }
                g_object_set(agent, "stun-server", server.host.c_str(), "stun-server-port", guint(server.port),
                             nullptr);
                stunSet = true;
            }
            else
            {
                NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
                if (server.relay == IceServer::RelayTransport::Tcp)
                    type = NICE_RELAY_TYPE_TURN_TCP;
                else if (server.relay == IceServer::RelayTransport::Tls)
                    type = NICE_RELAY_TYPE_TURN_TLS;
                if (!nice_agent_set_relay_info(agent, streamId, kComponent, server.host.c_str(), server.port,
                                               server.username.c_str(), server.password.c_str(), type))
                    logLine("TURN server refused: " + server.host);
            }
        }
    }

    // libnice never gathers on loopback by itself. With nothing else to offer (a machine off
    // the network, a fresh network namespace) loopback still links instances of one machine.
    void addLoopbackWhenAlone()
    {
        // FALSE leaves loopback out. Only when that list is empty are all addresses, loopback
        // included, added: on a machine with only a loopback interface, its loopback addresses
        // become the local addresses.
        GList* others = nice_interfaces_get_local_ips(FALSE);
        if (others)
        {
            g_list_free_full(others, g_free);
            return;
        }
        GList* all = nice_interfaces_get_local_ips(TRUE);
        for (GList* item = all; item; item = item->next)
        {
            NiceAddress addr;
            nice_address_init(&addr);
            if (nice_address_set_from_string(&addr, static_cast<const char*>(item->data)))
                nice_agent_add_local_address(agent, &addr);
        }
        g_list_free_full(all, g_free);
    }

    void startGathering()
    {
        if (!localAddressGiven)
            addLoopbackWhenAlone();
        // A failure reports Failed and also fires onGatheringDone, so a caller waiting for
        // gathering to finish still hears the end.
        if (!nice_agent_gather_candidates(agent, streamId))
        {
            logLine("gathering failed: no usable local address or port");
            changeState(IceState::Failed);
            if (callbacks.onGatheringDone)
                callbacks.onGatheringDone();
        }
    }

    void changeState(IceState next)
    {
        // exchange() makes a repeated state fire no callback.
        IceState previous = currentState.exchange(next);
        if (previous != next && callbacks.onStateChange)
            callbacks.onStateChange(next);
    }

    // libnice may emit a queued signal from whichever thread unlocks it (a send on another
    // thread): such calls are moved onto the network thread.
    void onNetwork(std::function<void()> fn)
    {
        // closed is checked again when a posted call runs, since stop() may run first; the
        // shared_ptr keeps the object alive until the call runs.
        if (net->isCurrent())
        {
            if (!closed)
                fn();
            return;
        }
        auto self = shared_from_this();
        net->post([self, fn] {
            if (!self->closed)
                fn();
        });
    }

    static void onNewCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data)
    {
        auto* self = static_cast<IceTransportImpl*>(data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
        if (!sdp)
            return;
        std::string text = sdp;
        g_free(sdp);
        // The "a=" prefix is removed, so local candidates have the same form that
        // addRemoteCandidate accepts.
        if (text.rfind("a=", 0) == 0)
            text.erase(0, 2);
        self->onNetwork([self, text] {
            if (self->callbacks.onLocalCandidate)
                self->callbacks.onLocalCandidate(text);
        });
    }

    static void onGatheringDone(NiceAgent*, guint, gpointer data)
    {
        auto* self = static_cast<IceTransportImpl*>(data);
        self->onNetwork([self] {
            if (self->callbacks.onGatheringDone)
                self->callbacks.onGatheringDone();
        });
    }

    static void onComponentState(NiceAgent*, guint, guint component, guint state, gpointer data)
    {
        auto* self = static_cast<IceTransportImpl*>(data);
        if (component != kComponent)
            return;
        IceState next = mapState(static_cast<NiceComponentState>(state));
        self->onNetwork([self, next] {
            // Once consent is watched, the agent's reports are only logged.
            if (self->watching)
            {
                // The same pair stays selected; what the peer sends decides from here on.
                if (next == IceState::Failed || next == IceState::Disconnected)
                    logLine(std::string("the agent reports ") + toString(next) + "; consent decides");
                return;
            }
            IceState now = self->currentState.load();
            // The component starts out "disconnected": that is not a loss of connection.
            if (next == IceState::New)
                return;
            if (next == IceState::Connected || next == IceState::Completed)
                self->everConnected = true;
            // While rechecks are possible, Failed is withheld and a new round starts.
            if (next == IceState::Failed && self->checkAgain())
                return;
            // Disconnected passes only when leaving Connected or Completed.
            if (next == IceState::Disconnected && now != IceState::Connected && now != IceState::Completed)
                return;
            self->changeState(next);
        });
    }

    static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data)
    {
        auto* self = static_cast<IceTransportImpl*>(data);
        // start() attached this callback to the network thread's context, so it runs there without
        // onNetwork.
        if (!self->closed && self->callbacks.onPacket && len > 0)
            self->callbacks.onPacket(reinterpret_cast<const uint8_t*>(buf), len);
    }
};

IceTransport::IceTransport(const Configuration& config, bool controlling, Callbacks callbacks)
    : impl(std::make_shared<IceTransportImpl>(config, controlling, std::move(callbacks)))
{
    auto i = impl;
    // start() runs on the network thread because it connects the signals and may set the servers
    // on the agent.
    impl->net->invoke([i] { i->start(); });
}

IceTransport::~IceTransport()
{
    auto i = impl;
    // The copy i keeps the implementation alive while stop() runs on the network thread.
    i->net->invoke([i] { i->stop(); });
}

std::string IceTransport::localUfrag() const { return impl->localUfragValue; }
std::string IceTransport::localPassword() const { return impl->localPwdValue; }

void IceTransport::setControlling(bool controlling)
{
    auto i = impl;
    i->net->post([i, controlling] { i->setControlling(controlling); });
}

void IceTransport::gather()
{
    auto i = impl;
    i->net->post([i] { i->gather(); });
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd)
{
    auto i = impl;
    i->net->post([i, ufrag, pwd] { i->setRemoteCredentials(ufrag, pwd); });
}

void IceTransport::addRemoteCandidate(const std::string& candidate)
{
    // Malformed input throws std::invalid_argument to the caller. stoul cannot fail here, because
    // splitCandidate already checked that the component is a number up to 256.
    CandidateFields fields = splitCandidate(candidate);
    if (std::stoul(fields.tokens[kComponentField]) != kComponent)
        return; // rtcp-mux: only the one component is used
    std::string transport = fields.tokens[kTransportField];
    for (auto& ch : transport)
        ch = static_cast<char>(g_ascii_tolower(ch));
    if (transport == "tcp")
        return; // ICE over TCP is off
    if (transport != "udp")
        throw std::invalid_argument("malformed ICE candidate (unknown transport): " + candidate);

    const std::string host = fields.tokens[kAddressField];
    // A name ending in ".local", with or without the final dot, counts as an mDNS name and is
    // resolved later.
    const bool mdns = endsWith(host, ".local") || endsWith(host, ".local.");
    if (!mdns && !isIpLiteral(host))
        throw std::invalid_argument("malformed ICE candidate (address is neither an IP address nor a .local name): " +
                                    host);

    // Check the whole line with libnice's parser; a .local name stands in as a placeholder address.
    CandidateFields probe = fields;
    if (mdns)
        probe.tokens[kAddressField] = "127.0.0.1";
    // The parsed candidate only proves that the line is well formed and is freed at once; the real
    // candidate is parsed again in addParsedCandidate.
    NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(impl->agent, impl->streamId, probe.attribute().c_str());
    if (!parsed)
        throw std::invalid_argument("malformed ICE candidate: " + candidate);
    nice_candidate_free(parsed);

    auto i = impl;
    if (!mdns)
    {
        std::string text = fields.text();
        i->net->post([i, text] { i->addParsedCandidate(text); });
        return;
    }

    // Resolved on a worker: the resolver may block for seconds.
    std::weak_ptr<IceTransportImpl> weak = impl;
    auto thread = impl->net;
    // A name that does not resolve is logged and the candidate is skipped. A resolved address
    // replaces the name, and the line is posted back.
    const bool queued = impl->resolver.submit([weak, thread, fields, host]() mutable {
        std::string ip = HostResolver::lookup(host);
        if (ip.empty())
        {
            logLine("cannot resolve candidate host " + host + ", candidate skipped");
            return;
        }
        fields.tokens[kAddressField] = ip;
        std::string text = fields.text();
        thread->post([weak, text] {
            if (auto self = weak.lock())
                self->addParsedCandidate(text);
        });
    });
    // A refused job is counted, and its line is logged only if it is the first drop.
    if (!queued)
        impl->namesDropped.note(fields.text());
}

void IceTransport::setRemoteGatheringDone()
{
    auto i = impl;
    i->net->post([i] { i->setRemoteGatheringDone(); });
}

IceState IceTransport::state() const { return impl->currentState.load(); }

// Counts held and added candidates; names still being resolved are not in it.
std::size_t IceTransport::remoteCandidateCount() const
{
    return impl->keptCandidates.load(std::memory_order_relaxed);
}

bool IceTransport::send(const uint8_t* data, size_t size) { return impl->send(data, size); }

void IceTransport::watchConsent()
{
    auto i = impl;
    // On the network thread the watch starts at once, before this call returns.
    if (i->net->isCurrent())
        i->watchConsent();
    else
        i->net->post([i] { i->watchConsent(); });
}

// Callable from any thread; each call restarts the silence that checkConsent measures.
void IceTransport::refreshConsent() { impl->lastHeardMs.store(steadyNowMs(), std::memory_order_relaxed); }

} // namespace rtc::impl
