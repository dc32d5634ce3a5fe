/*
 * Reads and rewrites SDP text one line at a time. splitLines turns the text into views, each
 * rewriter copies those views into a new list while replacing or inserting direction lines per
 * media section, and joinCrLf writes the list back with CRLF endings. deactivateVideo marks video
 * sections inactive, and reconcileAnswerDirections fits each answered section's direction to its
 * offered counterpart. Inserted lines are views to constants or to strings that outlive the output
 * list.
 */
#include "peer/session_description.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvanta
{

namespace
{

constexpr std::string_view kMediaPrefix = "m=";
constexpr std::string_view kVideoPrefix = "m=video";
constexpr std::string_view kAudioPrefix = "m=audio";
constexpr std::string_view kApplicationPrefix = "m=application";
constexpr std::string_view kMidPrefix = "a=mid:";
constexpr std::string_view kSsrcPrefix = "a=ssrc:";
constexpr std::string_view kBundleGroup = "a=group:BUNDLE";
constexpr std::string_view kInactiveLine = "a=inactive";
// isDirectionLine matches by prefix, so any line that begins with one of these counts as a
// direction line.
constexpr std::string_view kDirectionPrefixes[] = {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"};

constexpr std::string_view kSendRecv = "sendrecv";
constexpr std::string_view kSendOnly = "sendonly";
constexpr std::string_view kRecvOnly = "recvonly";
constexpr std::string_view kInactive = "inactive";

bool startsWith(std::string_view line, std::string_view prefix)
{
    // substr clamps to the line's length, so a line shorter than the prefix simply compares
    // unequal.
    return line.substr(0, prefix.size()) == prefix;
}

// LF separates lines, one trailing CR is dropped, and an empty remainder after the
// last LF is not a line. The views point into text.
std::vector<std::string_view> splitLines(const std::string& text)
{
    std::vector<std::string_view> lines;
    const std::string_view all(text);
    std::size_t start = 0;
    while (start < all.size())
    {
        const std::size_t feed = all.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? all.size() : feed;
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // Adding 1 skips the LF. With no LF left, end equals the size and the loop stops. For
        // example, "a\r\n\nb" yields "a", "", "b".
        start = end + 1;
    }
    return lines;
}

std::string joinCrLf(const std::vector<std::string_view>& lines)
{
    std::size_t size = 0;
    for (const auto& line : lines)
        size += line.size() + 2;
    std::string out;
    out.reserve(size);
    for (const auto& line : lines)
    {
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

bool isDirectionLine(std::string_view line)
{
    for (const auto prefix : kDirectionPrefixes)
        if (startsWith(line, prefix))
            return true;
    return false;
}

// One direction word per media section: that of its last direction line, else "sendrecv".
std::vector<std::string> sectionDirections(const std::string& sdp)
{
    std::vector<std::string> words;
    for (const auto line : splitLines(sdp))
    {
        if (startsWith(line, kMediaPrefix))
            words.emplace_back(kSendRecv);
        else if (!words.empty() && isDirectionLine(line))
            words.back() = std::string(line.substr(2));
    }
    return words;
}

// Offered sendrecv keeps the answer's own word. Offered recvonly lets the answer only send, and
// only when it carries a stream. Offered sendonly lets it only receive. Anything else becomes
// inactive. For example, offered recvonly, answered sendrecv and no stream gives inactive.
std::string_view reconciledDirection(std::string_view offered, std::string_view answered, bool answerSends)
{
    if (offered == kSendRecv)
        return answered;
    if (offered == kRecvOnly)
    {
        if (answered == kSendRecv || answered == kSendOnly)
            return answerSends ? kSendOnly : kInactive;
        return kInactive;
    }
    if (offered == kSendOnly)
    {
        if (answered == kSendRecv || answered == kRecvOnly)
            return kRecvOnly;
        return kInactive;
    }
    return kInactive;
}

// The port of an "m=" line: the field between its first and second blank.
std::string_view portField(std::string_view mediaLine)
{
    // Empty when the line has no blank. For example, "m=audio 9 UDP/TLS/RTP/SAVPF 111" gives "9".
    const std::size_t first = mediaLine.find(' ');
    if (first == std::string_view::npos)
        return {};
    const std::size_t second = mediaLine.find(' ', first + 1);
    return mediaLine.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

} // namespace

std::string deactivateVideo(const std::string& sdp)
{
    std::vector<std::string_view> out;
    bool inVideo = false;
    bool sawDirection = false;
    std::size_t mediaLine = 0;

    const auto closeSection = [&]()
    {
        // A video section without any direction line gets "a=inactive" inserted directly after its
        // "m=" line. mediaLine was recorded before that line was pushed, so the insert lands right
        // after it.
        if (inVideo && !sawDirection)
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(mediaLine) + 1, kInactiveLine);
    };

    for (const auto line : splitLines(sdp))
    {
        if (startsWith(line, kMediaPrefix))
        {
            closeSection();
            inVideo = startsWith(line, kVideoPrefix);
            sawDirection = false;
            mediaLine = out.size();
            out.push_back(line);
        }
        else if (inVideo && isDirectionLine(line))
        {
            sawDirection = true;
            out.push_back(kInactiveLine);
        }
        else
        {
            out.push_back(line);
        }
    }
    closeSection();
    return joinCrLf(out);
}

std::string reconcileAnswerDirections(const std::string& answer, const std::string& offer)
{
    const auto offered = sectionDirections(offer);
    // With no offered sections the answer is returned as it is, not re-split or re-joined, so its
    // line endings are kept.
    if (offered.empty())
        return answer;
    const auto answered = sectionDirections(answer);
    const auto lines = splitLines(answer);

    // A section with an "a=ssrc:" line sends a stream.
    std::vector<bool> sends(answered.size(), false);
    int index = -1;
    for (const auto line : lines)
    {
        if (startsWith(line, kMediaPrefix))
            ++index;
        else if (index >= 0 && startsWith(line, kSsrcPrefix))
            sends[static_cast<std::size_t>(index)] = true;
    }

    // The reconciled direction line of every section that has an offered counterpart;
    // out holds views into these.
    std::vector<std::string> reconciled(std::min(answered.size(), offered.size()));
    for (std::size_t i = 0; i < reconciled.size(); ++i)
        reconciled[i] = "a=" + std::string(reconciledDirection(offered[i], answered[i], sends[i]));

    std::vector<std::string_view> out;
    out.reserve(lines.size() + reconciled.size());
    index = -1;
    // Application sections are never rewritten, so their direction lines pass through as received.
    bool application = false;
    bool wroteDirection = false;
    std::size_t mediaLine = 0;

    const auto rewritable = [&]()
    { return index >= 0 && !application && static_cast<std::size_t>(index) < reconciled.size(); };
    const auto closeSection = [&]()
    {
        // A section without a direction line reads as sendrecv, so a line is inserted only when
        // the reconciled word differs from that.
        if (rewritable() && !wroteDirection && reconciled[static_cast<std::size_t>(index)] != "a=sendrecv")
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(mediaLine) + 1,
                       reconciled[static_cast<std::size_t>(index)]);
    };

    for (const auto line : lines)
    {
        if (startsWith(line, kMediaPrefix))
        {
            closeSection();
            ++index;
            application = startsWith(line, kApplicationPrefix);
            wroteDirection = false;
            mediaLine = out.size();
            out.push_back(line);
        }
        else if (isDirectionLine(line) && rewritable())
        {
            wroteDirection = true;
            out.push_back(reconciled[static_cast<std::size_t>(index)]);
        }
        else
        {
            out.push_back(line);
        }
    }
    closeSection();
    return joinCrLf(out);
}

std::string firstAudioMid(const std::string& sdp)
{
    // Starts out skipping so that an "a=mid:" at session level is ignored. A port of 0 marks a
    // rejected section in SDP. If the first usable audio section has no mid, the search goes on to
    // later audio sections.
    bool skipping = true;
    for (const auto line : splitLines(sdp))
    {
        if (startsWith(line, kMediaPrefix))
            skipping = !startsWith(line, kAudioPrefix) || portField(line) == "0";
        else if (!skipping && startsWith(line, kMidPrefix))
            return std::string(line.substr(kMidPrefix.size()));
    }
    return {};
}

bool hasBundleGroup(const std::string& sdp)
{
    // A plain substring search, so a match anywhere in the text counts, not only at the start of a
    // line.
    return sdp.find(kBundleGroup) != std::string::npos;
}

int countMediaSections(const std::string& sdp)
{
    int count = 0;
    for (const auto line : splitLines(sdp))
        if (startsWith(line, kMediaPrefix))
            ++count;
    return count;
}

} // namespace quorvanta
