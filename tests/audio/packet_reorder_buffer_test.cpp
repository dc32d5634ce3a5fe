/*
 * Tests PacketReorderBuffer, which takes packets through push and hands them to its callback in
 * serial sequence order. Up to depth packets may wait for a missing number, and one more gives the
 * gap up. Late numbers and copies of delivered ones are dropped, and 64 late packets in a row
 * resynchronise to the newest. Rows are In lists; packetOf turns each into an Opus packet whose
 * single payload byte is its tag, and Recorder keeps each delivered number with that byte. Tests
 * also read and set the buffer's fields directly.
 */
#include "audio/audio_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvanta {
namespace {

// A packet in a case: its number and a tag byte carried in the payload, so a test
// can tell which copy of a number came out.
struct In {
    std::uint32_t seq;
    std::uint8_t tag = 0;
};
using Seq = std::vector<In>;

// count consecutive numbers from first, all with one tag.
Seq range(std::uint32_t first, std::uint32_t count, std::uint8_t tag = 0)
{
    Seq out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back({first + i, tag});
    return out;
}

Seq join(std::initializer_list<Seq> parts)
{
    Seq out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Recorder {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> delivered;
    PacketReorderBuffer::Callback callback()
    {
        // A packet with no payload is recorded with tag 0.
        return [this](const AudioPacket& p) { delivered.emplace_back(p.seq, p.payload.empty() ? 0 : p.payload[0]); };
    }
};

AudioPacket packetOf(const In& in)
{
    AudioPacket p;
    p.seq = in.seq;
    p.format = AudioFormat::Opus;
    p.payload = {in.tag};
    return p;
}

struct ReorderCase {
    std::string name;
    int depth;
    Seq pushed;
    Seq expected;
    // How many packets are still waiting in pending after all pushes.
    std::size_t waitingAfter;
};

std::vector<ReorderCase> reorderCases()
{
    // At depth 0, the next packet skips any gap, and any number before the position, late or a
    // copy, is dropped. At depth d, d packets may wait, and the one after that gives the gap up.
    // It delivers the serially earliest waiting packet and what follows it, then waits again at
    // the next gap: in the second-gap row, 3 goes out while 5 and 6 wait for 4. A number pushed
    // twice while waiting keeps the later copy.
    return {
        // depth 0: nothing waits
        {"d0 in order", 0, range(1, 5), range(1, 5), 0},
        {"d0 wraps without gap skip", 0, {{0xFFFFFFFFu}, {0}, {1}}, {{0xFFFFFFFFu}, {0}, {1}}, 0},
        {"d0 gap given up at once, late dropped", 0, {{5}, {7}, {6}}, {{5}, {7}}, 0},
        {"d0 copy of delivered dropped", 0, {{5}, {5, 1}, {6}}, {{5}, {6}}, 0},
        {"d0 gap across the wrap", 0, {{0xFFFFFFFEu}, {1}, {0xFFFFFFFFu}, {0}, {2}}, {{0xFFFFFFFEu}, {1}, {2}}, 0},
        // depth 2
        {"d2 gap filled", 2, {{5}, {7}, {8}, {6}}, {{5}, {6}, {7}, {8}}, 0},
        {"d2 gap given up on third waiting", 2, {{5}, {7}, {8}, {9}}, {{5}, {7}, {8}, {9}}, 0},
        {"d2 gap filled across the wrap", 2, {{0xFFFFFFFEu}, {0}, {0xFFFFFFFFu}}, {{0xFFFFFFFEu}, {0xFFFFFFFFu}, {0}},
         0},
        // Waiting 0xFFFFFFFF, 0, 1: the earliest is not the smallest key.
        {"d2 skip picks serial earliest across wrap", 2, {{0xFFFFFFFDu}, {0xFFFFFFFFu}, {0}, {1}},
         {{0xFFFFFFFDu}, {0xFFFFFFFFu}, {0}, {1}}, 0},
        {"d2 waiting number replaced", 2, {{5}, {7, 1}, {7, 2}, {6}}, {{5}, {6}, {7, 2}}, 0},
        {"d2 copy of delivered dropped", 2, {{5}, {6}, {5, 9}, {7}}, {{5}, {6}, {7}}, 0},
        {"d2 packets still waiting", 2, {{5}, {7}, {8}}, {{5}}, 2},
        {"d2 skip with a second gap waits again", 2, {{1}, {3}, {5}, {6}}, {{1}, {3}}, 2},
        // depth 10
        {"d10 ten wait, then the gap fills", 10, join({{{1}}, range(3, 10), {{2}}}), range(1, 12), 0},
        {"d10 eleventh gives the gap up", 10, join({{{1}}, range(3, 11)}), join({{{1}}, range(3, 11)}), 0},
        {"d10 reversed burst", 10, {{1}, {6}, {5}, {4}, {3}, {2}}, range(1, 6), 0},
        {"d10 wrap inside the window", 10,
         {{0xFFFFFFFCu}, {1}, {0xFFFFFFFEu}, {0}, {0xFFFFFFFFu}, {0xFFFFFFFDu}},
         join({range(0xFFFFFFFCu, 4), range(0, 2)}), 0},
        {"d10 duplicate waiting replaced", 10, {{1}, {3, 1}, {4}, {3, 2}, {2}}, {{1}, {2}, {3, 2}, {4}}, 0},
    };
}

TEST(PacketReorderBuffer, DeliversInSerialOrderWithinDepth)
{
    for (const auto& c : reorderCases()) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        PacketReorderBuffer buffer(c.depth, rec.callback());
        for (const auto& in : c.pushed)
            buffer.push(packetOf(in));
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected;
        for (const auto& e : c.expected)
            expected.emplace_back(e.seq, e.tag);
        // The number still waiting is checked exactly, and pending never exceeds depth.
        EXPECT_EQ(rec.delivered, expected);
        EXPECT_EQ(buffer.pending.size(), c.waitingAfter);
        EXPECT_LE(buffer.pending.size(), static_cast<std::size_t>(c.depth));
    }
}

struct ResyncCase {
    const char* name;
    int depth;
};

TEST(PacketReorderBuffer, SixtyFourthLatePacketResynchronises)
{
    for (const ResyncCase c : {ResyncCase{"d0", 0}, ResyncCase{"d2", 2}, ResyncCase{"d10", 10}}) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        PacketReorderBuffer buffer(c.depth, rec.callback());
        // 1000 sets the position, so numbers 1 to 63 all come before it.
        buffer.push(packetOf({1000}));
        if (c.depth > 0)
            buffer.push(packetOf({1002})); // waits for 1001, then is thrown away by the resync
        for (std::uint32_t s = 1; s <= 63; ++s)
            buffer.push(packetOf({s}));
        ASSERT_EQ(rec.delivered.size(), 1u) << "63 late packets in a row are dropped";
        EXPECT_EQ(buffer.lateRun, 63);

        // The 64th late packet resynchronises: delivery restarts from 64, so 65 follows, nextSeq
        // is 66 and lateRun is back to 0.
        buffer.push(packetOf({64}));
        buffer.push(packetOf({65}));
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {{1000, 0}, {64, 0}, {65, 0}};
        EXPECT_EQ(rec.delivered, expected);
        EXPECT_EQ(buffer.nextSeq, 66u);
        EXPECT_EQ(buffer.lateRun, 0);
        EXPECT_TRUE(buffer.pending.empty());
        EXPECT_TRUE(buffer.arrivalTimes.empty()) << "the dropped packet's arrival time stays behind";
    }
}

