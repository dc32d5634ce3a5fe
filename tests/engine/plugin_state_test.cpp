// The processor's saved state: byte-identical round trips, hostile blocks refused or cleaned,
// every room's member records kept, and the automatic join of a restored open room.

#include "PluginProcessor.h"
#include "closed_server_config.h"
#include "engine_test_home.h"
#include "message_pump.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{

// The framework's block around a text, with its length field and magic as given.
juce::MemoryBlock blockWith(const std::string& text, std::int32_t length, std::uint32_t magic = 0x21324356)
{
    // Lays out the block as the framework frames a text: the magic, the length field, the text's
    // bytes and one zero byte. For "abc" that is 4 + 4 + 3 + 1 = 12 bytes, with 3 in the length
    // field.
    juce::MemoryBlock block;
    // With false the stream writes from the start of the block rather than appending to it.
    juce::MemoryOutputStream out(block, false);
    out.writeInt(static_cast<int>(magic));
    // The length is written exactly as given, even where it disagrees with the text, so hostile
    // cases can claim zero, a negative count or more bytes than follow.
    out.writeInt(length);
    out.write(text.data(), text.size());
    // The zero byte ends the text and is not counted in the length field.
    out.writeByte(0);
    // Flushing trims the block to exactly the bytes written, so the size is right at the return
    // and not only once the stream is destroyed.
    out.flush();
    return block;
}

// A well-formed block, whose length field matches the text.
juce::MemoryBlock blockOf(const std::string& text)
{
    return blockWith(text, static_cast<std::int32_t>(text.size()));
}

