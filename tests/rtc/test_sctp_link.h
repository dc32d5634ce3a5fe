#pragma once

// Two SCTP transports wired to each other in memory, each packet handed to the other side's
// feed() on the network thread, optionally dropping a share of them with a fixed seed.

#include "rtc/data_channel.h"
#include "rtc/data_channel_impl.h"
#include "rtc/network_thread.h"
#include "rtc/sctp_transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace sctptest
{

using rtc::impl::SctpTransport;

constexpr auto kWait = std::chrono::seconds(30);

// Waits on a condition that other threads change, with a generous bound.
class Signal
{
public:
    template <typename F> void update(F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        cv.notify_all();
    }

    template <typename P> bool waitFor(P&& predicate, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, predicate);
    }

    std::mutex mutex;

private:
    std::condition_variable cv;
};

// Everything that happened on one channel.
struct Recorder
{
    Signal signal;
    int opened = 0;
    int closed = 0;
    std::vector<rtc::Message> messages;

    void attach(rtc::DataChannel& channel)
    {
        channel.onOpen([this] { signal.update([&] { ++opened; }); });
        channel.onClosed([this] { signal.update([&] { ++closed; }); });
        channel.onMessage([this](const rtc::Message& m) { signal.update([&] { messages.push_back(m); }); });
    }

    bool waitOpened() { return signal.waitFor([&] { return opened > 0; }); }
    bool waitClosed() { return signal.waitFor([&] { return closed > 0; }); }
    bool waitMessages(std::size_t n, std::chrono::milliseconds timeout = kWait)
    {
        return signal.waitFor([&] { return messages.size() >= n; }, timeout);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(signal.mutex);
        return messages.size();
    }
};

// One side of the link: its transport and what its callbacks reported.
struct Side
{
    std::shared_ptr<SctpTransport> transport;
    Signal signal;
    int connected = 0;
    int closed = 0;
    // Recorders first: the channels, destroyed before them, detach their handlers.
    std::vector<std::unique_ptr<Recorder>> incomingRecorders; // one per incoming channel
    std::vector<std::shared_ptr<rtc::DataChannel>> incoming;

    bool waitConnected() { return signal.waitFor([&] { return connected > 0; }); }
    bool waitClosed() { return signal.waitFor([&] { return closed > 0; }); }
    bool waitIncoming(std::size_t n) { return signal.waitFor([&] { return incoming.size() >= n; }); }

    std::shared_ptr<rtc::DataChannel> incomingAt(std::size_t i, Recorder** recorder = nullptr)
    {
        std::lock_guard<std::mutex> lock(signal.mutex);
        if (recorder)
            *recorder = incomingRecorders.at(i).get();
        return incoming.at(i);
    }
};

class Link
{
public:
    struct Options
    {
        std::size_t maxMessageSizeAtA = SctpTransport::kLocalMaxMessageSize; // what A says it accepts
        std::size_t maxMessageSizeAtB = SctpTransport::kLocalMaxMessageSize;
        bool start = true;
    };

    Link() : Link(Options{}) {}

    explicit Link(Options options) : thread(rtc::impl::NetworkThread::instance())
    {
        // A is the DTLS client (even streams), B the server (odd streams).
        a.transport = make(a, options.maxMessageSizeAtB, true, aToB);
        b.transport = make(b, options.maxMessageSizeAtA, false, bToA);
        aToB.to = b.transport;
        bToA.to = a.transport;
        if (options.start)
            startBoth();
    }

    ~Link()
    {
        a.transport.reset();
        b.transport.reset();
        // Let packets already posted run against the expired transports before we go.
        thread->invoke([] {});
    }

    void startBoth()
    {
        thread->invoke([&] {
            a.transport->start();
            b.transport->start();
        });
    }

    // From now on each direction drops this share of packets (pseudo-random, fixed seed).
    void setLoss(double share)
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        loss = share;
    }

    std::size_t dropped() const { return droppedCount.load(); }
    std::size_t largestPacket() const { return largest.load(); }

    std::shared_ptr<rtc::impl::NetworkThread> thread;
    Side a, b;

private:
    struct Direction
    {
        std::weak_ptr<SctpTransport> to;
    };

    std::shared_ptr<SctpTransport> make(Side& self, std::size_t remoteMax, bool client, Direction& out)
    {
        SctpTransport::Callbacks callbacks;
        callbacks.onConnected = [&self] { self.signal.update([&] { ++self.connected; }); };
        callbacks.onClosed = [&self] { self.signal.update([&] { ++self.closed; }); };
        callbacks.onIncomingChannel = [&self](std::shared_ptr<rtc::DataChannel> channel) {
            auto recorder = std::make_unique<Recorder>();
            recorder->attach(*channel); // inside the callback, so the open event is seen
            self.signal.update([&] {
                self.incoming.push_back(channel);
                self.incomingRecorders.push_back(std::move(recorder));
            });
        };
        auto sendLower = [this, &out](const std::uint8_t* data, std::size_t size) {
            std::size_t seen = largest.load();
            while (size > seen && !largest.compare_exchange_weak(seen, size))
            {
            }
            if (drop())
                return true;
            std::vector<std::uint8_t> packet(data, data + size);
            thread->post([to = out.to, packet = std::move(packet)] {
                if (auto t = to.lock())
                    t->feed(packet.data(), packet.size());
            });
            return true;
        };
        return std::make_shared<SctpTransport>(SctpTransport::kDefaultPort, SctpTransport::kDefaultPort, remoteMax,
                                               client, sendLower, callbacks);
    }

    bool drop()
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        if (loss <= 0)
            return false;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= loss)
            return false;
        ++droppedCount;
        return true;
    }

    Direction aToB, bToA;
    std::mutex lossMutex; // guards loss, rng
    double loss = 0;
    std::mt19937 rng{20261215};
    std::atomic<std::size_t> droppedCount{0};
    std::atomic<std::size_t> largest{0};
};

} // namespace sctptest
