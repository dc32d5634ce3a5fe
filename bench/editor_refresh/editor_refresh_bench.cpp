// The editor's cost on the message thread while nobody touches it: one stand-alone application
// with its window open on a private Xvfb and a private dummy JACK server (48 kHz, 128 frames), in
// a room of the local signalling server with members that are engine hosts streaming a tone over
// real links on loopback, so its table shows live figures. Once every member's link is up and the
// window has settled, each thread's CPU time is read from /proc over a window of seconds; the
// message thread is the application's main thread.
//
//   bench_editor_refresh [--members N]... [--seconds S] [--settle S] [--apps] [--perf]
//
// Without --members the rooms are of 2 and of 8 members (the application included). With --apps
// the other members are stand-alone applications too, each with its window on the same display
// and silent input, as two runs of scripts/run make them. --perf also
// records the message thread with `perf record -e cpu-clock --call-graph dwarf` over the window, into
// editor-refresh-<N>.perf.data in the current folder. Every process the bench starts (JACK, Xvfb,
// the signalling server, the application, the hosts, perf) is stopped by pid when its room ends,
// and gets SIGTERM should the bench itself die.

#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace e2e = quorvanta::e2e;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoom = "bench";

// Share of one core allowed to the message thread, by room size (up to and from).
double goalPercent(int members)
{
    return members <= 2 ? 3.0 : 5.0;
}

// One thread's name and CPU time so far, ns.
struct ThreadTime
{
    std::string name;
    double ns = 0.0;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every thread of the process, by tid. schedstat's first field is the time on a CPU in ns;
// without it (a kernel without schedstats) utime + stime from stat, in clock ticks.
std::map<long, ThreadTime> threadTimes(pid_t pid)
{
    std::map<long, ThreadTime> result;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return result;
    static const double tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    while (auto* entry = readdir(d))
    {
        const std::string tid = entry->d_name;
        if (tid.empty() || tid[0] == '.')
            continue;
        ThreadTime t;
        t.name = readFile(dir + "/" + tid + "/comm");
        while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == ' '))
            t.name.pop_back();
        std::istringstream sched(readFile(dir + "/" + tid + "/schedstat"));
        double onCpu = -1.0;
        if (sched >> onCpu && onCpu >= 0.0)
            t.ns = onCpu;
        else
        {
            const auto stat = readFile(dir + "/" + tid + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            double utime = 0.0, stime = 0.0;
            for (int i = 3; i <= 15 && rest >> field; ++i)
            {
                if (i == 14)
                    utime = std::atof(field.c_str());
                if (i == 15)
                    stime = std::atof(field.c_str());
            }
            t.ns = (utime + stime) * tick;
        }
        result[std::atol(tid.c_str())] = t;
    }
    closedir(d);
    return result;
}

// One member: an engine host with a home of its own, fed its commands through a pipe.
class Member
{
public:
    bool start(const std::string& home, const std::string& signallingUrl, int index, std::string& error)
    {
        std::system(("mkdir -p '" + home + "'").c_str());
        const std::string config = home + "/config.json";
        const nlohmann::json document{{"signalingHost", signallingUrl}, {"iceServers", nlohmann::json::array()}};
        std::ofstream(config) << document.dump();
        int fds[2];
        if (pipe(fds) != 0)
        {
            error = "no pipe for a member";
            return false;
        }
        e2e::ChildProcess::Options run;
        run.argv = {QUORVANTA_ENGINE_HOST};
        run.setEnv = {{"HOME", home}, {"QUORVANTA_CONFIG", config}};
        run.unsetEnv = {"XDG_CONFIG_HOME", "DISPLAY"};
        run.outputFile = home + "/host.log";
        run.inputFd = fds[0];
        const bool ok = process.start(run, error);
        close(fds[0]);
        toHost = fds[1];
        if (!ok)
            return false;
        send(nlohmann::json{{"cmd", "stream"}});
        send(nlohmann::json{{"cmd", "join"}, {"room", kRoom}, {"name", "M" + std::to_string(index)}});
        return true;
    }

    void stop()
    {
        if (toHost >= 0)
        {
            send(nlohmann::json{{"cmd", "quit"}});
            close(toHost);
            toHost = -1;
        }
        process.stop(SIGTERM, 10s);
    }

    ~Member() { stop(); }

private:
    void send(const nlohmann::json& j)
    {
        const auto line = j.dump() + "\n";
        if (toHost >= 0 && write(toHost, line.data(), line.size()) < 0)
            std::fprintf(stderr, "bench: a member's pipe is closed\n");
    }

    e2e::ChildProcess process;
    int toHost = -1;
};

struct Result
{
    int members = 0;
    std::string failure;
    double seconds = 0.0;
    double messagePercent = 0.0;
    double processPercent = 0.0;
    std::vector<std::pair<std::string, double>> busiest; // other threads, percent of a core
};