// Reads the text back by dropping the 8-byte header and the trailing zero byte. For a 12-byte
// block it returns 3 bytes starting at offset 8.
std::string textOf(const juce::MemoryBlock& block)
{
    // Below 9 bytes there is no room for a header and a terminator, so the result is empty rather
    // than a negative length.
    if (block.getSize() < 9)
        return {};
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

juce::MemoryBlock saved(QuorvantaAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void restore(QuorvantaAudioProcessor& p, const juce::MemoryBlock& block)
{
    // Hands the block to the processor as the host would, as a pointer and an int size.
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

// Replaces the first value of attribute `name` in an XML text.
std::string withAttribute(std::string text, const std::string& name, const std::string& value)
{
    // The leading space and the opening quote make the key match a whole attribute name, not the
    // tail of a longer one.
    const auto key = " " + name + "=\"";
    const auto at = text.find(key);
    // With the name absent, the text comes back untouched.
    if (at == std::string::npos)
        return text;
    const auto from = at + key.size();
    // If no closing quote follows, npos makes the count run past the end, and replace clamps it to
    // the rest of the text.
    const auto to = text.find('"', from);
    return text.replace(from, to - from, value);
}

} // namespace

// Each test runs with its own engine home and the closed server configuration.
class PluginStateTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        // The base SetUp runs first so that home exists before the closed server configuration is
        // applied to it.
        useClosedServerConfig(home);
    }

    void TearDown() override
    {
        // Posted joins hold the engine: let them run (or find it joined) before HOME goes.
        pumpMessages(20);
        EngineHomeTest::TearDown();
    }

    // A processor with every field away from its default, other rooms' records (with an
    // attribute this program does not read), saved entries and a live member.
    void makeBusy(QuorvantaAudioProcessor& p)
    {
        // The room holds a non-ASCII UTF-8 character, so the save must keep its encoding.
        p.room = juce::String::fromUTF8("Studio \xC3\xA9");
        // The ampersand and the angle brackets must be escaped in the XML and come back as they
        // were.
        p.name = "Ann & <Bo>";
        p.security = 2;
        // Pass-through is turned off here, which the restore test later expects to read back as
        // false.
        p.passthroughParam->setValueNotifyingHost(0.0f);
        *p.passgainParam = 0.37f;
        *p.remotegainParam = 0.81f;
        p.setMonitorDelayMs(12.25);
        p.monitorDelayAuto = false;
        auto& e = *p.engine;
        e.setTransport("Native RTP");
        e.setQuality("lossless");
        e.setBufferSnap(true);
        e.setBufferMs(25.0);
        e.setReorderDepth(3);
        e.setAutoCatchUp(false);
        e.setRecordExecutive(true);
        e.setMeasuredInputLatencyMs(4.5);
        e.setMidiBufferMs(20.0);
        e.setClockMaster(true);
        // The device name is stored even though no such output exists, and it comes back through
        // outputName.
        e.setMidiClockOutput("No Such Device");

        // This record belongs to another room and carries an attribute the program does not read
        // plus an out-of-range gain. It must survive a round trip as text.
        juce::ValueTree other("PEER");
        other.setProperty("room", "Elsewhere", nullptr);
        other.setProperty("clientId", "z9", nullptr);
        other.setProperty("gain", "1e6", nullptr);
        other.setProperty("futureField", "kept", nullptr);
        p.peersTree.appendChild(other, nullptr);
        // A record with no room attribute is also kept among the other rooms' records.
        juce::ValueTree noRoom("PEER");
        noRoom.setProperty("clientId", "n1", nullptr);
        p.peersTree.appendChild(noRoom, nullptr);
        // Marks the saved entries as belonging to the current room, so the save writes them under
        // this room.
        p.savedSettingsRoom = p.room;

        QuorvantaEngine::SavedPeerSettings away;
        away.name = "Cy";
        away.delayMs = 7.5;
        away.autoDelay = false;
        away.gain = 0.3f;
        away.channels = quorvanta::AudioChannels::Right;
        away.bufferMs = 40.0;
        away.reorderDepth = 2;
        // A saved entry for a member who is not connected, keyed by its clientId.
        e.setSavedPeerSettings({{"c9", away}});
        // The lock guards the peers map and is held until makeBusy returns.
        std::lock_guard lock(e.peersMutex);
        // A live member keyed by socket. Its settings are saved under its clientId c1, which is
        // why the restore finds two saved entries.
        auto& live = e.peers["sock-1"];
        live.socketId = "sock-1";
        live.clientId = "c1";
        live.name = "Di";
        live.delayMs = 3.0;
        live.gain = 1.7f;
        live.muted = true;
        live.channels = quorvanta::AudioChannels::Left;
        live.bufferMs = 15.0;
        live.reorderDepth = 4;
    }

    // The processor still passes audio through at its pass-through gain.
    static void expectWorking(QuorvantaAudioProcessor& p)
    {
        // The sample rate and block size are set before prepareToPlay, as a host sets them.
        p.setRateAndBufferSizeDetails(48000.0, 64);
        p.prepareToPlay(48000.0, 64);
        juce::AudioBuffer<float> buffer(2, 64);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                buffer.setSample(ch, i, 0.5f);
        juce::MidiBuffer midi;
        p.processBlock(buffer, midi);
        // With pass-through off the output is silence. Otherwise it is the input scaled by the
        // pass gain, for example 0.5 in at a gain of 0.5 gives 0.25.
        const float expected = p.passthroughParam->get() ? p.passgainParam->get() : 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i)));
        // Every sample was checked to be finite; only channel 0's last sample is compared with the
        // expected level.
        EXPECT_NEAR(buffer.getSample(0, 63), 0.5f * expected, 1e-6f);
        p.releaseResources();
    }
};

