/*
 * Test helper that checks whether node and the signalling server's packages are present and runs
 * node as a child process with piped stdin and stdout. start forks and execs node with NODE_PATH
 * pointing at the server's node_modules. A reader thread then splits stdout into lines, stores
 * them under the mutex and wakes waiters through the condition variable. waitForLine blocks until
 * a matching line appears at or after a given index, the output ends, or waitLimit passes. kill,
 * which the destructor also calls, kills and reaps the child, closes stdin and joins the reader
 * thread.
 */
#include "node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvanta::test
{

std::string sourcePath(const std::string& relative)
{
    return std::string(QUORVANTA_SOURCE_DIR) + "/" + relative;
}

std::string nodeModules()
{
    return sourcePath("tools/signalling-server/node_modules");
}

// Returns an empty string when everything is ready; otherwise it returns a message naming what is
// missing, checking the packages before node itself.
std::string nodeUnavailable()
{
    struct stat info{};
    if (stat((nodeModules() + "/socket.io").c_str(), &info) != 0 || stat((nodeModules() + "/ws").c_str(), &info) != 0)
        return "the signalling server's npm packages are missing: run scripts/setup (npm ci in tools/signalling-server)";
    if (std::system("node --version > /dev/null 2>&1") != 0)
        return "node is not installed: run scripts/setup";
    return {};
}

NodeProcess::~NodeProcess()
{
    kill();
}

bool NodeProcess::start(const std::vector<std::string>& args, std::string& error)
{
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these pipe ends out of node. The copies made by dup2 onto stdin and stdout
    // do not carry the flag, so those two survive exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv{"node"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // Built before fork: the child may only exec.
    std::vector<std::string> environment{"NODE_PATH=" + nodeModules()};
    // Any inherited NODE_PATH is dropped, so the only one node sees is the modules path placed
    // first.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NODE_PATH=", 10) != 0)
            environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    child = fork();
    if (child < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    if (child == 0)
    {
        // A server left behind by a killed test runner would hold its port and its rooms.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever arrive; a
        // changed parent pid detects this, and the child exits instead.
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execvpe("node", raw.data(), envp.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent closes the child's pipe ends so that the reader sees end-of-file once node exits.
    close(in[0]);
    close(out[1]);
    stdinFd = in[1];
    reader = std::thread([this, fd = out[0]] { readLoop(fd); });
    return true;
}

void NodeProcess::readLoop(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        // Interrupted reads are retried; end-of-file or an error ends the loop. Bytes after the
        // last newline stay in pending and are never stored as a line.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                output.push_back(pending.substr(0, newline));
            }
            pending.erase(0, newline + 1);
            changed.notify_all();
        }
    }
    close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // ended is set under the lock so that waitForLine's predicate sees it when it re-checks.
        ended = true;
    }
    changed.notify_all();
}

void NodeProcess::writeLine(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size())
    {
        // Partial writes are resumed from done; an error abandons the rest of the line without
        // reporting it.
        const ssize_t n = write(stdinFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::size_t> NodeProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                    std::size_t from)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<std::size_t> found;
    // The predicate rescans from `from` on each wake and records the first matching index. found
    // stays empty when the output ended or waitLimit expired first.
    changed.wait_for(lock, waitLimit, [&] {
        for (std::size_t i = from; i < output.size(); ++i)
            if (match(output[i]))
            {
                found = i;
                return true;
            }
        return ended;
    });
    return found;
}

std::vector<std::string> NodeProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

void NodeProcess::kill()
{
    // The child is reaped after SIGKILL, and child is reset to -1, so a later call, such as the
    // destructor's after an explicit kill, skips this step. The reader is joined last because it
    // only finishes once the killed child's stdout has closed.
    if (child > 0)
    {
        ::kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        child = -1;
    }
    if (stdinFd >= 0)
    {
        close(stdinFd);
        stdinFd = -1;
    }
    if (reader.joinable())
        reader.join();
}

// The member pointer selects which of the Recorder's lists is searched for an exact match.
bool Recorder::contains(std::vector<std::string> Recorder::*list, const std::string& text) const
{
    const auto& items = this->*list;
    return std::find(items.begin(), items.end(), text) != items.end();
}

bool Recorder::containsPrefix(std::vector<std::string> Recorder::*list, const std::string& prefix) const
{
    // An item matches when it starts with prefix, so an empty prefix matches any item and returns
    // false only for an empty list.
    for (const auto& item : this->*list)
        if (item.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

} // namespace quorvanta::test
