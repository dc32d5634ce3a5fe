#pragma once

// Which lost links make this member rejoin the room, and when. A rejoin rebuilds every link
// of ours, so the members whose links work lose us for a few seconds each time: it is kept
// as rare as a lost pair allows.
//
// - Only one end of a pair of plug-ins rejoins: the one that answered the link. Both ends know
//   who offered, so they agree without a word. A member that is not known to be a plug-in (a
//   browser) rebuilds nothing of ours, so for it we rejoin whichever end we are.
// - Every rejoin a member causes counts against one backoff and one cap, whether its link was
//   lost after working, or rebuilt and never reached it: a path that works a while and dies
//   again uses the same tries. A member whose links stayed up for kForgivenAfterNs starts afresh.
// - After kMaxRejoins the pair is left until one of the two leaves and joins the room again:
//   memberLeft for the member, reset for our own leave or join.
//
// Engine thread only; the engine serialises memberLeft and reset with the passes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class LostLinkPolicy
{
public:
    static constexpr std::int32_t kMaxRejoins = 8;
    static constexpr std::int64_t kMsNs = 1000000;
    // A link that worked this long: its member's earlier losses are forgiven.
    static constexpr std::int64_t kForgivenAfterNs = std::int64_t{600000} * kMsNs;
    // No link to the member for this long: it left while we were away.
    static constexpr std::int64_t kForgetAfterNs = std::int64_t{60000} * kMsNs;

    struct Link
    {
        std::string socketId;
        std::string memberKey; // its client id, or its socket id when it gave none
        bool memberIsPlugin = false;
        bool weOffered = false;
        bool connected = false; // connected now and never lost
        bool lost = false;      // connected once, then failed
        bool failedUnconnected = false;
    };

    struct Rejoin
    {
        std::string socketId;
        bool retry = false; // a rebuilt link that never reached the member
        std::int32_t tryNumber = 0; // 1 for the first rejoin this member causes
    };

    struct Pass
    {
        std::optional<Rejoin> due;
        std::vector<std::string> leftNow; // socket ids of members given up in this pass
    };

    // One look at every link; spreadMs (2000-5000, the caller's draw) is added to a link newly
    // found lost, so the two sides of a pair of older versions that both rejoin rarely meet.
    Pass pass(const std::vector<Link>& links, std::int64_t nowNs, std::int64_t spreadMs);
    // The rejoin of the last pass's due link was made.
    void rejoined(const Rejoin& made, const std::string& memberKey, std::int64_t nowNs);
    void memberLeft(const std::string& memberKey);
    void reset();

    // The wait before a member's next rejoin, after its first: 4, 8, 16, 32, then 60 s.
    static std::int64_t backoffMs(std::int32_t rejoinsSoFar);

    std::int32_t rejoinsOf(const std::string& memberKey) const;
    bool tracks(const std::string& memberKey) const { return members.count(memberKey) != 0; }

private:
    struct Member
    {
        std::int32_t rejoins = 0;
        std::int64_t seenNs = 0;
        std::int64_t upSinceNs = 0; // its link connected since, 0 when not
        bool saidLeft = false;
    };
    std::map<std::string, Member> members;
    std::map<std::string, std::int64_t> dueNs; // by socket id: when a lost link makes us rejoin
};
