#include "audio/audio_sender.h"
#include "audio/opus_decoder_core.h"
#include "audio/opus_encoder_core.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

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
    EXPECT_EQ(enc.Encode(in.data(), out.data(), 2), OPUS_ALLOC_FAIL);
    EXPECT_EQ(enc.SetComplexity(5), 0);
    EXPECT_EQ(enc.LookaheadMs(), 0.0);

    AudioSender sender(120, 2, 12345, 128000, 5, false, true);
    EXPECT_FALSE(sender.isValid());
    EXPECT_EQ(sender.encode(in.data()), nullptr);
    EXPECT_EQ(sender.nextSeq, 0u);
}

TEST(OpusEncoderCore, LookaheadIsMeasuredPerMode)
{
    const double lowDelay = OpusEncoderCore::MeasuredLookaheadMs(true);
    const double audio = OpusEncoderCore::MeasuredLookaheadMs(false);
    EXPECT_GT(lowDelay, 0.0);
    EXPECT_GT(audio, lowDelay); // the low-delay mode skips the speech-mode lookahead
    EXPECT_EQ(OpusEncoderCore::MeasuredLookaheadMs(true), lowDelay);
    OpusEncoderCore enc(120, 2, 48000, 192000, true);
    EXPECT_DOUBLE_EQ(enc.LookaheadMs(), lowDelay);
}

TEST(OpusEncoderCore, SetComplexityReportsTheLibraryResult)
{
    OpusEncoderCore enc(120, 2, 48000, 128000, true);
    EXPECT_EQ(enc.SetComplexity(5), OPUS_OK);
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
    EXPECT_LT(dec.Decode(packet.data(), static_cast<std::size_t>(n), out.data(), 4000, 4000), 0);
}

TEST(OpusDecoderCore, ResamplePlanarRejectsBlocksOutsideItsRange)
{
    OpusDecoderCore dec(120, 2, 48000, 44100, 48000);
    std::vector<float> in(2 * 1300, 0.0f), out(2 * 1300, 0.0f);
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
