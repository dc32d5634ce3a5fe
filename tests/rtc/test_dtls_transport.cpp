// Two DTLS transports wired to each other in memory, on the network thread.

#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/network_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace rtc::impl;
using Bytes = std::vector<uint8_t>;

namespace
{

// The limit used by every waitFor in this file; a condition not met within it fails the test
// rather than hanging it.
constexpr auto kWait = std::chrono::seconds(30);

// Decides what happens to each datagram on one direction of the in-memory link:
// returns the datagrams to deliver in its place (empty to drop it).
using Filter = std::function<std::vector<Bytes>(const Bytes&)>;

// The state one transport reports through its callbacks. Everything but dtls is written under
// DtlsPair::mutex by note and read in waitFor predicates.
struct Side
{
    std::unique_ptr<DtlsTransport> dtls;
    bool connected = false;
    std::string failure;
    bool closed = false;
    std::vector<Bytes> received;
};

// Client and server on the network thread; each datagram is delivered by a post, so no
// transport is ever re-entered from its own send.
class DtlsPair
{
public:
    // Generates a fresh certificate for each side, so every pair has its own fingerprints.
    DtlsPair()
        : net(NetworkThread::instance()), clientCert(Certificate::generate()), serverCert(Certificate::generate())
    {
    }

    // Clears the shared flag first, so datagrams still queued on the network thread are dropped
    // instead of being fed to a destroyed transport. Both transports are then destroyed on the
    // network thread.
    ~DtlsPair()
    {
        alive->store(false);
        net->invoke([this] {
            client.dtls.reset();
            server.dtls.reset();
        });
    }

    // Must run before fingerprints and start; a filter assigned after it is still used, because
    // the send function holds a reference to toServer or toClient.
    void build()
    {
        client.dtls = make(clientCert, DtlsTransport::Role::Client, client, server, toServer);
        server.dtls = make(serverCert, DtlsTransport::Role::Server, server, client, toClient);
    }

    // forClient is the fingerprint the client expects from the server's certificate, and forServer
    // is the one the server expects from the client.
    void fingerprints(const std::string& forClient, const std::string& forServer)
    {
        client.dtls->setRemoteFingerprint("sha-256", forClient);
        server.dtls->setRemoteFingerprint("sha-256", forServer);
    }

    // Starts the server before the client, on the network thread, so the server is ready when the
    // first client datagram arrives through the queue.
    void start()
    {
        net->invoke([this] {
            server.dtls->start();
            client.dtls->start();
        });
    }

