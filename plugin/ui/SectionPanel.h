#pragma once

// The rounded, titled background of one section of the window.

#include <juce_gui_basics/juce_gui_basics.h>

class SectionPanel : public juce::Component
{
public:
    explicit SectionPanel(const juce::String& panelTitle = {}) : title(panelTitle) {}
    ~SectionPanel() override = default;

    void paint(juce::Graphics&) override;

    juce::String title;
};
