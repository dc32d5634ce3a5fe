/*
 * A public handle that forwards each call unchanged to a shared TrackImpl. Because the constructor
 * refuses a null implementation, every method dereferences it without a check.
 */
#include "track.h"

#include "media_handler.h"
#include "track_impl.h"

#include <stdexcept>

namespace rtc
{

Track::Track(std::shared_ptr<impl::TrackImpl> implementation) : impl(std::move(implementation))
{
    if (!impl)
        throw std::invalid_argument("track without an implementation");
}

// Releasing the track detaches its handlers; it does not close the track.
Track::~Track()
{
    // Others holding the same TrackImpl keep it working; only the open, closed and frame callbacks
    // are cleared.
    impl->resetHandlers();
}

std::string Track::mid() const
{
    return impl->mid();
}
Direction Track::direction() const
{
    return impl->direction();
}
bool Track::isOpen() const
{
    return impl->isOpen();
}

void Track::setMediaHandler(std::shared_ptr<impl::MediaHandler> handler)
{
    impl->setMediaHandler(std::move(handler));
}

bool Track::sendFrame(const std::uint8_t* data, std::size_t size, const FrameInfo& info)
{
    return impl->sendFrame(data, size, info);
}

void Track::close()
{
    impl->close();
}

void Track::onOpen(std::function<void()> handler)
{
    impl->onOpen(std::move(handler));
}
void Track::onClosed(std::function<void()> handler)
{
    impl->onClosed(std::move(handler));
}
void Track::onFrame(std::function<void(const std::uint8_t*, std::size_t, const FrameInfo&)> handler)
{
    impl->onFrame(std::move(handler));
}

} // namespace rtc
