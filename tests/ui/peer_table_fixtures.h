/*
 * Builds peer records with fixed figures for the peer table tests and turns every table callback
 * into a line of text. member fills one record with the same numbers each time, members(n) makes n
 * of them with ids "sock-0", "sock-1", … and names "player 0", …, and Recorder::attach replaces
 * all eleven callbacks of a table so a test can compare what the table reported with a list of
 * expected strings.
 */
#pragma once

// Hand-made member lists for the peer table and a recorder of its eleven callbacks.

#include "PeerTable.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace peerfixture
{

inline QuorvantaEngine::PeerInfo member(const char* id, const char* name)
{
    QuorvantaEngine::PeerInfo p;
    p.socketId = id;
    // The client id is derived from the socket id, e.g. "client-sock-0".
    p.clientId = juce::String("client-") + id;
    p.name = name;
    p.transportLabel = "RTP";
    p.audioQuality = "Opus 128";
    p.pingMs = 12.5;
    p.delayMs = 20.0;
    p.suggestedDelayMs = 22.0;
    p.arrivalLatencyMs = 30.0;
    p.bufferMs = 10.0;
    p.reorderDepth = 2;
    p.levelDb = -20.0f;
    p.fillRatio = 0.6f;
    p.targetMs = 10.0f;
    return p;
}

inline std::vector<QuorvantaEngine::PeerInfo> members(int count)
{
    std::vector<QuorvantaEngine::PeerInfo> list;
    for (int i = 0; i < count; ++i)
    {
        const auto id = "sock-" + std::to_string(i);
        const auto name = "player " + std::to_string(i);
        // The c_str pointers are used only during this call.
        list.push_back(member(id.c_str(), name.c_str()));
    }
    return list;
}

// Every report of the table, one line each, e.g. "delay sock-0 23.00".
struct Recorder
{
    std::vector<std::string> calls;

    void attach(PeerTable& t)
    {
        // Each callback captures `this`, so the recorder must outlive the table it is attached to.
        auto add = [this](juce::String s) { calls.push_back(s.toStdString()); };
        // Numbers are written with two decimals, e.g. a delay of 23.0 for "sock-0" is recorded as
        // "delay sock-0 23.00".
        t.onDelayChange = [add](const juce::String& id, double v) { add("delay " + id + " " + juce::String(v, 2)); };
        t.onAutoDelayChange = [add](const juce::String& id, bool v) { add("auto " + id + " " + (v ? "on" : "off")); };
        t.onMuteChange = [add](const juce::String& id, bool v) { add("mute " + id + " " + (v ? "on" : "off")); };
        t.onGainChange = [add](const juce::String& id, float v) { add("gain " + id + " " + juce::String(v, 2)); };
        t.onChannelsChange = [add](const juce::String& id, quorvanta::AudioChannels c) {
            // The channel choice is recorded as the enum's integer value.
            add("channels " + id + " " + juce::String(static_cast<int>(c)));
        };
        t.onBufferChange = [add](const juce::String& id, double v) { add("buffer " + id + " " + juce::String(v, 2)); };
        t.onReorderChange = [add](const juce::String& id, int v) { add("reorder " + id + " " + juce::String(v)); };
        t.onBufferAll = [add](double v) { add("buffer all " + juce::String(v, 2)); };
        t.onReorderAll = [add](int v) { add("reorder all " + juce::String(v)); };
        t.onApplySuggested = [add] { add("apply suggested"); };
        t.onCatchUp = [add] { add("catch up"); };
    }
};

} // namespace peerfixture
