#pragma once

// The threads on the audio road outside the host's callback (the engine thread that encodes and
// sends, the network thread that receives and decodes) run above ordinary work, so a busy
// machine does not hold our packets back, and below an audio host's real-time threads, so they
// never delay its cycles: round-robin real time at kAudioRoadPriority (JACK and the audio
// servers run their threads at 10 and above), or, where the system refuses real time to this
// user (no RLIMIT_RTPRIO), the lowest nice value RLIMIT_NICE allows, down to kAudioRoadNice.
// Where both are refused the thread runs as before; the caller says so once.

#include <string>

namespace rtc
{

constexpr int kAudioRoadPriority = 2;
constexpr int kAudioRoadNice = -10;

struct ThreadPriority
{
    bool known = false;  // the thread has tried
    bool raised = false; // it runs above ordinary work
    std::string text;    // what it got ("real time, round robin, priority 2", "nice -10"), or why not
};

// Lifts the calling thread as above.
ThreadPriority raiseToAudioRoad();
// Puts the calling thread back to ordinary work, for a thread it starts that should not inherit
// the raise; best effort.
void lowerToOrdinaryWork();

// What the first network thread of this process got; known is false until one has started.
ThreadPriority networkThreadPriority();

// Raises the calling thread for its lifetime, and lets a thread it starts meanwhile be ordinary.
class OrdinaryWorkScope
{
public:
    explicit OrdinaryWorkScope(bool raisedBefore) : raise(raisedBefore)
    {
        if (raise)
            lowerToOrdinaryWork();
    }
    ~OrdinaryWorkScope()
    {
        if (raise)
            raiseToAudioRoad();
    }
    OrdinaryWorkScope(const OrdinaryWorkScope&) = delete;
    OrdinaryWorkScope& operator=(const OrdinaryWorkScope&) = delete;

private:
    bool raise;
};

} // namespace rtc
