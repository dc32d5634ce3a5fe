#pragma once

// Puts one environment variable back as it was when the guard was made, set or unset.

#include <cstdlib>
#include <optional>
#include <string>

class ScopedEnv
{
public:
    explicit ScopedEnv(const char* variableName) : variable(variableName)
    {
        if (const char* value = std::getenv(variable))
            saved = value;
    }
    // Also sets the variable for the guard's lifetime, or unsets it for std::nullopt.
    ScopedEnv(const char* variableName, const std::optional<std::string>& value) : ScopedEnv(variableName)
    {
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(variable, saved->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* variable;
    std::optional<std::string> saved;
};
