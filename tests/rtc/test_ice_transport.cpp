// Two ICE transports in one process, gathering on loopback only.

#include "rtc/ice_transport.h"
#include "rtc/network_thread.h"

#include "test_pc_support.h"
#include "test_resolver_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace rtc;
using namespace rtc::impl;
using Bytes = std::vector<uint8_t>;

namespace
{

// Upper bound for every waitFor; a condition still false after 30 seconds makes waitFor return
// false, so the asserting test fails instead of hanging.
constexpr auto kWait = std::chrono::seconds(30);

// Test-side record of one transport: its callbacks fill candidates, states, gatheringDone and
// received on the network thread, and the test thread reads them under IcePair::mutex.
struct Peer
{
    std::unique_ptr<IceTransport> ice;
    // Every local candidate in the order reported, stored before any rewrite is applied.
    std::vector<std::string> candidates;
    // Each state change in arrival order; connected() looks only at the last entry.
    std::vector<IceState> states;
    bool gatheringDone = false;
    std::vector<Bytes> received;
    IceTransport* remote = nullptr; // where trickled candidates go; guarded by IcePair::mutex
    std::function<std::string(const std::string&)> rewrite; // applied to candidates on the way out
    std::function<void(IceState)> onState;                  // extra hook, network thread

    // An empty history counts as not connected; callers hold IcePair::mutex, which waitFor does
    // when it evaluates its condition.
    bool connected() const
    {
        return !states.empty() && (states.back() == IceState::Connected || states.back() == IceState::Completed);
    }
};

// Owns two transports wired to each other by test callbacks: connect swaps credentials, points
// each Peer's remote at the other transport and starts gathering, so each local candidate is
// trickled straight into the other side.
class IcePair
{
public:
    // Both transports are built at once but stay unlinked until connect; by default a is
    // controlling, b controlled, and both bind to loopback.
    explicit IcePair(bool aControlling = true, bool bControlling = false, Configuration config = loopback())
    {
        a.ice = make(a, config, aControlling);
        b.ice = make(b, config, bControlling);
    }

    // Remote pointers are cleared under the mutex first, so a callback arriving afterwards finds
    // no target and does not trickle into a transport being destroyed; a is then reset before b.
    ~IcePair()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            a.remote = b.remote = nullptr;
        }
        a.ice.reset();
        b.ice.reset();
    }

    static Configuration loopback()
    {
        Configuration c;
        c.bindAddress = "127.0.0.1";
        return c;
    }

    // Credentials go in before gathering, and remote is set before gather, so the first candidate
    // callback already finds its target; with gather first, early candidates would only be
    // recorded and never trickled.
    void connect()
    {
        a.ice->setRemoteCredentials(b.ice->localUfrag(), b.ice->localPassword());
        b.ice->setRemoteCredentials(a.ice->localUfrag(), a.ice->localPassword());
        {
            std::lock_guard<std::mutex> lock(mutex);
            a.remote = b.ice.get();
            b.remote = a.ice.get();
        }
        a.ice->gather();
        b.ice->gather();
    }

    // Waits on changed with the mutex held, so condition reads Peer fields safely; every callback
    // notifies after changing them. Returns false once kWait passes.
    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, condition);
    }

    // Sends until the other side has it (loopback UDP does not lose, but a side may
    // report connected a moment before its peer has chosen its pair). Bounded.
    bool deliver(Peer& from, Peer& to, const Bytes& datagram)
    {
        // Up to 50 sends, each followed by up to 200 ms of waiting, so giving up takes about 10
        // seconds at most.
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            // Called without the mutex; the return value is ignored because success is judged only
            // by what the receiver recorded.
            from.ice->send(datagram.data(), datagram.size());
            std::unique_lock<std::mutex> lock(mutex);
            // Matches by content over everything received, so an earlier identical datagram also
            // counts; the tests use distinct payloads for that reason.
            if (changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
                    for (const auto& r : to.received)
                        if (r == datagram)
                            return true;
                    return false;
                }))
                return true;
        }
        return false;
    }

    Peer a, b;
    std::mutex mutex; // guards the Peer fields other than ice
    std::condition_variable changed;

