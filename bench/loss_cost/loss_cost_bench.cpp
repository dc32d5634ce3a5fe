// What a lost packet costs the receiver. Two pairs of stand-alone applications on a private dummy
// JACK server (128 frames), one pair on "Native RTP", one on "Data Channel — UDP", each pair's
// links on a veth wire of its own in a network namespace of the bench's own, the signalling on
// loopback. An nftables rule on the receiving end of each wire drops the sender's datagrams at
// random (numgen), audio-sized ones only, counting those it drops and all it saw; a tone played into both senders at
// once is recorded at both receivers.
//
// The audio lost is what of the settled tone is more than 3 dB off its level, measured on the
// tone's envelope over one period of it, so a drop-out, a splice's fade and a refill all count;
// the figure is that share of the tone against the share of packets the wire dropped (1: a lost
// packet costs its own length once). A take without loss first gives what this machine's own
// lost cycles cost, printed beside the rows. Stretches: the separate drop-outs, per lost packet.
// Phase moves: the tone's phase, looked at every 10 ms where its level is steady, moved: a splice
// or a refill shifts the timeline, a packet played in its place keeps it.
//
//   bench_loss_cost [--runs N] [--seconds S] [--loss PERCENT]...
//
// Without --loss, 1 and 3 %. Needs root (network namespaces, nftables). Everything it starts
// ends with it: its children are told to stop when it dies, and its namespace, with the rules in
// it, has no name and goes with its last process.

#include "e2e_session.h"
#include "peer/transport_vocabulary.h"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace e2e = quorvanta::e2e;
namespace probe = quorvanta::probe;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -12.0;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string capture(const std::string& command)
{
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// One pair's wire: sender's end, receiver's end.
struct Path
{
    const char* transport;
    const char* label;
    const char* sendDevice;
    const char* sendAddress;
    const char* receiveDevice;
    const char* receiveAddress;
    const char* tag; // the counters' prefix
    // The least IP length of a datagram carrying audio: the receiver's reports (RTCP, SCTP's
    // acknowledgements of the other way's audio) and ICE's checks are smaller, and go untouched.
    int audioBytes;
};

const Path kPaths[] = {
    {quorvanta::kTransportNativeRtp, "Native RTP", "qv0", "10.77.0.1", "qv1", "10.77.0.2", "rtp", 200},
    {quorvanta::kTransportUdp, "Data Channel - UDP", "qv2", "10.77.1.1", "qv3", "10.77.1.2", "dc", 120},
};

bool layWires()
{
    bool ok = sh("ip link set lo up") == 0;
    for (const auto& p : kPaths)
        ok = ok && sh(std::string("ip link add ") + p.sendDevice + " type veth peer name " + p.receiveDevice) == 0 &&
             sh(std::string("ip addr add ") + p.sendAddress + "/24 dev " + p.sendDevice) == 0 &&
             sh(std::string("ip addr add ") + p.receiveAddress + "/24 dev " + p.receiveDevice) == 0 &&
             sh(std::string("ip link set ") + p.sendDevice + " up") == 0 &&
             sh(std::string("ip link set ") + p.receiveDevice + " up") == 0;
    // A datagram from one local address to another arrives from outside here: let it in.
    std::string devices = "all default";
    for (const auto& p : kPaths)
        devices += std::string(" ") + p.sendDevice + " " + p.receiveDevice;
    std::string name;
    for (std::size_t at = 0; ok && at <= devices.size(); ++at)
    {
        if (at < devices.size() && devices[at] != ' ')
        {
            name += devices[at];
            continue;
        }
        ok = sh("sysctl -qw net.ipv4.conf." + name + ".accept_local=1 net.ipv4.conf." + name + ".rp_filter=0") == 0;
        name.clear();
    }
    return ok;
}

// The rules afresh, with fresh counters: what each sender sends its receiver, dropped at random
// by percent (0: only counted). Only the direction measured loses anything.
bool setLoss(int percent)
{
    sh("nft delete table inet qvloss");
    std::string rules = "table inet qvloss {\n";
    for (const auto& p : kPaths)
        rules += std::string("  counter ") + p.tag + "_all {}\n  counter " + p.tag + "_drop {}\n  counter " + p.tag +
                 "_small {}\n";
    rules += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
    for (const auto& p : kPaths)
    {
        const std::string from =
            std::string("iifname \"") + p.receiveDevice + "\" ip saddr " + p.sendAddress + " meta l4proto udp";
        rules += "    " + from + " ip length < " + std::to_string(p.audioBytes) + " counter name \"" + p.tag +
                 "_small\"\n";
        const std::string match = from + " ip length >= " + std::to_string(p.audioBytes);
        rules += "    " + match + " counter name \"" + p.tag + "_all\"\n";
        if (percent > 0)
            rules += "    " + match + " numgen random mod 100 < " + std::to_string(percent) + " counter name \"" +
                     p.tag + "_drop\" drop\n";
    }
    rules += "  }\n}\n";
    std::FILE* pipe = popen("nft -f - >/dev/null 2>&1", "w");
    if (pipe == nullptr)
        return false;
    std::fputs(rules.c_str(), pipe);
    return pclose(pipe) == 0;
}

struct Counted
{
    double packets = 0;
    double bytes = 0;
    double dropped = 0;
    double small = 0; // datagrams too small to carry audio, never dropped
};

bool readCounters(Counted (&out)[2])
{
    const std::string text = capture("nft -j list counters table inet qvloss 2>/dev/null");
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.contains("nftables"))
        return false;
    for (const auto& item : document["nftables"])
    {
        if (!item.contains("counter"))
            continue;
        const auto& c = item["counter"];
        const std::string name = c.value("name", "");
        for (std::size_t i = 0; i < 2; ++i)
        {
            const std::string tag = kPaths[i].tag;
            if (name == tag + "_all")
            {
                out[i].packets = c.value("packets", 0.0);
                out[i].bytes = c.value("bytes", 0.0);
            }
            else if (name == tag + "_drop")
                out[i].dropped = c.value("packets", 0.0);
            else if (name == tag + "_small")
                out[i].small = c.value("packets", 0.0);
        }
    }
    return true;
}

