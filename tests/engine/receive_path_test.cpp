// The receive path as the engine runs it: a member's packets through the link's receiver into its
// ring (concealment of a lost packet written as such), read in host blocks on a steady clock. A
// lost packet costs its own length once: no splice, no refill, and every other sample in its place.

#include "AudioRing.h"
#include "audio/audio_receiver.h"
#include "audio/audio_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

std::int64_t simulatedNs = 0; // the stream's clock, which the receiver reads
std::int64_t simulatedClock()
{
    return simulatedNs;
}

using quorvanta::AudioReceiver;
using quorvanta::AudioSender;

struct PathCase
{
    const char* label;
    int packet;    // frames per packet
    bool lossless; // PCM on the data channel; otherwise Opus
    bool track;    // the RTP payload path (target 20 ms), else the data channel (10 ms)
    std::vector<int> lost;
};

class ReceivePath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(ReceivePath, ALostPacketCostsItsLengthOnceWithoutSpliceOrRefill)
{
    const auto& c = GetParam();
    constexpr int kRead = 128;
    constexpr double kRate = 48000.0;
    constexpr int kPackets = 1600;
    AudioRing ring;
    ring.prepare(96000);
    ring.targetFrames = c.track ? 960 : 480;
    ring.arrivalQuantumFrames = c.track ? 960 : 120;
    ring.priming = true;
    ring.refillAfterFrames = 48000;
    std::int64_t arrivedNs = 0;
    std::int64_t written = 0;
    AudioReceiver receiver(c.lossless ? 120 : c.packet, 2, kRate, kRate, 0,
                           [&](const float* samples, int frames, int stride, int)
                           {
                               const float* in[] = {samples, samples + stride};
                               if (AudioReceiver::deliveringConcealment())
                                   ring.writeConcealed(in, 2, frames);
                               else
                               {
                                   ring.noteArrival(arrivedNs, frames);
                                   ring.write(in, 2, frames);
                               }
                               written += frames;
                           });
    receiver.clockNs = &simulatedClock;
    AudioSender sender(c.packet, 2, 48000, 128000, 5, c.lossless, true);

    // A ramp that 16-bit PCM carries exactly (negative samples scale by a power of two): every
    // sample tells where it stood.
    const auto valueAt = [](std::int64_t i) { return -static_cast<float>(i % 16384 + 1) / 32768.0f; };
    std::vector<float> heard;
    std::vector<float> planar(static_cast<std::size_t>(2 * c.packet)), left(kRead), right(kRead);
    float* out[] = {left.data(), right.data()};
    int sent = 0;
    int underrunAfterPriming = -1;
    for (std::int64_t m = 1; sent < kPackets; ++m)
    {
        const auto now = static_cast<std::int64_t>(static_cast<double>(m * kRead) * 1.0e9 / kRate);
        // Packets leave as their frames are captured, a millisecond on the way.
        while (static_cast<double>((sent + 1) * c.packet) * 1.0e9 / kRate + 1.0e6 <= static_cast<double>(now))
        {
            for (int i = 0; i < c.packet; ++i)
                planar[static_cast<std::size_t>(i)] = planar[static_cast<std::size_t>(c.packet + i)] =
                    valueAt(std::int64_t{sent} * c.packet + i);
            const auto* frame = sender.encode(planar.data());
            ASSERT_NE(frame, nullptr);
            arrivedNs = now;
            simulatedNs = now;
            if (std::find(c.lost.begin(), c.lost.end(), sent) == c.lost.end())
            {
                if (c.track)
                    receiver.onRtpFrame(sender.lastOpusPayload().data(), sender.lastOpusPayload().size(),
                                        static_cast<std::uint32_t>(sent * c.packet));
                else
                    receiver.onFrame(frame->data(), frame->size());
            }
            ++sent;
        }
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        if (ring.startRead(kRead, now))
        {
            ring.readPlain(out, 2, kRead);
            if (underrunAfterPriming < 0)
                underrunAfterPriming = ring.underrunFrames;
            heard.insert(heard.end(), left.begin(), left.end());
        }
    }
    const int lostFrames = static_cast<int>(c.lost.size()) * c.packet;
    EXPECT_EQ(ring.splices, 0) << "no splice, no refill";
    EXPECT_EQ(ring.trimmedFrames, 0);
    EXPECT_EQ(written, std::int64_t{kPackets} * c.packet) << "every packet's length, once";
    // What the reads lacked and the concealment played make the lost packets' length, no more
    // (within the phase of a read, where the ring stood when the hole began).
    EXPECT_LE(ring.underrunFrames - std::max(underrunAfterPriming, 0), lostFrames + (c.track ? kRead : 0));
    if (c.lossless)
    {
        // Every sample but the lost packets' plays in its own place.
        std::size_t first = 0;
        while (first < heard.size() && heard[first] == 0.0f)
            ++first;
        ASSERT_LT(first, heard.size());
        const auto offset = static_cast<std::int64_t>(std::lround(-heard[first] * 32768.0f)) - 1;
        int misplaced = 0;
        for (std::size_t j = first; j < heard.size(); ++j)
            misplaced += heard[j] != valueAt(static_cast<std::int64_t>(j - first) + offset) ? 1 : 0;
        EXPECT_EQ(misplaced, lostFrames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceivePath,
    ::testing::Values(PathCase{"dataChannelOpusOneLost", 120, false, false, {700}},
                      PathCase{"dataChannelOpusFiveLostApart", 120, false, false, {300, 555, 800, 1100, 1400}},
                      PathCase{"losslessOneLost", 128, true, false, {700}},
                      PathCase{"losslessTwoInARow", 128, true, false, {700, 701}},
                      PathCase{"trackOneLost", 960, false, true, {60}},
                      PathCase{"nothingLost", 120, false, false, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace
