#pragma once

// Test fixtures shared by the signalling tests: a node script run as a child process with
// its stdout read line by line, and a recorder of callback calls with condition waits.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvanta::test
{

// Generous: waits end as soon as their condition holds.
constexpr auto waitLimit = std::chrono::seconds(20);

std::string sourcePath(const std::string& relative);
// The signalling server's node_modules, where the tests' node scripts find their packages.
std::string nodeModules();
// Empty when node and the npm packages are there, else why the test cannot run.
std::string nodeUnavailable();

class NodeProcess
{
public:
    NodeProcess() = default;
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;
    ~NodeProcess();

    // Runs node with the arguments; stdin and stdout are pipes, stderr is the test's own.
    bool start(const std::vector<std::string>& args, std::string& error);
    void writeLine(const std::string& line);

    // Index of the first stdout line at or after from that matches, waiting for it.
    std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::size_t from = 0);
    std::vector<std::string> lines() const;

    // Kills the child (SIGKILL) and reaps it; also done by the destructor.
    void kill();
    pid_t pid() const { return child; }

private:
    void readLoop(int fd);

    pid_t child = -1;
    int stdinFd = -1;
    std::thread reader;
    mutable std::mutex mutex; // guards output and ended
    std::condition_variable changed;
    std::vector<std::string> output;
    bool ended = false;
};

// Collects texts from callbacks on other threads; tests wait on conditions over them.
class Recorder
{
public:
    // Notifies under the lock: a waiter that wakes may destroy the recorder at once, and a
    // handler on another thread may still be inside this call.
    void add(std::vector<std::string> Recorder::*list, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        (this->*list).push_back(text);
        changed.notify_all();
    }
    bool waitUntil(const std::function<bool(const Recorder&)>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, waitLimit, [&] { return condition(*this); });
    }
    template <typename F> auto read(F f) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return f(*this);
    }
    bool contains(std::vector<std::string> Recorder::*list, const std::string& text) const;
    bool containsPrefix(std::vector<std::string> Recorder::*list, const std::string& prefix) const;

    std::vector<std::string> logs;
    std::vector<std::string> connects;
    std::vector<std::string> disconnects;
    std::vector<std::string> calls;

private:
    mutable std::mutex mutex; // guards the four lists
    std::condition_variable changed;
};

} // namespace quorvanta::test
