// The stand-alone application's window as a musician uses it: a screenshot of the whole
// window (the wrapper's own bar above the editor), then a room and a name typed, Join pressed
// and the room shown, Leave, and after a quit and a restart the same settings back. Input
// goes only through the display, as pointer and key events.

#include "e2e_session.h"
#include "x11_screen.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;

// The theme's colours as the screen shows them.
constexpr std::uint32_t background = 0x0A0A0E;
constexpr std::uint32_t textColour = 0xE8E8EE;
constexpr std::uint32_t faintColour = 0x5A5A68;
constexpr std::uint32_t ledInRoom = 0xFF1177;

int countNear(const WindowShot& shot, int x, int y, int w, int h, std::uint32_t colour, int tolerance)
{
    int count = 0;
    for (int row = y; row < y + h; ++row)
        for (int column = x; column < x + w; ++column)
            count += nearColour(shot.at(column, row), colour, tolerance) ? 1 : 0;
    return count;
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::string screenshotPath(const std::string& name)
{
    std::filesystem::create_directories(QUORVANTA_SCREENSHOT_DIR);
    return std::string(QUORVANTA_SCREENSHOT_DIR) + "/" + name + ".png";
}

// The editor's controls, as offsets from its top left (the layout at 1114 x 856).
struct Spot
{
    int x, y;
};
constexpr Spot roomField{66 + 60, 204 + 13};
constexpr Spot nameField{252 + 60, 204 + 13};
constexpr Spot joinButton{700 + 42, 204 + 13};
constexpr Spot statusLed{796 + 11, 204 + 13};

class AppWindow
{
public:
    AppWindow(X11Screen& x11, unsigned long id) : screen(x11), window(id) {}

    bool locate()
    {
        return waitFor(20s, [this] { return capture() && findEditor(shot, left, top); });
    }
    bool capture() { return screen.capture(window, shot); }
    // Where the window is on the screen, for a failure's message.
    std::string place() const
    {
        int x = 0, y = 0, w = 0, h = 0;
        if (!screen.position(window, x, y, w, h))
            return "nowhere";
        return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
    }
    void click(Spot s) { screen.click(window, left + s.x, top + s.y); }

    // The status word in the text colour: only "in room" is drawn in it.
    bool showsInRoom()
    {
        return capture() && countNear(shot, left + 818, top + 204, 70, 26, textColour, 40) > 3
               && nearColour(shot.at(left + statusLed.x, top + statusLed.y), ledInRoom, 40);
    }
    bool showsNotInRoom()
    {
        return capture() && countNear(shot, left + 818, top + 204, 70, 26, faintColour, 30) > 3
               && countNear(shot, left + 818, top + 204, 70, 26, textColour, 40) == 0;
    }
    // Ink of the typed text (not the faint placeholder) in a field of the session row.
    int typedInk(Spot field)
    {
        return capture() ? countNear(shot, left + field.x - 55, top + 206, 110, 22, textColour, 60) : 0;
    }

    X11Screen& screen;
    unsigned long window;
    WindowShot shot;
    int left = 0;
    int top = 0;
};

unsigned long onlyWindow(X11Screen& screen)
{
    unsigned long found = 0;
    waitFor(30s, [&] {
        const auto list = screen.windows(1000);
        found = list.size() == 1 ? list.front() : 0;
        return found != 0;
    });
    return found;
}

TEST(EditorSession, JoinLeaveAndRestartThroughTheWindow)
{
    Session session;
    if (!session.unavailable().empty())
        GTEST_SKIP() << session.unavailable();
    ASSERT_TRUE(session.error().empty()) << session.error();
    auto* app = session.startInstance({});
    ASSERT_NE(app, nullptr) << session.error();

    X11Screen screen(session.display());
    ASSERT_TRUE(screen.connected());
    AppWindow window(screen, onlyWindow(screen));
    ASSERT_NE(window.window, 0u) << "no application window on the display";
    ASSERT_TRUE(window.locate()) << "the editor's accent line is not on the screen";
    EXPECT_GT(window.top, 0) << "the wrapper's bar sits above the editor";
    ASSERT_TRUE(window.shot.savePng(screenshotPath("standalone-window")));
    EXPECT_TRUE(nearColour(window.shot.at(window.left + 4, window.top + 4), background, 6));
    EXPECT_TRUE(nearColour(window.shot.at(window.left + 500, window.top + 163), background, 6));
    EXPECT_EQ(window.typedInk(roomField), 0) << "a fresh install shows the placeholder";

    // The first press on a fresh window may only give it the focus.
    window.click(roomField);
    std::this_thread::sleep_for(300ms);
    window.click(roomField);
    screen.type("attic");
    window.click(nameField);
    screen.type("ana");
    window.click(joinButton);
    const bool inRoom = waitFor(30s, [&] { return window.showsInRoom(); });
    EXPECT_TRUE(window.shot.savePng(screenshotPath("standalone-in-room")));
    ASSERT_TRUE(inRoom) << app->log();
    EXPECT_TRUE(app->waitForLog("join room 'attic' as 'ana'", 5s)) << app->log();

    window.click(joinButton); // Leave
    ASSERT_TRUE(waitFor(20s, [&] { return window.showsNotInRoom(); })) << app->log();

    // Quit as the window's close button does, and start again on the same files.
    ASSERT_TRUE(app->stop(SIGTERM, 20s).has_value());
    ASSERT_TRUE(session.restartInstance(*app)) << session.error();
    AppWindow again(screen, onlyWindow(screen));
    ASSERT_NE(again.window, 0u);
    ASSERT_TRUE(again.locate());
    EXPECT_GT(again.typedInk(roomField), 0) << "the room is back";
    EXPECT_GT(again.typedInk(nameField), 0) << "the name is back";
    EXPECT_TRUE(again.shot.savePng(screenshotPath("standalone-restarted")));
}


// Two applications, each driven only through its own window: both join one room, each sees the
// other's row, and the row's level meter lights while the other plays a tone.
TEST(EditorSession, TwoApplicationsMeetThroughTheirWindows)
{
    Session session;
    if (!session.unavailable().empty())
        GTEST_SKIP() << session.unavailable();
    ASSERT_TRUE(session.error().empty()) << session.error();
    X11Screen screen(session.display());
    ASSERT_TRUE(screen.connected());

    // Each window opens where the wrapper stored it, side by side. A window moved from outside
    // once it shows can jump back: the framework's first paint re-applies the place it knew
    // before the move, and the other window then hides part of it.
    InstanceOptions atLeft, atRight;
    atLeft.windowPosition = InstanceOptions::Position{0, 0};
    atRight.windowPosition = InstanceOptions::Position{1250, 0};
    auto* first = session.startInstance(atLeft);
    ASSERT_NE(first, nullptr) << session.error();
    const auto firstId = onlyWindow(screen);
    ASSERT_NE(firstId, 0u);
    auto* second = session.startInstance(atRight);
    ASSERT_NE(second, nullptr) << session.error();
    unsigned long secondId = 0;
    ASSERT_TRUE(waitFor(30s, [&] {
        for (const auto id : screen.windows(1000))
            if (id != firstId)
                secondId = id;
        return secondId != 0;
    }));

    AppWindow a(screen, firstId), b(screen, secondId);
    ASSERT_TRUE(a.locate()) << "no editor in the first window, at " << a.place();
    ASSERT_TRUE(b.locate()) << "no editor in the second window, at " << b.place();
    // Painted and still apart: a capture of either shows only its own pixels.
    int ax = 0, ay = 0, aw = 0, ah = 0, bx = 0, by = 0, bw = 0, bh = 0;
    ASSERT_TRUE(screen.position(firstId, ax, ay, aw, ah) && screen.position(secondId, bx, by, bw, bh));
    EXPECT_EQ(ax, 0) << a.place();
    EXPECT_EQ(bx, 1250) << b.place();
    ASSERT_LE(ax + aw, bx) << "the windows overlap: " << a.place() << " and " << b.place();
    for (auto* w : {&a, &b})
    {
        // The first press on a fresh window may only give it the focus.
        w->click(roomField);
        std::this_thread::sleep_for(300ms);
        w->click(roomField);
        screen.type("attic");
        w->click(nameField);
        screen.type(w == &a ? "ana" : "bea");
        w->click(joinButton);
    }
    const bool bothIn = waitFor(30s, [&] { return a.showsInRoom() && b.showsInRoom(); });
    a.shot.savePng(screenshotPath("standalone-first"));
    b.capture();
    b.shot.savePng(screenshotPath("standalone-second"));
    ASSERT_TRUE(bothIn) << first->log() << second->log();

    // The other member's row: its name in the first row of the table.
    constexpr int rowTop = 530 + 50 + 56;
    ASSERT_TRUE(waitFor(30s, [&] {
        return a.capture() && countNear(a.shot, a.left + 22 + 6, a.top + rowTop, 90, 26, textColour, 60) > 3;
    })) << "no row for the other member";

    // The level meter of that row (theme ok green) lights while the other plays.
    constexpr std::uint32_t meterLit = 0x33CC66;
    const auto meterCount = [&] {
        return a.capture() ? countNear(a.shot, a.left + 22 + 106, a.top + rowTop + 7, 46, 12, meterLit, 40) : 0;
    };
    EXPECT_EQ(meterCount(), 0) << "silence: the meter is dark";
    const auto tone = probe::makeTone(48000.0, 997.0, -12.0, static_cast<std::size_t>(4 * 48000));
    std::thread player([&] { session.play(tone, {second->inputPort(1), second->inputPort(2)}, {}, 0); });
    const bool lit = waitFor(4s, [&] { return meterCount() > 20; });
    a.shot.savePng(screenshotPath("standalone-two-members"));
    player.join();
    EXPECT_TRUE(lit) << "the other member's level never moved";
    EXPECT_TRUE(waitFor(10s, [&] { return meterCount() == 0; })) << "the meter falls back after the tone";
}

} // namespace
} // namespace quorvanta::e2e
