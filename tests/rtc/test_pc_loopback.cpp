// Two peer connections in one process over loopback: negotiation, every channel kind the
// link uses, large messages, closing, handler rules, refused input.
#include "test_pc_support.h"

#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using namespace pctest;
using rtc::DataChannel;
using rtc::DataChannelInit;
using rtc::PeerState;

namespace
{

// One channel configuration. A maxRetransmits of nullopt means fully reliable, and 0 means a
// message is never retransmitted.
struct Mode
{
    const char* label;
    bool ordered;
    std::optional<unsigned> maxRetransmits;
};

// Every reliability the link's transports use.
const Mode kModes[] = {
    {"reliable", true, std::nullopt},  {"control-channel", true, 5u}, {"midi.clock", false, 0u},
    {"udp-v2", false, 10u},            {"tcp-like-v1", true, 0u},     {"tcp-like-v2", true, 2u},
    {"tcp-like-v3", true, 10u},
};

// Copies only ordering and the retransmit limit; every other DataChannelInit field keeps its
// default.
DataChannelInit initOf(const Mode& m)
{
    DataChannelInit init;
    init.ordered = m.ordered;
    init.maxRetransmits = m.maxRetransmits;
    return init;
}

// Deterministic bytes, so the receiver's check can rebuild the same buffer. The i >> 8 term shifts
// the sequence every 256 bytes; i * 31 alone would repeat with period 256. Example: seed 7 gives
// 7, 38, 69 for i = 0, 1, 2.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return v;
}

} // namespace

// Opens all seven modes at once and checks that ordering, retransmits and stream ids match on both
// ends. It then sends one text and one 300-byte binary message in each direction on every channel.
TEST(PcLoopback, EveryReliabilityModeOpensAndCarriesTextAndBinaryBothWays)
{
    // Declared before the pair: the closed handlers of its teardown still write into them.
    std::map<std::string, std::unique_ptr<Inbox>> offererIn, answererIn;
    Pair p;
    for (const auto& m : kModes)
    {
        // Every inbox exists before any channel does, so the incoming handler only looks up
        // entries and never changes the maps while channels open.
        offererIn[m.label] = std::make_unique<Inbox>();
        answererIn[m.label] = std::make_unique<Inbox>();
    }
    // Attaches the matching inbox to each channel the answerer receives; labels not in the table
    // are ignored.
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) {
        auto it = answererIn.find(c->label());
        if (it != answererIn.end())
            it->second->attach(*c);
    };
    std::map<std::string, std::shared_ptr<DataChannel>> mine;
    for (const auto& m : kModes)
    {
        // All channels are created back to back, before negotiation finishes, which lets them
        // share the single offer checked below.
        auto c = p.a->createDataChannel(m.label, initOf(m));
        offererIn[m.label]->attach(*c);
        mine[m.label] = c;
    }
    // incomingChannel can return null until the channel has arrived, so it is tested before isOpen
    // is called on it.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : kModes)
            if (!mine[m.label]->isOpen() || !p.rb.incomingChannel(m.label) || !p.rb.incomingChannel(m.label)->isOpen())
                return false;
        return true;
    })) << "not every channel opened";
    EXPECT_TRUE(p.connected());
    EXPECT_EQ(p.ra.copy(p.ra.descriptions).size(), 1u) << "channels created in a row make one offer";

    for (const auto& m : kModes)
    {
        SCOPED_TRACE(m.label);
        auto theirs = p.rb.incomingChannel(m.label);
        EXPECT_TRUE(answererIn[m.label]->opened) << "the open handler set in the incoming handler ran";
        // The answerer's copy must carry the ordering and retransmit limit the offerer chose,
        // including nullopt for the reliable mode.
        EXPECT_EQ(theirs->ordered(), m.ordered);
        EXPECT_EQ(theirs->maxRetransmits(), m.maxRetransmits);
        ASSERT_TRUE(mine[m.label]->id());
        ASSERT_TRUE(theirs->id());
        // Both ends refer to the channel by the same stream id.
        EXPECT_EQ(*mine[m.label]->id(), *theirs->id());
        EXPECT_EQ(*mine[m.label]->id() % 2, 1) << "the offerer is the DTLS server here: odd stream ids";

        // Every message is queued in both directions before any receipt is checked, so all
        // channels carry traffic at the same time.
        const auto bytes = pattern(300, 7);
        EXPECT_TRUE(mine[m.label]->send(std::string("hello ") + m.label));
        EXPECT_TRUE(mine[m.label]->send(bytes.data(), bytes.size()));
        EXPECT_TRUE(theirs->send(std::string("back ") + m.label));
        EXPECT_TRUE(theirs->send(bytes.data(), bytes.size()));
    }
    for (const auto& m : kModes)
    {
        SCOPED_TRACE(m.label);
        ASSERT_TRUE(waitFor([&] { return answererIn[m.label]->size() >= 2 && offererIn[m.label]->size() >= 2; }));
        const auto bytes = pattern(300, 7);
        for (auto* inbox : {answererIn[m.label].get(), offererIn[m.label].get()})
        {
            auto msgs = inbox->copy();
            std::optional<rtc::Message> text, binary;
            // Sorted by kind, not by position: unordered modes may deliver the binary message
            // before the text.
            for (auto& msg : msgs)
                (msg.binary ? binary : text) = msg;
            ASSERT_TRUE(text && binary);
            EXPECT_EQ(binary->data, bytes);
            // The answerer's inbox holds what the offerer sent ("hello ..."), and the offerer's
            // inbox holds the reply ("back ...").
            const std::string expected = (inbox == answererIn[m.label].get() ? "hello " : "back ") + std::string(m.label);
            EXPECT_EQ(text->text(), expected);
        }
    }
    EXPECT_TRUE(p.ra.copy(p.ra.errors).empty());
    EXPECT_TRUE(p.rb.copy(p.rb.errors).empty());
}

// Checks the state and gathering sequences each side reported, and that every trickled candidate
// is a loopback host candidate on mid 0. It also checks the lines both descriptions must contain.
TEST(PcLoopback, StatesGatheringAndTrickledCandidates)
{
    Pair p;
    auto c = p.a->createDataChannel("x");
    ASSERT_TRUE(waitFor([&] { return c->isOpen(); }));
    ASSERT_TRUE(waitFor([&] {
        return p.a->gatheringState() == rtc::GatheringState::Complete &&
               p.b->gatheringState() == rtc::GatheringState::Complete;
    }));
    for (Recorder* r : {&p.ra, &p.rb})
    {
        const auto states = r->copy(r->states);
        // Other states may appear in between, as long as the sequence starts with Connecting and
        // ends with Connected.
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), PeerState::Connecting);
        EXPECT_EQ(states.back(), PeerState::Connected);
        const auto gathering = r->copy(r->gathering);
        // Exactly these two and nothing else, so New is never reported as a change.
        EXPECT_EQ(gathering, (std::vector<rtc::GatheringState>{rtc::GatheringState::InProgress,
                                                                  rtc::GatheringState::Complete}));
        const auto candidates = r->copy(r->candidates);
        ASSERT_FALSE(candidates.empty());
        for (const auto& cand : candidates)
        {
            EXPECT_EQ(cand.mid, "0");
            // rfind starting at position 0 only tests for a prefix.
            EXPECT_EQ(cand.candidate.rfind("candidate:", 0), 0u);
            EXPECT_NE(cand.candidate.find("127.0.0.1"), std::string::npos) << "gathers on the bind address only";
        }
    }
    const auto offer = p.a->localDescription();
    const auto answer = p.b->localDescription();
    ASSERT_TRUE(offer && answer);
    EXPECT_EQ(offer->type, "offer");
    EXPECT_EQ(answer->type, "answer");
    // Most entries include the trailing CRLF, so a longer value with the same prefix would not
    // match. The entries that end in a colon or a space only check that the attribute is present.
    for (const char* line : {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n",
                             "a=max-message-size:262144\r\n", "a=ice-options:trickle\r\n", "a=group:BUNDLE 0\r\n",
                             "a=msid-semantic:", "c=IN IP4 0.0.0.0\r\n", "a=mid:0\r\n", "a=fingerprint:sha-256 ",
                             "a=ice-ufrag:", "a=ice-pwd:", "a=end-of-candidates\r\n", "a=candidate:"})
    {
        EXPECT_NE(offer->sdp.find(line), std::string::npos) << line;
        EXPECT_NE(answer->sdp.find(line), std::string::npos) << line;
    }
    // actpass in the offer leaves the role to the answerer, and active in the answer makes the
    // answerer the DTLS client.
    EXPECT_NE(offer->sdp.find("a=setup:actpass\r\n"), std::string::npos);
    EXPECT_NE(answer->sdp.find("a=setup:active\r\n"), std::string::npos);
    ASSERT_TRUE(p.b->remoteDescription());
    EXPECT_EQ(p.b->remoteDescription()->type, "offer");
}

