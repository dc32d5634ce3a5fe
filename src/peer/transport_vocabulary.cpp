/*
 * Keeps the six transport names in one table with their priorities, and derives the listed order,
 * lookups and the choice between the two ends' names from that table alone. findTransport scans it
 * comparing whole strings, so a name outside the table gets priority 0 and counts as unsupported.
 */
#include "peer/transport_vocabulary.h"

#include <iterator>

namespace quorvanta
{

namespace
{

struct TransportEntry
{
    const char* name;
    int priority;
};

// One table for names, order and priorities.
constexpr TransportEntry kTransports[] = {
    {kTransportNativeRtp, 100}, {kTransportUdp, 41},       {kTransportUdpV2, 42},
    {kTransportTcpLikeV1, 51},  {kTransportTcpLikeV2, 52}, {kTransportTcpLikeV3, 53},
};

const TransportEntry* findTransport(const std::string& name)
{
    for (const auto& entry : kTransports)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

} // namespace

std::vector<std::string> supportedTransports()
{
    std::vector<std::string> names;
    names.reserve(std::size(kTransports));
    for (const auto& entry : kTransports)
        names.emplace_back(entry.name);
    return names;
}

int transportPriority(const std::string& name)
{
    const auto* entry = findTransport(name);
    return entry ? entry->priority : 0;
}

bool supportsTransport(const std::string& name)
{
    return findTransport(name) != nullptr;
}

// Example: local kTransportUdp (41) and remote kTransportTcpLikeV2 (52) give the remote name. An
// empty or unknown remote scores at most 0 and never wins, so an unknown local name falls through
// to the loop below.
std::string negotiateTransport(const std::string& local, const std::string& remote)
{
    const std::string& taken =
        (!remote.empty() && transportPriority(remote) > transportPriority(local)) ? remote : local;
    if (supportsTransport(taken))
        return taken;

    // Highest priority wins; the first in list order on a tie.
    const TransportEntry* best = &kTransports[0];
    for (const auto& entry : kTransports)
        if (entry.priority > best->priority)
            best = &entry;
    return best->name;
}

} // namespace quorvanta
