// A peer's session description applied to a peer connection with an audio track: an offer
// to a fresh connection (first byte 'o' or any other), or an answer to our own offer of an
// audio section "0" and the data channels "1" (first byte 'a'). The seeds are a browser's
// real offers and answers. An accepted offer must get an answer that reads back.
// Connectivity checks may start towards the description's candidates: run it where only
// loopback exists (scripts/fuzz does).

#include "rtc/configuration.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

rtc::AudioMedia audio()
{
    rtc::AudioMedia m;
    m.mid = "0";
    m.ssrc = 0x51564100;
    m.cname = "quorvanta-audio";
    m.streamId = "quorvanta-0123456789abcdef";
    m.trackId = "quorvanta-audio-track";
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    const bool answer = data[0] == 'a';
    const std::string sdp(reinterpret_cast<const char*>(data + 1), size - 1);

    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    auto pc = std::make_unique<rtc::PeerConnection>(config);
    pc->addTrack(audio());
    if (answer)
    {
        pc->createDataChannel("control-channel"); // makes the offer on the network thread
        for (int i = 0; i < 2000 && !pc->localDescription(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (!pc->localDescription())
            std::abort();
    }
    bool taken = true;
    try
    {
        pc->setRemoteDescription({answer ? "answer" : "offer", sdp});
    }
    catch (const std::invalid_argument&)
    {
        taken = false;
    }
    if (taken)
    {
        const auto remote = pc->remoteDescription();
        if (!remote || remote->sdp != sdp)
            std::abort();
        if (!answer)
        {
            const auto local = pc->localDescription();
            if (!local || local->type != "answer")
                std::abort();
            (void)rtc::impl::Sdp::parse(local->sdp, rtc::impl::SdpType::Answer); // throws if it does not read back
        }
    }
    pc->close();
    return 0;
}
