// Two SCTP transports wired in memory: channel set-up in both directions, the reliability
// settings the link uses, message kinds and limits, closing, and behaviour under loss.

#include "test_sctp_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace sctptest;
using rtc::DataChannel;
using rtc::DataChannelInit;
using rtc::Message;

namespace
{

// A channel made on one side and the channel it became on the other.
struct Pair
{
    std::unique_ptr<Recorder> localRecorder = std::make_unique<Recorder>();
    std::shared_ptr<DataChannel> local;
    Recorder* remoteRecorder = nullptr;
    std::shared_ptr<DataChannel> remote;
};

DataChannelInit makeInit(bool ordered, std::optional<unsigned> maxRetransmits, std::string protocol = {})
{
    DataChannelInit init;
    init.ordered = ordered;
    init.maxRetransmits = maxRetransmits;
    init.protocol = std::move(protocol);
    return init;
}

// Creates the channel on `from` and waits until both ends are open.
Pair openPair(Side& from, Side& to, const std::string& label, const DataChannelInit& init)
{
    Pair p;
    std::size_t before;
    {
        std::lock_guard<std::mutex> lock(to.signal.mutex);
        before = to.incoming.size();
    }
    p.local = from.transport->createChannel(label, init);
    p.localRecorder->attach(*p.local);
    EXPECT_TRUE(to.waitIncoming(before + 1)) << "no incoming channel for " << label;
    if (!to.waitIncoming(before + 1))
        return p;
    p.remote = to.incomingAt(before, &p.remoteRecorder);
    EXPECT_TRUE(p.localRecorder->waitOpened()) << label << " did not open on its creator";
    EXPECT_TRUE(p.remoteRecorder->waitOpened()) << label << " did not open on the receiving side";
    return p;
}

Message text(const std::string& s) { return Message{false, std::vector<std::uint8_t>(s.begin(), s.end())}; }

Message binary(std::vector<std::uint8_t> bytes) { return Message{true, std::move(bytes)}; }

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

bool send(DataChannel& channel, const Message& m)
{
    if (m.binary)
        return channel.send(m.data.data(), m.data.size());
    return channel.send(m.text());
}

// Every kind of message, from empty to the largest the receiver takes.
std::vector<Message> everyKind(std::size_t maxSize)
{
    return {text("hello"),
            binary({0x00, 0x01, 0x02, 0xff}),
            text(""),
            binary({}),
            text(std::string(1, '\0')), // one zero byte is not an empty message
            binary({0x00}),
            text("gr\xc3\xbc\xc3\x9f dich"),
            binary(pattern(maxSize, 1)),
            text(std::string(maxSize, 'x'))};
}

void expectSameMessages(std::vector<Message> sent, std::vector<Message> got, bool ordered)
{
    auto key = [](const Message& m) { return std::make_pair(m.binary, m.data); };
    if (!ordered)
    {
        auto less = [&](const Message& x, const Message& y) { return key(x) < key(y); };
        std::sort(sent.begin(), sent.end(), less);
        std::sort(got.begin(), got.end(), less);
    }
    ASSERT_EQ(sent.size(), got.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].binary, got[i].binary) << "message " << i;
        EXPECT_TRUE(sent[i].data == got[i].data) << "message " << i << " of " << sent[i].data.size() << " bytes";
    }
}

// Sends probes after a batch until one arrives. On an ordered channel everything sent before
// it has then been delivered or given up; on any channel nothing waits behind a message given up.
bool probeThrough(DataChannel& channel, Recorder& receiver)
{
    auto arrived = [&] {
        return std::any_of(receiver.messages.begin(), receiver.messages.end(),
                           [](const Message& m) { return !m.binary && m.text() == "probe"; });
    };
    for (int i = 0; i < 300; ++i)
    {
        if (!channel.send("probe"))
            return false;
        if (receiver.signal.waitFor(arrived, std::chrono::milliseconds(200)))
            return true;
    }
    return false;
}

