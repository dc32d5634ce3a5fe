/*
 * Builds the plugin window: session, audio, monitor, MIDI clock and bandmates panels. It seeds
 * them from one locked copy of the engine's settings and from processor fields, and wires each
 * control to an engine setter, a host parameter or a processor field. A 100 ms timer polls an
 * engine snapshot to update the join button, room title, status line, LED, sample-rate warning,
 * peer table and suggested delay. Each editable numeric field keeps a "shown" string of the text
 * last written to it, so losing focus commits only when the user changed it. Commits read the
 * engine back, so the field shows the value the engine kept.
 */
#include "QuorvantaEditor.h"

#include "PluginProcessor.h"
#include "QuorvantaTheme.h"

#include "peer/transport_vocabulary.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace theme = quorvanta::theme;

namespace
{
// One render quantum, 128 frames at 48 kHz, about 2.667 ms. It is used to express the jitter
// buffer as a multiple.
constexpr double renderQuantumMs = 128.0 / 48.0;
// The upper clamp for the monitor delay, used by setMonitorDelay and applySuggestedMonitorDelay.
constexpr double maxMonitorDelayMs = 200.0;
constexpr double maxHoldMs = 2000.0; // the engine's bound for input latency and MIDI hold
// Offered as fixed item id 2 in the MIDI output list and skipped in the device scan, so it is
// listed only once.
constexpr const char* virtualClockPort = "Quorvanta Clock";

namespace tip
{
// Tooltip texts attached to the controls with setTooltip in the constructor.
const char* const recordExecutive =
    "Listen and record without playing. You are left out of the room's timing, so your buffer never holds "
    "anyone back, and your audio is not sent -- it could only arrive out of time. The web app keeps its mic in "
    "this mode; the plugin has none to keep.";
const char* const snap =
    "Snap the jitter buffer to whole render quanta (128 frames, 2.67 ms) -- what the ring can actually hold, "
    "since audio arrives in packets and leaves in quanta. Scrubbing then steps by one quantum, and the multiple "
    "is shown beside the value. Applies to every peer's buffer too.";
const char* const buffer =
    "Jitter buffer, ms: how much decoded audio is held before playback, trading latency for robustness against "
    "uneven arrival. Drag up/down or type.\n\nApplies to Native RTP too: the plugin decodes RTP itself and holds "
    "it in the same ring, so this is the only jitter control RTP has. (A browser cannot offer that -- NetEQ owns "
    "its RTP buffer.) On RTP it is clamped to at least one 20 ms frame, which is the smallest depth that is "
    "stable there.\n\nThis is the DEFAULT. Changing it also applies to everyone in the room right now -- the same "
    "thing the ALL row does in Bandmates, where each peer can then be given its own depth.";
const char* const reorder =
    "Packets held to put out-of-order arrivals back in sequence BEFORE decoding.\n\nThis is not a jitter "
    "setting: Opus is stateful, so decoding packets out of order corrupts the decoder and the artefacts outlive "
    "the bad packets.\n\nCosts latency ONLY when packets actually arrive out of order (at most depth x frame). "
    "0 = never wait, but late and duplicate packets are still rejected, so 'off' is not 'unprotected'.\n\n"
    "Applies to Native RTP TOO, unlike the web app: a browser reorders RTP for you (NetEQ), but libdatachannel "
    "does not: its Opus depacketizer hands us payloads in arrival order, so the plugin must do it itself.\n\n"
    "The 'up to' figures are for a DATA CHANNEL packet (120 samples, 2.5 ms). An RTP packet is 960 samples -- "
    "20 ms -- so the same depth costs eight times more on an RTP link.\n\nThis is the DEFAULT. Changing it also "
    "applies to everyone in the room right now. Depth belongs to a LINK, not to the app -- a peer on the same "
    "machine and one on a bad mobile connection have no business sharing it -- so set it per peer in Bandmates.";
const char* const catchUp =
    "Correct clock drift automatically: when a peer's buffer has grown past its target, trim it back with a "
    "short fade.\n\nOff lets the buffer keep deepening, and that latency never comes back on its own - so this "
    "is a choice about ARTEFACTS, not correctness. Catch-up! still works either way.\n\nApplies on every "
    "transport, because the ring it trims is ours on all of them.";
const char* const latency =
    "Your MEASURED capture leg in ms: sound at the interface to samples in the DAW. Read it from the DAW's audio "
    "preferences (Ableton: input latency; Logic: half the round trip). Blank = the host block, right when the "
    "source is the DAW's own render. Announced to your bandmates beside the block; their alignment against you "
    "is computed from it.";
const char* const monitorDelay =
    "Monitor delay (ms). Drag up/down or left/right to change -- Shift = coarse, Alt = fine -- or click to type.";
const char* const autoMan =
    "auto: follow the suggested delay. man: keep the value you typed. Typing a value switches to man.";
const char* const apply =
    "Set the monitor delay to its suggested value now.\n\nOn `auto` this happens by itself; this is for when you "
    "are on `man` and want the suggestion once without following it.";
const char* const sync =
    "Send: this DAW's transport becomes the room's clock. Receive: the room's clock is emitted on a MIDI port you "
    "pick.";
const char* const midiBuffer =
    "A jitter buffer for the room clock you RECEIVE, in ms. Each tick is emitted at its ideal position on the "
    "master's timeline plus this hold, so uneven arrival never reaches your DAW as long as the hold exceeds it. "
    "0 = forward ticks the instant they arrive. Counted in the master's latency model as your clock hold (sync); "
    "the web app has the same setting.";
} // namespace tip

juce::String two(double value)
{
    return juce::String(value, 2);
}

// The framework's reading of a number: leading blanks skipped, the longest leading number, else 0.
double numberIn(const juce::String& text)
{
    // For example, "  12.5" reads as 12.5 and an empty field as 0.
    return text.trim().getDoubleValue();
}

void styleLabel(juce::Label& label, float height, juce::Colour colour, juce::Justification justification)
{
    label.setFont(theme::ui(height));
    label.setColour(juce::Label::textColourId, colour);
    label.setJustificationType(justification);
}

void styleFieldLabel(juce::Label& label)
{
    styleLabel(label, 12.0f, theme::textDim, juce::Justification::centredRight);
}

void numericField(juce::TextEditor& field, int maxLength)
{
    field.setInputRestrictions(maxLength, "0123456789.");
    field.setJustification(juce::Justification::centredRight);
}

// The difference is compared against an absolute floor (the smallest normal float) near zero and
// against a relative epsilon elsewhere. Two values that differ only by float round-off count as
// equal. The slider's 0.01 steps always count as different.
bool nearlyEqual(float a, float b)
{
    const float difference = std::abs(a - b);
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b));
}

