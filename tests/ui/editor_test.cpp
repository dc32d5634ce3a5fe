// The editor window painted into images and driven through its controls: layout, the values
// it opens with, the refresh from the engine and the handlers' effects.

#include "QuorvantaTheme.h"
#include "editor_fixture.h"
#include "peer_table_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace theme = quorvanta::theme;
using editorfixture::EditorTest;
using guitest::pixelIs;

namespace
{
// The control's bounds in its parent's coordinates.
juce::Rectangle<int> where(const juce::Component& c)
{
    // getBounds is relative to the parent, so a rectangle only means something alongside the
    // parent check made in the loop.
    return c.getBounds();
}
} // namespace

// Opens the editor and pins its fixed size, then checks each listed control's parent and
// rectangle. It then paints the whole window and samples pixels of the background and the accent
// line.
TEST_F(EditorTest, EveryControlAtItsRectangle)
{
    auto& e = open();
    // ASSERT rather than EXPECT, because every rectangle below assumes this 1114 by 856 window;
    // with another size the rest would only add noise.
    ASSERT_EQ(e.getWidth(), 1114);
    ASSERT_EQ(e.getHeight(), 856);
    // Each row holds a name for the failure trace, the control, the component it must be a child
    // of, and its bounds in that parent's coordinates. The top-level rows keep a 12-pixel margin:
    // roomTitle runs from x 12 to 12 + 1090 = 1102, leaving 1114 - 1102 = 12 on the right.
    const struct
    {
        const char* name;
        juce::Component* control;
        juce::Component* parent;
        juce::Rectangle<int> bounds;
    } table[] = {
        {"roomTitle", &e.roomTitle, &e, {12, 12, 1090, 150}},
        {"titleLabel", &e.titleLabel, &e, {12, 65, 300, 28}},
        {"statusLine", &e.statusLine, &e, {12, 93, 300, 16}},
        {"asNameLabel", &e.asNameLabel, &e, {842, 65, 256, 44}},
        {"sessionPanel", &e.sessionPanel, &e, {12, 176, 1090, 68}},
        {"audioPanel", &e.audioPanel, &e, {12, 254, 1090, 120}},
        {"monitorPanel", &e.monitorPanel, &e, {12, 384, 610, 136}},
        {"midiClockPanel", &e.midiClockPanel, &e, {632, 384, 470, 136}},
        {"bandmatesPanel", &e.bandmatesPanel, &e, {12, 530, 1090, 314}},
        {"roomLabel", &e.roomLabel, &e.sessionPanel, {10, 28, 40, 26}},
        {"roomField", &e.roomField, &e.sessionPanel, {54, 28, 132, 26}},
        {"nameLabel", &e.nameLabel, &e.sessionPanel, {196, 28, 40, 26}},
        {"nameField", &e.nameField, &e.sessionPanel, {240, 28, 126, 26}},
        {"accessLabel", &e.accessLabel, &e.sessionPanel, {376, 28, 48, 26}},
        {"securityBox", &e.securityBox, &e.sessionPanel, {428, 28, 104, 26}},
        {"passwordField", &e.passwordField, &e.sessionPanel, {542, 28, 140, 26}},
        {"joinButton", &e.joinButton, &e.sessionPanel, {688, 28, 84, 26}},
        {"statusLed", &e.statusLed, &e.sessionPanel, {784, 28, 22, 26}},
        {"statusWord", &e.statusWord, &e.sessionPanel, {806, 28, 70, 26}},
        {"transportLabel", &e.transportLabel, &e.audioPanel, {10, 28, 74, 26}},
        {"transportBox", &e.transportBox, &e.audioPanel, {88, 28, 190, 26}},
        {"qualityLabel", &e.qualityLabel, &e.audioPanel, {296, 28, 74, 26}},
        {"qualityBox", &e.qualityBox, &e.audioPanel, {374, 28, 130, 26}},
        {"bufferLabel", &e.bufferLabel, &e.audioPanel, {10, 62, 74, 26}},
        {"bufferField", &e.bufferField, &e.audioPanel, {88, 62, 62, 26}},
        {"snapToggle", &e.snapToggle, &e.audioPanel, {156, 62, 58, 26}},
        {"quantaLabel", &e.quantaLabel, &e.audioPanel, {216, 62, 60, 26}},
        {"reorderLabel", &e.reorderLabel, &e.audioPanel, {296, 62, 74, 26}},
        {"reorderBox", &e.reorderBox, &e.audioPanel, {374, 62, 130, 26}},
        {"autoCatchUpToggle", &e.autoCatchUpToggle, &e.audioPanel, {522, 62, 124, 26}},
        {"latencyLabel", &e.latencyLabel, &e.audioPanel, {664, 62, 96, 26}},
        {"latencyField", &e.latencyField, &e.audioPanel, {764, 62, 64, 26}},
        {"sampleRateWarning", &e.sampleRateWarning, &e.audioPanel, {10, 90, 1070, 16}},
        {"passThroughToggle", &e.passThroughToggle, &e.monitorPanel, {10, 28, 118, 26}},
        {"peersLabel", &e.peersLabel, &e.monitorPanel, {134, 28, 44, 26}},
        {"remoteMixSlider", &e.remoteMixSlider, &e.monitorPanel, {182, 28, 418, 26}},
        {"delayLabel", &e.delayLabel, &e.monitorPanel, {10, 62, 44, 26}},
        {"monitorDelayField", &e.monitorDelayField, &e.monitorPanel, {58, 62, 62, 26}},
        {"applyButton", &e.applyButton, &e.monitorPanel, {126, 64, 52, 22}},
        {"autoManPill", &e.autoManPill, &e.monitorPanel, {184, 64, 44, 22}},
        {"suggestedLabel", &e.suggestedLabel, &e.monitorPanel, {230, 62, 370, 26}},
        {"syncLabel", &e.syncLabel, &e.midiClockPanel, {10, 28, 108, 26}},
        {"syncBox", &e.syncBox, &e.midiClockPanel, {122, 28, 188, 26}},
        {"midiOutLabel", &e.midiOutLabel, &e.midiClockPanel, {10, 62, 108, 26}},
        {"refreshButton", &e.refreshButton, &e.midiClockPanel, {386, 63, 74, 24}},
        {"midiOutBox", &e.midiOutBox, &e.midiClockPanel, {122, 62, 258, 26}},
        {"midiBufferLabel", &e.midiBufferLabel, &e.midiClockPanel, {10, 96, 134, 26}},
        {"midiBufferField", &e.midiBufferField, &e.midiClockPanel, {148, 96, 64, 26}},
        {"recordExecutiveToggle", &e.recordExecutiveToggle, &e.bandmatesPanel, {930, 28, 150, 22}},
        {"peerTable", &e.peerTable, &e.bandmatesPanel, {10, 50, 1070, 254}},
        {"emptyListLabel", &e.emptyListLabel, &e.bandmatesPanel, {10, 106, 1070, 198}},
    };
    for (const auto& row : table)
    {
        // Names the row in any failure from the two expectations below.
        SCOPED_TRACE(row.name);
        // The parent is checked as well as the bounds, because the same rectangle under another
        // parent would sit somewhere else on screen.
        EXPECT_EQ(row.control->getParentComponent(), row.parent);
        EXPECT_EQ(where(*row.control), row.bounds);
    }

    // The empty-list message lies above the table; the window paints its background and the
    // accent line between the title band and the session panel.
    EXPECT_GT(e.bandmatesPanel.getIndexOfChildComponent(&e.emptyListLabel),
              e.bandmatesPanel.getIndexOfChildComponent(&e.peerTable));
    // Paints the editor as a whole into an image, so the pixels below show what the window itself
    // draws between its panels.
    const auto image = guitest::render(e);
    guitest::saveScreenshot(image, "editor-image");
    // The line's expected colour is the accent at alpha 0x4C composited over the background, since
    // the line is drawn translucent on it.
    const auto line = guitest::over(theme::bg, theme::accent.withAlpha(static_cast<juce::uint8>(0x4C)));
    EXPECT_TRUE(pixelIs(image, 5, 5, theme::bg));
    // Row 164 lies in the gap between roomTitle's bottom (12 + 150 = 162) and the session panel's
    // top (176).
    EXPECT_TRUE(pixelIs(image, 500, 164, line));
    // Rows 163 and 170 on either side are plain background, which bounds the line's thickness.
    EXPECT_TRUE(pixelIs(image, 500, 163, theme::bg));
    EXPECT_TRUE(pixelIs(image, 500, 170, theme::bg));
    // x 1105 is past 1114 - 12 = 1102, where the title band and the panels also end.
    EXPECT_TRUE(pixelIs(image, 1105, 164, theme::bg)) << "the line ends 12 before the edge";
}