// What arrived of sent on a channel that may give messages up: each message intact and at
// most once, in the order sent when the channel is ordered. Returns how many arrived.
std::size_t expectPartOfMessages(const std::vector<Message>& sent, std::vector<Message> got, bool ordered)
{
    got.erase(std::remove_if(got.begin(), got.end(), [](const Message& m) { return !m.binary && m.text() == "probe"; }),
              got.end());
    auto same = [](const Message& x, const Message& y) { return x.binary == y.binary && x.data == y.data; };
    std::vector<bool> used(sent.size(), false);
    std::size_t next = 0; // ordered: where the next message must be found at or after
    for (const auto& m : got)
    {
        std::size_t i = ordered ? next : 0;
        while (i < sent.size() && (used[i] || !same(sent[i], m)))
            ++i;
        EXPECT_LT(i, sent.size()) << "a message of " << m.data.size()
                                  << " bytes arrived changed, twice or out of order";
        if (i == sent.size())
            break;
        used[i] = true;
        next = i + 1;
    }
    return got.size();
}

struct Reliability
{
    const char* name;
    bool ordered;
    std::optional<unsigned> maxRetransmits;
};

// The settings the link's channels use.
const Reliability kReliabilities[] = {
    {"OrderedReliable", true, std::nullopt}, {"Ordered5", true, 5u},    {"Unordered0", false, 0u},
    {"Ordered0", true, 0u},                  {"Ordered2", true, 2u},    {"Unordered10", false, 10u},
};

struct ChannelCase
{
    Reliability reliability;
    bool fromClient; // the DTLS client side creates the channel
};

std::vector<ChannelCase> channelCases()
{
    std::vector<ChannelCase> out;
    for (const auto& r : kReliabilities)
        for (bool fromClient : {true, false})
            out.push_back({r, fromClient});
    return out;
}

class SctpChannelSettings : public ::testing::TestWithParam<ChannelCase>
{
};

} // namespace

TEST_P(SctpChannelSettings, OpensWithItsSettingsAndCarriesEveryKindOfMessageBothWays)
{
    const auto& c = GetParam();
    Link link;
    ASSERT_TRUE(link.a.waitConnected());
    ASSERT_TRUE(link.b.waitConnected());
    Side& from = c.fromClient ? link.a : link.b;
    Side& to = c.fromClient ? link.b : link.a;

    const std::string label = std::string("chan-") + c.reliability.name;
    auto init = makeInit(c.reliability.ordered, c.reliability.maxRetransmits, "proto-x");
    Pair p = openPair(from, to, label, init);
    ASSERT_TRUE(p.remote);

    EXPECT_EQ(p.remote->label(), label);
    EXPECT_EQ(p.remote->protocol(), "proto-x");
    EXPECT_EQ(p.remote->ordered(), c.reliability.ordered);
    EXPECT_EQ(p.remote->maxRetransmits(), c.reliability.maxRetransmits);
    EXPECT_EQ(p.local->maxRetransmits(), c.reliability.maxRetransmits);
    ASSERT_TRUE(p.local->id().has_value());
    EXPECT_EQ(p.local->id(), p.remote->id());
    EXPECT_EQ(*p.local->id() % 2, c.fromClient ? 0 : 1) << "client streams are even, server streams odd";
    EXPECT_TRUE(p.local->isOpen());
    EXPECT_TRUE(p.remote->isOpen());

    const auto forward = everyKind(p.local->maxMessageSize());
    for (const auto& m : forward)
        ASSERT_TRUE(send(*p.local, m)) << m.data.size() << " bytes";
    const auto backward = everyKind(p.remote->maxMessageSize());
    for (const auto& m : backward)
        ASSERT_TRUE(send(*p.remote, m)) << m.data.size() << " bytes";

    if (c.reliability.maxRetransmits == 0u)
    {
        // Without retransmissions a message is given up once a chunk of it times out, which a
        // slow machine (a sanitizer build) sees even on this lossless link. What the channel
        // promises: what arrives is intact and in order (when ordered), and nothing stalls.
        ASSERT_TRUE(probeThrough(*p.local, *p.remoteRecorder)) << "nothing arrived after the batch";
        ASSERT_TRUE(probeThrough(*p.remote, *p.localRecorder)) << "nothing arrived after the batch";
        std::size_t forwardArrived, backwardArrived;
        {
            std::lock_guard<std::mutex> lock(p.remoteRecorder->signal.mutex);
            forwardArrived = expectPartOfMessages(forward, p.remoteRecorder->messages, c.reliability.ordered);
        }
        {
            std::lock_guard<std::mutex> lock(p.localRecorder->signal.mutex);
            backwardArrived = expectPartOfMessages(backward, p.localRecorder->messages, c.reliability.ordered);
        }
        RecordProperty("forward_arrived", std::to_string(forwardArrived) + "/" + std::to_string(forward.size()));
        RecordProperty("backward_arrived", std::to_string(backwardArrived) + "/" + std::to_string(backward.size()));
    }
    else
    {
        ASSERT_TRUE(p.remoteRecorder->waitMessages(forward.size()));
        ASSERT_TRUE(p.localRecorder->waitMessages(backward.size()));
        {
            std::lock_guard<std::mutex> lock(p.remoteRecorder->signal.mutex);
            expectSameMessages(forward, p.remoteRecorder->messages, c.reliability.ordered);
        }
        {
            std::lock_guard<std::mutex> lock(p.localRecorder->signal.mutex);
            expectSameMessages(backward, p.localRecorder->messages, c.reliability.ordered);
        }
    }
    EXPECT_EQ(p.localRecorder->opened, 1);
    EXPECT_EQ(p.remoteRecorder->opened, 1);
    // Every SCTP packet must fit a DTLS record inside one 1200-byte datagram.
    EXPECT_LE(link.largestPacket(), 1200u - 13u - 64u);
}

