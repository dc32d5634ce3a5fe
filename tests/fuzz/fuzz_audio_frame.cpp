// Audio frames from the network: parsing, reordering, Opus and PCM decoding and rate
// conversion must survive any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/audio_frame.h"
#include "audio/audio_receiver.h"

namespace {

struct Setup {
    int frameSamples;
    double remoteRate;
    double localRate;
};

constexpr Setup kSetups[] = {
    {120, 48000, 48000},
    {960, 48000, 48000},
    {120, 44100, 48000},
    {960, 48000, 44100},
};
constexpr std::size_t kSetupCount = sizeof kSetups / sizeof kSetups[0];

// Receivers are costly to build (the converters measure their start-up), so each
// setup keeps one across inputs and forgets its stream position per input.
quorvanta::AudioReceiver& receiverFor(std::size_t index)
{
    static std::unique_ptr<quorvanta::AudioReceiver> receivers[kSetupCount];
    auto& slot = receivers[index];
    if (!slot) {
        const Setup& s = kSetups[index];
        slot = std::make_unique<quorvanta::AudioReceiver>(
            s.frameSamples, 2, s.remoteRate, s.localRate, 0, [](const float* planar, int frames, int stride, int channels) {
                // Touch every delivered sample so that reads past the buffers show.
                volatile float sink = 0.0f;
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < frames; ++i)
                        sink = sink + planar[c * stride + i];
                (void)sink;
            });
    }
    return *slot;
}

} // namespace

// Layout: setup byte, depth byte, then records of [kind][length][bytes...]; kind bit 0
// sends the bytes as an RTP payload with a timestamp taken from the next four bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        quorvanta::AudioPacket packet;
        quorvanta::parseAudioFrame(data, size, packet);
    }
    if (size < 2)
        return 0;
    auto& receiver = receiverFor(data[0] % kSetupCount);
    receiver.reorder.depth = data[1] % 12;
    receiver.reorder.reset();

    std::size_t pos = 2;
    while (pos + 2 <= size) {
        const std::uint8_t kind = data[pos];
        std::size_t length = data[pos + 1];
        if (kind & 0x80)
            length *= 24; // reach PCM blocks near and past the 1200-frame limit
        pos += 2;
        if (kind & 1) {
            if (pos + 4 > size)
                break;
            const std::uint32_t timestamp = static_cast<std::uint32_t>(data[pos]) |
                                            (static_cast<std::uint32_t>(data[pos + 1]) << 8) |
                                            (static_cast<std::uint32_t>(data[pos + 2]) << 16) |
                                            (static_cast<std::uint32_t>(data[pos + 3]) << 24);
            pos += 4;
            length = std::min(length, size - pos);
            receiver.onRtpFrame(data + pos, length, timestamp);
        } else {
            length = std::min(length, size - pos);
            receiver.onFrame(data + pos, length);
        }
        pos += length;
    }
    return 0;
}