// Rewrites the offer's setup attribute before the answerer sees it. The answer must take the
// opposite role, with actpass answered by active, and stream id parity must follow the DTLS role.
TEST(PcLoopback, SetupRoleFollowsTheOffer)
{
    struct Case
    {
        const char* offered;
        const char* answered;
    };
    for (const Case& c : {Case{"actpass", "active"}, Case{"active", "passive"}, Case{"passive", "active"}})
    {
        SCOPED_TRACE(c.offered);
        Pair p;
        const std::string offered = c.offered;
        // Applied to the offer on its way to the answerer; for actpass the replacement changes
        // nothing.
        p.rewriteOffer = [offered](const std::string& sdp) {
            std::string out = sdp;
            const std::string from = "a=setup:actpass";
            const std::string to = "a=setup:" + offered;
            // The search continues past the inserted text so it cannot match inside it again.
            for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size())
                out.replace(pos, from.size(), to);
            return out;
        };
        auto ch = p.a->createDataChannel("roles");
        ASSERT_TRUE(waitFor([&] { return ch->isOpen(); })) << "the connection comes up whichever side is client";
        EXPECT_NE(p.b->localDescription()->sdp.find(std::string("a=setup:") + c.answered + "\r\n"), std::string::npos);
        // The DTLS client takes even stream ids.
        EXPECT_EQ(*ch->id() % 2, offered == "active" ? 0 : 1);
    }
}

// Sends a message of exactly the maximum size, then a 100000-character text, then one byte too
// many. The two accepted messages must arrive intact and in send order.
TEST(PcLoopback, LargeMessagesUpToTheMaximumSize)
{
    Inbox in; // before the pair, which reports into it while it goes
    Pair p;
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) { in.attach(*c); };
    auto c = p.a->createDataChannel("bulk");
    ASSERT_TRUE(waitFor([&] { return c->isOpen() && in.opened; }));
    const std::size_t max = c->maxMessageSize();
    // 262144 bytes is 256 KiB, the a=max-message-size both descriptions advertise.
    EXPECT_EQ(max, 262144u) << "both sides say 262144";
    const auto big = pattern(max, 3);
    ASSERT_TRUE(c->send(big.data(), big.size()));
    const std::string text(100000, 'q');
    ASSERT_TRUE(c->send(text));
    // An oversized send returns false instead of throwing; only the first two received messages
    // are examined below.
    EXPECT_FALSE(c->send(big.data(), max + 1)) << "one byte over the limit is refused";
    ASSERT_TRUE(waitFor([&] { return in.size() >= 2; }));
    const auto msgs = in.copy();
    // Indexing assumes the channel delivers in send order.
    EXPECT_EQ(msgs[0].data, big);
    EXPECT_FALSE(msgs[1].binary);
    EXPECT_EQ(msgs[1].text(), text);
}

