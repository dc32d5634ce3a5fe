/*
 * Draws a table of remote members and turns presses and drags on its cells into callbacks. A
 * header band shows group and column titles. An ALL row at y 30..55 acts on every member at once,
 * and the list box below paints one row per entry in peers, each with a GainCell holding a slider.
 * setPeers repaints everything when the member ids or their order change, and otherwise only the
 * cells whose shown content differs. Hover, press, drag and the inline editor are tracked by row
 * (-1 for ALL, -2 for none) and zone, and drags remember a member id.
 */
#include "PeerTable.h"

#include "DragStep.h"
#include "QuorvantaTheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

namespace theme = quorvanta::theme;

namespace
{
// A column's left edge and width in pixels, used both for the titles and for the per-cell repaint
// rectangles.
struct Column
{
    int x;
    int width;
    const char* title;
};

// Index order matters: changedCells marks bit n for columns[n], and repaintChangedCells maps those
// bits back to these rectangles.
const Column columns[] = {
    {6, 96, "peer"},       {106, 46, "level"},    {158, 44, "mute"},   {208, 96, "gain"},
    {310, 36, "ch"},       {364, 56, "transport"}, {426, 62, "quality"}, {494, 46, "rec exec"},
    {546, 66, "fill"},     {618, 66, "buffer"},   {696, 36, "reord"},  {742, 50, "ping"},
    {798, 56, "arrival"},  {866, 52, "delay"},    {924, 56, "(sugg)"}, {990, 66, "auto delay"},
};

struct ZoneSpan
{
    int zone;
    int from; // both ends included
    int to;
};

// Only the ALL row has a catch up zone; member rows use rowZones below.
const ZoneSpan allRowZones[] = {
    {PeerTable::mute, 155, 201},    {PeerTable::channels, 307, 345}, {PeerTable::buffer, 615, 683},
    {PeerTable::catchUp, 543, 611}, {PeerTable::reorder, 693, 731},  {PeerTable::delay, 863, 917},
    {PeerTable::autoDelay, 987, 1055},
};

const ZoneSpan rowZones[] = {
    {PeerTable::mute, 155, 201},    {PeerTable::channels, 307, 345}, {PeerTable::buffer, 615, 683},
    {PeerTable::reorder, 693, 731}, {PeerTable::delay, 863, 917},    {PeerTable::autoDelay, 987, 1055},
};

// Returns the zone whose span contains x, or none. The spans do not overlap, so their order has no
// effect.
template <size_t N>
int zoneAt(const ZoneSpan (&zones)[N], int x)
{
    for (const auto& z : zones)
        if (x >= z.from && x <= z.to)
            return z.zone;
    return PeerTable::none;
}

const juce::Colour tableFill{0xFF101014u};
const juce::Colour oddRow{0xFF16161Bu};
const juce::Colour pillFill{0xFF202028u};
const juce::Colour meterBack{0xFF26262Eu};
const juce::Colour hot{0xFFFF5555u};
const juce::Colour fillBlue{0xFF5599FFu};
const juce::Colour channelText{0xFF9ECBFFu};

// How long, in milliseconds, a fill-meter flash lasts after a change is recorded.
constexpr double flashMs = 600.0;

juce::uint8 alpha(int a)
{
    return static_cast<juce::uint8>(a);
}

juce::String two(double v)
{
    return juce::String(v, 2);
}

juce::String channelLabel(quorvanta::AudioChannels c)
{
    if (c == quorvanta::AudioChannels::Left)
        return "L";
    if (c == quorvanta::AudioChannels::Right)
        return "R";
    return "L+R";
}

// Cycles on the enum's integer value: 3 goes to Left, 1 goes to Right, and anything else goes to
// Both. The ALL row passes 3 when members differ.
quorvanta::AudioChannels nextChannels(int c)
{
    if (c == 3)
        return quorvanta::AudioChannels::Left;
    if (c == 1)
        return quorvanta::AudioChannels::Right;
    return quorvanta::AudioChannels::Both;
}

void fillPill(juce::Graphics& g, juce::Rectangle<float> r, const theme::ToggleStyle& style)
{
    g.setColour(style.fill);
    g.fillRoundedRectangle(r, style.radius);
    g.setColour(style.edge);
    g.drawRoundedRectangle(r, style.radius, 1.0f);
}

// Moves each colour channel a fraction p of the way to 255 and keeps the alpha. For example, 0x55
// with p 0.5 gives 170.
juce::Colour interpolatedTowardsWhite(juce::Colour c, float p)
{
    auto channel = [p](juce::uint8 v) {
        return static_cast<juce::uint8>(static_cast<float>(v) + (255.0f - static_cast<float>(v)) * p);
    };
    return juce::Colour(channel(c.getRed()), channel(c.getGreen()), channel(c.getBlue()), c.getAlpha());
}
} // namespace

PeerTable::GainSlider::GainSlider()
{
    setSliderStyle(juce::Slider::LinearHorizontal);
    setTextBoxStyle(juce::Slider::TextBoxRight, false, 26, 18);
    setTextBoxIsEditable(true);
    setRange(0.0, 1.5, 0.01);
    // The text box shows percent: 1.25 shows as 125, and a typed 80 becomes 0.8.
    textFromValueFunction = [](double value) { return juce::String(static_cast<int>(std::nearbyint(value * 100.0))); };
    valueFromTextFunction = [](const juce::String& text) { return text.getDoubleValue() / 100.0; };
    setDoubleClickReturnValue(true, 1.0);
    // No key swaps into velocity dragging, so Ctrl stays free for snapping.
    setVelocityModeParameters(1.0, 1, 0.0, false);
}

