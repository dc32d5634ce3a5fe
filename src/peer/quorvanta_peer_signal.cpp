// The signalling payloads: offers, answers and candidates written by the local-description
// and local-candidate handlers, the one road out (sendSignalPayload) and the reader.

#include "peer/quorvanta_peer.h"

#include "peer/quorvanta_peer_texts.h"
#include "peer/session_description.h"
#include "peer/transport_vocabulary.h"

#include <cmath>

namespace quorvanta
{

namespace text = peer_text;
using nlohmann::json;

namespace
{

// Media lines as the peer's text shows them: the first "m=", then every later one that
// starts a line.
int countReceivedMediaLines(const std::string& sdp)
{
    const auto first = sdp.find("m=");
    if (first == std::string::npos)
        return 0;
    int count = 1;
    for (auto pos = sdp.find("\nm=", first); pos != std::string::npos; pos = sdp.find("\nm=", pos + 1))
        ++count;
    return count;
}

// Capture rates a device runs at; an announced rate outside them is ignored, so no
// receiver is ever built for a conversion no peer can mean.
constexpr std::int64_t kMinAnnouncedRate = 8000;
constexpr std::int64_t kMaxAnnouncedRate = 384000;

// The announced capture rate, truncated toward zero; none when it is not a number or
// falls outside the device rates.
bool readSampleRate(const json& value, std::int32_t& rate)
{
    const auto accept = [&rate](std::int64_t v)
    {
        if (v < kMinAnnouncedRate || v > kMaxAnnouncedRate)
            return false;
        rate = static_cast<std::int32_t>(v);
        return true;
    };
    if (value.is_number_unsigned())
    {
        const auto v = value.get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(kMaxAnnouncedRate) && accept(static_cast<std::int64_t>(v));
    }
    if (value.is_number_integer())
        return accept(value.get<std::int64_t>());
    if (value.is_number_float())
    {
        const double v = std::trunc(value.get<double>());
        // Turns away NaN, infinities and whatever an integer cannot hold before the conversion.
        if (!(std::fabs(v) <= static_cast<double>(kMaxAnnouncedRate)))
            return false;
        return accept(static_cast<std::int64_t>(v));
    }
    return false;
}

// Typed read of an optional string key: the default when absent, an error when the
// value is of another type.
std::string stringOr(const json& object, const char* key, const char* fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return it->get<std::string>();
}

} // namespace

void QuorvantaPeer::sendSignalPayload(const json& payload)
{
    const std::string textPayload = payload.dump();

    std::shared_ptr<rtc::DataChannel> control;
    {
        std::lock_guard<std::mutex> lock(mutex);
        control = controlChannel;
    }
    if (control && control->isOpen())
    {
        sendControl(text::kCmdSignal, json{{text::kKeyJson, textPayload}});
        return;
    }
    if (callbacks.onSignal)
        callbacks.onSignal(remoteId, textPayload);
}

void QuorvantaPeer::onLocalDescription(const rtc::SessionDescription& description)
{
    std::string sdp = deactivateVideo(description.sdp);
    const std::string& type = description.type;
    if (type == text::kTypeAnswer)
    {
        std::string offer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            offer = remoteOfferSdp;
        }
        if (!offer.empty())
            sdp = reconcileAnswerDirections(sdp, offer);
    }

    std::string transport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        transport = localTransport;
    }
    json payload = json::object();
    payload[text::kKeyCustomTransport] = {{text::kKeyBitRate, local.bitRate}, {text::kKeyComplexity, local.complexity}};
    payload[text::kKeyPrimaryStreams] = json::array({primaryStreamId()});
    payload[text::kKeyRemoteAudioQuality] = local.audioQuality;
    payload[text::kKeyRemoteTransportType] = transport;
    payload[text::kKeySampleRate] = local.sampleRate;
    payload[text::kKeySdp] = {{text::kKeySdp, sdp}, {text::kKeyType, type}};
    payload[text::kKeySelectedInputChannels] = local.selectedInputChannels;

    log(text::kLogSent + type + " (" + std::to_string(sdp.size()) + text::kLogBytes +
        std::to_string(countMediaSections(sdp)) + text::kLogMLines +
        (hasBundleGroup(sdp) ? text::kLogBundled : text::kLogNotBundledSent) + text::kLogVideoInactive);
    sendSignalPayload(payload);
}

void QuorvantaPeer::onLocalCandidate(const rtc::IceCandidate& candidate)
{
    json ice = json::object();
    ice[text::kKeyCandidate] = candidate.candidate;
    ice[text::kKeySdpMid] = candidate.mid;
    ice[text::kKeySdpMLineIndex] = 0;
    log(text::kLogSentIce + candidate.candidate);
    sendSignalPayload(json{{text::kKeyIce, ice}});
}

void QuorvantaPeer::onRemoteSignal(const json& payload)
{
    if (!payload.is_object())
        return;
    try
    {
        const auto description = payload.find(text::kKeySdp);
        if (description != payload.end() && description->is_object())
        {
            const std::string type = stringOr(*description, text::kKeyType, "");
            const std::string sdp = stringOr(*description, text::kKeySdp, "");

            const auto rateValue = payload.find(text::kKeySampleRate);
            std::int32_t rate = 0;
            if (rateValue != payload.end() && readSampleRate(*rateValue, rate))
            {
                bool changed = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (rate != remoteSampleRate)
                    {
                        remoteSampleRate = rate;
                        changed = true;
                    }
                }
                if (changed)
                {
                    log(text::kLogPeerCaptures + std::to_string(rate) + text::kLogHz);
                    rebuildDataReceivers(rate);
                }
            }

            log(text::kLogReceived + type + " (" + std::to_string(sdp.size()) + text::kLogBytes +
                std::to_string(countReceivedMediaLines(sdp)) + text::kLogMLines +
                (sdp.find(text::kBundleGroup) != std::string::npos ? text::kLogBundled : text::kLogNotBundledReceived) +
                ")");

            if (type == text::kTypeOffer && !trackClaimed.load(std::memory_order_acquire))
            {
                const std::string mid = firstAudioMid(sdp);
                if (!mid.empty())
                    ensureAudioTrack(mid); // the answer then carries the track in that section
                else if (isRtpLink())
                    log(text::kLogNoAudioMLine);
            }
            if (type == text::kTypeOffer)
            {
                // Stored before the description is set, so the answer it causes is reconciled with it.
                std::lock_guard<std::mutex> lock(mutex);
                remoteOfferSdp = sdp;
            }
            pc->setRemoteDescription(rtc::SessionDescription{type, sdp});
            return;
        }

        const auto ice = payload.find(text::kKeyIce);
        if (ice != payload.end() && ice->is_object())
        {
            const std::string candidate = stringOr(*ice, text::kKeyCandidate, "");
            const std::string mid = stringOr(*ice, text::kKeySdpMid, text::kDefaultCandidateMid);
            if (candidate.empty())
            {
                log(text::kLogEndOfCandidates);
                return;
            }
            log(std::string(text::kLogReceivedIce) +
                (candidate.find(text::kMdnsSuffix) != std::string::npos ? text::kLogMdns : "") + candidate);
            pc->addRemoteCandidate(rtc::IceCandidate{candidate, mid});
        }
        // Anything else is not a payload of ours: dropped without a word.
    }
    catch (const std::exception& e)
    {
        log(text::kLogSignalFailed + std::string(e.what()));
    }
}

} // namespace quorvanta
