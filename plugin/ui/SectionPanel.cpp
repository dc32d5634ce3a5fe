/*
 * Paints a section's rounded, outlined background with its title in capitals and a short accent
 * underline beneath it.
 */
#include "SectionPanel.h"

#include "QuorvantaTheme.h"

#include <algorithm>

void SectionPanel::paint(juce::Graphics& g)
{
    namespace theme = quorvanta::theme;
    const int w = getWidth();
    const int h = getHeight();
    // The half-pixel inset puts the 1-pixel outline on pixel centres; std::max keeps the rectangle
    // from going negative on a component narrower or shorter than one pixel.
    const juce::Rectangle<float> r(0.5f, 0.5f, static_cast<float>(std::max(w - 1, 0)),
                                   static_cast<float>(std::max(h - 1, 0)));
    g.setColour(theme::panel);
    g.fillRoundedRectangle(r, 5.0f);
    g.setColour(theme::panelEdge);
    g.drawRoundedRectangle(r, 5.0f, 1.0f);

    const juce::String upper = title.toUpperCase();
    const juce::Font font = theme::ui(11.5f);
    g.setColour(theme::textDim);
    g.setFont(font);
    // The title sits in a 22-pixel strip along the top, inset 10 pixels at each side.
    g.drawText(upper, juce::Rectangle<int>(10, 0, std::max(w - 20, 0), 22), juce::Justification::centredLeft, false);

    // The underline follows the title's width but is never shorter than 18 pixels, so an empty
    // title still shows a mark.
    const int underline = std::max(juce::roundToInt(font.getStringWidthFloat(upper)), 18);
    g.setColour(theme::accent.withAlpha(static_cast<juce::uint8>(0x8C)));
    g.fillRect(10, 18, underline, 1);
}
