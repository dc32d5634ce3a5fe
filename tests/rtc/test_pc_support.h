#pragma once

// Helpers for the peer-connection tests: waiting on conditions, and two connections in one
// process whose signalling is wired straight to each other.

#include "rtc/peer_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pctest
{

// Polls cond until it holds or the (generous) timeout passes; true when it held.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline rtc::Configuration loopbackConfig()
{
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    return config;
}

// Everything one side saw, guarded for the test thread.
struct Recorder
{
    std::mutex mutex; // guards everything below
    std::vector<rtc::PeerState> states;
    std::vector<rtc::GatheringState> gathering;
    std::vector<rtc::IceCandidate> candidates;
    std::vector<rtc::SessionDescription> descriptions;
    std::vector<std::shared_ptr<rtc::DataChannel>> incoming;
    std::vector<std::string> errors;
    // Runs inside the incoming-channel handler, so handlers set here see the open event.
    // Set it before negotiation starts.
    std::function<void(const std::shared_ptr<rtc::DataChannel>&)> onIncoming;

    template <typename T> std::vector<T> copy(const std::vector<T>& v)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return v;
    }
    bool sawState(rtc::PeerState s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto x : states)
            if (x == s)
                return true;
        return false;
    }
    std::shared_ptr<rtc::DataChannel> incomingChannel(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& c : incoming)
            if (c->label() == label)
                return c;
        return nullptr;
    }
};

// Two connections whose descriptions and candidates go straight to each other.
// `hold` lets a test keep back what one side says until it releases it.
class Pair
{
public:
    explicit Pair(rtc::Configuration config = loopbackConfig())
        : a(std::make_unique<rtc::PeerConnection>(config)), b(std::make_unique<rtc::PeerConnection>(config))
    {
        wire(*a, *b, ra, rb);
        wire(*b, *a, rb, ra);
    }

    // Each side's handlers point at the other side: detach both before either goes.
    ~Pair()
    {
        if (a)
            a->close();
        if (b)
            b->close();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Optional rewriting of a description on its way (e.g. another a=setup); null keeps it.
    std::function<std::string(const std::string&)> rewriteOffer;

    std::unique_ptr<rtc::PeerConnection> a, b;
    Recorder ra, rb;

    bool connected()
    {
        return a->state() == rtc::PeerState::Connected && b->state() == rtc::PeerState::Connected;
    }

private:
    void wire(rtc::PeerConnection& from, rtc::PeerConnection& to, Recorder& mine, Recorder& theirs)
    {
        rtc::PeerConnection* target = &to;
        Recorder* rec = &mine;
        from.onLocalDescription([this, target, rec, &theirs](const rtc::SessionDescription& d) {
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                rec->descriptions.push_back(d);
            }
            rtc::SessionDescription out = d;
            if (d.type == "offer" && rewriteOffer)
                out.sdp = rewriteOffer(d.sdp);
            try
            {
                target->setRemoteDescription(out);
            }
            catch (const std::exception& e)
            {
                std::lock_guard<std::mutex> lock(theirs.mutex);
                theirs.errors.push_back(e.what());
            }
        });
        from.onLocalCandidate([target, rec, &theirs](const rtc::IceCandidate& c) {
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                rec->candidates.push_back(c);
            }
            try
            {
                target->addRemoteCandidate(c);
            }
            catch (const std::exception& e)
            {
                std::lock_guard<std::mutex> lock(theirs.mutex);
                theirs.errors.push_back(e.what());
            }
        });
        from.onStateChange([rec](rtc::PeerState s) {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->states.push_back(s);
        });
        from.onGatheringStateChange([rec](rtc::GatheringState s) {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->gathering.push_back(s);
        });
        from.onDataChannel([rec](std::shared_ptr<rtc::DataChannel> c) {
            if (rec->onIncoming)
                rec->onIncoming(c);
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->incoming.push_back(std::move(c));
        });
    }
};

// Collects the messages of one channel.
struct Inbox
{
    std::mutex mutex; // guards messages
    std::vector<rtc::Message> messages;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};

    void attach(rtc::DataChannel& channel)
    {
        channel.onOpen([this] { opened = true; });
        channel.onClosed([this] { closed = true; });
        channel.onMessage([this](const rtc::Message& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
        });
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    std::vector<rtc::Message> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

} // namespace pctest