// Checks the framework's binary framing and the exact shape of the XML inside it.
TEST_F(PluginStateTest, FreshStateHasTheFrameworkFormAndRootAttributesInOrder)
{
    QuorvantaAudioProcessor p;
    const auto block = saved(p);
    ASSERT_GT(block.getSize(), 9u);
    const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    // The magic is stored little-endian in the first four bytes.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes), 0x21324356u);
    // The length field counts the text only, leaving out the 8-byte header and the trailing zero.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto text = textOf(block);
    // The declaration, one space and the root element must come first, with room as the root's
    // first attribute.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QUORVANTA room=", 0), 0u) << text;
    // The whole document is written on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // A fresh processor has no member records, so the document ends with an empty PEERS element.
    const std::string end = "><PEERS/></QUORVANTA>";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    std::vector<std::string> order{"room",         "name",           "passThrough",      "passGain",
                                   "remoteGain",   "monitorDelayMs", "monitorDelayAuto", "security",
                                   "transport",    "quality",        "bufferMs",         "bufferSnap",
                                   "reorderDepth", "autoCatchUp",    "recordExecutive",  "measuredInputLatencyMs",
                                   "midiBufferMs", "clockMaster",    "midiClockOutput"};
    // Each attribute must sit after the previous one. Starting at 0 works because the declaration
    // always comes before room.
    std::size_t last = 0;
    for (const auto& name : order)
    {
        const auto at = text.find(" " + name + "=\"");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name << " out of order";
        last = at;
    }
}

TEST_F(PluginStateTest, SaveRestoreSaveGivesIdenticalBytesInAFreshEngine)
{
    // The first processor is destroyed at the end of its scope, so the restore lands in an engine
    // that never held these values.
    juce::MemoryBlock first;
    {
        QuorvantaAudioProcessor p;
        makeBusy(p);
        first = saved(p);
    }
    QuorvantaAudioProcessor q;
    restore(q, first);
    const auto second = saved(q);
    EXPECT_EQ(textOf(second), textOf(first));
    // The whole block, header included, must match byte for byte.
    EXPECT_TRUE(second == first);

    // Every field came back.
    EXPECT_EQ(q.room, juce::String::fromUTF8("Studio \xC3\xA9"));
    EXPECT_EQ(q.name, "Ann & <Bo>");
    EXPECT_EQ(q.security, 2);
    EXPECT_FALSE(q.passthroughParam->get());
    EXPECT_FLOAT_EQ(q.passgainParam->get(), 0.37f);
    EXPECT_FLOAT_EQ(q.remotegainParam->get(), 0.81f);
    EXPECT_EQ(q.monitorDelayMs.load(), 12.25);
    EXPECT_FALSE(q.monitorDelayAuto);
    auto& e = *q.engine;
    EXPECT_EQ(e.transport, "Native RTP");
    EXPECT_EQ(e.quality, "lossless");
    EXPECT_TRUE(e.bufferSnap);
    EXPECT_EQ(e.reorderDepth, 3);
    EXPECT_FALSE(e.autoCatchUp);
    EXPECT_TRUE(e.recordExecutive);
    EXPECT_EQ(e.measuredInputLatencyMs, 4.5);
    EXPECT_EQ(e.midiBufferMs, 20.0);
    EXPECT_TRUE(e.clockMaster.load());
    EXPECT_EQ(e.midiClock.outputName(), "No Such Device");
    EXPECT_EQ(q.savedSettingsRoom, q.room);
    // Only the other room's record and the record with no room stay in the tree; records of the
    // saved room move into the saved settings.
    ASSERT_EQ(q.peersTree.getNumChildren(), 2);
    EXPECT_EQ(q.peersTree.getChild(0).getProperty("futureField").toString(), "kept");
    EXPECT_EQ(q.peersTree.getChild(0).getProperty("gain").toString(), "1e6") << "other rooms stay as they came";
    // One entry comes from the live member (c1) and one from the saved entry (c9).
    ASSERT_EQ(e.savedSettings.size(), 2u);
    const auto& c1 = e.savedSettings.at("c1");
    EXPECT_EQ(c1.name, "Di");
    EXPECT_TRUE(c1.muted);
    EXPECT_FLOAT_EQ(c1.gain, 1.7f);
    EXPECT_EQ(c1.channels, quorvanta::AudioChannels::Left);
    EXPECT_EQ(c1.reorderDepth, 4);
    EXPECT_EQ(e.savedSettings.at("c9").delayMs, 7.5);
}

