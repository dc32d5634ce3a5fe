#pragma once

// The six transport names and how the two ends of a link agree on one.
// The names are wire strings shared with the browser client: compare them byte for byte.

#include <string>
#include <vector>

namespace quorvanta
{

// The dash in the data-channel names is U+2014 (E2 80 94) between single blanks.
inline constexpr char kTransportNativeRtp[] = "Native RTP";
inline constexpr char kTransportUdp[] = "Data Channel \xE2\x80\x94 UDP";
inline constexpr char kTransportUdpV2[] = "Data Channel \xE2\x80\x94 UDP v2";
inline constexpr char kTransportTcpLikeV1[] = "Data Channel \xE2\x80\x94 TCP-like v1";
inline constexpr char kTransportTcpLikeV2[] = "Data Channel \xE2\x80\x94 TCP-like v2";
inline constexpr char kTransportTcpLikeV3[] = "Data Channel \xE2\x80\x94 TCP-like v3";

// The six names in their fixed order (the order the editor lists them in).
std::vector<std::string> supportedTransports();

// Priority of a name; 0 for anything that is not one of the six.
int transportPriority(const std::string& name);

bool supportsTransport(const std::string& name);

// The higher-priority of the two names (ties keep local); an unknown result becomes "Native RTP".
std::string negotiateTransport(const std::string& local, const std::string& remote);

} // namespace quorvanta