// Closes one channel from the side that made it and the other from the remote end, and checks that
// both ends see each close. A third channel then opens without a new offer.
TEST(PcLoopback, ChannelsCloseFromEitherSide)
{
    Inbox first, second, firstMine, secondMine, third; // before the pair, as above
    Pair p;
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) {
        (c->label() == "first" ? first : second).attach(*c);
    };
    auto c1 = p.a->createDataChannel("first");
    auto c2 = p.a->createDataChannel("second");
    firstMine.attach(*c1);
    secondMine.attach(*c2);
    ASSERT_TRUE(waitFor([&] { return first.opened && second.opened && c1->isOpen() && c2->isOpen(); }));

    c1->close(); // the offerer closes its own
    // Both ends must report the close, not just the side that called close.
    ASSERT_TRUE(waitFor([&] { return first.closed && firstMine.closed.load(); }));
    EXPECT_FALSE(c1->isOpen());
    EXPECT_FALSE(c1->send("late"));

    // This is the answerer's copy of the offerer's second channel; closing it here must reach c2.
    p.rb.incomingChannel("second")->close(); // the answerer closes the offerer's
    ASSERT_TRUE(waitFor([&] { return second.closed && secondMine.closed.load(); }));
    EXPECT_FALSE(c2->isOpen());

    // A channel made after the first offer rides the same association without a new offer.
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) { third.attach(*c); };
    // onIncoming was replaced before this call, so the arriving channel goes to third rather than
    // to first or second.
    auto c3 = p.a->createDataChannel("third");
    ASSERT_TRUE(waitFor([&] { return c3->isOpen() && third.opened; }));
    EXPECT_TRUE(c3->send("more"));
    ASSERT_TRUE(waitFor([&] { return third.size() == 1; }));
    // Still one description from the offerer: the third channel needed no renegotiation.
    EXPECT_EQ(p.ra.copy(p.ra.descriptions).size(), 1u);
}

// Closes the answerer and checks that the offerer's channel and connection notice, and that a
// closed connection refuses new channels.
TEST(PcLoopback, ClosingAConnectionClosesThePeersChannels)
{
    Inbox theirs, mine; // before the pair, as above
    Pair p;
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) { theirs.attach(*c); };
    auto c = p.a->createDataChannel("bye");
    mine.attach(*c);
    ASSERT_TRUE(waitFor([&] { return c->isOpen() && theirs.opened; }));
    p.b->close();
    EXPECT_EQ(p.b->state(), PeerState::Closed);
    // A closed connection throws runtime_error, whereas refused input elsewhere throws
    // invalid_argument.
    EXPECT_THROW(p.b->createDataChannel("no"), std::runtime_error);
    // Longer timeout, since the close has to travel to the peer; the failure message prints the
    // offerer's state.
    ASSERT_TRUE(waitFor([&] { return mine.closed.load(); }, std::chrono::seconds(5))) << "the peer's close reaches our channel; state " << rtc::toString(p.a->state());
    // Any of the three end states is accepted, because the test does not fix how the offerer
    // learns of the close.
    ASSERT_TRUE(waitFor([&] {
        const auto s = p.a->state();
        return s == PeerState::Closed || s == PeerState::Disconnected || s == PeerState::Failed;
    }));
    p.a->close();
    p.a->close(); // twice is harmless
}

// The handler throws on the first message. The connection must keep delivering, so seen reaches 2
// only if the second message still arrives.
TEST(PcLoopback, ThrowingMessageHandlerDoesNotStopTheNextMessage)
{
    std::atomic<int> seen{0}; // before the pair, as above
    Pair p;
    p.rb.onIncoming = [&](const std::shared_ptr<DataChannel>& c) {
        c->onMessage([&](const rtc::Message& m) {
            ++seen;
            if (m.text() == "boom")
                throw std::runtime_error("handler failure");
        });
    };
    auto c = p.a->createDataChannel("t");
    ASSERT_TRUE(waitFor([&] { return c->isOpen(); }));
    ASSERT_TRUE(c->send("boom"));
    ASSERT_TRUE(c->send("after"));
    ASSERT_TRUE(waitFor([&] { return seen == 2; }));
}

