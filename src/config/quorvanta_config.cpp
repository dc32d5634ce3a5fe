/*
 * Builds the configuration in layers: the struct's own defaults, then the compiled-in document,
 * then at most one override file, each layer changing only the keys it names. Parsing accepts
 * comments and checks each key's type and, for wire strings, its value. Every problem becomes a
 * warning, and the earlier value is kept. loadWith picks the override file from the argument, then
 * QUORVANTA_CONFIG, then the user file under HOME. It keeps the compiled-in result whenever that
 * file is absent, too large or malformed.
 */
#include "config/quorvanta_config.h"

#include "json/bounded_json.h"

#include "peer/transport_vocabulary.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace quorvanta
{

namespace
{

using json = nlohmann::json;

constexpr char kDefaultSignalingHost[] = "https://signalling.quorvanta.example.com";

constexpr char kSourceCompiledIn[] = "compiled-in default";
constexpr char kSourceFallback[] = "hard-coded fallback (embedded default is malformed)";
constexpr char kLabelPath[] = "--config";
constexpr char kLabelEnv[] = "$QUORVANTA_CONFIG";
constexpr char kLabelUser[] = "user config";
constexpr char kEnvConfig[] = "QUORVANTA_CONFIG";
constexpr char kEnvHome[] = "HOME";
constexpr char kUserFileSuffix[] = "/Library/Quorvanta/config.json";
constexpr char kErrorNotObject[] = "top level is not an object";

constexpr char kWarn[] = "config: ";
// A file larger than this is refused as malformed.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Parsed afresh by every load; keep it in step with the hard-coded layer's meaning.
const char kCompiledInDocument[] = R"json(/*
 * Quorvanta configuration: the shipped default, compiled into the program.
 *
 * Any of it can be overridden at run time, without a rebuild, by one override
 * file; which file wins is set out at the top of src/config/quorvanta_config.h.
 * An override file names only the keys it changes.
 *
 * Comments are allowed (both kinds), so that other signalling hosts can be kept
 * here as commented-out lines and swapped in by moving the comment marks.
 */
{
    // Scheme is http:// or https://; the client turns it into ws:// or wss://.
    "signalingHost": "https://signalling.quorvanta.example.com",
    // "signalingHost": "http://127.0.0.1:8101",
    // "signalingHost": "https://signalling-eu.quorvanta.example.com",

    // STUN only, no TURN relay: two peers that both sit behind a symmetric NAT
    // will not get a connection through.
    "iceServers": [
        "stun:stun1.quorvanta.example.com:3478",
        "stun:stun2.quorvanta.example.com"
    ],

    "defaults": {
        "room": "",
        "name": "",

        /* transport, codec and audioQuality are the exact wire strings of the
           browser client (TransportType, AudioCodec, AudioQuality). They are
           checked on load: a misspelling here would go out on the wire. */

        // Native RTP, as in the browser client: the sturdiest path and the one a
        // browser takes, so a plug-in joining a default room agrees with the
        // browsers in it without a renegotiation.
        "transport": "Native RTP",
        "codec": "WASM Opus",
        "audioQuality": "high",

        "dataChannelBufferMs": 10,

        // Reordering stays off. It only helps an unordered data channel, and it
        // pays for that in latency by holding packets back until a gap fills;
        // Native RTP keeps its own sequence, so there it does nothing. 0 is the
        // lowest-latency setting (see the notes in audio_frame).
        "reorderDepth": 0,

        "autoCatchUp": true,
        "recordExecutive": false,
        "passThrough": true
    }
}
)json";

const std::vector<std::string>& transportNames()
{
    // Built once from supportedTransports and reused by every load.
    static const std::vector<std::string> names = supportedTransports();
    return names;
}

std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

std::string wrongType(const char* key)
{
    return std::string(kWarn) + "'" + key + "' has the wrong type, ignored";
}

const json* member(const json& object, const char* key)
{
    // Null for an absent key; an explicit JSON null is returned as present and then fails the
    // callers' type checks.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A key of the wrong type leaves target as it was and adds a warning; an absent key does neither.
// The other take overloads follow the same rule.
void take(const json& object, const char* key, std::string& target, std::vector<std::string>& warnings)
{
    if (const json* value = member(object, key))
    {
        if (value->is_string())
            target = value->get<std::string>();
        else
            warnings.push_back(wrongType(key));
    }
}

void take(const json& object, const char* key, bool& target, std::vector<std::string>& warnings)
{
    if (const json* value = member(object, key))
    {
        if (value->is_boolean())
            target = value->get<bool>();
        else
            warnings.push_back(wrongType(key));
    }
}

void take(const json& object, const char* key, double& target, std::vector<std::string>& warnings)
{
    if (const json* value = member(object, key))
    {
        // Any number is taken as a double, integers included.
        if (value->is_number())
            target = value->get<double>();
        else
            warnings.push_back(wrongType(key));
    }
}

std::int32_t lowBits(std::uint64_t whole)
{
    // Keeps the low 32 bits: 4294967297 becomes 1, and a negative int64 such as -5 comes back as
    // -5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole));
}

// Truncates toward zero and saturates, where a plain cast would be undefined.
std::int32_t truncated(double fractional)
{
    constexpr double top = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    constexpr double bottom = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    if (std::isnan(fractional))
        return 0;
    // 3.9 gives 3, -3.9 gives -3, 1e12 gives the int32 maximum and NaN gives 0.
    const double whole = std::trunc(fractional);
    if (whole >= top)
        return std::numeric_limits<std::int32_t>::max();
    if (whole <= bottom)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(whole);
}

void take(const json& object, const char* key, std::int32_t& target, std::vector<std::string>& warnings)
{
    if (const json* value = member(object, key))
    {
        // Integers wrap, floats truncate and saturate, and true and false count as 1 and 0.
        if (value->is_number_unsigned())
            target = lowBits(value->get<std::uint64_t>());
        else if (value->is_number_integer())
            target = lowBits(static_cast<std::uint64_t>(value->get<std::int64_t>()));
        else if (value->is_number_float())
            target = truncated(value->get<double>());
        else if (value->is_boolean())
            target = value->get<bool>() ? 1 : 0;
        else
            warnings.push_back(wrongType(key));
    }
}

void takeEnum(const json& object, const char* key, std::string& target, const std::vector<std::string>& allowed,
              std::vector<std::string>& warnings)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return;
    if (!value->is_string())
    {
        warnings.push_back(std::string(kWarn) + "'" + key + "' must be a string, ignored");
        return;
    }
    const auto& offered = value->get_ref<const std::string&>();
    // Matching is exact and case-sensitive; an unknown value keeps the current one, which the
    // warning names.
    for (const auto& name : allowed)
    {
        if (offered == name)
        {
            target = offered;
            return;
        }
    }
    warnings.push_back(std::string(kWarn) + "'" + key + "' value \"" + offered +
                       "\" is not a recognised wire value, keeping \"" + target + "\"");
}

void applyDefaults(const json& object, QuorvantaConfig::Defaults& d, std::vector<std::string>& warnings)
{
    take(object, "room", d.room, warnings);
    take(object, "name", d.name, warnings);
    takeEnum(object, "transport", d.transport, transportNames(), warnings);
    takeEnum(object, "codec", d.codec, QuorvantaConfig::codecNames(), warnings);
    takeEnum(object, "audioQuality", d.audioQuality, QuorvantaConfig::audioQualityNames(), warnings);
    take(object, "dataChannelBufferMs", d.dataChannelBufferMs, warnings);
    take(object, "reorderDepth", d.reorderDepth, warnings);
    take(object, "autoCatchUp", d.autoCatchUp, warnings);
    take(object, "recordExecutive", d.recordExecutive, warnings);
    take(object, "passThrough", d.passThrough, warnings);

    // E.g. 900 becomes 500 and -3 becomes 0, each with a warning.
    if (d.dataChannelBufferMs < 0.0 || d.dataChannelBufferMs > 500.0)
    {
        warnings.push_back(std::string(kWarn) + "'dataChannelBufferMs' outside 0..500, clamped");
        d.dataChannelBufferMs = d.dataChannelBufferMs < 0.0 ? 0.0 : 500.0;
    }
    // reorderDepth is already an int32 after take, so 1e12 arrives as the int32 maximum and is
    // clamped to 10.
    if (d.reorderDepth < 0 || d.reorderDepth > 10)
    {
        warnings.push_back(std::string(kWarn) + "'reorderDepth' outside 0..10, clamped");
        d.reorderDepth = d.reorderDepth < 0 ? 0 : 10;
    }
}

} // namespace

