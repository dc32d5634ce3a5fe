#pragma once

// A round four-state status lamp: 0 idle, 1 busy, 2 in room, 3 error.

#include <juce_gui_basics/juce_gui_basics.h>

class StatusLed : public juce::Component
{
public:
    StatusLed() = default;
    ~StatusLed() override = default;

    void paint(juce::Graphics&) override;

    int state = 0;
};