// The answerer's own state handler closes the offerer and destroys the answerer from inside the
// callback. The test passes only if that call returns and sets destroyed.
TEST(PcLoopback, DestroyingAConnectionFromItsOwnHandlerDoesNotDeadlock)
{
    std::atomic<bool> destroyed{false}; // before the pair, as above
    Pair p;
    // Replace the answerer's state handler: on connected it destroys its own connection.
    p.b->onStateChange([&](PeerState s) {
        if (s == PeerState::Connected && !destroyed)
        {
            p.a->close(); // detach the side that points at b first
            // Drops the pair's reference to b while b is still running this handler.
            p.b.reset();
            destroyed = true;
        }
    });
    auto c = p.a->createDataChannel("self");
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
}

// Holds back the offerer's offer and candidates until gathering is complete. The answerer then
// gets the candidates first and the description after, and the channel must open through the
// queued candidates.
TEST(PcLoopback, CandidatesBeforeTheDescriptionAreQueued)
{
    rtc::PeerConnection a(loopbackConfig()), b(loopbackConfig());
    std::mutex mutex; // guards offer, candidates
    std::optional<rtc::SessionDescription> offer;
    std::vector<rtc::IceCandidate> candidates;
    a.onLocalDescription([&](const rtc::SessionDescription& d) {
        std::lock_guard<std::mutex> lock(mutex);
        offer = d;
    });
    a.onLocalCandidate([&](const rtc::IceCandidate& c) {
        std::lock_guard<std::mutex> lock(mutex);
        candidates.push_back(c);
    });
    // Only the answerer-to-offerer direction is wired here; the other direction is done by hand
    // below.
    b.onLocalDescription([&](const rtc::SessionDescription& d) { a.setRemoteDescription(d); });
    b.onLocalCandidate([&](const rtc::IceCandidate& c) { a.addRemoteCandidate(c); });
    auto c = a.createDataChannel("q");
    ASSERT_TRUE(waitFor([&] { return a.gatheringState() == rtc::GatheringState::Complete; }));
    std::vector<rtc::IceCandidate> early;
    rtc::SessionDescription withoutCandidates;
    {
        std::lock_guard<std::mutex> lock(mutex);
        early = candidates;
        withoutCandidates = *offer; // the offer as first made: no candidates in it
    }
    ASSERT_FALSE(early.empty());
    // Confirms the copied offer has no candidate lines, so a's candidates reach b only through the
    // calls below.
    ASSERT_EQ(withoutCandidates.sdp.find("a=candidate"), std::string::npos);
    for (const auto& cand : early)
        b.addRemoteCandidate(cand); // before the description: queued
    // The empty candidate string with mid 0 is the end-of-candidates marker.
    b.addRemoteCandidate({"", "0"}); // end of candidates, queued as well
    b.setRemoteDescription(withoutCandidates);
    ASSERT_TRUE(waitFor([&] { return c->isOpen(); })) << "the queued candidates were used";
    a.close();
    b.close();
}