// Checks the fixed texts of labels and buttons, the panel titles, the shared and empty tooltips,
// and the items the combo boxes are filled with.
TEST_F(EditorTest, TextsAndTooltips)
{
    auto& e = open();
    const struct
    {
        juce::Label* label;
        const char* text;
    } labels[] = {{&e.titleLabel, "QUORVANTA"},       {&e.roomLabel, "room"},
                  {&e.nameLabel, "name"},             {&e.accessLabel, "access"},
                  {&e.transportLabel, "transport"},   {&e.qualityLabel, "quality"},
                  {&e.bufferLabel, "buffer"},         {&e.reorderLabel, "reorder"},
                  {&e.latencyLabel, "input latency"}, {&e.peersLabel, "peers"},
                  {&e.delayLabel, "delay"},           {&e.syncLabel, "Synchronization"},
                  {&e.midiOutLabel, "MIDI clock to"}, {&e.midiBufferLabel, "MIDI receive buffer"}};
    // Without a trace, a failure here still prints both the actual and the expected text, which is
    // enough to tell the labels apart.
    for (const auto& l : labels)
        EXPECT_EQ(l.label->getText(), l.text);
    EXPECT_EQ(e.joinButton.getButtonText(), "Join");
    EXPECT_EQ(e.applyButton.getButtonText(), "apply");
    // The property is read as a var and cast to bool. A property that was never set converts to
    // false, so this only passes when the editor marks the button.
    EXPECT_TRUE(static_cast<bool>(e.applyButton.getProperties()[QuorvantaLookAndFeel::actionProperty]));
    EXPECT_EQ(e.refreshButton.getButtonText(), "Refresh");
    EXPECT_EQ(e.sessionPanel.title, "session");
    EXPECT_EQ(e.midiClockPanel.title, "midi clock");
    EXPECT_EQ(e.tooltipWindow.getName(), "tooltip");

    // A tip given to a label and its field is one text.
    EXPECT_EQ(e.bufferLabel.getTooltip(), e.bufferField.getTooltip());
    EXPECT_EQ(e.reorderLabel.getTooltip(), e.reorderBox.getTooltip());
    EXPECT_EQ(e.latencyLabel.getTooltip(), e.latencyField.getTooltip());
    EXPECT_EQ(e.midiBufferLabel.getTooltip(), e.midiBufferField.getTooltip());
    // Only the start of the pill's tip is fixed here, so the rest of its text can change without
    // breaking the test.
    EXPECT_TRUE(e.autoManPill.getTooltip().startsWith("auto: follow the suggested delay."));
    // A control the editor gives no tip has an empty one. The field and toggle stand for that
    // case.
    EXPECT_TRUE(e.roomField.getTooltip().isEmpty());
    EXPECT_TRUE(e.passThroughToggle.getTooltip().isEmpty());

    // Asserted first because item index 10 is read below. Eleven items cover depths 0 to 10, and
    // the text gives depth times 2.5 ms: index 1 reads 2.5, index 10 reads 25.0.
    ASSERT_EQ(e.reorderBox.getNumItems(), 11);
    EXPECT_EQ(e.reorderBox.getItemText(0), "0  (off)");
    EXPECT_EQ(e.reorderBox.getItemText(1), "1  (up to 2.5 ms)");
    EXPECT_EQ(e.reorderBox.getItemText(10), "10  (up to 25.0 ms)");
    // getItemText takes a zero-based index. The enabled checks later in the file take an item id
    // instead.
    ASSERT_EQ(e.transportBox.getNumItems(), 6);
    EXPECT_EQ(e.qualityBox.getItemText(8), "lossless");
}

