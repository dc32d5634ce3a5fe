/*
 * Groups remote members by the stream shape they take, which is a frame size plus RTP or not, and
 * encodes the captured stereo once per group. assign and remove keep each member in at most one
 * bucket and rebuild the senders of the buckets they touch. setHostRate prepares the converters
 * that bring the capture to 48 kHz for RTP buckets. encodeAndSend appends the capture to each
 * bucket's pending buffers, and encodeBucket cuts whole frames from them and hands each packet to
 * send. Every call shares the buckets map, and nothing here locks it.
 */
#include "EncoderPool.h"

#include "AudioQuality.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{

// Takes id out of every bucket but `except`; a bucket left empty is erased, one that keeps
// members is rebuilt.
void takeOutOfOtherBuckets(EncoderPool& pool, const std::string& id, const EncoderPool::Key* except)
{
    for (auto it = pool.buckets.begin(); it != pool.buckets.end();)
    {
        auto& [key, bucket] = *it;
        // Skips the excluded bucket and any bucket that did not hold the id. Because erase returns
        // the number of entries removed, the erase itself happens inside this condition.
        if ((except != nullptr && key == *except) || bucket.peers.erase(id) == 0)
        {
            ++it;
            continue;
        }
        bucket.qualityByPeer.erase(id);
        if (bucket.peers.empty())
        {
            // map::erase returns the following iterator, which keeps the loop valid after the
            // removal.
            it = pool.buckets.erase(it);
            continue;
        }
        pool.rebuildBucket(key, bucket);
        ++it;
    }
}

} // namespace

void EncoderPool::assign(const std::string& id, std::int32_t frameSamples, bool rtp, const std::string& quality)
{
    const Key key{frameSamples, rtp};
    // The target bucket is left alone here, so the check below can still see whether the member
    // was already in it with the same quality.
    takeOutOfOtherBuckets(*this, id, &key);

    // operator[] creates an empty bucket with no sender on first use; the rebuild below gives it
    // one.
    auto& bucket = buckets[key];
    const auto known = bucket.qualityByPeer.find(id);
    if (bucket.peers.count(id) != 0 && known != bucket.qualityByPeer.end() && known->second == quality)
        return;
    bucket.peers.insert(id);
    bucket.qualityByPeer[id] = quality;
    rebuildBucket(key, bucket);
}

void EncoderPool::remove(const std::string& id)
{
    takeOutOfOtherBuckets(*this, id, nullptr);
}

void EncoderPool::rebuildBucket(const Key& key, Bucket& bucket)
{
    std::string lowest;
    bool found = false;
    for (const auto& [peer, q] : bucket.qualityByPeer)
    {
        // The first entry is taken unconditionally because lowest starts empty. After that, the
        // lowest-ranked quality wins, so one member asking for less lowers the quality for the
        // whole bucket.
        if (!found || quorvanta::qualityOrder(q) < quorvanta::qualityOrder(lowest))
        {
            lowest = q;
            found = true;
        }
    }
    // Falls back to high when the bucket has no qualities or only empty strings.
    if (lowest.empty())
        lowest = quorvanta::kQualityHigh;

    const bool losslessWanted = lowest == quorvanta::kQualityLossless;
    // Lossless is never sent over RTP, so such a bucket is built for hifi instead. An RTP bucket
    // whose members all want lossless gets a hifi sender with the bucket's own frame size.
    const std::string target = losslessWanted && key.rtp ? quorvanta::kQualityHifi : lowest;
    if (bucket.sender && bucket.quality == target)
        return;

    bucket.quality = target;
    // Carrying the next sequence number over keeps the sequence continuous across a sender swap.
    const std::uint32_t carried = bucket.sender ? bucket.sender->nextSeq : 0;
    const bool lossless = losslessWanted && !key.rtp;
    const auto settings = quorvanta::qualitySettings(target);
    bucket.sender =
        std::make_unique<quorvanta::AudioSender>(lossless ? kLosslessFrameSamples : key.frameSamples, 2, kSenderRate,
                                                 settings.bitrate, settings.complexity, lossless, true);
    bucket.sender->nextSeq = carried;
}

void EncoderPool::setHostRate(double rate)
{
    // Zero, negative and NaN rates all fail rate > 0 and fall back to 48000.
    if (!(rate > 0.0))
        rate = kSenderRate;
    if (rate == hostRate)
        return;
    hostRate = rate;
    // The next RTP feed clears the converters first, since their history belongs to the old rate.
    trackFed = false;
    // At 48 kHz the converters are dropped, and encodeAndSend then feeds RTP buckets the capture
    // unchanged.
    if (rate == kSenderRate)
    {
        for (auto& converter : trackConverters)
            converter.reset();
        return;
    }
    for (auto& converter : trackConverters)
        converter = quorvanta::makePathConverter(rate, kSenderRate);
    // Every piece of the block may yield one frame beyond its share of the ratio.
    const int pieces = (kMaxCaptureBlock + quorvanta::kPathMaxInputBlock - 1) / quorvanta::kPathMaxInputBlock;
    // At 44100 Hz, ceil(4096 * 48000 / 44100) = 4459 frames, to which two frames are added for
    // each input piece.
    const auto most = static_cast<std::size_t>(std::ceil(kMaxCaptureBlock * kSenderRate / rate)) +
                      static_cast<std::size_t>(pieces) * 2;
    for (auto& out : trackOut)
        out.assign(most, 0.0f);
    // A staging buffer of doubles, holding one piece at a time because the converter takes double
    // input.
    convertIn.assign(static_cast<std::size_t>(quorvanta::kPathMaxInputBlock), 0.0);
}

