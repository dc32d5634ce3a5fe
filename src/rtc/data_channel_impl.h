#pragma once

// The state of one data channel behind rtc::DataChannel. It lives on an SctpTransport,
// which assigns its stream and moves it through its states; the channel only knows its
// transport weakly, so a channel outliving its connection just reports closed.
//
// Handlers run on the network thread; resetting one waits for a call running elsewhere.

#include "callback_slot.h"
#include "data_channel.h"
#include "message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtc::impl
{

class SctpTransport;

class DataChannelImpl : public std::enable_shared_from_this<DataChannelImpl>
{
public:
    enum class State
    {
        Connecting, // waiting for a stream, for DATA_CHANNEL_ACK, or for the association
        Open,
        Closing, // our outgoing stream reset is under way
        Closed
    };

    // Partial reliability as DCEP carries it; our own channels use None or Rexmit.
    enum class Reliability
    {
        Reliable,
        Rexmit, // at most `reliabilityParameter` retransmissions
        Timed   // at most `reliabilityParameter` milliseconds
    };

    // An unattached channel: closed for sending until a transport takes it.
    static std::shared_ptr<DataChannelImpl> create(const std::string& label, const DataChannelInit& init);

    DataChannelImpl(std::string label, std::string protocol, bool ordered, Reliability reliability,
                    std::uint32_t reliabilityParameter, std::uint16_t priority);
    ~DataChannelImpl();
    DataChannelImpl(const DataChannelImpl&) = delete;
    DataChannelImpl& operator=(const DataChannelImpl&) = delete;

    const std::string& label() const { return label_; }
    const std::string& protocol() const { return protocol_; }
    bool ordered() const { return ordered_; }
    Reliability reliability() const { return reliability_; }
    std::uint32_t reliabilityParameter() const { return reliabilityParameter_; }
    std::uint16_t priority() const { return priority_; }
    // The retransmission limit of a Rexmit channel; none otherwise.
    std::optional<unsigned> maxRetransmits() const;

    std::optional<std::uint16_t> stream() const;
    State state() const;
    bool isOpen() const;
    std::size_t maxMessageSize() const;

    // Any thread. False when not open, too large, or not taken by the association.
    bool send(bool binary, const std::uint8_t* data, std::size_t size);
    // Resets our outgoing stream; the closed handler runs once, on the network thread.
    void close();

    // A handler set after the channel opened still gets the open event, once.
    void onOpen(std::function<void()> handler);
    void onClosed(std::function<void()> handler) { closedSlot.set(std::move(handler)); }
    void onMessage(std::function<void(const Message&)> handler) { messageSlot.set(std::move(handler)); }
    // Drops every handler, waiting for one running on another thread.
    void resetHandlers();

private:
    friend class SctpTransport;

    // Transport side; none of these is called with a lock of the transport held.
    void attach(const std::weak_ptr<SctpTransport>& transport, std::optional<std::uint16_t> stream);
    void assignStream(std::uint16_t stream);
    // Each returns true when the state changed, so the caller fires the handler once.
    bool markOpen();
    bool markClosed();
    void fireOpen(); // the open event, at most once, when someone listens
    void fireClosed() { closedSlot(); }
    void deliver(const Message& message) { messageSlot(message); }

    const std::string label_;
    const std::string protocol_;
    const bool ordered_;
    const Reliability reliability_;
    const std::uint32_t reliabilityParameter_;
    const std::uint16_t priority_;

    mutable std::mutex mutex; // guards transport, stream_, state_, attached, openDelivered
    std::weak_ptr<SctpTransport> transport;
    std::optional<std::uint16_t> stream_;
    State state_ = State::Connecting;
    bool attached = false;
    bool openDelivered = false;

    CallbackSlot<> openSlot;
    CallbackSlot<> closedSlot;
    CallbackSlot<const Message&> messageSlot;
};

} // namespace rtc::impl
