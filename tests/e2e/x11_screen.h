#pragma once

// The virtual display as a user meets it: the applications' top-level windows, their pixels,
// and pointer and key input through the X test extension, as a real mouse and keyboard give it.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta::e2e
{

struct WindowShot
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // 0xRRGGBB, row by row

    std::uint32_t at(int x, int y) const;
    bool savePng(const std::string& path) const;
};

// Each of red, green and blue within the tolerance.
bool nearColour(std::uint32_t a, std::uint32_t b, int tolerance);
// Where the editor sits in a window: found by its accent line, 12 in from its left edge and
// 164 down from its top, at least 1000 pixels long.
bool findEditor(const WindowShot& shot, int& left, int& top);

class X11Screen
{
public:
    explicit X11Screen(const std::string& display);
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    bool connected() const { return handle != nullptr; }

    // Viewable top-level windows at least this wide, in stacking order.
    std::vector<unsigned long> windows(int minimumWidth) const;
    bool position(unsigned long window, int& x, int& y, int& width, int& height) const;
    bool capture(unsigned long window, WindowShot& shot) const;

    // Input at a point of the window.
    void click(unsigned long window, int x, int y);
    // Lower-case letters, digits and blanks.
    void type(const std::string& text);

private:
    void* handle = nullptr;
};

} // namespace quorvanta::e2e