INSTANTIATE_TEST_SUITE_P(Link, SctpChannelSettings, ::testing::ValuesIn(channelCases()),
                         [](const ::testing::TestParamInfo<ChannelCase>& param) {
                             return std::string(param.param.reliability.name) +
                                    (param.param.fromClient ? "_FromClient" : "_FromServer");
                         });

TEST(SctpTransport, RefusesMessagesAboveTheRemoteLimit)
{
    Link::Options options;
    options.maxMessageSizeAtB = 1000; // B accepts at most 1000 bytes
    options.maxMessageSizeAtA = 0;    // A sets no limit: ours applies
    Link link(options);
    Pair p = openPair(link.a, link.b, "limits", {});
    ASSERT_TRUE(p.remote);

    ASSERT_EQ(p.local->maxMessageSize(), 1000u);
    EXPECT_FALSE(p.local->send(pattern(1001, 2).data(), 1001));
    EXPECT_FALSE(p.local->send(std::string(1001, 'y')));
    EXPECT_TRUE(p.local->send(pattern(1000, 3).data(), 1000));

    const std::size_t cap = SctpTransport::kLocalMaxMessageSize;
    ASSERT_EQ(p.remote->maxMessageSize(), cap);
    EXPECT_FALSE(p.remote->send(pattern(cap + 1, 4).data(), cap + 1));
    EXPECT_TRUE(p.remote->send(pattern(cap, 5).data(), cap));

    ASSERT_TRUE(p.remoteRecorder->waitMessages(1));
    ASSERT_TRUE(p.localRecorder->waitMessages(1));
    std::lock_guard<std::mutex> lock(p.remoteRecorder->signal.mutex);
    EXPECT_EQ(p.remoteRecorder->messages.size(), 1u);
    EXPECT_TRUE(p.remoteRecorder->messages[0].data == pattern(1000, 3));
}

TEST(SctpTransport, ChannelsMadeBeforeTheAssociationOpenWhenItComesUp)
{
    Link::Options options;
    options.start = false;
    Link link(options);

    Recorder first, second, third;
    auto c1 = link.a.transport->createChannel("first", {});
    first.attach(*c1);
    auto c2 = link.a.transport->createChannel("second", makeInit(false, 0u));
    second.attach(*c2);
    // As the peer connection does for channels made before its transport exists.
    auto early = rtc::impl::DataChannelImpl::create("third", makeInit(true, 2u));
    auto c3 = std::make_shared<DataChannel>(early);
    third.attach(*c3);

    EXPECT_FALSE(c1->isOpen());
    EXPECT_FALSE(c1->send("too early"));
    EXPECT_FALSE(c3->send("too early"));
    EXPECT_FALSE(c1->id().has_value());

    link.a.transport->attachChannel(early);
    link.startBoth();
    ASSERT_TRUE(first.waitOpened());
    ASSERT_TRUE(second.waitOpened());
    ASSERT_TRUE(third.waitOpened());
    ASSERT_TRUE(link.b.waitIncoming(3));

    std::vector<std::string> labels;
    for (std::size_t i = 0; i < 3; ++i)
        labels.push_back(link.b.incomingAt(i)->label());
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(c3->send("now"));
}

