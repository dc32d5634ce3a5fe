/*
 * Holds audio packets that arrive out of order, keyed by sequence number, and hands them to the
 * callback strictly in sequence. When more than depth packets wait, the gap before the earliest
 * one is given up. The buffer also keeps a smoothed figure for the time each packet spent held.
 */
#include "audio/audio_frame.h"

#include <algorithm>

namespace quorvanta {

namespace {
constexpr double kHoldSmoothing = 0.05;
}

PacketReorderBuffer::PacketReorderBuffer(int depthIn, Callback callback)
    : depth(std::max(depthIn, 0)), onPacket(std::move(callback))
{
}

void PacketReorderBuffer::store(AudioPacket&& packet)
{
    const std::uint32_t seq = packet.seq;
    arrivalTimes[seq] = Clock::now();
    // A duplicate sequence number replaces the held packet and restarts its timing.
    pending[seq] = std::move(packet);
}

std::uint32_t PacketReorderBuffer::earliestPending() const
{
    // Keys are ordered numerically; across a wrap a larger key can be earlier.
    std::uint32_t earliest = pending.begin()->first;
    for (const auto& entry : pending)
        if (seqBefore(entry.first, earliest))
            earliest = entry.first;
    return earliest;
}

void PacketReorderBuffer::push(AudioPacket packet)
{
    if (!started) {
        started = true;
        nextSeq = packet.seq;
    } else if (seqBefore(packet.seq, nextSeq)) {
        // Late packets are dropped until kResyncLateRun of them arrive in a row.
        if (++lateRun < kResyncLateRun)
            return;
        // The sender restarted far below us: follow it from here.
        lateRun = 0;
        pending.clear();
        arrivalTimes.clear(); // the packets they timed are gone with pending
        nextSeq = packet.seq;
        store(std::move(packet));
        drain();
        return;
    }

    lateRun = 0;
    store(std::move(packet));
    drain();

    // With depth 0, nextSeq 10 and packet 12 arriving, one packet waits, so nextSeq jumps to 12,
    // packet 12 is delivered and nextSeq becomes 13.
    if (pending.size() > static_cast<std::size_t>(std::max(depth, 0))) {
        nextSeq = earliestPending();
        for (auto it = arrivalTimes.begin(); it != arrivalTimes.end();) {
            if (seqBefore(it->first, nextSeq))
                it = arrivalTimes.erase(it);
            else
                ++it;
        }
        drain();
    }
}

void PacketReorderBuffer::drain()
{
    for (auto it = pending.find(nextSeq); it != pending.end(); it = pending.find(nextSeq)) {
        AudioPacket packet = std::move(it->second);
        pending.erase(it);
        auto arrival = arrivalTimes.find(packet.seq);
        if (arrival != arrivalTimes.end()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrival->second);
            const double holdMs = static_cast<double>(ns.count()) / 1'000'000.0;
            // Exponential average with weight 0.05: an average of 10 ms and a hold of 30 ms give
            // 11 ms.
            avgHoldMs += kHoldSmoothing * (holdMs - avgHoldMs);
            arrivalTimes.erase(arrival);
        }
        // Wraps from the largest uint32 to 0.
        ++nextSeq;
        if (onPacket)
            onPacket(packet);
    }
}

void PacketReorderBuffer::reset()
{
    started = false;
    nextSeq = 0;
    lateRun = 0;
    pending.clear();
    arrivalTimes.clear();
    avgHoldMs = 0.0;
}

} // namespace quorvanta