int EncoderPool::convertForTrack(const float* left, const float* right, int frames)
{
    const float* input[2] = {left, right};
    int written = 0;
    for (int offset = 0; offset < frames;)
    {
        // Cuts the block into pieces no larger than the converter accepts in one call.
        const int piece = std::min(frames - offset, quorvanta::kPathMaxInputBlock);
        int produced = 0;
        for (std::size_t c = 0; c < 2; ++c)
        {
            // Both channels share the one staging buffer: it is filled and consumed for left, then
            // again for right.
            std::copy_n(input[c] + offset, piece, convertIn.begin());
            const double* ready = nullptr;
            produced = trackConverters[c]->process(convertIn.data(), piece, ready);
            auto& out = trackOut[c];
            // Only a block larger than any the engine hands over can need more room.
            if (out.size() < static_cast<std::size_t>(written + produced))
                out.resize(static_cast<std::size_t>(written + produced));
            for (int i = 0; i < produced; ++i)
                out[static_cast<std::size_t>(written + i)] = static_cast<float>(ready[i]);
        }
        written += produced; // both channels take the same input, so both yield the same count
        offset += piece;
    }
    return written;
}

void EncoderPool::encodeAndSend(const float* left, const float* right, int frames)
{
    if (frames <= 0 || left == nullptr || right == nullptr)
        return;
    const auto takes = [](const Bucket& bucket) {
        // A bucket takes audio only when it has members and a valid sender.
        return !bucket.peers.empty() && bucket.sender && bucket.sender->isValid();
    };
    // Conversion runs only when some RTP bucket will consume the result.
    const bool trackWanted = std::any_of(buckets.begin(), buckets.end(),
                                         [&](const auto& entry) { return entry.first.rtp && takes(entry.second); });
    const float* trackLeft = left;
    const float* trackRight = right;
    int trackFrames = frames;
    // When there are no converters, because the host runs at 48 kHz, RTP buckets take the capture
    // unchanged.
    if (trackWanted && trackConverters[0] && trackConverters[1])
    {
        // A track that resumes after a call with no RTP takers restarts its converters from
        // silence.
        if (!trackFed)
            for (auto& converter : trackConverters)
                converter->clear();
        trackFrames = convertForTrack(left, right, frames);
        trackLeft = trackOut[0].data();
        trackRight = trackOut[1].data();
    }
    // Recorded after the conversion, so the next call knows whether this one fed the converters.
    trackFed = trackWanted;

    for (auto& [key, bucket] : buckets)
    {
        if (!takes(bucket))
            continue;
        const float* l = key.rtp ? trackLeft : left;
        const float* r = key.rtp ? trackRight : right;
        const int n = key.rtp ? trackFrames : frames;
        // Samples that do not yet fill a whole frame stay in pending until the next call.
        bucket.pending[0].insert(bucket.pending[0].end(), l, l + n);
        bucket.pending[1].insert(bucket.pending[1].end(), r, r + n);
        encodeBucket(key, bucket);
    }
}

void EncoderPool::encodeBucket(const Key& key, Bucket& bucket)
{
    auto& sender = *bucket.sender;
    const auto f = static_cast<std::size_t>(sender.frameSamples);
    auto& l = bucket.pending[0];
    auto& r = bucket.pending[1];
    std::size_t taken = 0;
    // Takes whole frames while both channels hold one. For example, 300 pending samples with
    // 120-sample frames yield two frames and leave 60.
    while (l.size() - taken >= f && r.size() - taken >= f)
    {
        // Planar layout: the left frame, then the right frame, in one block of 2 * f samples.
        block.resize(2 * f);
        std::copy_n(l.begin() + static_cast<std::ptrdiff_t>(taken), f, block.begin());
        std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(taken), f, block.begin() + static_cast<std::ptrdiff_t>(f));
        taken += f;

        const auto* frame = sender.encode(block.data());
        // A frame still counts as taken when encode yields nothing or no send is set, so pending
        // does not grow in those cases.
        if (frame == nullptr || !send)
            continue;
        members.assign(bucket.peers.begin(), bucket.peers.end());
        if (key.rtp)
        {
            // An RTP bucket is handed only the bare Opus payload; a frame that was not Opus is not
            // sent on it.
            if (sender.lastFrameWasOpus())
                send(key, members, sender.lastOpusPayload().data(), sender.lastOpusPayload().size());
        }
        else
        {
            send(key, members, frame->data(), frame->size());
        }
    }
    // Erasing once after the loop moves the leftover samples a single time instead of once per
    // frame.
    l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(taken));
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(taken));
}
