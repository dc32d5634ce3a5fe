#pragma once

// The other end of a line child (support/child_process.h): a test tool that reads JSON lines
// on stdin and writes JSON lines on stdout.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

namespace quorvanta::test
{

// One JSON value as one line on stdout, whole, from any thread.
inline void emitJsonLine(const nlohmann::json& j)
{
    static std::mutex outMutex; // guards stdout
    const std::string line = j.dump();
    std::lock_guard<std::mutex> lock(outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Hands each non-empty stdin line, parsed, to handle until stdin ends or handle returns
// false. A line that does not parse, or whose handling throws, goes to onError instead.
inline void readJsonLines(const std::function<bool(const nlohmann::json&)>& handle,
                          const std::function<void(const std::string&)>& onError)
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line.empty())
            continue;
        try
        {
            if (!handle(nlohmann::json::parse(line)))
                return;
        }
        catch (const std::exception& e)
        {
            onError(e.what());
        }
    }
}

} // namespace quorvanta::test
