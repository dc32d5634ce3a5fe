// The widgets painted into images, and their mouse handling through direct calls.

#include "AutoManPill.h"
#include "NeonText.h"
#include "QuorvantaTheme.h"
#include "ScrubTextEditor.h"
#include "SectionPanel.h"
#include "StatusLed.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace theme = quorvanta::theme;
using guitest::pixelIs;

namespace
{
class Widgets : public guitest::GuiTest
{
};

juce::uint8 a(int v)
{
    return static_cast<juce::uint8>(v);
}
} // namespace

// Neither widget builds a glow image. The empty one paints nothing at all: all 200 * 60 pixels
// match transparent black with zero tolerance.
TEST_F(Widgets, NeonTextEmptyOrZeroWidthHasNoGlow)
{
    NeonText empty;
    empty.setSize(200, 60);
    EXPECT_FALSE(empty.getGlowImage().isValid());
    EXPECT_EQ(guitest::inkCount(guitest::render(empty), {0, 0, 200, 60}, juce::Colours::transparentBlack, 0), 200 * 60);

    // Zero width with text set is checked separately from empty text at full size, so each
    // condition alone must suppress the glow.
    NeonText narrow;
    narrow.setSize(0, 60);
    narrow.setText("jam");
    EXPECT_FALSE(narrow.getGlowImage().isValid());
}

// The expected sizes pin exact results from outside the component. 0.25 * 1.05 * 46 = 12.075 gives
// 31 and 0.5 * 0.28 * 46 = 6.44 gives 17. Both 0.5 and 1.0 give 3, and 40 gives 63, so the small
// and large ends are covered too.
TEST_F(Widgets, NeonKernelSizes)
{
    const struct
    {
        float sigma;
        int size;
    } cases[] = {{0.25f * 1.05f * 46.0f, 31}, {0.5f * 0.28f * 46.0f, 17}, {0.5f, 3}, {1.0f, 3}, {40.0f, 63}};
    for (const auto& c : cases)
        EXPECT_EQ(NeonText::kernelSize(c.sigma), c.size) << c.sigma;
}

// The raw pixel pointer of the glow image stands in for its identity. An unchanged pointer means
// the glow was kept, and a new one means it was rebuilt.
TEST_F(Widgets, NeonTextGlowsPinkAroundWhiteTextAndRebuildsOnlyOnChange)
{
    NeonText neon;
    neon.setSize(360, 90);
    neon.setFontHeight(30.0f);
    neon.setText("jam");
    ASSERT_TRUE(neon.getGlowImage().isValid());
    const auto* glowData = neon.getGlowImage().getPixelData();
    neon.setText("jam");
    EXPECT_EQ(neon.getGlowImage().getPixelData(), glowData) << "the same text must not re-render the glow";

    // The component is painted over theme::bg rather than transparency, so the glow's colour can
    // be compared with the background it brightens.
    const auto image = guitest::paintInto(360, 90, [&](juce::Graphics& g) { neon.paintEntireComponent(g, true); },
                                          theme::bg);
    guitest::saveScreenshot(image, "neontext");
    // White text inside the text box, a pink glow beyond its ink.
    const auto white = guitest::inkBounds(image, {0, 0, 360, 90}, juce::Colours::white, 40);
    ASSERT_FALSE(white.isEmpty());
    // The white ink starts at least 28 px from the left edge: 30 with 2 px of slack for the first
    // letter.
    EXPECT_GE(white.getX(), 30 - 2);
    EXPECT_NEAR(white.getCentreY(), 45, 6);
    // This samples 8 px left of the white ink, on its vertical centre, where only glow can reach.
    // The glow must be redder than the background by 20 and redder than green by 15, with blue
    // above green.
    const auto glow = image.getPixelAt(white.getX() - 8, white.getCentreY());
    EXPECT_GT(glow.getRed(), theme::bg.getRed() + 20);
    EXPECT_GT(glow.getRed(), glow.getGreen() + 15) << "the outer glow is accent-coloured";
    EXPECT_GT(glow.getBlue(), glow.getGreen());

    neon.setText("room");
    EXPECT_NE(neon.getGlowImage().getPixelData(), glowData);

    NeonText dark;
    dark.setSize(360, 90);
    dark.setFontHeight(30.0f);
    // At intensity 0 the glow image still exists, but every one of its 360 * 90 pixels is fully
    // transparent.
    dark.setGlowIntensity(0.0f);
    dark.setText("jam");
    EXPECT_EQ(guitest::inkCount(dark.getGlowImage(), {0, 0, 360, 90}, juce::Colours::transparentBlack, 0), 360 * 90);
}

