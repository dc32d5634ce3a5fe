#pragma once

// A test's child process that speaks lines: lines go to its stdin, each line it writes on
// stdout reaches a handler on a reader thread. Leaving closes its input (after a farewell
// line, when one is given) and reaps it, failing the running test if it hangs or fails.

#include "support/child_exit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvanta::test
{

struct ChildOptions
{
    std::vector<std::string> argv; // argv[0] is looked up in PATH unless it holds a '/'
    std::vector<std::pair<std::string, std::string>> setEnv;
    std::vector<std::string> unsetEnv;
    std::string who = "the child"; // names it in a failure
    std::chrono::milliseconds leaveLimit = std::chrono::seconds(30);
    std::string farewellLine; // sent before the input closes, when not empty
};

class LineChild
{
public:
    using LineHandler = std::function<void(const std::string&)>;
    using EndHandler = std::function<void()>;

    // The handlers run on the reader thread until the destructor joins it: what they write
    // into must outlive this object.
    LineChild(ChildOptions childOptions, LineHandler onLine, EndHandler onEnd = {})
        : options(std::move(childOptions)), lineHandler(std::move(onLine)), endHandler(std::move(onEnd))
    {
        if (options.argv.empty())
            return;
        // Everything the child needs is made before fork: after it, only async-signal-safe calls.
        std::vector<std::string> env = environmentFor(options);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : options.argv)
            args.push_back(a.data());
        args.push_back(nullptr);

        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0)
        {
            close(in[0]);
            close(in[1]);
            return;
        }
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0)
        {
            // Goes with the test runner, even when that is killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (pid < 0)
        {
            close(in[1]);
            close(out[0]);
            return;
        }
        toChild = in[1];
        fromChild = out[0];
        reader = std::thread([this] { readLoop(); });
    }

    ~LineChild()
    {
        if (toChild >= 0)
        {
            if (!options.farewellLine.empty())
                sendLine(options.farewellLine);
            closeInput();
        }
        if (pid > 0)
            reapChild(pid, options.leaveLimit, options.who);
        if (reader.joinable())
            reader.join();
        if (fromChild >= 0)
            close(fromChild);
    }

    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    bool started() const { return pid > 0; }

    // One whole line, never interleaved with another thread's.
    void sendLine(const std::string& text)
    {
        const std::string line = text + "\n";
        std::lock_guard<std::mutex> lock(writeMutex);
        if (toChild < 0)
            return;
        std::size_t done = 0;
        while (done < line.size())
        {
            const ssize_t n = write(toChild, line.data() + done, line.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    static std::vector<std::string> environmentFor(const ChildOptions& o)
    {
        auto named = [](const std::string& entry, const std::string& name) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        };
        std::vector<std::string> env;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        {
            const std::string entry = *e;
            bool drop = false;
            for (const auto& name : o.unsetEnv)
                drop = drop || named(entry, name);
            for (const auto& [name, value] : o.setEnv)
                drop = drop || named(entry, name);
            if (!drop)
                env.push_back(entry);
        }
        for (const auto& [name, value] : o.setEnv)
            env.push_back(name + "=" + value);
        return env;
    }

    void closeInput()
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (toChild >= 0)
            close(toChild); // end of input: the child leaves on its own
        toChild = -1;
    }

    void readLoop()
    {
        std::string pending;
        std::vector<char> chunk(65536);
        for (;;)
        {
            const ssize_t n = read(fromChild, chunk.data(), chunk.size());
            if (n <= 0)
                break;
            pending.append(chunk.data(), static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos)
            {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                if (lineHandler)
                    lineHandler(line);
            }
        }
        if (endHandler)
            endHandler();
    }

    ChildOptions options;
    LineHandler lineHandler;
    EndHandler endHandler;
    pid_t pid = -1;
    int toChild = -1; // guarded by writeMutex once the reader runs
    int fromChild = -1;
    std::mutex writeMutex; // serialises writes to the child and the closing of its input
    std::thread reader;
};

} // namespace quorvanta::test
