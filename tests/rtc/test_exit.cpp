// The process ends, or the plug-in's code is unloaded, right after the last connection went
// from inside its own handler: the layer's threads must be joined before the statics they
// use (OpenSSL's among them) go away. Run in child processes, whose sanitizer reports fail
// the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

struct Outcome
{
    bool exited = false;
    int status = -1;
    std::string errors;
};

// Runs argv with stderr captured; a child that runs past the timeout is killed.
Outcome run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120))
{
    Outcome out;
    int err[2];
    if (pipe(err) != 0)
        return out;
    char home[] = "/tmp/quorvanta-exit-test-XXXXXX"; // the plug-in's engine writes its files there
    if (!mkdtemp(home))
        return out;
    const pid_t pid = fork();
    if (pid == 0)
    {
        setenv("HOME", home, 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("QUORVANTA_CONFIG");
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.errors.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return out;
}

void expectClean(const Outcome& o)
{
    EXPECT_TRUE(o.exited) << "ended by signal " << -o.status << "\n" << o.errors;
    EXPECT_EQ(o.status, 0) << o.errors;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        EXPECT_EQ(o.errors.find(report), std::string::npos) << o.errors;
}

TEST(LayerExit, ReturningFromMainRightAfterTheLastConnectionWentIsClean)
{
    for (int i = 0; i < 3; ++i)
        expectClean(run({RTC_EXIT_PROBE, "exit"}));
}

// A layer thread's OpenSSL state must not depend on where the thread keys landed.
TEST(LayerExit, ThreadStateIsFreedWhateverSlotsTheThreadKeysTook)
{
    expectClean(run({RTC_EXIT_PROBE, "exit-freed-keys"}));
}

TEST(LayerExit, LoadingAndUnloadingThePlugInsSharedCodeRepeatedlyIsClean)
{
    expectClean(run({RTC_EXIT_PROBE, "unload", RTC_UNLOAD_PROBE, "5"}));
}

} // namespace
