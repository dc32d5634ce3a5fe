// The DCEP wire format: the exact bytes of an OPEN, round trips, and malformed input.

#include "rtc/dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rtc::impl;

TEST(Dcep, OpenHasTheWireLayout)
{
    dcep::Open open;
    // Unordered is a separate bit OR-ed onto the channel type; after parsing, unordered() reports
    // it.
    open.channelType = dcep::kChannelRexmit | dcep::kUnorderedBit;
    open.priority = 256;
    open.reliabilityParameter = 5;
    open.label = "ab";
    open.protocol = "p";
    // With label ab and protocol p, the message is the 12-byte header that an empty Open produces,
    // then 2 + 1 bytes, 15 in all, with the label before the protocol.
    const std::vector<std::uint8_t> expected = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05,
                                                0x00, 0x02, 0x00, 0x01, 'a',  'b',  'p'};
    EXPECT_EQ(dcep::writeOpen(open), expected);
    // An ACK is a single byte.
    EXPECT_EQ(dcep::writeAck(), std::vector<std::uint8_t>{0x02});
}

TEST(Dcep, OpenRoundTripsForEveryChannelType)
{
    // Three channel types, each with and without the unordered bit 0x80.
    for (std::uint8_t type : {0x00, 0x80, 0x01, 0x81, 0x02, 0x82})
    {
        dcep::Open open;
        open.channelType = type;
        open.priority = 512;
        // Reliable types get 0, since parsing drops their parameter; the others use a value that
        // fills all 32 bits.
        open.reliabilityParameter = (type & 0x7f) ? 0xdeadbeef : 0;
        open.label = "audio-channel \xe2\x80\x94 x";
        // A 300-byte protocol needs a length beyond one byte's range, so the round trip checks
        // longer length encoding.
        open.protocol = std::string(300, 'q');
        const auto bytes = dcep::writeOpen(open);
        const auto back = dcep::parseOpen(bytes.data(), bytes.size());
        ASSERT_TRUE(back) << "type " << int(type);
        EXPECT_EQ(back->channelType, type);
        EXPECT_EQ(back->unordered(), (type & 0x80) != 0);
        EXPECT_EQ(back->priority, 512);
        EXPECT_EQ(back->reliabilityParameter, open.reliabilityParameter);
        EXPECT_EQ(back->label, open.label);
        EXPECT_EQ(back->protocol, open.protocol);
    }
}

TEST(Dcep, EmptyLabelAndProtocolAreFine)
{
    // A default Open has an empty label and protocol, gives only the 12-byte header, and parses as
    // a reliable channel.
    const auto bytes = dcep::writeOpen({});
    ASSERT_EQ(bytes.size(), 12u);
    const auto back = dcep::parseOpen(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->label, "");
    EXPECT_EQ(back->reliability(), dcep::kChannelReliable);
}

TEST(Dcep, ReliableChannelIgnoresItsParameter)
{
    const std::vector<std::uint8_t> bytes = {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
    const auto back = dcep::parseOpen(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // The channel type is reliable, so the nonzero parameter in the message is read as 0.
    EXPECT_EQ(back->reliabilityParameter, 0u);
}

TEST(Dcep, MalformedOpensAreRefused)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Each case is too short, of the wrong kind, or names lengths that the bytes after it can't
    // hold; in the last case both lengths are at their largest with a single byte present.
    const Case cases[] = {
        {"empty", {}},
        {"an ACK", {0x02}},
        {"header cut short", {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"unknown message type", {0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"unknown channel type", {0x03, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"unknown unordered type", {0x03, 0x83, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"label longer than the message", {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 'a', 'b'}},
        {"protocol longer than the message", {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 'a', 'b'}},
        {"lengths at their maximum", {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 'a'}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(dcep::parseOpen(c.bytes.data(), c.bytes.size())) << c.what;
    // A null buffer is refused even when the size claims 20 bytes.
    EXPECT_FALSE(dcep::parseOpen(nullptr, 20));
    EXPECT_TRUE(dcep::isAck(std::vector<std::uint8_t>{0x02}.data(), 1));
    // A null, empty buffer is not an ACK.
    EXPECT_FALSE(dcep::isAck(nullptr, 0));
}
