/*
 * Tests the Opus encoder and decoder wrappers directly. For the encoder: its packet-size cap and
 * bitrate, its measured lookahead, and refusal to work after a failed creation. For the decoder:
 * its start length and its frame and block bounds. It also checks DecodeErrorCounter's
 * once-a-second reporting of undecodable packets. Rate 12345 serves as a rate the wrappers fail to
 * open.
 */
#include "audio/audio_sender.h"
#include "audio/opus_decoder_core.h"
#include "audio/opus_encoder_core.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <string>
#include <vector>

namespace quorvanta {
namespace {

TEST(OpusEncoderCore, PacketCapIsOneAndAHalfAveragePackets)
{
    struct Case {
        int frameSamples;
        int bitrate;
        std::uint64_t cap;
    };
    // Cap = 1.5 × bitrate/8 × frameSamples/48000, truncated. For 960 samples at 192000 the average
    // packet is 480 bytes, so the cap is 720; for 120 at 8000 it is 2.5, so 3.
    for (const Case c : {Case{960, 192000, 720}, Case{120, 8000, 3}, Case{120, 128000, 60}, Case{480, 64000, 120}}) {
        SCOPED_TRACE(std::to_string(c.frameSamples) + " @ " + std::to_string(c.bitrate));
        OpusEncoderCore enc(c.frameSamples, 2, 48000, c.bitrate, true);
        ASSERT_TRUE(enc.hasState());
        EXPECT_EQ(enc.bitrateActual, c.bitrate);
        EXPECT_EQ(enc.maxPacketBytes, c.cap);
    }
}

TEST(OpusEncoderCore, NoBitrateAsksForTheLibraryMaximum)
{
    // Bitrate 0 asks for the library maximum, so both the bitrate and the cap exceed the 192000
    // row.
    OpusEncoderCore enc(960, 2, 48000, 0, true);
    ASSERT_TRUE(enc.hasState());
    EXPECT_GT(enc.bitrateActual, 192000);
    EXPECT_GT(enc.maxPacketBytes, 720u);
}

TEST(OpusEncoderCore, FailedCreationLeavesAnObjectThatRefusesToEncode)
{
    OpusEncoderCore enc(120, 2, 12345, 128000, true);
    EXPECT_FALSE(enc.hasState());
    std::vector<float> in(240, 0.0f);
    std::vector<std::uint8_t> out(1500);
    // All three answer without an encoder: Encode gives OPUS_ALLOC_FAIL, SetComplexity 0 and
    // LookaheadMs 0.
    EXPECT_EQ(enc.Encode(in.data(), out.data(), 2), OPUS_ALLOC_FAIL);
    EXPECT_EQ(enc.SetComplexity(5), 0);
    EXPECT_EQ(enc.LookaheadMs(), 0.0);

    AudioSender sender(120, 2, 12345, 128000, 5, false, true);
    EXPECT_FALSE(sender.isValid());
    EXPECT_EQ(sender.encode(in.data()), nullptr);
    // A sender over a failed encoder is invalid, its encode yields null, and no sequence number is
    // used up.
    EXPECT_EQ(sender.nextSeq, 0u);
}

TEST(OpusEncoderCore, LookaheadIsMeasuredPerMode)
{
    const double lowDelay = OpusEncoderCore::MeasuredLookaheadMs(true);
    const double audio = OpusEncoderCore::MeasuredLookaheadMs(false);
    EXPECT_GT(lowDelay, 0.0);
    EXPECT_GT(audio, lowDelay); // the low-delay mode skips the speech-mode lookahead
    // A second call gives the same value, and an encoder built with true as its last argument
    // reports the low-delay figure.
    EXPECT_EQ(OpusEncoderCore::MeasuredLookaheadMs(true), lowDelay);
    OpusEncoderCore enc(120, 2, 48000, 192000, true);
    EXPECT_DOUBLE_EQ(enc.LookaheadMs(), lowDelay);
}

TEST(OpusEncoderCore, SetComplexityReportsTheLibraryResult)
{
    OpusEncoderCore enc(120, 2, 48000, 128000, true);
    EXPECT_EQ(enc.SetComplexity(5), OPUS_OK);
    // Opus complexity runs from 0 to 10, so the library refuses 42.
    EXPECT_EQ(enc.SetComplexity(42), OPUS_BAD_ARG);
}

TEST(OpusDecoderCore, FailedCreationRefusesToDecode)
{
    OpusDecoderCore dec(120, 2, 12345, 48000, 48000);
    EXPECT_FALSE(dec.hasState());
    const std::uint8_t packet[] = {0xF8, 0xFF, 0xFE};
    std::vector<float> out(2 * 1200);
    EXPECT_EQ(dec.Decode(packet, sizeof packet, out.data(), 1200), OPUS_ALLOC_FAIL);
}

TEST(OpusDecoderCore, StartLengthIsZeroOnlyForEqualRates)
{
    // The last two arguments are the rates converted between; only equal rates hold nothing back
    // at the start.
    OpusDecoderCore same(120, 2, 48000, 48000, 48000);
    EXPECT_EQ(same.GetLenBeforeStart(), 0);
    OpusDecoderCore up(120, 2, 48000, 44100, 48000);
    EXPECT_GT(up.GetLenBeforeStart(), 0);
    OpusDecoderCore down(960, 1, 48000, 48000, 44100);
    EXPECT_GT(down.GetLenBeforeStart(), 0);
}

TEST(OpusDecoderCore, FrameSizeAboveItsBufferIsBounded)
{
    // A 2880-sample packet would not fit the decoder's 960-frame buffer.
    OpusEncoderCore enc(2880, 2, 48000, 128000, false);
    ASSERT_TRUE(enc.hasState());
    std::vector<float> in(2 * 2880, 0.25f);
    std::vector<std::uint8_t> packet(enc.maxPacketBytes + 16);
    const int n = enc.Encode(in.data(), packet.data(), 2);
    ASSERT_GT(n, 0);
    OpusDecoderCore dec(960, 2, 48000, 48000, 48000);
    std::vector<float> out(2 * 4000);
    // The call offers 4000 frames, yet the decoder's own 960-frame limit still refuses the
    // 2880-sample packet with a negative result.
    EXPECT_LT(dec.Decode(packet.data(), static_cast<std::size_t>(n), out.data(), 4000, 4000), 0);
}

TEST(OpusDecoderCore, ResamplePlanarRejectsBlocksOutsideItsRange)
{
    OpusDecoderCore dec(120, 2, 48000, 44100, 48000);
    std::vector<float> in(2 * 1300, 0.0f), out(2 * 1300, 0.0f);
    // Block length must be 1 to 1200 frames, so 0 and 1201 return 0. At equal rates, 1200 frames
    // pass through unchanged, with channel 1 starting 1300 values in, at the stride given.
    EXPECT_EQ(dec.ResamplePlanar(in.data(), 0, 1300, out.data(), 1300), 0);
    EXPECT_EQ(dec.ResamplePlanar(in.data(), 1201, 1300, out.data(), 1300), 0);
    OpusDecoderCore same(120, 2, 48000, 48000, 48000);
    in[5] = 0.5f;
    in[1300 + 5] = -0.5f;
    ASSERT_EQ(same.ResamplePlanar(in.data(), 1200, 1300, out.data(), 1300), 1200);
    EXPECT_EQ(out[5], 0.5f);
    EXPECT_EQ(out[1300 + 5], -0.5f);
}

} // namespace
} // namespace quorvanta

