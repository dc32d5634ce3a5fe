/*
 * Table-driven tests for IceServer::parse and the state-name strings. Each good URL is parsed and
 * every field of the result is compared with the expected one. Each bad URL must throw
 * std::invalid_argument, and the message must contain both a hint and the URL itself. toString
 * must return the lowercase name for each PeerState and GatheringState value.
 */
#include "rtc/configuration.h"
#include "rtc/description.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using rtc::IceServer;

// One expected parse result. Empty user and pass mean the URL carries no such credential part.
// relay is the transport the parser must derive from the scheme and the query.
struct UrlCase
{
    const char* url;
    IceServer::Kind kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* pass;
    IceServer::RelayTransport relay;
};

TEST(PcConfiguration, ParsesIceServerUrls)
{
    using K = IceServer::Kind;
    using R = IceServer::RelayTransport;
    // Defaults come from the scheme: stun and turn without a port give 3478, and stuns and turns
    // give 5349. A secure scheme yields Tls even with ?transport=tcp. An IPv6 host loses its
    // brackets. %40 in the password decodes to @, while the colon after it stays part of the
    // password, because only the first colon splits user from password.
    const UrlCase cases[] = {
        {"stun:stun.example.org", K::Stun, "stun.example.org", 3478, "", "", R::Udp},
        {"stun:stun.example.org:19302", K::Stun, "stun.example.org", 19302, "", "", R::Udp},
        {"stuns:stun.example.org", K::Stun, "stun.example.org", 5349, "", "", R::Tls},
        {"stun:[::1]:3479", K::Stun, "::1", 3479, "", "", R::Udp},
        {"stun:[2001:db8::1]", K::Stun, "2001:db8::1", 3478, "", "", R::Udp},
        {"turn:relay.example.org", K::Turn, "relay.example.org", 3478, "", "", R::Udp},
        {"turn:alice:s3cret@relay.example.org:3480", K::Turn, "relay.example.org", 3480, "alice", "s3cret", R::Udp},
        {"turn:alice:p%40ss:w@relay.example.org?transport=tcp", K::Turn, "relay.example.org", 3478, "alice", "p@ss:w", R::Tcp},
        {"turn:u:p@127.0.0.1?transport=udp", K::Turn, "127.0.0.1", 3478, "u", "p", R::Udp},
        {"turns:u:p@relay.example.org", K::Turn, "relay.example.org", 5349, "u", "p", R::Tls},
        {"turns:relay.example.org:443?transport=tcp", K::Turn, "relay.example.org", 443, "", "", R::Tls},
        {"turn:u:@relay.example.org", K::Turn, "relay.example.org", 3478, "u", "", R::Udp},
    };
    for (const auto& c : cases)
    {
        // All cases run in one test, so each failure report names the URL being parsed.
        SCOPED_TRACE(c.url);
        const IceServer s = IceServer::parse(c.url);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.username, c.user);
        EXPECT_EQ(s.password, c.pass);
        EXPECT_EQ(s.relay, c.relay);
    }
}

TEST(PcConfiguration, RefusesBadUrlsWithAReadableMessage)
{
    // Each pair is a bad URL and a fragment its error text must contain. Schemes are matched
    // case-sensitively, so STUN is unknown. 0 and 65536 are out of range, while a trailing letter
    // or six digits is a bad port. A stun URL takes neither a query nor credentials.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no scheme"},
        {"stun.example.org", "no scheme"},
        {"http:example.org", "unknown scheme"},
        {"STUN:example.org", "unknown scheme"},
        {"stun:", "no host"},
        {"stun://example.org", "//"},
        {"stun:example.org:", "empty port"},
        {"stun:example.org:0", "out of range"},
        {"stun:example.org:65536", "out of range"},
        {"stun:example.org:34x", "bad port"},
        {"stun:example.org:123456", "bad port"},
        {"stun:example.org?transport=udp", "no query"},
        {"stun:u:p@example.org", "no credentials"},
        {"turn:example.org?transport=sctp", "unknown query"},
        {"turn:example.org?foo", "unknown query"},
        {"turns:example.org?transport=udp", "TLS"},
        {"turn:alice@example.org", "user:password@"},
        {"turn::pw@example.org", "empty user"},
        {"turn:u:p%4@example.org", "%-escape"},
        {"turn:[::1", "unclosed"},
        {"turn:[::1]x", "junk"},
        {"turn:a:b:c", "bad"},
        {"turn:exa mple.org", "bad character"},
    };
    for (const auto& [url, piece] : cases)
    {
        SCOPED_TRACE(url);
        try
        {
            IceServer::parse(url);
            // Reached only if parse returned. Any exception other than std::invalid_argument
            // escapes the catch and fails the test as well.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
            const std::string what = e.what();
            EXPECT_NE(what.find(piece), std::string::npos) << what;
            EXPECT_NE(what.find(url), std::string::npos) << "the message names the URL: " << what;
        }
    }
}

// GatheringState and PeerState both name their first value new, so toString is overloaded per enum
// type.
TEST(PcConfiguration, StateNames)
{
    using rtc::GatheringState;
    using rtc::PeerState;
    EXPECT_STREQ(rtc::toString(PeerState::New), "new");
    EXPECT_STREQ(rtc::toString(PeerState::Connecting), "connecting");
    EXPECT_STREQ(rtc::toString(PeerState::Connected), "connected");
    EXPECT_STREQ(rtc::toString(PeerState::Disconnected), "disconnected");
    EXPECT_STREQ(rtc::toString(PeerState::Failed), "failed");
    EXPECT_STREQ(rtc::toString(PeerState::Closed), "closed");
    EXPECT_STREQ(rtc::toString(GatheringState::New), "new");
    EXPECT_STREQ(rtc::toString(GatheringState::InProgress), "in-progress");
    EXPECT_STREQ(rtc::toString(GatheringState::Complete), "complete");
}
