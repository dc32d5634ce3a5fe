#pragma once

// A wire's path that holds every datagram back for a while and then lets them go in order, as a
// Wi-Fi link does during a background scan. This kernel has no netem or plug queue: a token bucket
// (tbf) sits on both ends of the wire at a rate no jam comes near, and a hold turns it down to a
// trickle, so datagrams queue in it until the rate goes back up. Set over netlink, acknowledged,
// so a hold starts and ends within a fraction of a millisecond of the call, where a tc process
// costs 15 to 60 ms on a loaded machine.

#include <string>

namespace quorvanta::e2e
{

class HeldPath
{
public:
    // On the two devices of a wire in the calling process's namespace, with the address each
    // carries. Empty error(): ready.
    HeldPath(const std::string& leftDevice, const std::string& leftAddress, const std::string& rightDevice,
             const std::string& rightAddress);
    ~HeldPath();
    HeldPath(const HeldPath&) = delete;
    HeldPath& operator=(const HeldPath&) = delete;

    const std::string& error() const { return failure; }
    // Why the kernel cannot give the queue at all (no tbf); a test skips on it.
    const std::string& unavailable() const { return missing; }

    // Both directions at once.
    bool hold();
    bool release();

private:
    // create: the queue is put on the device; otherwise the one there is changed.
    bool setRate(const std::string& device, bool trickle, bool create = false);

    std::string devices[2];
    int netlink = -1;
    int ends[2] = {-1, -1}; // a socket on each end, bound to its device, for the filler
    std::string failure;
    std::string missing;
    unsigned sequence = 0;
};

} // namespace quorvanta::e2e
