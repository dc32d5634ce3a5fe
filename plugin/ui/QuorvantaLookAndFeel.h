#pragma once

// The framework's V4 look with the theme's colours, and the theme's drawing of buttons,
// toggles, text editors, combo boxes, labels and horizontal sliders.

#include <juce_gui_basics/juce_gui_basics.h>

class QuorvantaLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Property that marks a text button as a light grey action button.
    static constexpr const char* actionProperty = "quorvantaAction";

    QuorvantaLookAndFeel();
    ~QuorvantaLookAndFeel() override = default;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox(juce::Graphics&, int width, int height, bool buttonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    juce::Font getLabelFont(juce::Label&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;

    static bool isActionButton(const juce::Component&);
};
