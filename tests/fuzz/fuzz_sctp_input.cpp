// Arbitrary bytes into the SCTP/DCEP input path.
//
// First byte of the input picks the way in:
//   0: the DCEP parser alone;
//   1: packets into a transport whose association is not up;
//   2: packets into an established association (a second transport wired in memory), with
//      the verification tag it expects, so chunks reach data, stream resets and DCEP. When
//      (first byte / 3) is odd, the other side closes its channel first: a real stream reset.
//      A RE-CONFIG chunk first in a packet gets the request sequence number B expects and, for
//      an outgoing reset, A's last TSN, as DATA gets a TSN in B's window.
// The rest is a list of packets, each a 2-byte length and its bytes. Packets of the
// fuzzer get a valid CRC32c, or the stack would drop them all at the first check.

#include "rtc/dcep.h"
#include "rtc/network_thread.h"
#include "rtc/sctp_transport.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using rtc::impl::SctpTransport;

namespace
{

std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

std::uint32_t crc32c(const std::uint8_t* data, std::size_t size)
{
    static const auto table = makeCrcTable();
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

// The checksum goes into bytes 8..11, least significant byte first.
void fixChecksum(std::vector<std::uint8_t>& packet)
{
    if (packet.size() < 12)
        return;
    std::memset(packet.data() + 8, 0, 4);
    const std::uint32_t c = crc32c(packet.data(), packet.size());
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

std::uint32_t read32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void write32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The first parameter of a RE-CONFIG chunk (RFC 6525): a request, not a response (16).
bool isResetRequest(std::uint8_t high, std::uint8_t low)
{
    return high == 0 && low >= 13 && low <= 18 && low != 16;
}

// Packets between two transports, pumped on the fuzzing thread (usrsctp timers may add some
// from the network thread).
struct Wire
{
    std::mutex mutex; // guards queue
    std::deque<std::vector<std::uint8_t>> queue;

    // The transport may outlive the fuzzing step by a timer tick: it shares the wire.
    static std::function<bool(const std::uint8_t*, std::size_t)> sender(const std::shared_ptr<Wire>& wire)
    {
        return [wire](const std::uint8_t* data, std::size_t size) {
            std::lock_guard<std::mutex> lock(wire->mutex);
            if (wire->queue.size() < 256)
                wire->queue.emplace_back(data, data + size);
            return true;
        };
    }

    bool pop(std::vector<std::uint8_t>& out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty())
            return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

struct Pair
{
    std::shared_ptr<Wire> aToB = std::make_shared<Wire>(), bToA = std::make_shared<Wire>();
    std::shared_ptr<SctpTransport> a, b;
    std::mutex mutex; // guards channels: a usrsctp timer may bring one in on the network thread
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    std::array<std::uint8_t, 4> tagForB{}; // the verification tag B expects
    bool haveTag = false;
    std::uint32_t lastTsnFromA = 0; // so fuzzed DATA can land inside B's window
    std::uint32_t resetSeqFromA = 0; // the next RE-CONFIG request B expects (A's initial TSN at first)

    Pair()
    {
        SctpTransport::Callbacks callbacks;
        callbacks.onIncomingChannel = [this](std::shared_ptr<rtc::DataChannel> channel) {
            rtc::DataChannel* raw = channel.get();
            channel->onMessage([raw](const rtc::Message& m) {
                if (!m.data.empty() && m.data[0] == 'c')
                    raw->close();
                else
                    raw->send(m.data.data(), m.data.size());
            });
            std::lock_guard<std::mutex> lock(mutex);
            channels.push_back(std::move(channel));
        };
        a = std::make_shared<SctpTransport>(5000, 5000, 0, true, Wire::sender(aToB), SctpTransport::Callbacks{});
        b = std::make_shared<SctpTransport>(5000, 5000, 65536, false, Wire::sender(bToA), callbacks);
        a->start();
        b->start();
        pump(64);
        auto own = a->createChannel("fuzz", {});
        {
            std::lock_guard<std::mutex> lock(mutex);
            channels.push_back(std::move(own));
        }
        pump(16);
    }

    // Moves packets both ways until the wires are quiet, at most `rounds` times.
    void pump(int rounds)
    {
        std::vector<std::uint8_t> packet;
        for (int i = 0; i < rounds; ++i)
        {
            bool moved = false;
            while (aToB->pop(packet))
            {
                if (packet.size() >= 12 && !haveTag)
                {
                    std::memcpy(tagForB.data(), packet.data() + 4, 4);
                    haveTag = packet[12] != 1; // an INIT carries tag 0
                }
                if (packet.size() >= 28 && packet[12] == 0) // DATA first: its TSN
                    lastTsnFromA = std::max(lastTsnFromA, read32(packet.data() + 16));
                if (packet.size() >= 32 && packet[12] == 1) // INIT: its initial TSN
                    resetSeqFromA = read32(packet.data() + 28);
                if (packet.size() >= 24 && packet[12] == 130 && isResetRequest(packet[16], packet[17]))
                    resetSeqFromA = read32(packet.data() + 20) + 1; // RE-CONFIG: its request
                b->feed(packet.data(), packet.size());
                moved = true;
            }
            while (bToA->pop(packet))
            {
                a->feed(packet.data(), packet.size());
                moved = true;
            }
            if (!moved)
                return;
        }
    }

    ~Pair()
    {
        std::vector<std::shared_ptr<rtc::DataChannel>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone.swap(channels);
        }
        gone.clear();
        a.reset();
        b.reset();
        // A timer tick may hold the last reference: let it finish before our callbacks go.
        rtc::impl::NetworkThread::instance()->invoke([] {});
    }
};

struct Globals
{
    // Kept for the whole run: one network thread, and usrsctp never finished in between.
    std::shared_ptr<rtc::impl::NetworkThread> thread = rtc::impl::NetworkThread::instance();
    std::shared_ptr<SctpTransport> idle =
        std::make_shared<SctpTransport>(5000, 5000, 0, true, [](const std::uint8_t*, std::size_t) { return true; },
                                        SctpTransport::Callbacks{});
};

std::vector<std::vector<std::uint8_t>> splitPackets(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 0;
    while (pos + 2 <= size && out.size() < 32)
    {
        const std::size_t n = std::min<std::size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
        pos += 2;
        out.emplace_back(data + pos, data + pos + n);
        pos += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Globals globals;
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0] % 3;
    const bool closeFirst = ((data[0] / 3) & 1) != 0;
    ++data;
    --size;

    if (mode == 0)
    {
        if (auto open = rtc::impl::dcep::parseOpen(data, size))
        {
            const auto again = rtc::impl::dcep::writeOpen(*open);
            if (!rtc::impl::dcep::parseOpen(again.data(), again.size()))
                __builtin_trap(); // what we write must read back
        }
        rtc::impl::dcep::isAck(data, size);
        return 0;
    }

    auto packets = splitPackets(data, size);
    if (mode == 1)
    {
        auto out = std::make_shared<Wire>();
        auto t = std::make_shared<SctpTransport>(5000, 5000, 0, false, Wire::sender(out), SctpTransport::Callbacks{});
        t->start();
        for (auto& p : packets)
        {
            fixChecksum(p);
            t->feed(p.data(), p.size());
        }
        return 0;
    }

    Pair pair;
    if (closeFirst)
    {
        std::shared_ptr<rtc::DataChannel> own;
        {
            std::lock_guard<std::mutex> lock(pair.mutex);
            if (!pair.channels.empty())
                own = pair.channels.front();
        }
        if (own)
            own->close();
        pair.pump(16);
    }
    for (auto& p : packets)
    {
        if (p.size() >= 12)
        {
            p[0] = 0x13, p[1] = 0x88, p[2] = 0x13, p[3] = 0x88; // port 5000 both ways
            std::memcpy(p.data() + 4, pair.tagForB.data(), 4);
        }
        // A first DATA chunk gets a TSN just past what A sent (the fuzzer picks 0..3 ahead).
        if (p.size() >= 28 && p[12] == 0)
        {
            const std::uint32_t tsn = pair.lastTsnFromA + 1 + (p[19] & 3);
            write32(p.data() + 16, tsn);
            pair.lastTsnFromA = tsn;
        }
        // A RE-CONFIG request B can take: the sequence number it expects, for an outgoing
        // reset also A's last TSN (so that it is not deferred).
        if (p.size() >= 24 && p[12] == 130 && isResetRequest(p[16], p[17]))
        {
            write32(p.data() + 20, pair.resetSeqFromA++);
            if (p[17] == 13 && p.size() >= 32)
                write32(p.data() + 28, pair.lastTsnFromA);
        }
        fixChecksum(p);
        pair.b->feed(p.data(), p.size());
        pair.pump(8);
    }
    return 0;
}