double PeerTable::GainSlider::snapValue(double attemptedValue, DragMode dragMode)
{
    // Snaps to steps of 0.1 only while dragging with Ctrl held, so 0.87 becomes 0.9. Typed values
    // pass through unchanged.
    if (dragMode != notDragging && juce::ModifierKeys::getCurrentModifiers().isCtrlDown())
        return std::clamp(std::round(attemptedValue * 10.0) / 10.0, 0.0, 1.5);
    return attemptedValue;
}

PeerTable::GainCell::GainCell()
{
    // The cell takes no clicks itself but lets its slider take them, so presses elsewhere in the
    // row reach the table's own handling.
    setInterceptsMouseClicks(false, true);
    slider.setTooltip("Level %. Type a value, or drag. Hold Ctrl while dragging to snap to tens.");
    // A drag reports to the member it began on, even when the cell is rebound meanwhile.
    slider.onDragStart = [this] { dragId = boundId; };
    slider.onDragEnd = [this] { dragId.clear(); };
    addAndMakeVisible(slider);
}

void PeerTable::GainCell::resized()
{
    // The slider sits at the gain column's x, in the row's own coordinates.
    slider.setBounds(208, 3, 92, getHeight() - 6);
}

PeerTable::PeerTable()
{
    listBox.setModel(this);
    listBox.setRowHeight(rowHeight);
    listBox.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    listBox.getViewport()->setScrollBarThickness(8);
    // Listening to the list box and all of its children routes row presses, moves and drags to
    // this table's handlers.
    listBox.addMouseListener(this, true);
    addAndMakeVisible(listBox);

    headerSlider.setValue(1.0, juce::dontSendNotification);
    headerSlider.setTooltip("Level % for everyone. Type a value, or drag. Hold Ctrl while dragging to snap to tens.");
    // Moving the header slider sends the same gain to every member.
    headerSlider.onValueChange = [this] {
        const auto value = static_cast<float>(headerSlider.getValue());
        for (const auto& p : peers)
            if (onGainChange)
                onGainChange(p.socketId, value);
    };
    addChildComponent(headerSlider);

    inlineEditor.setFont(theme::ui(12.0f));
    inlineEditor.setJustification(juce::Justification::centredLeft);
    // Allows digits and a point only, at most 7 characters.
    inlineEditor.setInputRestrictions(7, "0123456789.");
    inlineEditor.onReturnKey = [this] { commitInlineEdit(); };
    inlineEditor.onFocusLost = [this] {
        // Leaving an untouched editor must not write its value back.
        if (isEditing() && inlineEditor.getText() != inlineEditStartText)
            commitInlineEdit();
        else if (isEditing())
            closeInlineEditor();
    };
    inlineEditor.onEscapeKey = [this] { closeInlineEditor(); };
    addChildComponent(inlineEditor);
}

PeerTable::~PeerTable()
{
    // Detached first, so the list box no longer calls back into this table as model or listener.
    listBox.removeMouseListener(this);
    listBox.setModel(nullptr);
}

void PeerTable::setPeers(std::vector<QuorvantaEngine::PeerInfo> newPeers)
{
    // Ids are compared position by position, so a reordering counts as a change, just like a join
    // or a leave.
    bool idsChanged = newPeers.size() != peers.size();
    for (size_t i = 0; !idsChanged && i < peers.size(); ++i)
        idsChanged = peers[i].socketId != newPeers[i].socketId;
    // The old list is kept only to compare it with the new one.
    std::vector<QuorvantaEngine::PeerInfo> shown = std::move(peers);
    peers = std::move(newPeers);
    if (idsChanged)
    {
        if (isEditing())
            closeInlineEditor();
        // A drag follows a row index: once the rows mean other members it must end.
        dragRow = -2;
        dragSocketId.clear();
        listBox.updateContent();
        // Flash values are seeded anew for the new rows, so no row inherits another member's fade.
        shownFlash.assign(peers.size(), 0.0f);
        for (size_t i = 0; i < peers.size(); ++i)
            shownFlash[i] = flashOf(peers[i]);
        repaint();
    }
    else
        repaintChangedCells(shown);
    syncGainSliders();
    // Keeps an open editor over its row after an update. positionInlineEditor closes it once the
    // row is out of view.
    if (inlineEditRow >= 0)
        positionInlineEditor();
}

