// The processor's saved state: its own fields, the engine's settings and every room's member
// records, as the framework's XML-in-binary block.

#include "PluginProcessor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace
{

namespace id
{
// Element and property names of the saved tree; a block is read back only by these exact strings.
// room, name, bufferMs and reorderDepth serve both the root and the PEER records.
const juce::Identifier root{"QUORVANTA"};
const juce::Identifier peers{"PEERS"};
const juce::Identifier peer{"PEER"};
const juce::Identifier room{"room"};
const juce::Identifier name{"name"};
const juce::Identifier passThrough{"passThrough"};
const juce::Identifier passGain{"passGain"};
const juce::Identifier remoteGain{"remoteGain"};
const juce::Identifier monitorDelayMs{"monitorDelayMs"};
const juce::Identifier monitorDelayAuto{"monitorDelayAuto"};
const juce::Identifier security{"security"};
const juce::Identifier transport{"transport"};
const juce::Identifier quality{"quality"};
const juce::Identifier bufferMs{"bufferMs"};
const juce::Identifier bufferSnap{"bufferSnap"};
const juce::Identifier reorderDepth{"reorderDepth"};
const juce::Identifier autoCatchUp{"autoCatchUp"};
const juce::Identifier recordExecutive{"recordExecutive"};
const juce::Identifier measuredInputLatencyMs{"measuredInputLatencyMs"};
const juce::Identifier midiBufferMs{"midiBufferMs"};
const juce::Identifier clockMaster{"clockMaster"};
const juce::Identifier midiClockOutput{"midiClockOutput"};
const juce::Identifier clientId{"clientId"};
const juce::Identifier delayMs{"delayMs"};
const juce::Identifier autoDelay{"autoDelay"};
const juce::Identifier gain{"gain"};
const juce::Identifier muted{"muted"};
const juce::Identifier channels{"channels"};
} // namespace id

// The first four bytes, read little-endian, must equal this value or readStateXml refuses the
// block.
constexpr std::uint32_t stateMagic = 0x21324356;
// Upper clamp applied by setMonitorDelayMs.
constexpr double maxMonitorDelayMs = 200.0;
// The state is three levels deep; the parser and the tree recurse once per level, so a
// hostile block of nested elements must not reach them.
constexpr int maxNesting = 32;

// The engine settings saved with the state, copied in one go under settingsMutex.
struct EngineSettings
{
    juce::String transport;
    juce::String quality;
    double bufferMs = 0.0;
    bool bufferSnap = false;
    int reorderDepth = 0;
    bool autoCatchUp = false;
    bool recordExecutive = false;
    double measuredInputLatencyMs = -1.0;
    double midiBufferMs = 0.0;
};

// The copy is taken under settingsMutex, so a save sees one consistent set even while another
// thread changes settings. The lock is released before the tree is built.
EngineSettings copySettings(const QuorvantaEngine& engine)
{
    std::lock_guard<std::mutex> lock(engine.settingsMutex);
    return {engine.transport,    engine.quality,     engine.bufferMs,        engine.bufferSnap,
            engine.reorderDepth, engine.autoCatchUp, engine.recordExecutive, engine.measuredInputLatencyMs,
            engine.midiBufferMs};
}

// The leading integer of a text, saturated at the int range (the framework's own conversion
// overflows on long digit runs).
int leadingInt(const juce::String& text)
{
    // Skips whitespace and reads an optional sign, then digits. Each step caps the value at
    // INT_MAX + 1 so the 64-bit accumulator never overflows, and "-2147483648" still reads
    // exactly. The final clamp maps "99999999999" to INT_MAX and "-99999999999" to INT_MIN.
    // "12abc" gives 12, and text without digits gives 0.
    auto p = text.getCharPointer();
    p.incrementToEndOfWhitespace();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    std::int64_t value = 0;
    while (*p >= '0' && *p <= '9')
    {
        value = std::min<std::int64_t>(value * 10 + static_cast<std::int64_t>(*p - '0'),
                                       std::int64_t{std::numeric_limits<int>::max()} + 1);
        ++p;
    }
    if (negative)
        value = -value;
    return static_cast<int>(
        juce::jlimit<std::int64_t>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value));
}

