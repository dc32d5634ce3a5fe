#include "sctp_transport.h"

#include "data_channel_impl.h"
#include "dcep.h"
#include "network_thread.h"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

namespace rtc::impl
{

namespace
{

constexpr unsigned kTimerIntervalMs = 10;
constexpr int kBufferSize = 1024 * 1024;
constexpr std::uint16_t kStreams = 1024;
constexpr std::uint32_t kSackDelayMs = 20;
// An SCTP packet must fit one DTLS record in a 1200-byte datagram: the record header (13) and
// the largest cipher expansion (64). usrsctp lets a packet exceed the path MTU by its 12-byte
// common header, so that comes off too.
constexpr std::uint32_t kPathMtu = 1200 - 13 - 64 - 12;
constexpr std::uint32_t kHeartbeatMs = 1000;
constexpr std::uint32_t kMaxRtoMs = 3000;
constexpr std::uint16_t kMaxRetransmissions = 100; // minutes at kMaxRtoMs

void noDebug(const char*, ...) {}

// Every association of the process, by the address token usrsctp hands back to us, and the
// process-wide usrsctp state. Never destroyed: usrsctp may still call out while the process ends.
struct Registry
{
    struct Entry
    {
        SctpTransport* transport = nullptr;
        std::weak_ptr<SctpTransport> weak;
        int busy = 0; // usrsctp callbacks inside the transport right now
    };

    // Two locks, never nested: usrsctp calls out (output) holding its own locks and takes
    // `mutex`, so no usrsctp function is called with `mutex` held; init and finish run
    // under `stateMutex` instead.
    std::mutex mutex; // guards nextToken, entries
    std::condition_variable idle;
    std::uintptr_t nextToken = 1;
    std::map<std::uintptr_t, Entry> entries;

    std::mutex stateMutex; // guards everything below
    int users = 0;
    bool initialized = false;
    unsigned timerId = 0;
    std::weak_ptr<NetworkThread> timerThread;
    std::chrono::steady_clock::time_point lastTick;
    std::chrono::microseconds carry{0};
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

template <typename T> bool setOption(struct socket* sock, int level, int name, const T& value)
{
    return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof(value))) == 0;
}

} // namespace

