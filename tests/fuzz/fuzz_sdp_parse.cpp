// The WebRTC layer's description parser on arbitrary text: it either refuses with
// std::invalid_argument or gives a model whose written form reads back.
#include "rtc/sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace rtc::impl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (SdpType type : {SdpType::Offer, SdpType::Answer})
    {
        try
        {
            const Sdp sdp = Sdp::parse(text, type);
            const Sdp again = Sdp::parse(sdp.write(), type);
            if (again.media.size() != sdp.media.size())
                std::abort();
        }
        catch (const std::invalid_argument&)
        {
        }
    }
    try
    {
        normalizeCandidate(text);
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
