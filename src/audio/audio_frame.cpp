/*
 * Writes and reads the audio frame format: a 5-byte header carrying a little-endian sequence
 * number and a format byte, followed by the raw payload.
 */
#include "audio/audio_frame.h"

#include <cstring>

namespace quorvanta {

std::vector<std::uint8_t> buildAudioFrame(std::uint32_t seq, AudioFormat format, const std::uint8_t* payload,
                                          std::size_t length)
{
    // The frame is zero-filled, so the payload area stays zero when nothing is copied into it.
    std::vector<std::uint8_t> frame(kAudioFrameHeaderBytes + length, 0);
    frame[0] = static_cast<std::uint8_t>(seq);
    frame[1] = static_cast<std::uint8_t>(seq >> 8);
    frame[2] = static_cast<std::uint8_t>(seq >> 16);
    frame[3] = static_cast<std::uint8_t>(seq >> 24);
    frame[4] = static_cast<std::uint8_t>(format);
    if (payload != nullptr && length > 0)
        std::memcpy(frame.data() + kAudioFrameHeaderBytes, payload, length);
    return frame;
}

bool parseAudioFrame(const std::uint8_t* data, std::size_t length, AudioPacket& packet)
{
    if (data == nullptr || length < kAudioFrameHeaderBytes)
        return false;
    packet.seq = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                 (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    // The format byte is cast without a check, so byte values other than Opus and Pcm16 reach the
    // caller unchanged.
    packet.format = static_cast<AudioFormat>(data[4]);
    // The payload is everything after the header and is empty for a frame of exactly 5 bytes.
    packet.payload.assign(data + kAudioFrameHeaderBytes, data + length);
    return true;
}

} // namespace quorvanta
