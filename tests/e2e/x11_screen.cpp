/*
 * Drives a live X display for end-to-end tests: X11Screen opens a connection by display name,
 * lists viewable top-level windows, reads their geometry, copies a window's pixels into a
 * WindowShot, and replays clicks and key presses through XTest. A WindowShot holds 0xRRGGBB pixels
 * row by row; findEditor scans one for a long accent-coloured run, and savePng writes it as an
 * unfiltered 8-bit RGB PNG built with zlib. Each input event is flushed with XSync and followed by
 * settle().
 */
#include "x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvanta::e2e
{
namespace
{
Display* asDisplay(void* handle)
{
    return static_cast<Display*>(handle);
}

void settle()
{
    // Gives the application time to handle each flushed event before the next one is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

void putBig(std::vector<unsigned char>& out, std::uint32_t v)
{
    // Most significant byte first, the order PNG lengths, sizes and CRCs use.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>((v >> shift) & 0xFF));
}

void chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    putBig(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so it starts after the length bytes.
    const auto start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    putBig(out, static_cast<std::uint32_t>(crc));
}
} // namespace

bool nearColour(std::uint32_t a, std::uint32_t b, int tolerance)
{
    // Compares blue, green and red bytes; the top byte is ignored. For example, 0x5A0C2D against
    // 0x530C2D differs by 7 in red and passes a tolerance of 10.
    for (int shift = 0; shift <= 16; shift += 8)
    {
        const int p = static_cast<int>((a >> shift) & 0xFF);
        const int q = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(p - q) > tolerance)
            return false;
    }
    return true;
}

bool findEditor(const WindowShot& shot, int& left, int& top)
{
    // The accent at alpha 0x4C over the background.
    constexpr std::uint32_t accentLine = 0x530C2D;
    for (int y = 0; y < shot.height; ++y)
    {
        int run = 0;
        for (int x = 0; x < shot.width; ++x)
        {
            // Counts consecutive matching pixels in this row; any mismatch resets the run to zero.
            run = nearColour(shot.at(x, y), accentLine, 10) ? run + 1 : 0;
            if (run == 1000)
            {
                // At the 1000th match x is the run's last pixel, so the run began at x - 999. A
                // run from x = 50 to 1049 gives left = 38. The first such run decides the result:
                // negative offsets return false without searching further.
                left = x - 999 - 12;
                top = y - 164;
                return left >= 0 && top >= 0;
            }
        }
    }
    return false;
}

std::uint32_t WindowShot::at(int x, int y) const
{
    // Out-of-range coordinates read as black rather than failing.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
}

bool WindowShot::savePng(const std::string& path) const
{
    std::vector<unsigned char> raw;
    // Each row is one filter-type byte plus three bytes per pixel.
    raw.reserve(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) * 3 + 1));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0); // no filter
        for (int x = 0; x < width; ++x)
        {
            const auto v = at(x, y);
            raw.push_back(static_cast<unsigned char>(v >> 16));
            raw.push_back(static_cast<unsigned char>(v >> 8));
            raw.push_back(static_cast<unsigned char>(v));
        }
    }
    // compressBound gives the worst case; compress2 then shrinks packedSize to the real length.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::vector<unsigned char> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> header;
    putBig(header, static_cast<std::uint32_t>(width));
    putBig(header, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 2 (truecolour), then default compression, filter and no interlace.
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // fclose is checked too, so a failure flushing buffered data also reports false.
    return std::fclose(file) == 0 && written;
}

// The handle stays null if the display cannot be opened, which connected() reports.
X11Screen::X11Screen(const std::string& display) : handle(XOpenDisplay(display.c_str())) {}

X11Screen::~X11Screen()
{
    if (handle != nullptr)
        XCloseDisplay(asDisplay(handle));
}

std::vector<unsigned long> X11Screen::windows(int minimumWidth) const
{
    std::vector<unsigned long> found;
    auto* d = asDisplay(handle);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // A failed tree query yields an empty list.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0)
        return found;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes a{};
        // Windows whose attributes cannot be read are skipped.
        if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable && a.width >= minimumWidth)
            found.push_back(children[i]);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

bool X11Screen::position(unsigned long window, int& x, int& y, int& width, int& height) const
{
    XWindowAttributes a{};
    if (XGetWindowAttributes(asDisplay(handle), window, &a) == 0)
        return false;
    x = a.x;
    y = a.y;
    width = a.width;
    height = a.height;
    return true;
}

bool X11Screen::capture(unsigned long window, WindowShot& shot) const
{
    int x = 0, y = 0, w = 0, h = 0;
    if (!position(window, x, y, w, h))
        return false;
    auto* d = asDisplay(handle);
    XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    shot.width = w;
    shot.height = h;
    shot.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int row = 0; row < h; ++row)
        for (int column = 0; column < w; ++column)
            shot.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(column)] =
                static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF);
    XDestroyImage(image);
    return true;
}

void X11Screen::click(unsigned long window, int x, int y)
{
    auto* d = asDisplay(handle);
    int left = 0, top = 0, w = 0, h = 0;
    if (!position(window, left, top, w, h))
        return;
    // Raising first keeps other windows from taking the click; the point is moved from window to
    // screen coordinates by adding the window's position.
    XRaiseWindow(d, window);
    XTestFakeMotionEvent(d, DefaultScreen(d), left + x, top + y, CurrentTime);
    XSync(d, False);
    settle();
    // Button 1 press, then release, each flushed and settled.
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    settle();
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    settle();
}

void X11Screen::type(const std::string& text)
{
    auto* d = asDisplay(handle);
    for (const char c : text)
    {
        // A blank needs the keysym name "space"; other characters are used as their own keysym
        // names.
        const std::string name = c == ' ' ? "space" : std::string(1, c);
        const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
        // Characters with no keycode on this display are dropped silently.
        if (code == 0)
            continue;
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XSync(d, False);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        settle();
    }
}

} // namespace quorvanta::e2e
