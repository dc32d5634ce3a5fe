#include "peer/session_description.h"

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
constexpr std::string_view kDirectionPrefixes[] = {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"};

constexpr std::string_view kSendRecv = "sendrecv";
constexpr std::string_view kSendOnly = "sendonly";
constexpr std::string_view kRecvOnly = "recvonly";
constexpr std::string_view kInactive = "inactive";

bool startsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// Calls visit(line) for every line: LF separates lines, one trailing CR is dropped,
// and an empty remainder after the last LF is not a line.
template <typename Visit> void forEachLine(const std::string& text, Visit visit)
{
    const std::string_view all(text);
    std::size_t start = 0;
    while (start < all.size())
    {
        std::size_t end = all.find('\n', start);
        const std::size_t next = (end == std::string_view::npos) ? all.size() : end + 1;
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(line);
        start = next;
    }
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
    forEachLine(sdp, [&](std::string_view line) {
        if (startsWith(line, kMediaPrefix))
            words.emplace_back(kSendRecv);
        else if (!words.empty() && isDirectionLine(line))
            words.back() = std::string(line.substr(2));
    });
    return words;
}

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

} // namespace

std::string deactivateVideo(const std::string& sdp)
{
    std::vector<std::string_view> out;
    bool inVideo = false;
    bool sawDirection = false;
    std::size_t mediaLineIndex = 0;

    auto closeSection = [&]() {
        if (inVideo && !sawDirection)
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(mediaLineIndex) + 1, kInactiveLine);
    };

    forEachLine(sdp, [&](std::string_view line) {
        if (startsWith(line, kMediaPrefix))
        {
            closeSection();
            inVideo = startsWith(line, kVideoPrefix);
            sawDirection = false;
            mediaLineIndex = out.size();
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
    });
    closeSection();
    return joinCrLf(out);
}

std::string reconcileAnswerDirections(const std::string& answer, const std::string& offer)
{
    const auto offered = sectionDirections(offer);
    if (offered.empty())
        return answer;
    const auto answered = sectionDirections(answer);

    std::vector<bool> sends(answered.size(), false);
    {
        int index = -1;
        forEachLine(answer, [&](std::string_view line) {
            if (startsWith(line, kMediaPrefix))
                ++index;
            else if (index >= 0 && startsWith(line, kSsrcPrefix))
                sends[static_cast<std::size_t>(index)] = true;
        });
    }

    // Holds the rewritten direction lines, so the views in out stay valid.
    std::vector<std::string> made(answered.size());
    for (std::size_t i = 0; i < answered.size() && i < offered.size(); ++i)
        made[i] = "a=" + std::string(reconciledDirection(offered[i], answered[i], sends[i]));

    std::vector<std::string_view> out;
    int index = -1;
    bool application = false;
    bool wroteDirection = false;
    std::size_t mediaLineIndex = 0;

    auto rewritable = [&]() {
        return index >= 0 && !application && static_cast<std::size_t>(index) < offered.size();
    };
    auto closeSection = [&]() {
        if (rewritable() && !wroteDirection && made[static_cast<std::size_t>(index)] != "a=sendrecv")
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(mediaLineIndex) + 1,
                       made[static_cast<std::size_t>(index)]);
    };

    forEachLine(answer, [&](std::string_view line) {
        if (startsWith(line, kMediaPrefix))
        {
            closeSection();
            ++index;
            application = startsWith(line, kApplicationPrefix);
            wroteDirection = false;
            mediaLineIndex = out.size();
            out.push_back(line);
        }
        else if (isDirectionLine(line) && rewritable())
        {
            wroteDirection = true;
            out.push_back(made[static_cast<std::size_t>(index)]);
        }
        else
        {
            out.push_back(line);
        }
    });
    closeSection();
    return joinCrLf(out);
}

std::string firstAudioMid(const std::string& sdp)
{
    std::string mid;
    bool found = false;
    bool skipping = true;
    forEachLine(sdp, [&](std::string_view line) {
        if (found)
            return;
        if (startsWith(line, kMediaPrefix))
        {
            skipping = true;
            if (startsWith(line, kAudioPrefix))
            {
                // The port is the field between the first and the second blank; 0 rejects the section.
                const std::size_t first = line.find(' ');
                std::string_view port;
                if (first != std::string_view::npos)
                {
                    const std::size_t second = line.find(' ', first + 1);
                    port = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                    : second - first - 1);
                }
                skipping = (port == "0");
            }
        }
        else if (!skipping && startsWith(line, kMidPrefix))
        {
            mid = std::string(line.substr(kMidPrefix.size()));
            found = true;
        }
    });
    return mid;
}

bool hasBundleGroup(const std::string& sdp)
{
    return sdp.find(kBundleGroup) != std::string::npos;
}

int countMediaSections(const std::string& sdp)
{
    int count = 0;
    forEachLine(sdp, [&](std::string_view line) {
        if (startsWith(line, kMediaPrefix))
            ++count;
    });
    return count;
}

} // namespace quorvanta
