// Capture-to-output latency through a room: clicks played into A's input port, heard at B's
// output port, two stand-alone applications on a private dummy JACK server (128 frames)
// and the local signalling server. Every run also times JACK's own port-to-port path (the
// probe's reference output wired to its reference input) in the same cycles, so the figure
// beyond JACK is the application's and the network's share.
//
// In the same run, the browser's own path: clicks through two peer connections on loopback in
// headless Chromium (browser_loop.html, in a network namespace of the bench's own), less the
// page's own media-stream loop, printed beside each row as a ratio.
//
// The track and "Data Channel — UDP" are measured again with both hosts at 44.1 kHz, and with A's
// host at larger blocks (1024 frames unless --sender-block says otherwise): A then runs on a dummy
// JACK server of its own, and the two servers' runs are lined up on the monotonic clock they share
// (such rows have no JACK loop of their own to show). Every row
// shows beside the measured figures the arrival latency that B's alignment reports for A, that
// figure less A's announced input latency (which the probe cannot see) against the measured
// median, and B's jitter buffer for A (its mean fill, sampled every 100 ms during the clicks,
// against its target, and the splices it made meanwhile).
//
// With --hiccup MS, the track and "Data Channel — UDP" are measured once more after hiccups, each
// application on a server of its own at 128 frames: A's server stopped for MS (SIGSTOP, SIGCONT),
// 5 s later B's, and the clicks 3 s after that: the fill and latency a lone hiccup leaves.
//
//   bench_session_latency [--clicks N] [--period-ms MS] [--transport NAME]... [--quality Q]...
//                         [--sender-block N]... [--hiccup MS] [--no-browser]
//
// Without --transport every transport is measured; without --quality "high" and "lossless".

#include "e2e_session.h"
#include "peer/transport_vocabulary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace e2e = quorvanta::e2e;
namespace probe = quorvanta::probe;

const std::string kGoalTransport = quorvanta::kTransportUdp;
// B's host block, and A's unless a row says otherwise.
constexpr int kBlock = 128;

// Frame, codec look-ahead and the default buffer, plus 1 ms, all beyond JACK's own latency.
constexpr double kGoalBeyondJackMs = 2.5 + 2.5 + 10.0 + 1.0;
// What the alignment reports, less the sender's input latency, against what the clicks take.
constexpr double kGoalAlignmentMs = 1.0;

struct Figures
{
    std::size_t count = 0;
    double medianMs = 0.0;
    double meanMs = 0.0;
    double p99Ms = 0.0;
    double minMs = 0.0;
    double maxMs = 0.0;
};

Figures figuresOf(std::vector<std::int64_t> lags, double rate)
{
    Figures f;
    f.count = lags.size();
    if (lags.empty())
        return f;
    std::sort(lags.begin(), lags.end());
    const auto ms = [rate](double frames) { return 1000.0 * frames / rate; };
    f.medianMs = ms(probe::median(lags));
    double sum = 0.0;
    for (const auto lag : lags)
        sum += static_cast<double>(lag);
    f.meanMs = ms(sum / static_cast<double>(lags.size()));
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(lags.size())));
    f.p99Ms = ms(static_cast<double>(lags[std::max<std::size_t>(rank, 1) - 1]));
    f.minMs = ms(static_cast<double>(lags.front()));
    f.maxMs = ms(static_cast<double>(lags.back()));
    return f;
}

// B's buffer figures for the member named `member`, from the trace lines of its output.
struct FillTraceLine
{
    double fillMs = 0.0;
    double targetMs = 0.0;
    int splices = 0;
    double arrivalMs = 0.0;
    double inputMs = 0.0;
    double waitMs = -1.0; // B's measured wait of A's packets in the ring; -1 before the first
};