// Cuts a control of `width` from the left of `row`, then a gap.
juce::Rectangle<int> cut(juce::Rectangle<int>& row, int width, int gap = 0)
{
    // For example, with row spanning x 0..300, cut(row, 40, 4) returns x 0..40 and leaves row at x
    // 44..300.
    const auto r = row.removeFromLeft(width);
    row.removeFromLeft(gap);
    return r;
}

// The rows of a panel: its bounds less 10 on every side, less the title's 18 at the top.
juce::Rectangle<int> panelInner(const juce::Component& panel)
{
    // For example, the 68-px session panel leaves 68 - 20 - 18 = 30 px, enough for one 26-px row.
    // The 136-px MIDI clock panel leaves 98 px, room for three rows: 26 + 8 + 26 + 8 + 26 = 94.
    auto inner = panel.getLocalBounds().reduced(10);
    inner.removeFromTop(18);
    return inner;
}

juce::Rectangle<int> nextRow(juce::Rectangle<int>& inner, int height = 26, int gapBefore = 8, bool first = false)
{
    // The first row of a panel takes no gap, so it sits directly under the title.
    if (!first)
        inner.removeFromTop(gapBefore);
    return inner.removeFromTop(height);
}
} // namespace

QuorvantaEditor::QuorvantaEditor(QuorvantaAudioProcessor& p)
    : juce::AudioProcessorEditor(p), quorvantaProcessor(p),
      titleLabel({}, "QUORVANTA"), statusWord({}, "in room"), roomLabel({}, "room"), nameLabel({}, "name"),
      accessLabel({}, "access"), joinButton("Join"), recordExecutiveToggle("record executive"),
      transportLabel({}, "transport"), qualityLabel({}, "quality"), bufferLabel({}, "buffer"),
      reorderLabel({}, "reorder"), snapToggle("snap"), autoCatchUpToggle("auto catch-up"),
      latencyLabel({}, "input latency"), passThroughToggle("pass-through"), peersLabel({}, "peers"),
      delayLabel({}, "delay"), applyButton("apply"), syncLabel({}, "Synchronization"),
      midiOutLabel({}, "MIDI clock to"), refreshButton("Refresh"), midiBufferLabel({}, "MIDI receive buffer")
{
    // This reference is used only while constructing. The lambdas reach the engine through
    // quorvantaProcessor.engine each time they run.
    auto& engine = *quorvantaProcessor.engine;
    // Child components inherit this look-and-feel from the editor. The destructor clears it before
    // the member is destroyed.
    setLookAndFeel(&lookAndFeel);
    // paint fills the whole window, so the host's window behind it is never painted.
    setOpaque(true);

    // Title band.
    styleLabel(titleLabel, 30.0f, theme::text, juce::Justification::centredLeft);
    addAndMakeVisible(titleLabel);
    roomTitle.setFontHeight(46.0f);
    roomTitle.setJustification(juce::Justification::centred);
    addAndMakeVisible(roomTitle);
    styleLabel(statusLine, 12.0f, theme::textDim, juce::Justification::centredLeft);
    addAndMakeVisible(statusLine);
    styleLabel(asNameLabel, 14.0f, theme::textDim, juce::Justification::centredRight);
    addAndMakeVisible(asNameLabel);

    // Session.
    addAndMakeVisible(sessionPanel);
    for (auto* label : {&roomLabel, &nameLabel, &accessLabel})
    {
        styleFieldLabel(*label);
        sessionPanel.addAndMakeVisible(*label);
    }
    for (auto* field : {&roomField, &nameField, &passwordField})
        field->setFont(theme::ui(13.0f));
    roomField.setTextToShowWhenEmpty("my room", theme::textFaint);
    roomField.setText(quorvantaProcessor.room, juce::dontSendNotification);
    sessionPanel.addAndMakeVisible(roomField);
    nameField.setTextToShowWhenEmpty("my name", theme::textFaint);
    nameField.setText(quorvantaProcessor.name, juce::dontSendNotification);
    // Both Return and focus loss call rename, which ignores empty names and names equal to the
    // current display name.
    nameField.onReturnKey = [this] { rename(); };
    nameField.onFocusLost = [this] { rename(); };
    sessionPanel.addAndMakeVisible(nameField);
    securityBox.addItem("open", 1);
    securityBox.addItem("password", 2);
    securityBox.addItem("RSVP", 3);
    // The stored mode 0..2 maps to item ids 1..3. Out-of-range values are clamped, so 5 selects id
    // 3 (RSVP) and -1 selects id 1 (open).
    securityBox.setSelectedId(juce::jlimit(0, 2, quorvantaProcessor.security) + 1, juce::dontSendNotification);
    securityBox.onChange = [this] {
        quorvantaProcessor.security = securityBox.getSelectedId() - 1;
        // Only id 2, "password", makes the password field editable.
        passwordField.setEnabled(securityBox.getSelectedId() == 2);
        // A password typed for one mode never travels with another.
        passwordField.clear();
    };
    sessionPanel.addAndMakeVisible(securityBox);
    passwordField.setPasswordCharacter(static_cast<juce::juce_wchar>(0x2022));
    passwordField.setTextToShowWhenEmpty("password", theme::textFaint);
    passwordField.setEnabled(securityBox.getSelectedId() == 2);
    sessionPanel.addAndMakeVisible(passwordField);
    joinButton.onClick = [this] { joinOrLeave(); };
    sessionPanel.addAndMakeVisible(joinButton);
    sessionPanel.addAndMakeVisible(statusLed);
    styleLabel(statusWord, 11.5f, theme::textDim, juce::Justification::centredLeft);
    sessionPanel.addAndMakeVisible(statusWord);

    // One copy of the engine's settings for every control below.
    juce::String transport, quality;
    // A latency of -1 means no measured value. The latency field is then left blank and shows
    // "host block".
    double bufferMs = 0.0, latencyMs = -1.0, midiBufferMs = 0.0;
    bool bufferSnap = false, autoCatchUp = false, recordExecutive = false;
    int reorderDepth = 0;
    {
        // All fields are read under a single lock, so every control starts from the same
        // consistent set of settings.
        std::lock_guard<std::mutex> lock(engine.settingsMutex);
        transport = engine.transport;
        quality = engine.quality;
        bufferMs = engine.bufferMs;
        bufferSnap = engine.bufferSnap;
        reorderDepth = engine.reorderDepth;
        autoCatchUp = engine.autoCatchUp;
        recordExecutive = engine.recordExecutive;
        latencyMs = engine.measuredInputLatencyMs;
        midiBufferMs = engine.midiBufferMs;
    }

    recordExecutiveToggle.setTooltip(tip::recordExecutive);
    recordExecutiveToggle.setToggleState(recordExecutive, juce::dontSendNotification);
    recordExecutiveToggle.onClick = [this] {
        quorvantaProcessor.engine->setRecordExecutive(recordExecutiveToggle.getToggleState());
    };

    // Audio.
    addAndMakeVisible(audioPanel);
    for (auto* label : {&transportLabel, &qualityLabel, &bufferLabel, &reorderLabel, &latencyLabel})
    {
        styleFieldLabel(*label);
        audioPanel.addAndMakeVisible(*label);
    }
    bufferLabel.setTooltip(tip::buffer);
    reorderLabel.setTooltip(tip::reorder);
    latencyLabel.setTooltip(tip::latency);

    int transportId = 1;
    // Transport items get ids 1, 2, 3... in the order supportedTransports returns them. The saved
    // transport is selected by its name afterwards.
    for (const auto& name : quorvanta::supportedTransports())
        transportBox.addItem(juce::String::fromUTF8(name.data(), static_cast<int>(name.size())), transportId++);
    transportBox.setText(transport, juce::dontSendNotification);
    transportBox.onChange = [this] {
        quorvantaProcessor.engine->setTransport(transportBox.getText());
        // A transport change can make "lossless" unavailable, so quality is re-checked after every
        // change.
        reflectQualityAvailability();
    };
    audioPanel.addAndMakeVisible(transportBox);

    int qualityId = 1;
    for (const auto* name : {"auto", "ultra low", "super low", "low", "optimal", "normal", "high", "hifi", "lossless"})
        qualityBox.addItem(name, qualityId++);
    qualityBox.setText(quality, juce::dontSendNotification);
    qualityBox.onChange = [this] { quorvantaProcessor.engine->setQuality(qualityBox.getText()); };
    audioPanel.addAndMakeVisible(qualityBox);
    // Runs once at startup, so "lossless" is already disabled when the saved transport is Native
    // RTP.
    reflectQualityAvailability();

    numericField(bufferField, 8);
    bufferField.setTooltip(tip::buffer);
    bufferField.setText(two(bufferMs), juce::dontSendNotification);
    bufferField.onReturnKey = [this] { commitBuffer(); };
    bufferField.onFocusLost = [this] {
        // Compared with bufferShown, so clicking in and out of the field without editing does not
        // re-commit.
        if (bufferField.getText() != bufferShown)
            commitBuffer();
    };
    bufferField.onScrub = [this](double v) {
        // Scrubbing goes straight to the engine. refreshBufferDisplay then rewrites the field and
        // bufferShown from what the engine kept.
        quorvantaProcessor.engine->setBufferMs(v);
        refreshBufferDisplay();
    };
    audioPanel.addAndMakeVisible(bufferField);

    snapToggle.setTooltip(tip::snap);
    snapToggle.setToggleState(bufferSnap, juce::dontSendNotification);
    snapToggle.onClick = [this] {
        quorvantaProcessor.engine->setBufferSnap(snapToggle.getToggleState());
        refreshBufferDisplay();
    };
    audioPanel.addAndMakeVisible(snapToggle);
    styleLabel(quantaLabel, 12.0f, theme::textDim, juce::Justification::centredLeft);
    audioPanel.addAndMakeVisible(quantaLabel);
    // Sets the first quanta multiple and bufferShown from the engine.
    refreshBufferDisplay();

    reorderBox.addItem("0  (off)", 1);
    for (int depth = 1; depth <= 10; ++depth)
        reorderBox.addItem(juce::String(depth) + "  (up to " + juce::String(depth * 120 * 1000 / 48000.0, 1) + " ms)",
                           depth + 1);
    reorderBox.setTooltip(tip::reorder);
    reorderBox.setSelectedId(reorderDepth + 1, juce::dontSendNotification);
    // The item id is converted back to a depth: id 1 gives 0.
    reorderBox.onChange = [this] { quorvantaProcessor.engine->setReorderDepth(reorderBox.getSelectedId() - 1); };
    audioPanel.addAndMakeVisible(reorderBox);

    autoCatchUpToggle.setTooltip(tip::catchUp);
    autoCatchUpToggle.setToggleState(autoCatchUp, juce::dontSendNotification);
    autoCatchUpToggle.onClick = [this] {
        quorvantaProcessor.engine->setAutoCatchUp(autoCatchUpToggle.getToggleState());
    };
    audioPanel.addAndMakeVisible(autoCatchUpToggle);

    numericField(latencyField, 8);
    latencyField.setTooltip(tip::latency);
    latencyField.setTextToShowWhenEmpty("host block", juce::Colour(0xFF808080u));
    latencyField.setText(latencyMs >= 0.0 ? two(latencyMs) : juce::String(), juce::dontSendNotification);
    // Records the starting text, blank or formatted, so an untouched field is not committed on
    // focus loss.
    latencyShown = latencyField.getText();
    latencyField.onReturnKey = [this] { commitLatency(); };
    latencyField.onFocusLost = [this] {
        if (latencyField.getText() != latencyShown)
            commitLatency();
    };
    latencyField.onScrub = [this](double v) {
        auto& e = *quorvantaProcessor.engine;
        // The scrubbed value is clamped to 0..2000 ms. Scrubbing therefore never produces the
        // blank "host block" value; only an empty typed field does.
        e.setMeasuredInputLatencyMs(juce::jlimit(0.0, maxHoldMs, v));
        std::lock_guard<std::mutex> lock(e.settingsMutex);
        // Reads the engine's value back under the settings lock so latencyShown matches what the
        // engine holds.
        latencyShown = e.measuredInputLatencyMs >= 0.0 ? two(e.measuredInputLatencyMs) : juce::String();
    };
    audioPanel.addAndMakeVisible(latencyField);

    styleLabel(sampleRateWarning, 11.5f, theme::warn, juce::Justification::centredLeft);
    audioPanel.addAndMakeVisible(sampleRateWarning);

    // Monitor.
    addAndMakeVisible(monitorPanel);
    passThroughToggle.setToggleState(quorvantaProcessor.passthroughParam->get(),
                                     juce::dontSendNotification);
    passThroughToggle.onClick = [this] {
        auto* param = quorvantaProcessor.passthroughParam;
        const bool on = passThroughToggle.getToggleState();
        // The host is notified only on a real change, so re-clicking to the current state sends no
        // parameter change.
        if (on != param->get())
            param->setValueNotifyingHost(on ? 1.0f : 0.0f);
    };
    monitorPanel.addAndMakeVisible(passThroughToggle);
    styleFieldLabel(peersLabel);
    monitorPanel.addAndMakeVisible(peersLabel);
    remoteMixSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    remoteMixSlider.setRange(0.0, 1.0, 0.01);
    remoteMixSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 46, 20);
    remoteMixSlider.setValue(quorvantaProcessor.remotegainParam->get(), juce::dontSendNotification);
    remoteMixSlider.onValueChange = [this] {
        auto* param = quorvantaProcessor.remotegainParam;
        const auto v = static_cast<float>(remoteMixSlider.getValue());
        // The nearlyEqual check keeps the host from getting a change when the slider only echoes
        // the parameter's own value. convertTo0to1 turns the gain into the normalised form that
        // setValueNotifyingHost expects.
        if (!nearlyEqual(v, param->get()))
            param->setValueNotifyingHost(param->convertTo0to1(v));
    };
    monitorPanel.addAndMakeVisible(remoteMixSlider);
    styleFieldLabel(delayLabel);
    monitorPanel.addAndMakeVisible(delayLabel);
    numericField(monitorDelayField, 7);
    monitorDelayField.setFont(theme::ui(13.0f));
    monitorDelayField.setTooltip(tip::monitorDelay);
    monitorDelayField.setText(two(quorvantaProcessor.monitorDelayMs), juce::dontSendNotification);
    monitorDelayShown = monitorDelayField.getText();
    // Return always commits, even an unchanged value. That also switches the delay to manual
    // through setMonitorDelay.
    monitorDelayField.onReturnKey = [this] { setMonitorDelay(numberIn(monitorDelayField.getText())); };
    monitorDelayField.onFocusLost = [this] {
        // Clicking in and out is no choice of a manual delay.
        if (monitorDelayField.getText() != monitorDelayShown)
            setMonitorDelay(numberIn(monitorDelayField.getText()));
    };
    // Scrubbing also counts as a manual choice and switches the pill to man.
    monitorDelayField.onScrub = [this](double v) { setMonitorDelay(v); };
    monitorPanel.addAndMakeVisible(monitorDelayField);
    styleLabel(suggestedLabel, 11.5f, theme::warn, juce::Justification::centredLeft);
    monitorPanel.addAndMakeVisible(suggestedLabel);
    applyButton.getProperties().set(QuorvantaLookAndFeel::actionProperty, true);
    applyButton.setTooltip(tip::apply);
    applyButton.onClick = [this] { applySuggestedMonitorDelay(); };
    monitorPanel.addAndMakeVisible(applyButton);
    autoManPill.setTooltip(tip::autoMan);
    autoManPill.isAuto = quorvantaProcessor.monitorDelayAuto;
    // The pill only records the mode on the processor. It does not change the delay here.
    autoManPill.onChange = [this](bool isAuto) { quorvantaProcessor.monitorDelayAuto = isAuto; };
    monitorPanel.addAndMakeVisible(autoManPill);

    // MIDI clock.
    addAndMakeVisible(midiClockPanel);
    for (auto* label : {&syncLabel, &midiOutLabel, &midiBufferLabel})
    {
        styleFieldLabel(*label);
        midiClockPanel.addAndMakeVisible(*label);
    }
    syncBox.addItem("None", 1);
    syncBox.addItem("Send master clock", 2);
    syncBox.addItem("Receive master clock", 3);
    syncBox.setTooltip(tip::sync);
    int syncId = 1;
    // The starting role is derived from engine state. Being clock master selects id 2. Otherwise a
    // non-empty MIDI clock output means receiving (id 3). Otherwise the role is None.
    if (engine.clockMaster.load())
        syncId = 2;
    else if (engine.midiClock.outputName().isNotEmpty())
        syncId = 3;
    syncBox.setSelectedId(syncId, juce::dontSendNotification);
    syncBox.onChange = [this] { chooseClockRole(); };
    midiClockPanel.addAndMakeVisible(syncBox);
    midiOutBox.onChange = [this] {
        // Item 1 is "off" and clears the output. Any other item is passed by its shown name.
        if (midiOutBox.getSelectedId() == 1)
            quorvantaProcessor.engine->setMidiClockOutput({});
        else
            quorvantaProcessor.engine->setMidiClockOutput(midiOutBox.getText());
    };
    // Added hidden; refreshMidiOutputs shows the output box and Refresh only while receiving.
    midiClockPanel.addChildComponent(midiOutBox);
    refreshButton.onClick = [this] { refreshMidiOutputs(); };
    midiClockPanel.addChildComponent(refreshButton);
    midiBufferLabel.setTooltip(tip::midiBuffer);
    numericField(midiBufferField, 8);
    midiBufferField.setTooltip(tip::midiBuffer);
    midiBufferField.setText(two(midiBufferMs), juce::dontSendNotification);
    midiBufferShown = midiBufferField.getText();
    midiBufferField.onReturnKey = [this] { commitMidiBuffer(); };
    midiBufferField.onFocusLost = [this] {
        if (midiBufferField.getText() != midiBufferShown)
            commitMidiBuffer();
    };
    midiBufferField.onScrub = [this](double v) {
        auto& e = *quorvantaProcessor.engine;
        // Clamped to 0..2000 ms and read back under the lock, so midiBufferShown matches the
        // engine.
        e.setMidiBufferMs(juce::jlimit(0.0, maxHoldMs, v));
        std::lock_guard<std::mutex> lock(e.settingsMutex);
        midiBufferShown = two(e.midiBufferMs);
    };
    midiClockPanel.addAndMakeVisible(midiBufferField);
    // The receive buffer only matters when receiving the room clock, so it is shown only for id 3.
    midiBufferLabel.setVisible(syncId == 3);
    midiBufferField.setVisible(syncId == 3);
    // Fills the output list, restores the chosen port and sets its visibility from syncId.
    refreshMidiOutputs();

    // Bandmates.
    addAndMakeVisible(bandmatesPanel);
    bandmatesPanel.addAndMakeVisible(recordExecutiveToggle);
    bandmatesPanel.addAndMakeVisible(peerTable);
    styleLabel(emptyListLabel, 12.5f, theme::textFaint, juce::Justification::centred);
    bandmatesPanel.addAndMakeVisible(emptyListLabel);
    bindPeerTable();
    // Raised above the peer table so the empty-list message is drawn on top of it.
    emptyListLabel.toFront(false);

    setSize(windowWidth, windowHeight);
    // Polls the engine ten times a second through timerCallback.
    startTimer(100);
}

