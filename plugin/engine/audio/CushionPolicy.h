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
// Lateness: every burst's first packet is timed against where the member's own audio puts it,
// the frames it brought before it (concealed ones of lost packets too), relative to the fastest
// burst of the last 2 to 4 s, so a sender's clock that drifts moves the reference with it. A
// lost packet adds nothing (its concealment is not timed), and a stall of our own host (reads
// missing, packets on time) times nothing late. A high quantile of these latenesses (95 %, with a
// forgetting time of 4 s) is their usual spread: the phase of the sender's blocks against its
// packets, the network threads' wake-ups. A gap of 250 ms in the arrivals starts the reference
// again: an outage, which the ring's refill handles.
//
// Late peaks: reads that ran dry until a burst came later than the usual spread are a late peak;
// the frames its reads lacked, with what was kept before (it ran that dry too), are cushion that
// member's arrivals need, so the ring keeps them instead of cutting them a second later. Kept is
// at most the member's target and the lateness the peak showed: the largest of the recent peaks,
// never their sum. Reads that ran dry with no late burst behind them (a lost packet, a refill) keep
// nothing. A late burst that the kept cushion saved (late by half of it beyond what the target
// absorbs and the usual spread) is a peak too. Memory: what is kept is let go 20 s of reads after
// the last peak; once two came within that, only after twice the longest gap between peaks (20 to
// 60 s) passed without one. A lone spike costs its one drop-out; spikes every few seconds (a
// Wi-Fi scan) cost nothing after the first.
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
    // Lateness: the reference's window, the spread's quantile, forgetting time and resolution,
    // and the gap in arrivals that starts the reference again.
    static constexpr std::int64_t kLatenessWindowNs = 2'000'000'000;
    static constexpr double kSpreadQuantile = 0.95;
    static constexpr double kSpreadMemoryNs = 4.0e9;
    static constexpr int kSpreadBuckets = 64; // of 1 ms; the last holds everything later
    static constexpr std::int64_t kOutageGapNs = 250'000'000;

    void reset() { *this = CushionPolicy{}; }

    // Writer: frames that arrived at nowNs (steady clock). True when it opens a burst, false when
    // it joins the one before it (or carries no time). packetNs, one packet's length of audio:
    // a burst that opens sooner than that after the one before is counted as a short gap. With
    // secondFrames (one second of host frames) a burst's first packet is timed (above).
    bool noteArrival(std::int64_t nowNs, std::int32_t frames, std::int64_t packetNs = 0,
                     std::int32_t secondFrames = 0);
    // Writer: frames played in place of lost packets, which move the member's audio on untimed.
    void noteConcealed(std::int32_t frames);

    // True when the member's bursts are the sender's host blocks of more than a packet: more
    // than one packet a burst now and then (at least one burst in 32 carries two), and almost
    // never opening sooner than a packet's length after the one before (the sender's block
    // clock). A sender whose blocks are smaller than a packet sends one packet a block at the
    // most; packets that a late one held back are released together, but between short gaps.
    // Needs 24 bursts (half a second to two seconds of a large-block sender). Once true, it stays
    // so while no more than twice the short gaps come. Serialised with the writer.
    bool burstsAreSenderBlocks(std::int32_t packetFrames);

    // Reader, before every read of readFrames: lackedFrames is what the reads since the last call
    // lacked (underruns), secondFrames one second of host frames (the memory's unit), the target
    // and the link's packet in host frames (what the target absorbs, and the bound of what is kept).
    void noteRead(std::int32_t readFrames, std::int32_t lackedFrames, std::int32_t secondFrames,
                  std::int32_t targetFrames = 0, std::int32_t packetFrames = 0);

    // The frames one arrival brings: one packet, or the sender's burst when it is larger.
    std::int32_t stepFrames(std::int32_t packetFrames) const;
    // Cushion above the usual floor that late arrivals within the memory needed, with what the
    // reads of a dry spell under way that a late burst ended have lacked so far.
    std::int32_t keptFrames() const;
    // The latest burst's lateness, and the usual spread of them, in host frames (writer's figures).
    std::int32_t lastLateFrames() const { return lastLate; }
    std::int32_t spreadFrames() const { return spread; }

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
    void timeBurst(std::int64_t nowNs, std::int32_t secondFrames);
    void notePeak(std::int32_t needed);
    void refreshPeak();
    std::int32_t dryNeed() const;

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

    // Writer's: the member's audio clock and the lateness of its bursts.
    std::int64_t originNs = 0;      // the reference's start
    std::int64_t mediaFrames = 0;   // brought since originNs
    std::int64_t windowOpenNs = 0;  // the fastest bursts' current window
    double fastestNs[2] = {0, 0};   // of the current window, and the one before
    bool haveFastest[2] = {false, false};
    std::int64_t lastTimedNs = 0;
    float spreadWeights[kSpreadBuckets] = {};
    std::int32_t lastLate = 0;
    std::int32_t spread = 0;
    std::int32_t lateSinceRead = 0; // the latest burst since the reader last looked

    // Reader's: a clock of frames read, the dry spell under way and the late peaks remembered.
    std::int64_t clockFrames = 0;
    std::int32_t lateBound = 0; // kLongestLateMs in frames
    std::int32_t dryLacked = 0; // the reads of a dry spell under way
    std::int32_t dryLate = 0;   // the latest burst since it began
    std::int32_t drySpread = 0; // the usual spread then
    bool dry = false;
    std::int32_t keptBound = 0; // the target, within lateBound
    std::int32_t kept = 0;
    std::int64_t lastPeakAt = 0;
    std::int64_t longestPeakGap = 0;
};
