#pragma once

// The SCTP association of one connection (usrsctp in its AF_CONN mode, no raw sockets)
// carried in DTLS records, and the data channels on it, opened in-band with DCEP.
//
// Make it with std::make_shared: channels keep a weak reference to their transport.
// Threads: feed(), start() and every callback run on the network thread; createChannel(),
// attachChannel(), close() and channel sends may come from any thread. No lock of this
// class is held while sendLower, a callback or a channel handler runs.
// sendLower must not call feed() of a transport synchronously (post it instead).
// The last reference may be dropped by the network thread's timer or a channel's send
// rather than by the owner, so the destructor (which aborts the association through
// sendLower) can run a little later on another thread: let sendLower and the callbacks own
// or weakly reference what they use.

#include "data_channel.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct socket;

namespace rtc::impl
{

class DataChannelImpl;
class NetworkThread;

class SctpTransport : public std::enable_shared_from_this<SctpTransport>
{
public:
    struct Callbacks
    {
        std::function<void()> onConnected;
        // The association ended (shut down, aborted, lost, or could not be set up); once.
        std::function<void()> onClosed;
        // A channel the peer opened. It is open already; its open handler runs right after
        // this returns, so handlers installed inside this callback see the open event.
        std::function<void(std::shared_ptr<DataChannel>)> onIncomingChannel;
    };

    static constexpr std::uint16_t kDefaultPort = 5000;
    // What we accept per message (advertise it as a=max-message-size), and the most we send.
    static constexpr std::size_t kLocalMaxMessageSize = 256 * 1024;
    // Size assumed when the remote description names none.
    static constexpr std::size_t kDefaultRemoteMaxMessageSize = 64 * 1024;

    // remoteMaxMessageSize 0 means the remote sets no limit (ours still applies).
    // dtlsClient: our streams get even ids when true, odd ones otherwise.
    SctpTransport(std::uint16_t localPort, std::uint16_t remotePort, std::size_t remoteMaxMessageSize,
                  bool dtlsClient, std::function<bool(const std::uint8_t*, std::size_t)> sendLower,
                  Callbacks callbacks);
    // No callback of Callbacks after it returns; open channels become closed.
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Connects (both sides connect: simultaneous open). Call once DTLS is up.
    void start();
    // One decrypted DTLS record, i.e. one SCTP packet.
    void feed(const std::uint8_t* data, std::size_t size);

    // A new channel; one made before the association is up is opened when it comes up.
    std::shared_ptr<DataChannel> createChannel(const std::string& label, const DataChannelInit& init);
    // Takes over a channel made earlier with DataChannelImpl::create (e.g. before the
    // transport existed); it opens like one from createChannel.
    void attachChannel(const std::shared_ptr<DataChannelImpl>& channel);

    // Closes every channel and shuts the association down; onClosed follows.
    void close();

    bool isConnected() const;
    // Largest message a channel may send: the remote's limit capped by ours.
    std::size_t maxMessageSize() const;

private:
    friend class DataChannelImpl;
    struct Glue; // the usrsctp callbacks

    // Something usrsctp handed us, kept until drain() runs outside its locks.
    struct Event
    {
        bool notification = false;
        bool endOfFile = false; // the peer shut down
        bool endOfRecord = true;
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0; // host order
        std::vector<std::uint8_t> data;
    };

    // Channel side (any thread). False when the association does not take the message.
    bool sendMessage(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t size,
                     bool unordered, std::uint16_t prPolicy, std::uint32_t prValue);
    // Queues an outgoing stream reset; false when the association cannot do it any more.
    bool requestReset(std::uint16_t stream);

    void configureSocket();
    void openPending();
    void openChannel(const std::shared_ptr<DataChannelImpl>& channel);
    std::optional<std::uint16_t> allocateStream(); // with mutex held
    void flushResets();
    void drain(); // handles queued usrsctp events on the network thread
    void handleData(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data);
    void handleDcep(std::uint16_t stream, const std::vector<std::uint8_t>& data);
    void handleNotification(const std::vector<std::uint8_t>& data);
    void handleStreamReset(const std::vector<std::uint16_t>& streams, bool incoming);
    void closeChannel(const std::shared_ptr<DataChannelImpl>& channel);
    void finish(); // association over: closed handlers, onClosed once

    const std::uint16_t localPort;
    const std::uint16_t remotePort;
    const std::size_t sendLimit;
    const bool evenStreams;
    const std::function<bool(const std::uint8_t*, std::size_t)> sendLower;
    Callbacks callbacks;
    std::shared_ptr<NetworkThread> thread;
    std::uintptr_t token = 0; // our address for usrsctp, a key of the registry
    struct socket* sock = nullptr;

    mutable std::mutex mutex; // guards everything below
    bool started = false;
    bool connected = false;
    bool closing = false;
    bool finished = false;
    bool draining = false; // drain() is running (network thread only)
    std::uint16_t outboundStreams = 0;
    std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>> channels; // by stream id
    std::vector<std::shared_ptr<DataChannelImpl>> pending;                // waiting for the association
    std::set<std::uint16_t> resetQueue;                                   // outgoing resets not yet requested
    std::set<std::uint16_t> resetting;                                    // outgoing resets under way
    std::deque<Event> events;                                             // from usrsctp, for drain()
    std::map<std::uint16_t, std::vector<std::uint8_t>> partial;           // messages arriving in pieces
    std::set<std::uint16_t> discarding; // streams whose oversized message is being dropped
};

} // namespace rtc::impl