// What of the settled tone was off its level: frames, and separate stretches (off frames less
// than 5 ms apart are one).
struct Lost
{
    std::size_t frames = 0;
    std::size_t window = 0;
    int stretches = 0;
    // Times the tone's phase moved between two looks 10 ms apart: a splice or a refill moves the
    // timeline (2.5 ms is half a period of the tone), a packet played in its place does not.
    int phaseMoves = 0;
};

Lost lostAudio(const std::vector<float>& heard, std::int64_t lag, double rate, double seconds)
{
    Lost lost;
    const auto period = static_cast<std::size_t>(std::lround(rate / kToneHz));
    const std::size_t begin = static_cast<std::size_t>(std::max<std::int64_t>(lag, 0)) +
                              static_cast<std::size_t>(0.5 * rate);
    const std::size_t end = std::min(heard.size(), static_cast<std::size_t>(std::max<std::int64_t>(lag, 0)) +
                                                       static_cast<std::size_t>((seconds - 0.3) * rate));
    if (end <= begin + period)
        return lost;
    const double expected = probe::dbfsToAmplitude(kToneDbfs);
    const double low = expected * std::pow(10.0, -3.0 / 20.0);
    const double high = expected * std::pow(10.0, 3.0 / 20.0);
    const double w = 2.0 * M_PI * kToneHz / rate;
    // The envelope over one period, centred: a sliding sum of the tone's two quadratures.
    double re = 0.0;
    double im = 0.0;
    auto term = [&](std::size_t i, double& c, double& s)
    {
        c = heard[i] * std::cos(w * static_cast<double>(i));
        s = -heard[i] * std::sin(w * static_cast<double>(i));
    };
    const std::size_t half = period / 2;
    for (std::size_t i = begin - half; i < begin - half + period; ++i)
    {
        double c = 0, s = 0;
        term(i, c, s);
        re += c;
        im += s;
    }
    const std::size_t gap = static_cast<std::size_t>(0.005 * rate);
    std::size_t lastOff = 0;
    bool anyOff = false;
    const std::size_t look = static_cast<std::size_t>(0.01 * rate);
    const double steady = expected * std::pow(10.0, -1.0 / 20.0);
    double lastPhase = 0.0;
    bool havePhase = false;
    for (std::size_t at = begin; at < end && at - half + period < heard.size(); ++at)
    {
        const double magnitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(period);
        if ((at - begin) % look == 0 && magnitude > steady && magnitude < expected / steady * expected)
        {
            const double phase = std::atan2(im, re);
            if (havePhase && std::abs(std::remainder(phase - lastPhase, 2.0 * M_PI)) > 0.35)
                ++lost.phaseMoves;
            lastPhase = phase;
            havePhase = true;
        }
        if (magnitude < low || magnitude > high)
        {
            ++lost.frames;
            if (!anyOff || at - lastOff > gap)
                ++lost.stretches;
            anyOff = true;
            lastOff = at;
        }
        double c = 0, s = 0;
        term(at - half, c, s);
        re -= c;
        im -= s;
        term(at - half + period, c, s);
        re += c;
        im += s;
    }
    lost.window = end - begin;
    return lost;
}

