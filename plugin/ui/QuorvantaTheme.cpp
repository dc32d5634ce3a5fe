/*
 * Builds the theme's fonts from embedded font data and paints the widgets that several components
 * share: the grey action button and the auto/man pill, along with the colours of a hovered or
 * pressed toggle. Each typeface is created once, in a function-local static, and each call then
 * returns a font at the height asked for. The painters pick fill, edge and text colours from the
 * pressed and highlighted flags, with pressed taking priority, and draw a rounded shape inset by
 * half a pixel.
 */
#include "QuorvantaTheme.h"

#include "BinaryData.h"

#include <algorithm>

namespace quorvanta::theme
{
namespace
{
// actionText is the label colour of an action button that is not pressed; manualFill is the pill
// body in manual mode.
const juce::Colour actionText{0xFF1A1A20u};
const juce::Colour manualFill{0xFF202028u};
} // namespace

// No FontOptions in this framework version: the font is made from the typeface and given its height.
juce::Font ui(float height)
{
    // The static is initialised on the first call only, and C++ makes that initialisation
    // thread-safe; later calls reuse the same typeface.
    static const juce::Typeface::Ptr tf = juce::Typeface::createSystemTypefaceFor(
        BinaryData::ChakraPetchRegular_ttf, static_cast<size_t>(BinaryData::ChakraPetchRegular_ttfSize));
    return juce::Font(tf).withHeight(height);
}

juce::Font uiBold(float height)
{
    static const juce::Typeface::Ptr tf = juce::Typeface::createSystemTypefaceFor(
        BinaryData::ChakraPetchSemiBold_ttf, static_cast<size_t>(BinaryData::ChakraPetchSemiBold_ttfSize));
    return juce::Font(tf).withHeight(height);
}

juce::Font neon(float height)
{
    static const juce::Typeface::Ptr tf = juce::Typeface::createSystemTypefaceFor(
        BinaryData::MonotonRegular_ttf, static_cast<size_t>(BinaryData::MonotonRegular_ttfSize));
    return juce::Font(tf).withHeight(height);
}

void drawAction(juce::Graphics& g, juce::Rectangle<int> bounds, const juce::String& label, bool highlighted,
                bool down)
{
    // There are three colour states, and a pressed button takes its colours even while hovered.
    juce::Colour fill{0xFFC9C9CFu};
    juce::Colour edge{0xFF9A9AA2u};
    if (down)
    {
        fill = juce::Colour{0xFFAEAEB6u};
        edge = juce::Colour{0xFF86868Eu};
    }
    else if (highlighted)
    {
        fill = juce::Colour{0xFFDCDCE2u};
        edge = juce::Colour{0xFFB5B5BEu};
    }

    // A pressed button moves down 1px, and its label is translated by the same amount.
    const float shift = down ? 1.0f : 0.0f;
    const juce::Rectangle<float> r(static_cast<float>(bounds.getX()) + 0.5f,
                                   static_cast<float>(bounds.getY()) + 0.5f + shift,
                                   static_cast<float>(std::max(bounds.getWidth() - 1, 0)),
                                   static_cast<float>(std::max(bounds.getHeight() - 1, 0)));
    g.setColour(fill);
    g.fillRoundedRectangle(r, 3.0f);
    g.setColour(edge);
    g.drawRoundedRectangle(r, 3.0f, 1.0f);

    // With an empty label only the body is drawn; the look and feel relies on this for action text
    // buttons.
    if (label.isNotEmpty())
    {
        g.setColour(down ? juce::Colours::black : actionText);
        g.setFont(ui(11.0f));
        g.drawText(label, bounds.translated(0, down ? 1 : 0), juce::Justification::centred, false);
    }
}

void drawAutoMan(juce::Graphics& g, juce::Rectangle<int> bounds, bool isAuto, bool highlighted, bool down)
{
    // Hovering and pressing both brighten the pill, and pressing brightens it more (0.3 against
    // 0.14).
    const bool active = highlighted || down;
    const float fillBoost = down ? 0.3f : 0.14f;
    juce::Colour fill;
    juce::Colour outline;
    if (isAuto)
    {
        fill = (active ? accent.brighter(fillBoost) : accent).withAlpha(static_cast<juce::uint8>(0x2E));
        outline = (active ? accent.brighter(0.45f) : accent).withAlpha(static_cast<juce::uint8>(0x99));
    }
    else
    {
        fill = active ? manualFill.brighter(fillBoost) : manualFill;
        outline = active ? controlEdge.brighter(0.45f) : controlEdge;
    }

    const int x = bounds.getX();
    const int y = bounds.getY();
    const int w = bounds.getWidth();
    // The pill is 4px shorter than its bounds and starts 2.5px down, so it is centred, and a
    // corner of half its height rounds the ends fully. For example, bounds 22 high give ph=18, a
    // 17-high body and a corner of 9.
    const int ph = std::max(bounds.getHeight() - 4, 0);
    const juce::Rectangle<float> r(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 2.5f,
                                   static_cast<float>(std::max(std::max(w, 0) - 1, 0)),
                                   static_cast<float>(std::max(ph - 1, 0)));
    const float corner = static_cast<float>(ph) / 2.0f;
    g.setColour(fill);
    g.fillRoundedRectangle(r, corner);
    g.setColour(outline);
    g.drawRoundedRectangle(r, corner, 1.0f);

    if (isAuto)
        g.setColour(accent.brighter(active ? 0.55f : 0.35f));
    else
        g.setColour(active ? text : textDim);
    g.setFont(ui(11.5f));
    g.drawText(isAuto ? "auto" : "man", bounds, juce::Justification::centred, false);
}

ToggleStyle toggleStyle(juce::Colour fill, juce::Colour edge, int height, bool highlighted, bool down)
{
    // The radius is half the height, so a 20px-high pill gets a radius of 10. Hovering or pressing
    // brightens the fill by 0.14 or 0.3 and the edge by 0.45.
    ToggleStyle style{fill, edge, static_cast<float>(height) * 0.5f};
    if (down || highlighted)
    {
        style.fill = fill.brighter(down ? 0.3f : 0.14f);
        style.edge = edge.brighter(0.45f);
    }
    return style;
}

} // namespace quorvanta::theme
