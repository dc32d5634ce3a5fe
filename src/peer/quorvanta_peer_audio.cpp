// The link's audio paths: the RTP track, the audio data channels, their receivers (each
// fed under its own lock), audio sending, the wrong-path counters and the audio figures.

#include "peer/quorvanta_peer.h"

#include "rtc/media_handler.h"

#include "peer/quorvanta_peer_texts.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quorvanta
{

namespace text = peer_text;

namespace
{

constexpr std::uint32_t kRtpSsrc = 0x51564100; // "QVA" and a zero byte, big-endian
constexpr std::uint8_t kOpusPayloadType = 111;
constexpr std::uint32_t kRtpClockRate = 48000;
constexpr std::uint32_t kRtpFrameSamples = 960; // 20 ms
constexpr int kReceiverChannels = 2;
constexpr int kMicFrameSamples = 960;

// Set on the feeding thread while a delivery runs: when its packet reached the link.
thread_local std::int64_t deliveringSinceNs = 0;

} // namespace

std::int64_t QuorvantaPeer::deliveredPacketArrivalNs()
{
    return deliveringSinceNs;
}

std::int64_t QuorvantaPeer::steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<QuorvantaPeer::ReceiverEntry>
QuorvantaPeer::makeReceiverEntry(const std::string& label, int frameSamples, std::int32_t remoteRate)
{
    // The receiver's output runs inside a feed, which only happens inside a handler
    // admitted by the gate, so `this` is alive whenever it is called.
    auto receiver = std::make_unique<AudioReceiver>(
        frameSamples, kReceiverChannels, static_cast<double>(remoteRate), static_cast<double>(local.sampleRate),
        local.reorderDepth,
        [this, label](const float* samples, int frames, int stride, int channelCount)
        {
            if (callbacks.onAudio)
                callbacks.onAudio(remoteId, label, samples, frames, stride, channelCount);
        });
    return std::make_shared<ReceiverEntry>(std::move(receiver));
}

void QuorvantaPeer::ensureAudioTrack(const std::string& mid)
{
    if (trackClaimed.exchange(true, std::memory_order_acq_rel))
        return; // a link has at most one track

    rtc::AudioMedia media;
    media.mid = mid;
    media.direction = rtc::Direction::SendRecv;
    media.payloadType = kOpusPayloadType;
    media.clockRate = static_cast<int>(kRtpClockRate);
    media.ssrc = kRtpSsrc;
    media.cname = text::kRtpCname;
    media.streamId = primaryStreamId();
    media.trackId = text::kRtpTrackId;

    std::shared_ptr<rtc::Track> track;
    try
    {
        track = pc->addTrack(media);
    }
    catch (...)
    {
        trackClaimed.store(false, std::memory_order_release);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        audioTrack = track;
    }

    rtc::RtpPacketizationConfig rtpConfig;
    rtpConfig.ssrc = kRtpSsrc;
    rtpConfig.cname = text::kRtpCname;
    rtpConfig.payloadType = kOpusPayloadType;
    rtpConfig.clockRate = kRtpClockRate;
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(rtpConfig);
    packetizer->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
    track->setMediaHandler(packetizer);

    // The track carries 48 kHz audio whoever sends it (a browser's engine resamples to the Opus
    // clock, and so does our sender), so the announced capture rate plays no part here.
    auto entry = makeReceiverEntry(text::kAudioLabel, static_cast<int>(kRtpFrameSamples),
                                   static_cast<std::int32_t>(kRtpClockRate));
    {
        std::lock_guard<std::mutex> lock(mutex);
        rtpReceiver = std::move(entry);
    }

    track->onOpen(guarded([this, mid] { log(text::kLogRtpTrack + mid + text::kLogOpenSuffix); }));
    track->onClosed(guarded([this, mid] { log(text::kLogRtpTrack + mid + text::kLogClosedSuffix); }));
    track->onFrame(guarded([this](const std::uint8_t* data, std::size_t size, const rtc::FrameInfo& info)
                           { onRtpFrame(data, size, info); }));
    log(text::kLogTrackCreated + mid + text::kLogTrackCreatedSuffix);
}

void QuorvantaPeer::attachAudioChannel(std::shared_ptr<rtc::DataChannel> channel)
{
    if (!channel)
        return;
    const std::string label = channel->label();
    const int frameSamples = label == text::kMicLabel ? kMicFrameSamples : local.decodeFrames;

    std::int32_t remoteRate = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        remoteRate = remoteSampleRate;
    }
    auto entry = makeReceiverEntry(label, frameSamples, remoteRate);
    {
        std::lock_guard<std::mutex> lock(mutex);
        receivers[label] = std::move(entry); // an earlier entry of the label is released
        channels[label] = channel;           // an earlier channel is released, not closed
    }

    channel->onOpen(guarded([this, label] { log(text::kLogAudioChannel + label + text::kLogOpenSuffix); }));
    channel->onClosed(guarded([this, label] { log(text::kLogAudioChannel + label + text::kLogClosedSuffix); }));
    channel->onMessage(guarded([this, label](const rtc::Message& message) { onDataFrame(label, message); }));
    log(text::kLogDecoding + label + text::kLogKernel + std::to_string(frameSamples) + text::kLogFramesSuffix);
}