TEST(PacketReorderBuffer, InOrderPacketRestartsTheLateCount)
{
    Recorder rec;
    PacketReorderBuffer buffer(0, rec.callback());
    buffer.push(packetOf({1000}));
    for (std::uint32_t s = 1; s <= 40; ++s)
        buffer.push(packetOf({s}));
    // 1001 arrives in order after 40 late ones and restarts the count, so 63 more late packets are
    // dropped and only the 64th resynchronises.
    buffer.push(packetOf({1001}));
    for (std::uint32_t s = 1; s <= 63; ++s)
        buffer.push(packetOf({s}));
    EXPECT_EQ(rec.delivered.size(), 2u);
    buffer.push(packetOf({64}));
    ASSERT_EQ(rec.delivered.size(), 3u);
    EXPECT_EQ(rec.delivered.back().first, 64u);
}

TEST(PacketReorderBuffer, CopiesOfDeliveredPacketsCountTowardResync)
{
    Recorder rec;
    PacketReorderBuffer buffer(0, rec.callback());
    buffer.push(packetOf({7}));
    // Copies of the delivered 7 count as late too: 63 are dropped, and the 64th resynchronises and
    // is delivered with its tag 2.
    for (int i = 0; i < 63; ++i)
        buffer.push(packetOf({7, 1}));
    EXPECT_EQ(rec.delivered.size(), 1u);
    buffer.push(packetOf({7, 2}));
    ASSERT_EQ(rec.delivered.size(), 2u);
    EXPECT_EQ(rec.delivered.back(), std::make_pair(7u, std::uint8_t{2}));
}

