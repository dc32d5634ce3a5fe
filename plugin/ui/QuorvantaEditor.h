#pragma once

// The plug-in's window: a title band and five panels showing the session, polled from the
// engine ten times a second. Every change goes out through the engine's setters and
// per-member operations or the processor's members and parameters.

#include "AutoManPill.h"
#include "NeonText.h"
#include "PeerTable.h"
#include "QuorvantaLookAndFeel.h"
#include "ScrubTextEditor.h"
#include "SectionPanel.h"
#include "StatusLed.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

class QuorvantaAudioProcessor;

class QuorvantaEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int windowWidth = 1114;
    static constexpr int windowHeight = 856;

    explicit QuorvantaEditor(QuorvantaAudioProcessor& processor);
    ~QuorvantaEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    void refreshBufferDisplay();
    void reflectQualityAvailability();
    void refreshMidiOutputs();

    QuorvantaAudioProcessor& quorvantaProcessor;

    QuorvantaLookAndFeel lookAndFeel;
    juce::TooltipWindow tooltipWindow{this, 600};

    juce::Label titleLabel;
    NeonText roomTitle;
    juce::Label asNameLabel;

    StatusLed statusLed;
    juce::Label statusWord;
    juce::Label statusLine;

    SectionPanel sessionPanel{"session"};
    juce::Label roomLabel;
    juce::Label nameLabel;
    juce::Label accessLabel;
    juce::TextEditor roomField;
    juce::TextEditor nameField;
    juce::ComboBox securityBox;
    juce::TextEditor passwordField;
    juce::TextButton joinButton;

    juce::ToggleButton recordExecutiveToggle;

    SectionPanel audioPanel{"audio"};
    juce::Label transportLabel;
    juce::Label qualityLabel;
    juce::Label bufferLabel;
    juce::Label reorderLabel;
    juce::ComboBox transportBox;
    juce::ComboBox qualityBox;
    juce::ComboBox reorderBox;
    quorvanta::scrub::TextEditor bufferField;
    juce::ToggleButton snapToggle;
    juce::Label quantaLabel;
    juce::ToggleButton autoCatchUpToggle;
    juce::Label latencyLabel;
    quorvanta::scrub::TextEditor latencyField;
    juce::Label sampleRateWarning;

    SectionPanel monitorPanel{"monitor"};
    juce::ToggleButton passThroughToggle;
    juce::Label peersLabel;
    juce::Slider remoteMixSlider;
    juce::Label delayLabel;
    quorvanta::scrub::TextEditor monitorDelayField;
    juce::Label suggestedLabel;
    juce::TextButton applyButton;
    AutoManPill autoManPill;

    SectionPanel midiClockPanel{"midi clock"};
    juce::Label syncLabel;
    juce::ComboBox syncBox;
    juce::Label midiOutLabel;
    juce::ComboBox midiOutBox;
    juce::TextButton refreshButton;
    juce::Label midiBufferLabel;
    quorvanta::scrub::TextEditor midiBufferField;

    SectionPanel bandmatesPanel{"bandmates"};
    PeerTable peerTable;
    juce::Label emptyListLabel;

private:
    // Handlers of the controls.
    void rename();
    void joinOrLeave();
    void swapSavedSettings(const juce::String& newRoom);
    void setMonitorDelay(double ms);
    void applySuggestedMonitorDelay();
    void chooseClockRole();
    void commitBuffer();
    void commitLatency();
    void commitMidiBuffer();

    void bindPeerTable();

    // Text of each numeric field when it last took or showed a value, so a focus loss with
    // nothing typed does not act.
    juce::String bufferShown, latencyShown, monitorDelayShown, midiBufferShown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuorvantaEditor)
};