bool has(const juce::ValueTree& tree, const juce::Identifier& key)
{
    return tree.hasProperty(key);
}

juce::String readText(const juce::ValueTree& tree, const juce::Identifier& key, const juce::String& current)
{
    // A missing key keeps the caller's current value.
    return has(tree, key) ? tree.getProperty(key).toString() : current;
}

bool readBool(const juce::ValueTree& tree, const juce::Identifier& key, bool current)
{
    // A missing key keeps the current value. A present one is true for any nonzero leading
    // integer, or for "true" or "yes" in any case. Example: "2" and " YES " are true; "false" and
    // "on" are false.
    if (!has(tree, key))
        return current;
    const auto text = tree.getProperty(key).toString();
    const auto trimmed = text.trim();
    return leadingInt(text) != 0 || trimmed.equalsIgnoreCase("true") || trimmed.equalsIgnoreCase("yes");
}

int readInt(const juce::ValueTree& tree, const juce::Identifier& key, int current)
{
    // A missing key keeps the current value; a present one reads through leadingInt with its
    // saturation.
    return has(tree, key) ? leadingInt(tree.getProperty(key).toString()) : current;
}

// The framework's reading of a number, which adds the exponent's digits up in an int: an exponent
// longer than any double needs is cut to 99999 first, which reads as the same infinity or zero.
double leadingDouble(const juce::String& text)
{
    // Scans an optional sign, then digits and dots, then an optional exponent with its sign.
    // Leading exponent zeros do not count. More than five significant exponent digits, with those
    // zeros, become 99999 and the sign is kept. Example: "1e0000123456" becomes "1e99999", which
    // is infinity, and "1e-123456" becomes "1e-99999", which is zero.
    std::string s = text.trimStart().toStdString();
    const auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        ++i;
    while (digit(i) || (i < s.size() && s[i] == '.'))
        ++i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
    {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] == '0')
            ++i;
        const std::size_t significant = i;
        while (digit(i))
            ++i;
        if (i - significant > 5)
            s.replace(start, i - start, "99999");
    }
    return juce::String(s).getDoubleValue();
}

// "nan" and "inf" read as numbers; only a finite one replaces the current value.
double readDouble(const juce::ValueTree& tree, const juce::Identifier& key, double current)
{
    if (!has(tree, key))
        return current;
    // Infinity and NaN leave the current value in place.
    const double value = leadingDouble(tree.getProperty(key).toString());
    return std::isfinite(value) ? value : current;
}

// A PEER record's number as the saved entry takes it; non-finite values are cleaned where
// the entry is applied, so they pass here as read.
double readRawDouble(const juce::ValueTree& tree, const juce::Identifier& key, double missing)
{
    // Unlike readDouble, a non-finite value is returned as is; only a missing key gives the
    // fallback.
    return has(tree, key) ? leadingDouble(tree.getProperty(key).toString()) : missing;
}

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix)
{
    // A remainder shorter than the prefix compares unequal.
    return text.compare(at, prefix.size(), prefix) == 0;
}

