// The peer table in a real window: presses, drags and typing reach it through the
// framework's own dispatch, list box and row selection included.

#include "PeerTable.h"
#include "QuorvantaTheme.h"
#include "gui_harness.h"
#include "peer_table_fixtures.h"

#include <gtest/gtest.h>

using peerfixture::member;
using peerfixture::members;
using Calls = std::vector<std::string>;

namespace
{
class TableWindow : public guitest::GuiTest
{
protected:
    void SetUp() override
    {
        // Skipping instead of failing keeps headless runs green; the skip message names how the
        // scripts supply a display.
        if (!guitest::TestWindow::displayAvailable())
            GTEST_SKIP() << "no display; scripts/test runs this program under xvfb-run";
        GuiTest::SetUp();
        table = std::make_unique<PeerTable>();
        // The height fits the header plus eight rows, which leaves room for the three or four
        // members any test here shows.
        table->setSize(1070, PeerTable::listTop + 8 * PeerTable::rowHeight);
        // The recorder is attached before the first setPeers, so every callback the table fires
        // from here on lands in recorder.calls.
        recorder.attach(*table);
        table->setPeers(members(3));
        // The window is sized to the table so that window coordinates and table coordinates
        // coincide, which lets cell() points be used directly.
        window = std::make_unique<guitest::TestWindow>(*table, table->getWidth(), table->getHeight());
    }

    void TearDown() override
    {
        // The window goes first, while the table it was built around still exists; reversing these
        // two resets would leave the window holding a destroyed table.
        window.reset();
        table.reset();
        GuiTest::TearDown();
    }

    // Gives a point in row `row` at x; the 13 puts it mid-row for the 26-pixel rows the editor
    // bounds below assume, e.g. row 1 gives y = listTop + 26 + 13.
    static juce::Point<int> cell(int row, int x)
    {
        return {x, PeerTable::listTop + row * PeerTable::rowHeight + 13};
    }

    peerfixture::Recorder recorder;
    std::unique_ptr<PeerTable> table;
    std::unique_ptr<guitest::TestWindow> window;
};
} // namespace

TEST_F(TableWindow, RowCallbacksCarryTheMemberAndValue)
{
    auto list = members(3);
    // These non-default values make the expected strings differ by row, e.g. the channels press
    // reports 2 for sock-1 but 1 for sock-2.
    list[1].channels = quorvanta::AudioChannels::Left;
    list[2].reorderDepth = 4;
    table->setPeers(list);
    const struct
    {
        int row, x;
        const char* call;
    } presses[] = {
        {0, 170, "mute sock-0 on"},       {1, 320, "channels sock-1 2"}, {2, 320, "channels sock-2 1"},
        {2, 710, "reorder sock-2 6"},     {0, 710, "reorder sock-0 3"},  {1, 1000, "auto sock-1 off"},
    };
    // Each callback must already be recorded at the press, and the release must leave the list
    // exactly as it was.
    for (const auto& p : presses)
    {
        // Cleared per press so each expectation sees only the calls of that one press.
        recorder.calls.clear();
        window->press(cell(p.row, p.x));
        EXPECT_EQ(recorder.calls, Calls{p.call}) << "at the press";
        window->release(cell(p.row, p.x));
        EXPECT_EQ(recorder.calls, Calls{p.call});
    }

    // Drags of the delay and the buffer cells, and the gain slider.
    recorder.calls.clear();
    // Dragging the delay cell of row 2 up by 30 pixels must end in exactly one delay call, not one
    // per drag step.
    window->press(cell(2, 880));
    window->drag(cell(2, 880) - juce::Point<int>(0, 30));
    window->release(cell(2, 880) - juce::Point<int>(0, 30));
    EXPECT_EQ(recorder.calls, Calls{"delay sock-2 23.00"});

    recorder.calls.clear();
    // A 10-pixel shift drag on the buffer cell; the release carries no modifier, and still exactly
    // one buffer call is expected.
    window->press(cell(1, 640), juce::ModifierKeys::shiftModifier);
    window->drag(cell(1, 650), juce::ModifierKeys::shiftModifier);
    window->release(cell(1, 650));
    EXPECT_EQ(recorder.calls, Calls{"buffer sock-1 20.00"});

    recorder.calls.clear();
    // The gain slider may report many values while dragged left, so only the member in each call
    // is checked.
    window->press(cell(1, 254));
    window->drag(cell(1, 230));
    window->release(cell(1, 230));
    ASSERT_FALSE(recorder.calls.empty());
    for (const auto& c : recorder.calls)
        EXPECT_EQ(c.rfind("gain sock-1 ", 0), 0u) << c;
}

TEST_F(TableWindow, SelectedRowActsOnThePressAndDrags)
{
    // Select row 0 with a press outside every zone.
    window->click(cell(0, 50));
    // Asserted, since the rest of the test relies on row 0 being selected.
    ASSERT_TRUE(table->getListBox().isRowSelected(0));

    recorder.calls.clear();
    window->press(cell(0, 170));
    EXPECT_EQ(recorder.calls, Calls{"mute sock-0 on"}) << "a mute on the selected row toggles at the press";
    window->release(cell(0, 170));
    // Size one means the release added no second toggle.
    EXPECT_EQ(recorder.calls.size(), 1u);

    recorder.calls.clear();
    window->press(cell(0, 880));
    window->drag(cell(0, 880) - juce::Point<int>(0, 30));
    window->release(cell(0, 880) - juce::Point<int>(0, 30));
    EXPECT_EQ(recorder.calls, Calls{"delay sock-0 23.00"}) << "a drag on the selected row changes the delay";
    EXPECT_FALSE(table->isEditing()) << "and the release opens no editor";
}