struct SctpTransport::Glue
{
    // Marks the transport busy so that its destructor waits for us; null when it is gone.
    static SctpTransport* enter(void* token)
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.entries.find(reinterpret_cast<std::uintptr_t>(token));
        if (it == r.entries.end())
            return nullptr;
        ++it->second.busy;
        return it->second.transport;
    }

    static void leave(void* token)
    {
        auto& r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            auto it = r.entries.find(reinterpret_cast<std::uintptr_t>(token));
            if (it != r.entries.end())
                --it->second.busy;
        }
        r.idle.notify_all();
    }

    static int output(void* token, void* buffer, std::size_t length, std::uint8_t, std::uint8_t)
    {
        SctpTransport* t = enter(token);
        if (!t)
            return -1;
        bool sent = false;
        try
        {
            sent = t->sendLower && t->sendLower(static_cast<const std::uint8_t*>(buffer), length);
        }
        catch (...)
        {
            // A lower layer's failure is a lost packet to SCTP.
        }
        leave(token);
        return sent ? 0 : -1;
    }

    // usrsctp hands over messages and notifications here, with its own locks held: queue them.
    static int receive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                       struct sctp_rcvinfo info, int flags, void* token)
    {
        SctpTransport* t = enter(token);
        if (t)
        {
            Event ev;
            if (!data)
                ev.endOfFile = true;
            else
            {
                ev.notification = (flags & MSG_NOTIFICATION) != 0;
                ev.endOfRecord = (flags & MSG_EOR) != 0;
                ev.stream = info.rcv_sid;
                ev.ppid = ntohl(info.rcv_ppid);
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                ev.data.assign(bytes, bytes + length);
            }
            {
                std::lock_guard<std::mutex> lock(t->mutex);
                t->events.push_back(std::move(ev));
            }
            leave(token);
        }
        std::free(data);
        return 1;
    }

    // The process-wide usrsctp clock, then the work that timers may have queued.
    static bool tick()
    {
        auto& r = registry();
        std::chrono::microseconds elapsed;
        {
            std::lock_guard<std::mutex> lock(r.stateMutex);
            const auto now = std::chrono::steady_clock::now();
            elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - r.lastTick) + r.carry;
            r.lastTick = now;
            r.carry = elapsed % 1000;
        }
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count() / 1000));

        std::vector<std::shared_ptr<SctpTransport>> live;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (auto& [token, entry] : r.entries)
                if (auto s = entry.weak.lock())
                    live.push_back(std::move(s));
        }
        for (auto& s : live)
        {
            s->flushResets();
            s->drain();
        }
        live.clear(); // may destroy a transport: outside usrsctp and outside our locks

        std::lock_guard<std::mutex> lock(r.stateMutex);
        if (r.users == 0)
        {
            r.timerId = 0;
            return false;
        }
        return true;
    }

    static void acquire(const std::shared_ptr<NetworkThread>& thread)
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.stateMutex);
        ++r.users;
        if (!r.initialized)
        {
            usrsctp_init_nothreads(0, &Glue::output, &noDebug);
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            usrsctp_sysctl_set_sctp_pr_enable(1);
            usrsctp_sysctl_set_sctp_reconfig_enable(1);
            usrsctp_sysctl_set_sctp_auto_asconf(0);
            usrsctp_sysctl_set_sctp_asconf_enable(0);
            usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSackDelayMs);
            r.initialized = true;
        }
        // A finished network thread took our timer with it; run it on the current one.
        if (r.timerId == 0 || r.timerThread.lock() != thread)
        {
            r.lastTick = std::chrono::steady_clock::now();
            r.carry = std::chrono::microseconds(0);
            r.timerThread = thread;
            r.timerId = thread->addTimer(kTimerIntervalMs, &Glue::tick);
        }
    }

    // The last association gone: stop the clock and let usrsctp go. On the network thread,
    // so no tick runs meanwhile; the timer must not outlive the thread that runs it.
    static void release(const std::shared_ptr<NetworkThread>& thread)
    {
        auto cleanup = [thread] {
            auto& r = registry();
            std::lock_guard<std::mutex> lock(r.stateMutex);
            if (--r.users > 0)
                return;
            if (r.timerId != 0 && r.timerThread.lock() == thread)
                thread->cancelTimer(r.timerId);
            r.timerId = 0;
            // Fails while usrsctp still holds a socket; it then stays up for the next user.
            if (r.initialized && usrsctp_finish() == 0)
                r.initialized = false;
        };
        thread->invoke(cleanup);
    }
};

SctpTransport::SctpTransport(std::uint16_t localPort_, std::uint16_t remotePort_, std::size_t remoteMaxMessageSize,
                             bool dtlsClient, std::function<bool(const std::uint8_t*, std::size_t)> sendLower_,
                             Callbacks callbacks_)
    : localPort(localPort_), remotePort(remotePort_),
      sendLimit(remoteMaxMessageSize == 0 ? kLocalMaxMessageSize
                                          : std::min(remoteMaxMessageSize, kLocalMaxMessageSize)),
      evenStreams(dtlsClient), sendLower(std::move(sendLower_)), callbacks(std::move(callbacks_)),
      thread(NetworkThread::instance())
{
    Glue::acquire(thread);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    token = r.nextToken++;
    r.entries[token].transport = this;
}

SctpTransport::~SctpTransport()
{
    if (sock)
    {
        // Linger 0 (set at start): the peer gets an ABORT while sendLower is still ours to call.
        usrsctp_close(sock);
        usrsctp_deregister_address(reinterpret_cast<void*>(token));
    }
    {
        auto& r = registry();
        std::unique_lock<std::mutex> lock(r.mutex);
        r.idle.wait(lock, [&] {
            auto it = r.entries.find(token);
            return it == r.entries.end() || it->second.busy == 0;
        });
        r.entries.erase(token);
    }

    std::vector<std::shared_ptr<DataChannelImpl>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [sid, ch] : channels)
            all.push_back(ch);
        all.insert(all.end(), pending.begin(), pending.end());
        channels.clear();
        pending.clear();
    }
    for (auto& ch : all)
        if (ch->markClosed())
        {
            if (thread->isCurrent())
                ch->fireClosed();
            else
                thread->post([ch] { ch->fireClosed(); });
        }
    Glue::release(thread);
}