// What a refresh may change in a row, cell by cell, compared as the row paints it: a cell is
// repainted only when what it shows differs.
std::uint32_t PeerTable::changedCells(const QuorvantaEngine::PeerInfo& a, const QuorvantaEngine::PeerInfo& b)
{
    // Each bit stands for one entry of columns; ~0u means the whole row.
    std::uint32_t cells = 0;
    const auto mark = [&cells](int column, bool changed) {
        if (changed)
            cells |= 1u << column;
    };
    if (a.listener != b.listener)
        return ~0u; // the row's right half appears or goes
    // Reduces the meter to its painted pixel width times two, plus one when the level is hot, or
    // -1 when the meter is empty. Changes too small to move a pixel therefore repaint nothing. For
    // example, -30 dB gives level 0.5, 23 pixels and key 46.
    const auto meter = [](const QuorvantaEngine::PeerInfo& p) {
        const float level = std::clamp((p.levelDb + 60.0f) / 60.0f, 0.0f, 1.0f);
        return level > 0.0f ? static_cast<int>(level * 46.0f) * 2 + (p.levelDb > -3.0f ? 1 : 0) : -1;
    };
    // The fill bar is keyed the same way: its painted width times three, plus its colour band. A
    // ratio of 0.3 gives 19 pixels, band 1 and key 58, and any ratio above 1 paints the full 66
    // pixels.
    const auto fill = [](const QuorvantaEngine::PeerInfo& p) {
        const float ratio = std::clamp(p.fillRatio, 0.0f, 1.0f);
        const int band = ratio < 0.2f ? 0 : (ratio < 0.5f ? 1 : 2);
        return static_cast<int>(p.fillRatio > 1.0f ? 66.0f : ratio * 66.0f) * 3 + band;
    };
    // The pill's text, and whether it is dimmed because the buffer that runs is not the one set.
    const auto buffer = [](const QuorvantaEngine::PeerInfo& p) {
        if (p.bufferMs < 0.0)
            return std::make_pair(juce::String("--"), false);
        return std::make_pair(two(p.bufferMs),
                              p.targetMs > 0.0f && std::abs(static_cast<double>(p.targetMs) - p.bufferMs) > 0.05);
    };
    const auto ping = [](const QuorvantaEngine::PeerInfo& p) {
        return p.pingMs < 0.0 ? juce::String("-") : two(p.pingMs);
    };
    mark(0, a.name != b.name || a.muted != b.muted);
    mark(1, meter(a) != meter(b));
    mark(2, a.muted != b.muted);
    mark(4, a.channels != b.channels);
    mark(5, a.transportLabel != b.transportLabel);
    mark(6, a.audioQuality != b.audioQuality);
    mark(8, fill(a) != fill(b));
    mark(9, buffer(a) != buffer(b));
    // Every negative depth paints as --, so all negative depths compare as equal.
    mark(10, std::max(a.reorderDepth, -1) != std::max(b.reorderDepth, -1));
    mark(11, ping(a) != ping(b));
    // Both rows have the same listener flag at this point, so the right-hand columns are compared
    // only for non-listener rows.
    if (!b.listener)
    {
        // Compared as the two-decimal text shown, so a change smaller than the shown digits causes
        // no repaint.
        mark(12, two(a.arrivalLatencyMs) != two(b.arrivalLatencyMs));
        mark(13, two(a.delayMs) != two(b.delayMs));
        mark(14, two(a.suggestedDelayMs) != two(b.suggestedDelayMs));
        mark(15, a.autoDelay != b.autoDelay);
    }
    return cells;
}

float PeerTable::flashOf(const QuorvantaEngine::PeerInfo& p) const
{
    const auto mark = spliceFlash.find(p.socketId);
    // No flash for an unknown member, a mark not yet seen, or a mark with no change time.
    if (mark == spliceFlash.end() || !mark->second.seen || mark->second.changedAtMs <= 0.0)
        return 0.0f;
    const double t = nowMs() - mark->second.changedAtMs;
    // Fades linearly from 1 to 0 over flashMs: 150 ms after the change it is 0.75. A negative
    // elapsed time gives 0.
    return t >= 0.0 && t < flashMs ? static_cast<float>(1.0 - t / flashMs) : 0.0f;
}

void PeerTable::repaintChangedCells(const std::vector<QuorvantaEngine::PeerInfo>& shown)
{
    // Reached only when the ids match, so shown and peers line up row for row.
    shownFlash.resize(peers.size(), 0.0f);
    for (size_t i = 0; i < peers.size(); ++i)
    {
        std::uint32_t cells = changedCells(shown[i], peers[i]);
        // A flash fades on every refresh while it lasts, and is painted away once after.
        const float flash = flashOf(peers[i]);
        // Bit 8 is the fill column, where the flash is drawn.
        if (flash > 0.0f || shownFlash[i] > 0.0f)
            cells |= 1u << 8;
        shownFlash[i] = flash;
        if (cells == 0)
            continue;
        const auto rowArea = listBox.getRowPosition(static_cast<int>(i), true);
        // Rows scrolled out of view need no repaint.
        if (!rowArea.intersects(listBox.getLocalBounds()))
            continue;
        if (cells == ~0u)
        {
            listBox.repaint(rowArea);
            continue;
        }
        // Each marked column is repainted with 4 pixels of margin on either side.
        for (size_t c = 0; c < std::size(columns); ++c)
            if ((cells & (1u << c)) != 0)
                listBox.repaint(rowArea.getX() + columns[c].x - 4, rowArea.getY(), columns[c].width + 8,
                                rowArea.getHeight());
    }

    // The ALL row's pills that show what every member shares.
    const auto common = [](const std::vector<QuorvantaEngine::PeerInfo>& list) {
        std::array<juce::String, 5> look;
        if (list.empty())
            return look;
        const auto& first = list.front();
        const auto all = [&list](auto&& test) { return std::all_of(list.begin(), list.end(), test); };
        look[0] = all([](const auto& p) { return p.muted; }) ? "unmute" : "mute";
        look[1] = all([&](const auto& p) { return p.channels == first.channels; }) ? channelLabel(first.channels)
                                                                                    : juce::String("--");
        const bool sameBuffer = all([&](const auto& p) { return std::abs(p.bufferMs - first.bufferMs) <= 1e-9; });
        look[2] = sameBuffer && first.bufferMs >= 0.0 ? two(first.bufferMs) : juce::String("--");
        look[3] = all([&](const auto& p) { return p.reorderDepth == first.reorderDepth; }) && first.reorderDepth >= 0
                      ? juce::String(first.reorderDepth)
                      : juce::String("--");
        look[4] = all([](const auto& p) { return p.autoDelay; }) ? "auto" : "man";
        return look;
    };
    const auto before = common(shown);
    const auto now = common(peers);
    // The columns of the ALL row's pills, in the same order as the look array: mute, channels,
    // buffer, reorder and auto delay.
    const int allColumns[] = {2, 4, 9, 10, 15};
    for (size_t k = 0; k < before.size(); ++k)
        if (before[k] != now[k])
        {
            const auto& c = columns[allColumns[k]];
            // The ALL row is painted by this component rather than by the list box, so it is
            // repainted here at y 30.
            repaint(c.x - 4, 30, c.width + 8, allRowHeight);
        }
}

