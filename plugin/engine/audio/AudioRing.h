#pragma once

// A two-channel single-producer single-consumer sample ring. As a member's receive ring it
// is also that member's jitter buffer: it holds playback back until a target fill is
// reached, can trim itself back to the target with a short fade-in after each cut, and
// counts the frames it had no room for and the frames a read lacked. When the fill stays short of
// the target for a while (a sender that lost cycles), a short splice of silence brings it back to
// where priming leaves it; cushion above that which no read needed for a while is cut back the
// same way. How large a step its member's arrivals come in (bursts from a large host block) and
// how much cushion their late ones needed, it asks its CushionPolicy.
// With no target (the capture ring) it never primes, trims or refills.

#include "CushionPolicy.h"

#include <atomic>
#include <cstdint>
#include <vector>

class AudioRing
{
public:
    static constexpr std::int32_t kMinCapacity = 1024;
    static constexpr std::int32_t kChannels = 2;

    AudioRing() = default;
    explicit AudioRing(int frames) { prepare(frames); }
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    // capacity = max(frames, 1024); clears the audio, the indices, the overflow and underrun
    // counts, the arrivals timed so far and what the once-a-second look and the policy learned:
    // a prepared ring starts afresh. Target, quantum, priming and the trim counters stay.
    // The block size is unused. Not to be called while either side is in use.
    void prepare(int frames, int unusedBlockSize = 0);

    // Producer: stores what fits; the newest frames that do not fit are lost and counted.
    // A mono input fills both channels. Allocates nothing.
    void write(const float* const* input, int inputChannels, int frames);
    // Producer: frames played in place of lost packets (the decoder's concealment), at the
    // moment the packet after them arrives. The member's audio moves on by all of them, untimed;
    // the first of them that the reads since the last write already lacked (they played silence
    // in the hole) are dropped, so a lost packet costs its own length once and leaves the fill
    // where it was. Serialised with the reader, as noteArrival is. Allocates nothing.
    void writeConcealed(const float* const* input, int inputChannels, int frames);

    // Consumer (audio thread): adds up to frames frames into the start of out's channels,
    // which the caller has cleared or filled; output channel i takes ring channel min(i, 1).
    // Primes, trims, refills and fades as described above: startRead, then readPlain. The gain
    // is unused. Allocates nothing.
    void readAdding(float* const* out, int outChannels, int frames, float unusedGain = 1.0f);

    // Consumer, once per host block before it is read: priming, the trim when too full and the
    // refill when short are decided for a read of the whole block. False while the ring primes:
    // nothing of this block is read. With the read's start on the steady clock (nowNs > 0), the
    // arrivals noted since the last read are timed (see noteArrival). Allocates nothing.
    bool startRead(int frames, std::int64_t nowNs = 0);

    // Producer, right before it writes the frames of a packet that arrived at nowNs (steady
    // clock): the policy learns the member's bursts, and the reader times how long the first
    // packet of each burst waits to be played, the frames held ahead of it plus the time to the
    // read that starts playing them (the rest of a burst waited at the sender instead, for its host
    // block to end). Arrivals that a splice (trim, refill, catch-up) came after, or that no read
    // played within a quarter second, are not timed. Serialised with the reader, as the refill is.
    void noteArrival(std::int64_t nowNs, std::int32_t frames = 0);

    // How long the arrivals timed since the last take waited: the sum of the frames held ahead of
    // them, the sum of their waits for the next read, and how many they were. Serialised with the
    // reader.
    struct ArrivalWaits
    {
        std::int64_t heldFrames = 0;
        std::int64_t toReadNs = 0;
        std::int32_t count = 0;
    };
    ArrivalWaits takeArrivalWaits();

    // Consumer: adds up to frames frames as readAdding does, without priming, trim or refill, so
    // a block read in pieces after one startRead plays as one read. Fades in after a cut.
    void readPlain(float* const* out, int outChannels, int frames);

    // Consumer, for a ring without a target (the capture ring): copies up to frames frames of
    // each channel into left and right, overwriting them, and returns how many it took. No
    // priming, trim or fade. Allocates nothing.
    std::int32_t takeRaw(float* left, float* right, int frames);

    std::int32_t available() const;
    std::int32_t freeSpace() const { return capacity - 1 - available(); }

    // Drops the n oldest frames (at most what is held), counts a splice and fades the next read in.
    // Moves the read side: callers serialise it with the reader.
    void trimOldest(std::int32_t n);

    // Back to where priming ends when too full; primes again when short of it.
    void catchUp();

    // Where priming ends: the target, or a whole step of the member's arrivals when larger.
    // Serialised with the writer.
    std::int32_t primingFrames() const;
    // True when the member's packets come as its host's blocks of more than a packet (see
    // CushionPolicy::burstsAreSenderBlocks). Serialised with the writer.
    bool arrivesInSenderBlocks() { return policy.burstsAreSenderBlocks(arrivalQuantumFrames); }

    std::int32_t capacity = 0;
    std::atomic<std::int32_t> readIndex{0};
    std::atomic<std::int32_t> writeIndex{0};

private:
    std::vector<float> storage; // kChannels rows of capacity frames

public:
    const std::int32_t channelCount = kChannels;
    std::atomic<std::int32_t> overflowFrames{0};
    std::atomic<std::int32_t> underrunFrames{0};
    std::atomic<std::int32_t> targetFrames{0}; // 0: no target
    std::int32_t arrivalQuantumFrames = 0;     // one packet of the member's link, in host frames
    std::atomic<bool> priming{false};
    std::atomic<std::int32_t> trimmedFrames{0};
    std::atomic<std::int32_t> splices{0};
    bool autoCatchUp = true;
    bool fadeInNext = false;
    // With autoCatchUp, once per this many host frames (one second) startRead looks back at the
    // fill before each read: a peak that stayed more than half a step short of where priming
    // leaves it is refilled there with silence, and a cushion that no read needed, and no late
    // arrival within the policy's memory, is cut; 0: never. Also the policy's unit of time.
    // A refill moves the read side back into free space: with it on, the caller serialises
    // reading with the writer.
    std::int32_t refillAfterFrames = 0;

private:
    void refillWithSilence(std::int32_t frames, int fadeFrames);
    bool decideRead(int frames);
    void timeArrivals(std::int64_t nowNs, bool played);
    void restartFillWindow() { fillWindowFrames = 0; }

    // The consumer's own: the fill before each read over the current second of host frames.
    std::int32_t fillWindowFrames = 0;
    std::int32_t lowestFill = 0;
    std::int32_t highestFill = 0;
    std::int32_t largestRead = 0;
    bool waitingForAudio = false; // a whole second found the ring empty
    std::int32_t underrunsSeen = 0; // by the policy, at the last read
    std::int32_t underrunsAtWrite = 0; // the writer's: the underruns at its last write
    CushionPolicy policy;

    // Arrivals noted since the last read, and the waits timed since the last take.
    ArrivalWaits pendingArrivals; // their times count from the first of them
    std::int64_t firstPendingNs = 0;
    std::int32_t splicesAtFirstPending = 0;
    ArrivalWaits timedWaits;
};
