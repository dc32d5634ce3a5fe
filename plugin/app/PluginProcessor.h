#pragma once

// The plug-in's audio processor: the engine's face on the audio thread.

#include "DelayLine.h"
#include "QuorvantaEngine.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

// A linear ramp towards a target over a fixed number of samples.
struct LinearSmoother
{
    float current = 0.0f;
    float target = 0.0f;
    int countdown = 0;
    int steps = 0;
    float step = 0.0f;

    void reset(double sampleRate, double rampSeconds = 0.02);
    void setCurrentAndTarget(float value);
    void setTarget(float value);
    void advance(int samples);
    // The value after advancing by samples, without advancing.
    float valueAfter(int samples) const;
};

class QuorvantaAudioProcessor : public juce::AudioProcessor, public juce::Timer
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
    void timerCallback() override;

    // Posts the join of a restored open room unless something is joined by then.
    void maybeAutoJoin();

    // Hands the engine the saved records of newRoom and keeps the current set in peersTree
    // under savedSettingsRoom, as a join of another room needs. Message thread.
    void takeSettingsOfRoom(const juce::String& newRoom);

    // The monitor delay, 0..200 ms, also set on the monitor line.
    void setMonitorDelayMs(double ms);

    // The monitor delay the room suggests: the largest arrival latency of the members that
    // send, at least 0. Listeners send nothing, so their arrival figure is stale.
    static double suggestedMonitorDelayMs(const std::vector<QuorvantaEngine::PeerInfo>& peers);

    struct Tick
    {
        std::int32_t offset = 0;
        std::int64_t index = 0;
    };

    juce::String room;
    juce::String name;
    juce::ValueTree peersTree{"PEERS"};
    juce::String savedSettingsRoom;
    int security = static_cast<int>(quorvanta::Security::Open);
    std::atomic<double> monitorDelayMs{0.0}; // read by the audio thread
    bool monitorDelayAuto = true;

    juce::AudioParameterBool* passthroughParam = nullptr;
    juce::AudioParameterFloat* passgainParam = nullptr;
    juce::AudioParameterFloat* remotegainParam = nullptr;

    std::shared_ptr<QuorvantaEngine> engine;
    DelayLine monitorDelay;

    std::int64_t lastTick = std::numeric_limits<std::int64_t>::min();
    bool lastPlaying = false;
    std::vector<Tick> ticksThisBlock;
    double transportStartMs = 0.0; // 0: unset
    LinearSmoother passGainSmoothed;
    LinearSmoother remoteGainSmoothed;

    // Whether this processor's audio callback is the one the engine serves; any other
    // processor of the process only passes its input through.
    bool servesEngine() const { return serving; }

private:
    void runMasterClock(int samples);
    void mixRemote(juce::AudioBuffer<float>& buffer, int channels, int samples);
    void swapSettingsForConfiguredRoom();

    bool serving = false;
    bool refusalLogged = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuorvantaAudioProcessor)
};