TEST(PacketReorderBuffer, ResetForgetsPositionWaitingPacketsAndHold)
{
    for (int depth : {0, 2, 10}) {
        SCOPED_TRACE(depth);
        Recorder rec;
        PacketReorderBuffer buffer(depth, rec.callback());
        buffer.push(packetOf({100}));
        buffer.push(packetOf({101}));
        buffer.push(packetOf({103})); // waits at depth > 0
        buffer.avgHoldMs = 3.0;
        buffer.reset();
        EXPECT_FALSE(buffer.started);
        EXPECT_EQ(buffer.nextSeq, 0u);
        EXPECT_TRUE(buffer.pending.empty());
        EXPECT_TRUE(buffer.arrivalTimes.empty());
        EXPECT_EQ(buffer.avgHoldMs, 0.0);
        EXPECT_EQ(buffer.depth, depth);

        rec.delivered.clear();
        // Starting afresh, the first push sets the position whatever its number.
        buffer.push(packetOf({5})); // far before the old position, yet delivered at once
        buffer.push(packetOf({6}));
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {{5, 0}, {6, 0}};
        EXPECT_EQ(rec.delivered, expected);
        EXPECT_LT(buffer.avgHoldMs, 1.0);
    }
}

TEST(PacketReorderBuffer, NegativeDepthMeansZero)
{
    Recorder rec;
    PacketReorderBuffer buffer(-3, rec.callback());
    // A negative depth is clamped to 0, so 3 skips the gap to 2 at once.
    EXPECT_EQ(buffer.depth, 0);
    buffer.push(packetOf({1}));
    buffer.push(packetOf({3}));
    EXPECT_EQ(rec.delivered.size(), 2u);
}

TEST(PacketReorderBuffer, DepthLoweredWhilePacketsWaitGivesTheGapUp)
{
    Recorder rec;
    PacketReorderBuffer buffer(10, rec.callback());
    buffer.push(packetOf({1}));
    for (std::uint32_t s = 3; s <= 7; ++s)
        buffer.push(packetOf({s}));
    EXPECT_EQ(rec.delivered.size(), 1u);
    // Lowering depth to 0 while five packets wait makes the next push give the gap up and release
    // 3 to 8 in order.
    buffer.depth = 0;
    buffer.push(packetOf({8}));
    std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {{1, 0}, {3, 0}, {4, 0}, {5, 0},
                                                                    {6, 0}, {7, 0}, {8, 0}};
    EXPECT_EQ(rec.delivered, expected);
}

TEST(PacketReorderBuffer, HoldAverageMovesByOneTwentiethOfEachHold)
{
    Recorder rec;
    PacketReorderBuffer buffer(1, rec.callback());
    buffer.push(packetOf({2}));
    EXPECT_LT(buffer.avgHoldMs, 1.0); // delivered at once
    buffer.avgHoldMs = 0.0;

    // Packet 4 waits for 3; back-date its arrival by 10 ms instead of sleeping.
    buffer.push(packetOf({4}));
    ASSERT_EQ(buffer.arrivalTimes.count(4), 1u);
    // Arrival times are kept per sequence number until that packet is delivered, which is why the
    // map is empty again below.
    buffer.arrivalTimes[4] -= std::chrono::milliseconds(10);
    buffer.push(packetOf({3}));
    ASSERT_EQ(rec.delivered.size(), 3u);
    // 3 is held about 0 ms, 4 at least 10 ms: the average is about 0.05 * 10.
    EXPECT_GE(buffer.avgHoldMs, 0.5);
    EXPECT_LT(buffer.avgHoldMs, 2.0);
    EXPECT_TRUE(buffer.arrivalTimes.empty());

    // A steady 10 ms hold pulls the average toward 10.
    for (std::uint32_t s = 5; s < 400; s += 2) {
        // Each pass pushes s+1 first so that it waits, back-dates it 20 ms, then pushes s, which
        // releases s and then s+1: one hold near 0 ms and one near 20 ms. Per pair the average a
        // becomes 0.95² a + 1, settling near 10.26 after the long hold and 9.74 after the short
        // one.
        buffer.push(packetOf({s + 1}));
        buffer.arrivalTimes[s + 1] -= std::chrono::milliseconds(20);
        buffer.push(packetOf({s}));
    }
    // Alternating holds of ~0 and >= 20 ms settle at about 10 ms.
    EXPECT_GT(buffer.avgHoldMs, 9.0);
    EXPECT_LT(buffer.avgHoldMs, 15.0);
}

TEST(PacketReorderBuffer, DestructionDiscardsWaitingPackets)
{
    Recorder rec;
    {
        PacketReorderBuffer buffer(4, rec.callback());
        buffer.push(packetOf({1}));
        buffer.push(packetOf({3}));
        buffer.push(packetOf({4}));
    }
    // Packets 3 and 4 were still waiting for 2 when the buffer was destroyed, so the callback
    // never saw them.
    EXPECT_EQ(rec.delivered.size(), 1u);
}

} // namespace
} // namespace quorvanta
