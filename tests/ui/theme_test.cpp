// The theme's painters and the look and feel, painted into images and read back by pixel.

#include "QuorvantaLookAndFeel.h"
#include "QuorvantaTheme.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

namespace theme = quorvanta::theme;
using guitest::paintInto;
using guitest::pixelIs;

namespace
{
// Has no members of its own; the lookAndFeel the tests use unqualified comes from GuiTest.
class Theme : public guitest::GuiTest
{
};

// Opaque backdrop painted under the test images, so a pixel showing it means nothing was drawn
// there.
const juce::Colour backdrop{0xFF000000u};

// Darkest pixel of an area: the core of text drawn in a dark ink.
juce::Colour darkest(const juce::Image& image, juce::Rectangle<int> area)
{
    // Starts at white so any darker pixel replaces it; an empty or all-white area returns white,
    // and among equally dark pixels the first found is kept.
    juce::Colour best = juce::Colours::white;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            if (c.getBrightness() < best.getBrightness())
                best = c;
        }
    return best;
}
} // namespace

TEST_F(Theme, FontsAreTheEmbeddedFamiliesAtPixelHeights)
{
    struct Case
    {
        juce::Font font;
        const char* family;
        const char* style;
        float height;
    } cases[] = {
        {theme::ui(13.0f), "Chakra Petch", "Regular", 13.0f},
        {theme::uiBold(30.0f), "Chakra Petch", "SemiBold", 30.0f},
        {theme::neon(46.0f), "Monoton", "Regular", 46.0f},
    };
    for (const auto& c : cases)
    {
        // Family, style and height are each checked against the embedded face the helper is
        // expected to pick.
        EXPECT_EQ(c.font.getTypefaceName(), c.family);
        EXPECT_EQ(c.font.getTypefaceStyle(), c.style);
        EXPECT_FLOAT_EQ(c.font.getHeight(), c.height);
        // A non-zero width for a sample string shows the face actually measures glyphs rather than
        // being an empty typeface.
        EXPECT_GT(c.font.getStringWidthFloat("QUORVANTA"), 0.0f);
    }
}

TEST_F(Theme, ToggleStyleBrightensHoverAndPress)
{
    // The resting case expects this same fill back, so only hover and press change it.
    const juce::Colour fill{0xFF202028u};
    struct Case
    {
        bool highlighted, down;
        juce::uint32 fill, edge;
    } cases[] = {
        {false, false, 0xFF202028u, 0xFF3A3A46u},
        {true, false, 0xFF3B3B42u, 0xFF77777Fu},
        {false, true, 0xFF535359u, 0xFF77777Fu},
        {true, true, 0xFF535359u, 0xFF77777Fu},
    };
    // The press rows are identical with or without hover, so pressed wins over highlighted; the
    // hover rows brighten both fill and edge.
    for (const auto& c : cases)
    {
        const auto style = theme::toggleStyle(fill, theme::controlEdge, 16, c.highlighted, c.down);
        EXPECT_EQ(style.fill, juce::Colour(c.fill)) << c.highlighted << c.down;
        EXPECT_EQ(style.edge, juce::Colour(c.edge)) << c.highlighted << c.down;
        // The 16 passed in yields a radius of 8 in all four states.
        EXPECT_FLOAT_EQ(style.radius, 8.0f);
    }
}