std::vector<FillTraceLine> fillTraceOf(const std::string& output, std::size_t from, const std::string& member)
{
    std::vector<FillTraceLine> lines;
    const std::string key = " " + member + " fill=";
    for (auto at = output.find("fill-trace ", from); at != std::string::npos; at = output.find("fill-trace ", at + 1))
    {
        const auto end = output.find('\n', at);
        if (end == std::string::npos)
            break;
        const std::string line = output.substr(at, end - at);
        const auto named = line.find(key);
        if (named == std::string::npos)
            continue;
        FillTraceLine t;
        if (std::sscanf(line.c_str() + named + key.size(),
                        "%lf target=%lf splices=%d trimmed=%*d underruns=%*d "
                        "arrival=%lf input=%lf wait=%lf",
                        &t.fillMs, &t.targetMs, &t.splices, &t.arrivalMs, &t.inputMs, &t.waitMs) >= 5)
            lines.push_back(t);
    }
    return lines;
}

struct Row
{
    std::string transport;
    std::string quality;
    double rate = 48000.0;       // both applications' host rate
    int senderBlock = 128;       // A's host block; B's is 128
    bool across = false;         // A on a JACK server of its own
    int hiccupMs = 0;            // A's and then B's server stopped that long before the clicks
    double reportedMs = -1.0;    // B's alignment report: A's arrival latency
    double heldArrivalMs = -1.0; // the arrival latency B's alignment held while the clicks played (mean)
    double meanWaitMs = -1.0;    // B's measured wait of A's packets in the ring, while the clicks played
    double inputMs = -1.0;       // A's input latency as B has it from A's announcement
    // B's ring for A during the clicks, sampled every 100 ms.
    std::size_t fillSamples = 0;
    double meanFillMs = 0.0;
    double targetMs = 0.0;
    int splices = 0; // made while the clicks played
    std::string failure; // empty: measured
    std::size_t played = 0;
    std::size_t missing = 0;
    std::uint32_t xruns = 0;
    Figures room;
    Figures jack;
};

Row measureCase(const std::string& transport, const std::string& quality, double rate, std::size_t clicks,
                double periodMs, int senderBlock = kBlock, bool forceAcross = false, int hiccupMs = 0)
{
    Row row;
    row.transport = transport + (hiccupMs > 0 ? ", hiccups " + std::to_string(hiccupMs) + " ms" : std::string());
    row.hiccupMs = hiccupMs;
    row.quality = quality;
    row.rate = rate;
    row.senderBlock = senderBlock;
    const bool across = senderBlock != kBlock || forceAcross;
    row.across = across;
    e2e::Session::Options sessionOptions;
    sessionOptions.probeOutputs = 1;
    sessionOptions.probeInputs = 1;
    sessionOptions.sampleRate = rate;
    if (across)
    {
        sessionOptions.secondRate = rate;
        sessionOptions.secondFramesPerPeriod = senderBlock;
    }
    e2e::Session session(sessionOptions);
    if (!session.error().empty())
    {
        row.failure = session.error();
        return row;
    }
    e2e::InstanceOptions options;
    options.room = "bench";
    options.transport = transport;
    options.audioQuality = quality;
    options.displayName = "A";
    options.onSecondServer = across;
    auto* a = session.startInstance(options);
    options.onSecondServer = false;
    options.displayName = "B";
    options.fillTrace = true;
    auto* b = a != nullptr ? session.startInstance(options) : nullptr;
    if (b == nullptr)
    {
        row.failure = "an instance did not start: " + session.error();
        return row;
    }
    if (!session.waitUntilHeard(*a, 1, *b, 1, 60s))
    {
        row.failure = "B never heard A";
        return row;
    }
    // Let the receive side's buffer settle on its target after the first audio.
    std::this_thread::sleep_for(2s);
    if (hiccupMs > 0)
    {
        std::this_thread::sleep_for(4s);
        const std::chrono::milliseconds pause(hiccupMs);
        if (!e2e::stopFor(session.jackServerPid(a->server()), pause))
        {
            row.failure = "A's server could not be stopped";
            return row;
        }
        std::this_thread::sleep_for(5s);
        if (!e2e::stopFor(session.jackServerPid(b->server()), pause))
        {
            row.failure = "B's server could not be stopped";
            return row;
        }
        std::this_thread::sleep_for(3s);
    }

    const auto periodFrames = static_cast<std::size_t>(periodMs * rate / 1000.0);
    const auto signal = probe::makeClicks(rate, -3.0, clicks * periodFrames, periodFrames / 2, periodFrames);
    const auto traceFrom = b->output().size();
    auto played = across ? session.playAcross(a->server(), signal, {a->inputPort(1)}, b->server(), {b->outputPort(1)},
                                              periodFrames)
                         : session.play(signal, {a->inputPort(1)}, {b->outputPort(1)}, periodFrames);
    const auto trace = fillTraceOf(b->output(), traceFrom, "A");
    if (!played.ok || played.sources.empty())
    {
        row.failure = "the probe run failed: " + session.error();
        return row;
    }
    row.played = signal.clickFrames.size();
    row.xruns = played.xruns;

    // Across two servers, the recording as it lines up with the signal on the clock they share.
    const auto& heard = across ? played.sources.front().onPlayedTimeline : played.sources.front().samples;
    const auto matched = e2e::clickArrivals(signal, heard, static_cast<std::int64_t>(periodFrames) - 1);
    row.missing = matched.missing;
    row.room = figuresOf(matched.lags, rate);
    row.jack = figuresOf(played.jack.measurement.clicks.lags, rate);
    row.reportedMs = e2e::reportedArrivalMs(b->log(), "A");
    row.fillSamples = trace.size();
    if (!trace.empty())
    {
        double sum = 0.0;
        double arrival = 0.0;
        double wait = 0.0;
        std::size_t waits = 0;
        for (const auto& t : trace)
        {
            sum += t.fillMs;
            arrival += t.arrivalMs;
            if (t.waitMs >= 0.0)
            {
                wait += t.waitMs;
                ++waits;
            }
        }
        row.meanFillMs = sum / static_cast<double>(trace.size());
        row.heldArrivalMs = arrival / static_cast<double>(trace.size());
        row.meanWaitMs = waits > 0 ? wait / static_cast<double>(waits) : -1.0;
        row.targetMs = trace.back().targetMs;
        row.inputMs = trace.back().inputMs;
        row.splices = trace.back().splices - trace.front().splices;
    }
    return row;
}

