/*
 * Public face of a data channel: every call forwards to the shared implementation. The constructor
 * requires that implementation to be non-null, so no forwarding call has to check it. Text goes
 * out flagged as non-binary and raw bytes as binary, and the handlers are passed on for the
 * implementation's slots to hold.
 */
#include "data_channel.h"

#include "data_channel_impl.h"

#include <stdexcept>

namespace rtc
{

DataChannel::DataChannel(std::shared_ptr<impl::DataChannelImpl> implementation) : impl(std::move(implementation))
{
    if (!impl)
        throw std::invalid_argument("data channel without an implementation");
}

// Releasing the channel detaches its handlers; it does not close the channel.
DataChannel::~DataChannel() { impl->resetHandlers(); }

std::string DataChannel::label() const { return impl->label(); }
std::string DataChannel::protocol() const { return impl->protocol(); }
bool DataChannel::ordered() const { return impl->ordered(); }
std::optional<unsigned> DataChannel::maxRetransmits() const { return impl->maxRetransmits(); }
std::optional<std::uint16_t> DataChannel::id() const { return impl->stream(); }
bool DataChannel::isOpen() const { return impl->isOpen(); }
std::size_t DataChannel::maxMessageSize() const { return impl->maxMessageSize(); }

// The string's bytes are sent unchanged but flagged as text, which selects the string payload
// identifiers in the implementation's send.
bool DataChannel::send(const std::string& text)
{
    return impl->send(false, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool DataChannel::send(const std::uint8_t* data, std::size_t size) { return impl->send(true, data, size); }

void DataChannel::close() { impl->close(); }

void DataChannel::onOpen(std::function<void()> handler) { impl->onOpen(std::move(handler)); }
void DataChannel::onClosed(std::function<void()> handler) { impl->onClosed(std::move(handler)); }
void DataChannel::onMessage(std::function<void(const Message&)> handler) { impl->onMessage(std::move(handler)); }

} // namespace rtc
