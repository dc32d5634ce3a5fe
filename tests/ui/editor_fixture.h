#pragma once

// A processor with its engine in a throw-away HOME, whose signalling server is a closed
// loopback port (a join connects nowhere else), and the editor on it.

#include "PluginProcessor.h"
#include "QuorvantaEditor.h"
#include "clock_test_support.h"
#include "closed_server_config.h"
#include "engine_test_home.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace editorfixture
{

class EditorTest : public guitest::GuiTest
{
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        char pattern[] = "/tmp/quorvanta-editor-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home = juce::File(pattern);
        ::setenv("HOME", pattern, 1);
        ::unsetenv("XDG_CONFIG_HOME");
        useClosedServerConfig(home);
        makeProcessor();
    }

    // A processor (and engine) whose MIDI outputs are recorded, never the system's.
    void makeProcessor()
    {
        editor.reset();
        processor.reset();
        processor = std::make_unique<QuorvantaAudioProcessor>();
        processor->engine->midiClock.replaceDevices(
            std::make_unique<RecordingClockDevices>(midiRecord, std::vector<juce::String>{"Some Synth"}, true));
    }

    void TearDown() override
    {
        editor.reset();
        if (processor != nullptr)
            processor->engine->leave();
        processor.reset();
        home.deleteRecursively();
        GuiTest::TearDown();
    }

    QuorvantaEngine& engine() { return *processor->engine; }

    QuorvantaEditor& open()
    {
        editor = std::make_unique<QuorvantaEditor>(*processor);
        return *editor;
    }

    // One refresh, as the timer makes it.
    void refresh() { editor->timerCallback(); }

    void setStatus(const juce::String& text)
    {
        std::lock_guard<std::mutex> lock(engine().statusMutex);
        engine().status = text;
    }

    void setMembers(const std::vector<QuorvantaEngine::PeerInfo>& list)
    {
        std::lock_guard lock(engine().peersMutex);
        engine().peers.clear();
        for (const auto& p : list)
            engine().peers[p.socketId] = p;
    }

    ScopedEnv savedHome{"HOME"};
    ScopedEnv savedXdg{"XDG_CONFIG_HOME"};
    ScopedEnv savedConfig{"QUORVANTA_CONFIG"};
    ScopedEnv savedCerts{"SSL_CERT_FILE"};
    juce::File home;
    MidiRecord midiRecord;
    std::unique_ptr<QuorvantaAudioProcessor> processor;
    std::unique_ptr<QuorvantaEditor> editor;
};

} // namespace editorfixture