struct Browser
{
    std::string failure; // empty: measured
    std::size_t played = 0;
    Figures graph;       // the page's own loop through a media stream
    Figures rtc;         // the same loop through two peer connections
    double pathMs() const { return rtc.medianMs - graph.medianMs; }
};

Browser measureBrowser(std::size_t clicks)
{
    Browser browser;
    // The browser's jitter buffer reaches 100 ms on this path, so its clicks are further apart.
    const std::string command = "unshare -rn sh -c 'ip link set lo up && exec node " +
                                e2e::sourcePath("bench/session_latency/browser_latency.js") + " --clicks " +
                                std::to_string(clicks) + " --period-ms 250' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        browser.failure = "cannot start the browser";
        return browser;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    if (status != 0 || parsed.is_discarded() || !parsed.is_object())
    {
        browser.failure = "the browser run failed (unshare, node, chromium, tests/browser's npm packages?)";
        return browser;
    }
    const auto lagsOf = [](const nlohmann::json& part) {
        std::vector<std::int64_t> lags;
        if (part.is_object() && part.contains("lags") && part["lags"].is_array())
            for (const auto& lag : part["lags"])
                if (lag.is_number_integer())
                    lags.push_back(lag.get<std::int64_t>());
        return lags;
    };
    browser.played = clicks;
    browser.graph = figuresOf(lagsOf(parsed.value("graph", nlohmann::json())), 48000.0);
    browser.rtc = figuresOf(lagsOf(parsed.value("rtc", nlohmann::json())), 48000.0);
    if (browser.graph.count == 0 || browser.rtc.count == 0)
        browser.failure = "no click came round the browser's loops";
    return browser;
}

// Left-aligned in width columns; the transport names hold a multi-byte dash.
std::string padded(const std::string& text, std::size_t width)
{
    std::size_t shown = 0;
    for (const unsigned char c : text)
        shown += (c & 0xC0) != 0x80 ? 1 : 0;
    return text + std::string(shown < width ? width - shown : 0, ' ');
}

