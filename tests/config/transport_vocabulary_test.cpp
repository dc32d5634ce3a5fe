/*
 * Checks the transport vocabulary: the six supported names, their exact bytes and order, the
 * priority each one scores, and how two announced names negotiate down to one. Priority is the
 * single measure: zero means unsupported, and negotiation picks the higher-scoring name. It falls
 * back to native RTP when neither side names a known transport. The last test checks every pairing
 * in both directions, so that both ends reach the same choice.
 */
#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanta
{
namespace
{

TEST(TransportVocabulary, ListsTheSixNamesInOrderWithExactBytes)
{
    const std::vector<std::string> expected{
        "Native RTP",
        "Data Channel \xE2\x80\x94 UDP",
        "Data Channel \xE2\x80\x94 UDP v2",
        "Data Channel \xE2\x80\x94 TCP-like v1",
        "Data Channel \xE2\x80\x94 TCP-like v2",
        "Data Channel \xE2\x80\x94 TCP-like v3",
    };
    EXPECT_EQ(supportedTransports(), expected);

    // Sizes are in bytes, and each dash counts as three. For example, "Data Channel " is 13 bytes,
    // the dash 3 and " UDP" 4, giving 20; " v2" makes 23; " TCP-like v1" is 12 bytes, giving 28.
    const std::vector<std::size_t> sizes{10, 20, 23, 28, 28, 28};
    const auto names = supportedTransports();
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i].size(), sizes[i]) << names[i];

    // The constants are the same strings as the list.
    EXPECT_EQ(names[0], kTransportNativeRtp);
    EXPECT_EQ(names[1], kTransportUdp);
    EXPECT_EQ(names[2], kTransportUdpV2);
    EXPECT_EQ(names[3], kTransportTcpLikeV1);
    EXPECT_EQ(names[4], kTransportTcpLikeV2);
    EXPECT_EQ(names[5], kTransportTcpLikeV3);
}

// The label only tags a failing expectation, so a broken case can be found in the output.
struct PriorityCase
{
    const char* label;
    std::string name;
    int priority;
};

TEST(TransportVocabulary, PriorityAndSupportByteForByte)
{
    // The order runs UDP 41, UDP v2 42, TCP-like v1..v3 51..53, native RTP 100. Every near miss
    // (another dash, a change of case, a blank or a trailing NUL) must score 0, so matching is on
    // exact bytes.
    const PriorityCase cases[] = {
        {"rtp", kTransportNativeRtp, 100},
        {"udp", kTransportUdp, 41},
        {"udp v2", kTransportUdpV2, 42},
        {"tcp v1", kTransportTcpLikeV1, 51},
        {"tcp v2", kTransportTcpLikeV2, 52},
        {"tcp v3", kTransportTcpLikeV3, 53},
        {"empty", "", 0},
        {"hyphen instead of em dash", "Data Channel - UDP", 0},
        {"en dash instead of em dash", "Data Channel \xE2\x80\x93 UDP", 0},
        {"lower case", "native rtp", 0},
        {"trailing blank", "Native RTP ", 0},
        {"no blanks round the dash", "Data Channel\xE2\x80\x94UDP", 0},
        {"embedded NUL", std::string("Native RTP\0", 11), 0},
        {"unknown", "Carrier pigeon", 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(transportPriority(c.name), c.priority) << c.label;
        // Support must agree with priority: a name is supported exactly when it scores above zero.
        EXPECT_EQ(supportsTransport(c.name), c.priority > 0) << c.label;
    }
}

struct NegotiationCase
{
    const char* label;
    std::string local;
    std::string remote;
    std::string expected;
};

TEST(TransportVocabulary, NegotiationTakesTheHigherPriorityAndNeverAnUnknownName)
{
    // A known name beats an unknown or empty one: "bogus" against UDP gives UDP. When neither side
    // is known, including both empty, the result is native RTP.
    const NegotiationCase cases[] = {
        {"remote higher", kTransportUdp, kTransportTcpLikeV2, kTransportTcpLikeV2},
        {"local higher", kTransportTcpLikeV3, kTransportUdp, kTransportTcpLikeV3},
        {"rtp beats everything", kTransportNativeRtp, kTransportTcpLikeV3, kTransportNativeRtp},
        {"rtp remote beats local", kTransportUdpV2, kTransportNativeRtp, kTransportNativeRtp},
        {"empty remote keeps local", kTransportUdpV2, "", kTransportUdpV2},
        {"equal names", kTransportTcpLikeV1, kTransportTcpLikeV1, kTransportTcpLikeV1},
        {"udp then udp v2", kTransportUdp, kTransportUdpV2, kTransportUdpV2},
        {"udp v2 then udp", kTransportUdpV2, kTransportUdp, kTransportUdpV2},
        {"both empty", "", "", kTransportNativeRtp},
        {"unknown local, empty remote", "bogus", "", kTransportNativeRtp},
        {"unknown both", "bogus", "also bogus", kTransportNativeRtp},
        {"unknown local, known remote", "bogus", kTransportUdp, kTransportUdp},
        {"known local, unknown remote", kTransportUdp, "bogus", kTransportUdp},
        {"empty local, known remote", "", kTransportTcpLikeV1, kTransportTcpLikeV1},
        {"hyphen local, udp remote", "Data Channel - UDP", kTransportUdp, kTransportUdp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(negotiateTransport(c.local, c.remote), c.expected) << c.label;
}

TEST(TransportVocabulary, BothEndsAgreeOnceBothHaveAnnounced)
{
    // The six names plus an empty and an unknown name make 8 names, or 64 ordered pairs. Each pair
    // must negotiate the same way both ways round and end on a supported name.
    auto names = supportedTransports();
    names.push_back("");
    names.push_back("bogus");
    for (const auto& a : names)
        for (const auto& b : names)
        {
            const auto ab = negotiateTransport(a, b);
            EXPECT_EQ(ab, negotiateTransport(b, a)) << "'" << a << "' / '" << b << "'";
            EXPECT_TRUE(supportsTransport(ab));
        }
}

} // namespace
} // namespace quorvanta
