/*
 * Paints a round lamp whose colour follows state: a solid core, two translucent halos around it
 * and a white highlight toward the top left.
 */
#include "StatusLed.h"

#include "QuorvantaTheme.h"

#include <algorithm>

void StatusLed::paint(juce::Graphics& g)
{
    namespace theme = quorvanta::theme;
    juce::Colour colour = theme::textFaint;
    // Any state other than 1, 2 or 3 is drawn in the faint idle colour.
    if (state == 1)
        colour = theme::warn;
    else if (state == 2)
        colour = theme::accent;
    else if (state == 3)
        colour = theme::bad;

    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    // The core is 42% of the smaller side. On a 20×20 lamp d is 8.4, and the outer halo grows each
    // edge by 0.55·d, giving 2.1·d = 17.64 pixels across, which stays inside the lamp.
    const float d = std::min(w, h) * 0.42f;
    const juce::Rectangle<float> core(w / 2.0f - d / 2.0f, h / 2.0f - d / 2.0f, d, d);

    g.setColour(colour.withAlpha(static_cast<juce::uint8>(0x47)));
    g.fillEllipse(core.expanded(0.55f * d));
    g.setColour(colour.withAlpha(static_cast<juce::uint8>(0x73)));
    g.fillEllipse(core.expanded(0.25f * d));
    g.setColour(colour);
    g.fillEllipse(core);
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x59)));
    g.fillEllipse(core.getX() + 0.16f * d, core.getY() + 0.16f * d, 0.42f * d, 0.42f * d);
}
