// The configuration's ICE server URLs ("stun:", "stuns:", "turn:", "turns:"): anything that
// is not one is refused with std::invalid_argument, and what is taken holds a host.

#include "rtc/configuration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    try
    {
        const rtc::IceServer server = rtc::IceServer::parse(url);
        if (server.host.empty() || server.port == 0)
            std::abort();
        if (server.kind == rtc::IceServer::Kind::Stun && (!server.username.empty() || !server.password.empty()))
            std::abort();
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
