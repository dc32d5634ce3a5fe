#pragma once

// A veth wire between two addresses of a test's own network namespace, for the stand-alones'
// direct path while their signalling stays on loopback.

#include "e2e_session.h"
#include "rtc/test_pc_namespace.h"

#include <string>

namespace quorvanta::e2e
{

// Each end is bound to its device (libnice binds its sockets so), so datagrams between the two
// really cross the wire, and stop while it is down; a routing rule could not stop them, since a
// bound socket routes round a failed lookup.
class Wire
{
public:
    static constexpr const char* kLeft = "10.77.0.1";
    static constexpr const char* kRight = "10.77.0.2";
    // The devices that carry the two addresses: what leaves kLeft leaves through kLeftDevice.
    static constexpr const char* kLeftDevice = "qv0";
    static constexpr const char* kRightDevice = "qv1";

    explicit Wire(const pctest::Namespace& where) : ns(where)
    {
        ok = ns.exec("ip link add qv0 type veth peer name qv1") == 0 &&
             ns.exec(std::string("ip addr add ") + kLeft + "/24 dev qv0") == 0 &&
             ns.exec(std::string("ip addr add ") + kRight + "/24 dev qv1") == 0 && ns.exec("ip link set qv0 up") == 0 &&
             ns.exec("ip link set qv1 up") == 0;
        // A datagram from one local address to another arrives from outside here: let it in.
        for (const char* dev : {"all", "default", "qv0", "qv1"})
            ok = ok && ns.exec(std::string("sysctl -qw net.ipv4.conf.") + dev + ".accept_local=1 net.ipv4.conf." + dev +
                               ".rp_filter=0") == 0;
    }
    bool cut() const { return ns.exec("ip link set qv0 down") == 0; }
    bool restore() const { return ns.exec("ip link set qv0 up") == 0; }

    bool ok = false;

private:
    const pctest::Namespace& ns;
};

// A namespace of the test's own with the wire laid in it, entered by the test's process so that
// the applications it starts run there. fault says what could not be done, or is empty.
struct WiredNamespace
{
    explicit WiredNamespace(const std::string& name) : ns(name), wire(ns)
    {
        fault = !ns.ok     ? "could not make the namespace"
                : !entered ? "could not enter the namespace"
                : !wire.ok ? "could not lay the wire in the namespace"
                           : "";
    }

    pctest::Namespace ns;
    bool entered = ns.ok && ns.join();
    Wire wire;
    std::string fault;
};

// A stand-alone in room whose links gather on address, one end of the wire.
inline InstanceOptions memberOnWire(const char* room, const char* name, const char* transport, const char* address)
{
    InstanceOptions options;
    options.room = room;
    options.displayName = name;
    options.transport = transport;
    options.bindAddress = address;
    return options;
}

} // namespace quorvanta::e2e
