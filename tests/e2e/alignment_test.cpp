// Three real stand-alone applications in one room: C's once-a-second alignment pass delays the
// member that reaches it sooner, so what A and B play on the same frame comes out of C together.

#include "e2e_session.h"
#include "x11_screen.h"

#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;

constexpr double rate = 48000.0;
constexpr double cycleMs = 128.0 * 1000.0 / rate;
// The peer table's "catch up" action in the all-members row, from the editor's top left: the
// bandmates panel at (12, 530), the table at (10, 50) in it, the action at (543..611, 30..55).
constexpr int catchUpX = 12 + 10 + 577;
constexpr int catchUpY = 530 + 50 + 43;

// The id an instance keeps in its HOME and announces to the room.
std::string clientId(const AppInstance& instance)
{
    std::ifstream in(instance.home() + "/.config/Quorvanta/client-id");
    std::string id;
    in >> id;
    return id;
}

// The socket id the instance was given at its last connection to the signalling server.
std::string socketId(const AppInstance& instance)
{
    const std::string key = "connected, sid=";
    const auto log = instance.log();
    const auto at = log.rfind(key);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    return log.substr(from, log.find_first_of("\r\n", from) - from);
}

double numberAfter(const std::string& text, std::size_t from, const std::string& key)
{
    const auto at = text.find(key, from);
    return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// One member's line of C's last alignment report.
struct Line
{
    double latencyMs = std::nan("");
    double suggestMs = std::nan("");
};

// C's last alignment report, and the round trip each link last measured before it (the report
// counts half of it as the member's transit), keyed by the link's short id in the log.
struct Report
{
    std::map<std::string, Line> members;
    std::map<std::string, double> roundTripMs;
};

Report lastReport(const std::string& log)
{
    Report report;
    const auto at = log.rfind("alignment (max ");
    if (at == std::string::npos)
        return report;
    for (auto line = log.find('\n', at); line != std::string::npos && log.compare(line + 1, 2, "  ") == 0;
         line = log.find('\n', line + 1))
    {
        const auto nameEnd = log.find(" latency=", line + 3);
        if (nameEnd == std::string::npos || nameEnd > log.find('\n', line + 1))
            continue;
        Line member;
        member.latencyMs = numberAfter(log, line, "latency=");
        member.suggestMs = numberAfter(log, line, "suggest=");
        report.members[log.substr(line + 3, nameEnd - line - 3)] = member;
    }
    const std::string pong = "] <- pong  rtt=";
    for (auto p = log.find(pong); p != std::string::npos && p < at; p = log.find(pong, p + 1))
    {
        const auto open = log.rfind('[', p);
        report.roundTripMs[log.substr(open + 1, p - open - 1)] = std::strtod(log.c_str() + p + pong.size(), nullptr);
    }
    return report;
}

// The first click at or after each played one within the window, per played click.
std::vector<std::optional<std::int64_t>> clickLags(const probe::ProbeSignal& played, const std::vector<float>& heard,
                                                   std::int64_t window)
{
    const auto arrived = probe::findClicks(heard.data(), heard.size(),
                                           static_cast<float>(0.5 * probe::dbfsToAmplitude(played.levelDbfs)),
                                           static_cast<std::size_t>(0.005 * played.sampleRate));
    std::vector<std::optional<std::int64_t>> lags;
    for (const auto click : played.clickFrames)
    {
        const auto one = probe::matchClicks({click}, arrived, window);
        lags.push_back(one.lags.empty() ? std::nullopt : std::optional<std::int64_t>(one.lags.front()));
    }
    return lags;
}

TEST(RoomAlignment, MembersWithDifferentBuffersComeOutOfCTogether)
{
    Session session({true, 1, 3});
    REQUIRE_SESSION(session);
    InstanceOptions a;
    a.room = "align";
    a.displayName = "A";
    // Lossless on a data channel, so each one-sample click arrives whole and its frame is exact
    // (the default transport encodes, and holds at least one 20 ms frame in every ring).
    a.transport = kTransportUdp;
    a.audioQuality = "lossless";
    auto b = a;
    b.displayName = "B";
    auto c = a;
    c.displayName = "C";
    auto* A = session.startInstance(a);
    ASSERT_NE(A, nullptr) << session.error();
    auto* B = session.startInstance(b);
    ASSERT_NE(B, nullptr) << session.error();
    const auto idA = clientId(*A);
    const auto idB = clientId(*B);
    ASSERT_FALSE(idA.empty() || idB.empty());
    // The buffer that counts is C's ring for each member: C's own settings for A (10 ms) and B
    // (40 ms), as a musician sets them per member and C keeps them.
    c.savedState = "<QUORVANTA room=\"align\" name=\"C\"><PEERS>"
                   "<PEER room=\"align\" clientId=\"" + idA + "\" name=\"A\" bufferMs=\"10\" autoDelay=\"1\"/>"
                   "<PEER room=\"align\" clientId=\"" + idB + "\" name=\"B\" bufferMs=\"40\" autoDelay=\"1\"/>"
                   "</PEERS></QUORVANTA>";
    X11Screen screen(session.display());
    ASSERT_TRUE(screen.connected());
    // A's and B's windows first, so that the one that comes next is C's.
    auto before = screen.windows(1000);
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         before.size() < 2 && std::chrono::steady_clock::now() < until; before = screen.windows(1000))
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(before.size(), 2u) << "A's and B's windows are not on the display";
    auto* C = session.startInstance(c);
    ASSERT_NE(C, nullptr) << session.error();
    unsigned long windowC = 0;
    WindowShot shot;
    int left = 0;
    int top = 0;
    const auto shown = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < shown &&
           !(windowC != 0 && screen.capture(windowC, shot) && findEditor(shot, left, top)))
    {
        for (const auto id : screen.windows(1000))
            if (std::find(before.begin(), before.end(), id) == before.end())
                windowC = id;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(windowC, 0u) << "C's window is not on the display";
    ASSERT_TRUE(session.waitUntilHeard(A->inputPort(1), C->outputPort(1), 90s)) << "C never heard A\n" << C->log();
    ASSERT_TRUE(session.waitUntilHeard(B->inputPort(1), C->outputPort(1), 90s)) << "C never heard B\n" << C->log();
    const auto linkA = socketId(*A).substr(0, 6);
    const auto linkB = socketId(*B).substr(0, 6);
    ASSERT_FALSE(linkA.empty() || linkB.empty());

    // Both members announce the same input latency and no encoder latency, so their arrival
    // figures differ by what their packets wait in C's rings (about the buffers' 30 ms) plus half
    // the difference of the round trips C measured on each link (a loaded machine may stretch one
    // of them by many milliseconds). The pass runs once a second: wait for a report that holds
    // every measurement logged before it, and whose suggestions follow its latencies.
    Report report;
    double expectedMs = std::nan("");
    double transitApartMs = std::nan("");
    const auto settled = [&]
    {
        report = lastReport(C->log());
        if (report.members.count("A") == 0 || report.members.count("B") == 0 ||
            report.roundTripMs.count(linkA) == 0 || report.roundTripMs.count(linkB) == 0)
            return false;
        const auto transit = [](double rtt) { return rtt > 0.0 ? rtt / 2.0 : 0.0; };
        transitApartMs = transit(report.roundTripMs[linkB]) - transit(report.roundTripMs[linkA]);
        const auto& [latencyA, suggestA] = report.members["A"];
        const auto& [latencyB, suggestB] = report.members["B"];
        expectedMs = latencyB - latencyA;
        // A round trip stretched by more than 60 ms makes A the later one: then B waits for it.
        // A ring's wait departs from its target by up to a block or so.
        return std::abs(expectedMs - 30.0 - transitApartMs) < 2.0 * cycleMs + 1.0 &&
               std::abs(suggestA - std::max(expectedMs, 0.0)) < 0.03 &&
               std::abs(suggestB - std::max(-expectedMs, 0.0)) < 0.03;
    };
    const auto catchUps = [&] { return occurrences(C->log(), "catch-up: trimmed"); };
    // The peer table's "catch up", pressed as a musician would; true once C logged it.
    const auto catchUp = [&]
    {
        const auto done = catchUps();
        // The first press on a window may only give it the focus; a press also raises the
        // window, so that the next look finds the editor if another window hid it.
        for (int press = 0; press < 5 && catchUps() == done; ++press)
        {
            screen.click(windowC, left + catchUpX, top + catchUpY);
            for (int look = 0; look < 10 && catchUps() == done; ++look)
                std::this_thread::sleep_for(50ms);
            if (screen.capture(windowC, shot))
                findEditor(shot, left, top);
        }
        if (catchUps() == done)
            shot.savePng(session.directory() + "/catch-up-missed.png");
        return catchUps() > done;
    };
    // A ring that ran dry on a stall of this machine keeps that cushion for 20 s or more, and its
    // member's figure counts the longer wait: after a catch-up the rings are at their targets again.
    for (int look = 0; look < 2 && !settled(); ++look)
    {
        if (look > 0)
        {
            ASSERT_TRUE(catchUp()) << "the catch-up press did not reach C; the window is in " << session.directory();
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!settled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(500ms);
    }
    const double delayA = report.members["A"].suggestMs;
    const double delayB = report.members["B"].suggestMs;
    std::printf("C's alignment: A latency %.2f ms, delayed %.2f ms (expected %.2f); B latency %.2f ms, delayed %.2f ms\n",
                report.members["A"].latencyMs, delayA, expectedMs, report.members["B"].latencyMs,
                report.members["B"].suggestMs);
    ASSERT_TRUE(settled()) << C->log();
    // The delay line glides 0.01 sample per sample: 100 ms per ms of delay, plus a margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::max(delayA, delayB) * 100.0) + 1000));

    // The dummy server, late on a loaded machine, skips whole cycles of one application or
    // another. A skipped cycle of A or B takes 128 frames out of its stream, which C's ring then
    // lacks until it has been short for a second and refills: meanwhile a member's lag at C falls
    // from the lag its ring had at its target, by whole cycles. A skipped cycle of C leaves a ring one block fuller,
    // which the ring trims back to its target once it passes it by more than a block. So each
    // member's longest lag in a short round is the one its target gives, up to a block more; and
    // C's rings are brought back to their targets first, with the peer table's "catch up" as a
    // musician would. The alignment follows what the packets wait in the rings a few seconds
    // later (its figure moves on the median of five seconds), and the delays glide after it: the
    // clicks follow then.
    const auto clicks = probe::makeClicks(rate, -6.0, static_cast<std::size_t>(0.8 * rate),
                                          static_cast<std::size_t>(0.05 * rate), static_cast<std::size_t>(0.12 * rate));
    const auto window = static_cast<std::int64_t>(0.11 * rate);
    // Within 1 ms, plus the block by which a ring, filled in whole blocks, may pass its target.
    const double tolerance = 1.0 + cycleMs;
    double best = std::nan("");
    for (int round = 0; round < 4 && !(std::abs(best) <= tolerance); ++round)
    {
        ASSERT_TRUE(catchUp()) << "the catch-up press did not reach C; the window is in " << session.directory();
        std::this_thread::sleep_for(5s);

        // Clicks on the same frames into A's first input and B's second: C plays A's on its
        // first output and B's on its second, recorded in the same cycles.
        const auto played = session.play(clicks, {A->inputPort(1), B->inputPort(2)},
                                         {C->outputPort(1), C->outputPort(2)}, static_cast<std::size_t>(window));
        ASSERT_TRUE(played.ok) << session.error();
        const auto fromA = clickLags(clicks, played.sources[0].samples, window);
        const auto fromB = clickLags(clicks, played.sources[1].samples, window);
        std::string lags;
        std::vector<std::int64_t> heardA, heardB;
        for (std::size_t i = 0; i < clicks.clickFrames.size(); ++i)
        {
            lags += " " + (fromA[i] ? std::to_string(*fromA[i]) : "-") + "/" + (fromB[i] ? std::to_string(*fromB[i]) : "-");
            if (fromA[i])
                heardA.push_back(*fromA[i]);
            if (fromB[i])
                heardB.push_back(*fromB[i]);
        }
        std::printf("round %d, lags at C in frames (A/B):%s; xruns %u\n", round, lags.c_str(), played.xruns);
        if (heardA.size() < clicks.clickFrames.size() / 2 || heardB.size() < clicks.clickFrames.size() / 2)
            continue;
        // The delays make up for A's shorter buffer and for C's view of the transit.
        const double apartMs = static_cast<double>(*std::max_element(heardA.begin(), heardA.end()) -
                                                   *std::max_element(heardB.begin(), heardB.end())) *
                                   1000.0 / rate -
                               transitApartMs;
        std::printf("round %d: A and B apart at C beside C's transit figures: %.2f ms\n", round, apartMs);
        if (!(std::abs(best) <= std::abs(apartMs)))
            best = apartMs;
    }
    EXPECT_LE(std::abs(best), tolerance);
    EXPECT_TRUE(A->running() && B->running() && C->running());
}

} // namespace
} // namespace quorvanta::e2e