// The root element name does not matter here, and the record's element name does not either, since
// the ODD element is read as well. A later record with the same clientId replaces the earlier one
// wholly. Records with no clientId or an empty one are dropped, and other rooms' records are kept
// as they stand.
TEST_F(PluginStateTest, RecordsOfTheRestoredRoomByClientIdTheLaterOneWholly)
{
    QuorvantaAudioProcessor p;
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Whatever room=\"R\" security=\"1\"><PEERS>"
                             "<PEER room=\"R\" clientId=\"a\" gain=\"0.5\" muted=\"1\" channels=\"2\"/>"
                             "<PEER room=\"R\" clientId=\"a\" delayMs=\"4\"/>"
                             "<PEER room=\"R\" name=\"no id\"/>"
                             "<PEER room=\"R\" clientId=\"\"/>"
                             "<ODD room=\"R\" clientId=\"b\" autoDelay=\"no\" reorderDepth=\"7\"/>"
                             "<PEER room=\"Q\" clientId=\"a\"/>"
                             "</PEERS></Whatever>";
    restore(p, blockOf(text));
    auto& saved = p.engine->savedSettings;
    ASSERT_EQ(saved.size(), 2u);
    const auto& a = saved.at("a");
    EXPECT_EQ(a.delayMs, 4.0);
    EXPECT_FLOAT_EQ(a.gain, 1.0f) << "missing attributes take the defaults, not the earlier record's";
    EXPECT_FALSE(a.muted);
    EXPECT_EQ(a.channels, quorvanta::AudioChannels::Both);
    EXPECT_EQ(a.bufferMs, -1.0);
    EXPECT_EQ(a.reorderDepth, -1);
    EXPECT_FALSE(saved.at("b").autoDelay);
    EXPECT_EQ(saved.at("b").reorderDepth, 7);
    ASSERT_EQ(p.peersTree.getNumChildren(), 1);
    EXPECT_EQ(p.peersTree.getChild(0).getProperty("room").toString(), "Q");

    // A state without PEERS empties both.
    restore(p, blockOf("<QUORVANTA room=\"R\"/>"));
    EXPECT_TRUE(p.engine->savedSettings.empty());
    EXPECT_EQ(p.peersTree.getNumChildren(), 0);
}

// Out-of-range values are brought into range where they are applied: infinities and NaN take the
// defaults, large values are capped, and negative ones are held at zero or keep their meaning of
// using the global value. Records of another room are not cleaned.
TEST_F(PluginStateTest, RestoredValuesAreCleanedWhereTheyAreApplied)
{
    QuorvantaAudioProcessor p;
    const std::string text = "<QUORVANTA room=\"R\" security=\"1\"><PEERS>"
                             "<PEER room=\"R\" clientId=\"inf\" gain=\"inf\" bufferMs=\"nan\" delayMs=\"-inf\"/>"
                             "<PEER room=\"R\" clientId=\"big\" gain=\"1e6\" bufferMs=\"1e9\" reorderDepth=\"1000\"/>"
                             "<PEER room=\"R\" clientId=\"neg\" gain=\"-3\" bufferMs=\"-5\" reorderDepth=\"-2\"/>"
                             "<PEER room=\"R\" clientId=\"huge\" reorderDepth=\"99999999999999999999\" "
                             "channels=\"-99999999999999\"/>"
                             "<PEER room=\"Other\" clientId=\"x\" gain=\"nan\"/>"
                             "</PEERS></QUORVANTA>";
    restore(p, blockOf(text));
    const auto& s = p.engine->savedSettings;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s.at("inf").gain, 1.0f);
    EXPECT_EQ(s.at("inf").bufferMs, -1.0);
    EXPECT_EQ(s.at("inf").delayMs, 0.0);
    EXPECT_EQ(s.at("big").gain, 2.0f);
    EXPECT_EQ(s.at("big").bufferMs, 500.0);
    EXPECT_EQ(s.at("big").reorderDepth, 10);
    EXPECT_EQ(s.at("neg").gain, 0.0f);
    EXPECT_LT(s.at("neg").bufferMs, 0.0) << "negative keeps 'use the global buffer'";
    EXPECT_LT(s.at("neg").reorderDepth, 0);
    EXPECT_EQ(s.at("huge").reorderDepth, 10);
    EXPECT_EQ(p.peersTree.getChild(0).getProperty("gain").toString(), "nan");

    // A member whose entry is applied gets the clean values.
    {
        // The peers map is touched only under its mutex.
        std::lock_guard lock(p.engine->peersMutex);
        auto& record = p.engine->peers["s"];
        record.clientId = "big";
        std::vector<juce::String> lines;
        // Applying the saved entry for clientId big to a member gives the member the capped
        // values, not the raw ones that were read.
        p.engine->applySavedSettings(record, lines);
        EXPECT_EQ(record.gain, 2.0f);
        EXPECT_EQ(record.bufferMs, 500.0);
        EXPECT_EQ(record.reorderDepth, 10);
    }
}

