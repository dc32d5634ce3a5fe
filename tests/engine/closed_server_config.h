#pragma once

// A configuration override for one test's HOME whose signalling server is a closed loopback
// port: a join the test causes connects nowhere else and is refused at once.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

// `extra` adds members to the document, e.g. R"("defaults": {"room": "R"})".
inline void useClosedServerConfig(const juce::File& home, const std::string& extra = {})
{
    const auto file = home.getChildFile("config.json");
    const std::string text = R"({"signalingHost": "http://127.0.0.1:9", "iceServers": [])" +
                             (extra.empty() ? std::string() : ", " + extra) + "}";
    ASSERT_TRUE(file.replaceWithText(text));
    ::setenv("QUORVANTA_CONFIG", file.getFullPathName().toRawUTF8(), 1);
}
