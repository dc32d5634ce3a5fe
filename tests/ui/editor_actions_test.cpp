// The editor's handlers: what each control's event changes in the processor and the engine,
// the saved-settings swap of a join, and the mends of the password, the first room switch,
// the focus losses and the hold limits.

#include "editor_fixture.h"
#include "peer_table_fixtures.h"

#include <gtest/gtest.h>

using editorfixture::EditorTest;

namespace
{
using Saved = std::map<juce::String, QuorvantaEngine::SavedPeerSettings>;

// Builds one saved member entry with manual delay (autoDelay false).
QuorvantaEngine::SavedPeerSettings saved(const char* name, double delayMs)
{
    QuorvantaEngine::SavedPeerSettings s;
    s.name = name;
    s.delayMs = delayMs;
    s.autoDelay = false;
    return s;
}

// room attribute and client id of every PEER record, in tree order.
std::vector<std::string> records(const juce::ValueTree& tree)
{
    // Each entry reads "room/clientId", so a test can check which room a record was filed under.
    std::vector<std::string> out;
    for (const auto& child : tree)
        out.push_back((child["room"].toString() + "/" + child["clientId"].toString()).toStdString());
    return out;
}

// Keys of the engine's saved settings, in the order it iterates them.
std::vector<std::string> savedIds(const QuorvantaEngine& engine)
{
    std::vector<std::string> out;
    for (const auto& entry : engine.peerSettingsToSave())
        out.push_back(entry.first.toStdString());
    return out;
}

void click(juce::Button& button)
{
    button.triggerClick();
    guitest::pump(30); // the click arrives as a posted message
}

void choose(juce::ComboBox& box, int id)
{
    // A synchronous notification runs the box's change handler before this returns, so checks can
    // follow at once.
    box.setSelectedId(id, juce::sendNotificationSync);
}

void enter(juce::TextEditor& field, const juce::String& text)
{
    // The text is set without change callbacks, then the field's Return handler runs directly, as
    // if Return had been pressed.
    field.setText(text, juce::dontSendNotification);
    field.onReturnKey();
}

template <typename T>
T underSettings(QuorvantaEngine& e, T QuorvantaEngine::*member)
{
    // Copies the member out under settingsMutex.
    std::lock_guard<std::mutex> lock(e.settingsMutex);
    return e.*member;
}

juce::String password(QuorvantaEngine& e)
{
    // The password is read under statusMutex, not settingsMutex.
    std::lock_guard<std::mutex> lock(e.statusMutex);
    return e.password;
}
} // namespace

