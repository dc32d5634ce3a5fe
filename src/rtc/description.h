#pragma once

// What crosses the signalling path: session descriptions and trickled candidates.

#include <string>

namespace rtc
{

struct SessionDescription
{
    std::string type; // "offer" or "answer"
    std::string sdp;
};

struct IceCandidate
{
    std::string candidate; // the attribute text, "candidate:..." (an "a=" prefix is accepted on input)
    std::string mid;       // media id of the section it belongs to
};

enum class PeerState
{
    New,
    Connecting,
    Connected,
    Disconnected,
    Failed,
    Closed
};

enum class GatheringState
{
    New,
    InProgress,
    Complete
};

// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* toString(PeerState state);
// "new", "in-progress", "complete"
const char* toString(GatheringState state);

} // namespace rtc