// Steps to the next larger entry in the cycle. Negative depths start at 0, anything at 10 or above
// wraps to 0, and both 4 and 5 go to 6.
int PeerTable::nextDepth(int depth)
{
    static const int cycle[] = {0, 1, 2, 3, 4, 6, 8, 10};
    if (depth < 0)
        return 0;
    for (const int d : cycle)
        if (d > depth)
            return d;
    return 0;
}

int PeerTable::getNumRows()
{
    return static_cast<int>(peers.size());
}

juce::Component* PeerTable::refreshComponentForRow(int row, bool, juce::Component* existing)
{
    // A row out of range gets no component; the previous one is deleted.
    if (!validRow(row))
    {
        delete existing;
        return nullptr;
    }
    // The row's previous component is reused when it is a GainCell and replaced otherwise.
    auto* cell = dynamic_cast<GainCell*>(existing);
    if (cell == nullptr)
    {
        delete existing;
        cell = new GainCell();
    }
    const auto& p = peers[static_cast<size_t>(row)];
    cell->boundId = p.socketId;
    cell->slider.setValue(p.gain, juce::dontSendNotification);
    // Reassigned on every refresh. During a drag it reports to dragId; otherwise it reports to the
    // member the cell is bound to now.
    cell->slider.onValueChange = [this, cell] {
        const auto& id = cell->dragId.isNotEmpty() ? cell->dragId : cell->boundId;
        if (onGainChange)
            onGainChange(id, static_cast<float>(cell->slider.getValue()));
    };
    return cell;
}

void PeerTable::resized()
{
    headerSlider.setBounds(208, 33, 92, 20);
    // The list starts at listTop, or at the bottom edge when the component is shorter than that.
    const int top = std::min(getHeight(), listTop);
    listBox.setBounds(0, top, getWidth(), getHeight() - top);
    if (inlineEditRow >= 0)
        positionInlineEditor();
}

void PeerTable::paint(juce::Graphics& g)
{
    const int w = getWidth();
    g.setColour(tableFill);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 4.0f);

    const auto groupFont = theme::ui(10.0f);
    g.setFont(groupFont);
    // Each group caption has a rule running from the caption's end to ruleEnd.
    const struct
    {
        const char* title;
        int x;
        int ruleEnd;
    } groups[] = {{"MIXER", 106, 346}, {"TRANSPORT", 364, 1056}};
    for (const auto& group : groups)
    {
        const int boxWidth = juce::roundToInt(groupFont.getStringWidthFloat(group.title)) + 8;
        g.setColour(theme::textFaint);
        g.drawText(group.title, group.x, 0, boxWidth, 14, juce::Justification::centredLeft, false);
        g.setColour(theme::panelEdge.withAlpha(alpha(0x99)));
        g.fillRect(group.x + boxWidth, 7, std::max(group.ruleEnd - group.x - boxWidth, 0), 1);
    }

    g.setFont(theme::ui(10.5f));
    g.setColour(theme::textFaint);
    for (const auto& c : columns)
        g.drawText(c.title, c.x, 14, c.width, 16, juce::Justification::centredLeft, false);
    g.setColour(theme::panelEdge);
    g.fillRect(0, 29, w, 1);

    // The ALL row and its controls appear only when there are members.
    if (peers.empty())
        return;

    g.setColour(theme::accent.withAlpha(alpha(0x0E)));
    g.fillRect(0, 30, w, 26);
    g.setColour(theme::accent.withAlpha(alpha(0x59)));
    g.fillRect(0, 55, w, 1);

    juce::Graphics::ScopedSaveState saved(g);
    // Moving the origin to the ALL row's top lets it use the same coordinates as a list row.
    g.setOrigin(0, 30);
    // The ALL row's hover and press states are the ones stored with row -1.
    auto hover = [this](int zone) { return hoverRow == -1 && hoverZone == zone; };
    auto pressed = [this](int zone) { return pressedRow == -1 && pressedZone == zone; };

    g.setColour(theme::panelEdge.withAlpha(alpha(0x8C)));
    g.fillRect(354, 3, 1, 20);
    g.setFont(theme::ui(12.0f));
    g.setColour(theme::accent);
    g.drawText("ALL", 6, 0, 96, 26, juce::Justification::centredLeft, false);

    const bool allMuted = std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p.muted; });
    fillPill(g, {155.5f, 5.5f, 43.0f, 15.0f}, theme::toggleStyle(pillFill, theme::controlEdge, 16, hover(mute), pressed(mute)));
    g.setFont(theme::ui(11.0f));
    g.setColour(hover(mute) ? theme::text : theme::textDim);
    g.drawText(allMuted ? "unmute" : "mute", 155, 5, 44, 16, juce::Justification::centred, false);

    fillPill(g, {307.5f, 5.5f, 35.0f, 15.0f},
             theme::toggleStyle(theme::accent.withAlpha(alpha(0x24)), theme::accent.withAlpha(alpha(0x73)), 16,
                                hover(channels), pressed(channels)));
    const auto first = peers.front();
    const bool sameChannels =
        std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return p.channels == first.channels; });
    g.setColour(channelText);
    g.drawText(sameChannels ? channelLabel(first.channels) : juce::String("--"), 307, 5, 36, 16,
               juce::Justification::centred, false);

    const bool sameBuffer = std::all_of(peers.begin(), peers.end(),
                                        [&](const auto& p) { return std::abs(p.bufferMs - first.bufferMs) <= 1e-9; });
    // A buffer of -1 shows --, and a running value of 0 keeps the text undimmed.
    paintBufferCell(g, 26, hover(buffer), pressed(buffer), sameBuffer ? first.bufferMs : -1.0, 0.0);
    const bool sameDepth =
        std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return p.reorderDepth == first.reorderDepth; });
    // Mixed depths pass -1, which shows --.
    paintDepthCell(g, 26, sameDepth ? first.reorderDepth : -1, hover(reorder), pressed(reorder));

    theme::drawAction(g, {863, 5, 104, 16}, "apply suggested", hover(delay), pressed(delay));
    const bool allAuto = std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p.autoDelay; });
    theme::drawAutoMan(g, {987, 5, 40, 16}, allAuto, hover(autoDelay), pressed(autoDelay));
    theme::drawAction(g, {543, 5, 66, 16}, "catch up", hover(catchUp), pressed(catchUp));
}