namespace quorvanta {
namespace {

// Undecodable packets are said at most once a second: the first at once, then the count since
// the last line with the first packet a second or more after it; what is left is said at the end.
TEST(DecodeErrorCounter, SaysTheCountSinceTheLastLineAtMostOnceASecond)
{
    struct Step {
        double atMs;
        int says; // 0: counted, not said
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        int unsaidAtEnd;
    };
    // Flood trace: 0 ms says 1; 2.5, 5 and 999 are counted; 1000 is a second on, so it says those
    // 3 plus itself, 4. Then 1001 is counted, 2000.5 is a second after 1000 and says 2, and 2001
    // is left for takeUnsaid.
    const Case cases[] = {
        {"oneIsSaidAtOnce", {{0, 1}}, 0},
        {"aFloodIsSaidOnceASecond",
         {{0, 1}, {2.5, 0}, {5, 0}, {999, 0}, {1000, 4}, {1001, 0}, {2000.5, 2}, {2001, 0}},
         1},
        {"aLoneOneAfterAQuietSpellIsSaidAtOnce", {{0, 1}, {5000, 1}, {5000.1, 0}}, 1},
        {"theClockGoingBackSaysAtOnce", {{100, 1}, {50, 1}}, 0},
        {"theFirstAtTimeZeroStillCounts", {{0, 1}, {0, 0}, {0, 0}, {1000, 3}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DecodeErrorCounter counter;
        for (const auto& s : c.steps)
            EXPECT_EQ(counter.note(static_cast<std::int64_t>(s.atMs * 1e6) + 1'000'000'000), s.says)
                << "at " << s.atMs << " ms";
        EXPECT_EQ(counter.takeUnsaid(), c.unsaidAtEnd);
        // takeUnsaid empties the count, so a second call gives 0.
        EXPECT_EQ(counter.takeUnsaid(), 0);
    }
}

// A flood of garbage into one decoder writes a line a second, not one a packet.
TEST(OpusDecoderCore, AFloodOfUndecodablePacketsWritesALineASecond)
{
    OpusDecoderCore dec(120, 2, 48000, 48000, 48000);
    std::vector<float> out(2400);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; ++i)
        EXPECT_LT(dec.Decode(garbage, sizeof garbage, out.data(), 1200), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The test relies on the 2000 decodes ending within a second of the first, so that first error
    // is the only line written; -4 is libopus's OPUS_INVALID_PACKET.
    EXPECT_EQ(said, "[opus-decoder] error while decoding (errcode -4)\n");
}

} // namespace
} // namespace quorvanta
