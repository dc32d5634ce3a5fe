/*
 * Parses one ICE server URL into an IceServer and raises std::invalid_argument through bad, with
 * the URL quoted in the message. The scheme sets the kind, the default port and the relay
 * transport. Then the query, the credentials, the host and finally the port are cut off rest in
 * that order, each step shortening rest for the next.
 */
#include "configuration.h"

#include <cctype>
#include <stdexcept>

namespace rtc
{

namespace
{

[[noreturn]] void bad(const std::string& url, const std::string& why)
{
    throw std::invalid_argument("bad ICE server URL \"" + url + "\": " + why);
}

// RFC 3986 percent-decoding of the credentials.
std::string percentDecode(const std::string& url, const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] != '%')
        {
            out += s[i];
            continue;
        }
        // An escape needs two hex digits after the '%': "%4" at the end of the text or "%G1" is
        // rejected rather than decoded.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            bad(url, "broken %-escape in the credentials");
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

std::uint16_t parsePort(const std::string& url, const std::string& s)
{
    // Allowing at most five digits keeps v from overflowing before the range check. 0 and anything
    // above 65535, such as 70000, are rejected.
    if (s.empty() || s.size() > 5)
        bad(url, "bad port \"" + s + "\"");
    unsigned long v = 0;
    for (char c : s)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            bad(url, "bad port \"" + s + "\"");
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535)
        bad(url, "port out of range");
    return static_cast<std::uint16_t>(v);
}

} // namespace

IceServer IceServer::parse(const std::string& url)
{
    IceServer server;
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos)
        bad(url, "no scheme (stun:, stuns:, turn: or turns:)");
    const std::string scheme = url.substr(0, colon);
    bool secure = false;
    if (scheme == "stun" || scheme == "stuns")
        server.kind = Kind::Stun;
    else if (scheme == "turn" || scheme == "turns")
        server.kind = Kind::Turn;
    else
        bad(url, "unknown scheme \"" + scheme + "\"");
    // Only stuns: and turns: end in 's'. They default to port 5349 over TLS, the other two schemes
    // to 3478 over UDP.
    secure = scheme.back() == 's';
    server.port = secure ? 5349 : 3478;
    server.relay = secure ? RelayTransport::Tls : RelayTransport::Udp;

    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0)
        bad(url, "no \"//\" after the scheme");

    if (const std::size_t q = rest.find('?'); q != std::string::npos)
    {
        const std::string query = rest.substr(q + 1);
        rest.erase(q);
        if (server.kind == Kind::Stun)
            bad(url, "a STUN URL takes no query");
        // transport=udp leaves UDP in place for turn:. transport=tcp gives TCP for turn: and keeps
        // TLS for turns:.
        if (query == "transport=udp")
        {
            if (secure)
                bad(url, "turns: runs over TLS, not UDP");
        }
        else if (query == "transport=tcp")
            server.relay = secure ? RelayTransport::Tls : RelayTransport::Tcp;
        else
            bad(url, "unknown query \"" + query + "\" (transport=udp or transport=tcp)");
    }

    // The last '@' splits off the credentials, so an earlier '@' stays inside the user name or
    // password. Everything after the first ':' of that part is the password, and both parts are
    // percent-decoded afterwards.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos)
    {
        if (server.kind == Kind::Stun)
            bad(url, "a STUN URL takes no credentials");
        const std::string userinfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        const std::size_t sep = userinfo.find(':');
        if (sep == std::string::npos)
            bad(url, "credentials must be user:password@");
        server.username = percentDecode(url, userinfo.substr(0, sep));
        server.password = percentDecode(url, userinfo.substr(sep + 1));
        if (server.username.empty())
            bad(url, "empty user name");
    }

    std::string host;
    std::string portText;
    // A bracketed host is an IPv6 literal: the brackets are dropped, and only ":port" may follow
    // the ']'.
    if (!rest.empty() && rest[0] == '[')
    {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            bad(url, "unclosed '[' in the host");
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty())
        {
            if (after[0] != ':')
                bad(url, "junk after the IPv6 address");
            portText = after.substr(1);
            if (portText.empty())
                bad(url, "empty port");
        }
    }
    else
    {
        // Without brackets the first ':' ends the host, so the host never holds a ':' here. A
        // trailing ':' with no digits is rejected.
        const std::size_t sep = rest.find(':');
        host = rest.substr(0, sep);
        if (sep != std::string::npos)
        {
            portText = rest.substr(sep + 1);
            if (portText.empty())
                bad(url, "empty port");
        }
    }
    if (host.empty())
        bad(url, "no host");
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '@' || c == '[' || c == ']' ||
            (c == ':' && rest[0] != '['))
            bad(url, "bad character in the host");
    server.host = host;
    // Without an explicit port, the scheme's default set above stays.
    if (!portText.empty())
        server.port = parsePort(url, portText);
    return server;
}

} // namespace rtc
