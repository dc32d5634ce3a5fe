// A connection closed or destroyed from inside each of the handlers the layer calls, on the
// offering and on the answering side. The layer goes on after every handler call, so each
// step after one must cope with a close that handler made. Every case is deterministic: the
// chosen handler acts on its first call.
#include "test_pc_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

using namespace pctest;

namespace
{

enum class Handler
{
    LocalDescription,
    LocalCandidate,
    StateConnecting,
    StateConnected,
    GatheringInProgress,
    GatheringComplete,
    IncomingChannel, // the answerer only
    ChannelOpen,
    Message,
    TrackOpen,
};

enum class Action
{
    Close,
    Destroy, // the handler drops the last reference, as a link that goes away does
};

struct Case
{
    Handler handler;
    bool offerer; // which side acts
    Action action;
};

const char* name(Handler h)
{
    switch (h)
    {
    case Handler::LocalDescription: return "LocalDescription";
    case Handler::LocalCandidate: return "LocalCandidate";
    case Handler::StateConnecting: return "StateConnecting";
    case Handler::StateConnected: return "StateConnected";
    case Handler::GatheringInProgress: return "GatheringInProgress";
    case Handler::GatheringComplete: return "GatheringComplete";
    case Handler::IncomingChannel: return "IncomingChannel";
    case Handler::ChannelOpen: return "ChannelOpen";
    case Handler::Message: return "Message";
    case Handler::TrackOpen: return "TrackOpen";
    }
    return "?";
}

rtc::AudioMedia audio(std::uint32_t ssrc)
{
    rtc::AudioMedia m;
    m.mid = "0";
    m.ssrc = ssrc;
    m.cname = "close-test";
    m.streamId = "close-test-stream";
    m.trackId = "close-test-track";
    return m;
}

// Both connections and everything their handlers touch. Handlers run on the network thread
// one at a time; the lock is recursive because one side's handler calls into the other side,
// whose handlers may run inline.
class World
{
public:
    explicit World(Case c) : test(c) {}

    ~World()
    {
        std::shared_ptr<rtc::PeerConnection> pcs[2];
        std::shared_ptr<rtc::DataChannel> chans[2];
        std::shared_ptr<rtc::Track> trks[2];
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            for (int i = 0; i < 2; ++i)
            {
                pcs[i] = std::move(pc[i]);
                chans[i] = std::move(channel[i]);
                trks[i] = std::move(track[i]);
            }
        }
        // Close both before either goes: each side's handlers reach the other.
        for (auto& p : pcs)
            if (p)
                p->close();
    }

    void start()
    {
        for (int i = 0; i < 2; ++i)
        {
            // The deleter tells the test that the connection is really gone.
            pc[i] = std::shared_ptr<rtc::PeerConnection>(new rtc::PeerConnection(loopbackConfig()),
                                                         [this](rtc::PeerConnection* p) {
                                                             delete p;
                                                             std::lock_guard<std::recursive_mutex> lock(mutex);
                                                             ++destroyed;
                                                             changed.notify_all();
                                                         });
            wire(i);
        }
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (int i = 0; i < 2; ++i)
        {
            track[i] = pc[i]->addTrack(audio(1000u + unsigned(i)));
            attachTrack(i);
        }
        channel[0] = pc[0]->createDataChannel("c");
        attachChannel(0);
    }

    // Waits for the acting side's handler to have acted (and, for Destroy, for the connection
    // to be gone), then for the other side to settle.
    bool waitActed()
    {
        std::unique_lock<std::recursive_mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return acted && (test.action == Action::Close || destroyed == 1); });
    }

    int callsAfterActing()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return lateCalls;
    }