QuorvantaEditor::~QuorvantaEditor()
{
    // Stopped first so no timer callback runs against controls being destroyed.
    stopTimer();
    // Detaches the member look-and-feel before it is destroyed with the editor.
    setLookAndFeel(nullptr);
}

void QuorvantaEditor::bindPeerTable()
{
    // Per-peer callbacks forward straight to the engine by socket id.
    auto engine = quorvantaProcessor.engine;
    peerTable.onDelayChange = [engine](const juce::String& id, double ms) { engine->setPeerDelayMs(id, ms); };
    peerTable.onAutoDelayChange = [engine](const juce::String& id, bool on) { engine->setPeerAutoDelay(id, on); };
    peerTable.onMuteChange = [engine](const juce::String& id, bool on) { engine->setPeerMuted(id, on); };
    peerTable.onGainChange = [engine](const juce::String& id, float gain) { engine->setPeerGain(id, gain); };
    peerTable.onChannelsChange = [engine](const juce::String& id, quorvanta::AudioChannels channels) {
        engine->setPeerChannels(id, channels);
    };
    peerTable.onBufferChange = [engine](const juce::String& id, double ms) { engine->setPeerBufferMs(id, ms); };
    peerTable.onReorderChange = [engine](const juce::String& id, int depth) { engine->setPeerReorderDepth(id, depth); };
    // The ALL actions also set the room default, so they update this editor's default controls to
    // match.
    peerTable.onBufferAll = [this](double ms) {
        quorvantaProcessor.engine->setBufferMs(ms);
        refreshBufferDisplay();
    };
    peerTable.onReorderAll = [this](int depth) {
        quorvantaProcessor.engine->setReorderDepth(depth);
        reorderBox.setSelectedId(depth + 1, juce::dontSendNotification);
    };
    peerTable.onApplySuggested = [engine] { engine->applySuggestedDelays(); };
    peerTable.onCatchUp = [engine] { engine->catchUpAll(); };
}