TEST_F(Theme, LookAndFeelSetsTheFrameworkColourIds)
{
    const struct
    {
        int id;
        juce::Colour colour;
    } cases[] = {
        {0x1005700, theme::bg},        {0x1000281, theme::text},       {0x1000100, theme::control},
        {0x1000103, juce::Colours::white}, {0x1000102, theme::text},   {0x1000B00, theme::control},
        {0x1000A00, theme::text},      {0x1000C00, theme::controlEdge}, {0x1000E00, theme::accent},
        {0x1000700, theme::panel},     {0x1000600, theme::text},       {0x1000900, theme::accentDim},
        {0x1000800, juce::Colours::white}, {0x1000200, theme::control}, {0x1000201, theme::text},
        {0x1000205, theme::controlEdge}, {0x1000206, theme::accent},   {0x1000202, theme::accentDim},
        {0x1000204, theme::accent},    {0x1006501, theme::text},       {0x1006502, theme::accent},
        {0x1001300, theme::accent},    {0x1001310, theme::accent},     {0x1001200, theme::control},
        {0x1001400, theme::text},      {0x1001500, theme::control},    {0x1001700, theme::controlEdge},
        {0x1000400, theme::controlEdge},
    };
    // Each raw id must resolve to the theme colour the look and feel set; on failure the id is
    // printed in hex.
    for (const auto& c : cases)
        EXPECT_EQ(lookAndFeel.findColour(c.id), c.colour) << std::hex << c.id;
    // These two checks tie raw ids in the table to the framework's named constants.
    EXPECT_EQ(juce::ResizableWindow::backgroundColourId, 0x1005700);
    EXPECT_EQ(juce::ScrollBar::thumbColourId, 0x1000400);
}

TEST_F(Theme, ActionButtonStates)
{
    struct Case
    {
        const char* name;
        bool highlighted, down;
        juce::uint32 fill, edge;
    } cases[] = {
        {"normal", false, false, 0xFFC9C9CFu, 0xFF9A9AA2u},
        {"hover", true, false, 0xFFDCDCE2u, 0xFFB5B5BEu},
        {"pressed", false, true, 0xFFAEAEB6u, 0xFF86868Eu},
        {"pressed-hover", true, true, 0xFFAEAEB6u, 0xFF86868Eu},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Painted with an empty label first, so the shape's own pixels can be read without text
        // over them.
        const auto empty = paintInto(60, 20, [&](juce::Graphics& g) {
            theme::drawAction(g, {0, 0, 60, 20}, {}, c.highlighted, c.down);
        }, backdrop);
        // A pressed button is drawn one pixel lower, so its top edge moves from row 0 to row 1.
        const int top = c.down ? 1 : 0;
        EXPECT_TRUE(pixelIs(empty, 30, 10, juce::Colour(c.fill)));
        EXPECT_TRUE(pixelIs(empty, 0, 10, juce::Colour(c.edge)));
        EXPECT_TRUE(pixelIs(empty, 30, top, juce::Colour(c.edge)));
        if (c.down)
        {
            // With the shape moved down, row 0 keeps the backdrop.
            EXPECT_TRUE(pixelIs(empty, 30, 0, backdrop)) << "pressed moves the shape down";
        }

        const auto labelled = paintInto(60, 20, [&](juce::Graphics& g) {
            theme::drawAction(g, {0, 0, 60, 20}, "GO", c.highlighted, c.down);
        }, backdrop);
        guitest::saveScreenshot(labelled, juce::String("action-") + c.name);
        // The search area is inset from the edges so the outline is not mistaken for label ink; 70
        // is the colour tolerance.
        const auto ink = guitest::inkBounds(labelled, {2, 2, 56, 17}, juce::Colour(0xFF1A1A20u), 70);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_NEAR(ink.getCentreX(), 30, 2);
        // The label centre follows the same one-pixel shift as the shape when pressed.
        EXPECT_NEAR(ink.getCentreY(), 10 + top, 2);
        // Small glyphs cover no pixel fully: the darkest pixel is the text colour blended into
        // the fill, so every channel must fit one coverage of that colour.
        const auto core = darkest(labelled, ink);
        const juce::Colour fill(c.fill);
        // Pressed action buttons draw their text in black; otherwise in the darker grey used for
        // the ink search.
        const auto text = c.down ? juce::Colours::black : juce::Colour(0xFF1A1A20u);
        // Coverage is how far the red channel moved from fill towards text; e.g. normal fill red
        // 201, text red 26 and a core red of 113 give 88 / 175 = 0.50.
        const float coverage = static_cast<float>(fill.getRed() - core.getRed())
                               / static_cast<float>(fill.getRed() - text.getRed());
        // Requiring more than half coverage ensures the core is mostly text and not an edge pixel.
        EXPECT_GT(coverage, 0.5f);
        // Green and blue must then agree with the same blend, within 2, which shows the core
        // really is the text colour mixed into the fill.
        EXPECT_TRUE(guitest::near(core, fill.interpolatedWith(text, coverage), 2)) << core.toDisplayString(true);
    }
}