TEST_F(EditorTest, ControlsReachTheEngineAndTheProcessor)
{
    auto& e = open();

    // Combo IDs run one above the stored values: security ID 3 stores 2 and ID 2 stores 1. Reorder
    // ID 5 stores depth 4, and onReorderAll(6) selects ID 7.
    choose(e.securityBox, 3);
    EXPECT_EQ(processor->security, 2);
    // The password field is disabled in the mode stored as 2 and enabled in the one stored as 1.
    EXPECT_FALSE(e.passwordField.isEnabled());
    choose(e.securityBox, 2);
    EXPECT_EQ(processor->security, 1);
    EXPECT_TRUE(e.passwordField.isEnabled());

    choose(e.reorderBox, 5);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::reorderDepth), 4);
    choose(e.transportBox, 2);
    choose(e.qualityBox, 9);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::quality), "lossless");
    // Choosing native RTP while lossless is selected drops quality to "hifi" and disables item 9.
    e.transportBox.setText(quorvanta::kTransportNativeRtp, juce::sendNotificationSync);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::transport), quorvanta::kTransportNativeRtp);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::quality), "hifi") << "no lossless on RTP";
    EXPECT_FALSE(e.qualityBox.isItemEnabled(9));
    // Transport ID 2 is UDP. Going back to it re-enables lossless but leaves "hifi" selected.
    choose(e.transportBox, 2);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::transport), quorvanta::kTransportUdp);
    EXPECT_TRUE(e.qualityBox.isItemEnabled(9));
    EXPECT_EQ(e.qualityBox.getText(), "hifi") << "lossless is allowed again, not chosen";

    // The toggle flips the current value, whatever it started as.
    const bool catchUp = underSettings(engine(), &QuorvantaEngine::autoCatchUp);
    click(e.autoCatchUpToggle);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::autoCatchUp), !catchUp);
    click(e.recordExecutiveToggle);
    EXPECT_TRUE(underSettings(engine(), &QuorvantaEngine::recordExecutive));
    click(e.snapToggle);
    EXPECT_TRUE(underSettings(engine(), &QuorvantaEngine::bufferSnap));
    click(e.passThroughToggle);
    EXPECT_FALSE(processor->passthroughParam->get());
    e.remoteMixSlider.setValue(0.4, juce::sendNotificationSync);
    EXPECT_NEAR(processor->remotegainParam->get(), 0.4f, 1e-6f);

    // Monitor delay: clamped, manual from then on, the typed text left as it is.
    enter(e.monitorDelayField, "250");
    // A typed 250 is clamped to 200, and the delay turns manual.
    EXPECT_DOUBLE_EQ(processor->monitorDelayMs, 200.0);
    EXPECT_FALSE(processor->monitorDelayAuto);
    EXPECT_FALSE(e.autoManPill.isAuto);
    EXPECT_EQ(e.monitorDelayField.getText(), "250");
    // A scrub sets the value as given, with no rounding.
    e.monitorDelayField.onScrub(12.5);
    EXPECT_DOUBLE_EQ(processor->monitorDelayMs, 12.5);
    e.autoManPill.onChange(true);
    EXPECT_TRUE(processor->monitorDelayAuto);
    // With auto on, apply writes the suggestion, 0 with no members, and shows it with two
    // decimals.
    click(e.applyButton);
    EXPECT_DOUBLE_EQ(processor->monitorDelayMs, 0.0) << "no members: the suggestion is 0";
    EXPECT_EQ(e.monitorDelayField.getText(), "0.00");
    EXPECT_TRUE(processor->monitorDelayAuto);

    // Latency: empty means none; a number is shown with two decimals.
    enter(e.latencyField, "3");
    EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::measuredInputLatencyMs), 3.0);
    EXPECT_EQ(e.latencyField.getText(), "3.00");
    enter(e.latencyField, "  ");
    // Blank or whitespace input stores -1 and leaves the field empty.
    EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::measuredInputLatencyMs), -1.0);
    EXPECT_TRUE(e.latencyField.isEmpty());

    // Non-numeric text is read as 0, and the field is rewritten from the engine's bufferMs to two
    // places.
    enter(e.bufferField, "abc");
    EXPECT_EQ(e.bufferField.getText(), juce::String(underSettings(engine(), &QuorvantaEngine::bufferMs), 2))
        << "no number reads as 0, and the field shows what the engine kept";

    // Rename while not joined changes only the processor's name; an empty name is ignored.
    enter(e.nameField, "  Bea ");
    // The name is trimmed before it is stored.
    EXPECT_EQ(processor->name, "Bea");
    enter(e.nameField, "   ");
    EXPECT_EQ(processor->name, "Bea");

    // The table's two callbacks that also touch the editor.
    e.peerTable.onReorderAll(6);
    EXPECT_EQ(underSettings(engine(), &QuorvantaEngine::reorderDepth), 6);
    EXPECT_EQ(e.reorderBox.getSelectedId(), 7);
    // The field follows the engine's kept value, which need not be exactly 30.
    e.peerTable.onBufferAll(30.0);
    EXPECT_EQ(e.bufferField.getText(), juce::String(underSettings(engine(), &QuorvantaEngine::bufferMs), 2));
}

