// The lost-link rejoin's decisions, driven once a second as the engine thread drives them, with
// each rejoin rebuilding the member's link as the room does.

#include "LostLinkPolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kSpreadMs = 3000;

// One member's link as the passes see it, and the rejoins the policy asked for.
struct Pair
{
    LostLinkPolicy policy;
    LostLinkPolicy::Link link;
    std::int64_t nowNs = 0;
    std::vector<LostLinkPolicy::Rejoin> rejoins;
    std::vector<std::int64_t> rejoinAtNs;
    int leftLines = 0;

    Pair(bool plugin, bool weOffered)
    {
        link.socketId = "sock-b";
        link.memberKey = "client-b";
        link.memberIsPlugin = plugin;
        link.weOffered = weOffered;
        link.connected = true;
    }

    // One pass; a rejoin rebuilds the link, which then checks for checkSeconds and fails
    // unconnected unless reach says the path is back.
    bool step()
    {
        const auto pass = policy.pass({link}, nowNs, kSpreadMs);
        leftLines += static_cast<int>(pass.leftNow.size());
        nowNs += kSecondNs;
        if (!pass.due)
            return false;
        policy.rejoined(*pass.due, link.memberKey, nowNs);
        rejoins.push_back(*pass.due);
        rejoinAtNs.push_back(nowNs);
        link.socketId = "sock-b"; // the member keeps its socket; ours is new
        link.connected = false;
        link.lost = false;
        link.failedUnconnected = false;
        return true;
    }

    void run(int seconds, int checkSeconds = 5, bool reach = false)
    {
        std::int64_t rebuiltAt = -1;
        for (int s = 0; s < seconds; ++s)
        {
            if (step())
                rebuiltAt = nowNs;
            if (rebuiltAt >= 0 && nowNs - rebuiltAt >= checkSeconds * kSecondNs)
            {
                link.connected = reach;
                link.failedUnconnected = !reach;
                rebuiltAt = -1;
            }
        }
    }

    void lose()
    {
        link.connected = false;
        link.lost = true;
    }
};

TEST(LostLinkPolicy, OnlyTheEndThatAnsweredAPairOfPlugInsRejoins)
{
    Pair answerer(true, false);
    Pair offerer(true, true);
    for (Pair* p : {&answerer, &offerer})
    {
        p->lose();
        p->run(600);
    }
    ASSERT_FALSE(answerer.rejoins.empty());
    EXPECT_EQ(answerer.rejoins.front().tryNumber, 1);
    EXPECT_FALSE(answerer.rejoins.front().retry);
    // Found at the first pass, acted on after the spread.
    EXPECT_EQ(answerer.rejoinAtNs.front(), (kSpreadMs / 1000 + 1) * kSecondNs);
    EXPECT_TRUE(offerer.rejoins.empty());
    EXPECT_EQ(offerer.leftLines, 0);
}

TEST(LostLinkPolicy, AMemberNotKnownToBeAPlugInIsRebuiltWhicheverEndWeAre)
{
    for (const bool weOffered : {false, true})
    {
        Pair p(false, weOffered);
        p.lose();
        p.run(10);
        EXPECT_EQ(p.rejoins.size(), 1u) << "we offered: " << weOffered;
    }
}

// A path down for good: the rejoins come with the backoff, stop at the cap, say so once, and
// nothing more happens while the member stays.
TEST(LostLinkPolicy, RejoinsForAPathDownForGoodAreCountedBoundedAndEnd)
{
    for (const int checkSeconds : {5, 30})
    {
        Pair p(true, false);
        p.lose();
        p.run(3600, checkSeconds);
        ASSERT_EQ(p.rejoins.size(), static_cast<std::size_t>(LostLinkPolicy::kMaxRejoins)) << checkSeconds;
        EXPECT_EQ(p.leftLines, 1);
        EXPECT_EQ(p.policy.rejoinsOf("client-b"), LostLinkPolicy::kMaxRejoins);
        for (std::size_t i = 0; i < p.rejoins.size(); ++i)
        {
            EXPECT_EQ(p.rejoins[i].tryNumber, static_cast<std::int32_t>(i + 1));
            EXPECT_EQ(p.rejoins[i].retry, i > 0);
            if (i == 0)
                continue;
            // Each try waits for its rebuilt link to fail, the spread and the backoff.
            const std::int64_t gap = (p.rejoinAtNs[i] - p.rejoinAtNs[i - 1]) / kSecondNs;
            const std::int64_t wanted = checkSeconds + kSpreadMs / 1000 + LostLinkPolicy::backoffMs(static_cast<int>(i)) / 1000;
            EXPECT_NEAR(gap, wanted, 2) << "try " << i + 1 << ", checks of " << checkSeconds << " s";
        }
    }
    EXPECT_EQ(LostLinkPolicy::backoffMs(1), 4000);
    EXPECT_EQ(LostLinkPolicy::backoffMs(4), 32000);
    EXPECT_EQ(LostLinkPolicy::backoffMs(5), 60000);
    EXPECT_EQ(LostLinkPolicy::backoffMs(7), 60000);
}