void QuorvantaEditor::paint(juce::Graphics& g)
{
    g.fillAll(theme::bg);
    g.setColour(theme::accent.withAlpha(static_cast<juce::uint8>(0x4C)));
    // A 1-px divider at y 164. It falls in the 14-px gap that resized leaves between the 150-px
    // title band (ending at y 162) and the session panel (starting at y 176).
    g.fillRect(12, 164, std::max(getWidth() - 24, 0), 1);
}

void QuorvantaEditor::resized()
{
    // Panels stack top to bottom: a 150-px title band, then 14 px, session 68, 10, audio 120, 10,
    // a 136-px row, 10, and bandmates filling the rest.
    auto area = getLocalBounds().reduced(12);
    const int areaWidth = area.getWidth();

    // Title band.
    const auto band = area.removeFromTop(150);
    roomTitle.setBounds(band);
    // Centres the 44-px stack of title (28) and status line (16) in the band: (150 - 44) / 2 puts
    // it 53 px down.
    const int y0 = band.getY() + (band.getHeight() - 44) / 2;
    const int titleWidth = std::min(areaWidth, 300);
    titleLabel.setBounds(band.getX(), y0, titleWidth, 28);
    statusLine.setBounds(band.getX(), y0 + 28, titleWidth, 16);
    // The name label takes at most 260 px from the right edge, less 4. max(r, 4) keeps its width
    // from going negative on a narrow window.
    const int r = std::min(areaWidth - titleWidth, 260);
    asNameLabel.setBounds(band.getX() + areaWidth - r, y0, std::max(r, 4) - 4, 44);

    area.removeFromTop(14);
    sessionPanel.setBounds(area.removeFromTop(68));
    area.removeFromTop(10);
    audioPanel.setBounds(area.removeFromTop(120));
    area.removeFromTop(10);
    auto row = area.removeFromTop(136);
    // The monitor panel takes 56% of the width, for example 560 of 1000 px. The MIDI clock panel
    // gets what is left after a 10-px gap.
    monitorPanel.setBounds(row.removeFromLeft(std::min(areaWidth, juce::roundToInt(areaWidth * 0.56))));
    row.removeFromLeft(10);
    midiClockPanel.setBounds(row);
    area.removeFromTop(10);
    bandmatesPanel.setBounds(area);

    {
        auto inner = panelInner(sessionPanel);
        auto r1 = nextRow(inner, 26, 0, true);
        roomLabel.setBounds(cut(r1, 40, 4));
        roomField.setBounds(cut(r1, 132, 10));
        nameLabel.setBounds(cut(r1, 40, 4));
        nameField.setBounds(cut(r1, 126, 10));
        accessLabel.setBounds(cut(r1, 48, 4));
        securityBox.setBounds(cut(r1, 104, 10));
        passwordField.setBounds(cut(r1, 140, 6));
        joinButton.setBounds(cut(r1, 84, 12));
        statusLed.setBounds(cut(r1, 22));
        statusWord.setBounds(cut(r1, 70));
    }
    {
        auto inner = panelInner(audioPanel);
        auto r1 = nextRow(inner, 26, 0, true);
        const auto labelColumn = cut(r1, 74, 4);
        const auto transportColumn = cut(r1, 190, 18);
        const auto qualityLabelColumn = cut(r1, 74, 4);
        const auto qualityColumn = cut(r1, 130);
        transportLabel.setBounds(labelColumn);
        transportBox.setBounds(transportColumn);
        qualityLabel.setBounds(qualityLabelColumn);
        qualityBox.setBounds(qualityColumn);

        auto r2 = nextRow(inner);
        // Moves a first-row column down to the second row. The buffer and reorder controls then
        // line up under transport and quality.
        auto column = [&r2](juce::Rectangle<int> c) { return c.withY(r2.getY()).withHeight(r2.getHeight()); };
        bufferLabel.setBounds(column(labelColumn));
        const auto field = column(transportColumn).withWidth(62);
        bufferField.setBounds(field);
        snapToggle.setBounds(field.getRight() + 6, r2.getY(), 58, r2.getHeight());
        quantaLabel.setBounds(snapToggle.getRight() + 2, r2.getY(), 60, r2.getHeight());
        reorderLabel.setBounds(column(qualityLabelColumn));
        reorderBox.setBounds(column(qualityColumn));
        auto rest = r2.withLeft(qualityColumn.getRight() + 18);
        autoCatchUpToggle.setBounds(cut(rest, 124, 18));
        latencyLabel.setBounds(cut(rest, 96, 4));
        latencyField.setBounds(cut(rest, 64));

        inner.removeFromTop(2);
        // In the audio panel's 82 inner px, two rows and a gap use 60 and 2 more are skipped. min
        // keeps the 16-px warning inside what remains.
        sampleRateWarning.setBounds(inner.removeFromTop(std::min(16, inner.getHeight())));
    }
    {
        auto inner = panelInner(monitorPanel);
        auto r1 = nextRow(inner, 26, 0, true);
        passThroughToggle.setBounds(cut(r1, 118, 6));
        peersLabel.setBounds(cut(r1, 44, 4));
        remoteMixSlider.setBounds(r1);

        auto r2 = nextRow(inner);
        delayLabel.setBounds(cut(r2, 44, 4));
        monitorDelayField.setBounds(cut(r2, 62, 6));
        auto centredOn = [&r2](juce::Rectangle<int> slot, int width) {
            // Returns a 22-px tall box centred vertically in r2 and horizontally on the slot. When
            // width equals the slot width, as in both calls, x is unchanged.
            return juce::Rectangle<int>(slot.getX() - (width - slot.getWidth()) / 2,
                                        r2.getY() + (r2.getHeight() - 22) / 2, width, 22);
        };
        applyButton.setBounds(centredOn(cut(r2, 52, 6), 52));
        autoManPill.setBounds(centredOn(cut(r2, 44, 2), 44));
        suggestedLabel.setBounds(r2);
    }
    {
        auto inner = panelInner(midiClockPanel);
        auto r1 = nextRow(inner, 26, 0, true);
        syncLabel.setBounds(cut(r1, 108, 4));
        syncBox.setBounds(cut(r1, 188));

        auto r2 = nextRow(inner);
        midiOutLabel.setBounds(cut(r2, 108, 4));
        const auto refresh = r2.removeFromRight(74);
        // The Refresh button is inset 1 px at top and bottom so it sits within the combo box's
        // height.
        refreshButton.setBounds(refresh.getX(), refresh.getY() + 1, refresh.getWidth(),
                                std::max(refresh.getHeight() - 2, 0));
        r2.removeFromRight(6);
        midiOutBox.setBounds(r2);

        auto r3 = nextRow(inner);
        midiBufferLabel.setBounds(cut(r3, 134, 4));
        midiBufferField.setBounds(cut(r3, 64));
    }
    {
        auto inner = panelInner(bandmatesPanel);
        auto r1 = inner.removeFromTop(22);
        recordExecutiveToggle.setBounds(r1.removeFromRight(150));
        peerTable.setBounds(inner);
        // Starts below the table's header at PeerTable::listTop, so the message covers only the
        // list area.
        emptyListLabel.setBounds(inner.withTrimmedTop(PeerTable::listTop));
    }
}

