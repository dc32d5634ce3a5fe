// Widgets in a real top-level window on the display (Xvfb), read back from the X server.

#include "AutoManPill.h"
#include "NeonText.h"
#include "QuorvantaLookAndFeel.h"
#include "QuorvantaTheme.h"
#include "ScrubTextEditor.h"
#include "SectionPanel.h"
#include "StatusLed.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <array>

namespace theme = quorvanta::theme;
using guitest::pixelIs;

namespace
{
// Every widget in its states, laid out as a small window.
class Gallery : public juce::Component
{
public:
    // Children are added and configured first. setSize comes last, so the resize lays out every
    // child once they all exist.
    Gallery()
    {
        panel.title = "session";
        addAndMakeVisible(panel);
        neon.setFontHeight(26.0f);
        addAndMakeVisible(neon);
        for (size_t i = 0; i < leds.size(); ++i)
        {
            // LED i shows state i, so the four states appear left to right at x = 320, 350, 380
            // and 410.
            leds[i].state = static_cast<int>(i);
            addAndMakeVisible(leds[i]);
        }
        // One pill is switched to manual. The other keeps its default, which the pill test shows
        // starts as auto.
        manual.isAuto = false;
        addAndMakeVisible(automatic);
        addAndMakeVisible(manual);
        action.setButtonText("apply");
        action.getProperties().set(QuorvantaLookAndFeel::actionProperty, true);
        addAndMakeVisible(action);
        toggle.setButtonText("lossless");
        toggle.setToggleState(true, juce::dontSendNotification);
        addAndMakeVisible(toggle);
        combo.addItem("Native RTP", 1);
        combo.setSelectedId(1, juce::dontSendNotification);
        addAndMakeVisible(combo);
        slider.setSliderStyle(juce::Slider::LinearHorizontal);
        slider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        slider.setRange(0.0, 1.0);
        slider.setValue(0.6, juce::dontSendNotification);
        addAndMakeVisible(slider);
        // The scrub field starts at "10" so the window test can expect 10.50 after a 5 px upward
        // drag.
        field.setText("10", false);
        addAndMakeVisible(field);
        plain.setText("20.00", false);
        addAndMakeVisible(plain);
        setSize(460, 260);
    }

    // These fixed rectangles are what the screen test's coordinates rely on. For example, LED i's
    // core sample (13, 15) lands at (333 + 30i, 55).
    void resized() override
    {
        panel.setBounds(0, 0, 460, 260);
        neon.setBounds(10, 24, 300, 70);
        for (size_t i = 0; i < leds.size(); ++i)
            leds[i].setBounds(320 + static_cast<int>(i) * 30, 40, 22, 26);
        automatic.setBounds(10, 100, 40, 20);
        manual.setBounds(60, 100, 40, 20);
        action.setBounds(110, 100, 80, 20);
        toggle.setBounds(200, 100, 120, 20);
        combo.setBounds(10, 130, 150, 24);
        slider.setBounds(170, 130, 150, 24);
        field.setBounds(10, 170, 100, 24);
        plain.setBounds(120, 170, 100, 24);
    }

    // The children are public so tests can set text, attach callbacks and query focus on them
    // directly.
    SectionPanel panel;
    NeonText neon;
    std::array<StatusLed, 4> leds;
    AutoManPill automatic, manual;
    juce::TextButton action;
    juce::ToggleButton toggle;
    juce::ComboBox combo;
    juce::Slider slider;
    quorvanta::scrub::TextEditor field;
    juce::TextEditor plain;
};

// Without a display the test is skipped before GuiTest::SetUp runs, so the harness is never set
// up.
class Window : public guitest::GuiTest
{
protected:
    void SetUp() override
    {
        if (!guitest::TestWindow::displayAvailable())
            GTEST_SKIP() << "no display; scripts/test runs this program under xvfb-run";
        GuiTest::SetUp();
    }
};
} // namespace