struct CloseCase
{
    const char* name;
    bool creatorCloses;
};

class SctpChannelClose : public ::testing::TestWithParam<CloseCase>
{
};

TEST_P(SctpChannelClose, ReachesBothClosedHandlersOnceAndLeavesTheAssociationUsable)
{
    Link link;
    Pair p = openPair(link.a, link.b, "closing", {});
    ASSERT_TRUE(p.remote);

    DataChannel& closer = GetParam().creatorCloses ? *p.local : *p.remote;
    DataChannel& other = GetParam().creatorCloses ? *p.remote : *p.local;
    Recorder& otherRecorder = GetParam().creatorCloses ? *p.remoteRecorder : *p.localRecorder;
    Recorder& closerRecorder = GetParam().creatorCloses ? *p.localRecorder : *p.remoteRecorder;

    closer.close();
    EXPECT_FALSE(closer.isOpen());
    EXPECT_FALSE(closer.send("after close"));
    ASSERT_TRUE(otherRecorder.waitClosed());
    ASSERT_TRUE(closerRecorder.waitClosed());
    EXPECT_FALSE(other.isOpen());
    EXPECT_FALSE(other.send("after close"));
    closer.close(); // a second close changes nothing

    // A later channel opens and works, and the closed handlers have not run again.
    Pair q = openPair(link.b, link.a, "after", makeInit(false, 0u));
    ASSERT_TRUE(q.remote);
    ASSERT_TRUE(q.local->send("still here"));
    ASSERT_TRUE(q.remoteRecorder->waitMessages(1));
    EXPECT_EQ(closerRecorder.closed, 1);
    EXPECT_EQ(otherRecorder.closed, 1);
    EXPECT_EQ(q.remoteRecorder->closed, 0);
}

INSTANTIATE_TEST_SUITE_P(Link, SctpChannelClose,
                         ::testing::Values(CloseCase{"CreatorCloses", true}, CloseCase{"ReceiverCloses", false}),
                         [](const ::testing::TestParamInfo<CloseCase>& param) { return param.param.name; });

TEST(SctpTransport, ClosingTheAssociationClosesEveryChannelOnBothSides)
{
    Link link;
    Pair p = openPair(link.a, link.b, "one", {});
    Pair q = openPair(link.b, link.a, "two", makeInit(false, 0u));
    ASSERT_TRUE(p.remote && q.remote);

    link.a.transport->close();
    ASSERT_TRUE(link.a.waitClosed());
    ASSERT_TRUE(link.b.waitClosed());
    for (Recorder* r : {p.localRecorder.get(), p.remoteRecorder, q.localRecorder.get(), q.remoteRecorder})
        ASSERT_TRUE(r->waitClosed());
    EXPECT_FALSE(p.local->send("x"));
    EXPECT_FALSE(q.local->send("x"));
    EXPECT_FALSE(link.a.transport->isConnected());

    // A channel asked for after the end never opens; it reports closed.
    Recorder late;
    auto c = link.a.transport->createChannel("late", {});
    late.attach(*c);
    EXPECT_FALSE(c->isOpen());
    EXPECT_FALSE(c->send("x"));
    EXPECT_EQ(link.a.closed, 1);
}

TEST(SctpTransport, ReleasedChannelNoLongerCallsItsHandlers)
{
    Link link;
    Pair p = openPair(link.a, link.b, "released", {});
    ASSERT_TRUE(p.remote);
    p.local.reset(); // its handlers go with it; the channel stays open
    ASSERT_TRUE(p.remote->send("to nobody"));
    ASSERT_TRUE(p.remote->send("to nobody either"));

    // Something else round-trips, so the messages above were handled by now.
    Pair q = openPair(link.a, link.b, "marker", {});
    ASSERT_TRUE(q.local->send("m"));
    ASSERT_TRUE(q.remoteRecorder->waitMessages(1));
    EXPECT_EQ(p.localRecorder->count(), 0u);
}