private:
    int actor() const { return test.offerer ? 0 : 1; }

    // True when the handler must stop here: the actor already acted, or acts now.
    bool event(int side, Handler h)
    {
        std::unique_lock<std::recursive_mutex> lock(mutex);
        if (side != actor())
            return !pc[side];
        if (acted)
        {
            if (h != Handler::ChannelOpen && h != Handler::Message && h != Handler::TrackOpen)
                ++lateCalls; // the connection's own handlers were detached by the close
            return true;
        }
        if (h != test.handler)
            return false;
        acted = true;
        if (test.action == Action::Close)
        {
            pc[side]->close();
        }
        else
        {
            // As a link going away from inside its own handler: everything of it goes at once.
            auto p = std::move(pc[side]);
            auto c = std::move(channel[side]);
            auto t = std::move(track[side]);
            p.reset();
            c.reset();
            t.reset();
        }
        changed.notify_all();
        return true;
    }

    rtc::PeerConnection* other(int side) { return pc[1 - side].get(); }

    void wire(int side)
    {
        rtc::PeerConnection& self = *pc[side];
        self.onLocalDescription([this, side](const rtc::SessionDescription& d) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (event(side, Handler::LocalDescription))
                return;
            if (auto* to = other(side))
                to->setRemoteDescription(d);
        });
        self.onLocalCandidate([this, side](const rtc::IceCandidate& c) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (event(side, Handler::LocalCandidate))
                return;
            if (auto* to = other(side))
                to->addRemoteCandidate(c);
        });
        self.onStateChange([this, side](rtc::PeerState s) {
            if (s == rtc::PeerState::Connecting)
                event(side, Handler::StateConnecting);
            else if (s == rtc::PeerState::Connected)
                event(side, Handler::StateConnected);
        });
        self.onGatheringStateChange([this, side](rtc::GatheringState s) {
            if (s == rtc::GatheringState::InProgress)
                event(side, Handler::GatheringInProgress);
            else if (s == rtc::GatheringState::Complete)
                event(side, Handler::GatheringComplete);
        });
        self.onDataChannel([this, side](std::shared_ptr<rtc::DataChannel> c) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (event(side, Handler::IncomingChannel))
                return;
            channel[side] = std::move(c);
            attachChannel(side);
        });
    }

    void attachChannel(int side)
    {
        rtc::DataChannel& c = *channel[side];
        c.onOpen([this, side] {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (event(side, Handler::ChannelOpen))
                return;
            if (channel[side])
                channel[side]->send("hello");
        });
        c.onMessage([this, side](const rtc::Message&) { event(side, Handler::Message); });
    }

    void attachTrack(int side)
    {
        track[side]->onOpen([this, side] { event(side, Handler::TrackOpen); });
    }

    const Case test;
    std::recursive_mutex mutex; // guards everything below
    std::condition_variable_any changed;
    bool acted = false;
    int destroyed = 0;
    int lateCalls = 0;
    std::shared_ptr<rtc::PeerConnection> pc[2];
    std::shared_ptr<rtc::DataChannel> channel[2];
    std::shared_ptr<rtc::Track> track[2];
};

class CloseInHandler : public testing::TestWithParam<Case>
{
};

TEST_P(CloseInHandler, TheLayerGoesOnSafelyAndCallsNoDetachedHandler)
{
    {
        World world(GetParam());
        world.start();
        ASSERT_TRUE(world.waitActed()) << "the handler never ran";
        EXPECT_EQ(world.callsAfterActing(), 0);
    }
    // The network thread still works for the next connection.
    rtc::PeerConnection next(loopbackConfig());
    std::mutex mutex;
    std::condition_variable cv;
    bool described = false; // guarded by mutex
    next.onLocalDescription([&](const rtc::SessionDescription&) {
        std::lock_guard<std::mutex> lock(mutex);
        described = true;
        cv.notify_all();
    });
    auto c = next.createDataChannel("next");
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return described; }));
    lock.unlock();
    next.close();
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (Handler h : {Handler::LocalDescription, Handler::LocalCandidate, Handler::StateConnecting,
                      Handler::StateConnected, Handler::GatheringInProgress, Handler::GatheringComplete,
                      Handler::IncomingChannel, Handler::ChannelOpen, Handler::Message, Handler::TrackOpen})
        for (bool offerer : {true, false})
        {
            if (h == Handler::IncomingChannel && offerer)
                continue; // the offerer makes its channel itself
            for (Action a : {Action::Close, Action::Destroy})
                cases.push_back({h, offerer, a});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, CloseInHandler, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& p) {
                             const Case& c = p.param;
                             return std::string(c.offerer ? "Offerer" : "Answerer") + name(c.handler) +
                                    (c.action == Action::Close ? "Close" : "Destroy");
                         });

} // namespace