bool isSpace(char c)
{
    // The characters that may sit between an attribute's '=' and its opening quote.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when no element of the text lies deeper than maxNesting and it holds no document type
// (whose entities could expand into elements). Follows the parser's reading of tags closely
// enough that every element it would open is counted here; anything odd is refused.
bool nestingIsSound(std::string_view text)
{
    // depth counts open elements along the scan.
    int depth = 0;
    std::size_t i = 0;
    // Moves i past the next end marker at or after from. It returns false when there is none, so
    // an unterminated comment, section, instruction, closing tag or quoted value refuses the text.
    const auto skipPast = [&](std::string_view end, std::size_t from)
    {
        const auto at = text.find(end, from);
        if (at == std::string_view::npos)
            return false;
        i = at + end.size();
        return true;
    };
    while (i < text.size())
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        if (startsWith(text, i, "<!--"))
        {
            if (!skipPast("-->", i + 4))
                return false;
            continue;
        }
        if (startsWith(text, i, "<![CDATA["))
        {
            if (!skipPast("]]>", i + 9))
                return false;
            continue;
        }
        if (startsWith(text, i, "<?"))
        {
            // Inside an element the parser loops for ever on a processing instruction before text.
            if (depth > 0 || !skipPast("?>", i + 2))
                return false;
            continue;
        }
        // Any other "<!" construct, including a document type, is refused.
        if (startsWith(text, i, "<!"))
            return false;
        if (startsWith(text, i, "</"))
        {
            // Closing tags only lower the count; names are not matched, since depth alone matters
            // here.
            --depth;
            if (!skipPast(">", i + 2))
                return false;
            continue;
        }
        // The parser may read a tag differently (a space after '<', an attribute it cannot
        // take) and then meet an instruction inside an element, quoted or not, where it loops
        // for ever: none may follow the first element, which the state never has.
        if (depth == 0 && text.find("<?", i) != std::string_view::npos)
            return false;
        // Example: the 33rd nested opening tag pushes depth to 33 and the text is refused.
        if (++depth > maxNesting)
            return false;
        ++i;
        // A quote is accepted only as an attribute value after '=' and optional spaces. The whole
        // quoted value is skipped, so a '>' or '<' inside it does not end the tag. A quote
        // anywhere else refuses the text.
        bool afterEquals = false;
        while (i < text.size())
        {
            const char c = text[i];
            if (c == '>')
            {
                ++i;
                break;
            }
            // A self-closing tag takes back the depth it added.
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '>')
            {
                --depth;
                i += 2;
                break;
            }
            // A '<' inside a tag ends this scan without being consumed; the outer loop reads it as
            // the next tag.
            if (c == '<')
                break;
            if (c == '"' || c == '\'')
            {
                if (!afterEquals || !skipPast(std::string_view(&c, 1), i + 1))
                    return false;
                afterEquals = false;
                continue;
            }
            if (c == '=')
                afterEquals = true;
            else if (!isSpace(c))
                afterEquals = false;
            ++i;
        }
    }
    return true;
}

