// The direct path between members dies for a while and comes back, the signalling staying up,
// as in a Wi-Fi drop or a router restart: two pairs of stand-alone applications (one pair per
// transport) in a network namespace of the test's own, each pair's links running over a veth
// wire between its two addresses while the signalling server stays on loopback. Taking the wire
// down cuts the links both ways (the sender is told so, as a host whose Wi-Fi dropped is). A
// short outage costs only the outage; after one longer than the links' consent the engine
// builds its links again and the members hear each other again.

#include "e2e_session.h"
#include "rtc/test_pc_namespace.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string whatItSaid(const AppInstance* app)
{
    std::ifstream output(app->home() + "/output.log");
    return app->log() + "\n" + std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
}

struct Direction
{
    const char* transport;
    AppInstance* from;
    AppInstance* to;
    const char* name;
};

// The tone of two seconds arrives whole: its pitch and level as played, not a stray blip.
bool heardWhole(Session& session, const Direction& d)
{
    const double rate = session.sampleRate(0);
    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(2.0 * rate));
    const auto played =
        session.play(tone, {d.from->inputPort(1)}, {d.to->outputPort(1)}, static_cast<std::size_t>(0.5 * rate));
    if (!played.ok)
        return false;
    const auto& m = played.sources.front().measurement;
    return m.tone.valid && std::abs(m.tone.frequencyHz - 997.0) <= 1.0 && std::abs(m.tone.levelDbfs + 12.0) <= 2.0;
}

// Drops every datagram between the wire's addresses, whichever socket sends it: unlike a wire
// taken down, it also stops the links built during the outage (a socket made then routes round
// the dead device).
class Blackhole
{
public:
    explicit Blackhole(const pctest::Namespace& where) : ns(where) {}
    // Only between two of the addresses, both ways; the others' paths stay up.
    Blackhole(const pctest::Namespace& where, const std::string& one, const std::string& other)
        : ns(where), rules({"ip saddr " + one + " ip daddr " + other, "ip saddr " + other + " ip daddr " + one})
    {
    }
    bool cut() const
    {
        bool ok = ns.exec("nft add table inet qvcut") == 0 &&
                  ns.exec("nft add chain inet qvcut out '{ type filter hook output priority 0; }'") == 0;
        for (const auto& rule : rules)
            ok = ok && ns.exec("nft add rule inet qvcut out " + rule + " drop") == 0;
        return ok;
    }
    bool restore() const { return ns.exec("nft delete table inet qvcut") == 0; }

private:
    const pctest::Namespace& ns;
    std::vector<std::string> rules{"ip saddr 10.77.0.0/24 ip daddr 10.77.0.0/24"};
};

// The wire taken down (the senders are told), or every datagram between the wire's addresses
// silently dropped (a router that stops forwarding), which also stops the links rebuilt during
// the outage; the goal is the same: back within 5 s of the path's return.
struct ShortOutageCase
{
    const char* name;
    bool silentDrop;
};

class PathOutages : public ::testing::TestWithParam<ShortOutageCase>
{
};

