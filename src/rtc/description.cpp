/*
 * Maps the connection, gathering and ICE state enums to the lowercase names listed in the header,
 * for reporting a state as text.
 */
#include "description.h"

namespace rtc
{

const char* toString(PeerState state)
{
    switch (state)
    {
    case PeerState::New:
        return "new";
    case PeerState::Connecting:
        return "connecting";
    case PeerState::Connected:
        return "connected";
    case PeerState::Disconnected:
        return "disconnected";
    case PeerState::Failed:
        return "failed";
    case PeerState::Closed:
        return "closed";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to PeerState; it
    // falls back to the first state's name.
    return "new";
}

const char* toString(GatheringState state)
{
    switch (state)
    {
    case GatheringState::New:
        return "new";
    case GatheringState::InProgress:
        return "in-progress";
    case GatheringState::Complete:
        return "complete";
    }
    return "new";
}

const char* toString(IceState state)
{
    switch (state)
    {
    case IceState::New:
        return "new";
    case IceState::Checking:
        return "checking";
    case IceState::Connected:
        return "connected";
    case IceState::Completed:
        return "completed";
    case IceState::Failed:
        return "failed";
    case IceState::Disconnected:
        return "disconnected";
    case IceState::Closed:
        return "closed";
    }
    return "new";
}

} // namespace rtc