void PeerTable::paintBufferCell(juce::Graphics& g, int height, bool hover, bool pressed, double ms, double runningMs)
{
    // The pill is 10 pixels shorter than the row: the ALL row's 26 gives 16.
    const int h = height - 10;
    fillPill(g, {615.5f, 5.5f, 65.0f, static_cast<float>(std::max(h - 1, 0))},
             theme::toggleStyle(pillFill, theme::controlEdge, h, hover, pressed));
    g.setFont(theme::ui(11.0f));
    if (ms < 0.0)
    {
        g.setColour(theme::textFaint);
        g.drawText("--", 615, 5, 66, h, juce::Justification::centred, true);
        return;
    }
    // Dim when the buffer that runs is not the one set.
    const bool differs = runningMs > 0.0 && std::abs(runningMs - ms) > 0.05;
    g.setColour(differs ? theme::textDim : theme::text);
    g.drawText(two(ms), 615, 5, 66, h, juce::Justification::centred, true);
}

void PeerTable::paintDepthCell(juce::Graphics& g, int height, int depth, bool hover, bool pressed)
{
    const int h = height - 10;
    fillPill(g, {693.5f, 5.5f, 35.0f, static_cast<float>(std::max(h - 1, 0))},
             theme::toggleStyle(pillFill, theme::controlEdge, h, hover, pressed));
    g.setFont(theme::ui(11.0f));
    // A depth of 0 is drawn faint, like --.
    g.setColour(depth > 0 ? theme::text : theme::textFaint);
    g.drawText(depth < 0 ? juce::String("--") : juce::String(depth), 693, 5, 36, h, juce::Justification::centred,
               true);
}

