#pragma once

// A numeric text field whose value can also be dragged with the mouse.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quorvanta::scrub
{

class TextEditor : public juce::TextEditor
{
public:
    TextEditor() = default;
    ~TextEditor() override = default;

    void mouseDown(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;

    std::function<void(double)> onScrub;
    double minimum = 0.0;

private:
    juce::Point<int> lastPos;
    bool scrubbed = false;
    double scrubValue = 0.0;
};

} // namespace quorvanta::scrub
