/*
 * Sets and lifts the tbf queues behind a held path over a route netlink socket. The constructor
 * opens that socket and two UDP sockets, one bound to each end's device and address, then puts an
 * open-rate tbf at the root of both devices. hold() turns both queues down to a trickle and sends
 * one full-frame filler from each end to the other; release() turns them back to the open rate.
 * Every change goes through setRate, which sends an RTM_NEWQDISC request and waits for the
 * kernel's acknowledgement carrying that request's sequence number. Errors go to failure, or to
 * missing when creation finds no tbf; the destructor releases only when both are empty.
 */
#include "held_path.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvanta::e2e
{
namespace
{

// Far above any jam, with room for a large host block's burst.
constexpr std::uint32_t kOpenBytesPerSecond = 125'000'000;
constexpr std::uint32_t kOpenBurst = 64 * 1024;
// A few bytes a second: what a hold lets through is the filler's leftover.
constexpr std::uint32_t kTrickleBytesPerSecond = 125;
// The tbf limit is in bytes, so a million bytes lets held datagrams queue up during a hold instead
// of being dropped.
constexpr std::uint32_t kQueueLimit = 1'000'000;
// A changed tbf starts with a full bucket, which would let the next ten or so audio packets
// through; a filler of a full Ethernet frame takes all of the bucket but less than the smallest
// datagram (42 bytes on the wire), or, when a packet came first, waits at the head of the queue.
constexpr std::uint32_t kFillerPayload = 1472; // 1514 bytes on the wire
// The bucket holds exactly one 1514-byte filler plus 40 bytes; after the filler leaves, 40 tokens
// remain, fewer than the smallest 42-byte datagram needs.
constexpr std::uint32_t kTrickleBurst = 1514 + 40;

// Appends one rtattr header and payload to the end of the message, padded to RTA_ALIGN. For "tbf"
// with length 4, rta_len is RTA_LENGTH(4) = 8. With length 0 only the header is written, which
// setRate uses to open a nest.
void putAttribute(std::vector<char>& message, unsigned short type, const void* data, std::size_t length)
{
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    const std::size_t at = message.size();
    message.resize(at + RTA_ALIGN(attribute.rta_len));
    std::memcpy(&message[at], &attribute, sizeof attribute);
    if (length > 0)
        std::memcpy(&message[at + RTA_LENGTH(0)], data, length);
}

// Returns -1 and closes the socket if binding to the device or to the address fails.
int boundTo(const std::string& device, const std::string& address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0 ||
        inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

HeldPath::HeldPath(const std::string& leftDevice, const std::string& leftAddress, const std::string& rightDevice,
                   const std::string& rightAddress)
    : devices{leftDevice, rightDevice}
{
    netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    // The 2 s receive timeout makes a missing acknowledgement fail recv instead of blocking
    // forever.
    timeval patience{2, 0};
    if (netlink < 0 || bind(netlink, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0)
    {
        failure = std::string("no netlink socket: ") + std::strerror(errno);
        return;
    }
    ends[0] = boundTo(leftDevice, leftAddress);
    ends[1] = boundTo(rightDevice, rightAddress);
    if (ends[0] < 0 || ends[1] < 0)
    {
        failure = "could not bind the filler's sockets to the wire";
        return;
    }
    // Creation is exclusive and stops at the first device that fails; setRate has already recorded
    // the reason.
    for (const auto& device : devices)
        if (!setRate(device, false, true))
            return;
}

HeldPath::~HeldPath()
{
    // A release is sent only when the constructor finished without error.
    if (failure.empty() && missing.empty())
        release();
    for (const int fd : {netlink, ends[0], ends[1]})
        if (fd >= 0)
            close(fd);
}

bool HeldPath::hold()
{
    for (const auto& device : devices)
        if (!setRate(device, true))
            return false;
    for (int from = 0; from < 2; ++from)
    {
        sockaddr_in to{};
        socklen_t length = sizeof to;
        // Each end sends to the address bound on the other end: from 0 sends to ends[1], and from
        // 1 sends to ends[0].
        if (getsockname(ends[1 - from], reinterpret_cast<sockaddr*>(&to), &length) != 0)
            return false;
        // By now both queues trickle, so this frame either spends the fresh bucket's tokens or
        // waits at the head of the queue.
        const std::vector<char> filler(kFillerPayload, 0);
        if (sendto(ends[from], filler.data(), filler.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) < 0)
        {
            failure = std::string("the filler was not sent: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool HeldPath::release()
{
    bool ok = true;
    for (const auto& device : devices)
        ok = setRate(device, false) && ok;
    return ok;
}

bool HeldPath::setRate(const std::string& device, bool trickle, bool create)
{
    std::vector<char> message(NLMSG_LENGTH(sizeof(tcmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = RTM_NEWQDISC;
    header->nlmsg_flags =
        static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | (create ? NLM_F_CREATE | NLM_F_EXCL : 0));
    // Each request gets a new number, so the acknowledgement loop can skip replies to earlier
    // requests.
    header->nlmsg_seq = ++sequence;
    auto* qdisc = reinterpret_cast<tcmsg*>(NLMSG_DATA(header));
    qdisc->tcm_family = AF_UNSPEC;
    qdisc->tcm_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
    qdisc->tcm_parent = TC_H_ROOT;
    putAttribute(message, TCA_KIND, "tbf", 4);

    tc_tbf_qopt parameters{};
    parameters.rate.rate = trickle ? kTrickleBytesPerSecond : kOpenBytesPerSecond;
    parameters.rate.linklayer = TC_LINKLAYER_ETHERNET;
    parameters.limit = kQueueLimit;
    parameters.buffer = 1; // the kernel takes the burst in bytes below instead
    const std::uint32_t burst = trickle ? kTrickleBurst : kOpenBurst;
    std::vector<char> options;
    putAttribute(options, TCA_TBF_PARMS, &parameters, sizeof parameters);
    putAttribute(options, TCA_TBF_BURST, &burst, sizeof burst);
    // The nest header is written with zero length, the options are appended after it, and then its
    // rta_len is patched to cover them.
    const std::size_t nest = message.size();
    putAttribute(message, TCA_OPTIONS | NLA_F_NESTED, nullptr, 0);
    message.insert(message.end(), options.begin(), options.end());
    reinterpret_cast<rtattr*>(&message[nest])->rta_len = static_cast<unsigned short>(message.size() - nest);
    // The header is cast again here because the resizes above may have moved the vector's storage.
    reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_len = static_cast<std::uint32_t>(message.size());

    // -EIO means no acknowledgement has arrived yet; the loop reads while the result stays at this
    // value.
    int result = -EIO;
    if (send(netlink, message.data(), message.size(), 0) < 0)
        result = -errno;
    // The acknowledgement of this request; anything older is skipped, a few messages at most.
    for (int reads = 0; reads < 8 && result == -EIO; ++reads)
    {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t got = recv(netlink, buffer, sizeof buffer, 0);
        if (got < 0)
        {
            result = -errno;
            break;
        }
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, static_cast<unsigned>(got));
             reply = NLMSG_NEXT(reply, got))
            if (reply->nlmsg_seq == sequence && reply->nlmsg_type == NLMSG_ERROR)
                result = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    }
    if (result == 0)
        return true;
    if (create && (result == -ENOENT || result == -EOPNOTSUPP))
        missing = "this kernel has no tbf queue (sch_tbf) to hold the path's datagrams back";
    else
        failure = "tbf on " + device + ": " + std::strerror(-result);
    return false;
}

} // namespace quorvanta::e2e