struct Row
{
    int loss = 0;
    int run = 0;
    Counted counted;
    Lost lost;
    double seconds = 0; // the counters' window
    double rate = 48000.0;
    std::uint32_t xruns = 0;
    bool ok = false;
};

void print(const Row& row, const Path& path, const Row* control)
{
    const double dropShare = row.counted.packets > 0 ? row.counted.dropped / row.counted.packets : 0.0;
    const double lostShare = row.lost.window > 0 ? static_cast<double>(row.lost.frames) / row.lost.window : 0.0;
    const double packetMs = row.counted.packets > 0 ? 1000.0 * row.seconds / row.counted.packets : 0.0;
    const double bytes = row.counted.packets > 0 ? row.counted.bytes / row.counted.packets : 0.0;
    double controlShare = 0.0;
    if (control != nullptr && control->lost.window > 0)
        controlShare = static_cast<double>(control->lost.frames) / control->lost.window;
    // The dropped packets whose audio fell in the settled window.
    const double inWindow = row.counted.dropped * static_cast<double>(row.lost.window) / (row.seconds * row.rate);
    const double lostMs = 1000.0 * static_cast<double>(row.lost.frames) / row.rate;
    std::printf("| %-18s | %2d %% | %d | %5.0f of %5.0f (%.2f %%), %4.0f small | %5.2f ms, %4.0f B | %7.1f ms (%.2f %%), "
                "%4.1f ms each | %.2f | %.2f | %.2f | %3d (%.2f) | %u |\n",
                path.label, row.loss, row.run, row.counted.dropped, row.counted.packets, 100.0 * dropShare,
                row.counted.small, packetMs, bytes, lostMs, 100.0 * lostShare,
                row.lost.stretches > 0 ? lostMs / row.lost.stretches : 0.0,
                dropShare > 0 ? lostShare / dropShare : 0.0,
                dropShare > 0 ? (lostShare - controlShare) / dropShare : 0.0,
                inWindow > 0 ? row.lost.stretches / inWindow : 0.0, row.lost.phaseMoves,
                inWindow > 0 ? row.lost.phaseMoves / inWindow : 0.0,
                row.xruns);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    int runs = 3;
    double seconds = 30.0;
    std::vector<int> losses;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(5.0, std::atof(argv[++i]));
        else if (arg == "--loss" && i + 1 < argc)
            losses.push_back(std::clamp(std::atoi(argv[++i]), 1, 50));
        else
        {
            std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--loss PERCENT]...\n", argv[0]);
            return 2;
        }
    }
    if (losses.empty())
        losses = {1, 3};
    if (geteuid() != 0 || sh("command -v nft") != 0 || sh("command -v ip") != 0)
    {
        std::fprintf(stderr, "needs root, nft and ip\n");
        return 1;
    }
    // A namespace with no name, before any thread: it goes when this process and its children do.
    if (unshare(CLONE_NEWNET) != 0 || !layWires() || !setLoss(0))
    {
        std::fprintf(stderr, "could not lay the wires or the rules in a namespace of the bench's own\n");
        return 1;
    }
    // Bounded: the link's setup, the takes and their teardown, whatever happens.
    alarm(static_cast<unsigned>(240 + (1 + runs * losses.size()) * (seconds + 30)));

    e2e::Session session({true, 1, 4});
    if (!session.unavailable().empty() || !session.error().empty())
    {
        std::fprintf(stderr, "session: %s%s\n", session.unavailable().c_str(), session.error().c_str());
        return 1;
    }
    std::vector<e2e::AppInstance*> senders;
    std::vector<e2e::AppInstance*> receivers;
    for (const auto& p : kPaths)
    {
        for (int end = 0; end < 2; ++end)
        {
            e2e::InstanceOptions options;
            options.room = std::string("loss-") + p.tag;
            options.displayName = end == 0 ? "A" : "B";
            options.transport = p.transport;
            options.bindAddress = end == 0 ? p.sendAddress : p.receiveAddress;
            options.savedState = "<QUORVANTA room=\"" + options.room + "\" name=\"" + options.displayName +
                                 "\" passThrough=\"0\"/>";
            e2e::AppInstance* app = session.startInstance(options);
            if (app == nullptr)
            {
                std::fprintf(stderr, "could not start %s %s: %s\n", p.label, options.displayName.c_str(),
                             session.error().c_str());
                return 1;
            }
            (end == 0 ? senders : receivers).push_back(app);
        }
    }
    for (std::size_t i = 0; i < senders.size(); ++i)
        if (!session.waitUntilHeard(*senders[i], 1, *receivers[i], 1, 90s))
        {
            std::fprintf(stderr, "%s: the receiver never heard the sender\n", kPaths[i].label);
            return 1;
        }

    const double rate = session.sampleRate(0);
    const auto tone = probe::makeTone(rate, kToneHz, kToneDbfs, static_cast<std::size_t>(seconds * rate));
    std::vector<std::string> destinations;
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < senders.size(); ++i)
    {
        destinations.push_back(senders[i]->inputPort(1));
        sources.push_back(receivers[i]->outputPort(1));
    }
    auto take = [&](int loss, int run, Row (&rows)[2])
    {
        for (auto& r : rows)
        {
            r = Row();
            r.loss = loss;
            r.run = run;
        }
        if (!setLoss(loss))
            return false;
        const auto from = Clock::now();
        const auto played = session.play(tone, destinations, sources, static_cast<std::size_t>(0.5 * rate));
        const double window = std::chrono::duration<double>(Clock::now() - from).count();
        Counted counted[2];
        const bool read = readCounters(counted);
        setLoss(0);
        if (!played.ok || !read || played.sources.size() != 2)
            return false;
        for (std::size_t i = 0; i < 2; ++i)
        {
            rows[i].counted = counted[i];
            rows[i].seconds = window;
            rows[i].xruns = played.xruns;
            rows[i].rate = rate;
            const auto& heard = played.sources[i];
            rows[i].lost = lostAudio(heard.samples, heard.measurement.lag.frames, rate, seconds);
            rows[i].ok = heard.measurement.tone.valid;
        }
        return true;
    };

    std::printf("%.0f s of %.0f Hz at %.0f dBFS, %.0f Hz, 128 frames; lost audio: the settled tone's envelope "
                "over one period more than 3 dB off.\n",
                seconds, kToneHz, kToneDbfs, rate);
    std::printf("ratio: share of the tone lost / share of packets dropped; less control: the loss-free take's "
                "share taken off first; stretches: separate drop-outs per lost packet in the window; phase moves: the tone's timeline moved (a splice "
                "or a refill).\n\n");
    std::printf("| transport | loss | run | dropped of sent (A->B) | per packet (gap, size) | audio lost | ratio | "
                "less control | stretches/lost | phase moves (/lost) | xruns |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    Row control[2];
    if (!take(0, 0, control))
    {
        std::fprintf(stderr, "the loss-free take failed: %s\n", session.error().c_str());
        return 1;
    }
    for (std::size_t i = 0; i < 2; ++i)
        print(control[i], kPaths[i], nullptr);
    for (const int loss : losses)
        for (int run = 1; run <= runs; ++run)
        {
            Row rows[2];
            if (!take(loss, run, rows))
            {
                std::fprintf(stderr, "take %d %% run %d failed: %s\n", loss, run, session.error().c_str());
                return 1;
            }
            for (std::size_t i = 0; i < 2; ++i)
                print(rows[i], kPaths[i], &control[i]);
        }
    alarm(0);
    return 0;
}
