#pragma once

// The interface's one dark look: colours, fonts and the painters that the look and feel,
// the widgets and the peer table share.

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvanta::theme
{

const juce::Colour bg{0xFF0A0A0Eu};
const juce::Colour panel{0xFF14141Bu};
const juce::Colour panelEdge{0xFF26262Fu};
const juce::Colour control{0xFF1D1D26u};
const juce::Colour controlEdge{0xFF3A3A46u};
const juce::Colour text{0xFFE8E8EEu};
const juce::Colour textDim{0xFF8A8A99u};
const juce::Colour textFaint{0xFF5A5A68u};
const juce::Colour accent{0xFFFF1177u};
const juce::Colour accentDim{0xFFC21F55u};
const juce::Colour fader{0xFF7FE9E0u};
const juce::Colour warn{0xFFFFC400u};
const juce::Colour ok{0xFF33CC66u};
const juce::Colour bad{0xFFCC3333u};

// Chakra Petch Regular, Chakra Petch SemiBold and Monoton at a height in pixels.
juce::Font ui(float height);
juce::Font uiBold(float height);
juce::Font neon(float height);

// A light grey rounded action button; text may be empty.
void drawAction(juce::Graphics& g, juce::Rectangle<int> bounds, const juce::String& text, bool highlighted,
                bool down);

// The "auto"/"man" pill.
void drawAutoMan(juce::Graphics& g, juce::Rectangle<int> bounds, bool isAuto, bool highlighted, bool down);

struct ToggleStyle
{
    juce::Colour fill;
    juce::Colour edge;
    float radius = 0.0f;
};

// Colours of a hovered or pressed pill or toggle, and its corner radius.
ToggleStyle toggleStyle(juce::Colour fill, juce::Colour edge, int height, bool highlighted, bool down);

} // namespace quorvanta::theme
