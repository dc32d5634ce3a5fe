/*
 * Runs a DTLS 1.2 session in OpenSSL over datagrams that the caller moves. Incoming datagrams
 * enter through feed() and a custom BIO, and each record OpenSSL writes is queued by that BIO and
 * later passed to sendDatagram. Every entry point takes the mutex, drives OpenSSL one step and
 * collects the results in an Events value; dispatch() then hands them on with no lock held, so
 * callbacks may call back in. After the handshake the peer certificate is compared with the stored
 * fingerprint and SRTP keys are exported. A network-thread timer drives handshake retransmission
 * until the session connects, fails or stops.
 */
#include "dtls_transport.h"

#include "byte_order.h"

#include "network_thread.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace rtc::impl
{

namespace
{

// exportKeys handles only these two profiles; if any other profile were selected, no keys would be
// exported.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
constexpr const char* kFingerprintAlgorithm = "sha-256";
constexpr size_t kRecordHeader = 13; // type, version, epoch, sequence number, length

// Drops every whitespace character and uppercases the rest, so "ab:cd " becomes "AB:CD". The
// stored form is later compared with the peer certificate's fingerprint as an exact string.
std::string normalizedFingerprint(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool isFingerprintText(const std::string& value)
{
    // 32 hex pairs joined by ':'
    if (value.size() != 32 * 3 - 1)
        return false;
    // The text is 95 characters long: every third position (indices 2, 5, 8 and so on) must be ':'
    // and every other position a hex digit.
    for (size_t i = 0; i < value.size(); ++i)
    {
        if (i % 3 == 2)
        {
            if (value[i] != ':')
                return false;
        }
        else if (!std::isxdigit(static_cast<unsigned char>(value[i])))
            return false;
    }
    return true;
}

// Takes the earliest queued OpenSSL error and discards the rest of the queue, so a later call does
// not report a stale error. The fallback text is used when the queue was empty.
std::string lastSslError(const char* fallback)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

int acceptSelfSigned(int, X509_STORE_CTX*)
{
    // Self-signed by design: the peer is authenticated by the fingerprint in its description.
    return 1;
}

} // namespace

class DtlsTransportImpl : public std::enable_shared_from_this<DtlsTransportImpl>
{
public:
    using Datagram = std::vector<uint8_t>;

    // Builds the context and the session in one go: DTLS 1.2 only, our certificate and key, a
    // fixed cipher list and the use_srtp extension. Any failure frees whatever was already created
    // and throws, so a constructed object holds a valid ctx and ssl.
    DtlsTransportImpl(std::shared_ptr<Certificate> certificate, DtlsTransport::Role r,
                      std::function<bool(const uint8_t*, size_t)> sendFn, DtlsTransport::Callbacks cbs)
        : net(NetworkThread::instance()), cert(std::move(certificate)), role(r), sendDatagram(std::move(sendFn)),
          callbacks(std::move(cbs))
    {
        if (!cert)
            throw std::invalid_argument("DTLS transport needs a certificate");
        ctx = SSL_CTX_new(DTLS_method());
        if (!ctx)
            throw std::runtime_error("DTLS: " + lastSslError("could not create the context"));
        bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate(ctx, cert->x509()) == 1 && SSL_CTX_use_PrivateKey(ctx, cert->key()) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:"
                                               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA") == 1 &&
                  SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0; // 0 is success here
        if (!ok)
        {
            std::string reason = lastSslError("could not configure the context");
            SSL_CTX_free(ctx);
            throw std::runtime_error("DTLS: " + reason);
        }
        // Peer certificates are demanded but never rejected here; acceptance is decided later by
        // checkPeer against the remote fingerprint.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptSelfSigned);
        SSL_CTX_set_read_ahead(ctx, 1);

        ssl = SSL_new(ctx);
        BIO* bio = BIO_new(bioMethod());
        if (!ssl || !bio)
        {
            BIO_free(bio);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            throw std::runtime_error("DTLS: out of memory");
        }
        // The BIO reaches this object through its data pointer, and init is set only after that
        // pointer is in place.
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio); // ssl owns the BIO
        SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl, static_cast<long>(DtlsTransport::kMtu));
        if (role == DtlsTransport::Role::Client)
            SSL_set_connect_state(ssl);
        else
            SSL_set_accept_state(ssl);
    }

    ~DtlsTransportImpl()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    // What one locked step produced; handed on after the lock is released.
    struct Events
    {
        std::vector<Datagram> out;
        std::vector<Datagram> data;
        bool connected = false;
        bool closedByPeer = false;
        std::string failure;
    };

    // Does nothing once started or stopped. For a client, the handshake step writes its first
    // flight; a server has nothing to read yet, so its step only reports that it wants data.
    void start()
    {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (started || stopped)
                return;
            started = true;
            step(ev);
        }
        dispatch(ev);
    }

    void feed(const uint8_t* data, size_t size)
    {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped || failed || size == 0)
                return;
            // This check needs minProtectedLength, which is known only after the handshake. A
            // flagged datagram is dropped whole, including any other records it carries.
            if (connected && hasTruncatedRecord(data, size))
                return;
            incoming.emplace_back(data, data + size);
            if (!started)
            {
                // A server may be fed the peer's first flight before start(); that starts it.
                if (role == DtlsTransport::Role::Client)
                {
                    // A client that has not started discards the datagram, because its handshake
                    // has not begun.
                    incoming.clear();
                    return;
                }
                started = true;
            }
            step(ev);
            incoming.clear(); // one datagram at a time: anything left over was not a record
        }
        dispatch(ev);
    }

    bool send(const uint8_t* data, size_t size)
    {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!connected || failed || stopped || size == 0)
                return false;
            ERR_clear_error();
            int n = SSL_write(ssl, data, static_cast<int>(size));
            // A write shorter than size counts as failure; anything OpenSSL queued stays in
            // outgoing for a later step to send.
            if (n <= 0 || static_cast<size_t>(n) != size)
            {
                ERR_clear_error();
                return false;
            }
            ev.out.swap(outgoing);
        }
        bool sent = true;
        for (const auto& d : ev.out)
            sent = sendDatagram(d.data(), d.size()) && sent;
        return sent;
    }

    // close_notify is written only over a live session. In every case the transport is marked
    // stopped before the timer is cancelled, so a timer that fires meanwhile finds it stopped and
    // returns.
    void close()
    {
        std::vector<Datagram> out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped)
                return;
            if (connected && !failed)
            {
                ERR_clear_error();
                SSL_shutdown(ssl);
                ERR_clear_error();
                out.swap(outgoing);
            }
            stopped = true;
        }
        cancelTimer();
        for (const auto& d : out)
            sendDatagram(d.data(), d.size());
    }

    // Stops without sending close_notify; the DtlsTransport destructor uses it.
    void detach()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        cancelTimer();
    }

    // The algorithm name is compared case-insensitively, so "SHA-256" is accepted. Validation and
    // throwing happen before the lock, which is taken only to store the normalized text.
    void setRemoteFingerprint(const std::string& algorithm, const std::string& value)
    {
        std::string alg = algorithm;
        std::transform(alg.begin(), alg.end(), alg.begin(), [](unsigned char c) { return std::tolower(c); });
        if (alg != kFingerprintAlgorithm)
            throw std::invalid_argument("unsupported fingerprint algorithm: " + algorithm);
        std::string fp = normalizedFingerprint(value);
        if (!isFingerprintText(fp))
            throw std::invalid_argument("malformed sha-256 fingerprint: " + value);
        std::lock_guard<std::mutex> lock(mutex);
        remoteFingerprint = fp;
    }

    bool isConnected() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connected && !failed && !stopped;
    }

    std::optional<DtlsTransport::SrtpKeys> srtpKeys() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return keys;
    }

    std::shared_ptr<NetworkThread> net;
    const std::shared_ptr<Certificate> cert;
    const DtlsTransport::Role role;

