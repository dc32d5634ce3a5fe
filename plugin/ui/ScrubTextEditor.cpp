/*
 * Lets a numeric text field be changed by dragging on it. mouseDown records the press point and
 * parses the current text as the start value. mouseDrag turns the movement into a scaled step,
 * rewrites the text and reports the new value through onScrub. mouseUp ends a scrub by dropping
 * keyboard focus.
 */
#include "ScrubTextEditor.h"

#include "DragStep.h"

#include <algorithm>

namespace quorvanta::scrub
{

void TextEditor::mouseDown(const juce::MouseEvent& e)
{
    lastPos = e.getPosition();
    scrubbed = false;
    scrubValue = getText().getDoubleValue();
    juce::TextEditor::mouseDown(e);
}

void TextEditor::mouseDrag(const juce::MouseEvent& e)
{
    const double step = dragStep(lastPos, e.getPosition());
    // A drag that yields no step goes to the base editor, so it can select text, but only until
    // the first step of this press has been taken.
    if (step == 0.0)
    {
        if (!scrubbed)
            juce::TextEditor::mouseDrag(e);
        return;
    }
    scrubbed = true;
    // The value is clamped below at minimum and has no upper bound; the text is written with two
    // decimals and without a change message.
    scrubValue = std::max(minimum, scrubValue + step * dragScale(e.mods));
    setText(juce::String(scrubValue, 2), false);
    if (onScrub)
        onScrub(scrubValue);
}

void TextEditor::mouseUp(const juce::MouseEvent& e)
{
    // Losing the focus runs the field's focus-lost handler with the scrubbed text.
    if (scrubbed)
        giveAwayKeyboardFocus();
    else
        juce::TextEditor::mouseUp(e);
}

} // namespace quorvanta::scrub
