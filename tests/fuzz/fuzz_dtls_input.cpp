// Arbitrary datagrams into DTLS: a server that has not seen a handshake yet, and one side
// of an established session. Input: [length byte][datagram]... (length 0 means 256).
#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/network_thread.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace rtc::impl;
using Bytes = std::vector<std::uint8_t>;

namespace
{

struct Session
{
    std::shared_ptr<NetworkThread> net = NetworkThread::instance();
    std::shared_ptr<Certificate> clientCert = Certificate::generate();
    std::shared_ptr<Certificate> serverCert = Certificate::generate();
    std::unique_ptr<DtlsTransport> client, server;

    // Wires a fresh client and server to each other and waits (bounded) for the handshake.
    void rebuild()
    {
        net->invoke([this] {
            client.reset();
            server.reset();
            client = std::make_unique<DtlsTransport>(clientCert, DtlsTransport::Role::Client, link(server),
                                                     DtlsTransport::Callbacks{});
            server = std::make_unique<DtlsTransport>(serverCert, DtlsTransport::Role::Server, link(client),
                                                     DtlsTransport::Callbacks{});
            client->setRemoteFingerprint("sha-256", serverCert->fingerprint());
            server->setRemoteFingerprint("sha-256", clientCert->fingerprint());
            server->start();
            client->start();
        });
        for (int i = 0; i < 500 && !(client->isConnected() && server->isConnected()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    std::function<bool(const std::uint8_t*, std::size_t)> link(std::unique_ptr<DtlsTransport>& peer)
    {
        return [this, &peer](const std::uint8_t* d, std::size_t n) {
            Bytes datagram(d, d + n);
            net->post([&peer, datagram] {
                if (peer)
                    peer->feed(datagram.data(), datagram.size());
            });
            return true;
        };
    }
};

std::vector<Bytes> split(const std::uint8_t* data, std::size_t size)
{
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at < size)
    {
        std::size_t length = data[at] == 0 ? 256 : data[at];
        ++at;
        length = std::min(length, size - at);
        out.emplace_back(data + at, data + at + length);
        at += length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Session session;
    if (!session.server || !session.server->isConnected())
        session.rebuild();
    const auto datagrams = split(data, size);

    session.net->invoke([&] {
        DtlsTransport fresh(session.serverCert, DtlsTransport::Role::Server,
                            [](const std::uint8_t*, std::size_t) { return true; }, {});
        fresh.setRemoteFingerprint("sha-256", session.clientCert->fingerprint());
        for (const auto& d : datagrams)
            fresh.feed(d.data(), d.size());
        for (const auto& d : datagrams)
            session.server->feed(d.data(), d.size());
    });
    return 0;
}
