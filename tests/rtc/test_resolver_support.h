#pragma once

// A stand-in for a resolver that never answers, and the process figures that show what names
// in flight cost: the threads (/proc/self/task) and the address space (VmSize).

#include "rtc/host_resolver.h"

#include <dirent.h>

#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace pctest
{

inline std::size_t threadCount()
{
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

inline std::size_t virtualMemoryKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoul(line.substr(7));
    return 0;
}

// While installed, every look-up of a name that contains `marker` waits until open() and then
// fails, as a name nobody answers for; other names fail at once. The waits hold the gate's
// state, not this object, so a look-up that outlives it is safe.
class SlowLookups
{
public:
    explicit SlowLookups(std::string marker) : gate(std::make_shared<Gate>())
    {
        auto g = gate;
        rtc::impl::HostResolver::setLookupForTesting([g, marker](const std::string& host) {
            std::unique_lock<std::mutex> lock(g->mutex);
            ++g->started;
            if (host.find(marker) != std::string::npos)
                g->opened.wait(lock, [&] { return g->open; });
            return std::string();
        });
    }
    ~SlowLookups()
    {
        open();
        rtc::impl::HostResolver::setLookupForTesting({});
    }
    SlowLookups(const SlowLookups&) = delete;
    SlowLookups& operator=(const SlowLookups&) = delete;

    void open()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }
    // Look-ups begun so far.
    int started() const
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->started;
    }

private:
    struct Gate
    {
        std::mutex mutex; // guards open and started
        std::condition_variable opened;
        bool open = false;
        int started = 0;
    };
    std::shared_ptr<Gate> gate;
};

} // namespace pctest