// A path that works a while and dies again: each loss after a working rebuild is one more try
// of the same member, with its backoff, not a first loss.
TEST(LostLinkPolicy, ALinkThatConnectsAndFailsAgainCountsAgainstTheCap)
{
    Pair p(true, false);
    std::int64_t lossAt = 0;
    for (int loss = 0; loss < 3; ++loss)
    {
        lossAt = p.nowNs;
        p.lose();
        p.run(90, 2, true); // rebuilt, it connects, and works until the next loss
        ASSERT_EQ(p.rejoins.size(), static_cast<std::size_t>(loss + 1));
        EXPECT_TRUE(p.link.connected);
    }
    EXPECT_EQ(p.policy.rejoinsOf("client-b"), 3);
    EXPECT_EQ(p.rejoins[2].tryNumber, 3);
    // The third loss waited its backoff too: the spread plus 8 s after it was found.
    EXPECT_GE(p.rejoinAtNs[2] - lossAt, (kSpreadMs + LostLinkPolicy::backoffMs(2)) * 1000000 - kSecondNs);

    // Five more losses use the rest; the ninth is left.
    for (int loss = 3; loss < LostLinkPolicy::kMaxRejoins + 1; ++loss)
    {
        p.lose();
        p.run(120, 2, true);
    }
    EXPECT_EQ(p.rejoins.size(), static_cast<std::size_t>(LostLinkPolicy::kMaxRejoins));
    EXPECT_EQ(p.leftLines, 1);
}

TEST(LostLinkPolicy, APairLeftAfterItsTriesStaysLeftUntilOneOfTheTwoJoinsAgain)
{
    for (const bool memberRejoins : {true, false})
    {
        Pair p(true, false);
        p.lose();
        p.run(3600);
        ASSERT_EQ(p.rejoins.size(), static_cast<std::size_t>(LostLinkPolicy::kMaxRejoins));
        // The member's link is made anew (it offered again) and is lost once more: still left.
        p.link.failedUnconnected = false;
        p.link.connected = true;
        p.run(5);
        p.lose();
        p.run(600);
        EXPECT_EQ(p.rejoins.size(), static_cast<std::size_t>(LostLinkPolicy::kMaxRejoins));

        if (memberRejoins)
            p.policy.memberLeft("client-b");
        else
            p.policy.reset(); // our own leave, or a join
        p.run(10);
        EXPECT_EQ(p.rejoins.size(), static_cast<std::size_t>(LostLinkPolicy::kMaxRejoins) + 1);
        EXPECT_EQ(p.rejoins.back().tryNumber, 1);
    }
}

TEST(LostLinkPolicy, AMemberWhoseLinkWorkedTenMinutesStartsAfresh)
{
    Pair p(true, false);
    p.lose();
    p.run(60, 2, true);
    ASSERT_EQ(p.policy.rejoinsOf("client-b"), 1);
    p.run(9 * 60);
    EXPECT_TRUE(p.policy.tracks("client-b"));
    p.run(2 * 60);
    EXPECT_FALSE(p.policy.tracks("client-b"));
    p.lose();
    p.run(10);
    EXPECT_EQ(p.rejoins.back().tryNumber, 1);
}

// Two members lost at once: one rejoin rebuilds both, and only that one counts for its member.
TEST(LostLinkPolicy, OneRejoinServesEveryLostLinkAndCountsForTheMemberThatMadeIt)
{
    LostLinkPolicy policy;
    std::vector<LostLinkPolicy::Link> links(2);
    for (int i = 0; i < 2; ++i)
    {
        links[i].socketId = "sock-" + std::to_string(i);
        links[i].memberKey = "client-" + std::to_string(i);
        links[i].memberIsPlugin = true;
        links[i].lost = true;
    }
    std::int64_t now = 0;
    std::optional<LostLinkPolicy::Rejoin> due;
    for (int s = 0; s < 10 && !due; ++s, now += kSecondNs)
        due = policy.pass(links, now, kSpreadMs).due;
    ASSERT_TRUE(due);
    EXPECT_EQ(due->socketId, "sock-0");
    policy.rejoined(*due, "client-0", now);
    EXPECT_EQ(policy.rejoinsOf("client-0"), 1);
    EXPECT_EQ(policy.rejoinsOf("client-1"), 0);
}

} // namespace
