/*
 * Turns session description text into an Sdp of media sections, and an Sdp back into text.
 * Sdp::parse reads the text line by line: lines before the first m= fill session fields and a
 * SessionTransport, later a= lines go to the newest section. A second pass then gives each section
 * a mid, fills its empty transport fields from the session ones, checks BUNDLE groups and checks
 * the ICE and DTLS credentials of the transport section. Every rejection throws
 * std::invalid_argument through refuse() or normalizeCandidate. The lookup methods return pointers
 * into media, or null when nothing matches.
 */
#include "sdp.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace rtc::impl
{

namespace
{

// Every parse rejection comes through here, so all of them share one message prefix; it never
// returns.
[[noreturn]] void refuse(const std::string& why)
{
    throw std::invalid_argument("session description refused: " + why);
}

// Splits on the space character only; a run of spaces counts as one separator and empty fields are
// dropped, so "a  b " gives {"a", "b"} and an empty string gives an empty vector. Tabs are not
// separators.
std::vector<std::string> splitSpaces(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size())
    {
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// False for an empty string or one longer than maxLen; a sign or any other non-digit also fails.
bool allDigits(const std::string& s, std::size_t maxLen)
{
    if (s.empty() || s.size() > maxLen)
        return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Plain decimal with at most 20 digits, which is as many as the largest uint64 has. Before each
// step it checks v <= (max - d) / 10, which is the same as v * 10 + d not overflowing. Leading
// zeros are allowed, so "007" gives 7. A value above max gives nullopt.
std::optional<std::uint64_t> parseNumber(const std::string& s, std::uint64_t max)
{
    if (!allDigits(s, 20))
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s)
    {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    if (v > max)
        return std::nullopt;
    return v;
}

// RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
bool isIceChars(const std::string& s)
{
    // An empty string passes; callers check lengths on their own.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

bool isPrintable(const std::string& s)
{
    // Rejects bytes below 0x20, tab included, and DEL. Bytes 0x80 and up pass, so UTF-8 text
    // survives.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The algorithm is lowercased and the value uppercased, so later comparisons need not care about
// case. n hex pairs take 3n - 1 characters, hence (size + 1) % 3 == 0. For example "AB:CD" has
// size 5 and 6 % 3 == 0. Positions 2, 5, 8, and so on must then be ':' and every other position a
// hex digit.
Fingerprint parseFingerprint(const std::string& value)
{
    const auto parts = splitSpaces(value);
    if (parts.size() != 2)
        refuse("a=fingerprint needs an algorithm and a value: \"" + value + "\"");
    Fingerprint fp{lower(parts[0]), upper(parts[1])};
    const std::string& v = fp.value;
    // Hex pairs joined by ':' (RFC 8122).
    bool ok = v.size() >= 2 && (v.size() + 1) % 3 == 0;
    for (std::size_t i = 0; ok && i < v.size(); ++i)
        ok = (i % 3 == 2) ? v[i] == ':' : std::isxdigit(static_cast<unsigned char>(v[i])) != 0;
    if (!ok)
        refuse("a=fingerprint value is not hex pairs joined by ':'");
    return fp;
}

// Exact, case-sensitive match; any other value is refused.
SetupRole parseSetup(const std::string& value)
{
    if (value == "actpass")
        return SetupRole::ActPass;
    if (value == "active")
        return SetupRole::Active;
    if (value == "passive")
        return SetupRole::Passive;
    refuse("a=setup:" + value + " is not actpass, active or passive");
}

// Transport attributes that may stand at session level and are inherited by sections.
struct SessionTransport
{
    // An empty string or vector means the session level gave none. A section falls back to these
    // values only where its own are empty or unset.
    std::string iceUfrag, icePwd;
    std::vector<Fingerprint> fingerprints;
    std::optional<SetupRole> setup;
    bool trickle = false;
};

// Applies one transport attribute; false when name is not one of them.
template <typename Target> bool transportAttribute(Target& t, const std::string& name, const std::string& value)
{
    // A repeated ice-ufrag, ice-pwd or setup overwrites the earlier one, while fingerprints
    // accumulate. A bad fingerprint or setup value throws. Unknown ice-options are ignored. The
    // result only says whether the name was recognized.
    if (name == "ice-ufrag")
        t.iceUfrag = value;
    else if (name == "ice-pwd")
        t.icePwd = value;
    else if (name == "fingerprint")
        t.fingerprints.push_back(parseFingerprint(value));
    else if (name == "setup")
        t.setup = parseSetup(value);
    else if (name == "ice-options")
    {
        for (const auto& option : splitSpaces(value))
            if (option == "trickle")
                t.trickle = true;
    }
    else
        return false;
    return true;
}

// Runs after inheritance, so credentials given only at session level count. The length bounds are
// 4 to 256 for the ufrag and 22 to 256 for the password. It refuses when fingerprint() finds
// nothing.
void checkCredentials(const MediaSection& m)
{
    const std::string where = "section '" + m.mid + "'";
    if (m.iceUfrag.empty())
        refuse(where + " has no a=ice-ufrag");
    if (m.icePwd.empty())
        refuse(where + " has no a=ice-pwd");
    if (m.iceUfrag.size() < 4 || m.iceUfrag.size() > 256 || !isIceChars(m.iceUfrag))
        refuse(where + " has a malformed a=ice-ufrag");
    if (m.icePwd.size() < 22 || m.icePwd.size() > 256 || !isIceChars(m.icePwd))
        refuse(where + " has a malformed a=ice-pwd");
    if (!m.fingerprint())
        refuse(where + " has no a=fingerprint:sha-256");
}

} // namespace

// Reads the attributes kept verbatim that have the form "ssrc:<id>" or "ssrc:<id> ...". The digit
// loop stops once v passes 32 bits, so "ssrc:4294967296" is skipped instead of wrapping. The id
// must end at a space or at the end of the text, and "ssrc:123 cname:x" gives 123. Several lines
// about the same id each add it again.
std::vector<std::uint32_t> MediaSection::ssrcs() const
{
    std::vector<std::uint32_t> out;
    for (const auto& a : attributes)
    {
        if (a.rfind("ssrc:", 0) != 0)
            continue;
        std::uint64_t v = 0;
        std::size_t i = 5;
        for (; i < a.size() && a[i] >= '0' && a[i] <= '9' && v <= 0xffffffffULL; ++i)
            v = v * 10 + static_cast<std::uint64_t>(a[i] - '0');
        if (i > 5 && v <= 0xffffffffULL && (i == a.size() || a[i] == ' '))
            out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

bool MediaSection::isDataChannel() const
{
    // Any protocol containing "SCTP" matches, so both "UDP/DTLS/SCTP" and "DTLS/SCTP" count.
    return isApplication() && protocol.find("SCTP") != std::string::npos;
}

// Returns the first exact match. Stored algorithms are lowercase, so a caller must pass lowercase.
std::optional<Fingerprint> MediaSection::fingerprint(const std::string& algorithm) const
{
    for (const auto& fp : fingerprints)
        if (fp.algorithm == algorithm)
            return fp;
    return std::nullopt;
}

// Only the lowercase words "offer" and "answer" are accepted; anything else gives nullopt.
std::optional<SdpType> sdpTypeFromString(const std::string& type)
{
    if (type == "offer")
        return SdpType::Offer;
    if (type == "answer")
        return SdpType::Answer;
    return std::nullopt;
}

const char* toString(SdpType type)
{
    // Any value other than Offer is written as "answer".
    return type == SdpType::Offer ? "offer" : "answer";
}

const char* toString(SetupRole role)
{
    switch (role)
    {
    case SetupRole::ActPass:
        return "actpass";
    case SetupRole::Active:
        return "active";
    case SetupRole::Passive:
        return "passive";
    }
    // Reached only for a value outside the enumerators.
    return "actpass";
}

// Accepts the line with or without a leading "a=" and trailing CR/LF, and returns it starting at
// "candidate:". The fields after that prefix are foundation, component, transport, priority,
// address, port, "typ", type, and then name-value pairs. Sdp::parse passes it the whole attribute
// value, prefix included.
std::string normalizeCandidate(const std::string& candidate)
{
    std::string text = candidate;
    if (text.rfind("a=", 0) == 0)
        text.erase(0, 2);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    auto bad = [&](const std::string& why) {
        // Only the first 200 characters of the candidate go into the message.
        throw std::invalid_argument("malformed ICE candidate (" + why + "): \"" + text.substr(0, 200) + "\"");
    };
    if (text.rfind("candidate:", 0) != 0)
        bad("it does not begin with \"candidate:\"");
    if (!isPrintable(text))
        bad("control characters");
    // Index 10 skips the "candidate:" prefix.
    const auto f = splitSpaces(text.substr(10));
    if (f.size() < 7)
        bad("too few fields");
    if (f[0].empty() || f[0].size() > 32 || !isIceChars(f[0]))
        bad("foundation");
    // The component id must lie between 1 and 256.
    if (!parseNumber(f[1], 256) || *parseNumber(f[1], 256) == 0)
        bad("component id");
    // Compared case-insensitively, but the returned text keeps the case as written.
    const std::string transport = lower(f[2]);
    if (transport != "udp" && transport != "tcp")
        bad("transport");
    if (!parseNumber(f[3], 0xFFFFFFFFu))
        bad("priority");
    // The address is only required to be non-empty, so a hostname is accepted as well as an IP
    // literal.
    if (f[4].empty())
        bad("address");
    if (!parseNumber(f[5], 65535))
        bad("port");
    if (f[6] != "typ")
        bad("no \"typ\"");
    // The first check guaranteed seven fields; the type after "typ" is the eighth.
    if (f.size() < 8)
        bad("no candidate type");
    const std::string& type = f[7];
    if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
        bad("candidate type");
    // Extension pairs: name value.
    for (std::size_t i = 8; i + 1 < f.size(); i += 2)
        if ((f[i] == "rport" || f[i] == "generation" || f[i] == "network-id" || f[i] == "network-cost") &&
            !parseNumber(f[i + 1], 0xFFFFFFFFu))
            bad(f[i]);
    // Checked after the loop, so known numeric extensions are validated first. For example, 8
    // fields plus "generation 0" make 10 and pass, while a lone trailing "raddr" makes 9 and is
    // refused. Values of unknown names are not checked.
    if ((f.size() - 8) % 2 != 0)
        bad("an extension without a value");
    return text;
}

Sdp Sdp::parse(const std::string& text, SdpType type)
{
    Sdp sdp;
    sdp.type = type;
    SessionTransport session;
    std::size_t pos = 0;
    std::size_t lineNo = 0;
    bool sawVersion = false;

    while (pos < text.size())
    {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Removes a single CR, so both CRLF and LF line endings work.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are skipped, including the empty one after a final newline.
        if (line.empty())
            continue;
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
            refuse("line " + std::to_string(lineNo) + " is not of the form x=value");
        if (!isPrintable(line))
            refuse("line " + std::to_string(lineNo) + " holds control characters");
        const char key = line[0];
        const std::string value = line.substr(2);

        // The first non-blank line must be exactly "v=0".
        if (!sawVersion)
        {
            if (key != 'v' || value != "0")
                refuse("it does not begin with v=0");
            sawVersion = true;
            continue;
        }

        // Only an o= before the first m= counts. The session id stays text, a version that fails
        // to parse becomes 0, and with fewer than three fields the defaults stay.
        if (key == 'o' && sdp.media.empty())
        {
            const auto f = splitSpaces(value);
            if (f.size() >= 3)
            {
                sdp.sessionId = f[1];
                sdp.sessionVersion = parseNumber(f[2], std::numeric_limits<std::uint64_t>::max()).value_or(0);
            }
            continue;
        }

        if (key == 'm')
        {
            const auto f = splitSpaces(value);
            if (f.size() < 4)
                refuse("m= line " + std::to_string(lineNo) + " needs media, port, protocol and a format");
            MediaSection m;
            m.kind = f[0];
            // A port with a count, such as "9/2", keeps only the part before '/'.
            const std::string portText = f[1].substr(0, f[1].find('/'));
            const auto port = parseNumber(portText, 65535);
            if (!port)
                refuse("m= line " + std::to_string(lineNo) + " has a bad port \"" + f[1] + "\"");
            m.port = static_cast<std::uint16_t>(*port);
            m.protocol = f[2];
            // Formats start at the fourth field; the size check guarantees at least one.
            m.formats.assign(f.begin() + 3, f.end());
            sdp.media.push_back(std::move(m));
            continue;
        }

        if (key != 'a')
            continue; // s=, t=, c=, b= ... carry nothing this layer uses

        // The name/value split is at the first colon. Without a colon the whole value is the name
        // and arg is empty, which is how flags such as rtcp-mux arrive.
        const std::size_t colon = value.find(':');
        const std::string name = value.substr(0, colon);
        const std::string arg = colon == std::string::npos ? std::string() : value.substr(colon + 1);

        // At session level only BUNDLE groups (without the "BUNDLE" word) and transport attributes
        // are kept; everything else is dropped.
        if (sdp.media.empty())
        {
            if (name == "group")
            {
                auto f = splitSpaces(arg);
                if (!f.empty() && f[0] == "BUNDLE")
                    sdp.bundleGroups.emplace_back(f.begin() + 1, f.end());
            }
            else
                transportAttribute(session, name, arg);
            continue;
        }

        MediaSection& m = sdp.media.back();
        if (transportAttribute(m, name, arg))
            continue;
        if (name == "mid")
        {
            // A mid must be 1 to 32 characters long.
            if (arg.empty() || arg.size() > 32)
                refuse("a=mid must be 1 to 32 characters");
            m.mid = arg;
        }
        else if (name == "rtcp-mux")
            m.rtcpMux = true;
        else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive")
            m.direction = name;
        else if (name == "sctp-port")
        {
            const auto p = parseNumber(arg, 65535);
            if (!p || *p == 0)
                refuse("a=sctp-port:" + arg + " is not a port");
            m.sctpPort = static_cast<std::uint16_t>(*p);
        }
        else if (name == "sctpmap")
        {
            // Older form: a=sctpmap:<port> webrtc-datachannel <streams>
            const auto f = splitSpaces(arg);
            const auto p = f.empty() ? std::nullopt : parseNumber(f[0], 65535);
            if (!p || *p == 0)
                refuse("a=sctpmap has no port");
            // sctpmap sets the port only when no a=sctp-port came first; an a=sctp-port after it
            // overwrites the port.
            if (!m.sctpPort)
                m.sctpPort = static_cast<std::uint16_t>(*p);
        }
        else if (name == "max-message-size")
        {
            // Any size_t value is accepted, zero included.
            const auto s = parseNumber(arg, std::numeric_limits<std::size_t>::max());
            if (!s)
                refuse("a=max-message-size:" + arg + " is not a number");
            m.maxMessageSize = static_cast<std::size_t>(*s);
        }
        else if (name == "candidate")
            m.candidates.push_back(normalizeCandidate(value));
        else if (name == "end-of-candidates")
            m.endOfCandidates = true;
        else
            m.attributes.push_back(value);
    }

    if (!sawVersion)
        refuse("it is empty");
    if (sdp.media.empty())
        refuse("it has no media section");

    // A data section that still has no port after this takes its first format as the port, unless
    // that format is "webrtc-datachannel" or not a port number.
    for (std::size_t i = 0; i < sdp.media.size(); ++i)
    {
        MediaSection& m = sdp.media[i];
        // A default mid is the section's index. If it equals an explicit mid elsewhere, the
        // duplicate check refuses the description.
        if (m.mid.empty())
            m.mid = std::to_string(i); // pre-BUNDLE peers may omit it
        for (std::size_t j = 0; j < i; ++j)
            if (sdp.media[j].mid == m.mid)
                refuse("media id '" + m.mid + "' appears twice");
        if (m.iceUfrag.empty())
            m.iceUfrag = session.iceUfrag;
        if (m.icePwd.empty())
            m.icePwd = session.icePwd;
        if (m.fingerprints.empty())
            m.fingerprints = session.fingerprints;
        if (!m.setup)
            m.setup = session.setup;
        // Trickle is on when either level says so.
        m.trickle = m.trickle || session.trickle;
        // Legacy "DTLS/SCTP 5000": the format is the port.
        if (m.isDataChannel() && !m.sctpPort && !m.formats.empty() && m.formats[0] != "webrtc-datachannel")
            if (const auto p = parseNumber(m.formats[0], 65535); p && *p != 0)
                m.sctpPort = static_cast<std::uint16_t>(*p);
    }
    // Runs after default mids are assigned, so a group naming "0" can match an unnamed first
    // section.
    for (const auto& group : sdp.bundleGroups)
        for (const auto& mid : group)
            if (!sdp.findMid(mid))
                refuse("a=group:BUNDLE names the unknown media id '" + mid + "'");

    // Credentials are checked only on this section, not on every section.
    const MediaSection* transport = sdp.transportSection();
    if (!transport)
        refuse("every media section is rejected");
    checkCredentials(*transport);
    // A missing a=setup passes here; only actpass is refused in an answer.
    if (type == SdpType::Answer && transport->setup == SetupRole::ActPass)
        refuse("an answer may not say a=setup:actpass");
    return sdp;
}

// Writes fixed origin, s=, t= and c= lines. Session-level transport attributes are not written,
// because after parse each section carries its own. Section attributes come out in a fixed order,
// not the order they were read in, and optional fields appear only when set.
std::string Sdp::write() const
{
    std::ostringstream out;
    const char* nl = "\r\n";
    out << "v=0" << nl;
    out << "o=- " << sessionId << ' ' << sessionVersion << " IN IP4 127.0.0.1" << nl;
    out << "s=-" << nl;
    out << "t=0 0" << nl;
    for (const auto& group : bundleGroups)
    {
        out << "a=group:BUNDLE";
        for (const auto& mid : group)
            out << ' ' << mid;
        out << nl;
    }
    out << "a=msid-semantic:WMS *" << nl;
    for (const auto& m : media)
    {
        out << "m=" << m.kind << ' ' << m.port << ' ' << m.protocol;
        for (const auto& f : m.formats)
            out << ' ' << f;
        out << nl;
        out << "c=IN IP4 0.0.0.0" << nl;
        out << "a=mid:" << m.mid << nl;
        if (!m.iceUfrag.empty())
            out << "a=ice-ufrag:" << m.iceUfrag << nl;
        if (!m.icePwd.empty())
            out << "a=ice-pwd:" << m.icePwd << nl;
        if (m.trickle)
            out << "a=ice-options:trickle" << nl;
        for (const auto& fp : m.fingerprints)
            out << "a=fingerprint:" << fp.algorithm << ' ' << fp.value << nl;
        if (m.setup)
            out << "a=setup:" << toString(*m.setup) << nl;
        if (!m.direction.empty())
            out << "a=" << m.direction << nl;
        if (m.rtcpMux)
            out << "a=rtcp-mux" << nl;
        if (m.sctpPort)
            out << "a=sctp-port:" << *m.sctpPort << nl;
        if (m.maxMessageSize)
            out << "a=max-message-size:" << *m.maxMessageSize << nl;
        for (const auto& a : m.attributes)
            out << "a=" << a << nl;
        // Candidates are stored without "a=", so the prefix is added here.
        for (const auto& c : m.candidates)
            out << "a=" << c << nl;
        if (m.endOfCandidates)
            out << "a=end-of-candidates" << nl;
    }
    return out.str();
}

// Returns the first section with that mid. The pointer becomes invalid once media reallocates.
const MediaSection* Sdp::findMid(const std::string& mid) const
{
    for (const auto& m : media)
        if (m.mid == mid)
            return &m;
    return nullptr;
}

MediaSection* Sdp::findMid(const std::string& mid)
{
    for (auto& m : media)
        if (m.mid == mid)
            return &m;
    return nullptr;
}

// The first non-rejected section named in a BUNDLE group wins, with groups and mids taken in
// order. Otherwise the first non-rejected section wins, and null means every section is rejected.
const MediaSection* Sdp::transportSection() const
{
    for (const auto& group : bundleGroups)
        for (const auto& mid : group)
            if (const MediaSection* m = findMid(mid); m && !m->isRejected())
                return m;
    for (const auto& m : media)
        if (!m.isRejected())
            return &m;
    return nullptr;
}

// The first non-rejected SCTP application section. It need not be the transport section.
const MediaSection* Sdp::dataSection() const
{
    for (const auto& m : media)
        if (m.isDataChannel() && !m.isRejected())
            return &m;
    return nullptr;
}

} // namespace rtc::impl
