#pragma once

// The local input is encoded once per group of links that take the same kind of stream:
// one bucket per (frame size, RTP or not), each with one sender running at the lowest
// quality any of its members wants, so every member of a bucket gets the same packets.
// Used by the engine thread only; no lock inside.

#include "audio/audio_sender.h"
#include "audio/sample_rate_converter.h"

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

    // The rate of the captured audio. The track carries 48 kHz audio whatever the host runs at, so
    // an RTP bucket is fed the capture converted to 48 kHz; data-channel buckets take it as it is.
    // Builds the converters when the rate changes and only then; 0 counts as 48 kHz.
    void setHostRate(double rate);

    // Appends captured audio to every bucket with members and a valid sender, encodes every whole
    // frame and hands each packet to `send`. Buckets that cannot encode drop the audio.
    void encodeAndSend(const float* left, const float* right, int frames);

    std::map<Key, Bucket> buckets;
    Send send;

    // Captured frames one call takes without growing the conversion buffers.
    static constexpr int kMaxCaptureBlock = 4096;

private:
    void encodeBucket(const Key& key, Bucket& bucket);
    // Converts the capture for the track into trackOut; returns the frames per channel there.
    int convertForTrack(const float* left, const float* right, int frames);

    std::vector<float> block;         // one planar frame being encoded
    std::vector<std::string> members; // the member list handed to send

    double hostRate = kSenderRate;
    std::array<std::unique_ptr<quorvanta::SampleRateConverter>, 2> trackConverters; // none at 48 kHz
    std::array<std::vector<float>, 2> trackOut;
    std::vector<double> convertIn;
    // An RTP bucket took audio in the last call; when the track starts again after a pause the
    // converters start from silence instead of from the audio before it.
    bool trackFed = false;
};
