// The editor in a real window: the screenshot a person sees, and presses that reach its
// fields through the framework's own focus handling.

#include "QuorvantaTheme.h"
#include "editor_fixture.h"
#include "peer_table_fixtures.h"

#include <gtest/gtest.h>

namespace theme = quorvanta::theme;
using guitest::pixelIs;

namespace
{
// Runs the editor fixture inside a real desktop window, so clicks and typing go through the
// framework's hit testing and focus handling rather than through direct method calls.
class EditorWindow : public editorfixture::EditorTest
{
protected:
    void SetUp() override
    {
        // Skips before the fixture's own setup, so no editor is built for a test that cannot run.
        if (!guitest::TestWindow::displayAvailable())
            GTEST_SKIP() << "no display; scripts/test runs this program under xvfb-run";
        EditorTest::SetUp();
    }

    void TearDown() override
    {
        // The window goes first, so its destructor detaches the editor from the holder before the
        // fixture's own teardown runs.
        window.reset();
        EditorTest::TearDown();
    }

    void show()
    {
        auto& e = open();
        // The window is sized to the editor, so the holder shows exactly the editor and nothing
        // else.
        window = std::make_unique<guitest::TestWindow>(e, e.getWidth(), e.getHeight());
    }

    // A point of `c` in the window's coordinates.
    juce::Point<int> at(juce::Component& c, juce::Point<int> local)
    {
        // The editor sits at the holder's origin, so a point in the editor's coordinates is also a
        // window point that click accepts.
        return editor->getLocalPoint(&c, local);
    }

    std::unique_ptr<guitest::TestWindow> window;
};
} // namespace

TEST_F(EditorWindow, ScreenshotWithMembers)
{
    auto list = peerfixture::members(3);
    list[2].listener = true;
    setMembers(list);
    engine().joined.store(true);
    engine().inRoom.store(true);
    {
        // status, room and displayName are written under statusMutex; the flags and sample rate
        // above and below are atomics stored without it.
        std::lock_guard<std::mutex> lock(engine().statusMutex);
        engine().status = "in room";
        engine().room = "attic";
        engine().displayName = "Ana";
    }
    engine().sampleRate.store(44100.0);
    show();
    refresh();
    const auto shot = window->capture();
    guitest::saveScreenshot(shot, "editor-window");

    // The expected line colour is the accent at the given alpha composited over the opaque
    // background; y 164 must match it while y 170, just below, is plain background.
    const auto line = guitest::over(theme::bg, theme::accent.withAlpha(static_cast<juce::uint8>(0x4C)));
    EXPECT_TRUE(pixelIs(shot, 4, 4, theme::bg, 6));
    EXPECT_TRUE(pixelIs(shot, 600, 164, line, 6));
    EXPECT_TRUE(pixelIs(shot, 600, 170, theme::bg, 6));
    EXPECT_TRUE(pixelIs(shot, 1050, 200, theme::panel, 6)) << "the session panel, right of its controls";
    // The room's name glows in the title band; the warning shows in its colour.
    EXPECT_GT(guitest::inkCount(shot, {300, 40, 500, 100}, juce::Colours::white, 40), 0);
    EXPECT_GT(guitest::inkCount(shot, editor->getLocalArea(&editor->audioPanel, editor->sampleRateWarning.getBounds()),
                                theme::warn, 60),
              0);
    EXPECT_EQ(editor->statusLed.state, 2);
}

TEST_F(EditorWindow, ClickingInAndOutOfTheMonitorDelayKeepsItAutomatic)
{
    processor->setMonitorDelayMs(4.0);
    show();
    auto& e = *editor;
    ASSERT_TRUE(e.autoManPill.isAuto);

    window->click(at(e.monitorDelayField, {30, 13}));
    // Focus changes arrive through the message loop, so the check waits for them for up to 3 s.
    ASSERT_TRUE(guitest::pumpUntil([&] { return e.monitorDelayField.hasKeyboardFocus(true); }, 3000));
    window->click(at(e.roomField, {30, 13}));
    ASSERT_TRUE(guitest::pumpUntil([&] { return e.roomField.hasKeyboardFocus(true); }, 3000));
    // A short pump lets any messages posted by the focus loss run before the delay is checked to
    // still be automatic.
    guitest::pump(50);
    EXPECT_TRUE(processor->monitorDelayAuto);
    EXPECT_TRUE(e.autoManPill.isAuto);

    // Typing, then leaving, is a manual delay.
    window->click(at(e.monitorDelayField, {30, 13}));
    ASSERT_TRUE(guitest::pumpUntil([&] { return e.monitorDelayField.hasKeyboardFocus(true); }, 3000));
    // Selecting everything first makes the typed "25" replace the text shown for 4.0 instead of
    // adding to it.
    e.monitorDelayField.selectAll();
    window->typeText("25");
    window->click(at(e.roomField, {30, 13}));
    // The commit happens when focus leaves the field, so the test waits on the processor's flag
    // rather than checking it at once.
    ASSERT_TRUE(guitest::pumpUntil([&] { return !processor->monitorDelayAuto; }, 3000));
    EXPECT_DOUBLE_EQ(processor->monitorDelayMs, 25.0);
    EXPECT_FALSE(e.autoManPill.isAuto);
}