// States 0 to 3 each select a theme colour. State 5, outside that range, must look like state 0.
TEST_F(Widgets, StatusLedFourStates)
{
    const struct
    {
        int state;
        juce::Colour colour;
    } cases[] = {{0, theme::textFaint}, {1, theme::warn}, {2, theme::accent}, {3, theme::bad}, {5, theme::textFaint}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        StatusLed led;
        led.setSize(22, 26);
        led.state = c.state;
        const auto image = guitest::render(led);
        guitest::saveScreenshot(image, "statusled-" + juce::String(c.state));
        // Core of 9.24 px centred at (11, 13); its highlight covers the upper left.
        EXPECT_TRUE(pixelIs(image, 13, 15, c.colour, 6));
        // The highlight is white at alpha 0x59 composited over the core colour. It has a looser
        // tolerance than the core because of blending.
        EXPECT_TRUE(pixelIs(image, 9, 11, guitest::over(c.colour, juce::Colours::white.withAlpha(a(0x59))), 8));
        // Both glows, then the outer glow alone, then nothing.
        const auto bothGlows = c.colour.withAlpha(a(0x47)).overlaidWith(c.colour.withAlpha(a(0x73)));
        EXPECT_TRUE(pixelIs(image, 5, 13, bothGlows, 10));
        EXPECT_TRUE(pixelIs(image, 3, 13, c.colour.withAlpha(a(0x47)), 10));
        EXPECT_TRUE(pixelIs(image, 11, 1, juce::Colours::transparentBlack, 0));
    }
}

