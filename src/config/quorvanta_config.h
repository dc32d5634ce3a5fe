#pragma once

// Start-up configuration of the program, built once by QuorvantaConfig::load.
//
// Layers, from first to last applied:
//   1. the hard-coded values of a default-constructed QuorvantaConfig;
//   2. the default document compiled into the program (JSON with comments);
//   3. at most one override file: the path given to load(), else the file named by
//      $QUORVANTA_CONFIG, else $HOME/Library/Quorvanta/config.json.
// Later layers change only the keys they name. Nothing here is ever an error: a bad
// file, key or value becomes a "config: " warning and the value keeps what it had.

#include "peer/transport_vocabulary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta
{

struct QuorvantaConfig
{
    struct Defaults
    {
        std::string room;
        std::string name = "Quorvanta Plugin";
        std::string transport = kTransportUdp;
        std::string codec = "WASM Opus";
        std::string audioQuality = "high";
        double dataChannelBufferMs = 10.0;
        std::int32_t reorderDepth = 0;
        bool autoCatchUp = true;
        bool recordExecutive = false;
        bool passThrough = true;
    };

    std::string signalingHost = defaultSignalingHost();
    std::vector<std::string> iceServers;
    Defaults defaults;
    std::string source;
    std::vector<std::string> warnings;

    // Never fails: problems become warnings. An empty path means "search as usual".
    static QuorvantaConfig load(const std::string& path = {});

    // Applies the document in text over config and appends its warnings. False, with
    // error set and config unchanged, when text is not JSON with comments or not an object.
    static bool parse(const std::string& text, QuorvantaConfig& config, std::string& error);

    bool signalingIsSecure() const;

    // ws:// or wss:// URL of the signalling server; the Socket.IO client appends path and query.
    std::string signalingWebSocketUrl() const;

    // The deployment's signalling server; the compiled-in document names the same URL.
    static std::string defaultSignalingHost();

    // Accepted values of the "codec" and "audioQuality" keys, wire strings shared with the
    // browser client (the transport names are supportedTransports()).
    static const std::vector<std::string>& codecNames();
    static const std::vector<std::string>& audioQualityNames();
};

namespace config_internal
{
// The default document compiled into the program.
const std::string& compiledInDocument();

// load() with another compiled-in document, so a broken one can be tried.
QuorvantaConfig loadWith(const std::string& compiledIn, const std::string& path);
} // namespace config_internal

} // namespace quorvanta