void PeerTable::paintListBoxItem(int row, juce::Graphics& g, int width, int h, bool)
{
    if (!validRow(row))
        return;
    const auto& p = peers[static_cast<size_t>(row)];
    auto hover = [&](int zone) { return hoverRow == row && hoverZone == zone; };
    auto pressed = [&](int zone) { return pressedRow == row && pressedZone == zone; };

    if (row % 2 == 1)
    {
        g.setColour(oddRow);
        g.fillRect(0, 0, width, h);
    }
    g.setColour(theme::panelEdge.withAlpha(alpha(0x8C)));
    g.fillRect(354, 3, 1, h - 6);

    g.setFont(theme::ui(12.0f));
    g.setColour(p.muted ? theme::textFaint : theme::text);
    g.drawText(p.name, 6, 0, 96, h, juce::Justification::centredLeft, true);

    const juce::Rectangle<float> meter(106.0f, 7.0f, 46.0f, static_cast<float>(h - 14));
    g.setColour(meterBack);
    g.fillRoundedRectangle(meter, 1.5f);
    const float level = std::clamp((p.levelDb + 60.0f) / 60.0f, 0.0f, 1.0f);
    if (level > 0.0f)
    {
        g.setColour(p.levelDb > -3.0f ? hot : theme::ok);
        // The width is truncated to whole pixels, the same value changedCells compares.
        g.fillRoundedRectangle(meter.withWidth(static_cast<float>(static_cast<int>(level * 46.0f))), 1.5f);
    }

    const float pillH = static_cast<float>(h - 10);
    // A muted member's pill uses the bad colour and ignores hover and press.
    theme::ToggleStyle muteStyle{theme::bad.withAlpha(alpha(0x33)), theme::bad.withAlpha(alpha(0xA6)), pillH * 0.5f};
    if (!p.muted)
        muteStyle = theme::toggleStyle(pillFill, theme::controlEdge, h - 10, hover(mute), pressed(mute));
    fillPill(g, {155.5f, 5.5f, 43.0f, pillH - 1.0f}, muteStyle);
    g.setFont(theme::ui(11.0f));
    g.setColour(p.muted ? hot : (hover(mute) ? theme::text : theme::textDim));
    g.drawText(p.muted ? "MUTE" : "mute", 155, 5, 44, h - 10, juce::Justification::centred, false);

    fillPill(g, {307.5f, 5.5f, 35.0f, pillH - 1.0f},
             theme::toggleStyle(theme::accent.withAlpha(alpha(0x24)), theme::accent.withAlpha(alpha(0x73)), h - 10,
                                hover(channels), pressed(channels)));
    g.setColour(channelText);
    g.drawText(channelLabel(p.channels), 307, 5, 36, h - 10, juce::Justification::centred, false);

    g.setColour(theme::textDim);
    g.drawText(p.transportLabel.isEmpty() ? juce::String("-") : p.transportLabel, 364, 0, 56, h,
               juce::Justification::centredLeft, false);
    g.drawText(p.audioQuality.isEmpty() ? juce::String("-") : p.audioQuality, 426, 0, 62, h,
               juce::Justification::centredLeft, false);
    g.setColour(p.listener ? theme::text : theme::textFaint);
    g.drawText(p.listener ? "on" : "-", 494, 0, 46, h, juce::Justification::centredLeft, false);

    const juce::Rectangle<float> fillBack(546.0f, 7.0f, 66.0f, static_cast<float>(h - 14));
    g.setColour(meterBack);
    g.fillRoundedRectangle(fillBack, 1.5f);
    const float ratio = std::clamp(p.fillRatio, 0.0f, 1.0f);
    // The colour bands are: below 0.2 bad, below 0.5 warn, otherwise blue.
    juce::Colour fillColour = ratio < 0.2f ? theme::bad : (ratio < 0.5f ? theme::warn : fillBlue);
    const float flash = flashOf(p);
    // At full flash the colour moves 92% of the way to white and is then brightened.
    if (flash > 0.0f)
        fillColour = interpolatedTowardsWhite(fillColour, 0.92f * flash).brighter(0.25f * flash);
    g.setColour(fillColour);
    // A ratio above 1 draws the full 66 pixels.
    g.fillRoundedRectangle(fillBack.withWidth(static_cast<float>(static_cast<int>(p.fillRatio > 1.0f ? 66.0f : ratio * 66.0f))), 1.5f);
    if (flash > 0.0f)
    {
        g.setColour(juce::Colours::white.withAlpha(0.7f * flash));
        g.drawRoundedRectangle(fillBack, 1.5f, 1.0f);
    }

    paintBufferCell(g, h, hover(buffer), pressed(buffer), p.bufferMs, p.targetMs);
    paintDepthCell(g, h, p.reorderDepth, hover(reorder), pressed(reorder));

    g.setFont(theme::ui(11.0f));
    g.setColour(theme::textDim);
    g.drawText(p.pingMs < 0.0 ? juce::String("-") : two(p.pingMs), 742, 0, 50, h, juce::Justification::centredLeft,
               false);

    // Listener rows stop after ping, leaving the arrival, delay, suggestion and auto columns
    // blank.
    if (p.listener)
        return;
    g.drawText(two(p.arrivalLatencyMs), 798, 0, 56, h, juce::Justification::centredLeft, false);
    // The delay text is hidden while the inline editor covers that cell.
    if (!(inlineEditRow == row && inlineEditZone == delay))
    {
        if (hover(delay))
        {
            g.setColour(theme::controlEdge.brighter(0.4f));
            g.fillRect(864, h - 6, 52, 1);
        }
        g.setFont(theme::ui(11.5f));
        g.setColour(theme::text);
        g.drawText(two(p.delayMs), 866, 0, 52, h, juce::Justification::centredLeft, false);
    }
    g.setFont(theme::ui(11.0f));
    g.setColour(theme::warn);
    g.drawText("(" + two(p.suggestedDelayMs) + ")", 924, 0, 56, h, juce::Justification::centredLeft, false);
    theme::drawAutoMan(g, {987, 5, 40, h - 10}, p.autoDelay, hover(autoDelay), pressed(autoDelay));
}

int PeerTable::rowAt(int y) const
{
    const int scroll = listBox.getViewport() != nullptr ? listBox.getViewport()->getViewPositionY() : 0;
    // Computes (y - listTop + scroll) / rowHeight in table coordinates. Callers check y >= listTop
    // first, so the result is not negative.
    return (y - listTop + scroll) / rowHeight;
}

void PeerTable::updateHover(juce::Point<int> pos)
{
    int row = -2;
    int zone = none;
    // y 30..55 is the ALL row, which exists only when there are members.
    if (pos.y >= 30 && pos.y <= 55 && !peers.empty())
    {
        zone = zoneAt(allRowZones, pos.x);
        // A position outside every zone counts as no hover at all, row -2.
        row = zone == none ? -2 : -1;
    }
    else if (pos.y >= listTop && pos.x < listBox.getRight())
    {
        const int r = rowAt(pos.y);
        if (validRow(r))
        {
            zone = zoneAt(rowZones, pos.x);
            row = zone == none ? -2 : r;
        }
    }
    if (row == -2)
        zone = none;
    // Repaints only when the hovered cell changes, and then repaints both the old row and the new
    // one.
    if (row == hoverRow && zone == hoverZone)
        return;
    const int previous = hoverRow;
    hoverRow = row;
    hoverZone = zone;
    repaintRow(previous);
    repaintRow(row);
}

void PeerTable::repaintRow(int row)
{
    // -1 is the ALL row, drawn by this component. Valid rows are repainted through the list box,
    // and -2 is ignored.
    if (row == -1)
        repaint(0, 30, getWidth(), 26);
    else if (validRow(row))
        listBox.repaintRow(row);
}

void PeerTable::mouseMove(const juce::MouseEvent& e)
{
    updateHover(e.getEventRelativeTo(this).getPosition());
}

void PeerTable::mouseEnter(const juce::MouseEvent& e)
{
    updateHover(e.getEventRelativeTo(this).getPosition());
}

