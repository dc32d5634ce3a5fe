/*
 * Gives the interface tests their shared tools: offscreen painting of components into images,
 * pixel and ink checks on those images, PNG screenshots, a recorder of repaint requests, runners
 * of the message loop, and a real top-level window driven through its peer. Offscreen tests call
 * render or paintInto and then inspect the result with near, pixelIs, inkBounds, inkCount or
 * differences. TestWindow puts the caller's component in an opaque holder on the desktop, feeds
 * mouse and key events to the holder's peer under its own advancing clock, and reads the shown
 * pixels back from the X server. Every window step relies on pump or pumpUntil to deliver the
 * framework's posted messages.
 */
#include "gui_harness.h"

#include "x11_reader.h"

#include <algorithm>
#include <cstdlib>

namespace juce
{
// The framework's own step of its message loop (declared the same way by its plug-in client);
// the public loop runner with a time limit is compiled out where modal loops are off.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace guitest
{

void GuiTest::SetUp()
{
    // Every component built during the test picks up this look and feel; TearDown clears the
    // default again before the lookAndFeel member is destroyed with the fixture.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
}

void GuiTest::TearDown()
{
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

juce::Image render(juce::Component& component)
{
    // Sizes are raised to at least 1, so a zero-sized component still yields a valid 1×1 image;
    // the last argument clears the image to transparent black before painting.
    juce::Image image(juce::Image::ARGB, std::max(component.getWidth(), 1), std::max(component.getHeight(), 1), true);
    juce::Graphics g(image);
    // The second argument ignores the component's own alpha, so the pixels are those it paints at
    // full opacity.
    component.paintEntireComponent(g, true);
    return image;
}

// Sits in the holder's cached-image slot, where the framework hands repaint requests for the
// holder and its children; both invalidate calls record the area and return true, which lets the
// request carry on as usual.
class RepaintLog::Listener : public juce::CachedComponentImage
{
public:
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override
    {
        // A whole-component request is logged as the holder's bounds taken at construction, so
        // resizing the holder later does not change what is recorded.
        areas.add(bounds);
        return true;
    }
    bool invalidate(const juce::Rectangle<int>& area) override
    {
        areas.add(area);
        return true;
    }
    void releaseResources() override {}

    juce::Rectangle<int> bounds;
    juce::RectangleList<int> areas;
};

// The holder takes ownership of the listener through setCachedComponentImage, so this class never
// deletes it itself.
RepaintLog::RepaintLog(juce::Component& h) : holder(h), listener(new Listener)
{
    listener->bounds = holder.getLocalBounds();
    holder.setCachedComponentImage(listener);
    holder.setVisible(true);
}

RepaintLog::~RepaintLog()
{
    // Clearing the slot deletes the listener; areas() must not be used after this.
    holder.setCachedComponentImage(nullptr);
}

const juce::RectangleList<int>& RepaintLog::areas() const
{
    return listener->areas;
}

void RepaintLog::clear()
{
    listener->areas.clear();
}

juce::RectangleList<int> differences(const juce::Image& a, const juce::Image& b)
{
    juce::RectangleList<int> found;
    const int w = std::min(a.getWidth(), b.getWidth());
    for (int y = 0; y < std::min(a.getHeight(), b.getHeight()); ++y)
        for (int x = 0; x < w; ++x)
        {
            if (a.getPixelAt(x, y) == b.getPixelAt(x, y))
                continue;
            int end = x + 1;
            while (end < w && a.getPixelAt(end, y) != b.getPixelAt(end, y))
                ++end;
            found.addWithoutMerging({x, y, end - x, 1});
            // The pixel at `end` is equal or past the width, so the loop's ++x skipping it loses
            // nothing.
            x = end;
        }
    return found;
}

juce::Image paintInto(int width, int height, const std::function<void(juce::Graphics&)>& paint,
                      juce::Colour background)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    // The background is filled before `paint` runs; with the default transparent black, untouched
    // pixels keep alpha 0.
    g.fillAll(background);
    paint(g);
    return image;
}

juce::Colour pixel(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y);
}

juce::Colour over(juce::Colour base, juce::Colour top)
{
    return base.overlaidWith(top);
}

bool near(juce::Colour a, juce::Colour b, int tolerance)
{
    // Each channel's absolute difference is tested separately, so one channel off by more than
    // `tolerance` fails the whole match, alpha included.
    auto close = [tolerance](int p, int q) { return std::abs(p - q) <= tolerance; };
    return close(a.getRed(), b.getRed()) && close(a.getGreen(), b.getGreen()) && close(a.getBlue(), b.getBlue())
           && close(a.getAlpha(), b.getAlpha());
}

::testing::AssertionResult pixelIs(const juce::Image& image, int x, int y, juce::Colour expected, int tolerance)
{
    const auto actual = pixel(image, x, y);
    if (near(actual, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x"
                                         << actual.toDisplayString(true) << ", expected 0x"
                                         << expected.toDisplayString(true) << " within " << tolerance;
}

juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Rectangle<int> area, juce::Colour ink, int tolerance)
{
    area = area.getIntersection(image.getBounds());
    // The extremes start inverted, so the first matching pixel sets all four; with no match
    // `right` stays below `left`, which also covers an area that lies wholly outside the image.
    int left = area.getRight(), top = area.getBottom(), right = area.getX() - 1, bottom = area.getY() - 1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (near(image.getPixelAt(x, y), ink, tolerance))
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < left)
        return {};
    // Both edges are inclusive: ink at x 10 and x 14 gives a width of 14 − 10 + 1 = 5.
    return {left, top, right - left + 1, bottom - top + 1};
}

int inkCount(const juce::Image& image, juce::Rectangle<int> area, juce::Colour ink, int tolerance)
{
    // Clipped to the image, so getPixelAt is never asked for a point outside it.
    area = area.getIntersection(image.getBounds());
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (near(image.getPixelAt(x, y), ink, tolerance))
                ++count;
    return count;
}

juce::File screenshotFolder()
{
    // The folder comes from a build-time macro; createDirectory leaves an existing folder as it
    // is.
    const juce::File folder(QUORVANTA_SCREENSHOT_DIR);
    folder.createDirectory();
    return folder;
}

void saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const auto file = screenshotFolder().getChildFile(name + ".png");
    // Deleted first because a FileOutputStream on an existing file writes at its end.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // ADD_FAILURE marks the test failed but lets it go on to its pixel checks.
    if (!out.openedOk() || !png.writeImageToStream(image, out))
        ADD_FAILURE() << "could not write " << file.getFullPathName();
}