TEST_F(Theme, AutoManPillColoursPerState)
{
    // Fill of the resting auto pill: the accent at alpha 0x2E.
    const auto auto0 = theme::accent.withAlpha(static_cast<juce::uint8>(0x2E));
    struct Case
    {
        const char* name;
        bool isAuto, highlighted, down;
        juce::Colour fill, outline, label;
    } cases[] = {
        {"auto", true, false, false, auto0, theme::accent.withAlpha(static_cast<juce::uint8>(0x99)),
         theme::accent.brighter(0.35f)},
        {"auto-hover", true, true, false, theme::accent.brighter(0.14f).withAlpha(static_cast<juce::uint8>(0x2E)),
         theme::accent.brighter(0.45f).withAlpha(static_cast<juce::uint8>(0x99)), theme::accent.brighter(0.55f)},
        {"auto-pressed", true, false, true, theme::accent.brighter(0.3f).withAlpha(static_cast<juce::uint8>(0x2E)),
         theme::accent.brighter(0.45f).withAlpha(static_cast<juce::uint8>(0x99)), theme::accent.brighter(0.55f)},
        {"man", false, false, false, juce::Colour(0xFF202028u), theme::controlEdge, theme::textDim},
        {"man-hover", false, true, false, juce::Colour(0xFF3B3B42u), juce::Colour(0xFF77777Fu), theme::text},
        {"man-pressed", false, false, true, juce::Colour(0xFF535359u), juce::Colour(0xFF77777Fu), theme::text},
    };
    // Auto states tint the accent brighter on hover and press, while manual states reuse the
    // toggle style fills and edges checked earlier.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto image = paintInto(40, 16, [&](juce::Graphics& g) {
            theme::drawAutoMan(g, {0, 0, 40, 16}, c.isAuto, c.highlighted, c.down);
        }, theme::panel);
        guitest::saveScreenshot(image, juce::String("automan-") + c.name);
        // ph = 12: the pill runs y 2.5..13.5; its straight top edge covers row 2, over the
        // half of that row the fill covers.
        const auto edgeRow = guitest::over(guitest::over(theme::panel, c.fill.withMultipliedAlpha(0.5f)), c.outline);
        EXPECT_TRUE(pixelIs(image, 20, 2, edgeRow, 6));
        // Inside the pill, away from the label, only the fill composited over the panel shows.
        EXPECT_TRUE(pixelIs(image, 7, 8, guitest::over(theme::panel, c.fill), 6));
        // Row 0 lies above the pill, so it stays bare panel.
        EXPECT_TRUE(pixelIs(image, 20, 0, theme::panel));
        // The label is searched in its own colour composited over the panel, with tolerance 40.
        const auto ink = guitest::inkBounds(image, {3, 3, 34, 10}, guitest::over(theme::panel, c.label), 40);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_NEAR(ink.getCentreX(), 20, 2);
    }

    // Too low for a pill: the text still centres in the full bounds.
    const auto flat = paintInto(40, 24, [](juce::Graphics& g) { theme::drawAutoMan(g, {0, 10, 40, 4}, false, false, false); },
                                theme::panel);
    // The bounds are only 4 high at y 10, so the label centre is expected near y 12; the whole
    // image is searched because the text overflows those bounds.
    const auto ink = guitest::inkBounds(flat, flat.getBounds(), theme::textDim, 40);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.getCentreY(), 12, 3);
    EXPECT_NEAR(ink.getCentreX(), 20, 2);
}