private:
    // Builds one transport whose callbacks write into self, captured by reference; the destructor
    // resets both transports before the mutex and condition variable they use are destroyed.
    std::unique_ptr<IceTransport> make(Peer& self, const Configuration& config, bool controlling)
    {
        IceTransport::Callbacks cb;
        // Trickling happens while the mutex is still held, so the destructor cannot clear remote
        // in the middle of the call; the rewrite applies only to what the remote sees.
        cb.onLocalCandidate = [this, &self](const std::string& candidate) {
            std::lock_guard<std::mutex> lock(mutex);
            self.candidates.push_back(candidate);
            if (self.remote)
                self.remote->addRemoteCandidate(self.rewrite ? self.rewrite(candidate) : candidate);
            changed.notify_all();
        };
        // End of local gathering becomes the remote's end-of-candidates signal, but only once the
        // pair is linked.
        cb.onGatheringDone = [this, &self] {
            std::lock_guard<std::mutex> lock(mutex);
            self.gatheringDone = true;
            if (self.remote)
                self.remote->setRemoteGatheringDone();
            changed.notify_all();
        };
        // The hook is copied under the lock but called after releasing it, because hooks such as
        // the one in the destroy-from-handler test lock the same non-recursive mutex themselves.
        cb.onStateChange = [this, &self](IceState state) {
            std::function<void(IceState)> hook;
            {
                std::lock_guard<std::mutex> lock(mutex);
                self.states.push_back(state);
                hook = self.onState;
                changed.notify_all();
            }
            if (hook)
                hook(state);
        };
        // The packet bytes are copied, so the data pointer need not stay valid after the callback
        // returns.
        cb.onPacket = [this, &self](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            self.received.emplace_back(data, data + size);
            changed.notify_all();
        };
        return std::make_unique<IceTransport>(config, controlling, cb);
    }
};

// One role assignment for the parametrised suite; name also becomes the test-name suffix.
struct RoleCase
{
    const char* name;
    bool aControlling, bControlling;
};

// Lets googletest print the parameter by its name in failure messages.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class IceRoles : public ::testing::TestWithParam<RoleCase>
{
};

} // namespace

TEST_P(IceRoles, ConnectOnLoopbackAndCarryDatagramsBothWays)
{
    const auto& c = GetParam();
    Configuration config = IcePair::loopback();
    // A port range, so the candidate check below can confirm that gathering kept to it.
    config.portRangeBegin = 42000;
    config.portRangeEnd = 42999;
    IcePair pair(c.aControlling, c.bControlling, config);
    EXPECT_FALSE(pair.a.ice->localUfrag().empty());
    EXPECT_FALSE(pair.a.ice->localPassword().empty());
    EXPECT_NE(pair.a.ice->localUfrag(), pair.b.ice->localUfrag());
    const Bytes early{23, 1, 2, 3};
    // Sending before any pair is chosen must fail at once.
    EXPECT_FALSE(pair.a.ice->send(early.data(), early.size()));

    pair.connect();
    // Connection is awaited before gathering completion, as a link can form from trickled
    // candidates while gathering still goes on.
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.gatheringDone && pair.b.gatheringDone; }));
    {
        std::lock_guard<std::mutex> lock(pair.mutex);
        ASSERT_FALSE(pair.a.candidates.empty());
        for (const auto& cand : pair.a.candidates)
        {
            EXPECT_EQ(cand.rfind("candidate:", 0), 0u) << cand;
            EXPECT_NE(cand.find(" 127.0.0.1 "), std::string::npos) << cand;
            EXPECT_NE(cand.find(" typ host"), std::string::npos) << cand;
            const auto port = std::stoul(cand.substr(cand.find(" 127.0.0.1 ") + 11));
            EXPECT_TRUE(port >= 42000 && port <= 42999) << cand;
        }
        // The first state reported after connect must be Checking, with nothing reported before
        // it.
        EXPECT_EQ(pair.a.states.front(), IceState::Checking);
    }

    const Bytes dtlsLike{22, 0xfe, 0xfd, 0, 0, 9, 9};
    const Bytes rtpLike{0x80, 111, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, dtlsLike));
    EXPECT_TRUE(pair.deliver(pair.b, pair.a, rtpLike));
    // A 1200-byte payload checks that a larger datagram also arrives intact.
    const Bytes large(1200, 0x42);
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, large));
}

