// Arbitrary control-channel messages to one link that has no connected peer: nothing may
// escape but the link's own log lines.

#include "peer/quorvanta_peer.h"
#include "peer/transport_vocabulary.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::shared_ptr<quorvanta::QuorvantaPeer> link = [] {
        quorvanta::QuorvantaPeer::setBindAddressForTesting("127.0.0.1");
        quorvanta::LocalPeerInfo info;
        info.ownSocketId = "fuzz";
        info.transportType = quorvanta::kTransportTcpLikeV1;
        info.audioQuality = "hifi";
        info.sampleRate = 48000;
        return std::make_shared<quorvanta::QuorvantaPeer>("peer01", false, info, std::vector<std::string>{},
                                                          quorvanta::QuorvantaPeer::Callbacks{});
    }();
    link->onControlMessage(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
