// What a keyed peer that sends from ever new SSRCs costs the receiving SRTP session (a plain
// timing program, not part of the test run). For each count of distinct SSRCs: the mean
// unprotect of those packets, then of the announced stream's packets once they are in, and
// the receiver's heap growth. Three receivers: libsrtp's own session taking any SSRC (as the
// layer had it), SrtpTransport announced one SSRC, and SrtpTransport announced none.
//
//   bench_srtp_ssrcs [counts=1,2000,10000,20000]

#include "rtc/rtp.h"
#include "rtc/srtp_transport.h"

#include <srtp2/srtp.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace rtc::impl;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// The SSRC the layer is announced. Each rogue packet uses kAnnounced + i with i from 1, so none of
// them matches it.
constexpr std::uint32_t kAnnounced = 0x51564100;

// Fixed key material for the AES128_CM_SHA1_80 profile (16-byte keys, 14-byte salts), shared by
// every sender and receiver here.
DtlsTransport::SrtpKeys keys()
{
    DtlsTransport::SrtpKeys k;
    k.profile = "SRTP_AES128_CM_SHA1_80";
    k.clientKey.assign(16, 0x11);
    k.serverKey.assign(16, 0x22);
    k.clientSalt.assign(14, 0x33);
    k.serverSalt.assign(14, 0x44);
    return k;
}

// Receives what the DTLS client protects.
class Receiver
{
public:
    virtual ~Receiver() = default;
    virtual bool unprotect(Bytes& packet) = 0;
};

// A raw libsrtp session with an ssrc_any_inbound policy, so any authenticated SSRC is taken in as
// a stream of its own.
class Unfiltered final : public Receiver
{
public:
    Unfiltered()
    {
        const auto k = keys();
        // The receiver decrypts what the client side protects, so its master key is the client key
        // followed by the client salt, zero-padded to SRTP_MAX_KEY_LEN.
        std::vector<std::uint8_t> master(k.clientKey);
        master.insert(master.end(), k.clientSalt.begin(), k.clientSalt.end());
        master.resize(SRTP_MAX_KEY_LEN, 0);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.key = master.data();
        policy.ssrc.type = ssrc_any_inbound;
        // A replay window of 1024 packets per stream.
        policy.window_size = 1024;
        if (srtp_create(&session, &policy) != srtp_err_status_ok)
            std::abort();
    }
    ~Unfiltered() override { srtp_dealloc(session); }
    bool unprotect(Bytes& packet) override
    {
        int length = static_cast<int>(packet.size());
        return srtp_unprotect(session, packet.data(), &length) == srtp_err_status_ok;
    }

private:
    srtp_t session = nullptr;
};

class Layer final : public Receiver
{
public:
    // `false` sets the receiving role, paired with senders built with `true`. The send callback
    // just reports success, and `announced` lists the SSRCs the transport is told of.
    explicit Layer(std::vector<std::uint32_t> announced)
        : transport(keys(), false, [](const std::uint8_t*, std::size_t) { return true; }, announced)
    {
    }
    bool unprotect(Bytes& packet) override { return transport.unprotectRtp(packet); }

private:
    SrtpTransport transport;
};

// count packets, each from a new SSRC; a fresh sender every 256 keeps their making fast.
std::vector<Bytes> rogues(std::uint32_t count)
{
    std::vector<Bytes> out;
    out.reserve(count);
    std::unique_ptr<SrtpTransport> sender;
    const Bytes payload(80, 0x5a);
    for (std::uint32_t i = 1; i <= count; ++i)
    {
        // A new sender at i = 1, 257, 513 and so on.
        if (i % 256 == 1)
            sender = std::make_unique<SrtpTransport>(keys(), true, [](const std::uint8_t*, std::size_t) { return true; });
        // Every rogue packet has payload type 111, sequence 7, timestamp 960 and 80 bytes of
        // payload; only the SSRC differs.
        out.push_back(buildRtp(false, 111, 7, 960, kAnnounced + i, payload.data(), payload.size()));
        if (!sender->protectRtp(out.back()))
            std::abort();
    }
    return out;
}

// Mean microseconds per unprotect for rogue and announced packets, the heap growth across the
// rogue pass, and how many rogues were accepted.
struct Figures
{
    double newSsrcUs = 0, announcedUs = 0, heapMb = 0;
    std::uint32_t accepted = 0;
};

// The first announced packet is unprotected before anything is timed, so the announced stream
// already exists in the receiver. Rogues and the 2000 later announced packets are all protected up
// front, which keeps the sender's cost out of both timings.
Figures run(Receiver& receiver, std::uint32_t count)
{
    SrtpTransport sender(keys(), true, [](const std::uint8_t*, std::size_t) { return true; });
    const Bytes payload(80, 0x5a);
    // Sequence starts at 1 and the timestamp advances 960 per packet.
    std::uint16_t sequence = 1;
    const auto announced = [&] {
        auto p = buildRtp(false, 111, sequence, 960u * sequence, kAnnounced, payload.data(), payload.size());
        ++sequence;
        if (!sender.protectRtp(p))
            std::abort();
        return p;
    };
    auto first = announced();
    if (!receiver.unprotect(first))
        std::abort();

    auto packets = rogues(count);
    std::vector<Bytes> after;
    for (int i = 0; i < 2000; ++i)
        after.push_back(announced());

    Figures f;
    // uordblks is the heap bytes in allocated chunks. Its growth across the rogue loop is the
    // state the receiver kept for them.
    const auto heapBefore = mallinfo2().uordblks;
    auto start = Clock::now();
    for (auto& p : packets)
        f.accepted += receiver.unprotect(p) ? 1 : 0;
    f.newSsrcUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    f.heapMb = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / (1024.0 * 1024.0);
    start = Clock::now();
    // Announced packets are timed after the rogues, to show whether the receiver has slowed; any
    // failure aborts.
    for (auto& p : after)
        if (!receiver.unprotect(p))
            std::abort();
    f.announcedUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / after.size();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // A comma-separated list on the command line replaces these counts.
    std::vector<std::uint32_t> counts = {1, 2000, 10000, 20000};
    if (argc > 1)
    {
        counts.clear();
        std::stringstream in(argv[1]);
        for (std::string item; std::getline(in, item, ',');)
            counts.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    // Keys libsrtp with its own start-up.
    { SrtpTransport warm(keys(), false, [](const std::uint8_t*, std::size_t) { return true; }); }

    std::printf("%-26s %8s %10s %14s %16s %10s\n", "receiver", "SSRCs", "accepted", "new SSRC (us)",
                "announced (us)", "heap (MB)");
    for (const std::uint32_t count : counts)
    {
        // Each receiver is built afresh for every count, so no state from an earlier run carries
        // over.
        const struct
        {
            const char* name;
            std::unique_ptr<Receiver> (*make)();
        } receivers[] = {
            {"libsrtp, any SSRC", [] { return std::unique_ptr<Receiver>(new Unfiltered()); }},
            {"layer, one announced", [] { return std::unique_ptr<Receiver>(new Layer({kAnnounced})); }},
            {"layer, none announced", [] { return std::unique_ptr<Receiver>(new Layer({})); }},
        };
        for (const auto& r : receivers)
        {
            auto receiver = r.make();
            const Figures f = run(*receiver, count);
            std::printf("%-26s %8u %10u %14.2f %16.2f %10.2f\n", r.name, count, f.accepted, f.newSsrcUs, f.announcedUs,
                        f.heapMb);
        }
    }
    return 0;
}