// The lambda names each instance after RoleCase::name; the both-controlling and both-controlled
// cases must still end connected.
INSTANTIATE_TEST_SUITE_P(Cases, IceRoles,
                         ::testing::Values(RoleCase{"ControllingAndControlled", true, false},
                                           RoleCase{"BothControlling", true, true},
                                           RoleCase{"BothControlled", false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(IceTransport, MalformedCandidatesThrowReadableErrors)
{
    // Never connected: addRemoteCandidate runs with no remote credentials set.
    IcePair pair;
    const char* malformed[] = {
        "",
        "garbage",
        "candidate:",
        "candidate:1 1 udp 2122260223 127.0.0.1",             // too short
        "candidate:1 1 udp 2122260223 127.0.0.1 5000 hst host", // no "typ"
        "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ bogus",
        "candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", // port out of range
        "candidate:1 1 udp 2122260223 127.0.0.1 -1 typ host",
        "candidate:1 1 udp 2122260223 127.0.0.1 abc typ host",
        "candidate:1 1 udp abc 127.0.0.1 5000 typ host",
        "candidate:1 1 udp 99999999999 127.0.0.1 5000 typ host",
        "candidate:1 x udp 2122260223 127.0.0.1 5000 typ host",
        "candidate:1 1 sctp 2122260223 127.0.0.1 5000 typ host",
        "candidate:1 1 udp 2122260223 999.1.1.1 5000 typ host",
        "candidate:1 1 udp 2122260223 example.com 5000 typ host", // a host name that is not mDNS
    };
    // Each text must throw std::invalid_argument whose message contains "malformed ICE candidate";
    // any other exception type escapes and fails the test, and no throw is reported by
    // ADD_FAILURE.
    for (const char* text : malformed)
    {
        try
        {
            pair.a.ice->addRemoteCandidate(text);
            ADD_FAILURE() << "accepted: " << text;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string(e.what()).find("malformed ICE candidate"), std::string::npos) << e.what();
        }
    }

    // These must parse without throwing: an "a=" prefix with trailing CRLF, uppercase transport,
    // srflx with a related address, IPv6, and candidates that are accepted but ignored.
    const char* accepted[] = {
        "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host",
        "a=candidate:1 1 UDP 2122260223 127.0.0.1 5001 typ host generation 0 ufrag abcd network-id 1\r\n",
        "candidate:2 1 udp 1686052607 127.0.0.1 5002 typ srflx raddr 127.0.0.1 rport 5000",
        "candidate:3 1 udp 2122262783 ::1 5003 typ host",
        "candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", // TCP is off: ignored
        "candidate:5 2 udp 2122260222 127.0.0.1 5004 typ host",              // RTCP is muxed: ignored
    };
    for (const char* text : accepted)
        EXPECT_NO_THROW(pair.a.ice->addRemoteCandidate(text)) << text;
}

// Destroying a transport inside its own state callback on the network thread must neither deadlock
// nor crash, and the other transport must stay usable.
TEST(IceTransport, TransportMayBeDestroyedFromItsOwnStateHandler)
{
    IcePair pair;
    bool destroyed = false;
    // Runs on the network thread after the state is recorded and the mutex released.
    pair.a.onState = [&](IceState state) {
        if (state == IceState::Connected || state == IceState::Completed)
        {
            {
                std::lock_guard<std::mutex> lock(pair.mutex);
                // b is unlinked first, so b's later candidates are not trickled into the transport
                // about to go away.
                pair.b.remote = nullptr;
                // A later Connected or Completed call finds a already moved out and returns.
                if (!pair.a.ice)
                    return;
            }
            std::unique_ptr<IceTransport> doomed;
            {
                std::lock_guard<std::mutex> lock(pair.mutex);
                // Moved out under the lock, while the reset below runs with no lock held, as every
                // callback in this file takes the same non-recursive mutex.
                doomed = std::move(pair.a.ice);
            }
            doomed.reset(); // on the network thread, inside the handler
            std::lock_guard<std::mutex> lock(pair.mutex);
            destroyed = true;
            pair.changed.notify_all();
        }
    };
    pair.connect();
    // destroyed is read inside waitFor under the mutex, matching the write made under the lock.
    ASSERT_TRUE(pair.waitFor([&] { return destroyed; }));
    // The survivor still works on its own thread.
    const Bytes datagram{23, 0};
    pair.b.ice->send(datagram.data(), datagram.size());
    // invoke waits for the empty task, so work the send queued on the network thread has run
    // before the pair is destroyed.
    NetworkThread::instance()->invoke([] {});
}

namespace
{

// A network namespace of the test's own, with loopback up, and a mount namespace in which
// /etc/hosts and /etc/resolv.conf are the test's: name look-ups never leave this process's
// loopback. Only possible as root in a process that has no other threads yet.
std::string bringLoopbackUp()
{
    // A new network namespace starts with loopback down; reading the flags first keeps the others
    // when IFF_UP is added.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (up)
    {
        ifr.ifr_flags |= IFF_UP;
        up = ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (sock >= 0)
        close(sock);
    // An empty string means success, the convention enterPrivateNetwork and its callers use for
    // skip reasons.
    return up ? "" : "cannot bring loopback up";
}

// Returns "" or a reason that the caller passes to GTEST_SKIP. Only the first call unshares; later
// calls rewrite /etc/hosts through the private bind mount already in place and keep the first
// resolv.conf.
std::string enterPrivateNetwork(const std::string& hosts)
{
    static bool entered = false; // a second case in the same process rewrites its private files
    if (entered)
    {
        std::ofstream out("/etc/hosts", std::ios::trunc);
        out << hosts;
        return out ? "" : "cannot rewrite the private /etc/hosts";
    }
    if (geteuid() != 0)
        return "needs root for its own network namespace";
    // Creating a mount namespace fails in a process with more than one thread, and earlier cases
    // leave the network thread running, hence the hint.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare failed (run the case alone, as ctest does): ") + std::strerror(errno);
    // Set as soon as unshare succeeds, so a later call never unshares again even if a step below
    // failed.
    entered = true;
    std::string problem = bringLoopbackUp();
    if (!problem.empty())
        return problem;
    // With every mount made private, the bind mounts below do not propagate back to the host's
    // mount namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    auto overlay = [](const char* target, const std::string& content) -> std::string {
        char path[] = "/tmp/quorvanta-ice-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return "mkstemp failed";
        bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        close(fd);
        // Only a fully written file is bind-mounted over the target.
        int rc = written ? mount(path, target, nullptr, MS_BIND, nullptr) : -1;
        unlink(path); // the bind mount keeps the file
        return rc == 0 ? "" : std::string("cannot bind-mount over ") + target + ": " + std::strerror(errno);
    };
    problem = overlay("/etc/hosts", hosts);
    if (problem.empty())
        problem = overlay("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    return problem;
}

std::string replaceAddress(const std::string& candidate, const std::string& from, const std::string& to)
{
    std::string out = candidate;
    auto at = out.find(" " + from + " ");
    if (at != std::string::npos)
        out.replace(at + 1, from.size(), to);
    return out;
}

} // namespace

TEST(IceTransportMdns, LocalNameIsResolvedThroughTheSystemResolver)
{
    // The private /etc/hosts maps the .local name to loopback, so it resolves through the system
    // resolver.
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n127.0.0.1 peer-a-4f1c.local\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    IcePair pair;
    // Only the mDNS form of a's candidates reaches b, as a browser hides its address.
    pair.a.rewrite = [](const std::string& c) { return replaceAddress(c, "127.0.0.1", "peer-a-4f1c.local"); };
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, Bytes{23, 7}));
}

TEST(IceTransportMdns, UnresolvableLocalNameIsSkipped)
{
    // Only localhost is listed, so every .local name in this case fails to resolve.
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    IcePair pair;
    // Each of a's candidates reaches b twice: first under a name nobody knows, then as it is.
    pair.a.rewrite = [&pair](const std::string& c) {
        pair.b.ice->addRemoteCandidate(replaceAddress(c, "127.0.0.1", "nobody-9d2e.local"));
        return c;
    };
    // A never-resolving name added before connect must be accepted without throwing.
    EXPECT_NO_THROW(pair.b.ice->addRemoteCandidate("candidate:9 1 udp 2122260223 gone-77aa.local 5000 typ host"));
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    // Sending from b to a shows b still formed a pair despite the failed names.
    EXPECT_TRUE(pair.deliver(pair.b, pair.a, Bytes{23, 8}));
}

TEST(IceTransportServers, UnresolvableServerNamesAreSkippedAndGatheringGoesOn)
{
    // In the private namespace the look-up fails at once instead of asking a real resolver.
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Configuration config = IcePair::loopback();
    // The .invalid names together with the private resolv.conf make both server look-ups fail.
    config.iceServers.push_back(IceServer::parse("stun:stun.nowhere-3b9f.invalid:3478"));
    config.iceServers.push_back(IceServer::parse("turn:user:secret@turn.nowhere-3b9f.invalid:3478"));
    IcePair pair(true, false, config);
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.gatheringDone && pair.b.gatheringDone; }));
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, Bytes{23, 9}));
}

