// The peer table painted into images, its tooltip, and the ALL row through direct calls.

#include "PeerTable.h"
#include "QuorvantaTheme.h"
#include "gui_harness.h"
#include "peer_table_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace theme = quorvanta::theme;
using guitest::pixelIs;
using peerfixture::member;
using peerfixture::members;
using Calls = std::vector<std::string>;

namespace
{
// Paints a 1070-pixel-wide table offscreen and drives its mouse handlers by direct calls; no
// window or message loop is involved.
class Table : public guitest::GuiTest
{
protected:
    // Declared before the table, so the table's callbacks never outlive what they write into.
    peerfixture::Recorder recorder;
    std::unique_ptr<PeerTable> table;

    // Each call replaces the previous table; the recorder is attached before the list arrives, so
    // anything setPeers reports is recorded too.
    void makeTable(std::vector<QuorvantaEngine::PeerInfo> list, int height = 300)
    {
        table = std::make_unique<PeerTable>();
        table->setSize(1070, height);
        recorder.attach(*table);
        table->setPeers(std::move(list));
    }

    void TearDown() override
    {
        // The table goes before GuiTest's teardown clears the default look and feel.
        table.reset();
        GuiTest::TearDown();
    }

    void pressAt(juce::Point<int> p, juce::ModifierKeys mods = {})
    {
        // A press always carries the left button, and its mouse-down position is the press point
        // itself.
        table->mouseDown(guitest::mouseAt(*table, p, p, mods.withFlags(juce::ModifierKeys::leftButtonModifier)));
        // Kept so later drags and the release report the press position as their mouse-down point,
        // as the framework would.
        pressPoint = p;
    }
    void dragTo(juce::Point<int> p, juce::ModifierKeys mods = {})
    {
        table->mouseDrag(
            guitest::mouseAt(*table, p, pressPoint, mods.withFlags(juce::ModifierKeys::leftButtonModifier), true));
    }
    void releaseAt(juce::Point<int> p)
    {
        // The release carries no modifiers and no button.
        table->mouseUp(guitest::mouseAt(*table, p, pressPoint));
    }

    juce::Point<int> pressPoint;
};

constexpr int row0 = PeerTable::listTop; // top of the first row
} // namespace

