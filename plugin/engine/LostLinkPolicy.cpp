/*
 * Decides, on each pass over the engine's links, whether a lost link makes us rejoin now. It keeps
 * a rejoin count and last-seen time per member, and a due time per socket id. A due time is fixed
 * the first pass a link is seen lost and kept while it stays lost. rejoined raises the member's
 * count and clears every due time; memberLeft and reset forget members.
 */
#include "LostLinkPolicy.h"

#include <algorithm>

std::int64_t LostLinkPolicy::backoffMs(std::int32_t rejoinsSoFar)
{
    if (rejoinsSoFar <= 0)
        return 0;
    // Doubles from 4 s for each earlier rejoin, with the shift capped at 4. So 1 gives 4000, 3
    // gives 16000, and 5 or more gives 4000 << 4 = 64000, cut to 60000.
    return std::min<std::int64_t>(std::int64_t{4000} << std::min(rejoinsSoFar - 1, 4), 60000);
}

LostLinkPolicy::Pass LostLinkPolicy::pass(const std::vector<Link>& links, std::int64_t nowNs, std::int64_t spreadMs)
{
    Pass out;
    // Only links still lost or retried this pass are put here, so a link that recovered or went
    // away loses its due time at the swap.
    std::map<std::string, std::int64_t> stillDue;
    for (const auto& link : links)
    {
        auto member = members.find(link.memberKey);
        if (member != members.end())
        {
            member->second.seenNs = nowNs;
            if (link.connected)
            {
                if (member->second.upSinceNs == 0)
                    member->second.upSinceNs = nowNs;
                else if (nowNs - member->second.upSinceNs >= kForgivenAfterNs)
                {
                    members.erase(member);
                    member = members.end();
                }
            }
            else
                member->second.upSinceNs = 0;
        }
        // A link rebuilt to a member we lost that never reached it: the path is still down.
        const bool retry = !link.lost && link.failedUnconnected && member != members.end();
        if (!link.lost && !retry)
            continue;
        // The other end of a pair of plug-ins rejoins: it answered the link.
        if (link.memberIsPlugin && link.weOffered)
            continue;
        const std::int32_t rejoins = member != members.end() ? member->second.rejoins : 0;
        if (rejoins >= kMaxRejoins)
        {
            if (!member->second.saidLeft)
            {
                member->second.saidLeft = true;
                out.leftNow.push_back(link.socketId);
            }
            continue;
        }
        std::int64_t at = 0;
        if (const auto seen = dueNs.find(link.socketId); seen != dueNs.end())
            at = seen->second;
        else
            at = nowNs + (spreadMs + backoffMs(rejoins)) * kMsNs;
        stillDue[link.socketId] = at;
        // Only the first due link, in the order given, is returned; the others keep their due
        // times for a later pass.
        if (nowNs >= at && !out.due)
            out.due = Rejoin{link.socketId, retry, rejoins + 1};
    }
    dueNs.swap(stillDue);
    for (auto it = members.begin(); it != members.end();)
        it = nowNs - it->second.seenNs > kForgetAfterNs ? members.erase(it) : std::next(it);
    return out;
}

void LostLinkPolicy::rejoined(const Rejoin& made, const std::string& memberKey, std::int64_t nowNs)
{
    auto& member = members[memberKey];
    member.rejoins = std::max(member.rejoins, made.tryNumber);
    member.seenNs = nowNs;
    member.upSinceNs = 0;
    // Our rejoin rebuilds every link: every other lost one is looked at afresh.
    dueNs.clear();
}

void LostLinkPolicy::memberLeft(const std::string& memberKey)
{
    members.erase(memberKey);
}

void LostLinkPolicy::reset()
{
    members.clear();
    dueNs.clear();
}

std::int32_t LostLinkPolicy::rejoinsOf(const std::string& memberKey) const
{
    const auto found = members.find(memberKey);
    return found != members.end() ? found->second.rejoins : 0;
}