// For each case a fresh processor is made and changed before any editor exists, and then the newly
// opened editor is checked. This pins what the editor reads from the processor and engine when it
// is built.
TEST_F(EditorTest, OpensWithTheProcessorsAndEnginesValues)
{
    struct Case
    {
        const char* name;
        // Runs before the editor exists, on the processor and its engine.
        std::function<void(QuorvantaAudioProcessor&, QuorvantaEngine&)> set;
        // Gets the editor just opened on that processor, plus the engine for any state the opening
        // may change.
        std::function<void(QuorvantaEditor&, QuorvantaEngine&)> check;
    };
    const Case cases[] = {
        {"password mode restored",
         [](QuorvantaAudioProcessor& p, QuorvantaEngine&) { p.security = 1; },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             // A stored security of 1 comes up as combo id 2, with the password field enabled but
             // empty.
             EXPECT_EQ(e.securityBox.getSelectedId(), 2);
             EXPECT_TRUE(e.passwordField.isEnabled());
             EXPECT_TRUE(e.passwordField.isEmpty());
         }},
        {"security out of range",
         [](QuorvantaAudioProcessor& p, QuorvantaEngine&) { p.security = 7; },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             // An out-of-range 7 is not rejected: it shows as id 3, the same choice that leaves
             // the password field disabled.
             EXPECT_EQ(e.securityBox.getSelectedId(), 3);
             EXPECT_FALSE(e.passwordField.isEnabled());
         }},
        {"buffer, no measured latency",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) {
             // A measured latency of -1 counts as none. The field stays empty and shows the "host
             // block" placeholder, while the buffer is printed with two decimals.
             en.setBufferMs(10.0);
             en.setMeasuredInputLatencyMs(-1.0);
         },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             EXPECT_EQ(e.bufferField.getText(), "10.00");
             EXPECT_TRUE(e.latencyField.isEmpty());
             EXPECT_EQ(e.latencyField.getTextToShowWhenEmpty(), "host block");
         }},
        {"measured latency 0",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) { en.setMeasuredInputLatencyMs(0.0); },
         [](QuorvantaEditor& e, QuorvantaEngine&) { EXPECT_EQ(e.latencyField.getText(), "0.00"); }},
        {"RTP with lossless",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) {
             // Native RTP together with lossless is not kept. After opening, both the box and the
             // engine read "hifi", and item id 9 is disabled.
             en.setTransport(quorvanta::kTransportNativeRtp);
             en.setQuality("lossless");
         },
         [](QuorvantaEditor& e, QuorvantaEngine& en) {
             EXPECT_EQ(e.qualityBox.getText(), "hifi");
             // quality is guarded by settingsMutex, so it is read under that lock.
             std::lock_guard<std::mutex> lock(en.settingsMutex);
             EXPECT_EQ(en.quality, "hifi");
             EXPECT_FALSE(e.qualityBox.isItemEnabled(9));
         }},
        {"quality the box does not list",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) {
             // A quality that is not among the items is shown as text, with no item selected (id
             // 0). On UDP, item id 9 stays enabled.
             en.setTransport(quorvanta::kTransportUdp);
             en.setQuality("voice");
         },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             EXPECT_EQ(e.qualityBox.getText(), "voice");
             EXPECT_EQ(e.qualityBox.getSelectedId(), 0);
             EXPECT_TRUE(e.qualityBox.isItemEnabled(9));
         }},
        {"clock master with an output stored",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) {
             // As clock master, sync shows id 2 and the output box, buffer field and buffer label
             // are hidden.
             en.setMidiClockOutput("Some Synth");
             en.setClockMaster(true);
         },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             EXPECT_EQ(e.syncBox.getSelectedId(), 2);
             EXPECT_FALSE(e.midiOutBox.isVisible());
             EXPECT_FALSE(e.midiBufferField.isVisible());
             EXPECT_FALSE(e.midiBufferLabel.isVisible());
         }},
        {"receiving clock",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) {
             // With an output stored but no master flag, sync shows id 3 and the output box is
             // visible. "Some Synth" matches the device list the fixture's makeProcessor installs.
             en.setMidiClockOutput("Some Synth");
             en.setMidiBufferMs(12.5);
         },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             EXPECT_EQ(e.syncBox.getSelectedId(), 3);
             EXPECT_TRUE(e.midiOutBox.isVisible());
             EXPECT_TRUE(e.refreshButton.isVisible());
             EXPECT_EQ(e.midiOutBox.getText(), "Some Synth");
             EXPECT_EQ(e.midiBufferField.getText(), "12.50");
         }},
        {"reorder depth 10",
         [](QuorvantaAudioProcessor&, QuorvantaEngine& en) { en.setReorderDepth(10); },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             // The item id is the depth plus one, so depth 10 selects id 11, the item at index 10.
             EXPECT_EQ(e.reorderBox.getSelectedId(), 11);
             EXPECT_EQ(e.reorderBox.getText(), "10  (up to 25.0 ms)");
         }},
        {"processor fields",
         [](QuorvantaAudioProcessor& p, QuorvantaEngine&) {
             // These live on the processor rather than the engine. The two parameters are set
             // through their assignment operators.
             p.room = "attic";
             p.name = "Ana";
             p.setMonitorDelayMs(12.0);
             p.monitorDelayAuto = false;
             *p.remotegainParam = 0.25f;
             *p.passthroughParam = false;
         },
         [](QuorvantaEditor& e, QuorvantaEngine&) {
             EXPECT_EQ(e.roomField.getText(), "attic");
             EXPECT_EQ(e.nameField.getText(), "Ana");
             EXPECT_EQ(e.monitorDelayField.getText(), "12.00");
             EXPECT_FALSE(e.autoManPill.isAuto);
             // 0.25 is exact in a float, so a double-equality check on the slider's value holds.
             EXPECT_DOUBLE_EQ(e.remoteMixSlider.getValue(), 0.25);
             EXPECT_FALSE(e.passThroughToggle.getToggleState());
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // makeProcessor drops the previous case's editor before its processor, so each case starts
        // from defaults with no editor still pointing at an old processor.
        makeProcessor();
        // The setting happens before open so that it is part of what the editor starts with, not
        // something a refresh picks up later.
        c.set(*processor, engine());
        // open replaces the fixture's editor, which the next makeProcessor or TearDown then drops.
        c.check(open(), engine());
    }
}