// Floods the answerer with 20000 made-up candidates before it has a description and bounds the
// heap growth. The real candidates, queued first, must still connect.
TEST(PcLoopback, CandidatesBeforeTheDescriptionAreKeptUpToABound)
{
    rtc::PeerConnection a(loopbackConfig()), b(loopbackConfig());
    std::mutex mutex; // guards offer
    std::optional<rtc::SessionDescription> offer;
    a.onLocalDescription([&](const rtc::SessionDescription& d) {
        std::lock_guard<std::mutex> lock(mutex);
        offer = d;
    });
    // Forwarded while b has no remote description yet, so these real candidates enter b's queue
    // first.
    a.onLocalCandidate([&](const rtc::IceCandidate& c) { b.addRemoteCandidate(c); }); // before b's description
    b.onLocalDescription([&](const rtc::SessionDescription& d) { a.setRemoteDescription(d); });
    b.onLocalCandidate([&](const rtc::IceCandidate& c) { a.addRemoteCandidate(c); });
    auto c = a.createDataChannel("q");
    ASSERT_TRUE(waitFor([&] { return a.gatheringState() == rtc::GatheringState::Complete; }));

    // Behind the real ones, far more than any peer gathers; what is kept of them stays small.
    constexpr int kFlood = 20000;
    // uordblks from glibc's mallinfo2 is the number of heap bytes currently allocated.
    const std::size_t heapBefore = mallinfo2().uordblks;
    for (int i = 0; i < kFlood; ++i)
        b.addRemoteCandidate({"candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0." +
                                  std::to_string(1 + i / 250 % 250) + "." + std::to_string(1 + i % 250) +
                                  " 9 typ host generation 0 network-id 1 network-cost 10",
                              "0"});
    const std::size_t heapAfter = mallinfo2().uordblks;
    // 512 KiB over 20000 candidates is about 26 bytes each, less than the text of one candidate,
    // so most of the flood must not be stored.
    EXPECT_LT(heapAfter, heapBefore + 512 * 1024) << "the heap grew by " << (heapAfter - heapBefore) << " bytes";

    std::optional<rtc::SessionDescription> made;
    {
        std::lock_guard<std::mutex> lock(mutex);
        made = offer;
    }
    ASSERT_TRUE(made.has_value());
    b.setRemoteDescription(*made);
    ASSERT_TRUE(waitFor([&] { return c->isOpen(); })) << "the real candidates, first in the queue, were used";
    a.close();
    b.close();
}

// Feeds descriptions and candidates that must be refused to a fresh connection and to the
// connected pair. Each must throw std::invalid_argument naming the reason, and the pair must stay
// connected.
TEST(PcLoopback, RefusedInputThrowsReadableErrors)
{
    Pair p;
    auto c = p.a->createDataChannel("x");
    ASSERT_TRUE(waitFor([&] { return c->isOpen(); }));
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* piece;
    };
    const std::string offer = p.a->localDescription()->sdp;
    std::string answerLike = offer;
    // 15 is the length of "a=setup:actpass". The result looks like an answer, so the fresh
    // connection, which made no offer, must refuse it for that reason.
    answerLike.replace(answerLike.find("a=setup:actpass"), 15, "a=setup:active");
    rtc::PeerConnection fresh(loopbackConfig());
    // The renegotiation and glare cases reuse the connected pair: a second offer to the answerer,
    // and an offer to the offerer, both count as already negotiated.
    const Case cases[] = {
        {"unknown type", [&] { fresh.setRemoteDescription({"pranswer", offer}); }, "unknown type"},
        {"garbage", [&] { fresh.setRemoteDescription({"offer", "garbage"}); }, "refused"},
        {"answer without offer", [&] { fresh.setRemoteDescription({"answer", answerLike}); }, "made no offer"},
        {"no data section",
         [&] {
             fresh.setRemoteDescription({"offer", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
                                                  "a=ice-ufrag:uFrg\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
                                                  "a=fingerprint:sha-256 00:11\r\n"});
         },
         "no data-channel section"},
        {"renegotiation", [&] { p.b->setRemoteDescription({"offer", offer}); }, "already"},
        {"glare", [&] { p.a->setRemoteDescription({"offer", offer}); }, "already"},
        {"bad candidate", [&] { p.b->addRemoteCandidate({"candidate:1 1 udp", "0"}); }, "malformed"},
        {"not a candidate", [&] { p.b->addRemoteCandidate({"hello", "0"}); }, "malformed"},
        {"unknown mid", [&] { p.b->addRemoteCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "7"}); }, "unknown media id"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.name);
        try
        {
            k.call();
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string(e.what()).find(k.piece), std::string::npos) << e.what();
        }
    }
    // None of the refused calls may disturb the open channel or the connection state.
    EXPECT_TRUE(c->send("still fine"));
    EXPECT_EQ(p.a->state(), PeerState::Connected);
    fresh.close();
    // After close even a valid offer throws runtime_error, which the invalid_argument catch above
    // would not take.
    EXPECT_THROW(fresh.setRemoteDescription({"offer", offer}), std::runtime_error);
}