const std::vector<std::string>& QuorvantaConfig::codecNames()
{
    static const std::vector<std::string> names{"WASM Opus", "WebCodecs Opus"};
    return names;
}

const std::vector<std::string>& QuorvantaConfig::audioQualityNames()
{
    static const std::vector<std::string> names{"voice",   "auto",   "ultra low", "super low", "low",
                                                "optimal", "normal", "high",      "hifi",      "lossless"};
    return names;
}

std::string QuorvantaConfig::defaultSignalingHost()
{
    return kDefaultSignalingHost;
}

bool QuorvantaConfig::parse(const std::string& text, QuorvantaConfig& config, std::string& error)
{
    json document;
    try
    {
        // Comments are skipped, which the compiled-in document needs.
        document = parseBoundedJson(text, /*ignoreComments=*/true);
    }
    catch (const json::exception& e) // parse_error, and out_of_range for numbers too large for a double
    {
        error = e.what();
        return false;
    }
    // An array or scalar document is an error rather than a warning, and loadWith then discards
    // this layer.
    if (!document.is_object())
    {
        error = kErrorNotObject;
        return false;
    }

    // Warnings are added to the config being filled, after any it already carries.
    auto& warnings = config.warnings;
    take(document, "signalingHost", config.signalingHost, warnings);

    if (const json* servers = member(document, "iceServers"))
    {
        if (servers->is_array())
        {
            // A present array replaces the whole list; non-string entries are dropped, so [1,
            // "stun:x"] leaves one server.
            config.iceServers.clear();
            for (const auto& entry : *servers)
            {
                if (entry.is_string())
                    config.iceServers.push_back(entry.get<std::string>());
                else
                    warnings.push_back(std::string(kWarn) + "non-string entry in 'iceServers', skipped");
            }
        }
        else
        {
            warnings.push_back(std::string(kWarn) + "'iceServers' must be an array, ignored");
        }
    }

    if (const json* defaults = member(document, "defaults"))
    {
        if (defaults->is_object())
            applyDefaults(*defaults, config.defaults, warnings);
        else
            warnings.push_back(std::string(kWarn) + "'defaults' must be an object, ignored");
    }
    // True even with warnings: only the failures caught above reject the document.
    return true;
}

