/*
 * A clickable pill whose isAuto flag flips on each completed click. onChange receives the new
 * value, and the hovered and pressed flags only steer painting.
 */
#pragma once

// An "auto"/"man" switch that reports the new state.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class AutoManPill : public juce::Component, public juce::SettableTooltipClient
{
public:
    AutoManPill() = default;
    ~AutoManPill() override = default;

    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

    std::function<void(bool)> onChange;
    bool isAuto = true;
    bool hovered = false;
    bool pressed = false;
};