TEST(IceTransportServers, ServerNameIsResolvedAndAskedForTheReflexiveAddress)
{
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n127.0.0.1 stun.quorvanta-test\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    // A socket that stands in for the STUN server: the binding request reaching it proves
    // the name was resolved and handed to the agent before gathering.
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    Configuration config = IcePair::loopback();
    config.iceServers.push_back(IceServer::parse("stun:stun.quorvanta-test:" + std::to_string(ntohs(addr.sin_port))));
    {
        IcePair pair(true, false, config);
        // Only a gathers and nothing connects; the request must come from gathering alone.
        pair.a.ice->gather();
        pollfd p{server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "no binding request reached the STUN server";
        uint8_t request[1500];
        const ssize_t n = recv(server, request, sizeof(request), 0);
        // The STUN header is 20 bytes, so anything shorter cannot be a STUN message.
        ASSERT_GE(n, 20);
        EXPECT_EQ(request[0], 0x00); // Binding request
        EXPECT_EQ(request[1], 0x01);
        // Bytes 2 and 3 hold the big-endian body length, which plus the 20-byte header must equal
        // the datagram size.
        EXPECT_EQ((size_t(request[2]) << 8 | request[3]) + 20, static_cast<size_t>(n)); // message length
    }
    close(server);
}

namespace
{

std::string addressOf(const std::string& candidate)
{
    std::istringstream in(candidate);
    std::string field;
    for (int i = 0; i <= 4 && in >> field; ++i)
    {
    }
    return field;
}

} // namespace

TEST(IceTransportGathering, LoopbackIsGatheredWhenNoOtherInterfaceHasAnAddress)
{
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    // No bind address: the agent looks at the interfaces itself, and only loopback is up.
    IcePair pair(true, false, Configuration{});
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }))
        << "no link where loopback is the only interface";
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, Bytes{23, 10}));
    std::lock_guard<std::mutex> lock(pair.mutex);
    ASSERT_FALSE(pair.a.candidates.empty());
    for (const auto& candidate : pair.a.candidates)
    {
        const std::string address = addressOf(candidate);
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << candidate;
    }
}

