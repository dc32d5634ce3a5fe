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

// The ICE transport as the connection sees it. After the first connection it follows the
// peer's consent: "disconnected" after a few seconds without a word from the peer, back to
// "connected" when it speaks again, "failed" once consent has expired.
enum class IceState
{
    New,
    Checking,
    Connected,
    Completed,
    Failed,
    Disconnected,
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
// "new", "checking", "connected", "completed", "failed", "disconnected", "closed"
const char* toString(IceState state);

} // namespace rtc