void QuorvantaEditor::timerCallback()
{
    auto& engine = *quorvantaProcessor.engine;
    // One snapshot per tick, so every display below reads the same state.
    const auto snap = engine.snapshot();

    const bool joinedNow = engine.joined.load();
    const juce::String joinText = joinedNow ? "Leave" : "Join";
    // Text is set only when it differs, so an unchanged button is not repainted.
    if (joinButton.getButtonText() != joinText)
        joinButton.setButtonText(joinText);

    // The room title is shown only while joined; otherwise it is empty.
    const juce::String roomText = engine.joined.load() ? snap.room : juce::String();
    if (roomTitle.getText() != roomText)
        roomTitle.setText(roomText);

    juce::String shownName;
    if (engine.joined.load())
    {
        // displayName is shared with the engine and read under statusMutex.
        std::lock_guard<std::mutex> lock(engine.statusMutex);
        shownName = engine.displayName;
    }
    asNameLabel.setText(engine.joined.load() && shownName.isNotEmpty() ? "as " + shownName : juce::String(),
                        juce::dontSendNotification);

    // Once either count is positive the line shows the counts instead; the text is set once,
    // so a line that stays the same is not repainted.
    const bool quiet = snap.status == QuorvantaEngine::Status::idle || snap.status == QuorvantaEngine::Status::inRoom;
    // Idle and in-room statuses give an empty line. Any other status is shown as its own text.
    juce::String line = quiet ? juce::String() : snap.status;
    if (snap.captureOverflowFrames > 0 || snap.totalUnderrunFrames > 0)
        line = "overruns " + juce::String(snap.captureOverflowFrames) + " / underruns "
               + juce::String(snap.totalUnderrunFrames);
    statusLine.setText(line, juce::dontSendNotification);

    const bool inRoom = engine.inRoom.load();
    const bool joined = engine.joined.load();
    if (inRoom)
    {
        statusWord.setText("in room", juce::dontSendNotification);
        statusWord.setColour(juce::Label::textColourId, theme::text);
    }
    else if (joined)
    {
        statusWord.setText("reconnecting", juce::dontSendNotification);
        statusWord.setColour(juce::Label::textColourId, theme::warn);
    }
    else
    {
        statusWord.setText("not in room", juce::dontSendNotification);
        statusWord.setColour(juce::Label::textColourId, theme::textFaint);
    }

    // LED states: 0 idle, 1 any other status, 2 in room, 3 a status reading as an error. In-room
    // is checked first, so it wins over any status text.
    int led = 1;
    if (inRoom)
        led = 2;
    else if (snap.status.startsWith("disconnected") || snap.status.startsWith("wrong")
             || snap.status.contains("needs a password"))
        led = 3;
    else if (snap.status == QuorvantaEngine::Status::idle)
        led = 0;
    if (statusLed.state != led)
    {
        statusLed.state = led;
        statusLed.repaint();
    }

    // A rate of 0 or less gives no warning. Otherwise any rate more than 1 Hz from 48000, such as
    // 44100, shows it.
    if (snap.sampleRate > 0.0 && std::abs(snap.sampleRate - 48000.0) > 1.0)
        sampleRateWarning.setText("host is at " + juce::String(snap.sampleRate)
                                      + " Hz -- resampling to 48 kHz adds ~37 ms EACH WAY. Use a 48 kHz session "
                                        "for the lowest latency.",
                                  juce::dontSendNotification);
    else
        sampleRateWarning.setText({}, juce::dontSendNotification);

    // The member list, with each member's splice count against its mark.
    const auto& old = peerTable.getPeers();
    // Compares socket ids in order. Only when the list changes are entries for departed peers
    // removed below.
    bool sameIds = old.size() == snap.peers.size();
    for (size_t i = 0; sameIds && i < old.size(); ++i)
        sameIds = old[i].socketId == snap.peers[i].socketId;
    const double now = juce::Time::getMillisecondCounterHiRes();
    for (const auto& p : snap.peers)
    {
        // operator[] creates a fresh mark for a new peer. Its first sighting only records the
        // splice count, so a peer that arrives with splices does not flash. Later changes stamp
        // changedAtMs.
        auto& mark = peerTable.spliceFlash[p.socketId];
        if (!mark.seen)
        {
            mark.lastSplices = p.splices;
            mark.seen = true;
        }
        else if (mark.lastSplices != p.splices)
        {
            mark.changedAtMs = now;
            mark.lastSplices = p.splices;
        }
    }
    if (!sameIds)
        for (auto it = peerTable.spliceFlash.begin(); it != peerTable.spliceFlash.end();)
        {
            const bool present = std::any_of(snap.peers.begin(), snap.peers.end(),
                                             [&it](const QuorvantaEngine::PeerInfo& p) { return p.socketId == it->first; });
            // erase returns the next iterator, so the loop advances correctly after a removal.
            it = present ? std::next(it) : peerTable.spliceFlash.erase(it);
        }
    peerTable.setPeers(snap.peers);

    emptyListLabel.setVisible(snap.peers.empty());
    // The message reflects the join state, for example joined but not in room reads "reconnecting
    // to the room...".
    emptyListLabel.setText(joined && !inRoom ? "reconnecting to the room..."
                           : joined          ? "waiting for bandmates to join"
                                             : "join a room to see your bandmates",
                           juce::dontSendNotification);

    const double suggested = QuorvantaAudioProcessor::suggestedMonitorDelayMs(snap.peers);
    suggestedLabel.setText("suggested " + two(suggested) + " ms", juce::dontSendNotification);

    // While the user is editing the delay field, it is left alone. Otherwise it tracks the
    // processor, and monitorDelayShown follows so focus loss sees no change.
    if (!monitorDelayField.hasKeyboardFocus(true))
    {
        const auto shown = two(quorvantaProcessor.monitorDelayMs);
        if (monitorDelayField.getText() != shown)
            monitorDelayField.setText(shown, juce::dontSendNotification);
        monitorDelayShown = shown;
    }
}

