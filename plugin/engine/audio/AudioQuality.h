#pragma once

// The audio-quality names, their ranks and the encoder settings behind each.

#include <string>

namespace quorvanta
{

constexpr const char* kQualityVoice = "voice";
constexpr const char* kQualityAuto = "auto";
constexpr const char* kQualityUltraLow = "ultra low";
constexpr const char* kQualitySuperLow = "super low";
constexpr const char* kQualityLow = "low";
constexpr const char* kQualityOptimal = "optimal";
constexpr const char* kQualityNormal = "normal";
constexpr const char* kQualityHigh = "high";
constexpr const char* kQualityHifi = "hifi";
constexpr const char* kQualityLossless = "lossless";

// A lower rank is a lower quality; names are compared byte for byte, and an unknown
// name ranks like "high".
int qualityOrder(const std::string& quality);

struct QualitySettings
{
    int bitrate;    // bits per second; 0 for lossless, which has no encoder
    int complexity; // Opus complexity 0..10
};

// An unknown name gets 192000 b/s at complexity 7, not the settings of "high".
QualitySettings qualitySettings(const std::string& quality);

// The quality sent to one member: what it wants when that ranks strictly below ours, else
// ours; an RTP link never carries lossless and gets "hifi" instead.
std::string effectiveQuality(const std::string& wanted, const std::string& ours, bool rtpLink);

} // namespace quorvanta
