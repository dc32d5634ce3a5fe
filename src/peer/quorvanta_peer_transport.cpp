// The link's transport state: own and announced transport, the listener flags, the
// effective transport and the owner's notification.

#include "peer/quorvanta_peer.h"

#include "peer/quorvanta_peer_texts.h"
#include "peer/transport_vocabulary.h"

namespace quorvanta
{

namespace text = peer_text;

// Either listener flag forces Native RTP, whatever either side announced. Otherwise
// negotiateTransport chooses from our own transport and the peer's announced one, and each field
// is read under its own lock.
std::string QuorvantaPeer::effectiveTransportType() const
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (peerIsListener || selfIsListener)
            return kTransportNativeRtp;
    }
    std::string own;
    {
        std::lock_guard<std::mutex> lock(mutex);
        own = localTransport;
    }
    std::string announced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        announced = remoteTransport;
    }
    return negotiateTransport(own, announced);
}

bool QuorvantaPeer::isRtpLink() const
{
    return effectiveTransportType() == kTransportNativeRtp;
}

std::string QuorvantaPeer::remoteTransportType() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return remoteTransport;
}

bool QuorvantaPeer::anyListener() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return peerIsListener || selfIsListener;
}

void QuorvantaPeer::setSelfIsListener(bool listener)
{
    // The effective transport and whether a remote announcement exists are captured before the
    // flag changes, so notifyTransportChanged has something to compare against. Setting the value
    // it already holds returns without logging or notifying.
    const std::string previous = effectiveTransportType();
    const bool hadRemote = !remoteTransportType().empty();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (selfIsListener == listener)
            return;
        selfIsListener = listener;
    }
    log(listener ? text::kLogSelfListener : text::kLogSelfNoListener);
    notifyTransportChanged(previous, hadRemote);
}

void QuorvantaPeer::setPeerIsListener(bool listener)
{
    // Follows the same order as setSelfIsListener, this time for the peer's flag.
    const std::string previous = effectiveTransportType();
    const bool hadRemote = !remoteTransportType().empty();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (peerIsListener == listener)
            return;
        peerIsListener = listener;
    }
    log(std::string(text::kLogPeerIs) + (listener ? text::kLogPeerListener : text::kLogPeerNoListener));
    notifyTransportChanged(previous, hadRemote);
}

void QuorvantaPeer::setLocalTransportType(const std::string& transport)
{
    // Unlike the listener setters, this stores, announces and notifies even when the value is
    // unchanged. The owner still hears of it only if notifyTransportChanged finds an observable
    // change.
    const std::string previous = effectiveTransportType();
    bool hadRemote = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hadRemote = !remoteTransport.empty();
        localTransport = transport;
    }
    log(text::kLogOurTransport + transport);
    announceTransportType(transport);
    notifyTransportChanged(previous, hadRemote);
}

void QuorvantaPeer::notifyTransportChanged(const std::string& previous, bool hadRemote)
{
    const std::string current = effectiveTransportType();
    const bool hasRemote = !remoteTransportType().empty();
    // linkIsRtp is refreshed on every call, even when nothing is reported.
    linkIsRtp.store(current == kTransportNativeRtp, std::memory_order_release);

    // The owner is told at most once per call: when the effective transport changed, or, if it did
    // not, when a peer announcement appeared or vanished. For example, with previous and current
    // both X, hadRemote false and hasRemote true, this logs "peer announced its transport (X)".
    if (current != previous)
    {
        log(text::kLogEffectiveTransport + previous + text::kLogArrow + current);
        if (callbacks.onTransportChanged)
            callbacks.onTransportChanged(remoteId);
    }
    else if (hasRemote != hadRemote)
    {
        log(text::kLogPeerAnnounced + current + ")");
        if (callbacks.onTransportChanged)
            callbacks.onTransportChanged(remoteId);
    }
}

} // namespace quorvanta