void SctpTransport::start()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (started || finished)
            return;
        started = true;
    }
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.entries[token].weak = weak_from_this();
    }

    usrsctp_register_address(reinterpret_cast<void*>(token));
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &Glue::receive, nullptr, 0,
                          reinterpret_cast<void*>(token));
    if (!sock)
    {
        finish();
        return;
    }
    configureSocket();

    struct sockaddr_conn local = {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(localPort);
    local.sconn_addr = reinterpret_cast<void*>(token);
    if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0)
    {
        finish();
        return;
    }
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(remotePort);
    const int rc = usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote));
    if (rc != 0 && errno != EINPROGRESS)
    {
        finish();
        return;
    }
    drain();
}

void SctpTransport::configureSocket()
{
    usrsctp_set_non_blocking(sock, 1);

    struct linger abortOnClose = {1, 0};
    setOption(sock, SOL_SOCKET, SO_LINGER, abortOnClose);
    setOption(sock, SOL_SOCKET, SO_SNDBUF, kBufferSize);
    setOption(sock, SOL_SOCKET, SO_RCVBUF, kBufferSize);

    struct sctp_assoc_value resets = {};
    resets.assoc_id = SCTP_FUTURE_ASSOC;
    resets.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    setOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, resets);

    struct sctp_assoc_value pr = {};
    pr.assoc_id = SCTP_FUTURE_ASSOC;
    pr.assoc_value = 1;
    setOption(sock, IPPROTO_SCTP, SCTP_PR_SUPPORTED, pr);

    const int on = 1;
    setOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
    setOption(sock, IPPROTO_SCTP, SCTP_NODELAY, on);

    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT})
    {
        struct sctp_event event = {};
        event.se_assoc_id = SCTP_FUTURE_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        setOption(sock, IPPROTO_SCTP, SCTP_EVENT, event);
    }

    struct sctp_sack_info sack = {};
    sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
    sack.sack_delay = kSackDelayMs;
    sack.sack_freq = 2;
    setOption(sock, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack);

    struct sctp_initmsg init = {};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    setOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init);

    // DTLS decides what fits in a datagram; path MTU discovery has nothing to probe here.
    // Heartbeats every second or two keep an idle link speaking, which is what ICE takes for
    // the peer's consent; and the association outlasts any outage that consent survives, so
    // ICE alone decides when the connection is over.
    struct sctp_paddrparams params = {};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    params.spp_pathmtu = kPathMtu;
    params.spp_hbinterval = kHeartbeatMs;
    params.spp_pathmaxrxt = kMaxRetransmissions;
    setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);

    struct sctp_assocparams assoc = {};
    assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    assoc.sasoc_asocmaxrxt = kMaxRetransmissions;
    setOption(sock, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc);

    // Backing off no further than this, what waits is sent again soon after a path comes back.
    struct sctp_rtoinfo rto = {};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_max = kMaxRtoMs;
    setOption(sock, IPPROTO_SCTP, SCTP_RTOINFO, rto);
}

void SctpTransport::feed(const std::uint8_t* data, std::size_t size)
{
    if (!data || size == 0)
        return;
    bool needStart = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return;
        // The peer's INIT can overtake our own start.
        needStart = !started;
    }
    if (needStart)
        start();
    if (!sock)
        return;
    usrsctp_conninput(reinterpret_cast<void*>(token), data, size, 0);
    flushResets();
    drain();
}

std::shared_ptr<DataChannel> SctpTransport::createChannel(const std::string& label, const DataChannelInit& init)
{
    auto channel = DataChannelImpl::create(label, init);
    attachChannel(channel);
    return std::make_shared<DataChannel>(channel);
}

void SctpTransport::attachChannel(const std::shared_ptr<DataChannelImpl>& channel)
{
    if (!channel)
        return;
    {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->attached || channel->state_ != DataChannelImpl::State::Connecting)
            return;
    }
    channel->attach(weak_from_this(), std::nullopt);
    bool openNow = false;
    bool dead = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished || closing)
            dead = true;
        else if (connected)
            openNow = true;
        else
            pending.push_back(channel);
    }
    if (dead)
        closeChannel(channel);
    else if (openNow)
        openChannel(channel);
}

void SctpTransport::openPending()
{
    std::vector<std::shared_ptr<DataChannelImpl>> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.swap(pending);
    }
    for (auto& ch : list)
        if (ch->state() == DataChannelImpl::State::Connecting)
            openChannel(ch);
}

