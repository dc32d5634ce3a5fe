/*
 * Quality names map to a rank and encoder settings through one fixed table, searched in order by
 * exact string match, with a fallback row for any name it lacks. effectiveQuality compares ranks
 * to send the lower of a member's wish and ours, then swaps lossless for hifi on RTP links.
 */
#include "AudioQuality.h"

#include <array>

namespace quorvanta
{

namespace
{

struct QualityRow
{
    const char* name;
    int rank;
    QualitySettings settings;
};

constexpr std::array<QualityRow, 10> kQualities{{
    {kQualityVoice, -1, {8000, 5}},
    {kQualityAuto, 0, {128000, 5}},
    {kQualityUltraLow, 1, {18000, 7}},
    {kQualitySuperLow, 2, {32000, 7}},
    {kQualityLow, 3, {82000, 6}},
    {kQualityOptimal, 4, {112000, 2}},
    {kQualityNormal, 5, {128000, 6}},
    {kQualityHigh, 6, {192000, 6}},
    {kQualityHifi, 10, {510000, 10}},
    {kQualityLossless, 11, {0, 0}},
}};

constexpr QualityRow kUnknownQuality{"", 6, {192000, 7}};

const QualityRow& lookUp(const std::string& quality)
{
    for (const auto& row : kQualities)
        if (quality == row.name)
            return row;
    return kUnknownQuality;
}

} // namespace

int qualityOrder(const std::string& quality)
{
    return lookUp(quality).rank;
}

QualitySettings qualitySettings(const std::string& quality)
{
    return lookUp(quality).settings;
}

std::string effectiveQuality(const std::string& wanted, const std::string& ours, bool rtpLink)
{
    // Strictly lower wins, so on a tie ours is kept: wanted "low" (3) against ours "high" (6)
    // gives "low", and wanted "hifi" (10) against ours "normal" (5) gives "normal". An empty wish
    // always gives ours.
    std::string result = !wanted.empty() && qualityOrder(wanted) < qualityOrder(ours) ? wanted : ours;
    if (rtpLink && result == kQualityLossless)
        result = kQualityHifi;
    return result;
}

} // namespace quorvanta