Result measureRoom(int members, double seconds, double settle, bool withApps, bool withPerf)
{
    Result result;
    result.members = members;
    e2e::Session::Options options;
    options.probeOutputs = 1;
    options.probeInputs = 1;
    e2e::Session session(options);
    if (!session.unavailable().empty() || !session.error().empty())
    {
        result.failure = session.unavailable().empty() ? session.error() : session.unavailable();
        return result;
    }
    e2e::InstanceOptions instance;
    instance.room = kRoom;
    instance.displayName = "W";
    auto* app = session.startInstance(instance);
    if (app == nullptr)
    {
        result.failure = "the application did not start: " + session.error();
        return result;
    }
    if (!app->waitForLog("join room '" + std::string(kRoom) + "'", 30s))
    {
        result.failure = "the application did not join";
        return result;
    }

    std::vector<std::unique_ptr<Member>> hosts;
    for (int i = 1; i < members && withApps; ++i)
    {
        e2e::InstanceOptions other = instance;
        other.displayName = "M" + std::to_string(i);
        if (session.startInstance(other) == nullptr)
        {
            result.failure = "member " + std::to_string(i) + " did not start: " + session.error();
            return result;
        }
    }
    for (int i = 1; i < members && !withApps; ++i)
    {
        std::string error;
        hosts.push_back(std::make_unique<Member>());
        if (!hosts.back()->start(session.directory() + "/member-" + std::to_string(i), session.signallingUrl(), i,
                                 error))
        {
            result.failure = "member " + std::to_string(i) + " did not start: " + error;
            return result;
        }
    }

    // Every member's link is up in the application's log.
    const auto linksBy = Clock::now() + 90s;
    while (e2e::occurrences(app->log(), " transport=") < static_cast<std::size_t>(members - 1))
    {
        if (Clock::now() > linksBy || !app->running())
        {
            result.failure = "only " + std::to_string(e2e::occurrences(app->log(), " transport=")) + " of " +
                             std::to_string(members - 1) + " links came up";
            return result;
        }
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));

    e2e::ChildProcess perf;
    if (withPerf)
    {
        std::string error;
        e2e::ChildProcess::Options run;
        run.argv = {"perf", "record", "-e", "cpu-clock", "--call-graph", "dwarf,16384", "-t",
                    std::to_string(app->pid()), "-o", "editor-refresh-" + std::to_string(members) + ".perf.data",
                    "--", "sleep", std::to_string(static_cast<int>(seconds + 0.5))};
        run.outputFile = session.directory() + "/perf.log";
        if (!perf.start(run, error))
            std::fprintf(stderr, "bench: perf did not start: %s\n", error.c_str());
    }

    const auto before = threadTimes(app->pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = threadTimes(app->pid());
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - from).count();
    if (withPerf && !perf.waitExit(30s))
        perf.stop(SIGINT, 5s);

    result.seconds = wallNs / 1e9;
    double total = 0.0;
    for (const auto& [tid, t] : after)
    {
        const auto was = before.find(tid);
        const double used = t.ns - (was != before.end() ? was->second.ns : 0.0);
        const double percent = 100.0 * used / wallNs;
        total += percent;
        if (tid == app->pid())
            result.messagePercent = percent;
        else
            result.busiest.emplace_back(t.name + " (" + std::to_string(tid) + ")", percent);
    }
    result.processPercent = total;
    std::sort(result.busiest.begin(), result.busiest.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    if (result.busiest.size() > 4)
        result.busiest.resize(4);
    if (!app->running())
        result.failure = "the application ended during the window";

    for (auto& host : hosts)
        host->stop();
    return result;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_editor_refresh [--members N]... [--seconds S] [--settle S] [--apps] [--perf]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<int> rooms;
    double seconds = 10.0;
    double settle = 5.0; // past the framework's start-up splash, which fades for 4 s after the first paint
    bool withPerf = false;
    bool withApps = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--perf" || arg == "--apps")
        {
            (arg == "--perf" ? withPerf : withApps) = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--members")
            rooms.push_back(std::clamp(std::atoi(value.c_str()), 1, 16));
        else if (arg == "--seconds")
            seconds = std::clamp(std::atof(value.c_str()), 1.0, 120.0);
        else if (arg == "--settle")
            settle = std::clamp(std::atof(value.c_str()), 0.0, 60.0);
        else
            return usage();
    }
    if (rooms.empty())
        rooms = {2, 8};

    std::printf("message thread of a stand-alone with its window open, nothing touched, %.0f s per room; the other "
                "members are %s\n\n",
                seconds, withApps ? "stand-alone applications" : "engine hosts streaming a tone");
    std::printf("%-8s %-10s %-8s %-8s %s\n", "members", "message %", "goal %", "process %",
                "busiest other threads (% of a core)");
    bool allMet = true;
    for (const int members : rooms)
    {
        const auto r = measureRoom(members, seconds, settle, withApps, withPerf);
        if (!r.failure.empty())
        {
            std::printf("%-8d failed: %s\n", members, r.failure.c_str());
            allMet = false;
            continue;
        }
        const bool met = r.messagePercent <= goalPercent(members);
        allMet = allMet && met;
        std::string others;
        for (const auto& [name, percent] : r.busiest)
        {
            char item[96];
            std::snprintf(item, sizeof item, "%s%s %.2f", others.empty() ? "" : ", ", name.c_str(), percent);
            others += item;
        }
        std::printf("%-8d %-10.2f %-8.1f %-9.2f %s%s\n", members, r.messagePercent, goalPercent(members),
                    r.processPercent, others.c_str(), met ? "" : "   ABOVE GOAL");
        std::fflush(stdout);
    }
    return allMet ? 0 : 1;
}
