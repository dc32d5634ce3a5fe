/*
 * Wraps two libsrtp sessions, one keyed for outgoing packets and one for incoming, each built by
 * createSession from the DTLS keys after initOnce has started the library. Outgoing RTP and RTCP
 * are checked for shape, grown by the room libsrtp may append, protected under outMutex and
 * trimmed to the length libsrtp reports. sendRtp and sendRtcp then pass the result to the datagram
 * callback with no lock held. Incoming packets must be long enough for the profile's tag. Then,
 * under inMutex, admits filters them by SSRC before libsrtp sees them, and heard tracks which
 * streams libsrtp holds for a peer that announced none.
 */
#include "srtp_transport.h"

#include "byte_order.h"

#include "rtp.h"

#include <srtp2/srtp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl
{

namespace
{

// The RTCP header up to and including the sender SSRC, which unprotectRtcp reads at offset 4.
constexpr std::size_t kRtcpHeaderSize = 8;
// The SRTCP index that srtp_protect_rtcp appends: reserved when protecting and required when
// unprotecting.
constexpr std::size_t kSrtcpIndexSize = 4;
// Passed as window_size to both sessions.
constexpr unsigned long kReplayWindow = 1024; // tolerates the reordering of a jittery path

// srtp_init runs once per process; its status stays in a static, so a failed start makes every
// later call on any thread throw again rather than retry.
void initOnce()
{
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok)
        throw std::runtime_error("SRTP library failed to start (" + std::to_string(status) + ")");
}

// The fixed header with its CSRCs and extension, or 0 when they do not fit in size.
std::size_t rtpHeaderLength(const std::uint8_t* data, std::size_t size)
{
    // Zero means malformed: too short for the fixed header, or the top two bits are not the RTP
    // version.
    if (size < kRtpHeaderSize || (data[0] >> 6) != kRtpVersion)
        return 0;
    // The low four bits count 4-byte CSRCs, e.g. a first byte of 0x82 means no extension and 2
    // CSRCs, so the fixed header plus 8.
    std::size_t length = kRtpHeaderSize + 4 * std::size_t(data[0] & 0x0f);
    // With the X bit set, a 4-byte extension header follows the CSRCs; its word count at offset 2
    // may only be read once those 4 bytes are known to be present.
    if ((data[0] & 0x10) != 0)
    {
        if (length + 4 > size)
            return 0;
        length += 4 + 4 * std::size_t(read16(data + length + 2));
    }
    // The extension's declared words must also fit in what arrived.
    return length <= size ? length : 0;
}

// tag is set to the profile's authentication tag in bytes; both calls from the constructor use the
// same profile and so write the same value.
srtp_ctx_t_* createSession(const std::string& profile, const std::vector<std::uint8_t>& key,
                           const std::vector<std::uint8_t>& salt, bool outbound, std::size_t& tag)
{
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    std::size_t keyLength, saltLength;
    if (profile == "SRTP_AES128_CM_SHA1_80")
    {
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        keyLength = SRTP_AES_128_KEY_LEN;
        saltLength = SRTP_SALT_LEN;
        tag = 10;
    }
    else if (profile == "SRTP_AEAD_AES_128_GCM")
    {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        keyLength = SRTP_AES_128_KEY_LEN;
        saltLength = SRTP_AEAD_SALT_LEN;
        tag = 16;
    }
    else
        throw std::runtime_error("unknown SRTP profile \"" + profile + "\"");
    // Key and salt must have exactly the profile's lengths, e.g. 16 and 14 bytes for AES-CM.
    if (key.size() != keyLength || salt.size() != saltLength)
        throw std::runtime_error("SRTP key or salt of the wrong length for " + profile);

    std::vector<std::uint8_t> master(key);
    master.insert(master.end(), salt.begin(), salt.end());
    master.resize(SRTP_MAX_KEY_LEN, 0); // libsrtp may read up to its largest key length
    policy.key = master.data();
    // One wildcard policy covers every SSRC of its direction.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;

    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    // The copied key material is wiped as soon as srtp_create returns, and before any throw.
    std::memset(master.data(), 0, master.size());
    if (status != srtp_err_status_ok)
        throw std::runtime_error("SRTP session refused (" + std::to_string(status) + ")");
    return session;
}

} // namespace

SrtpTransport::SrtpTransport(const DtlsTransport::SrtpKeys& keys, bool dtlsClient,
                             std::function<bool(const std::uint8_t*, std::size_t)> send,
                             const std::vector<std::uint32_t>& remoteSsrcs)
    : sendDatagram(std::move(send))
{
    // Duplicates are skipped, and only the first kMaxAnnouncedSsrcs distinct SSRCs are kept: with
    // 20 announced, the last 4 are ignored.
    for (const std::uint32_t ssrc : remoteSsrcs)
        if (announced.size() < kMaxAnnouncedSsrcs &&
            std::find(announced.begin(), announced.end(), ssrc) == announced.end())
            announced.push_back(ssrc);
    // The library must be started before either session is created.
    initOnce();
    const auto& localKey = dtlsClient ? keys.clientKey : keys.serverKey;
    const auto& localSalt = dtlsClient ? keys.clientSalt : keys.serverSalt;
    const auto& remoteKey = dtlsClient ? keys.serverKey : keys.clientKey;
    const auto& remoteSalt = dtlsClient ? keys.serverSalt : keys.clientSalt;
    // If the inbound session fails, the outbound one is freed here, because a constructor that
    // throws never runs the destructor.
    out = createSession(keys.profile, localKey, localSalt, true, tagLength_);
    try
    {
        in = createSession(keys.profile, remoteKey, remoteSalt, false, tagLength_);
    }
    catch (...)
    {
        srtp_dealloc(out);
        throw;
    }
}

