/*
 * Gives the framework's V4 look the theme's colours and redraws buttons, toggles, text editors,
 * combo boxes and horizontal sliders with theme fills and outlines. The constructor sets colour
 * ids once, and the draw overrides then read state such as enabled, focused, toggled, hovered and
 * pressed to pick a colour. Text buttons carrying the action property take a separate path: the
 * theme's drawAction paints their body, and this class draws their text. Labels, popups and combo
 * boxes all take their fonts from the theme's ui typeface.
 */
#include "QuorvantaLookAndFeel.h"

#include "QuorvantaTheme.h"

#include <algorithm>

namespace theme = quorvanta::theme;

namespace
{
// Text colour of an action button that is not pressed; pressed text is drawn black.
const juce::Colour actionText{0xFF1A1A20u};

// Turns a 0–255 value into a byte so that withAlpha takes its byte overload rather than its 0–1
// float one.
juce::uint8 alpha(int a)
{
    return static_cast<juce::uint8>(a);
}
} // namespace

QuorvantaLookAndFeel::QuorvantaLookAndFeel()
{
    setColour(juce::ResizableWindow::backgroundColourId, theme::bg);
    setColour(juce::Label::textColourId, theme::text);
    setColour(juce::TextButton::buttonColourId, theme::control);
    setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    setColour(juce::TextButton::textColourOffId, theme::text);
    setColour(juce::ComboBox::backgroundColourId, theme::control);
    setColour(juce::ComboBox::textColourId, theme::text);
    setColour(juce::ComboBox::outlineColourId, theme::controlEdge);
    setColour(juce::ComboBox::arrowColourId, theme::accent);
    setColour(juce::PopupMenu::backgroundColourId, theme::panel);
    setColour(juce::PopupMenu::textColourId, theme::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, theme::accentDim);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
    setColour(juce::TextEditor::backgroundColourId, theme::control);
    setColour(juce::TextEditor::textColourId, theme::text);
    setColour(juce::TextEditor::outlineColourId, theme::controlEdge);
    setColour(juce::TextEditor::focusedOutlineColourId, theme::accent);
    setColour(juce::TextEditor::highlightColourId, theme::accentDim);
    setColour(juce::CaretComponent::caretColourId, theme::accent);
    setColour(juce::ToggleButton::textColourId, theme::text);
    setColour(juce::ToggleButton::tickColourId, theme::accent);
    setColour(juce::Slider::thumbColourId, theme::accent);
    setColour(juce::Slider::trackColourId, theme::accent);
    setColour(juce::Slider::backgroundColourId, theme::control);
    setColour(juce::Slider::textBoxTextColourId, theme::text);
    setColour(juce::Slider::textBoxBackgroundColourId, theme::control);
    setColour(juce::Slider::textBoxOutlineColourId, theme::controlEdge);
    setColour(juce::ScrollBar::thumbColourId, theme::controlEdge);
}

bool QuorvantaLookAndFeel::isActionButton(const juce::Component& c)
{
    // A component without the property yields a void var, which converts to false, so unmarked
    // buttons are drawn as plain ones.
    return static_cast<bool>(c.getProperties()[actionProperty]);
}

void QuorvantaLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                bool highlighted, bool down)
{
    if (isActionButton(button))
    {
        // The label is passed empty so only the body is painted here; drawButtonText draws the
        // text. The early return skips the plain fill and outline.
        theme::drawAction(g, button.getLocalBounds(), {}, highlighted, down);
        return;
    }

    const bool on = button.getToggleState();
    // A pressed or toggled-on button gets the dim accent fill. For the outline, pressed or on
    // comes first, then hover, then the plain edge.
    const juce::Colour fill = (down || on) ? theme::accentDim : theme::control;
    juce::Colour outline = theme::controlEdge;
    if (down || on)
        outline = theme::accent;
    else if (highlighted)
        outline = theme::accent.withAlpha(alpha(0xBF));

    // The half-pixel inset puts the 1px stroke on pixel centres, and max keeps a button of zero
    // size from getting a negative width. For example, a 20px-tall button gives a rectangle 19
    // high, from 0.5 to 19.5.
    const juce::Rectangle<float> r(0.5f, 0.5f, static_cast<float>(std::max(button.getWidth() - 1, 0)),
                                   static_cast<float>(std::max(button.getHeight() - 1, 0)));
    g.setColour(fill);
    g.fillRoundedRectangle(r, 3.0f);
    g.setColour(outline);
    g.drawRoundedRectangle(r, 3.0f, 1.0f);
}

juce::Font QuorvantaLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    // The font is 0.6 of the button height, capped at 14: a 20px button gets 12, and a 30px button
    // gets 14 instead of 18.
    return theme::ui(std::min(static_cast<float>(buttonHeight) * 0.6f, 14.0f));
}

void QuorvantaLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    if (!isActionButton(button))
    {
        // Plain buttons keep the V4 text drawing, which uses the text colours set in the
        // constructor.
        LookAndFeel_V4::drawButtonText(g, button, highlighted, down);
        return;
    }
    g.setColour(down ? juce::Colours::black : actionText);
    g.setFont(getTextButtonFont(button, button.getHeight()));
    // Pressed text drops 1px to match drawAction's 1px shift of the body. The last argument is
    // false, so long text is not shortened with an ellipsis.
    g.drawText(button.getButtonText(), juce::Rectangle<int>(0, down ? 1 : 0, button.getWidth(), button.getHeight()),
               juce::Justification::centred, false);
}

void QuorvantaLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const float h = static_cast<float>(button.getHeight());
    // The box side is the height minus 2, capped at 15, and is centred vertically: a 24px toggle
    // gives s=15 and top=4.5, and a 12px one gives s=10 and top=1.
    const float s = std::min(h - 2.0f, 15.0f);
    const float top = (h - s) * 0.5f;
    const juce::Rectangle<float> box(0.5f, top, s, s);
    const bool on = button.getToggleState();

    g.setColour(theme::control);
    g.fillRoundedRectangle(box, 2.5f);
    juce::Colour edge = theme::controlEdge;
    if (on)
        edge = theme::accent;
    else if (highlighted)
        edge = theme::accent.withAlpha(alpha(0xB2));
    g.setColour(edge);
    g.drawRoundedRectangle(box, 2.5f, 1.0f);

    if (on)
    {
        // When on, a translucent glow is drawn first and then a solid core. With s=15, the glow is
        // reduced by 2.7 and then grown by 1.5, giving a side of 12.6, and the core is reduced by
        // 4.2, giving a side of 6.6.
        g.setColour(theme::accent.withAlpha(alpha(0x59)));
        g.fillRoundedRectangle(box.reduced(s * 0.18f).expanded(1.5f), 2.0f);
        g.setColour(theme::accent);
        g.fillRoundedRectangle(box.reduced(s * 0.28f), 1.5f);
    }

    // A disabled toggle uses the faint text colour whatever its textColourId is.
    g.setColour(button.isEnabled() ? button.findColour(juce::ToggleButton::textColourId) : theme::textFaint);
    g.setFont(theme::ui(13.0f));
    // The label starts 7px right of the box, at x=22 when s=15, and the final true shortens text
    // that does not fit with an ellipsis.
    const int textX = static_cast<int>(s) + 7;
    g.drawText(button.getButtonText(), juce::Rectangle<int>(textX, 0, button.getWidth() - textX, button.getHeight()),
               juce::Justification::centredLeft, true);
}

void QuorvantaLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                                    juce::TextEditor& editor)
{
    g.setColour(editor.isEnabled() ? theme::control : theme::control.withAlpha(alpha(0x73)));
    g.fillRoundedRectangle(juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)),
                           3.0f);
}

void QuorvantaLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    juce::Colour colour = theme::controlEdge;
    // Disabled comes before focus. Passing true counts focus held by a child of the editor as
    // well.
    if (!editor.isEnabled())
        colour = theme::controlEdge.withAlpha(alpha(0x66));
    else if (editor.hasKeyboardFocus(true))
        colour = theme::accent;
    g.setColour(colour);
    g.drawRoundedRectangle(
        juce::Rectangle<float>(0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f), 3.0f,
        1.0f);
}

juce::Font QuorvantaLookAndFeel::getPopupMenuFont()
{
    return theme::ui(13.0f);
}

// The button geometry arguments are ignored; the whole box is painted, with a down-pointing
// chevron 13px in from the right edge.
void QuorvantaLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                        juce::ComboBox& box)
{
    const bool enabled = box.isEnabled();
    const juce::Rectangle<float> r(0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f);
    g.setColour(enabled ? theme::control : theme::control.withAlpha(alpha(0x73)));
    g.fillRoundedRectangle(r, 3.0f);
    g.setColour(enabled ? theme::controlEdge : theme::controlEdge.withAlpha(alpha(0x66)));
    g.drawRoundedRectangle(r, 3.0f, 1.0f);

    const float cx = static_cast<float>(width - 13);
    const float cy = static_cast<float>(height) * 0.5f;
    juce::Path chevron;
    chevron.startNewSubPath(cx - 3.4f, cy - 1.8700001f);
    chevron.lineTo(cx, cy + 2.0400002f);
    chevron.lineTo(cx + 3.4f, cy - 1.8700001f);
    g.setColour(enabled ? theme::accent : theme::textFaint);
    g.strokePath(chevron, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font QuorvantaLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return theme::ui(13.0f);
}

juce::Font QuorvantaLookAndFeel::getLabelFont(juce::Label& label)
{
    // Keeps each label's own height but replaces its typeface with the theme's, so any other style
    // set on the label's font is not carried over.
    return theme::ui(label.getFont().getHeight());
}

// The style and the min/max positions are ignored, so every linear slider is drawn as a horizontal
// single-value track. sliderPos is the x pixel of the thumb.
void QuorvantaLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                            float, float, juce::Slider::SliderStyle, juce::Slider& slider)
{
    const bool enabled = slider.isEnabled();
    const float fx = static_cast<float>(x);
    const float fw = static_cast<float>(width);
    const float cy = static_cast<float>(y) + static_cast<float>(height) * 0.5f;

    g.setColour(theme::control);
    g.fillRoundedRectangle(juce::Rectangle<float>(fx, cy - 2.0f, fw, 4.0f), 2.0f);
    g.setColour(theme::controlEdge);
    g.drawRoundedRectangle(juce::Rectangle<float>(fx + 0.5f, cy - 1.5f, std::max(fw - 1.0f, 0.0f), 3.0f), 2.0f, 1.0f);

    // The filled part runs from the track start to the thumb and is skipped when the thumb sits at
    // or left of x.
    if (sliderPos - fx > 0.0f)
    {
        g.setColour(theme::fader.withAlpha(alpha(enabled ? 0xE6 : 0x66)));
        g.fillRoundedRectangle(juce::Rectangle<float>(fx, cy - 2.0f, sliderPos - fx, 4.0f), 2.0f);
    }

    // A 13px translucent halo and an 8.5px core, both centred on the thumb position at the track's
    // mid-height.
    g.setColour(theme::fader.withAlpha(alpha(0x4C)));
    g.fillEllipse(sliderPos - 6.5f, cy - 6.5f, 13.0f, 13.0f);
    g.setColour(enabled ? theme::fader : theme::textFaint);
    g.fillEllipse(sliderPos - 4.25f, cy - 4.25f, 8.5f, 8.5f);
}
