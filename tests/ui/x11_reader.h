#pragma once

// Reads a window's pixels back from the X server. Kept apart from the framework's headers:
// Xlib's macros (KeyPress, Bool, None...) clash with the framework's names.

#include <cstdint>
#include <vector>

namespace guitest
{

class X11Reader
{
public:
    X11Reader();
    ~X11Reader();
    X11Reader(const X11Reader&) = delete;
    X11Reader& operator=(const X11Reader&) = delete;

    // As a host does for the plug-ins it loads: X errors are ignored, not fatal. Without a
    // window manager some atoms the framework asks about do not exist.
    static void tolerateErrors();

    bool connected() const { return display != nullptr; }

    // 0xRRGGBB per pixel, row by row; false while the window is not viewable or unreadable.
    bool read(unsigned long window, int width, int height, std::vector<std::uint32_t>& pixels);

private:
    void* display = nullptr;
};

} // namespace guitest
