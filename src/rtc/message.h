#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtc
{

// One message of a data channel or WebSocket: text (UTF-8) or binary.
struct Message
{
    bool binary = false;
    std::vector<std::uint8_t> data; // the bytes; for text, the UTF-8 text

    std::string text() const { return std::string(data.begin(), data.end()); }
};

} // namespace rtc