std::optional<std::uint16_t> SctpTransport::allocateStream()
{
    for (std::uint32_t sid = evenStreams ? 0 : 1; sid < outboundStreams; sid += 2)
    {
        const auto id = static_cast<std::uint16_t>(sid);
        if (!channels.count(id) && !resetting.count(id) && !resetQueue.count(id))
            return id;
    }
    return std::nullopt;
}

void SctpTransport::openChannel(const std::shared_ptr<DataChannelImpl>& channel)
{
    std::optional<std::uint16_t> sid;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sid = allocateStream();
        if (sid)
            channels[*sid] = channel;
    }
    if (!sid)
    {
        closeChannel(channel); // every stream of our parity is taken
        return;
    }
    channel->assignStream(*sid);

    dcep::Open open;
    open.channelType = channel->ordered() ? 0 : dcep::kUnorderedBit;
    if (channel->reliability() == DataChannelImpl::Reliability::Rexmit)
        open.channelType |= dcep::kChannelRexmit;
    else if (channel->reliability() == DataChannelImpl::Reliability::Timed)
        open.channelType |= dcep::kChannelTimed;
    open.priority = channel->priority();
    open.reliabilityParameter = channel->reliabilityParameter();
    open.label = channel->label();
    open.protocol = channel->protocol();
    const auto bytes = dcep::writeOpen(open);
    if (!sendMessage(*sid, dcep::kPpidControl, bytes.data(), bytes.size(), false, SCTP_PR_SCTP_NONE, 0))
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            channels.erase(*sid);
        }
        closeChannel(channel);
    }
}

bool SctpTransport::sendMessage(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t size,
                                bool unordered, std::uint16_t prPolicy, std::uint32_t prValue)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!connected || finished || closing || !sock)
            return false;
    }
    struct sctp_sendv_spa spa = {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_flags = unordered ? SCTP_UNORDERED : 0;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    if (prPolicy != SCTP_PR_SCTP_NONE)
    {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = prPolicy;
        spa.sendv_prinfo.pr_value = prValue;
    }
    // Non-blocking: a full send buffer refuses the message (EWOULDBLOCK) instead of waiting.
    const ssize_t n = usrsctp_sendv(sock, data, size, nullptr, 0, &spa, static_cast<socklen_t>(sizeof(spa)),
                                    SCTP_SENDV_SPA, 0);
    return n >= 0 && static_cast<std::size_t>(n) == size;
}

bool SctpTransport::requestReset(std::uint16_t stream)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!connected || finished || closing)
            return false;
        resetQueue.insert(stream);
    }
    flushResets();
    return true;
}

void SctpTransport::flushResets()
{
    std::vector<std::uint16_t> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!connected || finished || resetQueue.empty() || !sock)
            return;
        // Marked before the request goes: its completion can reach the network thread before a
        // closing thread gets back here, and a mark set after it would hold the stream for good.
        // Taken from the queue at once, so a flush on another thread cannot send it twice.
        list.assign(resetQueue.begin(), resetQueue.end());
        resetQueue.clear();
        resetting.insert(list.begin(), list.end());
    }
    const std::size_t size = sizeof(struct sctp_reset_streams) + list.size() * sizeof(std::uint16_t);
    std::vector<std::uint8_t> buffer(size);
    auto* request = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<std::uint16_t>(list.size());
    std::memcpy(buffer.data() + sizeof(struct sctp_reset_streams), list.data(), list.size() * sizeof(std::uint16_t));

    const bool ok = usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                                       static_cast<socklen_t>(size)) == 0;
    const int error = errno;
    std::vector<std::shared_ptr<DataChannelImpl>> failed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ok)
            for (auto sid : list)
                resetting.erase(sid);
        // One reset at a time: a busy association takes the rest on a later tick.
        if (!ok && (error == EALREADY || error == EBUSY || error == EAGAIN || error == EINPROGRESS))
            resetQueue.insert(list.begin(), list.end());
        else if (!ok)
            for (auto sid : list)
            {
                auto it = channels.find(sid);
                if (it != channels.end())
                {
                    failed.push_back(it->second);
                    channels.erase(it);
                }
            }
    }
    for (auto& ch : failed)
        closeChannel(ch);
}

void SctpTransport::close()
{
    bool shut = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing || finished)
            return;
        closing = true;
        shut = connected && sock;
    }
    if (shut && usrsctp_shutdown(sock, SHUT_RDWR) == 0)
        return; // the association reports its end
    // Nothing to shut down gracefully: end at once, on the network thread.
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    if (thread->isCurrent())
        finish();
    else
        thread->post([weak] {
            if (auto self = weak.lock())
                self->finish();
        });
}

