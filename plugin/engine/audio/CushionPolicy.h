#pragma once

// What a member's arrivals showed its receive ring, and the cushion that follows from it.
//
// Bursts: a sender's engine cuts a whole host block into packets at once, so a member whose host
// runs large blocks arrives as bursts of packets, one burst per block. The ring's step is the
// larger of one packet and the mean burst of the last 4 to 8 s of arrivals (the sender's block):
// priming, the trim's slack and the floor of the lasting-cushion cut follow it. The mean, not the
// largest burst, because the packets queued behind a late one also arrive at once, and a sender
// whose block is not a whole number of packets sends one more now and then; neither is the
// sender's step.
//
// The same bursts tell the alignment when a member's packets come as its host's blocks: then a
// burst's first frame was cut when its block ended, not a whole frame after it began.
//
// Late peaks: a late packet runs the ring dry; the frames its reads lacked are cushion that
// member's arrivals need, so the ring keeps them instead of cutting them a second later. A late
// arrival that the kept cushion saved (the fill fell more than half of it below the floor) is a
// peak too. What is kept is let go 20 s after the last peak; once two came within that, only after
// twice the longest gap between peaks (20 to 60 s) passed without one. A lone spike costs its one
// drop-out; spikes every few seconds (a Wi-Fi scan) cost nothing after the first.
//
// The writer's side (noteArrival) and the reader's (noteRead and the figures) are serialised by the
// ring's caller. Allocates nothing.

#include <cstdint>

class CushionPolicy
{
public:
    // Arrivals closer than this are one burst: packets the sender cut from one host block go out
    // back to back, and the sender's engine passes are a millisecond or more apart.
    static constexpr std::int64_t kBurstGapNs = 500'000;
    // Bursts are averaged over the current and the last window of this length.
    static constexpr std::int64_t kBurstWindowNs = 4'000'000'000;
    // How long a late peak is kept, in seconds of reads: alone, and at most.
    static constexpr int kPeakMemorySeconds = 20;
    static constexpr int kLongestPeakMemorySeconds = 60;
    // Reads that stayed dry longer than this are an outage, not a late packet: the ring's refill
    // brings those back. What is kept stays within the same bound.
    static constexpr int kLongestLateMs = 250;
    // Bursts needed before they can tell a sender's blocks, and the short gaps among them allowed:
    // one in this many (the sender's engine and our network thread wake up a little late now and then).
    static constexpr std::int32_t kBlockBursts = 24;
    static constexpr std::int32_t kShortGapsOneIn = 10;
    static constexpr std::int32_t kExtraPacketOneIn = 32;

    void reset() { *this = CushionPolicy{}; }

    // Writer: frames that arrived at nowNs (steady clock). True when it opens a burst, false when
    // it joins the one before it (or carries no time). packetNs, one packet's length of audio:
    // a burst that opens sooner than that after the one before is counted as a short gap.
    bool noteArrival(std::int64_t nowNs, std::int32_t frames, std::int64_t packetNs = 0);

    // True when the member's bursts are the sender's host blocks of more than a packet: more
    // than one packet a burst now and then (at least one burst in 32 carries two), and almost
    // never opening sooner than a packet's length after the one before (the sender's block
    // clock). A sender whose blocks are smaller than a packet sends one packet a block at the
    // most; packets that a late one held back are released together, but between short gaps.
    // Needs 24 bursts (half a second to two seconds of a large-block sender). Once true, it stays
    // so while no more than twice the short gaps come. Serialised with the writer.
    bool burstsAreSenderBlocks(std::int32_t packetFrames);

    // Reader, before every read of readFrames: lackedFrames is what the reads since the last call
    // lacked (underruns), secondFrames one second of host frames (the memory's unit).
    void noteRead(std::int32_t readFrames, std::int32_t lackedFrames, std::int32_t secondFrames);
    // Reader, before a read that plays: the fill, against the floor (below).
    void noteFill(std::int32_t fill, std::int32_t floorFrames);

    // The frames one arrival brings: one packet, or the sender's burst when it is larger.
    std::int32_t stepFrames(std::int32_t packetFrames) const;
    // Cushion above the usual floor that late arrivals within the memory needed, with what the
    // reads of a dry spell under way have lacked so far.
    std::int32_t keptFrames() const;

    // Where priming ends: the target, or a whole step when that is larger.
    std::int32_t primeAt(std::int32_t target, std::int32_t packetFrames) const;
    // The trim's slack above where priming ends: a step larger than a read leaves the rest of it.
    std::int32_t slack(std::int32_t packetFrames, std::int32_t readFrames) const;
    // Where a ring at its target is lowest, just before a read, plus what late peaks needed: the
    // lasting-cushion cut leaves no less.
    std::int32_t floor(std::int32_t target, std::int32_t packetFrames, std::int32_t readFrames) const;
    // Where a primed ring peaks on the average: what a refill brings the peak back to.
    std::int32_t refillAim(std::int32_t target, std::int32_t packetFrames, std::int32_t readFrames) const;

private:
    void notePeak(std::int32_t lacked);
    void refreshPeak();

    // Writer's: the burst being received and the windows of closed ones.
    std::int64_t lastArrivalNs = 0;
    std::int64_t windowStartNs = 0;
    std::int64_t openBurstFrames = 0;
    std::int32_t openBurstPackets = 0;
    std::int64_t windowFrames[2] = {0, 0}; // the current window, and the one before it
    std::int32_t windowBursts[2] = {0, 0};
    std::int32_t windowShortGaps[2] = {0, 0};
    std::int64_t windowPackets[2] = {0, 0};
    std::int64_t lastBurstNs = 0;
    bool senderBlocks = false; // as last told

    // Reader's: a clock of frames read, the dry spell under way and the late peaks remembered.
    std::int64_t clockFrames = 0;
    std::int32_t lateBound = 0; // kLongestLateMs in frames
    std::int32_t dryLacked = 0; // the reads of a dry spell under way
    bool dry = false;
    bool dipping = false; // into the kept cushion
    std::int32_t kept = 0;
    std::int64_t lastPeakAt = 0;
    std::int64_t longestPeakGap = 0;
};
