// Cost of one 20 ms Opus frame on the RTP track, each way: packetize, protect and hand to
// the datagram sink; unprotect and depacketize. The "of_20ms" counter is the share of one
// frame's duration that the work takes on one core.
#include "rtc/media_handler.h"
#include "rtc/srtp_transport.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace rtc::impl;

namespace
{

constexpr double kFrameSeconds = 0.020;
constexpr std::size_t kOpusFrameBytes = 240; // 96 kb/s at 20 ms

DtlsTransport::SrtpKeys keys(const std::string& profile)
{
    // The GCM profile takes a 12-byte salt and the other profile a 14-byte one; both get 16-byte
    // keys.
    const std::size_t salt = profile == "SRTP_AEAD_AES_128_GCM" ? 12 : 14;
    DtlsTransport::SrtpKeys k;
    k.profile = profile;
    k.clientKey.assign(16, 0x11);
    k.serverKey.assign(16, 0x22);
    k.clientSalt.assign(salt, 0x33);
    k.serverSalt.assign(salt, 0x44);
    return k;
}

std::shared_ptr<MediaHandler> chain()
{
    auto head = std::make_shared<rtc::OpusRtpPacketizer>(rtc::RtpPacketizationConfig{0x51564100, "c", 111, 48000});
    // The depacketizer is chained after the packetizer, so the same chain serves processOutgoing
    // on send and processIncoming on receive.
    head->addToChain(std::make_shared<rtc::OpusRtpDepacketizer>());
    return head;
}

void ratio(benchmark::State& state)
{
    // The counter is iterations × 0.020 s, turned into a rate over elapsed time and then inverted,
    // giving the time per frame over 20 ms; for example, 10 µs per frame reads as 0.0005.
    state.counters["of_20ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SendFrame(benchmark::State& state, const std::string& profile)
{
    std::size_t sent = 0;
    // The sink only adds up the bytes handed to it and reports success, so the loop measures
    // protection and packetizing and no real I/O.
    SrtpTransport srtp(keys(profile), true,
                       [&sent](const std::uint8_t*, std::size_t n)
                       {
                           sent += n;
                           return true;
                       });
    auto head = chain();
    const std::vector<std::uint8_t> frame(kOpusFrameBytes, 0x5a);
    std::uint32_t ts = 0;
    for (auto _ : state)
    {
        MediaMessages m(1);
        m[0].data = frame;
        m[0].info.timestamp = ts;
        // 960 ticks of the 48000 Hz clock make one 20 ms frame.
        ts += 960;
        head->processOutgoing(m);
        // The payload is moved out, so each iteration builds a fresh MediaMessages.
        srtp.sendRtp(std::move(m[0].data));
    }
    benchmark::DoNotOptimize(sent);
    ratio(state);
}

void ReceiveFrame(benchmark::State& state, const std::string& profile)
{
    SrtpTransport sender(keys(profile), true, [](const std::uint8_t*, std::size_t) { return true; });
    // Both transports get the same keys and differ only in the boolean, so the receiver unprotects
    // what the sender protected.
    SrtpTransport receiver(keys(profile), false, [](const std::uint8_t*, std::size_t) { return true; });
    auto head = chain();
    const std::vector<std::uint8_t> frame(kOpusFrameBytes, 0x5a);
    // Protected packets made ahead, so the loop measures the receive side only.
    constexpr std::size_t kPool = 60000;
    std::vector<std::vector<std::uint8_t>> wire;
    wire.reserve(kPool);
    // The pool holds 60000 packets, more than the 50000 iterations the receive benchmarks are
    // registered with; the check in the loop stops any longer run.
    for (std::size_t i = 0; i < kPool; ++i)
    {
        MediaMessages m(1);
        m[0].data = frame;
        m[0].info.timestamp = static_cast<std::uint32_t>(i * 960);
        head->processOutgoing(m);
        sender.protectRtp(m[0].data);
        wire.push_back(std::move(m[0].data));
    }
    std::size_t i = 0, delivered = 0;
    for (auto _ : state)
    {
        if (i == kPool)
        {
            state.SkipWithError("packet pool used up");
            break;
        }
        MediaMessages m(1);
        m[0].kind = MediaMessage::Kind::Rtp;
        // Each packet is copied out of the pool and used once, since the index only moves forward.
        m[0].data = wire[i++];
        // Only packets that unprotect are depacketized and counted in delivered.
        if (receiver.unprotectRtp(m[0].data))
        {
            head->processIncoming(m);
            delivered += m.size();
        }
    }
    benchmark::DoNotOptimize(delivered);
    ratio(state);
}

} // namespace

BENCHMARK_CAPTURE(SendFrame, aes_cm_sha1_80, std::string("SRTP_AES128_CM_SHA1_80"));
BENCHMARK_CAPTURE(SendFrame, aead_aes_128_gcm, std::string("SRTP_AEAD_AES_128_GCM"));
// A fixed count keeps the run within the prepared packet pool.
BENCHMARK_CAPTURE(ReceiveFrame, aes_cm_sha1_80, std::string("SRTP_AES128_CM_SHA1_80"))->Iterations(50000);
BENCHMARK_CAPTURE(ReceiveFrame, aead_aes_128_gcm, std::string("SRTP_AEAD_AES_128_GCM"))->Iterations(50000);