juce::MouseEvent mouseAt(juce::Component& component, juce::Point<int> position, juce::Point<int> downAt,
                         juce::ModifierKeys mods, bool dragged)
{
    const auto now = juce::Time::getCurrentTime();
    // The event names the component as both its event component and its originator, uses one time
    // stamp for the press and the event, and counts a single click.
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position.toFloat(), mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                            now, downAt.toFloat(), now, 1, dragged);
}

void pump(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        // On timeout `done` is asked once more, so a condition that came true during the last pump
        // still counts as success.
        if (juce::Time::getMillisecondCounter() >= end)
            return done();
        // The loop runs in 10 ms slices, so `done` is checked about every 10 ms.
        pump(10);
    }
    return true;
}

namespace
{
class Holder : public juce::Component
{
public:
    void paint(juce::Graphics& g) override
    {
        // The holder is opaque, so its paint must cover every pixel; it fills with the look and
        // feel's window background colour.
        g.fillAll(findColour(juce::ResizableWindow::backgroundColourId));
    }
};
} // namespace

TestWindow::TestWindow(juce::Component& c, int width, int height)
    : content(c), holder(std::make_unique<Holder>()), clock(juce::Time::currentTimeMillis())
{
    X11Reader::tolerateErrors();
    holder->setOpaque(true);
    // The holder is placed at (40, 40) on screen and sized exactly to the content, so no holder
    // background shows beside it.
    holder->setBounds(40, 40, width, height);
    holder->addAndMakeVisible(content);
    // The content at the holder's origin makes content coordinates and window coordinates the
    // same, which the tests' click points rely on.
    content.setTopLeftPosition(0, 0);
    holder->addToDesktop(0);
    holder->setVisible(true);
    holder->toFront(true);
    // Waits up to 5 s for the window to show, then pumps 50 ms more so its first paints are
    // delivered; the wait's result is not checked here.
    pumpUntil([this] { return holder->isShowing(); }, 5000);
    pump(50);
}

TestWindow::~TestWindow()
{
    // The content belongs to the caller, so it is detached before the holder leaves the desktop
    // and is destroyed with this object.
    holder->removeChildComponent(&content);
    holder->removeFromDesktop();
    // Lets messages still posted for the removed window run before the test goes on.
    pump(20);
}

bool TestWindow::displayAvailable()
{
    // Only checks that DISPLAY is set and non-empty; whether a server answers there is not tested.
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != 0;
}

