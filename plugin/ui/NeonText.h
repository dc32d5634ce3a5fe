#pragma once

// The room name as glowing neon text; the glow is rendered once into a cached image.

#include <juce_gui_basics/juce_gui_basics.h>

class NeonText : public juce::Component
{
public:
    NeonText() = default;
    ~NeonText() override = default;

    void setText(const juce::String& newText);
    void setFontHeight(float height);
    void setJustification(juce::Justification newJustification);
    void setGlowIntensity(float intensity);

    const juce::String& getText() const { return text; }
    const juce::Image& getGlowImage() const { return glowImage; }

    void paint(juce::Graphics&) override;
    void resized() override;

    // Side of the square blur kernel for a sigma.
    static int kernelSize(float sigma);

private:
    void rebuild();
    juce::Font textFont() const;
    juce::Rectangle<int> textBox() const;

    juce::String text;
    juce::Image glowImage;
    float fontHeight = 22.0f;
    float glowIntensity = 1.0f;
    juce::Justification justification = juce::Justification::centredLeft;
};
