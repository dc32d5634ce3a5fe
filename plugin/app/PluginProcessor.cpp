#include "PluginProcessor.h"

namespace
{
juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

QuorvantaAudioProcessor::QuorvantaAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      engine(QuorvantaEngine::acquire())
{
    name = fromUtf8(engine->config.defaults.name);
    room = fromUtf8(engine->config.defaults.room);

    auto passthrough = std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"passthrough", 0},
                                                                  "Pass-through", true);
    auto passgain = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"passgain", 0}, "Pass-through gain", juce::NormalisableRange<float>(0.0f, 1.0f, 0.01f), 1.0f);
    auto remotegain = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"remotegain", 0}, "Remote mix gain", juce::NormalisableRange<float>(0.0f, 1.0f, 0.01f), 1.0f);
    passthroughParam = passthrough.get();
    passgainParam = passgain.get();
    remotegainParam = remotegain.get();
    addParameter(passthrough.release());
    addParameter(passgain.release());
    addParameter(remotegain.release());
}

QuorvantaAudioProcessor::~QuorvantaAudioProcessor() = default;

const juce::String QuorvantaAudioProcessor::getName() const
{
    return "Quorvanta";
}

void QuorvantaAudioProcessor::prepareToPlay(double, int)
{
}

void QuorvantaAudioProcessor::releaseResources()
{
}

// Audio thread: allocates nothing, locks nothing, logs nothing.
void QuorvantaAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int inputs = getTotalNumInputChannels();
    const int outputs = getTotalNumOutputChannels();
    for (int channel = inputs; channel < outputs && channel < buffer.getNumChannels(); ++channel)
        buffer.clear(channel, 0, buffer.getNumSamples());
    // The input stays on its channels untouched: pass-through at unity is the default, and the
    // gain and the mix of the room come with the engine's audio path.
}

double QuorvantaAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool QuorvantaAudioProcessor::acceptsMidi() const
{
    return false;
}

bool QuorvantaAudioProcessor::producesMidi() const
{
    return false;
}

bool QuorvantaAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* QuorvantaAudioProcessor::createEditor()
{
    return nullptr;
}

bool QuorvantaAudioProcessor::hasEditor() const
{
    return false;
}

int QuorvantaAudioProcessor::getNumPrograms()
{
    return 1;
}

int QuorvantaAudioProcessor::getCurrentProgram()
{
    return 0;
}

void QuorvantaAudioProcessor::setCurrentProgram(int)
{
}

const juce::String QuorvantaAudioProcessor::getProgramName(int)
{
    return {};
}

void QuorvantaAudioProcessor::changeProgramName(int, const juce::String&)
{
}

void QuorvantaAudioProcessor::getStateInformation(juce::MemoryBlock&)
{
}

void QuorvantaAudioProcessor::setStateInformation(const void*, int)
{
}

bool QuorvantaAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuorvantaAudioProcessor();
}
