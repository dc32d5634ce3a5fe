// Feeds arbitrary blocks to the processor's state restore. Whatever it takes in, the state it
// then saves must read back to the very same bytes, and nothing it restores may be out of range.

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
QuorvantaAudioProcessor& processor()
{
    static const auto* init = [] {
        // A private home, and any connection on a closed loopback port.
        char pattern[] = "/tmp/quorvanta-fuzz-state-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        ::setenv("HOME", pattern, 1);
        ::unsetenv("XDG_CONFIG_HOME");
        const auto config = juce::File(pattern).getChildFile("config.json");
        config.replaceWithText(R"({"signalingHost": "http://127.0.0.1:9", "iceServers": []})");
        ::setenv("QUORVANTA_CONFIG", config.getFullPathName().toRawUTF8(), 1);
        return new juce::ScopedJuceInitialiser_GUI();
    }();
    (void)init;
    static auto* p = [] {
        auto* made = new QuorvantaAudioProcessor();
        // Standing for a joined engine keeps restored open rooms from posting joins.
        made->engine->joined.store(true);
        return made;
    }();
    return *p;
}

juce::MemoryBlock save(QuorvantaAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& p = processor();
    p.setStateInformation(data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));

    const auto first = save(p);
    p.setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    if (!(save(p) == first))
        std::abort();

    const double monitor = p.monitorDelayMs.load();
    if (!(monitor >= 0.0 && monitor <= 200.0))
        std::abort();
    std::lock_guard lock(p.engine->peersMutex);
    for (const auto& entry : p.engine->savedSettings)
    {
        const auto& s = entry.second;
        if (!(s.gain >= 0.0f && s.gain <= 2.0f) || !std::isfinite(s.delayMs) || !std::isfinite(s.bufferMs) ||
            s.bufferMs > 500.0 || s.reorderDepth > 10)
            std::abort();
    }
    return 0;
}