// Each known point must match its expected colour within 8 on the X server capture. The same pixel
// of the off-screen paint of the same gallery must also agree with the capture within 8.
TEST_F(Window, ScreenShowsWhatTheImagesShow)
{
    Gallery gallery;
    gallery.neon.setText("jam room");
    // The window is sized to the gallery, so capture coordinates equal gallery coordinates.
    guitest::TestWindow window(gallery, gallery.getWidth(), gallery.getHeight());
    const auto shot = window.capture();
    guitest::saveScreenshot(shot, "window-gallery");
    const auto offscreen = guitest::paintInto(gallery.getWidth(), gallery.getHeight(),
                                              [&](juce::Graphics& g) { gallery.paintEntireComponent(g, true); },
                                              theme::bg);
    guitest::saveScreenshot(offscreen, "window-gallery-offscreen");

    // Known points of each widget, on the screen and in the image alike.
    const struct
    {
        const char* what;
        int x, y;
        juce::Colour colour;
    } points[] = {
        {"panel fill", 440, 240, theme::panel},
        {"panel edge", 230, 0, theme::panelEdge},
        {"led idle core", 333, 55, theme::textFaint},
        {"led busy core", 363, 55, theme::warn},
        {"led in-room core", 393, 55, theme::accent},
        {"led error core", 423, 55, theme::bad},
        {"action fill", 180, 110, juce::Colour(0xFFC9C9CFu)},
        {"toggle dot", 208, 110, theme::accent},
        {"combo fill", 40, 133, theme::control},
        {"slider thumb", 170 + 89, 142, theme::fader},
        {"manual pill fill", 67, 110, juce::Colour(0xFF202028u)},
    };
    for (const auto& p : points)
    {
        SCOPED_TRACE(p.what);
        EXPECT_TRUE(pixelIs(shot, p.x, p.y, p.colour, 8));
        EXPECT_TRUE(guitest::near(shot.getPixelAt(p.x, p.y), offscreen.getPixelAt(p.x, p.y), 8));
    }
    // The neon text: white core and a pink glow, on the screen.
    const auto white = guitest::inkBounds(shot, {10, 24, 300, 70}, juce::Colours::white, 40);
    ASSERT_FALSE(white.isEmpty());
    // The neon component sits at x = 10 with font height 26. The inset checked equals the font
    // height, as 30 did off-screen with height 30, less 2 px of slack.
    EXPECT_GE(white.getX(), 10 + 26 - 2);
}

TEST_F(Window, FocusedEditorOutlineAndScrubGivesAwayFocus)
{
    Gallery gallery;
    juce::String lostWith;
    // The text is captured at the moment of focus loss, so the final check sees what the editor
    // held then, not later.
    gallery.field.onFocusLost = [&] { lostWith = gallery.field.getText(); };
    std::vector<double> scrubs;
    gallery.field.onScrub = [&scrubs](double v) { scrubs.push_back(v); };
    guitest::TestWindow window(gallery, gallery.getWidth(), gallery.getHeight());

    // (170, 182) lies inside the plain editor, which spans x 120–220 and y 170–194.
    window.click({170, 182});
    ASSERT_TRUE(guitest::pumpUntil([&] { return gallery.plain.hasKeyboardFocus(true); }, 3000))
        << "the window never took the keyboard focus";
    const auto focused = window.capture();
    guitest::saveScreenshot(focused, "window-texteditor-focused");
    // Row 170 is the top edge of both editors. (170, 170) lies on the focused plain editor and
    // (60, 170) on the unfocused scrub field.
    EXPECT_TRUE(pixelIs(focused, 170, 170, theme::accent, 10)) << "focused outline";
    EXPECT_TRUE(pixelIs(focused, 60, 170, theme::controlEdge, 10)) << "unfocused outline";

    // Press in the scrub field, drag 5 px up, release: 10.50, and the field lets go of the focus.
    window.press({60, 182});
    EXPECT_TRUE(gallery.field.hasKeyboardFocus(true));
    window.drag({60, 177});
    window.release({60, 177});
    EXPECT_EQ(scrubs, std::vector<double>{10.5});
    EXPECT_EQ(gallery.field.getText(), "10.50");
    // After the release the field no longer holds the keyboard focus, even though pressing gave it
    // the focus.
    EXPECT_FALSE(gallery.field.hasKeyboardFocus(true));
    // The editor reports its focus loss through a posted message.
    EXPECT_TRUE(guitest::pumpUntil([&] { return lostWith.isNotEmpty(); }, 3000));
    EXPECT_EQ(lostWith, "10.50");
}
