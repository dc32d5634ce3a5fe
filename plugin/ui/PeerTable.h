#pragma once

// The "bandmates" table: a header, an ALL row acting on everyone, and one row per remote
// member. It shows copies of the engine's member records and reports every user change
// through its callbacks; it never edits its copies.

#include "QuorvantaEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class PeerTable : public juce::Component, public juce::ListBoxModel
{
public:
    // A member's splice-flash mark: the last splice count seen and when it changed.
    struct SpliceMark
    {
        std::int32_t lastSplices = 0;
        double changedAtMs = 0.0;
        bool seen = false;
    };

    class GainSlider : public juce::Slider
    {
    public:
        GainSlider();
        double snapValue(double attemptedValue, DragMode dragMode) override;
    };

    // The component of every row: only its slider takes the mouse.
    class GainCell : public juce::Component
    {
    public:
        GainCell();
        void resized() override;

        GainSlider slider;
        juce::String boundId; // member the cell shows now
        juce::String dragId;  // member the running drag belongs to
    };

    // Hit zones.
    enum Zone
    {
        none = 0,
        mute = 3,
        channels = 5,
        catchUp = 9,
        buffer = 10,
        reorder = 11,
        delay = 13,
        autoDelay = 14
    };

    static constexpr int headerHeight = 30;
    static constexpr int allRowHeight = 26;
    static constexpr int listTop = 56;
    static constexpr int rowHeight = 26;

    PeerTable();
    ~PeerTable() override;

    std::function<void(const juce::String&, double)> onDelayChange;
    std::function<void(const juce::String&, bool)> onAutoDelayChange;
    std::function<void(const juce::String&, bool)> onMuteChange;
    std::function<void(const juce::String&, float)> onGainChange;
    std::function<void(const juce::String&, quorvanta::AudioChannels)> onChannelsChange;
    std::function<void(const juce::String&, double)> onBufferChange;
    std::function<void(const juce::String&, int)> onReorderChange;
    std::function<void(double)> onBufferAll;
    std::function<void(int)> onReorderAll;
    std::function<void()> onApplySuggested;
    std::function<void()> onCatchUp;

    // What the refresh does with a new member list: replaces the rows; when the members
    // change in count or order, abandons an edit, cancels a drag, re-reads the rows and
    // repaints the table; otherwise repaints only the cells whose figures changed. Then keeps
    // the sliders and the inline editor in step.
    void setPeers(std::vector<QuorvantaEngine::PeerInfo> newPeers);
    const std::vector<QuorvantaEngine::PeerInfo>& getPeers() const { return peers; }

    void mouseMove(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

    int getNumRows() override;
    juce::Component* refreshComponentForRow(int row, bool selected, juce::Component* existing) override;
    void paintListBoxItem(int row, juce::Graphics&, int width, int height, bool selected) override;
    juce::String getTooltipForRow(int row) override;
    void listBoxItemClicked(int row, const juce::MouseEvent&) override;

    void paintBufferCell(juce::Graphics&, int height, bool hover, bool pressed, double ms, double runningMs);
    void paintDepthCell(juce::Graphics&, int height, int depth, bool hover, bool pressed);
    void positionInlineEditor();
    void updateHover(juce::Point<int> position);
    void syncGainSliders();
    void commitInlineEdit();

    juce::ListBox& getListBox() { return listBox; }
    GainSlider& getHeaderSlider() { return headerSlider; }
    juce::TextEditor& getInlineEditor() { return inlineEditor; }
    bool isEditing() const { return inlineEditRow != -2; }

    // Next reorder depth of the cycle 0, 1, 2, 3, 4, 6, 8, 10, 0.
    static int nextDepth(int depth);

    std::map<juce::String, SpliceMark> spliceFlash;
    // The clock the splice flash fades by, in ms; tests hold it still.
    std::function<double()> nowMs = [] { return juce::Time::getMillisecondCounterHiRes(); };

private:
    void pressAllRow(int x, juce::Point<int> position);
    void pressRow(int row, int x, juce::Point<int> position);
    void beginDrag(int row, int zone, double value, juce::Point<int> position);
    void closeInlineEditor();
    void repaintRow(int row);
    // Columns of a row (bit i: column i) that paint differently for b than for a; all bits
    // when the whole row does.
    static std::uint32_t changedCells(const QuorvantaEngine::PeerInfo& a, const QuorvantaEngine::PeerInfo& b);
    void repaintChangedCells(const std::vector<QuorvantaEngine::PeerInfo>& shown);
    // How bright the member's splice flash is now, 0 when none.
    float flashOf(const QuorvantaEngine::PeerInfo& p) const;
    bool validRow(int row) const { return row >= 0 && row < static_cast<int>(peers.size()); }
    int rowAt(int y) const;

    int hoverZone = 0;
    int pressedZone = 0;
    int dragRow = -2;
    int dragZone = buffer;
    int inlineEditZone = buffer;
    double dragValue = 0.0;
    juce::Point<int> dragLast;
    bool dragMoved = false;
    juce::String dragSocketId; // the member the armed drag belongs to
    int hoverRow = -2;
    int pressedRow = -2;
    juce::ListBox listBox;
    GainSlider headerSlider;
    juce::TextEditor inlineEditor;
    int inlineEditRow = -2;
    juce::String inlineEditStartText; // focus loss commits only a changed text
    std::vector<QuorvantaEngine::PeerInfo> peers;
    std::vector<float> shownFlash; // each row's flash at the last refresh
};