TEST(PcLoopback, BrowserLikeOfferGetsRejectedMediaSectionsInOrder)
{
    // A remote offer with audio, video and data (as a browser sends): answered section by
    // section in the offer's order, the media ones with port 0, BUNDLE only the data.
    rtc::PeerConnection offerer(loopbackConfig());
    std::mutex mutex;
    std::optional<rtc::SessionDescription> offer;
    offerer.onLocalDescription([&](const rtc::SessionDescription& d) {
        std::lock_guard<std::mutex> lock(mutex);
        offer = d;
    });
    auto ch = offerer.createDataChannel("x");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return offer.has_value();
    }));
    // Starts from the offerer's real SDP and grafts audio and video sections in front of its data
    // section.
    std::string text = offer->sdp;
    // Put audio and video in front with their own mids, bundled with the data section.
    const std::string cred = text.substr(text.find("a=ice-ufrag"), text.find("a=setup") - text.find("a=ice-ufrag"));
    // 16 is the length of "a=group:BUNDLE 0"; it is replaced by a group listing all three mids.
    text.replace(text.find("a=group:BUNDLE 0"), 16, "a=group:BUNDLE a v 0");
    // A length of 0 makes replace insert the text just before m=application.
    text.replace(text.find("m=application"), 0,
                 "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n" + cred +
                     "a=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
                     "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\n" + cred +
                     "a=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\n");
    rtc::PeerConnection answerer(loopbackConfig());
    std::optional<rtc::SessionDescription> answer;
    answerer.onLocalDescription([&](const rtc::SessionDescription& d) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = d;
    });
    answerer.setRemoteDescription({"offer", text});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answer.has_value();
    }));
    const std::string a = answer->sdp;
    // Port 0 marks a rejected section, and the format list is echoed unchanged from the offer.
    const auto audio = a.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\n");
    const auto video = a.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n");
    const auto data = a.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
    ASSERT_NE(audio, std::string::npos) << a;
    ASSERT_NE(video, std::string::npos) << a;
    ASSERT_NE(data, std::string::npos) << a;
    EXPECT_LT(audio, video);
    EXPECT_LT(video, data);
    EXPECT_NE(a.find("a=mid:a\r\n"), std::string::npos);
    EXPECT_NE(a.find("a=mid:v\r\n"), std::string::npos);
    // BUNDLE must list only the accepted data section, not a or v.
    EXPECT_NE(a.find("a=group:BUNDLE 0\r\n"), std::string::npos) << a;
    // The offerer takes the answer and still connects: its candidates name mid "0".
    offerer.onLocalCandidate([&](const rtc::IceCandidate& c) { answerer.addRemoteCandidate(c); });
    answerer.onLocalCandidate([&](const rtc::IceCandidate& c) { offerer.addRemoteCandidate(c); });
    offerer.setRemoteDescription(*answer);
    // Candidates gathered before the handlers were set are in the descriptions already.
    for (const auto& m : rtc::impl::Sdp::parse(offerer.localDescription()->sdp, rtc::impl::SdpType::Offer).media)
        for (const auto& cand : m.candidates)
            answerer.addRemoteCandidate({cand, m.mid});
    // The same for the answerer's embedded candidates, parsed as an answer this time.
    for (const auto& m : rtc::impl::Sdp::parse(answerer.localDescription()->sdp, rtc::impl::SdpType::Answer).media)
        for (const auto& cand : m.candidates)
            offerer.addRemoteCandidate({cand, m.mid});
    ASSERT_TRUE(waitFor([&] { return ch->isOpen(); }));
    offerer.close();
    answerer.close();
}