// This checks the panel fill, the edges on the top row and left column, the dim title, and the
// accent underline on row 18. The underline of the short title "io" is exactly 18 px wide, while
// the long title's underline follows the title's ink width within 3 px.
TEST_F(Widgets, SectionPanelTitleEdgeAndUnderline)
{
    const struct
    {
        const char* title;
        bool shortTitle;
    } cases[] = {{"io", true}, {"session and transport", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        SectionPanel panel(c.title);
        panel.setSize(300, 80);
        const auto image = guitest::render(panel);
        guitest::saveScreenshot(image, juce::String("sectionpanel-") + (c.shortTitle ? "short" : "long"));
        EXPECT_TRUE(pixelIs(image, 150, 60, theme::panel));
        EXPECT_TRUE(pixelIs(image, 150, 0, theme::panelEdge, 6));
        EXPECT_TRUE(pixelIs(image, 0, 40, theme::panelEdge, 6));
        // Thin strokes split over two pixels: count those at least half covered.
        const auto title = guitest::inkBounds(image, {10, 0, 280, 17}, theme::textDim, 60);
        ASSERT_FALSE(title.isEmpty());
        EXPECT_NEAR(title.getX(), 10, 3); // the first letter's side bearing
        EXPECT_NEAR(title.getCentreY(), 11, 3);
        // The underline colour is accent at alpha 0x8C blended over the panel fill. It is searched
        // in the single row y = 18.
        const auto line = guitest::over(theme::panel, theme::accent.withAlpha(a(0x8C)));
        const auto underline = guitest::inkBounds(image, {0, 18, 300, 1}, line, 6);
        EXPECT_EQ(underline.getX(), 10);
        if (c.shortTitle)
            EXPECT_EQ(underline.getWidth(), 18);
        else
            EXPECT_NEAR(underline.getWidth(), title.getWidth(), 3);
        // Row 19 is plain fill again, so the underline is exactly one pixel tall.
        EXPECT_TRUE(pixelIs(image, 150, 19, theme::panel));
    }
}

// Mouse handlers are called directly with events built by guitest::mouseAt. The second point is
// the press position, so no window or event queue is involved.
TEST_F(Widgets, AutoManPillTogglesOnlyOnAReleaseInside)
{
    std::vector<bool> changes;
    AutoManPill pill;
    pill.setSize(40, 20);
    pill.onChange = [&changes](bool isAuto) { changes.push_back(isAuto); };

    pill.mouseEnter(guitest::mouseAt(pill, {5, 5}, {5, 5}));
    pill.mouseDown(guitest::mouseAt(pill, {5, 5}, {5, 5}));
    EXPECT_TRUE(pill.hovered && pill.pressed);
    const auto pressedImage = guitest::render(pill);
    guitest::saveScreenshot(pressedImage, "automanpill-pressed");
    // The top edge over the half of its row the fill covers.
    const auto pressedFill = theme::accent.brighter(0.3f).withAlpha(a(0x2E)).withMultipliedAlpha(0.5f);
    EXPECT_TRUE(pixelIs(pressedImage, 20, 2,
                        pressedFill.overlaidWith(theme::accent.brighter(0.45f).withAlpha(a(0x99))), 6));
    // A release at x = 45 lies outside the 40 px wide pill. The mode stays auto and onChange is
    // not called.
    pill.mouseUp(guitest::mouseAt(pill, {45, 5}, {5, 5}));
    EXPECT_TRUE(pill.isAuto);
    EXPECT_TRUE(changes.empty());

    pill.mouseDown(guitest::mouseAt(pill, {5, 5}, {5, 5}));
    // Leaving the pill while pressed clears both flags. This press therefore cannot toggle on a
    // later release.
    pill.mouseExit(guitest::mouseAt(pill, {50, 5}, {5, 5}));
    EXPECT_FALSE(pill.pressed || pill.hovered);

    pill.mouseDown(guitest::mouseAt(pill, {5, 5}, {5, 5}));
    // (39, 19) is the last pixel inside the 40 x 20 bounds, so it counts as inside. The pill turns
    // manual and onChange fires once with false.
    pill.mouseUp(guitest::mouseAt(pill, {39, 19}, {5, 5}));
    EXPECT_FALSE(pill.isAuto);
    EXPECT_EQ(changes, std::vector<bool>{false});
    guitest::saveScreenshot(guitest::render(pill), "automanpill-man");
}

// The values below are traced from each table row. Five pixels up from 10 reports 10.5. Shift
// makes that step 5.0 and alt makes it 0.05. Three pixels right reports 10.3. A 290 px drag down
// stops at 0.00 instead of going negative. Unparseable "abc" is scrubbed from 0. The text always
// shows two decimals.
TEST_F(Widgets, ScrubFieldDragSteps)
{
    const auto shift = juce::ModifierKeys(juce::ModifierKeys::shiftModifier);
    const auto alt = juce::ModifierKeys(juce::ModifierKeys::altModifier);
    struct Case
    {
        const char* start;
        std::vector<juce::Point<int>> path; // positions after the press at (50, 10)
        juce::ModifierKeys mods;
        std::vector<double> reported;
        const char* text;
    } cases[] = {
        {"10", {{50, 5}}, {}, {10.5}, "10.50"},
        {"10", {{50, 5}}, shift, {15.0}, "15.00"},
        {"10", {{50, 5}}, alt, {10.05}, "10.05"},
        {"10", {{53, 10}}, {}, {10.3}, "10.30"},
        {"10", {{50, 300}}, {}, {0.0}, "0.00"},
        {"abc", {{50, 9}}, {}, {0.1}, "0.10"},
        {"2", {{50, 9}, {50, 7}, {52, 7}}, {}, {2.1, 2.3, 2.5}, "2.50"},
        // Diagonals: the vertical distance counts and the reference stays put.
        {"10", {{53, 7}, {54, 6}}, {}, {10.3, 10.7}, "10.70"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.start);
        std::vector<double> reported;
        int textChanges = 0;
        quorvanta::scrub::TextEditor field;
        field.setSize(100, 20);
        // The text is set with notification off, so the zero count of text changes below reflects
        // only what scrubbing does.
        field.setText(c.start, false);
        field.onScrub = [&reported](double v) { reported.push_back(v); };
        field.onTextChange = [&textChanges] { ++textChanges; };
        const juce::Point<int> down{50, 10};
        // Press and drag events carry the left button flag. The release, below, carries the plain
        // modifiers only.
        field.mouseDown(guitest::mouseAt(field, down, down, c.mods.withFlags(juce::ModifierKeys::leftButtonModifier)));
        for (const auto& p : c.path)
            field.mouseDrag(
                guitest::mouseAt(field, p, down, c.mods.withFlags(juce::ModifierKeys::leftButtonModifier), true));
        // The release happens at the last drag position, so the final report and the text must
        // agree.
        field.mouseUp(guitest::mouseAt(field, c.path.back(), down, c.mods, true));
        ASSERT_EQ(reported.size(), c.reported.size());
        for (size_t i = 0; i < reported.size(); ++i)
            EXPECT_NEAR(reported[i], c.reported[i], 1e-9);
        EXPECT_EQ(field.getText(), c.text);
        EXPECT_EQ(textChanges, 0) << "values written by code send no change notification";
    }
}
