#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace quorvanta {

// Payload format byte of an audio frame. Other byte values travel through framing
// unchanged; receivers ignore them.
enum class AudioFormat : std::uint8_t {
    Opus = 0,
    Pcm16 = 1,
};

// One sequenced audio frame. Moved, not copied, through the reorder buffer.
struct AudioPacket {
    std::uint32_t seq = 0;
    AudioFormat format = AudioFormat::Opus;
    std::vector<std::uint8_t> payload;
};

// Header: 4-byte little-endian sequence number, 1-byte format, then the payload.
constexpr std::size_t kAudioFrameHeaderBytes = 5;

// A null payload or a length of 0 copies nothing; a null payload with a non-zero
// length leaves that many zero bytes.
std::vector<std::uint8_t> buildAudioFrame(std::uint32_t seq, AudioFormat format, const std::uint8_t* payload,
                                          std::size_t length);

// False (packet untouched) for a null pointer or fewer than 5 bytes.
bool parseAudioFrame(const std::uint8_t* data, std::size_t length, AudioPacket& packet);

// True when a comes before b in 32-bit serial order, so numbers may wrap anywhere.
constexpr bool seqBefore(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) < 0;
}

// Puts one incoming stream back into sequence order. No lock: the owner serialises
// push, reset and writes of depth.
class PacketReorderBuffer {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void(const AudioPacket&)>;

    // Late packets in a row after which the stream is followed from the late position.
    static constexpr std::int32_t kResyncLateRun = 64;

    PacketReorderBuffer(int depth, Callback callback);

    // Delivers every packet that becomes deliverable before it returns.
    void push(AudioPacket packet);
    void drain();
    void reset();

    std::int32_t depth = 0; // packets that may wait for a missing one; owner writes max(v, 0)
    Callback onPacket;
    std::map<std::uint32_t, Clock::time_point> arrivalTimes;
    double avgHoldMs = 0.0;
    bool started = false;
    std::uint32_t nextSeq = 0;
    std::map<std::uint32_t, AudioPacket> pending;
    std::int32_t lateRun = 0;

private:
    void store(AudioPacket&& packet);
    std::uint32_t earliestPending() const;
};

} // namespace quorvanta
