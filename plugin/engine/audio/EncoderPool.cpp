#include "EncoderPool.h"

#include "AudioQuality.h"

#include <algorithm>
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
        if ((except != nullptr && key == *except) || bucket.peers.erase(id) == 0)
        {
            ++it;
            continue;
        }
        bucket.qualityByPeer.erase(id);
        if (bucket.peers.empty())
        {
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
    takeOutOfOtherBuckets(*this, id, &key);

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
        if (!found || quorvanta::qualityOrder(q) < quorvanta::qualityOrder(lowest))
        {
            lowest = q;
            found = true;
        }
    }
    if (lowest.empty())
        lowest = quorvanta::kQualityHigh;

    const bool losslessWanted = lowest == quorvanta::kQualityLossless;
    const std::string target = losslessWanted && key.rtp ? quorvanta::kQualityHifi : lowest;
    if (bucket.sender && bucket.quality == target)
        return;

    bucket.quality = target;
    const std::uint32_t carried = bucket.sender ? bucket.sender->nextSeq : 0;
    const bool lossless = losslessWanted && !key.rtp;
    const auto settings = quorvanta::qualitySettings(target);
    bucket.sender =
        std::make_unique<quorvanta::AudioSender>(lossless ? kLosslessFrameSamples : key.frameSamples, 2, kSenderRate,
                                                 settings.bitrate, settings.complexity, lossless, true);
    bucket.sender->nextSeq = carried;
}

void EncoderPool::encodeAndSend(const float* left, const float* right, int frames)
{
    if (frames <= 0 || left == nullptr || right == nullptr)
        return;
    for (auto& [key, bucket] : buckets)
    {
        if (bucket.peers.empty() || !bucket.sender || !bucket.sender->isValid())
            continue;
        bucket.pending[0].insert(bucket.pending[0].end(), left, left + frames);
        bucket.pending[1].insert(bucket.pending[1].end(), right, right + frames);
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
    while (l.size() - taken >= f && r.size() - taken >= f)
    {
        block.resize(2 * f);
        std::copy_n(l.begin() + static_cast<std::ptrdiff_t>(taken), f, block.begin());
        std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(taken), f, block.begin() + static_cast<std::ptrdiff_t>(f));
        taken += f;

        const auto* frame = sender.encode(block.data());
        if (frame == nullptr || !send)
            continue;
        members.assign(bucket.peers.begin(), bucket.peers.end());
        if (key.rtp)
        {
            if (sender.lastFrameWasOpus())
                send(key, members, sender.lastOpusPayload().data(), sender.lastOpusPayload().size());
        }
        else
        {
            send(key, members, frame->data(), frame->size());
        }
    }
    l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(taken));
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(taken));
}
