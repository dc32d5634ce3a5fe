#include "thread_priority.h"

#include <algorithm>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rtc
{
namespace
{

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::mutex networkMutex;
ThreadPriority networkResult;

} // namespace

ThreadPriority raiseToAudioRoad()
{
    ThreadPriority out;
    out.known = true;
    // The highest real-time priority this user may take, when it is below ours.
    int priority = kAudioRoadPriority;
    rlimit rt{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur != RLIM_INFINITY &&
        rt.rlim_cur < static_cast<rlim_t>(priority) && rt.rlim_cur >= 1)
        priority = static_cast<int>(rt.rlim_cur);
    sched_param param{};
    param.sched_priority = priority;
    const int refused = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param);
    if (refused == 0)
    {
        out.raised = true;
        out.text = "real time, round robin, priority " + std::to_string(priority);
        return out;
    }
    const std::string why = std::string("real time refused: ") + std::strerror(refused);

    // The lowest nice value RLIMIT_NICE lets this user set (20 - the limit), down to ours.
    int nice = kAudioRoadNice;
    rlimit nl{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NICE, &nl) == 0 && nl.rlim_cur != RLIM_INFINITY)
        nice = std::max(nice, 20 - static_cast<int>(std::min<rlim_t>(nl.rlim_cur, 40)));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
    if (errno == 0 && nice < now && ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), nice) == 0)
    {
        out.raised = true;
        out.text = "nice " + std::to_string(nice) + " (" + why + ")";
        return out;
    }
    out.text = why + "; no lower nice value allowed";
    return out;
}

void lowerToOrdinaryWork()
{
    sched_param param{};
    param.sched_priority = 0;
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), 0);
}

ThreadPriority networkThreadPriority()
{
    std::lock_guard<std::mutex> lock(networkMutex);
    return networkResult;
}

namespace impl
{
// The network thread's own call, at its start: the first one is what the process reports.
void raiseNetworkThread()
{
    const ThreadPriority got = raiseToAudioRoad();
    std::lock_guard<std::mutex> lock(networkMutex);
    if (!networkResult.known)
        networkResult = got;
}
} // namespace impl

} // namespace rtc