void PeerTable::mouseExit(const juce::MouseEvent&)
{
    // When nothing is hovered there is nothing to repaint.
    if (hoverRow == -2 && hoverZone == none)
        return;
    const int previous = hoverRow;
    hoverRow = -2;
    hoverZone = none;
    repaintRow(previous);
}

void PeerTable::mouseDown(const juce::MouseEvent& e)
{
    const auto pos = e.getEventRelativeTo(this).getPosition();
    // Presses inside the list box arrive here through the mouse listener, with the list's child as
    // eventComponent.
    const bool fromList = e.eventComponent != this && listBox.isParentOf(e.eventComponent);
    if (fromList)
    {
        // The list box would deliver a press on its selected row only at the release; every
        // press acts here, at once. The gain slider handles its own presses.
        if (auto* slider = e.eventComponent->findParentComponentOfClass<juce::Slider>();
            slider != nullptr || dynamic_cast<juce::Slider*>(e.eventComponent) != nullptr)
            return;
        // pos is in table coordinates, which is what rowAt expects.
        if (pos.y >= listTop)
        {
            const int row = rowAt(pos.y);
            if (validRow(row))
                pressRow(row, pos.x, pos);
        }
        return;
    }
    // An ALL-row press counts only when it lands on the table itself.
    if (e.eventComponent == this && !peers.empty() && pos.y >= 30 && pos.y <= 55)
        pressAllRow(pos.x, pos);
}

void PeerTable::listBoxItemClicked(int, const juce::MouseEvent&)
{
    // Row presses are handled in mouseDown.
}

void PeerTable::beginDrag(int row, int zone, double value, juce::Point<int> position)
{
    dragRow = row;
    dragZone = zone;
    dragValue = value;
    dragLast = position;
    dragMoved = false;
    // An ALL-row drag has no member. A row drag remembers its member's id so that a change of rows
    // can end it.
    dragSocketId = row >= 0 ? peers[static_cast<size_t>(row)].socketId : juce::String();
}

void PeerTable::pressAllRow(int x, juce::Point<int> position)
{
    const int zone = zoneAt(allRowZones, x);
    if (zone == none)
        return;
    pressedZone = zone;
    pressedRow = -1;
    repaintRow(-1);

    const auto snapshot = peers; // callbacks may hand the table a new list
    const auto& first = snapshot.front();
    switch (zone)
    {
        case mute:
        {
            // If any member is unmuted, the press mutes everyone; only when all are muted does it
            // unmute them.
            const bool anyUnmuted = std::any_of(snapshot.begin(), snapshot.end(), [](const auto& p) { return !p.muted; });
            for (const auto& p : snapshot)
                if (onMuteChange)
                    onMuteChange(p.socketId, anyUnmuted);
            break;
        }
        case channels:
        {
            const bool same = std::all_of(snapshot.begin(), snapshot.end(),
                                          [&](const auto& p) { return p.channels == first.channels; });
            // Mixed channels restart the cycle as if from 3, which sets everyone to Left.
            const auto next = nextChannels(same ? static_cast<int>(first.channels) : 3);
            for (const auto& p : snapshot)
                if (onChannelsChange)
                    onChannelsChange(p.socketId, next);
            break;
        }
        case buffer:
            // Drags from the first member's buffer, treating an unknown (negative) buffer as 0.
            beginDrag(-1, buffer, std::max(first.bufferMs, 0.0), position);
            break;
        case catchUp:
            if (onCatchUp)
                onCatchUp();
            break;
        case reorder:
        {
            const bool same = std::all_of(snapshot.begin(), snapshot.end(),
                                          [&](const auto& p) { return p.reorderDepth == first.reorderDepth; });
            // Mixed or unknown depths go to 1; a depth shared by all steps through nextDepth.
            const int next = (same && first.reorderDepth >= 0) ? nextDepth(first.reorderDepth) : 1;
            if (onReorderAll)
                onReorderAll(next);
            break;
        }
        case delay:
            if (onApplySuggested)
                onApplySuggested();
            break;
        case autoDelay:
        {
            // If any member is manual, all go auto; otherwise all go manual.
            const bool anyManual =
                std::any_of(snapshot.begin(), snapshot.end(), [](const auto& p) { return !p.autoDelay; });
            for (const auto& p : snapshot)
                if (onAutoDelayChange)
                    onAutoDelayChange(p.socketId, anyManual);
            break;
        }
        default:
            break;
    }
}

void PeerTable::pressRow(int row, int x, juce::Point<int> position)
{
    const int zone = zoneAt(rowZones, x);
    if (zone == none)
        return;
    pressedZone = zone;
    pressedRow = row;
    repaintRow(row);

    // Copied, because a callback may hand the table a new list.
    const auto p = peers[static_cast<size_t>(row)];
    switch (zone)
    {
        case mute:
            if (onMuteChange)
                onMuteChange(p.socketId, !p.muted);
            break;
        case channels:
            if (onChannelsChange)
                onChannelsChange(p.socketId, nextChannels(static_cast<int>(p.channels)));
            break;
        case buffer:
            beginDrag(row, buffer, p.bufferMs, position);
            break;
        case reorder:
            if (onReorderChange)
                onReorderChange(p.socketId, nextDepth(p.reorderDepth));
            break;
        case delay:
            // Listener rows have no delay controls, matching what paintListBoxItem draws.
            if (!p.listener)
                beginDrag(row, delay, p.delayMs, position);
            break;
        case autoDelay:
            if (!p.listener && onAutoDelayChange)
                onAutoDelayChange(p.socketId, !p.autoDelay);
            break;
        default:
            break;
    }
}