TEST(SctpTransport, GarbageFedIntoALiveAssociationIsIgnored)
{
    Link link;
    Pair p = openPair(link.a, link.b, "garbage", {});
    ASSERT_TRUE(p.remote);

    std::mt19937 rng(7);
    link.thread->invoke([&] {
        for (int i = 0; i < 300; ++i)
        {
            auto bytes = pattern(1 + rng() % 1500, static_cast<unsigned>(i));
            if (i % 3 == 0 && bytes.size() >= 12)
                bytes[0] = 0x13, bytes[1] = 0x88, bytes[2] = 0x13, bytes[3] = 0x88; // our ports
            link.b.transport->feed(bytes.data(), bytes.size());
        }
        link.b.transport->feed(nullptr, 0);
    });

    ASSERT_TRUE(p.local->send("after the garbage"));
    ASSERT_TRUE(p.remoteRecorder->waitMessages(1));
    EXPECT_TRUE(p.remote->isOpen());
}

// Under 5 % loss an unordered channel without retransmissions gives up on lost messages
// and goes on delivering new ones.
TEST(SctpTransportUnderLoss, UnorderedWithoutRetransmissionsKeepsDeliveringNewMessages)
{
    Link link;
    Pair p = openPair(link.a, link.b, "audio-like", makeInit(false, 0u));
    ASSERT_TRUE(p.remote);
    link.setLoss(0.05);

    constexpr int kMessages = 1000;
    for (int i = 0; i < kMessages; ++i)
    {
        auto m = pattern(200, static_cast<unsigned>(i));
        m[0] = 'b';
        ASSERT_TRUE(p.local->send(m.data(), m.size())) << "message " << i;
    }

    // Probes go out after the batch; the first that arrives shows nothing waits behind a loss.
    auto probeArrived = [&] {
        for (const auto& m : p.remoteRecorder->messages)
            if (!m.binary)
                return true;
        return false;
    };
    bool arrived = false;
    for (int i = 0; i < 300 && !arrived; ++i)
    {
        ASSERT_TRUE(p.local->send("probe"));
        arrived = p.remoteRecorder->signal.waitFor(probeArrived, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(arrived) << "nothing new arrived after the batch";
    EXPECT_GT(link.dropped(), 0u);

    std::size_t batch = 0;
    {
        std::lock_guard<std::mutex> lock(p.remoteRecorder->signal.mutex);
        for (const auto& m : p.remoteRecorder->messages)
            batch += m.binary ? 1 : 0;
    }
    // Lost messages were abandoned rather than retransmitted, and most got through.
    EXPECT_LT(batch, static_cast<std::size_t>(kMessages));
    EXPECT_GT(batch, static_cast<std::size_t>(kMessages) * 3 / 4);
}

TEST(SctpTransportUnderLoss, ReliableOrderedDeliversEverythingInOrder)
{
    Link link;
    Pair p = openPair(link.a, link.b, "control-like", {});
    ASSERT_TRUE(p.remote);
    link.setLoss(0.05);

    constexpr int kMessages = 500;
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(p.local->send("message " + std::to_string(i) + std::string(250, '.'))) << "message " << i;
    // The other direction at the same time, so SACKs and data share the lossy link.
    for (int i = 0; i < kMessages / 5; ++i)
        ASSERT_TRUE(p.remote->send("reply " + std::to_string(i)));

    ASSERT_TRUE(p.remoteRecorder->waitMessages(kMessages, std::chrono::seconds(90)));
    ASSERT_TRUE(p.localRecorder->waitMessages(kMessages / 5, std::chrono::seconds(90)));
    EXPECT_GT(link.dropped(), 0u);
    std::lock_guard<std::mutex> lock(p.remoteRecorder->signal.mutex);
    ASSERT_EQ(p.remoteRecorder->messages.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(p.remoteRecorder->messages[i].text(), "message " + std::to_string(i) + std::string(250, '.'));
}
