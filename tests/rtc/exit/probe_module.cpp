// A module loaded with dlopen, as a host loads a plug-in. With the plug-in's shared code
// (QUORVANTA_PROBE_PLUGIN) it makes and drops the plug-in's processor, whose engine is the
// last one, around a round of the layer; without it, the layer and the link code alone.
#include "probe_round.h"

#ifdef QUORVANTA_PROBE_PLUGIN
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
#else
#include "peer/quorvanta_peer.h"
#include "peer/transport_vocabulary.h"
#endif

#include <memory>

extern "C" __attribute__((visibility("default"))) int quorvantaProbeRound()
{
#ifdef QUORVANTA_PROBE_PLUGIN
    const juce::ScopedJuceInitialiser_GUI framework; // what the plug-in's format wrapper does first
    std::unique_ptr<juce::AudioProcessor> plugin(createPluginFilter());
    const int result = probeRound();
    plugin.reset(); // the last engine goes
    return result;
#else
    {
        // A link made and dropped before it started, so the link's code is in the module too.
        quorvanta::LocalPeerInfo info;
        info.ownSocketId = "probe";
        info.transportType = quorvanta::kTransportUdp;
        info.audioQuality = "hifi";
        info.sampleRate = 48000;
        auto link = std::make_shared<quorvanta::QuorvantaPeer>("remote", false, info, std::vector<std::string>{},
                                                               quorvanta::QuorvantaPeer::Callbacks{});
    }
    return probeRound();
#endif
}