TEST_F(Theme, TextButtonsOnOffHoverPressedAndAction)
{
    struct Case
    {
        const char* name;
        bool action, on, highlighted, down;
        juce::Colour fill, edge;
    } cases[] = {
        {"button", false, false, false, false, theme::control, theme::controlEdge},
        {"button-hover", false, false, true, false, theme::control,
         guitest::over(theme::control, theme::accent.withAlpha(static_cast<juce::uint8>(0xBF)))},
        {"button-pressed", false, false, false, true, theme::accentDim, theme::accent},
        {"button-on", false, true, false, false, theme::accentDim, theme::accent},
        {"action", true, false, false, false, juce::Colour(0xFFC9C9CFu), juce::Colour(0xFF9A9AA2u)},
        {"action-pressed", true, false, false, true, juce::Colour(0xFFAEAEB6u), juce::Colour(0xFF86868Eu)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case enables toggling on click and sets the on state without a notification, so
        // only the on flag differs between cases.
        juce::TextButton button("join");
        button.setClickingTogglesState(true);
        button.setToggleState(c.on, juce::dontSendNotification);
        if (c.action)
            button.getProperties().set(QuorvantaLookAndFeel::actionProperty, true);
        button.setSize(80, 24);
        const auto image = paintInto(80, 24, [&](juce::Graphics& g) {
            // Green is passed as the background colour, but every expected fill is a theme colour,
            // so the look and feel does not use that argument in these cases.
            lookAndFeel.drawButtonBackground(g, button, juce::Colours::green, c.highlighted, c.down);
            lookAndFeel.drawButtonText(g, button, c.highlighted, c.down);
        }, backdrop);
        guitest::saveScreenshot(image, juce::String("textbutton-") + c.name);
        // Fill is sampled near the bottom middle, clear of the label; edge on the left column,
        // mid-height.
        EXPECT_TRUE(pixelIs(image, 40, 20, c.fill, 6));
        EXPECT_TRUE(pixelIs(image, 0, 12, c.edge, 6));
        // Action buttons use dark text, black when pressed; the other buttons use theme::text.
        const auto textInk = c.action ? juce::Colour(c.down ? 0xFF000000u : 0xFF1A1A20u) : theme::text;
        const auto ink = guitest::inkBounds(image, {4, 3, 72, 18}, textInk, 60);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_NEAR(ink.getCentreX(), 40, 3);
    }
    // The font height follows the button height: 20 gives 12 and 40 gives 14.
    EXPECT_FLOAT_EQ(lookAndFeel.getTextButtonFont(*std::make_unique<juce::TextButton>(), 20).getHeight(), 12.0f);
    EXPECT_FLOAT_EQ(lookAndFeel.getTextButtonFont(*std::make_unique<juce::TextButton>(), 40).getHeight(), 14.0f);
}

TEST_F(Theme, ToggleButtonBoxTextAndStates)
{
    struct Case
    {
        const char* name;
        int height;
        bool on, highlighted, enabled;
        // Expected left edge of the label ink; the smaller toggle has a smaller box, so its text
        // starts at 17 instead of 22.
        int textLeft;
    } cases[] = {
        {"toggle-off", 20, false, false, true, 22},   {"toggle-on", 20, true, false, true, 22},
        {"toggle-hover", 20, false, true, true, 22},  {"toggle-disabled", 20, false, false, false, 22},
        {"toggle-small", 12, false, false, true, 17},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::ToggleButton toggle("Lossless");
        toggle.setSize(120, c.height);
        toggle.setToggleState(c.on, juce::dontSendNotification);
        toggle.setEnabled(c.enabled);
        const auto image = paintInto(120, c.height, [&](juce::Graphics& g) {
            lookAndFeel.drawToggleButton(g, toggle, c.highlighted, false);
        }, backdrop);
        guitest::saveScreenshot(image, c.name);

        const auto textColour = c.enabled ? theme::text : theme::textFaint;
        // The search starts at x 16 to keep the box outline out of the text bounds.
        const auto ink = guitest::inkBounds(image, {16, 0, 104, c.height}, textColour, 60);
        ASSERT_FALSE(ink.isEmpty());
        // The text must begin between textLeft and three pixels to its right.
        EXPECT_GE(ink.getX(), c.textLeft);
        EXPECT_LE(ink.getX(), c.textLeft + 3);
        // Only the 20-high cases have the box geometry the following pixel checks assume.
        if (c.height != 20)
            continue;
        // A 15-pixel box from y 2.5: outline on rows 2 and 17 and columns 0 and 15.
        juce::Colour edge = theme::controlEdge;
        // On takes precedence over hover; hover draws the accent at alpha 0xB2, composited here
        // over the backdrop.
        if (c.on)
            edge = theme::accent;
        else if (c.highlighted)
            edge = guitest::over(backdrop, theme::accent.withAlpha(static_cast<juce::uint8>(0xB2)));
        EXPECT_TRUE(pixelIs(image, 0, 10, edge, 8));
        EXPECT_TRUE(pixelIs(image, 15, 10, edge, 8));
        EXPECT_TRUE(pixelIs(image, 8, 2, edge, 8));
        EXPECT_TRUE(pixelIs(image, 8, 17, edge, 8));
        // The rows just outside the outline stay backdrop, pinning the box's top and bottom.
        EXPECT_TRUE(pixelIs(image, 8, 1, backdrop));
        EXPECT_TRUE(pixelIs(image, 8, 18, backdrop));
        // An on box is filled with the accent, an off box with the control colour.
        EXPECT_TRUE(pixelIs(image, 8, 10, c.on ? theme::accent : theme::control, 6));
        if (c.on)
        {
            // Near the left edge of an on box the pixel is a translucent accent over the control
            // colour, not the solid accent of the centre.
            EXPECT_TRUE(pixelIs(image, 3, 10, guitest::over(theme::control, theme::accent.withAlpha(static_cast<juce::uint8>(0x59))), 8));
        }
    }
}

TEST_F(Theme, TextEditorAndComboBoxEnabledAndDisabled)
{
    for (const bool enabled : {true, false})
    {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        juce::TextEditor editor;
        editor.setSize(100, 24);
        editor.setEnabled(enabled);
        const auto editorImage = paintInto(100, 24, [&](juce::Graphics& g) {
            lookAndFeel.fillTextEditorBackground(g, 100, 24, editor);
            lookAndFeel.drawTextEditorOutline(g, 100, 24, editor);
        }, backdrop);
        guitest::saveScreenshot(editorImage, enabled ? "texteditor" : "texteditor-disabled");
        // Disabled controls keep their colours but at reduced alpha, so they blend with whatever
        // lies beneath.
        const auto fill = enabled ? theme::control : theme::control.withAlpha(static_cast<juce::uint8>(0x73));
        const auto edge = enabled ? theme::controlEdge : theme::controlEdge.withAlpha(static_cast<juce::uint8>(0x66));
        EXPECT_TRUE(pixelIs(editorImage, 50, 12, guitest::over(backdrop, fill), 6));
        // The left column is the outline drawn over the fill, both composited over the backdrop.
        EXPECT_TRUE(pixelIs(editorImage, 0, 12, guitest::over(guitest::over(backdrop, fill), edge), 8));

        juce::ComboBox box;
        box.setSize(120, 24);
        box.setEnabled(enabled);
        const auto boxImage = paintInto(120, 24, [&](juce::Graphics& g) {
            lookAndFeel.drawComboBox(g, 120, 24, false, 0, 0, 120, 24, box);
        }, backdrop);
        guitest::saveScreenshot(boxImage, enabled ? "combobox" : "combobox-disabled");
        EXPECT_TRUE(pixelIs(boxImage, 40, 12, guitest::over(backdrop, fill), 6));
        // The chevron area ends 17 pixels from the right edge of the 120-wide box: x 103 to 111, y
        // 8 to 15.
        const juce::Rectangle<int> chevron(120 - 17, 8, 9, 8);
        const auto arrow = enabled ? theme::accent : theme::textFaint;
        const auto other = enabled ? theme::textFaint : theme::accent;
        // Enabled draws the arrow in accent and disabled in textFaint; at least four pixels of one
        // colour and none of the other must appear.
        EXPECT_GT(guitest::inkCount(boxImage, chevron, arrow, 30), 3);
        EXPECT_EQ(guitest::inkCount(boxImage, chevron, other, 30), 0);
        // A wider tolerance of 90 collects the anti-aliased edge pixels too, so the centre
        // reflects the whole arrow at x 107, y 12.
        const auto ink = guitest::inkBounds(boxImage, chevron, arrow, 90);
        EXPECT_NEAR(ink.getCentreX(), 107, 1);
        EXPECT_NEAR(ink.getCentreY(), 12, 1);
    }
    // The popup menu font is fixed at 13 pixels high.
    EXPECT_EQ(lookAndFeel.getPopupMenuFont().getHeight(), 13.0f);
}

TEST_F(Theme, LabelsAreDrawnInTheRegularFaceAtTheirOwnHeight)
{
    juce::Label label("room", "room");
    // The label is given the bold face, yet the look and feel must return the regular face at the
    // same 30-pixel height.
    label.setFont(theme::uiBold(30.0f));
    const auto font = lookAndFeel.getLabelFont(label);
    EXPECT_EQ(font.getTypefaceName(), "Chakra Petch");
    EXPECT_EQ(font.getTypefaceStyle(), "Regular");
    EXPECT_FLOAT_EQ(font.getHeight(), 30.0f);
}

TEST_F(Theme, HorizontalSliderTrackBarAndThumb)
{
    struct Case
    {
        const char* name;
        double value;
        bool enabled;
    } cases[] = {{"slider-min", 0.0, true}, {"slider-mid", 0.5, true}, {"slider-disabled", 0.5, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
        slider.setRange(0.0, 1.0);
        slider.setValue(c.value, juce::dontSendNotification);
        slider.setEnabled(c.enabled);
        slider.setSize(120, 20);
        // x 10, width 100: position 10 at the minimum, 60 half way.
        const float position = 10.0f + static_cast<float>(c.value) * 100.0f;
        const auto image = paintInto(120, 20, [&](juce::Graphics& g) {
            lookAndFeel.drawLinearSlider(g, 10, 0, 100, 20, position, 10.0f, 110.0f, juce::Slider::LinearHorizontal,
                                         slider);
        }, backdrop);
        guitest::saveScreenshot(image, c.name);
        // The thumb centre is sampled at the integer part of the position, mid-height.
        const int px = static_cast<int>(position);
        // Disabled sliders draw the thumb in textFaint instead of the fader colour.
        EXPECT_TRUE(pixelIs(image, px, 10, c.enabled ? theme::fader : theme::textFaint, 6));
        // Halo ring beyond the thumb, over the track.
        EXPECT_GT(image.getPixelAt(px, 4).getGreen(), 20);
        // Track right of the thumb stays unfilled.
        EXPECT_TRUE(pixelIs(image, 100, 10, theme::control, 10));
        // The value bar is the fader colour at alpha 0xE6, or 0x66 when disabled.
        const auto bar = theme::fader.withAlpha(static_cast<juce::uint8>(c.enabled ? 0xE6 : 0x66));
        // At x 30 the bar shows for the mid value, which ends at x 60; at the minimum the bar is
        // absent and bare track shows.
        if (c.value > 0.0)
            EXPECT_TRUE(pixelIs(image, 30, 10, guitest::over(theme::control, bar), 10));
        else
            EXPECT_TRUE(pixelIs(image, 30, 10, theme::control, 10)) << "no value bar at the minimum";
    }
}