void QuorvantaEditor::refreshBufferDisplay()
{
    auto& engine = *quorvantaProcessor.engine;
    double ms = 0.0;
    bool snap = false;
    {
        // Reads the buffer and the snap flag together under the settings lock, so the field and
        // the multiple agree.
        std::lock_guard<std::mutex> lock(engine.settingsMutex);
        ms = engine.bufferMs;
        snap = engine.bufferSnap;
    }
    bufferField.setText(two(ms), juce::dontSendNotification);
    bufferShown = bufferField.getText();
    // std::nearbyint rounds a half to the even neighbour in the default rounding mode.
    quantaLabel.setText(ms > 0.0 && snap ? juce::String(juce::CharPointer_UTF8("\xc3\x97 "))
                                               + juce::String(static_cast<long long>(std::nearbyint(ms / renderQuantumMs)))
                                         : juce::String(),
                        juce::dontSendNotification);
}

void QuorvantaEditor::reflectQualityAvailability()
{
    // Native RTP cannot carry "lossless", so that item is disabled there and re-enabled on other
    // transports.
    const bool rtp = transportBox.getText() == "Native RTP";
    for (int i = 0; i < qualityBox.getNumItems(); ++i)
        if (qualityBox.getItemText(i) == "lossless")
            qualityBox.setItemEnabled(qualityBox.getItemId(i), !rtp);
    // If "lossless" was chosen when switching to RTP, quality falls back to "hifi" and the engine
    // is told. Otherwise the engine would keep the now-unavailable mode.
    if (rtp && qualityBox.getText() == "lossless")
    {
        qualityBox.setText("hifi", juce::dontSendNotification);
        quorvantaProcessor.engine->setQuality("hifi");
    }
}

