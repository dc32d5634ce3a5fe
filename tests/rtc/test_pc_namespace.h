#pragma once

// A network namespace made by the test (removed again in the destructor), and the checks
// that say whether this machine can give one, or a headless browser inside one.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace pctest
{

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Empty when namespaces can be made here, else why not.
inline std::string namespaceUnavailable()
{
    if (geteuid() != 0)
        return "needs root to make network namespaces";
    if (run("command -v ip") != 0)
        return "needs iproute2 (ip)";
    return "";
}

inline const std::string kChromium = "/usr/lib/chromium/chromium";
inline const std::string kBrowserDir = std::string(QUORVANTA_SOURCE_DIR) + "/tests/browser";

inline bool exists(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0;
}

// Empty when a headless browser can run in a namespace here, else why not.
inline std::string browserUnavailable()
{
    if (std::string why = namespaceUnavailable(); !why.empty())
        return why;
    if (!exists(kChromium))
        return "needs Debian's chromium at " + kChromium;
    if (!exists(kBrowserDir + "/node_modules/playwright-core"))
        return "needs the browser test packages: run scripts/setup (npm ci in tests/browser)";
    if (run("command -v node") != 0)
        return "needs node";
    return "";
}

class Namespace
{
public:
    explicit Namespace(const std::string& tag)
    {
        static std::atomic<int> counter{0};
        name = "qv-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        run("ip netns del " + name);
        ok = run("ip netns add " + name) == 0 && run("ip netns exec " + name + " ip link set lo up") == 0;
    }
    ~Namespace() { run("ip netns del " + name); }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    // Moves the calling process's network into the namespace for good. Tests call it only
    // where each case runs in its own process, so the move stays confined to that case.
    bool join() const
    {
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool joined = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return joined;
    }

    // Runs a command inside (its exit status).
    int exec(const std::string& command) const { return run("ip netns exec " + name + " " + command); }

    std::string name;
    bool ok = false;
};

} // namespace pctest