QuorvantaConfig QuorvantaConfig::load(const std::string& path)
{
    return config_internal::loadWith(kCompiledInDocument, path);
}

bool QuorvantaConfig::signalingIsSecure() const
{
    return signalingHost.rfind("https://", 0) == 0 || signalingHost.rfind("wss://", 0) == 0;
}

std::string QuorvantaConfig::signalingWebSocketUrl() const
{
    const auto separator = signalingHost.find("://");
    const std::string rest = separator == std::string::npos ? signalingHost : signalingHost.substr(separator + 3);
    return (signalingIsSecure() ? "wss://" : "ws://") + rest;
}

namespace config_internal
{

const std::string& compiledInDocument()
{
    // Copied once into a string for callers that want the document text itself.
    static const std::string document = kCompiledInDocument;
    return document;
}

QuorvantaConfig loadWith(const std::string& compiledIn, const std::string& path)
{
    // Default-constructed, so the hard-coded member defaults form the bottom layer and serve as
    // the fallback when the compiled-in document fails.
    QuorvantaConfig base;
    std::string error;
    if (!QuorvantaConfig::parse(compiledIn, base, error))
    {
        base.warnings.push_back(std::string(kWarn) + "COMPILED-IN DEFAULT FAILED TO PARSE: " + error);
        base.source = kSourceFallback;
        // No override file is read in this case.
        return base;
    }
    base.source = kSourceCompiledIn;

    std::string file;
    std::string label;
    // An empty path argument and an empty QUORVANTA_CONFIG both fall through to the next choice.
    if (!path.empty())
    {
        file = path;
        label = kLabelPath;
    }
    else if (const std::string fromEnv = envOr(kEnvConfig, {}); !fromEnv.empty())
    {
        file = fromEnv;
        label = kLabelEnv;
    }
    else
    {
        // With HOME unset or empty, the user file is looked for relative to the working directory.
        file = envOr(kEnvHome, ".") + kUserFileSuffix;
        label = kLabelUser;
    }

    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        // The user file is optional; a file asked for by name is not.
        if (label != kLabelUser)
            base.warnings.push_back(std::string(kWarn) + label + " '" + file +
                                    "' could not be read, using the compiled-in default");
        return base;
    }
    // A configuration is a few kilobytes; whatever is far larger is not read whole.
    std::string text(kMaxFileBytes + 1, '\0');
    // Reads one byte past the limit, so an oversized file shows up as kMaxFileBytes + 1 bytes
    // read.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes actually read, so a short file leaves the string at the file's
    // own length.
    text.resize(static_cast<std::size_t>(in.gcount()));

    // The file is merged into a copy, so a file that fails partway through leaves base untouched.
    // Its warnings are cleared so that the copy holds only this file's warnings until base's are
    // put back in front.
    QuorvantaConfig candidate = base;
    candidate.warnings.clear();
    const bool tooLarge = text.size() > kMaxFileBytes;
    if (tooLarge)
        error = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    if (tooLarge || !QuorvantaConfig::parse(text, candidate, error))
    {
        base.warnings.push_back(std::string(kWarn) + "'" + file + "' is malformed (" + error +
                                "), using the compiled-in default");
        return base;
    }
    // Reads as the label, a space and the file, such as "--config" followed by the path given.
    candidate.source = label + " " + file;
    // Compiled-in warnings come first, then the file's, each in the order found.
    candidate.warnings.insert(candidate.warnings.begin(), base.warnings.begin(), base.warnings.end());
    return candidate;
}

} // namespace config_internal

} // namespace quorvanta