TEST(IceTransportGathering, LoopbackStaysOutWhileAnotherInterfaceHasAnAddress)
{
    const std::string problem = enterPrivateNetwork("127.0.0.1 localhost\n");
    if (!problem.empty())
        GTEST_SKIP() << problem;
    // A veth pair inside the private namespace: both ends stay in it.
    for (const char* command : {"ip link add qvice0 type veth peer name qvice1", "ip addr add 10.213.7.1/24 dev qvice0",
                                "ip addr add 10.213.7.2/24 dev qvice1", "ip link set qvice0 up",
                                "ip link set qvice1 up"})
        ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;
    IcePair pair(true, false, Configuration{});
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    // Waiting for gathering to finish makes the candidate list checked below complete.
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.gatheringDone; }));
    std::lock_guard<std::mutex> lock(pair.mutex);
    bool onVeth = false;
    for (const auto& candidate : pair.a.candidates)
    {
        const std::string address = addressOf(candidate);
        EXPECT_TRUE(address != "127.0.0.1" && address != "::1") << candidate;
        onVeth = onVeth || address.rfind("10.213.7.", 0) == 0;
    }
    EXPECT_TRUE(onVeth) << "no candidate on the interface with an address";
}

namespace
{

std::string junkCandidate(int i)
{
    // Distinct loopback addresses on the discard port: checks to them go nowhere.
    return "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0." + std::to_string(1 + i / 250) + "." +
           std::to_string(1 + i % 250) + " 9 typ host";
}

} // namespace

