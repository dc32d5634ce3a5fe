#pragma once

// A data channel on the connection's SCTP association, opened in-band (DCEP).
// Handlers run on the layer's network thread. Resetting a handler, close() and the
// destructor wait for a handler that is running on another thread.

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc
{

struct DataChannelInit
{
    bool ordered = true;
    // Partial reliability: at most this many retransmissions (0 allowed); none = reliable.
    std::optional<unsigned> maxRetransmits;
    std::string protocol;
};

namespace impl
{
class DataChannelImpl;
}

class DataChannel
{
public:
    explicit DataChannel(std::shared_ptr<impl::DataChannelImpl> impl);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    std::string protocol() const;
    bool ordered() const;
    std::optional<unsigned> maxRetransmits() const;
    // SCTP stream id, once assigned.
    std::optional<std::uint16_t> id() const;
    bool isOpen() const;
    // Largest message the remote side accepts.
    std::size_t maxMessageSize() const;

    // False when the channel is not open, the message is too large or the
    // association does not take it; never throws for those.
    bool send(const std::string& text);
    bool send(const std::uint8_t* data, std::size_t size);

    // Resets the outgoing stream; the closed handler runs once.
    void close();

    void onOpen(std::function<void()> handler);
    void onClosed(std::function<void()> handler);
    void onMessage(std::function<void(const Message&)> handler);

    const std::shared_ptr<impl::DataChannelImpl>& implementation() const { return impl; }

private:
    std::shared_ptr<impl::DataChannelImpl> impl;
};

} // namespace rtc
