#pragma once

// A network namespace made by the test (removed again in the destructor), and the checks
// that say whether this machine can give one.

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

    // Runs a command inside (its exit status).
    int exec(const std::string& command) const { return run("ip netns exec " + name + " " + command); }

    std::string name;
    bool ok = false;
};

} // namespace pctest