bool SctpTransport::isConnected() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return connected && !finished;
}

std::size_t SctpTransport::maxMessageSize() const { return sendLimit; }

void SctpTransport::drain()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (draining)
            return; // the running drain picks the new events up
        draining = true;
    }
    for (;;)
    {
        Event ev;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (events.empty())
            {
                draining = false;
                return;
            }
            ev = std::move(events.front());
            events.pop_front();
        }
        if (ev.endOfFile)
        {
            finish();
            continue;
        }
        if (ev.notification)
        {
            handleNotification(ev.data);
            continue;
        }

        // A message larger than we accept arrives in pieces: gather it, or drop it whole.
        std::vector<std::uint8_t> message;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& buffer = partial[ev.stream];
            const bool discard = discarding.count(ev.stream) != 0 ||
                                 buffer.size() + ev.data.size() > kLocalMaxMessageSize;
            if (discard)
            {
                partial.erase(ev.stream);
                if (ev.endOfRecord)
                    discarding.erase(ev.stream);
                else
                    discarding.insert(ev.stream);
                continue;
            }
            if (!ev.endOfRecord)
            {
                buffer.insert(buffer.end(), ev.data.begin(), ev.data.end());
                continue;
            }
            if (buffer.empty())
                message = std::move(ev.data);
            else
            {
                buffer.insert(buffer.end(), ev.data.begin(), ev.data.end());
                message = std::move(buffer);
            }
            partial.erase(ev.stream);
        }
        handleData(ev.stream, ev.ppid, std::move(message));
    }
}

void SctpTransport::handleData(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data)
{
    if (ppid == dcep::kPpidControl)
    {
        handleDcep(stream, data);
        return;
    }
    std::shared_ptr<DataChannelImpl> channel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(stream);
        if (it != channels.end())
            channel = it->second;
    }
    if (!channel)
        return;

    Message message;
    switch (ppid)
    {
    case dcep::kPpidString:
        message.data = std::move(data);
        break;
    case dcep::kPpidBinary:
        message.binary = true;
        message.data = std::move(data);
        break;
    case dcep::kPpidStringEmpty:
        break;
    case dcep::kPpidBinaryEmpty:
        message.binary = true;
        break;
    default:
        return; // not a data channel message
    }

    // Data before the ACK also tells the opener that the peer has the channel.
    if (channel->markOpen())
        channel->fireOpen();
    if (channel->state() == DataChannelImpl::State::Open)
        channel->deliver(message);
}

void SctpTransport::handleDcep(std::uint16_t stream, const std::vector<std::uint8_t>& data)
{
    std::shared_ptr<DataChannelImpl> existing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(stream);
        if (it != channels.end())
            existing = it->second;
    }

    if (dcep::isAck(data.data(), data.size()))
    {
        if (existing && existing->markOpen())
            existing->fireOpen();
        return;
    }

    const auto open = dcep::parseOpen(data.data(), data.size());
    if (!open || existing)
        return; // malformed, or a second OPEN for a stream in use

    DataChannelImpl::Reliability reliability = DataChannelImpl::Reliability::Reliable;
    if (open->reliability() == dcep::kChannelRexmit)
        reliability = DataChannelImpl::Reliability::Rexmit;
    else if (open->reliability() == dcep::kChannelTimed)
        reliability = DataChannelImpl::Reliability::Timed;
    auto channel = std::make_shared<DataChannelImpl>(open->label, open->protocol, !open->unordered(), reliability,
                                                     open->reliabilityParameter, open->priority);
    channel->attach(weak_from_this(), stream);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished || closing || resetting.count(stream))
            return;
        channels[stream] = channel;
    }

    const auto ack = dcep::writeAck();
    sendMessage(stream, dcep::kPpidControl, ack.data(), ack.size(), false, SCTP_PR_SCTP_NONE, 0);
    channel->markOpen();
    if (callbacks.onIncomingChannel)
    {
        try
        {
            callbacks.onIncomingChannel(std::make_shared<DataChannel>(channel));
        }
        catch (...)
        {
            // The owner's trouble; the channel stays.
        }
    }
    if (channel->state() == DataChannelImpl::State::Open)
        channel->fireOpen();
}

