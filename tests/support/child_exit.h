#pragma once

// Reaping a test's child process that was asked to leave (its input closed or a quit sent).

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

// Waits up to the limit for the child, kills it if it is still there, and fails the running
// test unless it left on its own with status 0: a child that hangs or fails on its way out
// is a fault of the code it runs, and a sanitizer's report in the child ends it that way.
inline void reapChild(pid_t pid, std::chrono::milliseconds limit, const std::string& who)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool exited = false;
    for (;;)
    {
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (exited || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited)
    {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        ADD_FAILURE() << who << " did not leave within " << limit.count() << " ms";
    }
    else if (WIFSIGNALED(status))
        ADD_FAILURE() << who << " died on signal " << WTERMSIG(status);
    else if (WEXITSTATUS(status) != 0)
        ADD_FAILURE() << who << " exited with status " << WEXITSTATUS(status);
}
