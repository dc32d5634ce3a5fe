// Arbitrary datagrams into DTLS, in both roles: a server that has not seen a handshake yet,
// a client that has just sent its hello, and each side of an established session.
// Input: [roles][length, 2 bytes big-endian][datagram]... where bits 0-3 of roles pick the
// fresh server, the established server, the fresh client and the established client (none
// set: all four). The seeds are real flights of a handshake: with QUORVANTA_FUZZ_DTLS_SEEDS
// set to a folder, the first rebuild writes them there.
#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/network_thread.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace rtc::impl;
using Bytes = std::vector<std::uint8_t>;

namespace
{

struct Recorder
{
    std::mutex mutex; // guards toClient, toServer
    Bytes toClient, toServer; // in the input's format, without the roles byte
    bool on = std::getenv("QUORVANTA_FUZZ_DTLS_SEEDS") != nullptr;

    void add(bool fromServer, const std::uint8_t* d, std::size_t n)
    {
        if (!on || n > 0xffff)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        Bytes& into = fromServer ? toClient : toServer;
        into.push_back(static_cast<std::uint8_t>(n >> 8));
        into.push_back(static_cast<std::uint8_t>(n));
        into.insert(into.end(), d, d + n);
    }

    void write()
    {
        if (!on)
            return;
        on = false;
        const std::string dir = std::getenv("QUORVANTA_FUZZ_DTLS_SEEDS");
        std::lock_guard<std::mutex> lock(mutex);
        const auto save = [&](const char* name, std::uint8_t roles, const Bytes& flights) {
            std::ofstream out(dir + "/" + name, std::ios::binary);
            out.put(static_cast<char>(roles));
            out.write(reinterpret_cast<const char*>(flights.data()), static_cast<std::streamsize>(flights.size()));
        };
        save("server_flights", 0x0c, toClient); // what a client reads
        save("client_flights", 0x03, toServer); // what a server reads
    }
};

struct Session
{
    std::shared_ptr<NetworkThread> net = NetworkThread::instance();
    std::shared_ptr<Certificate> clientCert = Certificate::generate();
    std::shared_ptr<Certificate> serverCert = Certificate::generate();
    std::unique_ptr<DtlsTransport> client, server;
    Recorder recorder;

    // Wires a fresh client and server to each other and waits (bounded) for the handshake.
    void rebuild()
    {
        net->invoke([this] {
            client.reset();
            server.reset();
            client = std::make_unique<DtlsTransport>(clientCert, DtlsTransport::Role::Client, link(server, false),
                                                     DtlsTransport::Callbacks{});
            server = std::make_unique<DtlsTransport>(serverCert, DtlsTransport::Role::Server, link(client, true),
                                                     DtlsTransport::Callbacks{});
            client->setRemoteFingerprint("sha-256", serverCert->fingerprint());
            server->setRemoteFingerprint("sha-256", clientCert->fingerprint());
            server->start();
            client->start();
        });
        for (int i = 0; i < 500 && !(client->isConnected() && server->isConnected()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        recorder.write();
    }

    bool connected() const { return client && server && client->isConnected() && server->isConnected(); }

    std::function<bool(const std::uint8_t*, std::size_t)> link(std::unique_ptr<DtlsTransport>& peer, bool fromServer)
    {
        return [this, &peer, fromServer](const std::uint8_t* d, std::size_t n) {
            recorder.add(fromServer, d, n);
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
    while (at + 2 <= size && out.size() < 64)
    {
        std::size_t length = (std::size_t(data[at]) << 8) | data[at + 1];
        at += 2;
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
    if (!session.connected())
        session.rebuild();
    if (size < 1)
        return 0;
    const unsigned roles = (data[0] & 0x0f) != 0 ? data[0] & 0x0fu : 0x0fu;
    const auto datagrams = split(data + 1, size - 1);

    session.net->invoke([&] {
        const auto sink = [](const std::uint8_t*, std::size_t) { return true; };
        if (roles & 1)
        {
            DtlsTransport fresh(session.serverCert, DtlsTransport::Role::Server, sink, {});
            fresh.setRemoteFingerprint("sha-256", session.clientCert->fingerprint());
            for (const auto& d : datagrams)
                fresh.feed(d.data(), d.size());
        }
        if (roles & 4)
        {
            DtlsTransport fresh(session.clientCert, DtlsTransport::Role::Client, sink, {});
            fresh.setRemoteFingerprint("sha-256", session.serverCert->fingerprint());
            fresh.start(); // its hello goes out first
            for (const auto& d : datagrams)
                fresh.feed(d.data(), d.size());
        }
        for (const auto& d : datagrams)
        {
            if ((roles & 2) && session.server)
                session.server->feed(d.data(), d.size());
            if ((roles & 8) && session.client)
                session.client->feed(d.data(), d.size());
        }
    });
    return 0;
}
