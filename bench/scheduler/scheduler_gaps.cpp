// One SCHED_FIFO thread per CPU, pinned, reads the steady clock in 2 ms bursts (then sleeps
// 8 ms, so the machine keeps 80 % of every CPU) and counts the gaps between two reads. Nothing
// in the process competes with it, and at that priority only interrupts and the machine under
// us can take the CPU away: a gap here is time any real-time thread, the audio thread too,
// could have lost at that moment without the engine doing anything.
//
//   quorvanta_scheduler_gaps [seconds=30]
//
// Prints the gaps over 0.1 ms and over 1 ms, the longest, and the context switches the threads
// saw while spinning (few: the gaps are not the scheduler of this system handing the CPU on).
// Needs the right to SCHED_FIFO (root or CAP_SYS_NICE); without it the counts include ordinary
// preemption, which it says.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Counts
{
    std::int64_t over100us = 0;
    std::int64_t over1ms = 0;
    Clock::duration longest{};
    Clock::duration spun{};
    long switches = 0;
    bool realtime = false;
};

long switchesOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void spin(int cpu, Clock::time_point end, Counts& counts)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    sched_param param{};
    param.sched_priority = 80;
    counts.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    while (Clock::now() < end)
    {
        const long before = switchesOfThisThread();
        auto last = Clock::now();
        const auto burstEnd = last + std::chrono::milliseconds(2);
        const auto burstStart = last;
        while (last < burstEnd)
        {
            const auto now = Clock::now();
            const auto gap = now - last;
            if (gap > std::chrono::microseconds(100))
                ++counts.over100us;
            if (gap > std::chrono::milliseconds(1))
                ++counts.over1ms;
            counts.longest = std::max(counts.longest, gap);
            last = now;
        }
        counts.spun += last - burstStart;
        counts.switches += switchesOfThisThread() - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const int cpus = static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<Counts> counts(static_cast<std::size_t>(cpus));
    std::vector<std::thread> threads;
    for (int c = 0; c < cpus; ++c)
        threads.emplace_back(spin, c, end, std::ref(counts[static_cast<std::size_t>(c)]));
    for (auto& t : threads)
        t.join();

    Counts all;
    all.realtime = true;
    for (const auto& c : counts)
    {
        all.over100us += c.over100us;
        all.over1ms += c.over1ms;
        all.longest = std::max(all.longest, c.longest);
        all.spun += c.spun;
        all.switches += c.switches;
        all.realtime = all.realtime && c.realtime;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("scheduler gaps: %d CPUs, %.0f ms spun%s: %lld gaps over 0.1 ms, %lld over 1 ms, longest %.3f ms; "
                "%ld context switches while spinning\n",
                cpus, ms(all.spun), all.realtime ? " at SCHED_FIFO 80" : " (no SCHED_FIFO: ordinary preemption counts too)",
                static_cast<long long>(all.over100us), static_cast<long long>(all.over1ms), ms(all.longest),
                all.switches);
    return 0;
}