void PeerTable::mouseDrag(const juce::MouseEvent& e)
{
    const auto pos = e.getEventRelativeTo(this).getPosition();
    updateHover(pos);
    // -2 means no drag is in progress.
    if (dragRow < -1)
        return;
    // Ends a row drag once that row no longer holds the member the drag began on.
    if (dragRow >= 0 && (!validRow(dragRow) || peers[static_cast<size_t>(dragRow)].socketId != dragSocketId))
    {
        dragRow = -2;
        return;
    }
    const double step = quorvanta::scrub::dragStep(dragLast, pos);
    if (step == 0.0)
        return;
    dragMoved = true;
    // The value never goes below 0. A 5-pixel move with no modifier adds 0.5.
    dragValue = std::max(dragValue + step * quorvanta::scrub::dragScale(e.mods), 0.0);
    if (dragRow == -1)
    {
        if (onBufferAll)
            onBufferAll(dragValue);
    }
    else if (dragZone == buffer)
    {
        if (onBufferChange)
            onBufferChange(dragSocketId, dragValue);
    }
    else if (onDelayChange)
        onDelayChange(dragSocketId, dragValue);
    repaintRow(dragRow);
}

void PeerTable::mouseUp(const juce::MouseEvent&)
{
    if (dragRow >= -1)
    {
        const int row = dragRow;
        dragRow = -2;
        const bool sameMember = row == -1 || (validRow(row) && peers[static_cast<size_t>(row)].socketId == dragSocketId);
        // A press that never moved opens the inline editor instead, seeded with the current value,
        // as long as the row still holds the same member.
        if (!dragMoved && sameMember)
        {
            double value = 0.0;
            if (row == -1)
                value = peers.empty() ? 0.0 : peers.front().bufferMs;
            else
                value = dragZone == buffer ? peers[static_cast<size_t>(row)].bufferMs
                                           : peers[static_cast<size_t>(row)].delayMs;
            inlineEditRow = row;
            inlineEditZone = dragZone;
            inlineEditor.setText(two(value), false);
            inlineEditStartText = inlineEditor.getText();
            positionInlineEditor();
            // positionInlineEditor closes the editor again if the row is out of view.
            if (isEditing())
            {
                inlineEditor.setVisible(true);
                inlineEditor.grabKeyboardFocus();
                inlineEditor.selectAll();
                listBox.repaint();
            }
        }
    }
    // Clears the pressed look of whichever pill was pressed.
    if (pressedZone != none)
    {
        const int row = pressedRow;
        pressedZone = none;
        pressedRow = -2;
        repaintRow(row);
    }
}

void PeerTable::positionInlineEditor()
{
    // The editor covers either the buffer pill or the delay cell.
    const int x = inlineEditZone == buffer ? 615 : 863;
    const int width = inlineEditZone == buffer ? 70 : 56;
    if (inlineEditRow == -1 && !peers.empty())
    {
        inlineEditor.setBounds(x, 33, width, 20);
        return;
    }
    if (validRow(inlineEditRow))
    {
        const int scroll = listBox.getViewport() != nullptr ? listBox.getViewport()->getViewPositionY() : 0;
        const int top = inlineEditRow * rowHeight - scroll;
        // Shown only while at least part of the row lies inside the visible list area.
        if (top + rowHeight > 0 && top + listTop < getHeight())
        {
            inlineEditor.setBounds(x, top + 59, width, 20);
            return;
        }
    }
    // Otherwise the edit is dropped without writing a value.
    closeInlineEditor();
}

void PeerTable::closeInlineEditor()
{
    inlineEditRow = -2;
    inlineEditor.setVisible(false);
    listBox.repaint();
}

void PeerTable::commitInlineEdit()
{
    // An empty field parses as 0.
    const double value = inlineEditor.getText().getDoubleValue();
    const int row = inlineEditRow;
    const int zone = inlineEditZone;
    if (row == -1)
    {
        // The editor closes before the callback, which may hand the table a new list.
        closeInlineEditor();
        if (onBufferAll)
            onBufferAll(value);
        return;
    }
    if (validRow(row))
    {
        // The id is read before closing, so the value goes to the member on that row.
        const auto id = peers[static_cast<size_t>(row)].socketId;
        closeInlineEditor();
        if (zone == buffer && onBufferChange)
            onBufferChange(id, value);
        else if (zone == delay && onDelayChange)
            onDelayChange(id, value);
        return;
    }
    closeInlineEditor();
}

void PeerTable::syncGainSliders()
{
    for (int row = 0; row < getNumRows(); ++row)
        if (auto* cell = dynamic_cast<GainCell*>(listBox.getComponentForRowNumber(row)))
        {
            const double gain = peers[static_cast<size_t>(row)].gain;
            // A slider the user is holding keeps its value. The others follow the model when they
            // differ from it by more than 0.001.
            if (!cell->slider.isMouseButtonDown(true) && std::abs(cell->slider.getValue() - gain) > 0.001)
                cell->slider.setValue(gain, juce::dontSendNotification);
        }

    double common = 1.0;
    if (!peers.empty())
    {
        const double first = peers.front().gain;
        const bool same = std::all_of(peers.begin(), peers.end(),
                                      [first](const auto& p) { return std::abs(p.gain - first) <= 0.001; });
        // When the gains differ, the header slider shows 1.0.
        common = same ? first : 1.0;
    }
    if (!headerSlider.isMouseButtonDown(true))
        headerSlider.setValue(common, juce::dontSendNotification);
    // The header slider is hidden when there are no members, like the rest of the ALL row.
    headerSlider.setVisible(!peers.empty());
}