TEST_F(TableWindow, InlineEditorOnARow)
{
    // A plain click with no drag on the delay cell opens the inline editor holding the current
    // value.
    window->click(cell(1, 880));
    ASSERT_TRUE(table->isEditing());
    auto& editor = table->getInlineEditor();
    EXPECT_EQ(editor.getText(), "20.00");
    // The editor sits inside the delay cell of row 1: x 863, 56 wide, 20 high, 3 pixels below the
    // row top.
    EXPECT_EQ(editor.getBounds(), juce::Rectangle<int>(863, PeerTable::listTop + 26 + 3, 56, 20));
    // Keyboard focus arrives asynchronously, so the test pumps messages until it does or the 3000
    // timeout expires.
    ASSERT_TRUE(guitest::pumpUntil([&] { return editor.hasKeyboardFocus(true); }, 3000));

    // Focus loss without typing leaves the member's delay alone (a commit would turn its
    // automatic delay off).
    editor.giveAwayKeyboardFocus();
    // The editor reports its focus loss through a posted message.
    EXPECT_TRUE(guitest::pumpUntil([&] { return !table->isEditing(); }, 3000));
    EXPECT_TRUE(recorder.calls.empty());

    window->click(cell(1, 880));
    ASSERT_TRUE(guitest::pumpUntil([&] { return editor.hasKeyboardFocus(true); }, 3000));
    window->typeText("12.5x");
    // The x is rejected as it is typed.
    EXPECT_EQ(editor.getText(), "12.5") << "only digits and the point";
    // Return commits the typed value as a single delay call for the member of that row.
    window->key(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_EQ(recorder.calls, Calls{"delay sock-1 12.50"});
    EXPECT_FALSE(editor.isVisible());

    recorder.calls.clear();
    // The buffer cell of row 2; Escape must discard the typed 7 without any call.
    window->click(cell(2, 640));
    ASSERT_TRUE(guitest::pumpUntil([&] { return editor.hasKeyboardFocus(true); }, 3000));
    window->typeText("7");
    window->key(juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_FALSE(table->isEditing());
    EXPECT_TRUE(recorder.calls.empty());

    window->click(cell(2, 640));
    ASSERT_TRUE(guitest::pumpUntil([&] { return editor.hasKeyboardFocus(true); }, 3000));
    window->typeText("33");
    editor.giveAwayKeyboardFocus(); // typed, then focus lost: commits
    EXPECT_TRUE(guitest::pumpUntil([&] { return !table->isEditing(); }, 3000));
    EXPECT_EQ(recorder.calls, Calls{"buffer sock-2 33.00"});
}

TEST_F(TableWindow, DragEndsWhenTheMembersChange)
{
    // The press starts on row 1 before the member list changes underneath it.
    window->press(cell(1, 880));
    auto list = members(3);
    list.erase(list.begin()); // row 1 is now another member
    table->setPeers(list);
    window->drag(cell(1, 880) - juce::Point<int>(0, 30));
    window->release(cell(1, 880) - juce::Point<int>(0, 30));
    EXPECT_TRUE(recorder.calls.empty()) << "the drag must not edit the member that moved into the row";
    // Neither the drag nor the release may leave an editor open.
    EXPECT_FALSE(table->isEditing());
}

TEST_F(TableWindow, GainDragStaysWithItsMemberWhenTheCellIsRebound)
{
    // The gain drag begins on row 0 and must already report calls for sock-0 before the rebind.
    window->press(cell(0, 254));
    window->drag(cell(0, 240));
    ASSERT_FALSE(recorder.calls.empty());
    auto list = members(3);
    std::swap(list[0], list[2]); // the cell of row 0 now shows sock-2
    table->setPeers(list);
    recorder.calls.clear();
    // The continued drag still names sock-0 even though row 0 now shows sock-2.
    window->drag(cell(0, 226));
    window->release(cell(0, 226));
    ASSERT_FALSE(recorder.calls.empty());
    for (const auto& c : recorder.calls)
        EXPECT_EQ(c.rfind("gain sock-0 ", 0), 0u) << c;
}

TEST_F(TableWindow, ScreenshotOfARealTable)
{
    // Four members in distinct states give the screenshot a muted row, a listener row and a row
    // near full level.
    auto list = members(4);
    list[1].muted = true;
    list[2].listener = true;
    list[3].levelDb = -1.0f;
    table->setPeers(list);
    window->move(cell(0, 170)); // hover a mute pill
    const auto shot = window->capture();
    // The image is saved for inspection in addition to the pixel checks below.
    guitest::saveScreenshot(shot, "window-peertable");
    // Each check allows a tolerance of 8 per channel.
    EXPECT_TRUE(guitest::pixelIs(shot, 500, 29, quorvanta::theme::panelEdge, 8));
    EXPECT_TRUE(guitest::pixelIs(shot, 108, PeerTable::listTop + 13, quorvanta::theme::ok, 8));
    // Row 3, whose level is -1 dB, must show this colour at the same x where row 0 shows
    // theme::ok.
    EXPECT_TRUE(guitest::pixelIs(shot, 108, PeerTable::listTop + 3 * 26 + 13, juce::Colour(0xFFFF5555u), 8));
}