TEST_P(PathOutages, ShortOutagesCostOnlyTheOutageAndALostLinkIsBuiltAgain)
{
    if (const std::string why = pctest::namespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const bool silent = GetParam().silentDrop;
    if (silent && std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (Debian's nftables) is not installed";
    WiredNamespace net(silent ? "e2edrop" : "e2eout");
    ASSERT_TRUE(net.fault.empty()) << net.fault;
    Blackhole drop(net.ns);
    auto cut = [&] { return silent ? drop.cut() : net.wire.cut(); };
    auto restore = [&] { return silent ? drop.restore() : net.wire.restore(); };

    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    auto start = [&](const char* room, const char* name, const char* transport, const char* address)
    { return session.startInstance(memberOnWire(room, name, transport, address)); };
    AppInstance* A = start("outage-rtp", "A", "Native RTP", Wire::kLeft);
    ASSERT_NE(A, nullptr) << session.error();
    AppInstance* B = start("outage-rtp", "B", "Native RTP", Wire::kRight);
    ASSERT_NE(B, nullptr) << session.error();
    AppInstance* C = start("outage-dc", "C", "Data Channel \u2014 UDP", Wire::kLeft);
    ASSERT_NE(C, nullptr) << session.error();
    AppInstance* D = start("outage-dc", "D", "Data Channel \u2014 UDP", Wire::kRight);
    ASSERT_NE(D, nullptr) << session.error();
    const std::vector<Direction> directions = {{"Native RTP", A, B, "A->B"},
                                               {"Native RTP", B, A, "B->A"},
                                               {"Data Channel - UDP", C, D, "C->D"},
                                               {"Data Channel - UDP", D, C, "D->C"}};
    auto logs = [&]
    { return "\nA: " + whatItSaid(A) + "\nB: " + whatItSaid(B) + "\nC: " + whatItSaid(C) + "\nD: " + whatItSaid(D); };
    for (const auto& d : directions)
        ASSERT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 90s)) << d.name << " never heard" << logs();

    struct Outage
    {
        int seconds;
        std::chrono::seconds backWithin; // the goal is 5 s, or the reconnect's time; a loaded machine is slower
        bool rebuilt;
    };
    for (const Outage outage : {Outage{3, 15s, false}, Outage{10, 15s, false}, Outage{40, silent ? 15s : 60s, true}})
    {
        ASSERT_TRUE(cut());
        std::this_thread::sleep_for(std::chrono::seconds(outage.seconds));
        ASSERT_TRUE(restore());
        const auto back = Clock::now();
        for (const auto& d : directions)
        {
            const bool heard = session.waitUntilHeard(*d.from, 1, *d.to, 1, outage.backWithin);
            const double after = std::chrono::duration<double>(Clock::now() - back).count();
            EXPECT_TRUE(heard) << d.name << " not back " << after << " s after a " << outage.seconds << " s outage"
                               << logs();
            std::printf("%2d s outage (%s), %-18s %s: heard %.1f s after the path returned\n", outage.seconds,
                        GetParam().name, d.transport, d.name, after);
        }
        // And it stays back: a link that seemed to survive once failed seconds after the path returned.
        std::this_thread::sleep_for(8s);
        for (const auto& d : directions)
            EXPECT_TRUE(heardWhole(session, d))
                << d.name << " lost again after a " << outage.seconds << " s outage" << logs();
        for (AppInstance* app : {A, B, C, D})
        {
            const std::string log = app->log();
            const bool lost = log.find("lost its peer") != std::string::npos;
            if (!outage.rebuilt)
            {
                EXPECT_FALSE(lost) << log;
                EXPECT_EQ(occurrences(log, "pc state: failed"), 0u) << log;
            }
            // The user's log says what the path did.
            if (outage.seconds == 10)
            {
                EXPECT_NE(log.find("ice state: disconnected"), std::string::npos) << log;
            }
        }
        if (outage.rebuilt)
        {
            // One member of each pair at least rebuilt its links; the other followed the room's events.
            EXPECT_TRUE(A->log().find("lost its peer") != std::string::npos ||
                        B->log().find("lost its peer") != std::string::npos)
                << logs();
            EXPECT_TRUE(C->log().find("lost its peer") != std::string::npos ||
                        D->log().find("lost its peer") != std::string::npos)
                << logs();
        }
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PathOutages,
                         ::testing::Values(ShortOutageCase{"WireDown", false}, ShortOutageCase{"SilentDrop", true}),
                         [](const ::testing::TestParamInfo<ShortOutageCase>& p) { return std::string(p.param.name); });

// An outage longer than the links' consent and the rebuild that follows it: the rebuilt links
// give up their checks while the path is still down, and the engine tries again, later each time,
// until the path is back; a pair that only stays in the room hears each other again.
TEST(PathOutage, ARebuildThatCannotReachThePeerIsTriedAgainUntilThePathReturns)
{
    if (const std::string why = pctest::namespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (Debian's nftables) is not installed";
    WiredNamespace net("e2elong");
    ASSERT_TRUE(net.fault.empty()) << net.fault;
    Blackhole path(net.ns);

    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    auto start = [&](const char* name, const char* address)
    { return session.startInstance(memberOnWire("outage-long", name, "Native RTP", address)); };
    AppInstance* A = start("A", Wire::kLeft);
    ASSERT_NE(A, nullptr) << session.error();
    AppInstance* B = start("B", Wire::kRight);
    ASSERT_NE(B, nullptr) << session.error();
    const std::vector<Direction> directions = {{"Native RTP", A, B, "A->B"}, {"Native RTP", B, A, "B->A"}};
    auto logs = [&] { return "\nA: " + whatItSaid(A) + "\nB: " + whatItSaid(B); };
    for (const auto& d : directions)
        ASSERT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 90s)) << d.name << " never heard" << logs();

    constexpr int kOutageSeconds = 100;
    ASSERT_TRUE(path.cut());
    std::this_thread::sleep_for(std::chrono::seconds(kOutageSeconds));
    // The links rebuilt after consent ran out could not reach each other and were tried again.
    const bool retried = A->log().find("still cannot reach its peer") != std::string::npos ||
                         B->log().find("still cannot reach its peer") != std::string::npos;
    ASSERT_TRUE(path.restore());
    const auto back = Clock::now();
    for (const auto& d : directions)
    {
        // The retries wait 4 to 60 s each, and a rebuilt link's checks take their time too.
        const bool heard = session.waitUntilHeard(*d.from, 1, *d.to, 1, 100s);
        const double after = std::chrono::duration<double>(Clock::now() - back).count();
        EXPECT_TRUE(heard) << d.name << " not back " << after << " s after a " << kOutageSeconds << " s outage"
                           << logs();
        std::printf("%d s outage, %s: heard %.1f s after the path returned\n", kOutageSeconds, d.name, after);
    }
    EXPECT_TRUE(retried) << logs();
    std::this_thread::sleep_for(8s);
    for (const auto& d : directions)
        EXPECT_TRUE(heardWhole(session, d)) << d.name << " lost again after the outage" << logs();
    // Tried again at most every few seconds, later each time: no storm of rebuilds.
    for (AppInstance* app : {A, B})
        EXPECT_LE(occurrences(app->log(), "still cannot reach its peer"), 6u) << app->log();
}

// The socket id the server gave an instance last ("connected, sid=").
std::string lastSocketId(const AppInstance* app)
{
    const std::string log = app->log();
    const std::string key = "connected, sid=";
    const auto at = log.rfind(key);
    if (at == std::string::npos)
        return {};
    const auto end = log.find_first_of(" \r\n", at + key.size());
    return log.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::size_t rejoinsIn(const std::string& log)
{
    return occurrences(log, "reconnecting to build the links again");
}

// Three members, the direct path between two of them dropped, first for 40 s and then for good,
// while both paths to the third work. Only the end that answered the lost link (B: A was in the
// room first and offered) rejoins, so the third keeps its link to A throughout and hears it all
// along; its link to B is rebuilt once for each of B's rejoins, which come later each time.
TEST(PathOutage, APairsLostLinkIsRebuiltWithoutCuttingTheThirdMemberOffTheOther)
{
    if (const std::string why = pctest::namespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (Debian's nftables) is not installed";
    WiredNamespace net("e2ethree");
    ASSERT_TRUE(net.fault.empty()) << net.fault;
    constexpr const char* kThird = "10.77.0.3";
    ASSERT_EQ(net.ns.exec(std::string("ip addr add ") + kThird + "/24 dev " + Wire::kRightDevice), 0);
    Blackhole pairPath(net.ns, Wire::kLeft, Wire::kRight);

    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    auto start = [&](const char* name, const char* address)
    { return session.startInstance(memberOnWire("outage-three", name, "Native RTP", address)); };
    AppInstance* A = start("A", Wire::kLeft);
    ASSERT_NE(A, nullptr) << session.error();
    // A is in the room before B joins, so A offers their link and B answers it.
    ASSERT_TRUE(A->waitForLog("join-room '", 60s)) << A->log();
    AppInstance* B = start("B", Wire::kRight);
    ASSERT_NE(B, nullptr) << session.error();
    AppInstance* C = start("C", kThird);
    ASSERT_NE(C, nullptr) << session.error();
    auto logs = [&] { return "\nA: " + whatItSaid(A) + "\nB: " + whatItSaid(B) + "\nC: " + whatItSaid(C); };
    const std::vector<Direction> pair = {{"Native RTP", A, B, "A->B"}, {"Native RTP", B, A, "B->A"}};
    const std::vector<Direction> third = {{"Native RTP", A, C, "A->C"}, {"Native RTP", C, A, "C->A"},
                                          {"Native RTP", B, C, "B->C"}, {"Native RTP", C, B, "C->B"}};
    for (const auto* set : {&pair, &third})
        for (const auto& d : *set)
            ASSERT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 90s)) << d.name << " never heard" << logs();
    const std::string sidA = lastSocketId(A);
    ASSERT_FALSE(sidA.empty()) << logs();
    const std::string linkToA = "link " + sidA + " transport=";
    const std::string anyLink = " transport=Native RTP  (RTP track)";
    ASSERT_EQ(occurrences(C->log(), linkToA), 1u) << logs();
    const std::size_t linksOfC = occurrences(C->log(), anyLink);

    // C hears A, and A hears C, at every look while A's path to B is down. Whether the tone is
    // whole is not asked of them: each aligns the other with B, whose rebuilt ring settles for a
    // while, so the automatic delay moves A's audio at C then; that is the room's alignment at
    // work, not a lost link.
    auto thirdHearsA = [&](const char* when)
    {
        for (const auto& d : {third[0], third[1]})
            EXPECT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 5s)) << d.name << " not heard " << when << logs();
    };

    // 40 s: about when consent runs out, B alone rebuilds; the pair is back soon after the path.
    ASSERT_TRUE(pairPath.cut());
    const auto cutAt = Clock::now();
    while (Clock::now() - cutAt < 36s)
    {
        thirdHearsA("during the 40 s outage");
        std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_until(cutAt + 40s);
    ASSERT_TRUE(pairPath.restore());
    const auto back = Clock::now();
    for (const auto& d : pair)
    {
        const bool heard = session.waitUntilHeard(*d.from, 1, *d.to, 1, 60s);
        const double after = std::chrono::duration<double>(Clock::now() - back).count();
        EXPECT_TRUE(heard) << d.name << " not back " << after << " s after the path returned" << logs();
        std::printf("three members, 40 s outage of one pair, %s: heard %.1f s after the path returned\n", d.name, after);
    }
    // And stays back (whole or not: the same alignment moves while B's new rings settle).
    std::this_thread::sleep_for(8s);
    for (const auto& d : pair)
        EXPECT_TRUE(session.waitUntilHeard(*d.from, 1, *d.to, 1, 5s)) << d.name << " lost again after the outage"
                                                                       << logs();
    thirdHearsA("after the 40 s outage");
    const std::size_t firstRejoins = rejoinsIn(B->log());
    EXPECT_GE(firstRejoins, 1u) << logs();
    EXPECT_LE(firstRejoins, 2u) << logs();
    EXPECT_EQ(rejoinsIn(A->log()), 0u) << logs();
    EXPECT_EQ(rejoinsIn(C->log()), 0u) << logs();
    EXPECT_EQ(occurrences(C->log(), linkToA), 1u) << "C's link to A was closed" << logs();
    // C's link to B was rebuilt once for each of B's rejoins, and nothing else of C's was.
    EXPECT_EQ(occurrences(C->log(), anyLink), linksOfC + firstRejoins) << logs();
    if (HasFailure())
        return;

    // For good: B tries again, later each time (the cap's end is the policy's test: it takes
    // minutes), and C keeps A all along.
    ASSERT_TRUE(pairPath.cut());
    const auto downAt = Clock::now();
    while (Clock::now() - downAt < 150s)
    {
        thirdHearsA("while A's path to B is down for good");
        std::this_thread::sleep_for(10s);
    }
    thirdHearsA("at the end of the outage for good");
    ASSERT_TRUE(pairPath.restore());
    const std::size_t laterRejoins = rejoinsIn(B->log()) - firstRejoins;
    std::printf("three members, one pair's path down for good: B rejoined %zu times in 150 s\n", laterRejoins);
    // Consent's 30 s, then tries 4, 8, 16 and 32 s apart beyond their rebuilt links' checks.
    EXPECT_GE(laterRejoins, 2u) << logs();
    EXPECT_LE(laterRejoins, 6u) << logs();
    EXPECT_EQ(rejoinsIn(A->log()), 0u) << logs();
    EXPECT_EQ(rejoinsIn(C->log()), 0u) << logs();
    EXPECT_EQ(occurrences(C->log(), linkToA), 1u) << "C's link to A was closed" << logs();
    EXPECT_EQ(occurrences(C->log(), anyLink), linksOfC + firstRejoins + laterRejoins) << logs();
}

} // namespace
} // namespace quorvanta::e2e