SrtpTransport::~SrtpTransport()
{
    srtp_dealloc(out);
    srtp_dealloc(in);
}

// An empty list means the peer announced nothing: every SSRC passes, and heard limits the streams
// instead. A refused packet is counted, and only the first refusal is logged.
bool SrtpTransport::admits(std::uint32_t ssrc)
{
    if (announced.empty() || std::find(announced.begin(), announced.end(), ssrc) != announced.end())
        return true;
    unannouncedDrops_.fetch_add(1, std::memory_order_relaxed);
    if (!dropLogged)
    {
        dropLogged = true;
        std::fprintf(stderr, "rtc: SRTP from SSRC %u, which the peer did not announce, is dropped (and any other)\n",
                     static_cast<unsigned>(ssrc));
    }
    return false;
}

// The deque is ordered from least to most recently heard. A known SSRC moves to the back, unless
// it is already last.
void SrtpTransport::heard(std::uint32_t ssrc)
{
    if (!announced.empty())
        return; // their streams are few and stay
    const auto found = std::find(recent.begin(), recent.end(), ssrc);
    if (found != recent.end())
    {
        if (found + 1 != recent.end())
        {
            recent.erase(found);
            recent.push_back(ssrc);
        }
        return;
    }
    // A fifth SSRC E after A, B, C and D evicts A from the deque and removes its stream from
    // libsrtp; the first eviction is logged once.
    recent.push_back(ssrc);
    if (recent.size() <= kMaxUnannouncedSsrcs)
        return;
    const std::uint32_t oldest = recent.front();
    recent.pop_front();
    srtp_remove_stream(in, htonl(oldest)); // libsrtp keeps the SSRC as the header has it
    streamsLetGo_.fetch_add(1, std::memory_order_relaxed);
    if (!letGoLogged)
    {
        letGoLogged = true;
        std::fprintf(stderr, "rtc: SRTP from more than %zu SSRCs the peer did not announce: the least recently "
                             "heard is let go for each new one\n",
                     kMaxUnannouncedSsrcs);
    }
}

bool SrtpTransport::protectRtp(std::vector<std::uint8_t>& packet)
{
    // Malformed packets never reach libsrtp.
    if (rtpHeaderLength(packet.data(), packet.size()) == 0)
        return false;
    int length = static_cast<int>(packet.size());
    // srtp_protect writes the tag past the plaintext, so the buffer grows first and is trimmed to
    // the returned length once libsrtp succeeds.
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    srtp_err_status_t status;
    {
        std::lock_guard<std::mutex> lock(outMutex);
        status = srtp_protect(out, packet.data(), &length);
    }
    if (status != srtp_err_status_ok)
        return false;
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

bool SrtpTransport::protectRtcp(std::vector<std::uint8_t>& packet)
{
    if (!isWellFormedRtcp(packet.data(), packet.size()))
        return false;
    int length = static_cast<int>(packet.size());
    // SRTCP adds both the index and the tag.
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + kSrtcpIndexSize);
    srtp_err_status_t status;
    {
        std::lock_guard<std::mutex> lock(outMutex);
        status = srtp_protect_rtcp(out, packet.data(), &length);
    }
    if (status != srtp_err_status_ok)
        return false;
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

bool SrtpTransport::unprotectRtp(std::vector<std::uint8_t>& packet)
{
    // libsrtp trusts the lengths in the header: check them against what arrived first.
    const std::size_t header = rtpHeaderLength(packet.data(), packet.size());
    // The packet must hold the header plus a whole tag, e.g. 12 + 10 bytes for AES-CM with no
    // CSRCs.
    if (header == 0 || packet.size() < header + tagLength_)
        return false;
    const std::uint32_t ssrc = read32(packet.data() + 8);
    int length = static_cast<int>(packet.size());
    {
        std::lock_guard<std::mutex> lock(inMutex);
        // Filtering happens before decryption, and heard runs only after authentication, so a
        // forged packet can never evict a real stream.
        if (!admits(ssrc))
            return false;
        if (srtp_unprotect(in, packet.data(), &length) != srtp_err_status_ok)
            return false;
        heard(ssrc);
    }
    // The decrypted packet must still hold a fixed RTP header.
    if (length < static_cast<int>(kRtpHeaderSize))
        return false;
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

bool SrtpTransport::unprotectRtcp(std::vector<std::uint8_t>& packet)
{
    // Smallest acceptable SRTCP: header, index and tag, with the RTP version in the first byte.
    if (packet.size() < kRtcpHeaderSize + kSrtcpIndexSize + tagLength_ || (packet[0] >> 6) != kRtpVersion)
        return false;
    const std::uint32_t ssrc = read32(packet.data() + 4); // the sender's, which keys the stream
    int length = static_cast<int>(packet.size());
    {
        std::lock_guard<std::mutex> lock(inMutex);
        if (!admits(ssrc))
            return false;
        if (srtp_unprotect_rtcp(in, packet.data(), &length) != srtp_err_status_ok)
            return false;
        heard(ssrc);
    }
    if (length < static_cast<int>(kRtcpHeaderSize))
        return false;
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

// The packet is taken by value, so protection works on this call's own copy; the result is
// whatever the datagram callback returns.
bool SrtpTransport::sendRtp(std::vector<std::uint8_t> packet)
{
    if (!protectRtp(packet))
        return false;
    return sendDatagram(packet.data(), packet.size());
}

bool SrtpTransport::sendRtcp(std::vector<std::uint8_t> packet)
{
    if (!protectRtcp(packet))
        return false;
    return sendDatagram(packet.data(), packet.size());
}

} // namespace rtc::impl