void printRow(const Row& row, const Browser& browser)
{
    if (!row.failure.empty())
    {
        std::printf("| %s | %-8s | %5.0f | %5d | %s |\n", padded(row.transport, 30).c_str(), row.quality.c_str(),
                    row.rate, row.senderBlock, row.failure.c_str());
        std::fflush(stdout);
        return;
    }
    const double beyond = row.room.medianMs - row.jack.medianMs;
    const bool browserMeasured = browser.failure.empty() && beyond > 0.0;
    const double ratio = browserMeasured ? browser.pathMs() / beyond : 0.0;
    std::string goal = "-";
    if (row.transport == kGoalTransport && row.quality == "high" && row.rate == 48000.0 && !row.across)
    {
        goal = beyond <= kGoalBeyondJackMs ? "<= 16 ms met" : "<= 16 ms MISSED";
        if (browserMeasured)
            goal += ratio >= 3.0 ? ", >= 3x met" : ", >= 3x MISSED";
    }
    char ratioText[32] = "n/a";
    if (browserMeasured)
        std::snprintf(ratioText, sizeof ratioText, "%.1fx", ratio);
    std::printf(
        "| %s | %-8s | %5.0f | %5d | %4zu/%-4zu | %6.2f | %6.2f | %6.2f..%-6.2f | %5.2f | %6.2f | %8.2f | %4u | "
        "%6s | %s |\n",
        padded(row.transport, 30).c_str(), row.quality.c_str(), row.rate, row.senderBlock, row.room.count, row.played,
        row.room.medianMs, row.room.p99Ms, row.room.minMs, row.room.maxMs, row.jack.medianMs, beyond, row.reportedMs,
        row.xruns, ratioText, goal.c_str());
    std::fflush(stdout);
}

// A packet of the track (20 ms at 48 kHz), or a data-channel frame (120 host samples).
double frameMs(const Row& row)
{
    return row.transport == quorvanta::kTransportNativeRtp ? 20.0 : 1000.0 * 120.0 / row.rate;
}

void printAlignmentRow(const Row& row)
{
    if (!row.failure.empty())
    {
        std::printf("| %s | %-8s | %5.0f | %5d | %s |\n", padded(row.transport, 30).c_str(), row.quality.c_str(),
                    row.rate, row.senderBlock, row.failure.c_str());
        std::fflush(stdout);
        return;
    }
    const bool traced = row.fillSamples > 0 && row.heldArrivalMs >= 0.0;
    // The figure the alignment held while the clicks played, beside their median.
    const double reported = row.heldArrivalMs - row.inputMs;
    const double difference = reported - row.room.medianMs;
    std::string goal = "-";
    // Across two servers the line-up has a bias of its own (a row at 128 shows it): no goal there.
    if (traced && !row.across &&
        (row.transport == quorvanta::kTransportNativeRtp || row.transport == quorvanta::kTransportUdp))
    {
        goal = std::abs(difference) <= kGoalAlignmentMs ? "|diff| <= 1 ms met" : "|diff| <= 1 ms MISSED";
        goal += std::abs(row.meanFillMs - row.targetMs) <= frameMs(row) ? ", fill met" : ", fill MISSED";
    }
    if (!traced)
        std::printf("| %s | %-8s | %5.0f | %5d | %8s | %6s | %6.2f | %6.2f | %6s | %-15s | %6s | %7s | %s |\n",
                    padded(row.transport, 30).c_str(), row.quality.c_str(), row.rate, row.senderBlock, "n/a", "n/a",
                    row.room.medianMs, row.room.meanMs, "n/a", "no trace", "n/a", "n/a", goal.c_str());
    else
        std::printf("| %s | %-8s | %5.0f | %5d | %8.2f | %6.2f | %6.2f | %6.2f | %+6.2f | %6.2f / %-6.2f | %6.2f | %7d "
                    "| %s |\n",
                    padded(row.transport, 30).c_str(), row.quality.c_str(), row.rate, row.senderBlock,
                    row.heldArrivalMs, reported, row.room.medianMs, row.room.meanMs, difference, row.meanFillMs,
                    row.targetMs, row.meanWaitMs, row.splices, goal.c_str());
    std::fflush(stdout);
}

