// The image tests need no display. With DISPLAY unset the framework opens ":0.0", which on a
// shared machine may be another program's short-lived X server; a display that cannot exist
// keeps these tests away from every server.

#include <cstdlib>

namespace
{
[[maybe_unused]] const bool noDisplay = [] { return ::setenv("DISPLAY", ":65535", 1) == 0; }();
} // namespace
