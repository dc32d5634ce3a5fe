#pragma once

// The layer's own model of a session description (RFC 8866 text with the WebRTC
// attributes of RFC 8839, 8841, 8842, 8843 and 5763): parsed from the peer's text and
// written for ours. parse() refuses text it cannot use with std::invalid_argument and a
// readable message; it never reads past the input whatever the text holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc::impl
{

enum class SdpType
{
    Offer,
    Answer
};

// a=setup (RFC 4145 / 5763).
enum class SetupRole
{
    ActPass,
    Active,
    Passive
};

struct Fingerprint
{
    std::string algorithm; // lower case, e.g. "sha-256"
    std::string value;     // hex pairs joined by ':', upper case
};

struct MediaSection
{
    std::string kind = "application"; // "audio", "video", "application" or what the peer wrote
    std::uint16_t port = 9;           // 0 = rejected / disabled
    std::string protocol = "UDP/DTLS/SCTP";
    std::vector<std::string> formats{"webrtc-datachannel"};
    std::string mid;

    // Transport attributes; in a parsed description the session-level values are copied
    // into every section that does not give its own.
    std::string iceUfrag;
    std::string icePwd;
    std::vector<Fingerprint> fingerprints;
    std::optional<SetupRole> setup;
    bool trickle = false;
    bool rtcpMux = false;
    std::string direction; // "sendrecv", ...; empty when absent

    // Application sections.
    std::optional<std::uint16_t> sctpPort;
    std::optional<std::size_t> maxMessageSize;

    std::vector<std::string> candidates; // "candidate:..." without "a="
    bool endOfCandidates = false;

    // Every other attribute line, without "a=", kept in order (rtpmap, fmtp, ssrc, ...).
    std::vector<std::string> attributes;

    bool isApplication() const { return kind == "application"; }
    bool isDataChannel() const; // an SCTP data-channel section
    // The SSRC of every well-formed ssrc attribute, in order; one SSRC's several lines each count.
    std::vector<std::uint32_t> ssrcs() const;
    bool isRejected() const { return port == 0; }
    // The sha-256 fingerprint, if the section has one.
    std::optional<Fingerprint> fingerprint(const std::string& algorithm = "sha-256") const;
};

struct Sdp
{
    SdpType type = SdpType::Offer;
    std::string sessionId = "0";
    std::uint64_t sessionVersion = 0;
    std::vector<std::vector<std::string>> bundleGroups; // each a=group:BUNDLE, mids in order
    std::vector<MediaSection> media;

    // Throws std::invalid_argument with a readable message for text it cannot use.
    static Sdp parse(const std::string& text, SdpType type);
    // CR LF line endings.
    std::string write() const;

    const MediaSection* findMid(const std::string& mid) const;
    MediaSection* findMid(const std::string& mid);
    // The section whose transport carries everything: the first mid of the first BUNDLE
    // group, else the first section that is not rejected. Null when there is none.
    const MediaSection* transportSection() const;
    // The first data-channel section that is not rejected.
    const MediaSection* dataSection() const;
};

std::optional<SdpType> sdpTypeFromString(const std::string& type);
const char* toString(SdpType type);
const char* toString(SetupRole role);

// Checks the grammar of one candidate attribute (RFC 8839 section 5.1), with or without
// "a=", and returns it as "candidate:...". Throws std::invalid_argument when malformed.
std::string normalizeCandidate(const std::string& candidate);

} // namespace rtc::impl