void printHeader()
{
    std::printf("| %-30s | %-8s | %-5s | %-5s | %-9s | %-6s | %-6s | %-14s | %-5s | %-6s | %-8s | %-4s | %-6s | %s |\n",
                "transport", "quality", "Hz", "A blk", "heard", "median", "p99", "min..max", "JACK", "beyond",
                "reported", "xrun", "vs web", "goal (UDP, high, 48 kHz)");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(),
                std::string(10, '-').c_str(), std::string(7, '-').c_str(), std::string(7, '-').c_str(),
                std::string(11, '-').c_str(), std::string(8, '-').c_str(), std::string(8, '-').c_str(),
                std::string(16, '-').c_str(), std::string(7, '-').c_str(), std::string(8, '-').c_str(),
                std::string(10, '-').c_str(), std::string(6, '-').c_str(), std::string(8, '-').c_str(),
                std::string(26, '-').c_str());
    std::fflush(stdout);
}

void printAlignmentHeader()
{
    std::printf("| %-30s | %-8s | %-5s | %-5s | %-8s | %-6s | %-6s | %-6s | %-6s | %-15s | %-6s | %-7s | %s |\n",
                "transport", "quality", "Hz", "A blk", "held", "rep-in", "median", "mean", "diff", "fill / target",
                "wait", "splices", "goal (UDP and track, 48 and 44.1 kHz)");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(),
                std::string(10, '-').c_str(), std::string(7, '-').c_str(), std::string(7, '-').c_str(),
                std::string(10, '-').c_str(), std::string(8, '-').c_str(), std::string(8, '-').c_str(),
                std::string(8, '-').c_str(), std::string(8, '-').c_str(), std::string(17, '-').c_str(),
                std::string(8, '-').c_str(), std::string(9, '-').c_str(), std::string(38, '-').c_str());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: bench_session_latency [--clicks N] [--period-ms MS] [--transport NAME]... "
                         "[--quality Q]... [--sender-block N]... [--no-browser]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t clicks = 200;
    double periodMs = 100.0;
    std::vector<std::string> transports;
    std::vector<std::string> qualities;
    std::vector<int> senderBlocks;
    int hiccupMs = 0;
    bool withBrowser = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--no-browser")
        {
            withBrowser = false;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--clicks")
            clicks = static_cast<std::size_t>(std::max(1L, std::atol(value.c_str())));
        else if (arg == "--period-ms")
            periodMs = std::max(10.0, std::atof(value.c_str()));
        else if (arg == "--transport")
            transports.push_back(value);
        else if (arg == "--quality")
            qualities.push_back(value);
        else if (arg == "--sender-block")
            senderBlocks.push_back(std::clamp(std::atoi(value.c_str()), 16, 8192));
        else if (arg == "--hiccup")
            hiccupMs = std::clamp(std::atoi(value.c_str()), 1, 1000);
        else
            return usage();
    }
    if (transports.empty())
        transports = quorvanta::supportedTransports();
    if (qualities.empty())
        qualities = {"high", "lossless"};
    if (senderBlocks.empty())
        senderBlocks = {1024};

    // A click's arrival is looked for within one period, so the period bounds what can be seen.
    std::printf("session latency: A's input port to B's output port, %zu clicks per case every %.0f ms, "
                "both at 48 kHz (and 44.1 kHz for the track and UDP) / 128 frames, default jitter buffer; "
                "times in ms\n",
                clicks, periodMs);
    std::vector<Row> rows;
    for (const auto& quality : qualities)
        for (const auto& transport : transports)
        {
            rows.push_back(measureCase(transport, quality, 48000.0, clicks, periodMs));
            std::fprintf(stderr, "measured %s / %s\n", transport.c_str(), quality.c_str());
        }
    // Hosts at 44.1 kHz: the track converts to and from 48 kHz, a data channel carries host samples.
    for (const auto& quality : qualities)
        for (const auto& transport : transports)
            if (transport == quorvanta::kTransportNativeRtp || transport == quorvanta::kTransportUdp)
            {
                rows.push_back(measureCase(transport, quality, 44100.0, clicks, periodMs));
                std::fprintf(stderr, "measured %s / %s at 44.1 kHz\n", transport.c_str(), quality.c_str());
            }
    // A's host at larger blocks on a server of its own, B's at 128: A's packets arrive in bursts,
    // one per block. A row at 128 on two servers checks the line-up against the row on one.
    for (const int block : senderBlocks)
        for (const auto& transport : transports)
            if (transport == quorvanta::kTransportNativeRtp || transport == quorvanta::kTransportUdp)
            {
                rows.push_back(measureCase(transport, qualities.front(), 48000.0, clicks, periodMs, block, true));
                std::fprintf(stderr, "measured %s / %s with A at %d frames\n", transport.c_str(),
                             qualities.front().c_str(), block);
            }

    // After a hiccup of each host, each application on a server of its own.
    if (hiccupMs > 0)
        for (const auto& transport : transports)
            if (transport == quorvanta::kTransportNativeRtp || transport == quorvanta::kTransportUdp)
            {
                rows.push_back(
                    measureCase(transport, qualities.front(), 48000.0, clicks, periodMs, kBlock, true, hiccupMs));
                std::fprintf(stderr, "measured %s / %s after hiccups of %d ms\n", transport.c_str(),
                             qualities.front().c_str(), hiccupMs);
            }

    Browser browser;
    browser.failure = "not measured (--no-browser)";
    if (withBrowser)
    {
        browser = measureBrowser(clicks);
        std::fprintf(stderr, "measured the browser's path\n");
    }

    std::printf("\n");
    printHeader();
    for (const auto& row : rows)
        printRow(row, browser);
    std::printf("\nHz: both applications' host rate; A blk: A's host block (B's is 128; the rows after the 44.1 kHz "
                "ones put A on a JACK server of its own, lined up with B's on the clock they share, and show 0 for "
                "JACK; their line-up has a bias of a few ms of its own, which a row at --sender-block 128 shows); "
                "heard: clicks that arrived within one period; JACK: the "
                "probe's own loopback in the same run (median); beyond: median minus JACK; reported: A's arrival "
                "latency in B's last alignment report (its input and encoder as A announced them, transit, jitter "
                "buffer, reorder hold and resampler; without the output latencies); goal: beyond <= 2.5 + 2.5 + "
                "10 + 1 ms\n");
    if (browser.failure.empty())
        std::printf("browser (headless Chromium, two peer connections on loopback, %zu/%zu clicks): "
                    "median %.2f, p99 %.2f, min..max %.2f..%.2f; its page's own media-stream loop "
                    "(%zu/%zu) median %.2f, p99 %.2f; path = %.2f ms; vs web = path / beyond\n",
                    browser.rtc.count, browser.played, browser.rtc.medianMs, browser.rtc.p99Ms,
                    browser.rtc.minMs, browser.rtc.maxMs, browser.graph.count, browser.played,
                    browser.graph.medianMs, browser.graph.p99Ms, browser.pathMs());
    else
        std::printf("browser: %s\n", browser.failure.c_str());

    std::printf("\n");
    printAlignmentHeader();
    for (const auto& row : rows)
        printAlignmentRow(row);
    std::printf("\nheld: A's arrival latency as B's alignment held it while the clicks played (the mean of its "
                "trace); rep-in: held less A's input latency as A announced it; median: the measured median, A's "
                "input port to B's output port; mean: their mean; diff: rep-in minus median; fill / target: B's jitter "
                "buffer for A, "
                "its mean fill sampled every 100 ms while the clicks played, and its target; wait: how long A's "
                "packets waited in that buffer as B measured it (the mean of its trace); splices: B's cuts and "
                "refills of that buffer meanwhile; goal: |diff| <= %.0f ms and the mean fill within one frame "
                "(2.5 ms on a data channel, 20 ms on the track) of the target\n",
                kGoalAlignmentMs);
    return 0;
}