    // The condition is checked with mutex held, so it may read Side fields directly. Returns false
    // after kWait without the condition being met.
    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, condition);
    }

    bool sendFrom(Side& side, const std::string& text)
    {
        return side.dtls->send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

    std::shared_ptr<NetworkThread> net;
    std::shared_ptr<Certificate> clientCert, serverCert;
    Side client, server;
    Filter toServer, toClient;
    std::mutex mutex; // guards the Side fields other than dtls
    std::condition_variable changed;
    size_t datagramsToServer = 0; // network thread only

private:
    // Each outgoing datagram is copied and passed through the filter. Every datagram the filter
    // returns is posted to the network thread to be fed to the peer, which keeps the peer's feed
    // from ever running inside this transport's send. Returning true even when the filter drops
    // the datagram makes a drop look like loss on the wire.
    std::unique_ptr<DtlsTransport> make(std::shared_ptr<Certificate> cert, DtlsTransport::Role role, Side& self,
                                        Side& peer, Filter& filter)
    {
        DtlsTransport::Callbacks cb;
        cb.onConnected = [this, &self] { note([&] { self.connected = true; }); };
        cb.onFailed = [this, &self](const std::string& reason) { note([&] { self.failure = reason; }); };
        cb.onClosed = [this, &self] { note([&] { self.closed = true; }); };
        cb.onData = [this, &self](const uint8_t* d, size_t n) { note([&] { self.received.emplace_back(d, d + n); }); };
        auto flag = alive;
        auto sendDatagram = [this, flag, &peer, &filter](const uint8_t* d, size_t n) {
            Bytes datagram(d, d + n);
            std::vector<Bytes> deliver = filter ? filter(datagram) : std::vector<Bytes>{datagram};
            for (auto& one : deliver)
                net->post([flag, &peer, one] {
                    if (flag->load() && peer.dtls)
                        peer.dtls->feed(one.data(), one.size());
                });
            return true;
        };
        return std::make_unique<DtlsTransport>(cert, role, sendDatagram, cb);
    }

    // Applies the change under the lock and notifies after releasing it, so woken waiters do not
    // immediately block on the mutex.
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // Shared with every send function and posted task, so it can be read even after the pair is
    // destroyed.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Splits the one handshake message of a single-record datagram into two fragments, each in a
// record of its own, as a browser does with a ClientHello larger than its MTU.
std::vector<Bytes> splitHandshake(const Bytes& datagram)
{
    // A DTLS record header is 13 bytes: type, version (2), epoch (2), sequence (6) and length (2).
    // A handshake header is 12 bytes: type, length (3), message sequence (2), fragment offset (3)
    // and fragment length (3). Type 22 is handshake. Anything else, or anything shorter, passes
    // through unchanged.
    const size_t recordHeader = 13, handshakeHeader = 12;
    if (datagram.size() < recordHeader + handshakeHeader + 2 || datagram[0] != 22)
        return {datagram};
    // Bytes 14 to 16 are the handshake message length. It is split only when that length plus the
    // two headers fills the datagram exactly, meaning one record holding one whole message.
    const size_t bodyLength = (size_t(datagram[14]) << 16) | (size_t(datagram[15]) << 8) | datagram[16];
    if (recordHeader + handshakeHeader + bodyLength != datagram.size())
        return {datagram};
    // For example, a 225-byte datagram with a 200-byte body becomes two 125-byte records carrying
    // offsets 0 and 100, each with a record length of 112. Both records keep the full message
    // length of 200, as fragments do.
    const size_t half = bodyLength / 2;
    auto fragment = [&](size_t offset, size_t length, uint8_t sequence) {
        Bytes r(recordHeader + handshakeHeader + length);
        std::memcpy(r.data(), datagram.data(), recordHeader + handshakeHeader);
        r[10] = sequence; // low byte of the record sequence number
        const size_t recordLength = handshakeHeader + length;
        r[11] = uint8_t(recordLength >> 8);
        r[12] = uint8_t(recordLength);
        const size_t at = recordHeader + 6; // fragment_offset, then fragment_length
        r[at] = uint8_t(offset >> 16);
        r[at + 1] = uint8_t(offset >> 8);
        r[at + 2] = uint8_t(offset);
        r[at + 3] = uint8_t(length >> 16);
        r[at + 4] = uint8_t(length >> 8);
        r[at + 5] = uint8_t(length);
        std::memcpy(r.data() + recordHeader + handshakeHeader,
                    datagram.data() + recordHeader + handshakeHeader + offset, length);
        return r;
    };
    // The second record takes the next sequence number, so its low byte is one above the original.
    return {fragment(0, half, datagram[10]), fragment(half, bodyLength - half, uint8_t(datagram[10] + 1))};
}

// Adds one to the sequence number of every epoch-0 record, to make room for the extra
// fragment record the splitter put in.
Bytes shiftEpochZero(Bytes datagram)
{
    // Walks the records one by one, moving 13 bytes plus each record's length. A tail shorter than
    // a header is left as it is.
    size_t at = 0;
    while (at + 13 <= datagram.size())
    {
        const size_t length = (size_t(datagram[at + 11]) << 8) | datagram[at + 12];
        // For epoch 0, the 6-byte sequence in bytes 5 to 10 is incremented big-endian with carry;
        // for example, a low byte of 0xff becomes 0x00 and byte 9 goes up by one.
        if (datagram[at + 3] == 0 && datagram[at + 4] == 0)
            for (size_t i = at + 10; i >= at + 5; --i)
                if (++datagram[i] != 0)
                    break;
        at += 13 + length;
    }
    return datagram;
}

} // namespace

TEST(DtlsCertificate, FingerprintIsUpperCaseSha256Pairs)
{
    auto cert = Certificate::generate();
    const std::string fp = cert->fingerprint();
    // 32 SHA-256 bytes, written as two hex digits each and joined by 31 colons, make 95
    // characters.
    ASSERT_EQ(fp.size(), 32u * 3 - 1);
    for (size_t i = 0; i < fp.size(); ++i)
    {
        if (i % 3 == 2)
            EXPECT_EQ(fp[i], ':');
        else
            EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
    }
    // Two generated certificates must not share a fingerprint.
    EXPECT_NE(fp, Certificate::generate()->fingerprint());
}