void QuorvantaEditor::refreshMidiOutputs()
{
    // Captured before the list is cleared so the current port can be reselected afterwards.
    const auto chosen = quorvantaProcessor.engine->midiClock.outputName();
    midiOutBox.clear(juce::dontSendNotification);
    midiOutBox.addItem("off", 1);
    midiOutBox.addItem(virtualClockPort, 2);
    int id = 3;
    for (const auto& device : juce::MidiOutput::getAvailableDevices())
    {
        if (device.name == virtualClockPort)
            continue;
        if (device.name.isNotEmpty())
            midiOutBox.addItem(device.name, id);
        ++id;
    }
    // Reselects the chosen port by its name. Without one, "off" is selected.
    if (chosen.isNotEmpty())
        midiOutBox.setText(chosen, juce::dontSendNotification);
    else
        midiOutBox.setSelectedId(1, juce::dontSendNotification);
    const bool receiving = syncBox.getSelectedId() == 3;
    midiOutLabel.setVisible(receiving);
    midiOutBox.setVisible(receiving);
    refreshButton.setVisible(receiving);
}

void QuorvantaEditor::rename()
{
    // A blank or all-space name is ignored and the old name stays in effect.
    const auto newName = nameField.getText().trim();
    if (newName.isEmpty())
        return;
    // Saved on the processor even when not joined. The engine and the room hear of it only while
    // joined.
    quorvantaProcessor.name = newName;
    auto& engine = *quorvantaProcessor.engine;
    if (!engine.joined.load())
        return;
    {
        std::lock_guard<std::mutex> lock(engine.statusMutex);
        if (engine.displayName == newName)
            return;
        engine.displayName = newName;
    }
    juce::Logger::writeToLog("display name -> " + newName);
    if (auto client = engine.currentClient())
    {
        // Held while reading recordExecutive for the payload, which sends the listener flag
        // together with the new name.
        std::lock_guard<std::mutex> lock(engine.settingsMutex);
        client->emit("set-data", nlohmann::json{{"listener", engine.recordExecutive}, {"name", newName.toStdString()}});
    }
}