// The framework's text walks by the lead byte of each sequence, so a broken sequence at the end
// makes it read past the text: only well-formed UTF-8 goes to the parser.
bool isWellFormedUtf8(std::string_view text)
{
    // The lead byte sets how many continuation bytes follow, from none to three. A truncated
    // sequence, a bad continuation byte, an overlong form, a surrogate or a code point above
    // U+10FFFF refuses the text. Example: bytes C3 A9 decode to 0xE9, which is at least 0x80 and
    // accepted.
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0)
        {
            extra = 1;
            code = lead & 0x1Fu;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            extra = 2;
            code = lead & 0x0Fu;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            extra = 3;
            code = lead & 0x07u;
        }
        else
            return false;
        // At least extra + 1 bytes must remain from the lead byte on.
        if (text.size() - i <= static_cast<std::size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // The smallest code point each length may encode; anything lower is an overlong form.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// True when every '&' starts one of the five named references or a numeric one of a real
// character, ended by ';'. The parser's own reading of others runs past the end of the text
// ("&#x" at the end) or makes characters that are none.
bool entitiesAreSound(std::string_view text)
{
    // Checks each '&' in turn. Named references pass. A numeric reference needs '#', an optional
    // x, one to seven digits and a closing ';', and its value must be nonzero, at most U+10FFFF
    // and not a surrogate. Example: "&#x1F600;" passes; "&#0;", "&copy;" and a trailing "&#x"
    // fail.
    static constexpr std::string_view named[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
    for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i + 1))
    {
        const auto rest = text.substr(i + 1);
        bool known = false;
        for (const auto name : named)
            known = known || rest.substr(0, name.size()) == name;
        if (known)
            continue;
        if (rest.empty() || rest[0] != '#')
            return false;
        const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
        std::size_t at = hex ? 2 : 1;
        std::uint32_t code = 0;
        int digits = 0;
        for (; at < rest.size() && rest[at] != ';'; ++at, ++digits)
        {
            const char c = rest[at];
            int value = -1;
            if (c >= '0' && c <= '9')
                value = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                value = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                value = c - 'A' + 10;
            // Refusing an eighth digit keeps code within 32 bits, since seven hex digits reach at
            // most 0x0FFFFFFF.
            if (value < 0 || digits >= 7)
                return false;
            code = code * (hex ? 16u : 10u) + static_cast<std::uint32_t>(value);
        }
        if (at >= rest.size() || digits == 0 || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

// The block's XML element, or none when the block cannot be read.
std::unique_ptr<juce::XmlElement> readStateXml(const void* data, int size)
{
    // The block holds a 4-byte magic, a 4-byte little-endian length, then the text, so eight bytes
    // or fewer hold no text.
    if (data == nullptr || size <= 8)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != stateMagic)
        return {};
    const auto length = static_cast<std::int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length < 1)
        return {};
    // The stated length is clipped to the bytes present. Example: length 1000 in a 108-byte block
    // reads 100 bytes. The text then stops at the first NUL.
    std::string_view text(bytes + 8, static_cast<std::size_t>(std::min(length, size - 8)));
    text = text.substr(0, text.find('\0'));
    // All three checks must pass before the framework's parser sees the text.
    if (!isWellFormedUtf8(text) || !entitiesAreSound(text) || !nestingIsSound(text))
        return {};
    return juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}

// One PEER child, tagged with its room and client id so records of many rooms can share the PEERS
// list. gain is stored as a double, channels and reorderDepth as ints.
juce::ValueTree peerRecord(const juce::String& roomName, const juce::String& client,
                           const QuorvantaEngine::SavedPeerSettings& s)
{
    juce::ValueTree record(id::peer);
    record.setProperty(id::room, roomName, nullptr);
    record.setProperty(id::clientId, client, nullptr);
    record.setProperty(id::name, s.name, nullptr);
    record.setProperty(id::delayMs, s.delayMs, nullptr);
    record.setProperty(id::autoDelay, s.autoDelay, nullptr);
    record.setProperty(id::gain, static_cast<double>(s.gain), nullptr);
    record.setProperty(id::muted, s.muted, nullptr);
    record.setProperty(id::channels, static_cast<int>(s.channels), nullptr);
    record.setProperty(id::bufferMs, s.bufferMs, nullptr);
    record.setProperty(id::reorderDepth, static_cast<int>(s.reorderDepth), nullptr);
    return record;
}

// Missing properties take defaults: empty name, 0 delay, auto delay on, gain 1, unmuted, channels
// 3, bufferMs -1 and reorderDepth -1.
QuorvantaEngine::SavedPeerSettings readPeerRecord(const juce::ValueTree& record)
{
    QuorvantaEngine::SavedPeerSettings s;
    s.name = readText(record, id::name, {});
    s.delayMs = readRawDouble(record, id::delayMs, 0.0);
    s.autoDelay = readBool(record, id::autoDelay, true);
    s.gain = static_cast<float>(readRawDouble(record, id::gain, 1.0));
    s.muted = readBool(record, id::muted, false);
    s.channels = static_cast<quorvanta::AudioChannels>(readInt(record, id::channels, 3));
    s.bufferMs = readRawDouble(record, id::bufferMs, -1.0);
    s.reorderDepth = readInt(record, id::reorderDepth, -1);
    return s;
}

void setFloatParameter(juce::AudioParameterFloat& parameter, double value)
{
    // The host is notified only when the value differs, so restoring an unchanged state sends no
    // parameter changes.
    if (!juce::approximatelyEqual(static_cast<double>(parameter.get()), value))
        parameter.setValueNotifyingHost(parameter.convertTo0to1(static_cast<float>(value)));
}

} // namespace

void QuorvantaAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // The processor's own fields come first, then the engine settings copied under its lock, then
    // the clock settings.
    juce::ValueTree state(id::root);
    state.setProperty(id::room, room, nullptr);
    state.setProperty(id::name, name, nullptr);
    state.setProperty(id::passThrough, passthroughParam->get(), nullptr);
    state.setProperty(id::passGain, static_cast<double>(passgainParam->get()), nullptr);
    state.setProperty(id::remoteGain, static_cast<double>(remotegainParam->get()), nullptr);
    state.setProperty(id::monitorDelayMs, monitorDelayMs.load(), nullptr);
    state.setProperty(id::monitorDelayAuto, monitorDelayAuto, nullptr);
    state.setProperty(id::security, security, nullptr);

    const auto settings = copySettings(*engine);
    state.setProperty(id::transport, settings.transport, nullptr);
    state.setProperty(id::quality, settings.quality, nullptr);
    state.setProperty(id::bufferMs, settings.bufferMs, nullptr);
    state.setProperty(id::bufferSnap, settings.bufferSnap, nullptr);
    state.setProperty(id::reorderDepth, settings.reorderDepth, nullptr);
    state.setProperty(id::autoCatchUp, settings.autoCatchUp, nullptr);
    state.setProperty(id::recordExecutive, settings.recordExecutive, nullptr);
    state.setProperty(id::measuredInputLatencyMs, settings.measuredInputLatencyMs, nullptr);
    state.setProperty(id::midiBufferMs, settings.midiBufferMs, nullptr);
    state.setProperty(id::clockMaster, engine->clockMaster.load(), nullptr);
    state.setProperty(id::midiClockOutput, engine->midiClock.outputName(), nullptr);

    juce::ValueTree records(id::peers);
    // Records of other rooms are copied from peersTree as they stand.
    for (const auto& child : peersTree)
        records.appendChild(child.createCopy(), nullptr);
    // The engine's records belong to savedSettingsRoom, which can differ from room. The label
    // falls back to room while no room's records have been taken.
    const auto label = savedSettingsRoom.isNotEmpty() ? savedSettingsRoom : room;
    for (const auto& entry : engine->peerSettingsToSave())
        records.appendChild(peerRecord(label, entry.first, entry.second), nullptr);
    state.appendChild(records, nullptr);

    // Cleared first, so when createXml gives nothing the host gets an empty block rather than
    // stale data.
    destData.reset();
    if (auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void QuorvantaAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = readStateXml(data, sizeInBytes);
    // An unreadable or invalid block leaves every field and setting untouched.
    if (xml == nullptr)
        return;
    const auto state = juce::ValueTree::fromXml(*xml);
    if (!state.isValid())
        return;

    // Each property missing from the block keeps its current value.
    room = readText(state, id::room, room);
    name = readText(state, id::name, name);
    const bool passOn = readBool(state, id::passThrough, passthroughParam->get());
    // The pass-through parameter is set only when it changes.
    if (passOn != passthroughParam->get())
        passthroughParam->setValueNotifyingHost(passOn ? 1.0f : 0.0f);
    setFloatParameter(*passgainParam, readDouble(state, id::passGain, passgainParam->get()));
    setFloatParameter(*remotegainParam, readDouble(state, id::remoteGain, remotegainParam->get()));
    // setMonitorDelayMs ignores non-finite values and clamps the rest to 0..200.
    setMonitorDelayMs(readDouble(state, id::monitorDelayMs, monitorDelayMs.load()));
    monitorDelayAuto = readBool(state, id::monitorDelayAuto, monitorDelayAuto);
    security = readInt(state, id::security, security);

    // Every engine setter takes the current value, from this one copy, when the block lacks the
    // key.
    const auto current = copySettings(*engine);
    engine->setTransport(readText(state, id::transport, current.transport));
    engine->setQuality(readText(state, id::quality, current.quality));
    engine->setBufferSnap(readBool(state, id::bufferSnap, current.bufferSnap));
    engine->setBufferMs(readDouble(state, id::bufferMs, current.bufferMs));
    engine->setReorderDepth(readInt(state, id::reorderDepth, current.reorderDepth));
    engine->setAutoCatchUp(readBool(state, id::autoCatchUp, current.autoCatchUp));
    engine->setRecordExecutive(readBool(state, id::recordExecutive, current.recordExecutive));
    engine->setMeasuredInputLatencyMs(readDouble(state, id::measuredInputLatencyMs, current.measuredInputLatencyMs));
    engine->setMidiBufferMs(readDouble(state, id::midiBufferMs, current.midiBufferMs));
    engine->setClockMaster(readBool(state, id::clockMaster, engine->clockMaster.load()));
    engine->setMidiClockOutput(readText(state, id::midiClockOutput, engine->midiClock.outputName()));

    // The restored room's records go to the engine keyed by client id; a later duplicate
    // overwrites an earlier one, and records with no client id are dropped. Every other record is
    // kept in peersTree as it stands. savedSettingsRoom becomes room because the engine now holds
    // that room's records.
    peersTree = juce::ValueTree(id::peers);
    savedSettingsRoom = room;
    std::map<juce::String, QuorvantaEngine::SavedPeerSettings> restored;
    for (const auto& record : state.getChildWithName(id::peers))
    {
        if (readText(record, id::room, {}) != room)
        {
            peersTree.appendChild(record.createCopy(), nullptr);
            continue;
        }
        const auto client = readText(record, id::clientId, {});
        if (client.isNotEmpty())
            restored[client] = readPeerRecord(record);
    }
    engine->setSavedPeerSettings(std::move(restored));
    // Runs after the records are in place.
    maybeAutoJoin();
}