TEST_F(EditorTest, ClockRoleAndOutputs)
{
    auto& e = open();
    // Sync ID 3 shows the MIDI buffer and output controls.
    choose(e.syncBox, 3);
    EXPECT_TRUE(e.midiBufferField.isVisible());
    EXPECT_TRUE(e.midiOutBox.isVisible());
    EXPECT_TRUE(engine().midiClock.outputName().isEmpty()) << "\"off\" opens nothing";
    EXPECT_EQ(e.midiOutBox.getItemText(0), "off");
    EXPECT_EQ(e.midiOutBox.getItemText(1), "Quorvanta Clock");

    // Box ID 2 selects the output at item index 1.
    choose(e.midiOutBox, 2);
    EXPECT_EQ(engine().midiClock.outputName(), "Quorvanta Clock");
    choose(e.syncBox, 2);
    // Sync ID 2 makes this instance the clock master and closes the MIDI output.
    EXPECT_TRUE(engine().clockMaster.load());
    EXPECT_TRUE(engine().midiClock.outputName().isEmpty()) << "leaving the receive role closes the output";
    EXPECT_FALSE(e.midiOutBox.isVisible());
    EXPECT_FALSE(e.midiBufferLabel.isVisible());
    // Sync ID 1 clears the master flag.
    choose(e.syncBox, 1);
    EXPECT_FALSE(engine().clockMaster.load());
}

TEST_F(EditorTest, JoinSwapsEachRoomsMemberSettings)
{
    processor->room = "A";
    processor->savedSettingsRoom = "A";
    // Start: in room A, with the engine holding A's entry "ca".
    engine().setSavedPeerSettings(Saved{{"ca", saved("a1", 5.0)}});
    auto& e = open();

    // A -> B: A's records go into the tree, B's (none yet) into the engine.
    e.roomField.setText("B", juce::dontSendNotification);
    // Joining B files the engine's entries into the tree under A, then loads B's entries from the
    // tree, which has none.
    click(e.joinButton);
    EXPECT_TRUE(engine().joined.load());
    EXPECT_EQ(processor->room, "B");
    EXPECT_EQ(processor->savedSettingsRoom, "B");
    EXPECT_EQ(records(processor->peersTree), (std::vector<std::string>{"A/ca"}));
    EXPECT_TRUE(savedIds(engine()).empty());
    // The join button toggles, so a second click leaves.
    click(e.joinButton); // Leave
    EXPECT_FALSE(engine().joined.load());

    // Stands in for the settings B's members gained while joined.
    engine().setSavedPeerSettings(Saved{{"cb", saved("b1", 7.0)}});
    // B -> A: A's records come back, B's are stored.
    e.roomField.setText("A", juce::dontSendNotification);
    // Joining A files "cb" under B and takes A's "ca" back out of the tree into the engine, with
    // its 5 ms delay.
    click(e.joinButton);
    EXPECT_EQ(records(processor->peersTree), (std::vector<std::string>{"B/cb"}));
    EXPECT_EQ(savedIds(engine()), (std::vector<std::string>{"ca"}));
    EXPECT_DOUBLE_EQ(engine().peerSettingsToSave().at("ca").delayMs, 5.0);
    click(e.joinButton);

    // The same room again: nothing moves, and it still joins.
    click(e.joinButton);
    EXPECT_TRUE(engine().joined.load());
    EXPECT_EQ(records(processor->peersTree), (std::vector<std::string>{"B/cb"}));
    EXPECT_EQ(savedIds(engine()), (std::vector<std::string>{"ca"}));
}

TEST_F(EditorTest, AFreshInstanceKeepsTheConfiguredRoomsSettingsOnItsFirstSwitch)
{
    // No state restored: nothing names the room whose settings the engine holds.
    processor->room = "home";
    // With no saved-settings room named, the switch files the engine's entries under
    // processor->room, here "home".
    ASSERT_TRUE(processor->savedSettingsRoom.isEmpty());
    engine().setSavedPeerSettings(Saved{{"c1", saved("drums", 3.0)}});
    auto& e = open();
    e.roomField.setText("elsewhere", juce::dontSendNotification);
    click(e.joinButton);
    EXPECT_EQ(records(processor->peersTree), (std::vector<std::string>{"home/c1"}));
}

