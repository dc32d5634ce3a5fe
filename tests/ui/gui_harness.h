#pragma once

// The interface tests' harness: components painted into images with the theme's look and
// feel installed, pixel and ink checks, screenshots under the build folder, synthesised
// mouse events for direct calls, and real desktop windows (under Xvfb) driven through the
// window's own event entry points and read back from the X server.

#include "QuorvantaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace guitest
{

// Installs the look and feel as the default for everything the test makes.
class GuiTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    QuorvantaLookAndFeel lookAndFeel;
};

// Paints the component and its children into an image of its size, unscaled.
juce::Image render(juce::Component& component);

// An image of the given size painted by `paint`, for the painters that take bounds.
juce::Image paintInto(int width, int height, const std::function<void(juce::Graphics&)>& paint,
                      juce::Colour background = juce::Colours::transparentBlack);

juce::Colour pixel(const juce::Image& image, int x, int y);

// Colour of `top` drawn over an opaque `base`.
juce::Colour over(juce::Colour base, juce::Colour top);

// Every channel (alpha included) within `tolerance`.
bool near(juce::Colour a, juce::Colour b, int tolerance = 4);

::testing::AssertionResult pixelIs(const juce::Image& image, int x, int y, juce::Colour expected,
                                   int tolerance = 4);

// Bounding box of the pixels in `area` whose colour is within `tolerance` of `ink`
// (empty when there are none). Text is checked by this box and its colour, never glyph by glyph.
juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Rectangle<int> area, juce::Colour ink,
                               int tolerance = 24);

// Pixels of `area` whose colour is within `tolerance` of `ink`.
int inkCount(const juce::Image& image, juce::Rectangle<int> area, juce::Colour ink, int tolerance = 24);

// The folder the screenshots go to (build/ui-screenshots), made when missing.
juce::File screenshotFolder();
void saveScreenshot(const juce::Image& image, const juce::String& name);

// A mouse event on `component` at `position` (component coordinates) whose press was at `downAt`.
juce::MouseEvent mouseAt(juce::Component& component, juce::Point<int> position, juce::Point<int> downAt,
                         juce::ModifierKeys mods = {}, bool dragged = false);

// The areas a holder's descendants ask to repaint, in the holder's coordinates. They pass
// through the holder's cached-image slot on their way to a window, where this listens.
class RepaintLog
{
public:
    // Makes `holder` visible (so its children's requests reach it) and listens from now on.
    explicit RepaintLog(juce::Component& holder);
    ~RepaintLog();
    RepaintLog(const RepaintLog&) = delete;
    RepaintLog& operator=(const RepaintLog&) = delete;

    const juce::RectangleList<int>& areas() const;
    void clear();

private:
    class Listener;
    juce::Component& holder;
    Listener* listener; // owned by the holder
};

// The pixels that differ between two images of one size, as runs along each line.
juce::RectangleList<int> differences(const juce::Image& a, const juce::Image& b);

// Runs the framework's message loop for a while.
void pump(int milliseconds);

// Runs the message loop until `done` holds or the time is up; returns `done`'s last value.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// A real top-level window on the display holding `content` at its top left. Mouse and key
// events enter through the window's peer, as the windowing system's would, so the
// framework's own dispatch (hit testing, listeners, list-box selection) runs.
class TestWindow
{
public:
    TestWindow(juce::Component& content, int width, int height);
    ~TestWindow();

    static bool displayAvailable();

    void move(juce::Point<int> p, juce::ModifierKeys mods = {});
    void press(juce::Point<int> p, juce::ModifierKeys mods = {});
    void drag(juce::Point<int> p, juce::ModifierKeys mods = {});
    void release(juce::Point<int> p, juce::ModifierKeys mods = {});
    void click(juce::Point<int> p, juce::ModifierKeys mods = {});
    bool key(const juce::KeyPress& keyPress);
    void typeText(const juce::String& text);

    // What the X server shows in the window, once the window has painted.
    juce::Image capture();

    juce::ComponentPeer& peer() const;

private:
    void mouse(juce::Point<int> p, juce::ModifierKeys mods);

    juce::Component& content;
    std::unique_ptr<juce::Component> holder;
    juce::int64 clock = 0;
};

} // namespace guitest

// Readable colours in failure messages.
namespace juce
{
inline void PrintTo(const Colour& c, std::ostream* os)
{
    *os << "0x" << c.toDisplayString(true).toStdString();
}
} // namespace juce
