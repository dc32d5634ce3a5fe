/*
 * Holds the state of one data channel and carries its sends and its closing to the SCTP transport
 * it is attached to. Every shared field is read or written under mutex, and in this file transport
 * and handler calls are made only after that lock is released. The transport side moves the state
 * through attach, assignStream, markOpen and markClosed, and the user side through send, close and
 * the on-handlers. The open handler is delivered at most once, on the network thread.
 */
#include "data_channel_impl.h"

#include "dcep.h"
#include "network_thread.h"
#include "sctp_transport.h"

#include <usrsctp.h>

namespace rtc::impl
{

std::shared_ptr<DataChannelImpl> DataChannelImpl::create(const std::string& label, const DataChannelInit& init)
{
    // Only a retransmit limit makes the channel partially reliable. Without one it is reliable
    // with parameter 0, and this function never produces a timed channel.
    const Reliability reliability = init.maxRetransmits ? Reliability::Rexmit : Reliability::Reliable;
    const std::uint32_t parameter = init.maxRetransmits ? static_cast<std::uint32_t>(*init.maxRetransmits) : 0;
    return std::make_shared<DataChannelImpl>(label, init.protocol, init.ordered, reliability, parameter,
                                             dcep::kPriorityNormal);
}

// A reliable channel always stores parameter 0, whatever value is passed.
DataChannelImpl::DataChannelImpl(std::string label, std::string protocol, bool ordered, Reliability reliability,
                                 std::uint32_t reliabilityParameter, std::uint16_t priority)
    : label_(std::move(label)), protocol_(std::move(protocol)), ordered_(ordered), reliability_(reliability),
      reliabilityParameter_(reliability == Reliability::Reliable ? 0 : reliabilityParameter), priority_(priority)
{
}

DataChannelImpl::~DataChannelImpl() = default;

std::optional<unsigned> DataChannelImpl::maxRetransmits() const
{
    if (reliability_ != Reliability::Rexmit)
        return std::nullopt;
    return static_cast<unsigned>(reliabilityParameter_);
}

std::optional<std::uint16_t> DataChannelImpl::stream() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stream_;
}

DataChannelImpl::State DataChannelImpl::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return state_;
}

bool DataChannelImpl::isOpen() const { return state() == State::Open; }

std::size_t DataChannelImpl::maxMessageSize() const
{
    std::shared_ptr<SctpTransport> t;
    {
        std::lock_guard<std::mutex> lock(mutex);
        t = transport.lock();
    }
    // Before attach, or once the transport is gone, the default remote size is reported.
    return t ? t->maxMessageSize() : SctpTransport::kDefaultRemoteMaxMessageSize;
}

bool DataChannelImpl::send(bool binary, const std::uint8_t* data, std::size_t size)
{
    std::shared_ptr<SctpTransport> t;
    std::uint16_t sid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state_ != State::Open || !stream_)
            return false;
        t = transport.lock();
        sid = *stream_;
    }
    // The size is checked outside the lock against the transport's current limit. A null pointer
    // is accepted only for a zero-length message.
    if (!t || size > t->maxMessageSize() || (size > 0 && !data))
        return false;

    // SCTP cannot carry an empty message: one zero byte under the "empty" identifiers.
    static const std::uint8_t zero = 0;
    std::uint32_t ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    // Example: send(true, nullptr, 0) sends the single zero byte with kPpidBinaryEmpty.
    if (size == 0)
    {
        ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
        data = &zero;
        size = 1;
    }

    std::uint16_t policy = SCTP_PR_SCTP_NONE;
    if (reliability_ == Reliability::Rexmit)
        policy = SCTP_PR_SCTP_RTX;
    else if (reliability_ == Reliability::Timed)
        policy = SCTP_PR_SCTP_TTL;
    return t->sendMessage(sid, ppid, data, size, !ordered_, policy, reliabilityParameter_);
}

void DataChannelImpl::close()
{
    std::shared_ptr<SctpTransport> t;
    std::optional<std::uint16_t> sid;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state_ == State::Closing || state_ == State::Closed)
            return;
        t = transport.lock();
        sid = stream_;
        // The state is Closing only when there is both a transport and a stream to reset;
        // otherwise the channel is closed right away.
        state_ = (t && sid) ? State::Closing : State::Closed;
    }
    // Nothing more is delivered to the user once they closed the channel.
    openSlot.reset();
    messageSlot.reset();

    if (t && sid && t->requestReset(*sid))
        return; // closed once the reset is through
    {
        std::lock_guard<std::mutex> lock(mutex);
        state_ = State::Closed;
    }
    // The posted task holds a shared pointer, so the object lives until fireClosed has run.
    auto self = shared_from_this();
    auto thread = NetworkThread::instance();
    if (thread->isCurrent())
        fireClosed();
    else
        thread->post([self] { self->fireClosed(); });
}

void DataChannelImpl::onOpen(std::function<void()> handler)
{
    const bool set = static_cast<bool>(handler);
    // An empty handler only clears the slot.
    openSlot.set(std::move(handler));
    if (!set)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state_ != State::Open || openDelivered)
            return;
    }
    // It opened before anyone listened: tell the new handler, on the network thread.
    std::weak_ptr<DataChannelImpl> weak = weak_from_this();
    // Only a weak pointer is captured, so the post does not keep a dropped channel alive. fireOpen
    // checks again whether delivery is still due.
    NetworkThread::instance()->post([weak] {
        if (auto self = weak.lock())
            self->fireOpen();
    });
}

void DataChannelImpl::fireOpen()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state_ != State::Open || openDelivered || !openSlot.isSet())
            return;
        // openDelivered is set under the lock and the handler is called after the lock is
        // released. Two racing calls therefore deliver only once, and the handler may call back
        // into this object without deadlock.
        openDelivered = true;
    }
    openSlot();
}

void DataChannelImpl::resetHandlers()
{
    openSlot.reset();
    closedSlot.reset();
    messageSlot.reset();
}

void DataChannelImpl::attach(const std::weak_ptr<SctpTransport>& t, std::optional<std::uint16_t> sid)
{
    std::lock_guard<std::mutex> lock(mutex);
    transport = t;
    stream_ = sid;
    attached = true;
}

void DataChannelImpl::assignStream(std::uint16_t sid)
{
    std::lock_guard<std::mutex> lock(mutex);
    stream_ = sid;
}

bool DataChannelImpl::markOpen()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only a connecting channel opens; a second call, or a call after close, returns false.
    if (state_ != State::Connecting)
        return false;
    state_ = State::Open;
    return true;
}

bool DataChannelImpl::markClosed()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns true only on the first transition to Closed.
    if (state_ == State::Closed)
        return false;
    state_ = State::Closed;
    return true;
}

} // namespace rtc::impl
