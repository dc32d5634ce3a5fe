/*
 * Checks the audio frame codec: buildAudioFrame writes a 4-byte little-endian sequence number,
 * then one format byte, then the payload. parseAudioFrame reads that layout back from any non-null
 * input of five bytes or more. seqBefore orders sequence numbers across the 32-bit wrap. Most
 * cases are table rows run under SCOPED_TRACE, so a failure names its row.
 */
#include "audio/audio_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is given apart from the payload, so a row can pass more bytes than the payload holds
// (null payload, length 3, which writes zeros) or fewer (length 0 with two payload bytes).
struct BuildCase {
    const char* name;
    std::uint32_t seq;
    AudioFormat format;
    Bytes payload;
    bool nullPayload;
    std::size_t length;
    Bytes expected;
};

TEST(AudioFrame, BuildWritesLittleEndianHeaderThenPayload)
{
    // First row: 258 is 0x00000102, written low byte first as 02 01 00 00, then 1 for Pcm16, then
    // the three payload bytes; Opus is written as 0.
    const BuildCase cases[] = {
        {"seq 258 pcm 3 bytes", 258, AudioFormat::Pcm16, {0xAA, 0xBB, 0xCC}, false, 3,
         {0x02, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC}},
        {"largest seq, opus", 0xFFFFFFFFu, AudioFormat::Opus, {0x7F}, false, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x7F}},
        {"byte order", 0x04030201u, AudioFormat::Opus, {}, false, 0, {0x01, 0x02, 0x03, 0x04, 0x00}},
        {"unknown format passes", 9, static_cast<AudioFormat>(7), {0x01}, false, 1, {9, 0, 0, 0, 7, 0x01}},
        {"null payload, no length", 1, AudioFormat::Opus, {}, true, 0, {1, 0, 0, 0, 0}},
        {"null payload leaves zeros", 1, AudioFormat::Pcm16, {}, true, 3, {1, 0, 0, 0, 1, 0, 0, 0}},
        {"length 0 copies nothing", 5, AudioFormat::Opus, {0x11, 0x22}, false, 0, {5, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = buildAudioFrame(c.seq, c.format, c.nullPayload ? nullptr : c.payload.data(), c.length);
        EXPECT_EQ(frame, c.expected);
    }
}

struct ParseCase {
    const char* name;
    Bytes data;
    bool ok;
    std::uint32_t seq;
    std::uint8_t format;
    Bytes payload;
};

TEST(AudioFrame, ParseAcceptsFiveBytesOrMoreAndKeepsFormatByte)
{
    const ParseCase cases[] = {
        {"empty", {}, false, 0, 0, {}},
        {"four bytes", {1, 2, 3, 4}, false, 0, 0, {}},
        {"header only", {0x02, 0x01, 0, 0, 1}, true, 258, 1, {}},
        {"format 7 unchanged", {1, 0, 0, 0, 7, 0xEE}, true, 1, 7, {0xEE}},
        {"high bytes", {0x78, 0x56, 0x34, 0x12, 0, 1, 2, 3}, true, 0x12345678u, 0, {1, 2, 3}},
        {"largest seq", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu, 0xFF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet starts with values no row expects, so a failed parse can be shown to have
        // left every field alone.
        AudioPacket packet;
        packet.seq = 77;
        packet.format = AudioFormat::Pcm16;
        packet.payload = {9, 9};
        EXPECT_EQ(parseAudioFrame(c.data.data(), c.data.size(), packet), c.ok);
        if (c.ok) {
            EXPECT_EQ(packet.seq, c.seq);
            // Compared as a raw byte so that unknown formats such as 7 or 0xFF can be checked
            // unchanged.
            EXPECT_EQ(static_cast<std::uint8_t>(packet.format), c.format);
            EXPECT_EQ(packet.payload, c.payload);
        } else {
            // A failed parse leaves the packet as it was.
            EXPECT_EQ(packet.seq, 77u);
            EXPECT_EQ(packet.format, AudioFormat::Pcm16);
            EXPECT_EQ(packet.payload, (Bytes{9, 9}));
        }
    }
}

TEST(AudioFrame, ParseOfNullPointerFails)
{
    AudioPacket packet;
    EXPECT_FALSE(parseAudioFrame(nullptr, 10, packet));
}

TEST(AudioFrame, BuildAndParseRoundTrip)
{
    // Byte i is i*31+7 truncated to 8 bits, so a shifted or dropped byte breaks the comparison;
    // the sequence numbers cross byte boundaries and the top bit.
    Bytes payload(1500);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (std::uint32_t seq : {0u, 1u, 255u, 256u, 65536u, 0x80000000u, 0xFFFFFFFEu}) {
        const Bytes frame = buildAudioFrame(seq, AudioFormat::Pcm16, payload.data(), payload.size());
        AudioPacket packet;
        ASSERT_TRUE(parseAudioFrame(frame.data(), frame.size(), packet));
        EXPECT_EQ(packet.seq, seq);
        EXPECT_EQ(packet.format, AudioFormat::Pcm16);
        EXPECT_EQ(packet.payload, payload);
    }
}

TEST(AudioFrame, SerialOrderWraps)
{
    struct Case {
        std::uint32_t a, b;
        bool before;
    };
    // a is before b when b minus a, taken mod 2^32, lies in 1..0x7FFFFFFF. From 10 to 0x80000009
    // the difference is 0x7FFFFFFF (before), to 0x8000000B it is 0x80000001 (not), and from
    // 0xFFFFFFFF to 0 it is 1 (before).
    const Case cases[] = {
        {1, 2, true},           {2, 1, false},          {5, 5, false},
        {0xFFFFFFFFu, 0, true}, {0, 0xFFFFFFFFu, false}, {0x7FFFFFFEu, 0xFFFFFFFFu, false},
        {0xFFFFFFF0u, 10, true}, {10, 0x80000009u, true}, {10, 0x8000000Bu, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seqBefore(c.a, c.b), c.before) << c.a << " before " << c.b;
}

} // namespace
} // namespace quorvanta
