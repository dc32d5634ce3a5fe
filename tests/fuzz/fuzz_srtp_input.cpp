// The track's receive path on arbitrary datagrams: classification, SRTP/SRTCP unprotect
// and the depacketizer. The first byte picks the way in: raw from the wire, or plaintext
// that a matching sender protects first, so the fuzzer also reaches the code behind the
// authentication check; bit 1 picks GCM, bit 2 a receiver that was announced its peer's SSRCs.
#include "rtc/byte_order.h"
#include "rtc/media_handler.h"
#include "rtc/rtp.h"
#include "rtc/srtp_transport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace rtc::impl;

namespace
{

DtlsTransport::SrtpKeys keys(bool gcm)
{
    DtlsTransport::SrtpKeys k;
    k.profile = gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
    const std::size_t salt = gcm ? 12 : 14;
    k.clientKey.assign(16, 0x11);
    k.serverKey.assign(16, 0x22);
    k.clientSalt.assign(salt, 0x33);
    k.serverSalt.assign(salt, 0x44);
    return k;
}

// A receiver that was announced two SSRCs, or none (then it keeps the few it heard last).
struct Sessions
{
    Sessions(bool gcm, std::vector<std::uint32_t> announcedSsrcs)
        : sender(keys(gcm), true, [](const std::uint8_t*, std::size_t) { return true; }),
          receiver(keys(gcm), false, [](const std::uint8_t*, std::size_t) { return true; }, announcedSsrcs),
          announced(std::move(announcedSsrcs))
    {
    }
    bool announces(std::uint32_t ssrc) const
    {
        return std::find(announced.begin(), announced.end(), ssrc) != announced.end();
    }
    SrtpTransport sender, receiver;
    const std::vector<std::uint32_t> announced;
};

void depacketize(const std::vector<std::uint8_t>& packet)
{
    static const auto chain = []
    {
        auto head = std::make_shared<rtc::OpusRtpPacketizer>(rtc::RtpPacketizationConfig{});
        head->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
        return head;
    }();
    MediaMessages messages(1);
    messages[0].kind = MediaMessage::Kind::Rtp;
    messages[0].data = packet;
    chain->processIncoming(messages);
    for (const auto& m : messages)
        if (m.kind == MediaMessage::Kind::Frame && m.data.size() > packet.size())
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Sessions cm(false, {}), gcm(true, {}), cmAnnounced(false, {0x51564100, 1}), gcmAnnounced(true, {42});
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    Sessions& s = (mode & 4) ? ((mode & 1) ? gcmAnnounced : cmAnnounced) : ((mode & 1) ? gcm : cm);
    std::vector<std::uint8_t> packet(data + 1, data + size);

    (void)parseRtp(packet.data(), packet.size());
    (void)isWellFormedRtcp(packet.data(), packet.size());
    const PacketClass kind = classifyPacket(packet.data(), packet.size());

    if (mode & 2)
    {
        // Plaintext: protect, then the receive path must give back exactly what was sent.
        const auto plain = packet;
        if (kind == PacketClass::Rtcp)
        {
            // Unless the receiver was announced others than its sender's SSRC.
            const std::uint32_t ssrc = plain.size() >= 8 ? read32(plain.data() + 4) : 0;
            const bool admitted = !(mode & 4) || s.announces(ssrc);
            if (s.sender.protectRtcp(packet) && (s.receiver.unprotectRtcp(packet) != admitted || (admitted && packet != plain)))
                std::abort();
            return 0;
        }
        if (s.sender.protectRtp(packet))
        {
            if (s.receiver.unprotectRtp(packet))
            {
                if ((mode & 4) && !s.announces(read32(plain.data() + 8)))
                    std::abort(); // unannounced, yet decrypted
                if (packet != plain)
                    std::abort();
                depacketize(packet);
            }
        }
        return 0;
    }
    if (kind == PacketClass::Rtcp)
        (void)s.receiver.unprotectRtcp(packet);
    else if (s.receiver.unprotectRtp(packet))
        depacketize(packet);
    return 0;
}