juce::ComponentPeer& TestWindow::peer() const
{
    // The peer exists only while the holder is on the desktop, between the constructor and the
    // destructor.
    auto* p = holder->getPeer();
    jassert(p != nullptr);
    return *p;
}

void TestWindow::mouse(juce::Point<int> p, juce::ModifierKeys mods)
{
    // The windowing system's peer keeps the current keys up to date before it forwards an
    // event; the mouse source takes Shift, Alt and Ctrl from there, not from the event.
    juce::ModifierKeys::currentModifiers = mods;
    // The point is in the peer's coordinates, which are the holder's; `clock` serves as the event
    // time, so each caller advances it first.
    peer().handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, p.toFloat(), mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, clock);
}

void TestWindow::move(juce::Point<int> p, juce::ModifierKeys mods)
{
    clock += 20;
    mouse(p, mods.withoutMouseButtons());
}

void TestWindow::press(juce::Point<int> p, juce::ModifierKeys mods)
{
    // Far apart in time, so no two presses make a double click.
    clock += 1000;
    // The pointer first arrives at the point with no button down, then presses 20 ms later, so the
    // framework sees the move before the press.
    mouse(p, mods.withoutMouseButtons());
    clock += 20;
    mouse(p, mods.withFlags(juce::ModifierKeys::leftButtonModifier));
}

void TestWindow::drag(juce::Point<int> p, juce::ModifierKeys mods)
{
    clock += 20;
    mouse(p, mods.withFlags(juce::ModifierKeys::leftButtonModifier));
}

void TestWindow::release(juce::Point<int> p, juce::ModifierKeys mods)
{
    clock += 20;
    mouse(p, mods.withoutMouseButtons());
}

void TestWindow::click(juce::Point<int> p, juce::ModifierKeys mods)
{
    // A click is a press then a release at one point, advancing the clock by 1000 + 20 + 20 = 1040
    // ms.
    press(p, mods);
    release(p, mods);
}

bool TestWindow::key(const juce::KeyPress& keyPress)
{
    // The peer hands the key to the focused component; `used` reports whether any component
    // consumed it.
    const bool used = peer().handleKeyPress(keyPress);
    // Text editors answer Return and Escape through posted messages: let the loop deliver them.
    pump(20);
    return used;
}

void TestWindow::typeText(const juce::String& text)
{
    // Each character is sent as its own key press, with the character as key code and no
    // modifiers, so typing follows keyboard focus.
    for (auto ch : text)
        key(juce::KeyPress(static_cast<int>(ch), juce::ModifierKeys(), ch));
}

juce::Image TestWindow::capture()
{
    // Repaints and pumps first, so the state set just before capture is drawn.
    holder->repaint();
    pump(100);

    const int w = holder->getWidth();
    const int h = holder->getHeight();
    juce::Image image(juce::Image::ARGB, w, h, true);
    X11Reader reader;
    if (!reader.connected())
    {
        ADD_FAILURE() << "no X display for the screenshot";
        return image;
    }
    // On X11 the peer's native handle is the window id, converted to the unsigned long that X uses
    // for windows.
    const auto window = static_cast<unsigned long>(reinterpret_cast<juce::pointer_sized_uint>(peer().getNativeHandle()));
    // The window paints from the message loop: read it until the server shows painted
    // content (an unpainted window is all black), then once more after the paint settled.
    std::vector<std::uint32_t> pixels;
    auto grab = [&]() -> bool {
        if (!reader.read(window, w, h, pixels))
            return false;
        bool painted = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                // The pixels are row-major with `w` per row; red, green and blue are taken from
                // bits 16, 8 and 0, and the colour is built opaque, so alpha never comes from the
                // server.
                const auto v = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
                // A single non-zero pixel is enough to count the window as painted.
                painted = painted || v != 0;
                image.setPixelAt(x, y,
                                 juce::Colour(static_cast<juce::uint8>((v >> 16) & 0xFF),
                                              static_cast<juce::uint8>((v >> 8) & 0xFF),
                                              static_cast<juce::uint8>(v & 0xFF)));
            }
        return painted;
    };
    bool painted = false;
    // Up to 200 tries, each after at least 25 ms of pumping, so the wait lasts at least 5 s before
    // it gives up.
    for (int attempt = 0; attempt < 200 && !painted; ++attempt)
    {
        pump(25);
        painted = grab();
    }
    if (!painted)
        ADD_FAILURE() << "the window never showed painted content";
    else
    {
        // After the first painted read, another 150 ms of pumping and a second read replace a
        // frame caught mid-paint; this second result is not checked.
        pump(150);
        grab();
    }
    return image;
}

} // namespace guitest