// A hostile or broken block, and what it leaves behind.
struct HostileCase
{
    // Becomes the test's name through the generator at the end of the instantiation.
    const char* label;
    // Builds the bad block, given the text of the good save made just before.
    std::function<juce::MemoryBlock(const std::string& goodText)> block;
    // Null: the next save equals the one before. Otherwise checks the processor.
    std::function<void(QuorvantaAudioProcessor&)> check;
};

class HostileStateTest : public PluginStateTest, public ::testing::WithParamInterface<HostileCase>
{
};

// For every case, the processor must still pass audio afterwards, whatever the check found.
TEST_P(HostileStateTest, LeavesTheProcessorWorking)
{
    QuorvantaAudioProcessor p;
    makeBusy(p);
    // The good save is taken after makeBusy, so both an unchanged save and a broken copy of the
    // text start from the busy state.
    const auto before = saved(p);
    const auto bad = GetParam().block(textOf(before));
    p.setStateInformation(bad.getData(), static_cast<int>(bad.getSize()));
    if (GetParam().check)
        GetParam().check(p);
    else
        EXPECT_EQ(textOf(saved(p)), textOf(before));
    expectWorking(p);
}

namespace
{
// Builds a block from exact bytes, for framings that blockWith cannot produce.
juce::MemoryBlock raw(std::initializer_list<std::uint8_t> bytes)
{
    return juce::MemoryBlock(std::data(bytes), bytes.size());
}

// Wraps depth nested empty elements in the root. For depth 2 the inner text is <a><a></a></a>.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return "<QUORVANTA room=\"R\">" + text + "</QUORVANTA>";
}

// Writes count records with clientIds c0, c1 and so on in the given room, under a root whose room
// is R. Passing R makes them the processor's own records; any other room keeps them among the
// other rooms' records.
std::string manyRecords(const std::string& room, int count)
{
    std::string text = "<QUORVANTA room=\"R\" security=\"1\"><PEERS>";
    for (int i = 0; i < count; ++i)
        text += "<PEER room=\"" + room + "\" clientId=\"c" + std::to_string(i) + "\" gain=\"0.5\"/>";
    return text + "</PEERS></QUORVANTA>";
}

