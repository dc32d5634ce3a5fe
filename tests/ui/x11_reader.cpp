/*
 * Copies a mapped X window's pixels into one 0xRRGGBB word each, through an Xlib connection held
 * for the reader's lifetime. The constructor opens the display named by the environment and leaves
 * the connection null if that fails, and the destructor closes it. read flushes pending requests,
 * refuses windows that are not viewable, grabs the image and masks each pixel to its low 24 bits.
 * tolerateErrors replaces the process-wide Xlib error handler, so it affects every connection in
 * the program.
 */
#include "x11_reader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace guitest
{

namespace
{
// Returning 0 lets Xlib carry on, where the default handler would print the error and exit the
// process.
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

void X11Reader::tolerateErrors()
{
    XSetErrorHandler(ignoreError);
}

X11Reader::X11Reader() : display(XOpenDisplay(nullptr)) {}

X11Reader::~X11Reader()
{
    if (display != nullptr)
        XCloseDisplay(static_cast<Display*>(display));
}

bool X11Reader::read(unsigned long window, int width, int height, std::vector<std::uint32_t>& pixels)
{
    auto* d = static_cast<Display*>(display);
    if (d == nullptr)
        return false;
    // XSync waits until the server has handled earlier requests, so the image reflects drawing and
    // mapping already sent.
    XSync(d, False);
    XWindowAttributes attributes{};
    // XGetWindowAttributes returns 0 on failure. A window that is unmapped, or has an unmapped
    // ancestor, is not IsViewable, and reading it would only raise an X error.
    if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return false;
    // The requested rectangle must lie within the window. Otherwise XGetImage fails and returns
    // null, and read returns false with pixels untouched.
    XImage* shot = XGetImage(d, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             AllPlanes, ZPixmap);
    if (shot == nullptr)
        return false;
    // pixels is resized only after a successful grab. The buffer is indexed y * width + x, row by
    // row.
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                static_cast<std::uint32_t>(XGetPixel(shot, x, y) & 0xFFFFFF);
    // The image owns its pixel buffer, so it must be destroyed here after copying.
    XDestroyImage(shot);
    return true;
}

} // namespace guitest