// Drives status text and the joined and inRoom flags through single timer refreshes, checking the
// status line, LED, word, colour and join button. It then checks the overrun counts and the
// sample-rate warning.
TEST_F(EditorTest, RefreshShowsTheEnginesState)
{
    auto& e = open();
    // The flags decide the word. Joined and in room gives "in room", LED 2, text colour. Joined
    // but not in room gives "reconnecting", LED 1, warn colour. Not joined gives "not in room" in
    // faint colour, with LED 0 for idle and 3 for an error text. The last row shows an error text
    // still printed while the LED and word stay at "in room".
    const struct
    {
        const char* status;
        bool joined, inRoom;
        const char* line;
        int led;
        const char* word;
        juce::Colour colour;
    } cases[] = {
        {"idle", false, false, "", 0, "not in room", theme::textFaint},
        {"connecting", true, false, "connecting", 1, "reconnecting", theme::warn},
        {"in room", true, true, "", 2, "in room", theme::text},
        {"wrong password", false, false, "wrong password", 3, "not in room", theme::textFaint},
        {"this room needs a password", false, false, "this room needs a password", 3, "not in room",
         theme::textFaint},
        {"disconnected: refused", false, false, "disconnected: refused", 3, "not in room", theme::textFaint},
        {"reconnecting (2)", true, false, "reconnecting (2)", 1, "reconnecting", theme::warn},
        {"wrong password", true, true, "wrong password", 2, "in room", theme::text},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.status);
        // The status text is set under statusMutex and the flags are atomics, so one refresh sees
        // all three together.
        setStatus(c.status);
        engine().joined.store(c.joined);
        engine().inRoom.store(c.inRoom);
        refresh();
        EXPECT_EQ(e.statusLine.getText(), c.line);
        EXPECT_EQ(e.statusLed.state, c.led);
        EXPECT_EQ(e.statusWord.getText(), c.word);
        EXPECT_EQ(e.statusWord.findColour(juce::Label::textColourId), c.colour);
        // The button text follows only the joined flag, whatever the status text says.
        EXPECT_EQ(e.joinButton.getButtonText(), c.joined ? "Leave" : "Join");
    }
    // Once a count is positive the status line shows the counts instead.
    engine().captureRing.overflowFrames.store(3);
    // One overflow count of 3 is enough to replace the status text with both counts, underruns
    // included as 0.
    refresh();
    EXPECT_EQ(e.statusLine.getText(), "overruns 3 / underruns 0");
    // Counts and flags are set back to idle before the sample-rate rows, so those checks run from
    // a known state.
    engine().captureRing.overflowFrames.store(0);
    engine().joined.store(false);
    engine().inRoom.store(false);

    // A rate of 0, 48000 and 48001 give no warning, while 48001.5 does. The rate is printed as
    // given, with a fraction only when it has one (44100, not 44100.0).
    const struct
    {
        double rate;
        const char* warning;
    } rates[] = {
        {0.0, ""},
        {48000.0, ""},
        {48001.0, ""},
        {48001.5, "host is at 48001.5 Hz -- resampling to 48 kHz adds ~37 ms EACH WAY. Use a 48 kHz session for the "
                  "lowest latency."},
        {44100.0, "host is at 44100 Hz -- resampling to 48 kHz adds ~37 ms EACH WAY. Use a 48 kHz session for the "
                  "lowest latency."},
        {96000.0, "host is at 96000 Hz -- resampling to 48 kHz adds ~37 ms EACH WAY. Use a 48 kHz session for the "
                  "lowest latency."},
    };
    for (const auto& r : rates)
    {
        SCOPED_TRACE(r.rate);
        engine().sampleRate.store(r.rate);
        refresh();
        EXPECT_EQ(e.sampleRateWarning.getText(), r.warning);
    }
}