TEST(IceTransport, RemoteCandidatesPastTheBoundAreDroppedAndTheLinkHolds)
{
    constexpr int kFlood = 4000;
    // Waiting for the credentials: kept up to the bound.
    IcePair waiting;
    for (int i = 0; i < kFlood; ++i)
        waiting.b.ice->addRemoteCandidate(junkCandidate(i));
    NetworkThread::instance()->invoke([] {}); // every candidate posted before this is handled
    // The count stops at the bound, not at kFlood.
    EXPECT_EQ(waiting.b.ice->remoteCandidateCount(), IceTransport::kMaxRemoteCandidates);

    // Handed to the agent: the real ones come first and the link keeps working under the flood.
    IcePair pair;
    pair.connect();
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.connected() && pair.b.connected(); }));
    ASSERT_TRUE(pair.waitFor([&] { return pair.a.gatheringDone; }));
    // The flood arrives after the link is up and gathering done, so the real candidates are
    // already in.
    for (int i = 0; i < kFlood; ++i)
        pair.b.ice->addRemoteCandidate(junkCandidate(i));
    NetworkThread::instance()->invoke([] {});
    EXPECT_EQ(pair.b.ice->remoteCandidateCount(), IceTransport::kMaxRemoteCandidates);
    EXPECT_TRUE(pair.deliver(pair.a, pair.b, Bytes{23, 11}));
    EXPECT_TRUE(pair.deliver(pair.b, pair.a, Bytes{23, 12}));
}

TEST(IceTransportMdns, NamesThatNeverResolveCostBoundedThreadsAndTheRealCandidateStillLinks)
{
    constexpr int kFlood = 4000;
    pctest::SlowLookups lookups("qvrogue-slow-");
    auto pair = std::make_unique<IcePair>();
    // An empty task first, so the baseline thread count already includes the network thread.
    NetworkThread::instance()->invoke([] {});
    const std::size_t threadsBefore = pctest::threadCount();
    const std::size_t memoryBefore = pctest::virtualMemoryKb();

    for (int i = 0; i < kFlood; ++i)
    {
        const std::string n = std::to_string(i);
        EXPECT_NO_THROW(pair->b.ice->addRemoteCandidate("candidate:" + n + " 1 udp 2130706431 qvrogue-slow-" + n +
                                                        ".local 9 typ host"));
    }
    // Thread growth stays within kResolverThreads however many names are queued.
    EXPECT_LE(pctest::threadCount(), threadsBefore + IceTransport::kResolverThreads);
    // A thread per name would take gigabytes of stacks; a few threads and a queue take little.
    EXPECT_LT(pctest::virtualMemoryKb(), memoryBefore + 1024 * 1024) << "address space grew by more than 1 GB";

    pair->connect();
    ASSERT_TRUE(pair->waitFor([&] { return pair->a.connected() && pair->b.connected(); }));
    EXPECT_TRUE(pair->deliver(pair->a, pair->b, Bytes{23, 13}));
    // Only as many look-ups started as there are resolver threads; the other names are still
    // waiting.
    EXPECT_LE(lookups.started(), static_cast<int>(IceTransport::kResolverThreads));

    // Letting go does not wait for the look-ups in flight.
    const auto before = std::chrono::steady_clock::now();
    // Destroying the pair while look-ups are still blocked must return within 10 seconds.
    pair.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Once the resolver answers, its threads end; nothing waiting is looked up after the end.
    lookups.open();
    EXPECT_TRUE(pctest::waitFor([&] { return pctest::threadCount() <= threadsBefore; }))
        << pctest::threadCount() << " threads, " << threadsBefore << " before";
    // Still no more started look-ups after opening: names still queued when the transport ended
    // were dropped.
    EXPECT_LE(lookups.started(), static_cast<int>(IceTransport::kResolverThreads));
}