TEST_F(EditorTest, ThePasswordTravelsOnlyInPasswordMode)
{
    const struct
    {
        int id;
        const char* typed;
        const char* sent;
    } cases[] = {{2, "  s3cret ", "  s3cret "}, {1, "s3cret", ""}, {3, "s3cret", ""}};
    auto& e = open();
    e.roomField.setText("attic", juce::dontSendNotification);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Choosing a mode clears the field, so the text is set after the choice.
        choose(e.securityBox, c.id);
        // Text put there while another mode was chosen (the field is only disabled).
        e.passwordField.setText(c.typed, juce::dontSendNotification);
        click(e.joinButton);
        ASSERT_TRUE(engine().joined.load());
        EXPECT_EQ(password(engine()), c.sent);
        // Joining clears the password field.
        EXPECT_TRUE(e.passwordField.isEmpty());
        click(e.joinButton); // Leave
        EXPECT_TRUE(password(engine()).isEmpty()) << "the engine forgets it on leave";
    }

    e.passwordField.setText("typed", juce::dontSendNotification);
    choose(e.securityBox, 1);
    EXPECT_TRUE(e.passwordField.isEmpty()) << "a mode change clears the field";
}

TEST_F(EditorTest, FocusLossWithNothingTypedChangesNothing)
{
    {
        std::lock_guard<std::mutex> lock(engine().settingsMutex);
        // The field will show "10.00", not the stored value.
        engine().bufferMs = 10.004; // shown as 10.00
    }
    processor->setMonitorDelayMs(7.0);
    auto& e = open();
    ASSERT_TRUE(e.autoManPill.isAuto);

    // Focus loss with the shown text unchanged keeps auto and writes nothing back.
    e.monitorDelayField.onFocusLost();
    EXPECT_TRUE(processor->monitorDelayAuto) << "clicking in and out is not a manual delay";
    EXPECT_TRUE(e.autoManPill.isAuto);
    e.bufferField.onFocusLost();
    EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::bufferMs), 10.004)
        << "the rounded text is not applied back";

    // The refresh rewrites the monitor delay from the automatic value: still nothing typed.
    processor->setMonitorDelayMs(9.0);
    // refresh rewrites the field to "9.00" from the automatic value, which still counts as nothing
    // typed.
    refresh();
    EXPECT_EQ(e.monitorDelayField.getText(), "9.00");
    e.monitorDelayField.onFocusLost();
    EXPECT_TRUE(processor->monitorDelayAuto);

    e.monitorDelayField.setText("15", juce::dontSendNotification);
    // Once new text is there, focus loss applies it and the delay turns manual.
    e.monitorDelayField.onFocusLost();
    EXPECT_DOUBLE_EQ(processor->monitorDelayMs, 15.0);
    EXPECT_FALSE(processor->monitorDelayAuto);
}

TEST_F(EditorTest, HoldFieldsPassOnlyWhatTheEngineKeeps)
{
    auto& e = open();
    const struct
    {
        const char* typed;
        double kept;
        const char* shown;
    } cases[] = {{"5000", 2000.0, "2000.00"}, {"2000", 2000.0, "2000.00"}, {"12.345", 12.345, "12.35"},
                 {"0", 0.0, "0.00"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        enter(e.latencyField, c.typed);
        EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::measuredInputLatencyMs), c.kept);
        EXPECT_EQ(e.latencyField.getText(), c.shown);
        enter(e.midiBufferField, c.typed);
        EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::midiBufferMs), c.kept);
        EXPECT_EQ(e.midiBufferField.getText(), c.shown);
    }
    // Scrubs are clamped too: 9000 becomes 2000.
    e.latencyField.onScrub(9000.0);
    EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::measuredInputLatencyMs), 2000.0);
    e.midiBufferField.onScrub(9000.0);
    EXPECT_DOUBLE_EQ(underSettings(engine(), &QuorvantaEngine::midiBufferMs), 2000.0);
}