private:
    // Runs the handshake or reads records, with mutex held. Collects what to hand on.
    void step(Events& ev)
    {
        ERR_clear_error();
        if (!connected)
        {
            int r = SSL_do_handshake(ssl);
            if (r == 1)
            {
                // The handshake finished, but the session counts as connected only if the peer
                // certificate matches the fingerprint. On a mismatch, whatever OpenSSL already
                // queued is still sent.
                std::string problem = checkPeer();
                if (!problem.empty())
                {
                    failed = true;
                    ev.failure = problem;
                    ev.out.swap(outgoing);
                    return;
                }
                connected = true;
                ev.connected = true;
                // Both depend on the negotiated cipher and SRTP profile, which exist only once the
                // handshake is done.
                minProtectedLength = protectedRecordMinimum();
                keys = exportKeys();
            }
            else
            {
                int err = SSL_get_error(ssl, r);
                // WANT_READ and WANT_WRITE only mean that the next flight or a timeout is awaited;
                // any other error is fatal.
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                {
                    failed = true;
                    ev.failure = "handshake failed: " + lastSslError("unknown error");
                }
            }
        }
        if (connected && !failed)
            readRecords(ev);
        ev.out.swap(outgoing);
        ERR_clear_error();
    }

    void readRecords(Events& ev)
    {
        uint8_t buffer[16384 + 1024];
        for (;;)
        {
            // Loops until OpenSSL yields no more data; each positive read becomes one onData
            // delivery.
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n > 0)
            {
                ev.data.emplace_back(buffer, buffer + n);
                continue;
            }
            int err = SSL_get_error(ssl, n);
            // ZERO_RETURN means the peer sent close_notify. Marking the transport stopped ends
            // further feeds and sends.
            if (err == SSL_ERROR_ZERO_RETURN)
            {
                ev.closedByPeer = true;
                stopped = true;
            }
            else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            {
                // A broken record is dropped; a fatal alert from the peer ends the session.
                if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)
                {
                    ev.closedByPeer = true;
                    stopped = true;
                }
            }
            ERR_clear_error();
            return;
        }
    }

    // OpenSSL answers a protected record too short to hold its AEAD nonce and tag with a
    // fatal internal-error alert, which lets one stray datagram end the session. Such a
    // record is invalid and is dropped here instead, as DTLS drops any invalid record.
    bool hasTruncatedRecord(const uint8_t* data, size_t size) const
    {
        // Walks the datagram's records by their length fields. With a GCM cipher the minimum is
        // 24, so a record with epoch 1 and length 10 is flagged. Epoch-0 records and zero-length
        // records are skipped over, and a trailing partial header ends the walk.
        size_t at = 0;
        while (at + kRecordHeader <= size)
        {
            const size_t length = read16(data + at + 11);
            const bool protectedEpoch = data[at + 3] != 0 || data[at + 4] != 0;
            if (protectedEpoch && length > 0 && length < minProtectedLength)
                return true;
            at += kRecordHeader + length;
        }
        return false;
    }

    // Returns 0 for non-AEAD ciphers. That disables the truncation check, since no length can be
    // below 0.
    size_t protectedRecordMinimum() const
    {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        if (!cipher || !SSL_CIPHER_is_aead(cipher))
            return 0;
        switch (SSL_CIPHER_get_cipher_nid(cipher))
        {
        case NID_chacha20_poly1305:
            return 16; // tag only
        default:
            return 8 + 16; // explicit nonce and tag (GCM, CCM)
        }
    }

    std::string checkPeer()
    {
        if (remoteFingerprint.empty())
            return "no remote fingerprint was given";
        // The get1 call returns a reference the caller must free, hence X509_free once the
        // fingerprint has been taken.
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (!peer)
            return "peer sent no certificate";
        std::string actual = Certificate::fingerprintOf(peer);
        X509_free(peer);
        if (actual != remoteFingerprint)
            return "peer certificate does not match the remote fingerprint";
        return {};
    }

    std::optional<DtlsTransport::SrtpKeys> exportKeys()
    {
        const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
        if (!profile)
            return std::nullopt;
        // The key is 16 bytes for both profiles; the salt is 12 bytes for GCM and 14 for CM. For
        // GCM the block is 2 × (16 + 12) = 56 bytes: client key 0–15, server key 16–31, client
        // salt 32–43, server salt 44–55.
        size_t keyLength = 16, saltLength = 0;
        if (profile->id == SRTP_AEAD_AES_128_GCM)
            saltLength = 12;
        else if (profile->id == SRTP_AES128_CM_SHA1_80)
            saltLength = 14;
        else
            return std::nullopt;
        DtlsTransport::SrtpKeys k;
        k.profile = profile->name;
        k.material.resize(2 * (keyLength + saltLength));
        // If the export fails, no keys are kept, but the session stays connected because connected
        // was set before this call.
        if (SSL_export_keying_material(ssl, k.material.data(), k.material.size(), kSrtpExporterLabel,
                                       std::strlen(kSrtpExporterLabel), nullptr, 0, 0) != 1)
        {
            ERR_clear_error();
            return std::nullopt;
        }
        auto at = k.material.begin();
        k.clientKey.assign(at, at + keyLength);
        k.serverKey.assign(at + keyLength, at + 2 * keyLength);
        k.clientSalt.assign(at + 2 * keyLength, at + 2 * keyLength + saltLength);
        k.serverSalt.assign(at + 2 * keyLength + saltLength, at + 2 * (keyLength + saltLength));
        return k;
    }

    // Hands on, without any lock, what a step produced; then arms the retransmission timer.
    void dispatch(Events& ev)
    {
        // Order matters: datagrams go out before any callback, a failure ends dispatch before the
        // connected or data events, and the closed event comes after all data.
        for (const auto& d : ev.out)
            sendDatagram(d.data(), d.size());
        // The timer runs only while the handshake is pending; armTimer itself also refuses once
        // the session is connected, failed or stopped.
        if (ev.connected || !ev.failure.empty() || ev.closedByPeer)
            cancelTimer();
        else
            armTimer();
        if (!ev.failure.empty())
        {
            if (callbacks.onFailed)
                callbacks.onFailed(ev.failure);
            return;
        }
        if (ev.connected && callbacks.onConnected)
            callbacks.onConnected();
        for (const auto& d : ev.data)
        {
            // Rechecked before each delivery, so a callback that closes the transport stops the
            // rest of the batch.
            if (isStopped())
                return;
            if (callbacks.onData)
                callbacks.onData(d.data(), d.size());
        }
        if (ev.closedByPeer && callbacks.onClosed)
            callbacks.onClosed();
    }

    bool isStopped() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

    // Network thread only, like timerId.
    void armTimer()
    {
        // ms stays -1 when DTLSv1_get_timeout reports no running timer, and then nothing is armed.
        long ms = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (connected || failed || stopped)
                return;
            timeval tv{};
            if (DTLSv1_get_timeout(ssl, &tv) == 1)
                ms = tv.tv_sec * 1000L + tv.tv_usec / 1000L;
        }
        if (ms < 0)
            return;
        cancelTimer();
        std::weak_ptr<DtlsTransportImpl> weak = shared_from_this();
        // A remaining time under 1 ms (0 s and 400 µs gives 0) is raised to 1. The callback holds
        // only a weak reference, and it clears timerId before onTimer may arm the next timer.
        timerId = net->addTimer(static_cast<unsigned>(std::max(ms, 1L)), [weak] {
            if (auto self = weak.lock())
            {
                self->timerId = 0;
                self->onTimer();
            }
            return false;
        });
    }

    void cancelTimer()
    {
        if (timerId != 0)
        {
            net->cancelTimer(timerId);
            timerId = 0;
        }
    }

    // Lets OpenSSL handle an expired handshake timer. Whatever it queues is sent by dispatch,
    // which also arms the next timeout.
    void onTimer()
    {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (connected || failed || stopped)
                return;
            ERR_clear_error();
            if (DTLSv1_handle_timeout(ssl) < 0)
            {
                failed = true;
                ev.failure = "handshake timed out";
            }
            ERR_clear_error();
            ev.out.swap(outgoing);
        }
        dispatch(ev);
    }

    // The datagram BIO: writes queue up for sendDatagram, reads take one fed datagram.
    static BIO_METHOD* bioMethod()
    {
        // Built once on first use; the function-local static makes that initialization
        // thread-safe, and every transport's BIO shares this method.
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvanta datagram");
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, [](BIO* b) {
                BIO_set_init(b, 0);
                return 1;
            });
            BIO_meth_set_destroy(m, [](BIO* b) {
                BIO_set_data(b, nullptr);
                return 1;
            });
            return m;
        }();
        return method;
    }

    // Each write call from OpenSSL becomes one queued datagram. This runs with the mutex held,
    // since OpenSSL is driven only under that lock.
    static int bioWrite(BIO* bio, const char* data, int length)
    {
        auto* self = static_cast<DtlsTransportImpl*>(BIO_get_data(bio));
        if (!self || length < 0)
            return -1;
        self->outgoing.emplace_back(data, data + length);
        return length;
    }

    static int bioRead(BIO* bio, char* buffer, int length)
    {
        auto* self = static_cast<DtlsTransportImpl*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // Failing with the retry flag set makes OpenSSL report WANT_READ, which is how a step ends
        // once the fed datagram is used up.
        if (!self || self->incoming.empty())
        {
            BIO_set_retry_read(bio);
            return -1;
        }
        Datagram d = std::move(self->incoming.front());
        self->incoming.pop_front();
        int n = std::min(length, static_cast<int>(d.size())); // datagram semantics: the rest is lost
        std::memcpy(buffer, d.data(), static_cast<size_t>(n));
        return n;
    }

    // Flush reports success, and the MTU queries get kMtu with no overhead. Every other command,
    // the pending counts included, answers 0.
    static long bioCtrl(BIO*, int cmd, long, void*)
    {
        switch (cmd)
        {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return static_cast<long>(DtlsTransport::kMtu);
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
            return 0;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
        }
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::function<bool(const uint8_t*, size_t)> sendDatagram;
    DtlsTransport::Callbacks callbacks; // entered on the network thread only

    mutable std::mutex mutex; // guards ssl and everything below it
    std::deque<Datagram> incoming;
    std::vector<Datagram> outgoing;
    std::string remoteFingerprint;
    std::optional<DtlsTransport::SrtpKeys> keys;
    // started means the handshake has begun; connected means it finished and the peer matched;
    // failed means a fatal error or a mismatch; stopped means closed, detached or close_notify
    // received.
    bool started = false, connected = false, failed = false, stopped = false;
    size_t minProtectedLength = 0; // shortest valid protected record, once connected

    unsigned timerId = 0; // network thread only
};

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, Role role,
                             std::function<bool(const uint8_t*, size_t)> sendDatagram, Callbacks callbacks)
    : impl(std::make_shared<DtlsTransportImpl>(std::move(certificate), role, std::move(sendDatagram),
                                               std::move(callbacks)))
{
}

// The lambda holds its own shared_ptr, so the implementation outlives this wrapper until detach
// has run on the network thread.
DtlsTransport::~DtlsTransport()
{
    auto i = impl;
    i->net->invoke([i] { i->detach(); });
}

DtlsTransport::Role DtlsTransport::role() const { return impl->role; }

void DtlsTransport::setRemoteFingerprint(const std::string& algorithm, const std::string& value)
{
    impl->setRemoteFingerprint(algorithm, value);
}

void DtlsTransport::start() { impl->start(); }
void DtlsTransport::feed(const uint8_t* data, size_t size) { impl->feed(data, size); }
bool DtlsTransport::send(const uint8_t* data, size_t size) { return impl->send(data, size); }
void DtlsTransport::close() { impl->close(); }
bool DtlsTransport::isConnected() const { return impl->isConnected(); }
std::optional<DtlsTransport::SrtpKeys> DtlsTransport::srtpKeys() const { return impl->srtpKeys(); }

} // namespace rtc::impl
