// The processor's construction: buses, parameters, the shared engine, and its pass-through.

#include "PluginProcessor.h"
#include "engine_test_home.h"

using ProcessorTest = EngineHomeTest;

TEST_F(ProcessorTest, StereoBusesAndThreeParametersInOrder)
{
    QuorvantaAudioProcessor processor;
    EXPECT_EQ(processor.getName(), "Quorvanta");
    ASSERT_EQ(processor.getBusCount(true), 1);
    ASSERT_EQ(processor.getBusCount(false), 1);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(processor.getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE(processor.getBus(true, 0)->isEnabled());
    EXPECT_TRUE(processor.getBus(false, 0)->isEnabled());
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());

    const auto& params = processor.getParameters();
    ASSERT_EQ(params.size(), 3);
    EXPECT_EQ(params[0], processor.passthroughParam);
    EXPECT_EQ(params[1], processor.passgainParam);
    EXPECT_EQ(params[2], processor.remotegainParam);

    EXPECT_EQ(processor.passthroughParam->getParameterID(), "passthrough");
    EXPECT_EQ(processor.passthroughParam->getName(100), "Pass-through");
    EXPECT_TRUE(processor.passthroughParam->get());

    // Pairs each float parameter with the ID and display name it must report, so one loop can
    // check both parameters against the same range rules.
    struct FloatCase
    {
        juce::AudioParameterFloat* param;
        const char* id;
        const char* name;
    };
    // Both gain parameters share one contract: they default to 1.0 and range from 0 to 1 in steps
    // of 0.01. The loop checks that contract for each in turn.
    for (const auto& c : {FloatCase{processor.passgainParam, "passgain", "Pass-through gain"},
                          FloatCase{processor.remotegainParam, "remotegain", "Remote mix gain"}})
    {
        EXPECT_EQ(c.param->getParameterID(), c.id);
        EXPECT_EQ(c.param->getName(100), c.name);
        EXPECT_EQ(c.param->get(), 1.0f) << c.id;
        EXPECT_EQ(c.param->range.start, 0.0f);
        EXPECT_EQ(c.param->range.end, 1.0f);
        EXPECT_EQ(c.param->range.interval, 0.01f);
        *c.param = 0.123f;
        // 0.123 is set and read back as the nearest step, 0.12. EXPECT_NEAR is used because 0.12
        // has no exact float form.
        EXPECT_NEAR(c.param->get(), 0.12f, 1e-6f) << "snapped to the step";
        *c.param = 3.0f;
        // 3.0 lies above the range end of 1.0, so the stored value is clamped to 1.0.
        EXPECT_EQ(c.param->get(), 1.0f) << "limited to the range";
    }
}

TEST_F(ProcessorTest, TwoProcessorsShareTheEngineAndTakeTheConfiguredRoomAndName)
{
    const auto file = home.getChildFile("override.json");
    ASSERT_TRUE(file.replaceWithText(R"({"defaults": {"room": "Back Room", "name": "Ann \u00e9"}})"));
    ::setenv("QUORVANTA_CONFIG", file.getFullPathName().toRawUTF8(), 1);
    {
        // The config path is put in QUORVANTA_CONFIG before either processor is built, so both
        // read the overridden room and name.
        QuorvantaAudioProcessor first;
        QuorvantaAudioProcessor second;
        // Equal pointers show that both processors hold one shared engine. The single "engine
        // created" line shows the second processor did not build another.
        EXPECT_EQ(first.engine.get(), second.engine.get());
        EXPECT_EQ(first.room, "Back Room");
        EXPECT_EQ(first.name, juce::String::fromUTF8("Ann \xC3\xA9"));
        EXPECT_EQ(second.name, first.name);
        EXPECT_EQ(countLines("engine created"), 1);
    }
    // Both processors are destroyed when the scope closes. Exactly one shutdown line means the
    // engine lived until the second one released it.
    EXPECT_EQ(countLines("engine shutting down"), 1) << "the last processor releases the engine";
}

struct LayoutCase
{
    const char* label;
    juce::AudioChannelSet input;
    juce::AudioChannelSet output;
    bool supported;
};

class LayoutTest : public EngineHomeTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(LayoutTest, MonoOrStereoWithTheSameOnBothSides)
{
    QuorvantaAudioProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(GetParam().input);
    layout.outputBuses.add(GetParam().output);
    // Only matching mono or stereo on both sides is accepted. Mixed, disabled and 5.1 layouts are
    // all refused.
    EXPECT_EQ(processor.checkBusesLayoutSupported(layout), GetParam().supported);
}

// Each case's label becomes its test name, so labels must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTest,
    ::testing::Values(
        LayoutCase{"stereoStereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true},
        LayoutCase{"monoMono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true},
        LayoutCase{"monoStereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false},
        LayoutCase{"stereoMono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false},
        LayoutCase{"inputDisabled", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false},
        LayoutCase{"bothDisabled", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::disabled(), false},
        LayoutCase{"surround", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(),
                   false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(ProcessorTest, BlockPassesTheInputThrough)
{
    QuorvantaAudioProcessor processor;
    // The processor's rate and block size are set before prepareToPlay, so its own queries agree
    // with the 64-frame block given to it.
    processor.setRateAndBufferSizeDetails(48000.0, 64);
    processor.prepareToPlay(48000.0, 64);

    juce::AudioBuffer<float> buffer(2, 64);
    // Each channel gets its own scale on a repeating ramp. For example, channel 1, sample 0 is 2 ×
    // 0.01 × (0 − 3) = −0.06. A swapped or shifted channel would therefore not compare equal.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample(ch, i, static_cast<float>(ch + 1) * 0.01f * static_cast<float>(i % 7 - 3));
    // A copy taken before processing, used as the reference.
    juce::AudioBuffer<float> expected(buffer);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    processor.releaseResources();

    // Pass-through is on and both gains are at their default 1.0, so every sample must come back
    // bit for bit.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(buffer.getSample(ch, i), expected.getSample(ch, i)) << ch << "/" << i;
    // The processor neither takes nor produces MIDI, so the buffer stays empty.
    EXPECT_TRUE(midi.isEmpty());
}
