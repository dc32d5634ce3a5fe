// Remote ICE candidates as a peer trickles them: the layer's grammar check and the ICE
// transport's own reading (its split, libnice's parser, the ".local" look-ups), one candidate
// per line. Look-ups never leave the process: a name starting with "a" resolves to 127.0.0.1,
// one with "b" to ::1, any other fails. Nothing is gathered, so no check is ever sent.

#include "rtc/configuration.h"
#include "rtc/host_resolver.h"
#include "rtc/ice_transport.h"
#include "rtc/network_thread.h"
#include "rtc/sdp.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace rtc::impl;

namespace
{

struct Harness
{
    std::shared_ptr<NetworkThread> net = NetworkThread::instance();
    std::unique_ptr<IceTransport> ice;
    unsigned inputs = 0;

    Harness()
    {
        HostResolver::setLookupForTesting([](const std::string& host) -> std::string {
            if (!host.empty() && host[0] == 'a')
                return "127.0.0.1";
            if (!host.empty() && host[0] == 'b')
                return "::1";
            return {};
        });
    }

    // A fresh transport now and then, so that the kept candidates stay below the bound.
    IceTransport& transport()
    {
        if (!ice || ++inputs % 64 == 0 || ice->remoteCandidateCount() + 16 >= IceTransport::kMaxRemoteCandidates)
        {
            rtc::Configuration config;
            config.bindAddress = "127.0.0.1";
            ice.reset();
            ice = std::make_unique<IceTransport>(config, (inputs & 1) != 0, IceTransport::Callbacks{});
            if ((inputs & 2) == 0)
                ice->setRemoteCredentials("YCo/", "ZsMV4lwX6Mg+p8t+v+cE16Ak"); // else they wait for them
        }
        return *ice;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness* h = new Harness();
    IceTransport& ice = h->transport();
    const std::string_view input(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
    std::size_t start = 0;
    while (start < input.size())
    {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string line(input.substr(start, end - start));
        start = end + 1;
        try
        {
            const std::string normal = normalizeCandidate(line);
            if (normalizeCandidate(normal) != normal)
                std::abort(); // what it gives back must read back the same
        }
        catch (const std::invalid_argument&)
        {
        }
        try
        {
            ice.addRemoteCandidate(line);
        }
        catch (const std::invalid_argument&)
        {
        }
    }
    if (size == 1 && data[0] == 'E')
        ice.setRemoteGatheringDone();
    return 0;
}
