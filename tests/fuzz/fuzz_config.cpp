// Feeds arbitrary text to the configuration reader: it must never throw, and a refused
// document must leave the configuration as it was.

#include "config/quorvanta_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    quorvanta::QuorvantaConfig config;
    std::string error;
    if (!quorvanta::QuorvantaConfig::parse(text, config, error))
    {
        const quorvanta::QuorvantaConfig untouched;
        if (error.empty() || !config.warnings.empty() || config.signalingHost != untouched.signalingHost ||
            config.defaults.name != untouched.defaults.name || !config.iceServers.empty())
            std::abort();
        return 0;
    }
    const auto& d = config.defaults;
    if (d.dataChannelBufferMs < 0.0 || d.dataChannelBufferMs > 500.0 || d.reorderDepth < 0 || d.reorderDepth > 10)
        std::abort();
    return 0;
}
