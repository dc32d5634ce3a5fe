/*
 * Gives each engine test its own temporary HOME, with XDG_CONFIG_HOME and QUORVANTA_CONFIG unset,
 * so the engine's folder, client id and log start out empty. ScopedEnv members hold the four
 * variables the tests change. The log helpers re-read the engine's log file on every call.
 */
#pragma once

// A throw-away HOME for one test, so the engine's folder, client id and log are the test's own.

#include "QuorvantaEngine.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

class EngineHomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the XXXXXX in place, so pattern then holds the path of the created
        // folder.
        char pattern[] = "/tmp/quorvanta-engine-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home = juce::File(pattern);
        ::setenv("HOME", pattern, 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("QUORVANTA_CONFIG");
    }

    void TearDown() override
    {
        home.deleteRecursively();
    }

    juce::StringArray logLines() const
    {
        return juce::StringArray::fromLines(QuorvantaEngine::logFile().loadFileAsString());
    }

    int countLines(const juce::String& line) const
    {
        int count = 0;
        for (const auto& l : logLines())
            count += l == line ? 1 : 0;
        return count;
    }

    // Lines written since `mark` lines were there.
    juce::StringArray linesSince(int mark) const
    {
        auto lines = logLines();
        lines.removeEmptyStrings();
        // Empty lines are removed before the first mark lines are skipped, matching lineCount, so
        // a mark taken from it points into this same list.
        lines.removeRange(0, mark);
        return lines;
    }

    int lineCount() const
    {
        auto lines = logLines();
        lines.removeEmptyStrings();
        return lines.size();
    }

    ScopedEnv savedHome{"HOME"};
    ScopedEnv savedXdg{"XDG_CONFIG_HOME"};
    ScopedEnv savedConfig{"QUORVANTA_CONFIG"};
    ScopedEnv savedCerts{"SSL_CERT_FILE"};
    juce::File home;
};