// A null pointer here leaves the case's check empty, so the test compares the save after the
// restore with the one before.
auto unchanged = nullptr;
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileStateTest,
    ::testing::Values(
        HostileCase{"empty", [](const std::string&) { return juce::MemoryBlock(); }, unchanged},
        HostileCase{"eightBytes",
                    [](const std::string&) {
                        // The magic in little-endian byte order and a length of 1, with no text
                        // and no terminator.
                        return raw({0x56, 0x43, 0x32, 0x21, 1, 0, 0, 0});
                    },
                    unchanged},
        HostileCase{"wrongMagic",
                    [](const std::string& good)
                    { return blockWith(good, static_cast<std::int32_t>(good.size()), 0x21324357); },
                    unchanged},
        HostileCase{"zeroLength", [](const std::string& good) { return blockWith(good, 0); }, unchanged},
        HostileCase{"negativeLength", [](const std::string& good) { return blockWith(good, -2147483647 - 1); },
                    unchanged},
        HostileCase{"truncatedHalf",
                    [](const std::string& good)
                    {
                        // Cutting the block in half leaves a length field that claims more bytes
                        // than remain.
                        auto b = blockOf(good);
                        b.setSize(b.getSize() / 2);
                        return b;
                    },
                    unchanged},
        HostileCase{"lengthBeyondTheBlock",
                    [](const std::string& good) { return blockWith(good.substr(0, good.size() - 30), 1 << 30); },
                    unchanged},
        HostileCase{"zeroByteFirst", [](const std::string& good) { return blockOf(std::string(1, '\0') + good); },
                    unchanged},
        HostileCase{"brokenUtf8",
                    [](const std::string& good) {
                        // 130 bytes of 0xEE, a lead byte of a three-byte UTF-8 sequence with no
                        // continuation bytes after it, inserted 40 characters into the good text.
                        auto text = good.substr(0, 40);
                        text += std::string(130, '\xEE');
                        return blockOf(text + good.substr(40));
                    },
                    unchanged},
        HostileCase{"utf8CutAtTheEnd", [](const std::string& good) { return blockOf(good + "\xF0\x9F"); }, unchanged},
        HostileCase{"instructionBeforeTextInAnElement",
                    [](const std::string&) {
                        // A processing instruction inside PEERS, followed by stray text.
                        return blockOf("<QUORVANTA room=\"R\"><PEERS><?xml version=\"1.0\"?>A></PEERS></QUORVANTA>");
                    },
                    unchanged},
        HostileCase{"instructionInATagTheParserReadsAsText",
                    [](const std::string&) { return blockOf("<QUORVANTA room=\"R\">< a=\"<?> \"?>A></QUORVANTA>"); },
                    unchanged},
        HostileCase{"referenceCutAtTheEnd", [](const std::string&) { return blockOf("<QUORVANTA room=\"&#x"); },
                    unchanged},
        HostileCase{"referenceToNoCharacter",
                    [](const std::string&) { return blockOf("<QUORVANTA room=\"&#99999999999;\"/>"); }, unchanged},
        HostileCase{"unknownReference", [](const std::string&) { return blockOf("<QUORVANTA room=\"&nbsp;\"/>"); },
                    unchanged},
        HostileCase{"notXml", [](const std::string&) { return blockOf("this is not XML at all"); }, unchanged},
        HostileCase{"unclosed", [](const std::string&) { return blockOf("<QUORVANTA room=\"x\"><PEERS>"); }, unchanged},
        HostileCase{"deepNesting", [](const std::string&) { return blockOf(nested(200000)); }, unchanged},
        HostileCase{"nestingJustTooDeep", [](const std::string&) { return blockOf(nested(40)); }, unchanged},
        HostileCase{"nestingHiddenAfterAStrayQuote",
                    [](const std::string&)
                    {
                        // The stray quote opens a quoted span that holds 100000 opening tags,
                        // closed by the quote before the element's end.
                        std::string text = "<QUORVANTA room=\"R\"><b \"";
                        for (int i = 0; i < 100000; ++i)
                            text += "<a>";
                        return blockOf(text + "\"/></QUORVANTA>");
                    },
                    unchanged},
        HostileCase{"entityExpansion",
                    [](const std::string&)
                    {
                        // Entity a refers to itself and entity b to eight copies of a. Both the
                        // room attribute and the root's content use b.
                        return blockOf("<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY a \"<a>&a;</a>\">"
                                       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><QUORVANTA room=\"&b;\">&b;"
                                       "</QUORVANTA>");
                    },
                    unchanged},
        HostileCase{"notANumberEverywhere",
                    [](const std::string& good)
                    {
                        // NaN goes into six numeric attributes. Every other attribute already
                        // equals the current state, so the save stays equal whether the NaN values
                        // are skipped or the whole block is refused.
                        std::string s = good;
                        for (const char* a : {"passGain", "remoteGain", "monitorDelayMs", "bufferMs",
                                              "measuredInputLatencyMs", "midiBufferMs"})
                            s = withAttribute(s, a, "nan");
                        return blockOf(s);
                    },
                    unchanged},
        HostileCase{"infinityEverywhere",
                    [](const std::string& good)
                    {
                        std::string s = good;
                        for (const char* a : {"passGain", "remoteGain", "monitorDelayMs", "bufferMs",
                                              "measuredInputLatencyMs", "midiBufferMs"})
                            s = withAttribute(s, a, "-inf");
                        return blockOf(s);
                    },
                    unchanged},
        HostileCase{"exponentsBeyondAnyDouble",
                    [](const std::string& good)
                    {
                        // Exponents far beyond the range of a double. The last three values also
                        // carry a leading space and a padded, signed exponent.
                        std::string s = good;
                        for (const char* a : {"passGain", "remoteGain", "monitorDelayMs"})
                            s = withAttribute(s, a, "1.7e7777777777777777777777");
                        for (const char* a : {"bufferMs", "measuredInputLatencyMs", "midiBufferMs"})
                            s = withAttribute(s, a, " -3E+000099999999999999999999");
                        return blockOf(s);
                    },
                    unchanged},
        HostileCase{"hugeNumbers",
                    [](const std::string& good)
                    {
                        // Huge values, expected to be capped at the limits the check below lists.
                        std::string s = good;
                        for (const char* a :
                             {"passGain", "monitorDelayMs", "bufferMs", "measuredInputLatencyMs", "midiBufferMs"})
                            s = withAttribute(s, a, "1e308");
                        s = withAttribute(s, "reorderDepth", "123456789012345678901234567890");
                        s = withAttribute(s, "security", "-99999999999999999999");
                        return blockOf(s);
                    },
                    [](QuorvantaAudioProcessor& p)
                    {
                        EXPECT_EQ(p.passgainParam->get(), 1.0f);
                        EXPECT_EQ(p.monitorDelayMs.load(), 200.0);
                        // bufferSnap is on from makeBusy, so the capped buffer may be rounded up
                        // by as much as one render quantum.
                        EXPECT_LE(p.engine->bufferMs, 500.0 + QuorvantaEngine::renderQuantumMs) << "snapped";
                        EXPECT_EQ(p.engine->measuredInputLatencyMs, 2000.0);
                        EXPECT_EQ(p.engine->midiBufferMs, 2000.0);
                        EXPECT_EQ(p.engine->reorderDepth, 10);
                        // Security is not capped: a value below the int range saturates to the
                        // smallest int.
                        EXPECT_EQ(p.security, std::numeric_limits<int>::min());
                    }},
        HostileCase{"wrongTypes",
                    [](const std::string& good)
                    {
                        // Text after a number is ignored, so "2x" reads as 2, which turns
                        // pass-through on.
                        std::string s = withAttribute(good, "passThrough", "2x");
                        s = withAttribute(s, "monitorDelayAuto", "YES ");
                        s = withAttribute(s, "passGain", "0.5abc");
                        s = withAttribute(s, "reorderDepth", "two");
                        return blockOf(s);
                    },
                    [](QuorvantaAudioProcessor& p)
                    {
                        EXPECT_TRUE(p.passthroughParam->get()) << "the leading integer counts";
                        // makeBusy set this to false, so reading "YES " as true shows that the
                        // value was read, not left alone.
                        EXPECT_TRUE(p.monitorDelayAuto);
                        EXPECT_EQ(p.passgainParam->get(), 0.5f) << "the leading number counts";
                        // A value with no leading digits reads as 0.
                        EXPECT_EQ(p.engine->reorderDepth, 0);
                    }},
        HostileCase{"thousandsOfOtherRoomsRecords",
                    [](const std::string&) { return blockOf(manyRecords("Other", 5000)); },
                    [](QuorvantaAudioProcessor& p)
                    {
                        // All 5000 records of another room are kept, and they survive a further
                        // save and restore unchanged.
                        EXPECT_EQ(p.peersTree.getNumChildren(), 5000);
                        const auto again = saved(p);
                        p.setStateInformation(again.getData(), static_cast<int>(again.getSize()));
                        EXPECT_TRUE(saved(p) == again);
                    }},
        HostileCase{"thousandsOfOwnRecords", [](const std::string&) { return blockOf(manyRecords("R", 5000)); },
                    [](QuorvantaAudioProcessor& p)
                    {
                        // The processor's own records all go into the saved settings and none of
                        // them stay in the tree.
                        EXPECT_EQ(p.engine->savedSettings.size(), 5000u);
                        EXPECT_EQ(p.peersTree.getNumChildren(), 0);
                    }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Only security 0 with a room that is not blank joins. Password (1), invitation (2), an unknown
// level and a room of spaces do not.
TEST_F(PluginStateTest, ARestoredOpenRoomIsJoinedAutomaticallyAPasswordOrRsvpRoomNever)
{
    struct JoinCase
    {
        const char* room;
        int security;
        bool joins;
    };
    for (const auto& c : {JoinCase{"Open Room", 0, true}, JoinCase{"Locked", 1, false}, JoinCase{"Invited", 2, false},
                          JoinCase{"   ", 0, false}, JoinCase{"Odd", 7, false}})
    {
        QuorvantaAudioProcessor p;
        // Leaves first, so each case starts from an engine that is not joined.
        p.engine->leave();
        restore(p, blockOf(std::string("<QUORVANTA room=\"") + c.room + "\" security=\"" + std::to_string(c.security) +
                           "\"/>"));
        EXPECT_FALSE(p.engine->joined.load()) << c.room << ": the join is posted, not run at once";
        // The join is posted to the message queue, so messages are pumped for 50 ms to let it run.
        pumpMessages(50);
        EXPECT_EQ(p.engine->joined.load(), c.joins) << c.room;
        // The processor keeps the room text as given, even when it is only spaces.
        EXPECT_EQ(p.room, c.room) << "stored unchanged";
        if (c.joins)
        {
            // The engine's room is read under its status mutex.
            std::lock_guard<std::mutex> lock(p.engine->statusMutex);
            EXPECT_EQ(p.engine->room, c.room);
        }
        // Leaves before the processor is destroyed, so no join is still held when the next case
        // starts.
        p.engine->leave();
    }
}

// A restore while joined posts no join, and a join that was posted before a direct join does
// nothing once it runs.
TEST_F(PluginStateTest, NoJoinIsPostedWhileJoinedAndAPostedJoinFindingAJoinDoesNothing)
{
    QuorvantaAudioProcessor p;
    p.engine->join("First", "me", quorvanta::Security::Open, {});
    // The engine is already in First, so restoring the open room Second must not move it.
    restore(p, blockOf("<QUORVANTA room=\"Second\" security=\"0\"/>"));
    pumpMessages(50);
    {
        std::lock_guard<std::mutex> lock(p.engine->statusMutex);
        EXPECT_EQ(p.engine->room, "First");
    }

    p.engine->leave();
    restore(p, blockOf("<QUORVANTA room=\"Third\" security=\"0\"/>"));
    // The direct join happens before the messages are pumped, so the join posted by the restore
    // runs only after it and finds the engine already joined.
    p.engine->join("Configured", "me", quorvanta::Security::Open, {});
    pumpMessages(50);
    std::lock_guard<std::mutex> lock(p.engine->statusMutex);
    EXPECT_EQ(p.engine->room, "Configured") << "the posted join found the engine joined";
}
