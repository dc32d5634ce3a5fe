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
    void move(unsigned long window, int x, int y);
    bool capture(unsigned long window, WindowShot& shot) const;

    // Input at a point of the window.
    void click(unsigned long window, int x, int y);
    // Lower-case letters, digits and blanks.
    void type(const std::string& text);

private:
    void* handle = nullptr;
};

} // namespace quorvanta::e2e
