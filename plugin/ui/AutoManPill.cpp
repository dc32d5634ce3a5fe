/*
 * Tracks hover and press only for drawing. isAuto flips when a press is released inside the pill,
 * and the new state is reported through onChange.
 */
#include "AutoManPill.h"

#include "QuorvantaTheme.h"

void AutoManPill::mouseEnter(const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

void AutoManPill::mouseExit(const juce::MouseEvent&)
{
    hovered = false;
    pressed = false;
    repaint();
}

void AutoManPill::mouseDown(const juce::MouseEvent&)
{
    pressed = true;
    repaint();
}

void AutoManPill::mouseUp(const juce::MouseEvent& e)
{
    pressed = false;
    repaint();
    const auto p = e.getPosition();
    // A release outside the bounds cancels the toggle, though the pressed look is still cleared.
    if (p.x < 0 || p.y < 0 || p.x >= getWidth() || p.y >= getHeight())
        return;
    isAuto = !isAuto;
    repaint();
    if (onChange)
        onChange(isAuto);
}

void AutoManPill::paint(juce::Graphics& g)
{
    quorvanta::theme::drawAutoMan(g, getLocalBounds(), isAuto, hovered, pressed);
}