TEST_F(Table, EmptyTableDrawsOnlyTheHeaderAndIgnoresTheAllBand)
{
    makeTable({});
    const auto image = guitest::render(*table);
    guitest::saveScreenshot(image, "peertable-empty");
    EXPECT_FALSE(table->getHeaderSlider().isVisible());
    EXPECT_TRUE(pixelIs(image, 500, 42, juce::Colour(0xFF101014u)));
    EXPECT_TRUE(pixelIs(image, 500, 29, theme::panelEdge));
    // Column titles sit in their columns, in the faint colour.
    for (const int x : {6, 208, 364, 866, 990})
    {
        const auto ink = guitest::inkBounds(image, {x, 14, 40, 16}, theme::textFaint, 30);
        ASSERT_FALSE(ink.isEmpty()) << x;
        // The box starts where a glyph's ink is strong enough: a round first letter starts later.
        EXPECT_NEAR(ink.getX(), x, 3);
    }
    // These x positions are the ALL row's controls used in later tests, pressed at y 40 inside its
    // band; with no members none of them reports anything or opens the editor.
    for (const int x : {160, 310, 620, 700, 870, 990, 550})
    {
        pressAt({x, 40});
        releaseAt({x, 40});
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_FALSE(table->isEditing());
}

TEST_F(Table, RowsForMemberLists)
{
    auto listener = member("l", "listener");
    listener.listener = true;
    auto muted = member("m", "muted one");
    muted.muted = true;
    auto longName = member("n", "a very long name that cannot fit in the column");
    auto unlinked = member("u", "no link yet");
    unlinked.transportLabel = "";
    unlinked.audioQuality = "";
    unlinked.pingMs = -1.0;
    const struct
    {
        const char* name;
        std::vector<QuorvantaEngine::PeerInfo> list;
    } cases[] = {
        {"one", members(1)},
        {"eight", members(8)},
        {"listener", {listener}},
        {"muted", {muted}},
        {"longname", {longName}},
        {"unlinked", {unlinked}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The height fits eight rows, enough for the largest case.
        makeTable(c.list, PeerTable::listTop + 8 * PeerTable::rowHeight);
        EXPECT_TRUE(table->getHeaderSlider().isVisible());
        const auto image = guitest::render(*table);
        guitest::saveScreenshot(image, juce::String("peertable-") + c.name);

        // The ALL row's band and its label.
        EXPECT_TRUE(pixelIs(image, 120, 30, guitest::over(juce::Colour(0xFF101014u), theme::accent.withAlpha(static_cast<juce::uint8>(0x0E))), 3));
        EXPECT_FALSE(guitest::inkBounds(image, {6, 30, 96, 26}, theme::accent, 40).isEmpty());

        for (size_t i = 0; i < c.list.size(); ++i)
        {
            const auto& p = c.list[i];
            // Row i's top, e.g. row 2 starts at row0 + 2 × rowHeight.
            const int top = row0 + static_cast<int>(i) * PeerTable::rowHeight;
            SCOPED_TRACE(p.name);
            // Odd rows use the second, lighter base, so the probe at x 360 checks the alternation.
            const auto base = (i % 2 == 1) ? juce::Colour(0xFF16161Bu) : juce::Colour(0xFF101014u);
            EXPECT_TRUE(pixelIs(image, 360, top + 2, base, 3));
            // A muted member's name is looked for in the faint colour, others in the text colour.
            const auto nameInk = guitest::inkBounds(image, {0, top, 110, 26}, p.muted ? theme::textFaint : theme::text, 40);
            ASSERT_FALSE(nameInk.isEmpty());
            // The ink must stay between x 6 and 103, even for the long name, so the name never
            // runs into the next column.
            EXPECT_GE(nameInk.getX(), 6);
            EXPECT_LE(nameInk.getRight(), 103);
            // Mute pill text.
            EXPECT_EQ(guitest::inkCount(image, {155, top + 5, 44, 16}, juce::Colour(0xFFFF5555u), 40) > 0, p.muted);
            // Transport and quality texts ("-" when empty) in the dim colour.
            EXPECT_FALSE(guitest::inkBounds(image, {364, top, 56, 26}, theme::textDim, 70).isEmpty());
            // Record executive: "on" in text colour, else "-" faint.
            EXPECT_EQ(guitest::inkCount(image, {494, top, 46, 26}, theme::text, 30) > 0, p.listener);
            // A record executive shows no arrival, delay, suggestion or auto pill.
            EXPECT_EQ(guitest::inkCount(image, {866, top, 52, 26}, theme::text, 30) > 0, !p.listener);
            EXPECT_EQ(guitest::inkCount(image, {924, top, 56, 26}, theme::warn, 40) > 0, !p.listener);
            EXPECT_EQ(guitest::inkCount(image, {987, top, 40, 26}, theme::accent.brighter(0.35f), 40) > 0, !p.listener);
        }
    }
}

TEST_F(Table, LevelMeterAndFillBarColours)
{
    const struct
    {
        float levelDb;
        bool bar;
        juce::Colour colour;
    } levels[] = {{-3.0f, true, theme::ok}, {-2.9f, true, juce::Colour(0xFFFF5555u)}, {-60.0f, false, {}},
                  {-100.0f, false, {}}, {0.0f, true, juce::Colour(0xFFFF5555u)}};
    const struct
    {
        float ratio;
        juce::Colour colour;
        int width;
    } fills[] = {{0.19f, theme::bad, 12}, {0.2f, theme::warn, 13}, {0.49f, theme::warn, 32},
                 {0.5f, juce::Colour(0xFF5599FFu), 33}, {1.5f, juce::Colour(0xFF5599FFu), 66}};
    std::vector<QuorvantaEngine::PeerInfo> list;
    for (size_t i = 0; i < 5; ++i)
    {
        // Peer i takes levels[i] and fills[i], so each row checks one pair.
        auto p = member(("s" + std::to_string(i)).c_str(), "x");
        p.levelDb = levels[i].levelDb;
        p.fillRatio = fills[i].ratio;
        list.push_back(p);
    }
    makeTable(list);
    const auto image = guitest::render(*table);
    guitest::saveScreenshot(image, "peertable-levels-fills");
    for (size_t i = 0; i < 5; ++i)
    {
        // The probe line lies 13 pixels below each row's top.
        const int cy = row0 + static_cast<int>(i) * PeerTable::rowHeight + 13;
        SCOPED_TRACE(i);
        if (levels[i].bar)
            EXPECT_TRUE(pixelIs(image, 108, cy, levels[i].colour, 4));
        else
            EXPECT_TRUE(pixelIs(image, 108, cy, juce::Colour(0xFF26262Eu), 4));
        EXPECT_TRUE(pixelIs(image, 548, cy, fills[i].colour, 4));
        // Measures the bar on a one-pixel strip starting at x 546 and 66 wide, the track's extent.
        const auto bar = guitest::inkBounds(image, {546, cy, 66, 1}, fills[i].colour, 4);
        EXPECT_NEAR(bar.getWidth(), fills[i].width, 1);
    }
}

TEST_F(Table, SpliceFlashFadesOver600Milliseconds)
{
    makeTable(members(1));
    const int cy = row0 + 13;
    // The unflashed fill bar colour at x 560 is the reference for the fade.
    const auto plain = guitest::render(*table).getPixelAt(560, cy);
    EXPECT_TRUE(guitest::near(plain, juce::Colour(0xFF5599FFu), 3));

    // The table's clock stands still, so each mark is exactly as old as it says however long
    // a paint takes.
    const double now = 1.0e6;
    table->nowMs = [now] { return now; };
    // The flash entries are stamped 0, 400 and 700 ms before the frozen clock: the red channel
    // must fall with age, and past 600 ms the bar paints plain; with the last field false it also
    // paints plain.
    table->spliceFlash["sock-0"] = {3, now, true};
    const auto early = guitest::render(*table);
    guitest::saveScreenshot(early, "peertable-splice-flash");
    table->spliceFlash["sock-0"] = {3, now - 400.0, true};
    const auto late = guitest::render(*table).getPixelAt(560, cy);
    table->spliceFlash["sock-0"] = {3, now - 700.0, true};
    const auto over = guitest::render(*table).getPixelAt(560, cy);
    table->spliceFlash["sock-0"] = {3, now - 100.0, false};
    const auto unseen = guitest::render(*table).getPixelAt(560, cy);

    EXPECT_GT(early.getPixelAt(560, cy).getRed(), 180) << "near white at first";
    EXPECT_GT(early.getPixelAt(560, cy).getRed(), late.getRed());
    EXPECT_GE(late.getRed(), plain.getRed());
    EXPECT_TRUE(guitest::near(over, plain, 3));
    EXPECT_TRUE(guitest::near(unseen, plain, 3));
    // The outline of the whole 66-wide background while flashing.
    EXPECT_GT(early.getPixelAt(611, cy).getRed(), 70);
}

TEST_F(Table, TooltipOfAFullyPopulatedMember)
{
    auto p = member("t", "Dana");
    p.transportLabel = "DC";
    p.audioQuality = "Opus 96";
    p.fillMs = 7.5f;
    p.targetMs = 8.0f;
    p.fillRatio = 0.9375f;
    p.reorderDepth = 3;
    // The figures make the expected text's sums exact: 128 / 48 × 3 = 8.00 ms of buffer, 7.5 of 8
    // ms is 93.75 %, LOCAL is 8 + 2 + 2.67 + 0.5 = 13.17, and arrival is 13.25 + 31.50 + 12.00 +
    // 13.17 = 69.92 ms, with the 10 ms output left out.
    p.bufferMs = 128.0 / 48.0 * 3;
    p.pingMs = 24.0;
    p.remoteInputMs = 5.0;
    p.remoteInputMeasured = true;
    p.remoteEncoderMs = 26.5;
    p.clockHoldMs = 1.25;
    p.clockTripMs = 12.0;
    p.transitMs = 12.0;
    p.jitterBufferMs = 8.0;
    p.reorderHoldMs = 2.0;
    p.extraQuantumMs = 2.6666666666666665;
    p.resamplerMs = 0.5;
    p.localOutputMs = 10.0;
    p.delayMs = 14.0;
    p.autoDelay = false;
    p.suggestedDelayMs = 15.5;
    p.rtpFramesOnDataLink = 4;
    p.dataFramesOnRtpLink = 1;
    p.underrunFrames = 480;
    p.trimmedFrames = 96;
    p.splices = 2;
    makeTable({p});

    const juce::String expected =
        "Dana\n"
        "transport: DC   quality: Opus 96\n"
        "record executive: off\n"
        "fill: 7.50 ms held of a 8.00 ms buffer  (93.75%)\n"
        "reorder depth: 3 packets\n"
        "jitter buffer: 8.00 ms set = 3 render quanta, runs 8.00 ms\n"
        "ping: 24.00 ms round trip\n"
        "\nARRIVAL LATENCY  69.92 ms\n"
        "The four parts below, in the order they occur, sum to it; the suggested delay is computed from it.\n"
        "\n1. SYNC  13.25 ms  -- 0 unless the peer is a clock slave\n"
        "      1.25  clock hold\n"
        "      12.00  clock trip (ping/2)\n"
        "\n2. REMOTE  31.50 ms  -- announced by the peer\n"
        "      5.00  their input (capture leg, measured)\n"
        "      26.50  their encoder (one frame + lookahead)\n"
        "\n3. TRANSPORT  12.00 ms  -- measured\n"
        "      12.00  transit (ping/2)\n"
        "\n4. LOCAL  13.17 ms  -- my receive side, measured\n"
        "      8.00  jitter buffer\n"
        "      2.00  reorder hold\n"
        "      2.67  extra quantum\n"
        "      0.50  resampler\n"
        "\nNot counted: your output 10.00 ms -- the same for everyone you hear and for yourself, it cancels.\n\n"
        "delay: 14.00 ms (manual)   suggested 15.50 ms = hold this peer back to land with the slowest one\n"
        "   (drag the delay to change it -- Shift coarse, Alt fine -- or click to type)\n"
        "WARNING: audio arrived on the path this link did NOT negotiate -- 4 RTP frames, 1 Data-Channel packets. "
        "The peer and we disagree about the transport.\n"
        "underruns: 480 frames of invented silence\n"
        "trimmed: 96 frames dropped to hold the target (drift + catch-up), in 2 splices";
    EXPECT_EQ(table->getTooltipForRow(0), expected);
    // A row past the last member gives an empty tooltip.
    EXPECT_EQ(table->getTooltipForRow(1), "");

    // A listener with an unknown ping and a zero encoder time checks the tooltip's other branches.
    auto exec = member("e", "Rec");
    exec.listener = true;
    exec.pingMs = -1.0;
    exec.remoteEncoderMs = 0.0;
    makeTable({exec});
    const auto tip = table->getTooltipForRow(0);
    EXPECT_TRUE(tip.contains("record executive: ON -- a listener."));
    EXPECT_TRUE(tip.contains("ping: - round trip\n"));
    EXPECT_TRUE(tip.contains("their encoder (none: lossless ships the block as is)"));
    EXPECT_TRUE(tip.endsWith("delay: none -- a listener is left out of the room's alignment"));
}

TEST_F(Table, AllRowPressesActOnEveryone)
{
    auto a = member("a", "A");
    auto b = member("b", "B");
    b.muted = true;
    b.autoDelay = false;
    b.channels = quorvanta::AudioChannels::Left;
    // The second member differs in mute, auto delay and channels, so each ALL press must settle
    // mixed values.
    makeTable({a, b});

    const struct
    {
        int x;
        Calls calls;
    } presses[] = {
        {160, {"mute a on", "mute b on"}},
        {310, {"channels a 1", "channels b 1"}}, // mixed channels go to L
        {700, {"reorder all 3"}},
        {550, {"catch up"}},
        {900, {"apply suggested"}},
        {930, {}}, // drawn, but outside the zone
        {990, {"auto a on", "auto b on"}},
    };
    for (const auto& p : presses)
    {
        recorder.calls.clear();
        pressAt({p.x, 40});
        // Checked after the press and again after the release, so the release must add nothing.
        EXPECT_EQ(recorder.calls, p.calls) << p.x << " acts on the press";
        releaseAt({p.x, 40});
        EXPECT_EQ(recorder.calls, p.calls) << p.x;
    }
}

TEST_F(Table, AllRowReorderCycle)
{
    const struct
    {
        std::vector<int> depths;
        int next;
    } cases[] = {{{0, 2}, 1}, {{-1, -1}, 1}, {{0, 0}, 1}, {{3, 3}, 4}, {{4, 4}, 6}, {{5, 5}, 6},
                 {{8, 8}, 10}, {{9, 9}, 10}, {{10, 10}, 0}, {{12, 12}, 0}};
    for (const auto& c : cases)
    {
        std::vector<QuorvantaEngine::PeerInfo> list;
        for (size_t i = 0; i < c.depths.size(); ++i)
        {
            auto p = member(("s" + std::to_string(i)).c_str(), "x");
            p.reorderDepth = c.depths[i];
            list.push_back(p);
        }
        // The recorder keeps its calls across the loop's tables, so only the last call is
        // compared.
        makeTable(list);
        pressAt({700, 40});
        releaseAt({700, 40});
        EXPECT_EQ(recorder.calls.back(), "reorder all " + std::to_string(c.next));
    }
    auto mixed = members(2);
    mixed[1].reorderDepth = 0;
    makeTable(mixed);
    const auto image = guitest::render(*table);
    guitest::saveScreenshot(image, "peertable-all-mixed-depths");
    // "--" in the faint colour for differing depths (a thin bar: half-covered pixels count).
    EXPECT_GT(guitest::inkCount(image, {693, 35, 36, 16}, theme::textFaint, 40), 0);
    EXPECT_EQ(guitest::inkCount(image, {693, 35, 36, 16}, theme::text, 30), 0);
}

TEST_F(Table, AllRowBufferDragSteps)
{
    const auto shift = juce::ModifierKeys(juce::ModifierKeys::shiftModifier);
    const auto alt = juce::ModifierKeys(juce::ModifierKeys::altModifier);
    const struct
    {
        double start;
        juce::Point<int> to;
        juce::ModifierKeys mods;
        const char* last;
    } cases[] = {
        {10.0, {640, 10}, {}, "buffer all 13.00"},    {10.0, {640, 10}, shift, "buffer all 40.00"},
        {10.0, {640, 10}, alt, "buffer all 10.30"},   {10.0, {670, 40}, {}, "buffer all 13.00"},
        {1.0, {640, 240}, {}, "buffer all 0.00"},     {-1.0, {640, 35}, {}, "buffer all 0.50"},
    };
    for (const auto& c : cases)
    {
        auto list = members(2);
        list[0].bufferMs = c.start;
        list[1].bufferMs = 50.0; // differing buffers: the first member's is the base
        makeTable(list);
        // The modifiers go with the press and the drag; the release carries none.
        pressAt({640, 40}, c.mods);
        dragTo(c.to, c.mods);
        releaseAt(c.to);
        ASSERT_FALSE(recorder.calls.empty());
        EXPECT_EQ(recorder.calls.back(), c.last);
        EXPECT_FALSE(table->isEditing()) << "a drag opens no editor";
    }
}

TEST_F(Table, AllRowInlineEditor)
{
    makeTable(members(2));
    pressAt({640, 40});
    releaseAt({640, 40});
    ASSERT_TRUE(table->isEditing());
    auto& editor = table->getInlineEditor();
    EXPECT_TRUE(editor.isVisible());
    // The editor opens on the first member's 10 ms buffer and sits over the ALL row's buffer cell.
    EXPECT_EQ(editor.getText(), "10.00");
    EXPECT_EQ(editor.getBounds(), juce::Rectangle<int>(615, 33, 70, 20));

    // Leaving the untouched editor reports nothing (it would overwrite every member's buffer).
    editor.onFocusLost();
    EXPECT_FALSE(table->isEditing());
    EXPECT_TRUE(recorder.calls.empty());

    pressAt({640, 40});
    releaseAt({640, 40});
    editor.setText("12.5", false);
    editor.onReturnKey();
    EXPECT_EQ(recorder.calls, Calls{"buffer all 12.50"});
    EXPECT_FALSE(editor.isVisible());

    pressAt({640, 40});
    releaseAt({640, 40});
    editor.setText("7", false);
    editor.onEscapeKey();
    // Escape discards the typed "7": the count stays at the single earlier commit.
    EXPECT_EQ(recorder.calls.size(), 1u);

    pressAt({640, 40});
    releaseAt({640, 40});
    editor.onReturnKey(); // Return always commits
    EXPECT_EQ(recorder.calls.back(), "buffer all 10.00");

    pressAt({640, 40});
    releaseAt({640, 40});
    editor.setText("x", false);
    editor.onFocusLost(); // a changed text commits on focus loss; no number reads as 0
    EXPECT_EQ(recorder.calls.back(), "buffer all 0.00");
}

TEST_F(Table, GainSliderTextAndSnap)
{
    PeerTable::GainSlider slider;
    // Values show as percentages, e.g. 0.125 shows as "12", and "85" reads back as 0.85.
    EXPECT_EQ(slider.getTextFromValue(1.0), "100");
    EXPECT_EQ(slider.getTextFromValue(0.125), "12");
    EXPECT_NEAR(slider.getValueFromText("85"), 0.85, 1e-9);
    EXPECT_DOUBLE_EQ(slider.getMaximum(), 1.5);
    EXPECT_DOUBLE_EQ(slider.getInterval(), 0.01);
    EXPECT_DOUBLE_EQ(slider.getDoubleClickReturnValue(), 1.0);
    EXPECT_DOUBLE_EQ(slider.snapValue(0.87, juce::Slider::notDragging), 0.87);

    makeTable(members(3));
    auto gains = members(3);
    gains[1].gain = 0.5f;
    table->setPeers(gains);
    // One member differing in gain makes the header show 1.0.
    EXPECT_DOUBLE_EQ(table->getHeaderSlider().getValue(), 1.0) << "differing gains show 1.0";
    for (auto& g : gains)
        g.gain = 1.8f;
    table->setPeers(gains);
    EXPECT_DOUBLE_EQ(table->getHeaderSlider().getValue(), 1.5) << "stored gains above 1.5 sit at the end";
    // Sync notification makes the change report one gain call per member before setValue returns.
    table->getHeaderSlider().setValue(0.8, juce::sendNotificationSync); // the user's own change reaches everyone
    EXPECT_EQ(recorder.calls, (Calls{"gain sock-0 0.80", "gain sock-1 0.80", "gain sock-2 0.80"}));
}

namespace
{
// A table in a holder that logs what the table asks to repaint.
struct LoggedTable
{
    // The members are built in declaration order, so the log listens before setPeers runs;
    // clearing it then drops the repaints of the first list.
    explicit LoggedTable(std::vector<QuorvantaEngine::PeerInfo> list)
    {
        holder.setSize(1070, 300);
        table.setBounds(holder.getLocalBounds());
        holder.addAndMakeVisible(table);
        // The table's clock reads this struct's `now`, which a test moves by hand.
        table.nowMs = [this] { return now; };
        table.setPeers(std::move(list));
        log.clear();
    }

    double now = 1.0e6;
    juce::Component holder;
    PeerTable table;
    guitest::RepaintLog log{holder};
};

juce::Rectangle<int> rowArea(int row)
{
    // A row's area spans the table's full width.
    return {0, row0 + row * PeerTable::rowHeight, 1070, PeerTable::rowHeight};
}
} // namespace

TEST_F(Table, ARefreshRepaintsWhatChangedAndNothingElse)
{
    using Members = std::vector<QuorvantaEngine::PeerInfo>;
    const struct
    {
        const char* name;
        std::function<void(Members&)> change;
        bool shows;     // the change is visible at all
        int widest;     // the widest area it may repaint, px
        bool allRowToo; // it also changes the ALL row
        // The default 2 allows only row 1, the row every change touches; 7 allows rows 0 to 2.
        int rows = 2;   // bit r: row r may be repainted
    } cases[] = {
        {"ping", [](Members& m) { m[1].pingMs = 13.25; }, true, 110, false},
        {"ping unknown", [](Members& m) { m[1].pingMs = -1.0; }, true, 110, false},
        {"ping below a hundredth", [](Members& m) { m[1].pingMs = 12.501; }, false, 0, false},
        {"level", [](Members& m) { m[1].levelDb = -9.0f; }, true, 110, false},
        {"level too hot", [](Members& m) { m[1].levelDb = -2.0f; }, true, 110, false},
        {"level within a pixel", [](Members& m) { m[1].levelDb = -20.1f; }, false, 0, false},
        {"fill", [](Members& m) { m[1].fillRatio = 0.3f; }, true, 110, false},
        {"fill within a pixel", [](Members& m) { m[1].fillRatio = 0.601f; }, false, 0, false},
        {"buffer", [](Members& m) { m[1].bufferMs = 12.0; }, true, 110, true},
        {"running buffer differs", [](Members& m) { m[1].targetMs = 20.0f; }, true, 110, false},
        {"reorder depth", [](Members& m) { m[1].reorderDepth = 4; }, true, 110, true},
        {"arrival", [](Members& m) { m[1].arrivalLatencyMs = 31.5; }, true, 110, false},
        {"delay", [](Members& m) { m[1].delayMs = 21.0; }, true, 110, false},
        {"suggested delay", [](Members& m) { m[1].suggestedDelayMs = 25.0; }, true, 110, false},
        {"auto delay", [](Members& m) { m[1].autoDelay = false; }, true, 110, true},
        {"muted", [](Members& m) { m[1].muted = true; }, true, 110, false},
        {"channels", [](Members& m) { m[1].channels = quorvanta::AudioChannels::Left; }, true, 110, true},
        {"transport", [](Members& m) { m[1].transportLabel = "DC"; }, true, 110, false},
        {"quality", [](Members& m) { m[1].audioQuality = "lossless"; }, true, 110, false},
        {"name", [](Members& m) { m[1].name = "renamed"; }, true, 110, false},
        {"record executive", [](Members& m) { m[1].listener = true; }, true, 1070, false},
        {"everyone muted", [](Members& m) { for (auto& p : m) p.muted = true; }, true, 110, true, 7},
        {"figures no cell shows", [](Members& m) { m[1].fillMs = 3.0f; m[1].trimmedFrames = 9; m[1].transitMs = 4.0; },
         false, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoggedTable t(members(3));
        const auto before = guitest::render(t.table);
        auto list = members(3);
        c.change(list);
        t.table.setPeers(list);
        // The changed pixels come from comparing renders before and after setPeers, independently
        // of what was logged.
        const auto changed = guitest::differences(before, guitest::render(t.table));
        const auto& areas = t.log.areas();
        EXPECT_EQ(changed.isEmpty(), !c.shows);
        if (!c.shows)
        {
            // A change that alters no pixel must request no repaint at all.
            EXPECT_TRUE(areas.isEmpty()) << areas.getBounds().toString();
            continue;
        }
        // Every pixel that changed is in a repainted area, and no more than its cells are.
        for (const auto& run : changed)
            EXPECT_TRUE(areas.containsRectangle(run)) << run.toString() << " in " << areas.getBounds().toString();
        juce::RectangleList<int> allowed;
        for (int r = 0; r < 3; ++r)
            if ((c.rows & (1 << r)) != 0)
                allowed.add(rowArea(r));
        if (c.allRowToo)
            allowed.add({0, 30, 1070, 26});
        for (const auto& area : areas)
        {
            EXPECT_TRUE(allowed.containsRectangle(area)) << area.toString();
            EXPECT_LE(area.getWidth(), c.widest) << area.toString();
        }
        const bool allRowRepainted = areas.intersectsRectangle({0, 30, 1070, 26});
        // A change that leaves the ALL row alone must not repaint any part of it.
        EXPECT_TRUE(c.allRowToo || !allRowRepainted);
    }

    // The same list again repaints nothing; another member in a row's place repaints the table.
    LoggedTable t(members(3));
    t.table.setPeers(members(3));
    EXPECT_TRUE(t.log.areas().isEmpty());
    auto others = members(3);
    others[2].socketId = "sock-9";
    t.table.setPeers(others);
    // A different socket id in a row's place repaints the whole table, not single cells.
    EXPECT_TRUE(t.log.areas().containsRectangle(t.table.getLocalBounds()));
}

TEST_F(Table, ASpliceFlashRepaintsItsFillBarWhileItFadesAndOnceAfter)
{
    LoggedTable t(members(2));
    // The fill bar's cell in row 1: 80 wide from x 540.
    const juce::Rectangle<int> fillCell(540, row0 + PeerTable::rowHeight, 80, PeerTable::rowHeight);
    t.table.spliceFlash["sock-1"] = {4, t.now, true};
    for (const double at : {0.0, 100.0, 300.0, 590.0, 690.0, 800.0, 900.0})
    {
        SCOPED_TRACE(at);
        t.now = 1.0e6 + at;
        t.log.clear();
        // Refreshing with an unchanged list isolates the repaints the flash itself asks for: one
        // per refresh while it fades, one at 690 ms after it ends, and none at 800 or 900 ms.
        t.table.setPeers(members(2));
        const bool fading = at < 600.0 || at == 690.0; // the refresh after the end paints the bar plain
        EXPECT_EQ(!t.log.areas().isEmpty(), fading);
        for (const auto& area : t.log.areas())
            EXPECT_TRUE(fillCell.contains(area)) << area.toString();
    }
}