void QuorvantaEditor::joinOrLeave()
{
    auto& engine = *quorvantaProcessor.engine;
    if (engine.joined.load())
    {
        // Leaving needs nothing from the form.
        engine.leave();
        return;
    }
    const auto newRoom = roomField.getText().trim();
    // Must run before room is overwritten on the next line, because swapSavedSettings reads the
    // old room to label the current settings.
    swapSavedSettings(newRoom);
    quorvantaProcessor.room = newRoom;
    quorvantaProcessor.name = nameField.getText().trim();
    const int id = securityBox.getSelectedId();
    // Item ids map to modes: 2 password, 3 RSVP, anything else open.
    const auto mode = id == 2 ? quorvanta::Security::Password : id == 3 ? quorvanta::Security::Rsvp
                                                                        : quorvanta::Security::Open;
    quorvantaProcessor.security = static_cast<int>(mode);
    // Only a password room is told a password.
    const auto password = mode == quorvanta::Security::Password ? passwordField.getText() : juce::String();
    engine.join(quorvantaProcessor.room, quorvantaProcessor.name, mode, password);
    passwordField.clear(); // text, undo history and a repaint
}

void QuorvantaEditor::swapSavedSettings(const juce::String& newRoom)
{
    // A fresh instance holds the settings of the room it was configured with: they are that
    // room's, as a save labels them, not nobody's.
    if (quorvantaProcessor.savedSettingsRoom.isEmpty())
        quorvantaProcessor.savedSettingsRoom = quorvantaProcessor.room.trim();
    // The saved-settings label is filled first, so the settings being replaced always belong to a
    // named room.
    quorvantaProcessor.takeSettingsOfRoom(newRoom);
}

void QuorvantaEditor::setMonitorDelay(double ms)
{
    // Clamped to 0..200 ms, so a typed 250 becomes 200.
    quorvantaProcessor.setMonitorDelayMs(juce::jlimit(0.0, maxMonitorDelayMs, ms));
    // Records the field's current text so the following focus loss does not commit again. The
    // timer later rewrites the field in two-decimal form.
    monitorDelayShown = monitorDelayField.getText();
    // Any set through here is a manual choice, so the mode drops to man. The pill is repainted
    // only when it actually changes.
    quorvantaProcessor.monitorDelayAuto = false;
    if (autoManPill.isAuto)
    {
        autoManPill.isAuto = false;
        autoManPill.repaint();
    }
}

void QuorvantaEditor::applySuggestedMonitorDelay()
{
    // Takes a fresh snapshot rather than the last one shown, clamps it like a typed value, and
    // leaves the auto/man mode unchanged.
    const double ms =
        juce::jlimit(0.0, maxMonitorDelayMs,
                     QuorvantaAudioProcessor::suggestedMonitorDelayMs(quorvantaProcessor.engine->snapshot().peers));
    quorvantaProcessor.setMonitorDelayMs(ms);
    monitorDelayField.setText(two(ms), juce::dontSendNotification);
    monitorDelayShown = monitorDelayField.getText();
}

void QuorvantaEditor::chooseClockRole()
{
    auto& engine = *quorvantaProcessor.engine;
    const int s = syncBox.getSelectedId();
    midiBufferLabel.setVisible(s == 3);
    midiBufferField.setVisible(s == 3);
    // Only "Send master clock" (id 2) makes this instance the clock master.
    engine.setClockMaster(s == 2);
    if (s == 3)
    {
        // Receiving reuses the selected port only if it is a real port (id 2 or above, not "off").
        // Any other role clears the output.
        if (midiOutBox.getSelectedId() >= 2)
            engine.setMidiClockOutput(midiOutBox.getText());
    }
    else
        engine.setMidiClockOutput({});
    // Rebuilds the list, which also shows or hides the port controls for the new role.
    refreshMidiOutputs();
}

void QuorvantaEditor::commitBuffer()
{
    // A non-numeric field reads as 0. Any limits are left to the engine, and refreshBufferDisplay
    // shows what it kept.
    quorvantaProcessor.engine->setBufferMs(numberIn(bufferField.getText()));
    refreshBufferDisplay();
}

void QuorvantaEditor::commitLatency()
{
    auto& engine = *quorvantaProcessor.engine;
    const auto text = latencyField.getText().trim();
    // An empty field sends -1, the value for "host block". Any text is clamped to 0..2000 ms.
    if (text.isEmpty())
        engine.setMeasuredInputLatencyMs(-1.0);
    else
        engine.setMeasuredInputLatencyMs(juce::jlimit(0.0, maxHoldMs, numberIn(text)));
    double kept = -1.0;
    {
        std::lock_guard<std::mutex> lock(engine.settingsMutex);
        kept = engine.measuredInputLatencyMs;
    }
    // The field shows the kept value, or blank when the engine holds a negative value.
    latencyField.setText(kept >= 0.0 ? two(kept) : juce::String(), juce::dontSendNotification);
    latencyShown = latencyField.getText();
}

void QuorvantaEditor::commitMidiBuffer()
{
    auto& engine = *quorvantaProcessor.engine;
    // The typed value is clamped to 0..2000 ms. For example, "5000" becomes 2000, and the field
    // then shows the value the engine kept.
    engine.setMidiBufferMs(juce::jlimit(0.0, maxHoldMs, numberIn(midiBufferField.getText())));
    double kept = 0.0;
    {
        std::lock_guard<std::mutex> lock(engine.settingsMutex);
        kept = engine.midiBufferMs;
    }
    midiBufferField.setText(two(kept), juce::dontSendNotification);
    midiBufferShown = midiBufferField.getText();
}