// Walks the bandmates panel from empty through two members and a member change back to empty.
// Along the way it checks the room title, the name, the suggested delay and the per-member splice
// marks.
TEST_F(EditorTest, RefreshBringsTheMembersTheirMarksAndTheTitle)
{
    auto& e = open();
    // Before any join the list is empty: the message invites joining and the suggestion reads 0.00
    // ms.
    refresh();
    EXPECT_TRUE(e.emptyListLabel.isVisible());
    EXPECT_EQ(e.emptyListLabel.getText(), "join a room to see your bandmates");
    EXPECT_EQ(e.suggestedLabel.getText(), "suggested 0.00 ms");

    // Two fixture members, whose ids are sock-0 and sock-1 as the checks below use them. The
    // second gets 5 splices and a 41.5 ms arrival latency.
    auto list = peerfixture::members(2);
    list[0].splices = 0;
    list[1].splices = 5;
    list[1].arrivalLatencyMs = 41.5;
    setMembers(list);
    engine().joined.store(true);
    {
        // room and displayName are guarded by statusMutex, as status is.
        std::lock_guard<std::mutex> lock(engine().statusMutex);
        engine().room = "attic";
        engine().displayName = "Ana";
    }
    refresh();
    EXPECT_FALSE(e.emptyListLabel.isVisible());
    ASSERT_EQ(e.peerTable.getPeers().size(), 2u);
    // The table keeps the members in sock-0, sock-1 order.
    EXPECT_EQ(e.peerTable.getPeers()[1].socketId, "sock-1");
    EXPECT_EQ(e.roomTitle.getText(), "attic");
    EXPECT_EQ(e.asNameLabel.getText(), "as Ana");
    // The suggestion picks up the arrival latency 41.5, printed with two decimals.
    EXPECT_EQ(e.suggestedLabel.getText(), "suggested 41.50 ms");
    // The first count seen is each member's baseline: nothing flashes.
    for (const auto* id : {"sock-0", "sock-1"})
    {
        // Each member gets exactly one mark on first sight. It is recorded as seen with no change
        // time, even sock-1 starting at 5 splices.
        ASSERT_EQ(e.peerTable.spliceFlash.count(id), 1u);
        EXPECT_TRUE(e.peerTable.spliceFlash[id].seen);
        EXPECT_EQ(e.peerTable.spliceFlash[id].changedAtMs, 0.0);
    }
    EXPECT_EQ(e.peerTable.spliceFlash["sock-1"].lastSplices, 5);

    list[0].splices = 1;
    setMembers(list);
    // The clock is read before the refresh, so a change time at or after it proves the mark was
    // stamped during this refresh on the same hi-res millisecond clock.
    const double before = juce::Time::getMillisecondCounterHiRes();
    refresh();
    EXPECT_GE(e.peerTable.spliceFlash["sock-0"].changedAtMs, before);
    EXPECT_EQ(e.peerTable.spliceFlash["sock-0"].lastSplices, 1);
    // sock-1's count did not move, so its change time stays 0.
    EXPECT_EQ(e.peerTable.spliceFlash["sock-1"].changedAtMs, 0.0);

    // Same count, other ids: the edit is abandoned and the mark of the member who left goes.
    e.peerTable.onBufferChange = nullptr;
    // The member count stays 2, so only the changed id can cause the table to drop sock-1's mark
    // and add sock-9's.
    list[1].socketId = "sock-9";
    setMembers(list);
    refresh();
    EXPECT_EQ(e.peerTable.spliceFlash.count("sock-1"), 0u);
    EXPECT_EQ(e.peerTable.spliceFlash.count("sock-9"), 1u);
    EXPECT_FALSE(e.peerTable.isEditing());

    // Joined but not in room with no members gives the reconnecting message. Once inRoom is set,
    // the message becomes the waiting one.
    setMembers({});
    refresh();
    EXPECT_EQ(e.emptyListLabel.getText(), "reconnecting to the room...");
    engine().inRoom.store(true);
    refresh();
    EXPECT_EQ(e.emptyListLabel.getText(), "waiting for bandmates to join");
    engine().inRoom.store(false);
    engine().joined.store(false);
    refresh();
    // The engine's room is still "attic", so the title and name empty because of the flags, not
    // because the room was cleared.
    EXPECT_TRUE(e.roomTitle.getText().isEmpty());
    EXPECT_TRUE(e.asNameLabel.getText().isEmpty());
}