void QuorvantaAudioProcessor::maybeAutoJoin()
{
    // A password or RSVP room needs what only the user can give.
    if (room.trim().isEmpty() || security != static_cast<int>(quorvanta::Security::Open) || engine->joined.load())
        return;
    // The lambda holds its own engine pointer and copies the names. joined is checked again on the
    // message thread, because a join may happen between posting and running.
    juce::MessageManager::callAsync(
        [held = engine, roomName = room, shownName = name]
        {
            if (!held->joined.load())
                held->join(roomName, shownName, quorvanta::Security::Open, {});
        });
}

void QuorvantaAudioProcessor::takeSettingsOfRoom(const juce::String& newRoom)
{
    // Taking the room already held changes nothing.
    if (newRoom == savedSettingsRoom)
        return;
    // The engine's current records are filed under their room in peersTree before being replaced.
    // When no room has been recorded yet, they are not kept.
    if (savedSettingsRoom.isNotEmpty())
        for (const auto& entry : engine->peerSettingsToSave())
            peersTree.appendChild(peerRecord(savedSettingsRoom, entry.first, entry.second), nullptr);

    std::map<juce::String, QuorvantaEngine::SavedPeerSettings> taken;
    // Walking backwards means removeChild(i) never shifts a child still to be visited. Every
    // record of newRoom leaves peersTree, including duplicates and those without a client id.
    for (int i = peersTree.getNumChildren(); --i >= 0;)
    {
        const auto record = peersTree.getChild(i);
        if (readText(record, id::room, {}) != newRoom)
            continue;
        const auto client = readText(record, id::clientId, {});
        // Walking backwards, the first record met is a client id's latest, which wins as on restore.
        if (client.isNotEmpty() && taken.count(client) == 0)
            taken[client] = readPeerRecord(record);
        peersTree.removeChild(i, nullptr);
    }
    engine->setSavedPeerSettings(std::move(taken));
    savedSettingsRoom = newRoom;
}

// Non-finite values are ignored; others are clamped, so 250 becomes 200 and -5 becomes 0. The
// value is stored in the atomic for the audio thread and also set on the delay line.
void QuorvantaAudioProcessor::setMonitorDelayMs(double ms)
{
    if (!std::isfinite(ms))
        return;
    const double limited = juce::jlimit(0.0, maxMonitorDelayMs, ms);
    monitorDelayMs.store(limited);
    monitorDelay.setDelayMs(limited);
}