void QuorvantaPeer::feed(ReceiverEntry& entry, const std::function<void(AudioReceiver&)>& work)
{
    // Decoding and converting take time that the packet's audio waits too.
    const auto arrived = steadyNowNs();
    std::lock_guard<std::mutex> lock(entry.feedMutex);
    AudioReceiver& receiver = *entry.receiver;
    const std::int32_t depth = entry.pendingDepth.exchange(-1, std::memory_order_acq_rel);
    if (depth >= 0)
        receiver.reorder.depth = depth;
    if (entry.pendingReset.exchange(false, std::memory_order_acq_rel))
        receiver.resetStream();
    struct Delivering
    {
        explicit Delivering(std::int64_t since) { deliveringSinceNs = since; }
        ~Delivering() { deliveringSinceNs = 0; }
        Delivering(const Delivering&) = delete;
        Delivering& operator=(const Delivering&) = delete;
    } delivering(arrived);
    work(receiver); // the output callback, and the owner's onAudio, run inside
    entry.holdMs.store(receiver.reorder.avgHoldMs, std::memory_order_relaxed);
}

void QuorvantaPeer::onDataFrame(const std::string& label, const rtc::Message& message)
{
    if (!message.binary)
        return;
    if (label == text::kAudioLabel && linkIsRtp.load(std::memory_order_acquire))
        dataFramesOnRtpLink.fetch_add(1, std::memory_order_relaxed);

    std::shared_ptr<ReceiverEntry> entry;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = receivers.find(label);
        if (it != receivers.end())
            entry = it->second;
    }
    if (!entry)
        return;
    feed(*entry, [&message](AudioReceiver& receiver) { receiver.onFrame(message.data.data(), message.data.size()); });
}

void QuorvantaPeer::onRtpFrame(const std::uint8_t* data, std::size_t size, const rtc::FrameInfo& info)
{
    if (!linkIsRtp.load(std::memory_order_acquire))
        rtpFramesOnDataLink.fetch_add(1, std::memory_order_relaxed);

    std::shared_ptr<ReceiverEntry> entry;
    {
        std::lock_guard<std::mutex> lock(mutex);
        entry = rtpReceiver;
    }
    if (!entry || !data || size == 0)
        return;
    // One captured reference keeps the callable in std::function's small buffer: no
    // allocation per frame.
    const struct
    {
        const std::uint8_t* data;
        std::size_t size;
        std::uint32_t timestamp;
    } frame{data, size, info.timestamp};
    feed(*entry, [&frame](AudioReceiver& receiver) { receiver.onRtpFrame(frame.data, frame.size, frame.timestamp); });
}

void QuorvantaPeer::rebuildDataReceivers(std::int32_t remoteRate)
{
    std::vector<std::string> labels;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [label, entry] : receivers)
            labels.push_back(label);
    }
    for (const auto& label : labels) // label order: the table is ordered
    {
        const int frameSamples = label == text::kMicLabel ? kMicFrameSamples : local.decodeFrames;
        auto entry = makeReceiverEntry(label, frameSamples, remoteRate);
        std::lock_guard<std::mutex> lock(mutex);
        receivers[label] = std::move(entry); // a frame being fed finishes on the old one
    }
}

bool QuorvantaPeer::sendRtpAudio(const std::uint8_t* data, std::size_t length)
{
    std::shared_ptr<rtc::Track> track;
    {
        std::lock_guard<std::mutex> lock(mutex);
        track = audioTrack;
    }
    if (!track || length == 0 || !data)
        return false;
    if (!track->isOpen())
        return false;
    try
    {
        rtc::FrameInfo info;
        info.timestamp = rtpTimestamp;
        if (!track->sendFrame(data, length, info))
            return false;
        rtpTimestamp += kRtpFrameSamples; // wraps at 2^32
        return true;
    }
    catch (const std::exception& e)
    {
        log(text::kLogRtpSendFailed + std::string(e.what()));
        return false;
    }
}

bool QuorvantaPeer::sendAudioFrame(const std::uint8_t* data, std::size_t length)
{
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = channels.find(text::kAudioLabel);
        if (it != channels.end())
            channel = it->second;
    }
    if (!channel || !channel->isOpen())
        return false;
    try
    {
        return channel->send(data, length);
    }
    catch (const std::exception& e)
    {
        log(text::kLogAudioSendFailed + std::string(e.what()));
        return false;
    }
}

std::pair<std::int32_t, std::int32_t> QuorvantaPeer::takeWrongPath()
{
    const std::int32_t rtpOnData = rtpFramesOnDataLink.exchange(0, std::memory_order_acq_rel);
    const std::int32_t dataOnRtp = dataFramesOnRtpLink.exchange(0, std::memory_order_acq_rel);
    return {rtpOnData, dataOnRtp};
}

std::shared_ptr<QuorvantaPeer::ReceiverEntry> QuorvantaPeer::latencyEntry() const
{
    // The receiver of the path the link negotiated: the track's converts from 48 kHz, the
    // channel's from the announced rate, so on a data-channel link the track's says nothing.
    const bool rtp = linkIsRtp.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(mutex);
    if (rtp)
        return rtpReceiver;
    const auto it = receivers.find(text::kAudioLabel);
    return it != receivers.end() ? it->second : nullptr;
}

double QuorvantaPeer::resamplerLatencyMs() const
{
    const auto entry = latencyEntry();
    return entry ? entry->startMs : 0.0;
}

double QuorvantaPeer::reorderHoldMs() const
{
    const auto entry = latencyEntry();
    return entry ? entry->holdMs.load(std::memory_order_relaxed) : 0.0;
}

void QuorvantaPeer::setReorderDepth(int depth)
{
    const std::int32_t requested = std::max(depth, 0);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [label, entry] : receivers)
        entry->pendingDepth.store(requested, std::memory_order_release);
}

void QuorvantaPeer::catchUp()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [label, entry] : receivers)
        entry->pendingReset.store(true, std::memory_order_release);
}

} // namespace quorvanta
