/*
 * Runs one loopback session between two peer connections. Each connection hands its descriptions
 * and candidates straight to the other in-process, with no signalling between them. The caller
 * waits up to 30 seconds for the local side to report Connected, then closes the remote side. It
 * then waits up to another 30 seconds for the local side's own state handler to drop the only
 * shared pointer to it. The result is 1 if the connection never opened, 2 if the local connection
 * was never released, and 0 otherwise.
 */
#include "probe_round.h"

#include "rtc/peer_connection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{

struct Holder
{
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::shared_ptr<rtc::PeerConnection> local;
    bool open = false;
};

} // namespace

int probeRound()
{
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    Holder holder; // outlives both connections: their handlers write into it
    auto remote = std::make_unique<rtc::PeerConnection>(config);
    holder.local = std::make_shared<rtc::PeerConnection>(config);
    // The handlers capture raw pointers, so no connection keeps itself or the other alive through
    // its own callbacks.
    rtc::PeerConnection* local = holder.local.get();
    rtc::PeerConnection* far = remote.get();

    local->onLocalDescription([far](const rtc::SessionDescription& d) { far->setRemoteDescription(d); });
    local->onLocalCandidate([far](const rtc::IceCandidate& c) { far->addRemoteCandidate(c); });
    remote->onLocalDescription([local](const rtc::SessionDescription& d) { local->setRemoteDescription(d); });
    remote->onLocalCandidate([local](const rtc::IceCandidate& c) { local->addRemoteCandidate(c); });
    local->onStateChange([&holder](rtc::PeerState s) {
        // Declared before the lock, so it is destroyed after the lock is released: the local
        // connection is torn down outside holder.mutex, after the waiter has been notified.
        std::shared_ptr<rtc::PeerConnection> last;
        std::lock_guard<std::mutex> lock(holder.mutex);
        if (s == rtc::PeerState::Connected)
            holder.open = true;
        else if (s == rtc::PeerState::Closed || s == rtc::PeerState::Disconnected || s == rtc::PeerState::Failed)
            last = std::move(holder.local); // goes here, on the network thread
        holder.changed.notify_all();
    });

    auto channel = local->createDataChannel("probe");
    {
        std::unique_lock<std::mutex> lock(holder.mutex);
        // Returns 1 without closing anything if Connected does not arrive within 30 seconds.
        if (!holder.changed.wait_for(lock, std::chrono::seconds(30), [&] { return holder.open; }))
            return 1;
    }
    channel.reset();
    // The local side stops pointing at the remote one before it goes.
    local->onLocalDescription(nullptr);
    local->onLocalCandidate(nullptr);
    remote->close();
    remote.reset();
    std::unique_lock<std::mutex> lock(holder.mutex);
    return holder.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !holder.local; }) ? 0 : 2;
}