TEST(DtlsTransport, HandshakeCarriesDataBothWaysAndExportsSrtpKeys)
{
    DtlsPair pair;
    // Records the largest datagram seen in either direction. It is read only through invoke on the
    // network thread, so the check does not race with the filter.
    auto largest = std::make_shared<size_t>(0); // written on the network thread only
    Filter measure = [largest](const Bytes& d) {
        *largest = std::max(*largest, d.size());
        return std::vector<Bytes>{d};
    };
    pair.toServer = pair.toClient = measure;
    pair.build();
    // Lower case must be accepted too: browsers write either.
    std::string lower = pair.serverCert->fingerprint();
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pair.fingerprints(lower, pair.clientCert->fingerprint());
    // No handshake has run yet, so the send must fail.
    EXPECT_FALSE(pair.sendFrom(pair.client, "too early"));
    pair.start();
    ASSERT_TRUE(pair.waitFor([&] { return pair.client.connected && pair.server.connected; }))
        << "client: " << pair.client.failure << " server: " << pair.server.failure;
    // Checks the size on the network thread, after all handshake datagrams counted so far.
    pair.net->invoke([&] { EXPECT_LE(*largest, DtlsTransport::kMtu) << "a handshake datagram exceeds the MTU"; });

    const std::string big(1100, 'x');
    ASSERT_TRUE(pair.sendFrom(pair.client, "hello server"));
    ASSERT_TRUE(pair.sendFrom(pair.server, "hello client"));
    ASSERT_TRUE(pair.sendFrom(pair.client, big));
    // Both client messages must arrive, in order, and the server's single message must reach the
    // client.
    ASSERT_TRUE(pair.waitFor([&] { return pair.server.received.size() == 2 && pair.client.received.size() == 1; }));
    {
        std::lock_guard<std::mutex> lock(pair.mutex);
        EXPECT_EQ(DtlsPair::text(pair.server.received[0]), "hello server");
        EXPECT_EQ(DtlsPair::text(pair.server.received[1]), big);
        EXPECT_EQ(DtlsPair::text(pair.client.received[0]), "hello client");
    }

    auto clientKeys = pair.client.dtls->srtpKeys();
    auto serverKeys = pair.server.dtls->srtpKeys();
    ASSERT_TRUE(clientKeys && serverKeys);
    EXPECT_EQ(clientKeys->profile, "SRTP_AEAD_AES_128_GCM");
    EXPECT_EQ(clientKeys->profile, serverKeys->profile);
    EXPECT_EQ(clientKeys->material, serverKeys->material);
    // One 16-byte key and one 12-byte salt for each direction, 56 bytes in all, split into the
    // client and server halves.
    EXPECT_EQ(clientKeys->material.size(), 2u * (16 + 12));
    EXPECT_EQ(clientKeys->clientKey.size(), 16u);
    EXPECT_EQ(clientKeys->clientSalt.size(), 12u);
    EXPECT_NE(clientKeys->clientKey, clientKeys->serverKey);
}

TEST(DtlsTransport, CloseNotifyReachesThePeer)
{
    DtlsPair pair;
    pair.build();
    pair.fingerprints(pair.serverCert->fingerprint(), pair.clientCert->fingerprint());
    pair.start();
    ASSERT_TRUE(pair.waitFor([&] { return pair.client.connected && pair.server.connected; }));
    // close runs on the network thread, as the transports' other calls in these tests do.
    pair.net->invoke([&] { pair.client.dtls->close(); });
    ASSERT_TRUE(pair.waitFor([&] { return pair.server.closed; }));
    // Once closed, the client refuses to send, and the server no longer counts itself connected.
    EXPECT_FALSE(pair.sendFrom(pair.client, "after close"));
    EXPECT_FALSE(pair.server.dtls->isConnected());
}

