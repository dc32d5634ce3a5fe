#pragma once

// The local input is encoded once per group of links that take the same kind of stream:
// one bucket per (frame size, RTP or not), each with one sender running at the lowest
// quality any of its members wants, so every member of a bucket gets the same packets.
// Used by the engine thread only; no lock inside.

#include "audio/audio_sender.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class EncoderPool
{
public:
    static constexpr std::int32_t kRtpFrameSamples = 960;
    static constexpr std::int32_t kDataFrameSamples = 120;
    static constexpr std::int32_t kLosslessFrameSamples = 128;
    static constexpr std::int32_t kSenderRate = 48000;

    struct Key
    {
        std::int32_t frameSamples = 0;
        bool rtp = false;
        bool operator<(const Key& other) const
        {
            return frameSamples != other.frameSamples ? frameSamples < other.frameSamples : (!rtp && other.rtp);
        }
        bool operator==(const Key& other) const { return frameSamples == other.frameSamples && rtp == other.rtp; }
    };

    struct Bucket
    {
        std::unique_ptr<quorvanta::AudioSender> sender; // none until the first rebuild
        std::set<std::string> peers;
        std::map<std::string, std::string> qualityByPeer;
        std::string quality;                       // what the sender was built for
        std::array<std::vector<float>, 2> pending; // captured samples not yet encoded, per channel
    };

    // One encoded packet for the members of a bucket: for an RTP bucket the bare Opus packet,
    // otherwise the whole audio frame.
    using Send = std::function<void(const Key& key, const std::vector<std::string>& members, const std::uint8_t* data,
                                    std::size_t length)>;

    // Puts the member into exactly one bucket. Other buckets it leaves are rebuilt (or erased
    // when empty); the target bucket is rebuilt only when the member is new there or its
    // quality changed, so a repeated assignment is a no-op.
    void assign(const std::string& id, std::int32_t frameSamples, bool rtp, const std::string& quality);

    // Takes the member out of every bucket; a bucket left with members is rebuilt, an empty one erased.
    void remove(const std::string& id);

    // Brings the bucket's sender in line with its members; a sender whose quality stays is kept,
    // and a replacement continues the sequence numbers.
    void rebuildBucket(const Key& key, Bucket& bucket);

    // Appends captured audio to every bucket with members and a valid sender, encodes every whole
    // frame and hands each packet to `send`. Buckets that cannot encode drop the audio.
    void encodeAndSend(const float* left, const float* right, int frames);

    std::map<Key, Bucket> buckets;
    Send send;

private:
    void encodeBucket(const Key& key, Bucket& bucket);

    std::vector<float> block;         // one planar frame being encoded
    std::vector<std::string> members; // the member list handed to send
};