// Logs the repaint areas of one refresh after each change and requires them to lie inside the part
// that changed. It also requires the refresh after that to repaint nothing.
TEST_F(EditorTest, ARefreshRepaintsOnlyWhatItChanged)
{
    auto& e = open();
    // The editor goes into a holder of its own size, and the log is attached to the holder, which
    // is where the editor's repaints are recorded.
    juce::Component holder;
    holder.setSize(e.getWidth(), e.getHeight());
    holder.addAndMakeVisible(e);
    guitest::RepaintLog log(holder);
    auto list = peerfixture::members(2);
    setMembers(list);
    engine().joined.store(true);
    engine().inRoom.store(true);
    setStatus("in room");
    {
        std::lock_guard<std::mutex> lock(engine().statusMutex);
        engine().room = "attic";
    }
    engine().captureRing.overflowFrames.store(2); // the status line shows counts from now on
    // Two refreshes bring every control up to date before the cases, so each case starts from a
    // steady state.
    refresh();
    refresh();

    // The table's area in editor coordinates, the same space the expected areas below use.
    const auto tableArea = e.getLocalArea(&e.peerTable, e.peerTable.getLocalBounds());
    const auto inEditor = [&e](juce::Component& c) { return e.getLocalArea(&c, c.getLocalBounds()); };
    const struct
    {
        const char* name;
        std::function<void()> change;
        juce::Rectangle<int> within; // where its repaints must fall; empty: none at all
    } cases[] = {
        {"nothing", [] {}, {}},
        {"one member's ping",
         [&] {
             list[1].pingMs = 20.0;
             setMembers(list);
         },
         tableArea.withTrimmedTop(PeerTable::listTop + PeerTable::rowHeight).withHeight(PeerTable::rowHeight)},
        {"the counts",
         [&] { engine().captureRing.overflowFrames.store(3); }, inEditor(e.statusLine)},
        {"the largest arrival latency",
         [&] {
             list[0].arrivalLatencyMs = 44.0;
             setMembers(list);
         },
         tableArea.getUnion(inEditor(e.suggestedLabel))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.change();
        // The log is cleared after the change and before the refresh, so only the refresh's
        // repaints are judged.
        log.clear();
        refresh();
        // An empty rectangle means no repaint may happen at all.
        if (c.within.isEmpty())
            EXPECT_TRUE(log.areas().isEmpty()) << log.areas().getBounds().toString();
        else
        {
            EXPECT_FALSE(log.areas().isEmpty());
            for (const auto& area : log.areas())
                EXPECT_TRUE(c.within.contains(area)) << area.toString() << " outside " << c.within.toString();
        }
        log.clear();
        // A second refresh with nothing new must repaint nothing, so each change is painted once,
        // not on every tick.
        refresh();
        EXPECT_TRUE(log.areas().isEmpty()) << "the refresh after it";
    }
    // Undoes the count and takes the editor out of the local holder before the holder goes out of
    // scope.
    engine().captureRing.overflowFrames.store(0);
    holder.removeChildComponent(&e);
}

// Sets buffer length and snap straight in the engine and checks the field and the quanta label.
// The label is empty when snap is off or the length is 0; otherwise it shows the rounded quanta
// count after a fixed prefix.
TEST_F(EditorTest, BufferFieldAndQuanta)
{
    auto& e = open();
    const struct
    {
        double ms;
        bool snap;
        const char* field;
        const char* quanta;
    } cases[] = {
        {10.0, false, "10.00", ""},
        {0.0, true, "0.00", ""},
        {10.0, true, "10.00", "\xc3\x97 4"},      // 3.75 quanta
        {4.0, true, "4.00", "\xc3\x97 2"},        // 1.5: a half goes to the even neighbour
        {12.0, true, "12.00", "\xc3\x97 4"},      // 4.5
        {21.3333333333333333, true, "21.33", "\xc3\x97 8"},
    };
    // The comments imply one quantum of 8/3 ms: 10 / (8/3) = 3.75 rounds to 4, 4 ms gives 1.5 and
    // rounds to 2, 12 ms gives 4.5 and rounds down to the even 4, and 21.33 ms gives 8.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.field);
        {
            // The fields are written directly under settingsMutex, bypassing any setter, and only
            // the buffer display is refreshed, not a whole timer tick.
            std::lock_guard<std::mutex> lock(engine().settingsMutex);
            engine().bufferMs = c.ms;
            engine().bufferSnap = c.snap;
        }
        e.refreshBufferDisplay();
        EXPECT_EQ(e.bufferField.getText(), c.field);
        // The expected text is decoded as UTF-8, so the non-ASCII prefix compares as the same
        // characters the label holds.
        EXPECT_EQ(e.quantaLabel.getText(), juce::String(juce::CharPointer_UTF8(c.quanta)));
    }
}