// Which side is given a fingerprint that matches neither certificate.
struct MismatchCase
{
    const char* name;
    bool clientGetsWrong;
    bool serverGetsWrong;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class DtlsFingerprintMismatch : public ::testing::TestWithParam<MismatchCase>
{
};

TEST_P(DtlsFingerprintMismatch, FailsAndPassesNoData)
{
    const auto& c = GetParam();
    DtlsPair pair;
    pair.build();
    // The fingerprint of a third certificate, which neither side uses.
    const std::string stranger = Certificate::generate()->fingerprint();
    pair.fingerprints(c.clientGetsWrong ? stranger : pair.serverCert->fingerprint(),
                      c.serverGetsWrong ? stranger : pair.clientCert->fingerprint());
    pair.start();
    // The side checked for failure; when both sides get the wrong fingerprint, the server is the
    // one checked.
    Side& victim = c.serverGetsWrong ? pair.server : pair.client;
    Side& other = c.serverGetsWrong ? pair.client : pair.server;
    ASSERT_TRUE(pair.waitFor([&] { return !victim.failure.empty(); }));
    EXPECT_FALSE(victim.connected);
    EXPECT_FALSE(victim.dtls->isConnected());
    EXPECT_FALSE(pair.sendFrom(victim, "must not pass"));
    EXPECT_FALSE(victim.dtls->srtpKeys().has_value());

    // Whatever the other side believes, nothing it sends reaches the failed side's handler.
    if (pair.waitFor([&] { return other.connected || !other.failure.empty(); }) && other.connected)
    {
        pair.sendFrom(other, "must not arrive");
        pair.net->invoke([] {}); // the datagram is queued behind this on the network thread
        // A second empty task, in case handling the first datagram posted more work behind it.
        pair.net->invoke([] {});
    }
    std::lock_guard<std::mutex> lock(pair.mutex);
    EXPECT_TRUE(victim.received.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DtlsFingerprintMismatch,
                         ::testing::Values(MismatchCase{"ServerSide", false, true},
                                           MismatchCase{"ClientSide", true, false},
                                           MismatchCase{"BothSides", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DtlsTransport, MalformedFingerprintIsRefused)
{
    DtlsPair pair;
    pair.build();
    EXPECT_THROW(pair.client.dtls->setRemoteFingerprint("sha-1", pair.serverCert->fingerprint()),
                 std::invalid_argument);
    EXPECT_THROW(pair.client.dtls->setRemoteFingerprint("sha-256", "AB:CD"), std::invalid_argument);
    // 95 characters, the right length, but 'Z' is no hex digit.
    EXPECT_THROW(pair.client.dtls->setRemoteFingerprint("sha-256", std::string(95, 'Z')), std::invalid_argument);
    // The algorithm name is matched without regard to case.
    EXPECT_NO_THROW(pair.client.dtls->setRemoteFingerprint("SHA-256", pair.serverCert->fingerprint()));
}

struct LossCase
{
    const char* name;
    bool dropToServer; // else towards the client
    size_t datagramToDrop;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class DtlsLostFlight : public ::testing::TestWithParam<LossCase>
{
};

// Only one direction gets the filter, which drops the datagram whose index it sees; the other
// direction delivers everything. The test needs both ends connected and then one data message to
// arrive, so the handshake must resend what was lost.
TEST_P(DtlsLostFlight, HandshakeCompletesByRetransmission)
{
    const auto& c = GetParam();
    DtlsPair pair;
    auto counter = std::make_shared<size_t>(0);
    Filter dropOne = [counter, index = c.datagramToDrop](const Bytes& d) {
        return (*counter)++ == index ? std::vector<Bytes>{} : std::vector<Bytes>{d};
    };
    (c.dropToServer ? pair.toServer : pair.toClient) = dropOne;
    pair.build();
    pair.fingerprints(pair.serverCert->fingerprint(), pair.clientCert->fingerprint());
    pair.start();
    ASSERT_TRUE(pair.waitFor([&] { return pair.client.connected && pair.server.connected; }))
        << "client: " << pair.client.failure << " server: " << pair.server.failure;
    ASSERT_TRUE(pair.sendFrom(pair.client, "after loss"));
    ASSERT_TRUE(pair.waitFor([&] { return pair.server.received.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DtlsLostFlight,
                         ::testing::Values(LossCase{"ClientHello", true, 0}, LossCase{"ServerFirstFlight", false, 0},
                                           LossCase{"ClientSecondFlight", true, 1},
                                           LossCase{"ServerFinished", false, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// Only the first datagram to the server, the ClientHello, is split. Every later one is shifted,
// because the extra fragment record used up a sequence number. For example, if the hello was sent
// as epoch-0 record 0, the fragments are records 0 and 1, so the client's next epoch-0 record 1 is
// sent on as 2.
TEST(DtlsTransport, ServerReassemblesAFragmentedClientHello)
{
    DtlsPair pair;
    auto first = std::make_shared<bool>(true);
    pair.toServer = [first](const Bytes& d) {
        if (*first)
        {
            *first = false;
            auto parts = splitHandshake(d);
            EXPECT_EQ(parts.size(), 2u) << "the ClientHello was not one record";
            return parts;
        }
        return std::vector<Bytes>{shiftEpochZero(d)};
    };
    pair.build();
    pair.fingerprints(pair.serverCert->fingerprint(), pair.clientCert->fingerprint());
    pair.start();
    ASSERT_TRUE(pair.waitFor([&] { return pair.client.connected && pair.server.connected; }))
        << "client: " << pair.client.failure << " server: " << pair.server.failure;
}

TEST(DtlsTransport, GarbageDatagramsDoNotBreakAnEstablishedSession)
{
    DtlsPair pair;
    pair.build();
    pair.fingerprints(pair.serverCert->fingerprint(), pair.clientCert->fingerprint());

    // In order: a lone type byte, a header cut after its version, a length of 9 with only 3 bytes
    // behind it, an application record with 4 bytes of body, an alert claiming epoch 7, and 3000
    // bytes of type 23.
    const std::vector<Bytes> garbage = {
        {20},
        {22, 0xfe, 0xfd},
        {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0xff, 0xff, 1, 2, 3},           // length beyond the datagram
        {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 50, 0, 4, 0xde, 0xad, 0xbe, 0xef}, // bad authentication tag
        {21, 0xfe, 0xfd, 0, 7, 0, 0, 0, 0, 0, 1, 0, 2, 2, 40},                     // alert from a later epoch
        Bytes(3000, 0x17),
    };
    // A client that has not started drops what it is fed.
    pair.net->invoke([&] {
        for (const auto& g : garbage)
            pair.client.dtls->feed(g.data(), g.size());
    });
    pair.start();
    ASSERT_TRUE(pair.waitFor([&] { return pair.client.connected && pair.server.connected; }))
        << "client: " << pair.client.failure << " server: " << pair.server.failure;

    // After the handshake, every piece is fed to both sides. The session must still carry one
    // message each way, and neither side may report a failure.
    pair.net->invoke([&] {
        for (const auto& g : garbage)
        {
            pair.server.dtls->feed(g.data(), g.size());
            pair.client.dtls->feed(g.data(), g.size());
        }
    });
    ASSERT_TRUE(pair.sendFrom(pair.client, "still here"));
    ASSERT_TRUE(pair.sendFrom(pair.server, "me too"));
    ASSERT_TRUE(pair.waitFor([&] { return pair.server.received.size() == 1 && pair.client.received.size() == 1; }));
    EXPECT_TRUE(pair.client.failure.empty());
    EXPECT_TRUE(pair.server.failure.empty());
}

TEST(DtlsTransport, GarbageDuringTheHandshakeNeverCrashes)
{
    // A fed random datagram may end a handshake (a fatal alert), but must never crash it.
    for (uint8_t first : {uint8_t(20), uint8_t(21), uint8_t(22), uint8_t(23), uint8_t(63)})
    {
        DtlsPair pair;
        pair.build();
        pair.fingerprints(pair.serverCert->fingerprint(), pair.clientCert->fingerprint());
        // The bytes are fixed for each first byte and vary with position, so each run is
        // repeatable; the first byte sets the record type tried.
        Bytes junk(64);
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<uint8_t>(i * 37 + first);
        junk[0] = first;
        // The junk is fed to the server once before start and to both sides right after start, in
        // one task, so it reaches them ahead of any handshake datagram.
        pair.net->invoke([&] {
            pair.server.dtls->feed(junk.data(), junk.size());
            pair.server.dtls->start();
            pair.client.dtls->start();
            pair.server.dtls->feed(junk.data(), junk.size());
            pair.client.dtls->feed(junk.data(), junk.size());
        });
        // Connection and failure are both allowed, and the wait's result is ignored. The test
        // passes as long as the process survives; each pair is torn down at the end of its loop
        // pass.
        pair.waitFor([&] {
            return (pair.client.connected && pair.server.connected) || !pair.client.failure.empty() ||
                   !pair.server.failure.empty();
        });
    }
}