TEST_F(EditorTest, RenameWhileJoinedChangesTheDisplayNameOnce)
{
    auto& e = open();
    e.roomField.setText("attic", juce::dontSendNotification);
    e.nameField.setText("Ana", juce::dontSendNotification);
    click(e.joinButton);
    ASSERT_TRUE(engine().joined.load());
    auto displayName = [this] {
        std::lock_guard<std::mutex> lock(engine().statusMutex);
        return engine().displayName;
    };
    auto renames = [] {
        int count = 0;
        // Counts rename lines in the engine's log file, so each check sees the total so far.
        for (const auto& line : juce::StringArray::fromLines(QuorvantaEngine::logFile().loadFileAsString()))
            count += line.startsWith("display name -> ") ? 1 : 0;
        return count;
    };
    ASSERT_EQ(displayName(), "Ana");

    // Re-entering the current name writes no rename line.
    enter(e.nameField, "Ana");
    EXPECT_EQ(renames(), 0) << "the same name again logs and sends nothing";
    // The trimmed "Bea" becomes both the processor's name and the joined display name, with one
    // log line.
    enter(e.nameField, " Bea ");
    EXPECT_EQ(processor->name, "Bea");
    EXPECT_EQ(displayName(), "Bea");
    EXPECT_EQ(renames(), 1);
    // Focus loss runs the same rename handler; the name is already "Bea", so no second line is
    // written.
    e.nameField.onFocusLost(); // the same handler, nothing new
    EXPECT_EQ(renames(), 1);
}

// The suggested monitor delay, shown and applied, is the one the processor's automatic delay
// takes: listeners' arrival figures are stale once they stop sending, so they are left out.
TEST_F(EditorTest, TheSuggestionAndApplyLeaveListenersOutAsTheAutomaticDelayDoes)
{
    struct Member
    {
        double arrivalMs;
        bool listener;
    };
    struct Case
    {
        const char* label;
        std::vector<Member> members;
        double expected;
    };
    // expected is the largest arrival among senders, or 0 when there is none or all are negative:
    // 40, 180 (listener) and 25 give 40.
    const Case cases[] = {
        {"noMembers", {}, 0.0},
        {"oneSender", {{41.5, false}}, 41.5},
        {"listenerAboveTheSenders", {{40.0, false}, {180.0, true}, {25.0, false}}, 40.0},
        {"onlyAListener", {{90.0, true}}, 0.0},
        {"negativeFigures", {{-3.0, false}, {-1.0, true}}, 0.0},
        {"aboveTheLimit", {{250.0, false}, {10.0, true}}, 250.0},
    };
    auto& e = open();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The fixture's members get their arrival and listener fields overwritten from the case.
        auto list = peerfixture::members(static_cast<int>(c.members.size()));
        for (std::size_t i = 0; i < c.members.size(); ++i)
        {
            list[i].arrivalLatencyMs = c.members[i].arrivalMs;
            list[i].listener = c.members[i].listener;
        }
        setMembers(list);
        refresh();
        EXPECT_EQ(e.suggestedLabel.getText(), "suggested " + juce::String(c.expected, 2) + " ms");

        // The suggestion shows unclamped, but apply and the automatic delay stop at 200: 250 gives
        // 200.
        const double applied = std::min(c.expected, 200.0);
        // Starting from 123 makes any change by apply visible.
        processor->setMonitorDelayMs(123.0);
        click(e.applyButton);
        EXPECT_DOUBLE_EQ(processor->monitorDelayMs, applied);
        EXPECT_EQ(e.monitorDelayField.getText(), juce::String(applied, 2));

        processor->setMonitorDelayMs(123.0);
        processor->monitorDelayAuto = true;
        // Running the timer recomputes the automatic delay, which must agree with apply.
        processor->timerCallback();
        EXPECT_DOUBLE_EQ(processor->monitorDelayMs, applied) << "the automatic delay agrees";
    }
}
