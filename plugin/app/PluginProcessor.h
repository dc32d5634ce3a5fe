#pragma once

// The plug-in's audio processor: the engine's face on the audio thread.

#include "QuorvantaEngine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class QuorvantaAudioProcessor : public juce::AudioProcessor
{
public:
    QuorvantaAudioProcessor();
    ~QuorvantaAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    juce::String room;
    juce::String name;

    juce::AudioParameterBool* passthroughParam = nullptr;
    juce::AudioParameterFloat* passgainParam = nullptr;
    juce::AudioParameterFloat* remotegainParam = nullptr;

    std::shared_ptr<QuorvantaEngine> engine;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuorvantaAudioProcessor)
};
