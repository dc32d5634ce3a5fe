#pragma once

// Drag-to-change, shared by the scrub fields and the peer table's cells: the larger of the
// two mouse movements counts, up and right positive.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace quorvanta::scrub
{

// The step in pixels from `last` to `now`; moves `last` along the axis that counted.
// On a perfect diagonal the vertical distance counts and `last` stays.
inline double dragStep(juce::Point<int>& last, juce::Point<int> now)
{
    const int dx = now.x - last.x;
    const int dy = last.y - now.y;
    if (std::abs(dy) > std::abs(dx))
    {
        last.y = now.y;
        return dy;
    }
    if (std::abs(dx) > std::abs(dy))
    {
        last.x = now.x;
        return dx;
    }
    return dy;
}

// Value per pixel: Shift coarse, Alt fine.
inline double dragScale(const juce::ModifierKeys& mods)
{
    if (mods.isShiftDown())
        return 1.0;
    if (mods.isAltDown())
        return 0.01;
    return 0.1;
}

} // namespace quorvanta::scrub