void SctpTransport::handleNotification(const std::vector<std::uint8_t>& data)
{
    union sctp_notification n;
    if (data.size() < sizeof(n.sn_header))
        return;
    std::memset(&n, 0, sizeof(n));
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof(n)));

    switch (n.sn_header.sn_type)
    {
    case SCTP_ASSOC_CHANGE:
    {
        if (data.size() < sizeof(struct sctp_assoc_change))
            return;
        const auto& change = n.sn_assoc_change;
        if (change.sac_state == SCTP_COMM_UP)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (connected || finished)
                    return;
                connected = !closing;
                outboundStreams = change.sac_outbound_streams;
            }
            if (callbacks.onConnected)
            {
                try
                {
                    callbacks.onConnected();
                }
                catch (...)
                {
                }
            }
            openPending();
        }
        else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                 change.sac_state == SCTP_CANT_STR_ASSOC)
            finish();
        return;
    }
    case SCTP_STREAM_RESET_EVENT:
    {
        const std::size_t header = sizeof(struct sctp_stream_reset_event);
        if (data.size() < header)
            return;
        const auto& reset = n.sn_strreset_event;
        const std::size_t length = std::min<std::size_t>(reset.strreset_length, data.size());
        std::vector<std::uint16_t> streams((length > header ? length - header : 0) / sizeof(std::uint16_t));
        if (!streams.empty())
            std::memcpy(streams.data(), data.data() + header, streams.size() * sizeof(std::uint16_t));
        if (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
        {
            // The peer refused: the channel is closed on our side all the same.
            std::vector<std::shared_ptr<DataChannelImpl>> refused;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto sid : streams)
                {
                    resetting.erase(sid);
                    auto it = channels.find(sid);
                    if (it != channels.end())
                    {
                        refused.push_back(it->second);
                        channels.erase(it);
                    }
                }
            }
            for (auto& ch : refused)
                closeChannel(ch);
            return;
        }
        if (reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
            handleStreamReset(streams, true);
        if (reset.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN)
            handleStreamReset(streams, false);
        return;
    }
    case SCTP_STREAM_CHANGE_EVENT:
    {
        if (data.size() < sizeof(struct sctp_stream_change_event))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (!(n.sn_strchange_event.strchange_flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED)))
            outboundStreams = n.sn_strchange_event.strchange_outstrms;
        return;
    }
    default:
        return;
    }
}

void SctpTransport::handleStreamReset(const std::vector<std::uint16_t>& streams, bool incoming)
{
    std::vector<std::shared_ptr<DataChannelImpl>> closed;
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto sid : streams)
        {
            auto it = channels.find(sid);
            if (incoming)
            {
                partial.erase(sid);
                discarding.erase(sid);
                if (it == channels.end())
                    continue;
                closed.push_back(it->second);
                // The peer closed its side: close ours too, unless we already are. A Closed
                // channel still listed had its reset answered (it waits for this one): a second
                // reset of ours would hold the stream, which the peer already sees free, and a
                // channel it opens there next would lose its OPEN or be closed by that reset.
                const auto state = it->second->state();
                if (!resetting.count(sid) && !resetQueue.count(sid) && state != DataChannelImpl::State::Closing &&
                    state != DataChannelImpl::State::Closed)
                {
                    resetQueue.insert(sid);
                    answer = true;
                }
                channels.erase(it);
            }
            else
            {
                resetting.erase(sid);
                if (it != channels.end())
                    closed.push_back(it->second); // stays until the peer resets its side
            }
        }
    }
    if (answer)
        flushResets();
    for (auto& ch : closed)
        if (ch->markClosed())
            ch->fireClosed();
}

void SctpTransport::closeChannel(const std::shared_ptr<DataChannelImpl>& channel)
{
    if (!channel->markClosed())
        return;
    if (thread->isCurrent())
        channel->fireClosed();
    else
        thread->post([channel] { channel->fireClosed(); });
}

void SctpTransport::finish()
{
    std::vector<std::shared_ptr<DataChannelImpl>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return;
        finished = true;
        connected = false;
        for (auto& [sid, ch] : channels)
            all.push_back(ch);
        all.insert(all.end(), pending.begin(), pending.end());
        channels.clear();
        pending.clear();
        resetQueue.clear();
        resetting.clear();
    }
    for (auto& ch : all)
        closeChannel(ch);
    if (callbacks.onClosed)
    {
        try
        {
            callbacks.onClosed();
        }
        catch (...)
        {
        }
    }
}

} // namespace rtc::impl
