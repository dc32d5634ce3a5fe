// Destroying a link while audio and control traffic flow through it: no handler may run
// on the destroyed link, nothing may deadlock, and the other side goes on unharmed.

#include "peer_test_support.h"

#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

namespace
{

using namespace peertest;

struct TeardownCase
{
    const char* name;
    bool offererGoesFirst;
};

class LinkTeardown : public ::testing::TestWithParam<TeardownCase>
{
};

TEST_P(LinkTeardown, WhileAudioAndControlTrafficFlow)
{
    LinkPair pair(localInfo("offerer-socket", quorvanta::kTransportUdp),
                  localInfo("answerer-socket", quorvanta::kTransportUdp));
    pair.start();
    ASSERT_TRUE(waitFor([&] { return pair.open(); }));

    std::shared_ptr<QuorvantaPeer>& doomed = GetParam().offererGoesFirst ? pair.offerer : pair.answerer;
    std::shared_ptr<QuorvantaPeer> survivor = GetParam().offererGoesFirst ? pair.answerer : pair.offerer;
    Recorder& doomedRec = GetParam().offererGoesFirst ? pair.offererRec : pair.answererRec;
    std::weak_ptr<QuorvantaPeer> watch = doomed;

    // The survivor floods the doomed link with audio frames and latency pings (each
    // answered with a pong); both loops are bounded in count.
    std::atomic<bool> stop{false};
    std::thread audio(
        [&]
        {
            std::uint32_t seq = 0;
            for (int i = 0; i < 20000 && !stop.load(); ++i)
            {
                const auto f = pcmFrame(seq++, 1000);
                survivor->sendAudioFrame(f.data(), f.size());
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    std::thread control(
        [&]
        {
            for (int i = 0; i < 5000 && !stop.load(); ++i)
            {
                survivor->setLatencies(0.001 * (i % 7), 0.002, -1.0);
                survivor->announceAudioQuality(i % 2 ? "hifi" : "standard");
            }
        });

    ASSERT_TRUE(waitFor([&] { return doomedRec.audioBlocks("audio-channel") > 50 && doomedRec.saw(receivedLatencyLog(kLatencyPing)); }));
    doomed.reset(); // the last owner; handlers in flight keep it until they return
    EXPECT_TRUE(waitFor([&] { return watch.expired(); }));

    // The survivor keeps sending into a closed link for a while, then stops.
    const auto doomedLines = doomedRec.logs().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    audio.join();
    control.join();
    EXPECT_EQ(doomedRec.logs().size(), doomedLines) << "a handler ran on the destroyed link";
    survivor.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkTeardown,
                         ::testing::Values(TeardownCase{"AnswererGoesFirst", false},
                                           TeardownCase{"OffererGoesFirst", true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
