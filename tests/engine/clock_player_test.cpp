// The receiving side of the room clock: the bytes played for each clock kind, CONTINUE for a
// member joining mid-song, the hold, the output choice and the MIDI buffer's bounds.

#include "ClockPlayer.h"
#include "clock_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;
using quorvanta::MidiClockMessage;

constexpr const char* midSessionLine = "joined mid-session: emitted CONTINUE (no START was seen)";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

MidiClockMessage message(std::uint8_t kind, double timeMs = 0.0, std::uint8_t lsb = 0, std::uint8_t msb = 0)
{
    MidiClockMessage m;
    m.kind = kind;
    m.sppLsb = lsb;
    m.sppMsb = msb;
    m.timeMs = timeMs;
    return m;
}

MidiClockMessage message(ClockKind kind, double timeMs = 0.0, std::uint8_t lsb = 0, std::uint8_t msb = 0)
{
    return message(static_cast<std::uint8_t>(kind), timeMs, lsb, msb);
}

const MidiClockMessage start = message(ClockKind::start);
const MidiClockMessage stop = message(ClockKind::stop);
const MidiClockMessage tick = message(ClockKind::clock);

// A master's transport as its audio callback reports it: 48 kHz blocks of 128 frames, the play
// head moving at `bpm`, 24 clock ticks per quarter note timed inside their block. The song
// position and START come first when `fromTheStart`; a member joining later sees ticks only.
std::vector<MidiClockMessage> masterTransport(double bpm, double seconds, double startPpq, bool fromTheStart)
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    std::vector<MidiClockMessage> out;
    if (fromTheStart)
    {
        const auto spp = static_cast<std::int32_t>(startPpq * 4.0);
        out.push_back(message(ClockKind::songPosition, 0.0, static_cast<std::uint8_t>(spp & 0x7F),
                              static_cast<std::uint8_t>((spp >> 7) & 0x7F)));
        out.push_back(message(ClockKind::start, 0.0));
    }
    const double ppqPerFrame = bpm / 60.0 / rate;
    auto nextTick = static_cast<std::int64_t>(std::ceil(startPpq * 24.0));
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    for (std::int64_t first = 0; first < frames; first += block)
    {
        const double ppqEnd = startPpq + static_cast<double>(first + block) * ppqPerFrame;
        while (static_cast<double>(nextTick) / 24.0 < ppqEnd)
        {
            const double frame = (static_cast<double>(nextTick) / 24.0 - startPpq) / ppqPerFrame;
            out.push_back(message(ClockKind::clock, frame / rate * 1000.0));
            ++nextTick;
        }
    }
    out.push_back(message(ClockKind::stop, seconds * 1000.0));
    return out;
}

class ClockPlayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        player = std::make_unique<ClockPlayer>(std::make_unique<RecordingClockDevices>(
            record, std::vector<juce::String>{"Synth A", "Drum B"}, true));
        ASSERT_TRUE(player->chooseOutput("Synth A"));
        ASSERT_TRUE(player->outputOpen());
    }

    // Waits for `count` bytes, then a little longer so that extra ones would show.
    Bytes played(std::size_t count)
    {
        EXPECT_TRUE(record.waitForBytes(count)) << "only " << record.bytes().size() << " of " << count << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return record.bytes();
    }

    // Declared before the player, whose output and log writes land here.
    MidiRecord record;
    LogCapture logs;
    std::unique_ptr<ClockPlayer> player;
};

struct SequenceCase
{
    const char* label;
    std::vector<MidiClockMessage> messages;
    Bytes expected;
    int midSessionLines;
};

std::vector<SequenceCase> sequenceCases()
{
    return {
        {"start_clock_clock_stop", {start, tick, tick, stop}, {0xFA, 0xF8, 0xF8, 0xFC}, 0},
        {"clock_before_start_plays_continue_once_per_stop",
         {tick, tick, stop, tick},
         {0xFB, 0xF8, 0xF8, 0xFC, 0xFB, 0xF8},
         2},
        {"start_after_a_mid_session_join_plays_no_further_continue",
         {tick, start, tick, stop, start, tick},
         {0xFB, 0xF8, 0xFA, 0xF8, 0xFC, 0xFA, 0xF8},
         1},
        {"song_position_halves", {message(ClockKind::songPosition, 0.0, 0x10, 0x01)}, {0xF2, 0x10, 0x01}, 0},
        {"song_position_masked_to_seven_bits_each",
         {message(ClockKind::songPosition, 0.0, 0xFF, 0xFF)},
         {0xF2, 0x7F, 0x7F},
         0},
        {"unknown_kinds_are_ignored",
         {message(std::uint8_t{0}), message(std::uint8_t{5}), message(std::uint8_t{0xFF}), start},
         {0xFA},
         0},
    };
}

// The same sequences on the direct path and through the hold thread (all at master time 0, so
// every held item is due at once after the hold and arrival order decides).
class ClockSequenceTest : public ClockPlayerTest, public ::testing::WithParamInterface<std::tuple<SequenceCase, double>>
{
};

TEST_P(ClockSequenceTest, PlaysTheBytesOfEachKind)
{
    const auto& [c, holdMs] = GetParam();
    for (const auto& m : c.messages)
        player->receive(m, holdMs);
    EXPECT_EQ(played(c.expected.size()), c.expected);
    EXPECT_EQ(logs.count(midSessionLine), c.midSessionLines);
}

INSTANTIATE_TEST_SUITE_P(Paths, ClockSequenceTest,
                         ::testing::Combine(::testing::ValuesIn(sequenceCases()), ::testing::Values(0.0, 5.0)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).label) +
                                    (std::get<1>(testInfo.param) > 0.0 ? "_held" : "_direct");
                         });

TEST_F(ClockPlayerTest, SongPositionIsLoggedWithItsBarAndHold)
{
    player->receive(message(ClockKind::songPosition, 0.0, 0x10, 0x01), 0.0);
    player->receive(message(ClockKind::songPosition, 0.0, 0x10, 0x01), 20.0);
    ASSERT_TRUE(record.waitForBytes(6));
    EXPECT_EQ(logs.count("song position -> 144 sixteenths (bar 10)"), 1);
    EXPECT_EQ(logs.count("song position -> 144 sixteenths (bar 10), held 20.0 ms"), 1);
}

TEST_F(ClockPlayerTest, MasterAt120BpmPlaysSongPositionStartFortyEightTicksASecondAndStop)
{
    const auto transport = masterTransport(120.0, 3.0, 0.0, true);
    for (const auto& m : transport)
        player->receive(m, 0.0);

    const auto bytes = played(3 + 1 + 144 + 1);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xF2, 0x00, 0x00, 0xFA}));
    EXPECT_EQ(bytes.back(), 0xFC);
    const auto ticks = std::count(bytes.begin(), bytes.end(), std::uint8_t{0xF8});
    EXPECT_EQ(ticks, static_cast<long>(bytes.size()) - 5) << "only clock ticks between START and STOP";
    EXPECT_NEAR(static_cast<double>(ticks) / 3.0, 48.0, 1.0);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xFB}), 0);
}

TEST_F(ClockPlayerTest, MemberJoiningMidSongGetsContinueOnceThenTheClock)
{
    // The master has played 8 bars when this member's link starts receiving.
    auto transport = masterTransport(120.0, 1.0, 32.0, false);
    for (const auto& m : transport)
        player->receive(m, 0.0);
    // The master starts again later: song position and START, no CONTINUE.
    for (const auto& m : masterTransport(120.0, 1.0, 0.0, true))
        player->receive(m, 0.0);

    const auto bytes = played(1 + 48 + 1 + 3 + 1 + 48 + 1);
    ASSERT_EQ(bytes.size(), 103u);
    EXPECT_EQ(bytes[0], 0xFB);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xFB}), 1);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 49, std::uint8_t{0xF8}), 48);
    EXPECT_EQ(bytes[49], 0xFC);
    EXPECT_EQ(Bytes(bytes.begin() + 50, bytes.begin() + 54), (Bytes{0xF2, 0x00, 0x00, 0xFA}));
    EXPECT_EQ(logs.count(midSessionLine), 1);
}

TEST_F(ClockPlayerTest, TwoLinksRacingWithClockPlayOneContinue)
{
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round)
    {
        player->receive(stop, 0.0);
        std::thread a([&] { player->receive(tick, 0.0); });
        std::thread b([&] { player->receive(tick, 0.0); });
        a.join();
        b.join();
    }
    const auto bytes = played(rounds * 4);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xFB}), rounds);
    EXPECT_EQ(logs.count(midSessionLine), rounds);
}

// With a 20 ms hold, a master's clock arriving with network jitter below the hold plays at the
// master's own spacing: every send at or after its due time, the jitter gone.
TEST_F(ClockPlayerTest, HeldClockFollowsTheDueTimesNotTheArrivals)
{
    constexpr double holdMs = 20.0;
    const auto transport = masterTransport(120.0, 2.0, 0.0, true);
    std::mt19937 random(14);
    std::uniform_real_distribution<double> networkMs(0.0, 8.0);

    double startBefore = 0.0;
    const double origin = ClockScheduler::nowMs();
    for (const auto& m : transport)
    {
        const double arrival = origin + m.timeMs + networkMs(random);
        while (ClockScheduler::nowMs() < arrival)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (m.kind == static_cast<std::uint8_t>(ClockKind::start))
            startBefore = ClockScheduler::nowMs();
        player->receive(m, holdMs);
    }

    const auto sent = (record.waitForBytes(3 + 1 + 96 + 1), record.messages());
    ASSERT_EQ(sent.size(), transport.size());
    EXPECT_EQ(sent.front().bytes, (Bytes{0xF2, 0x00, 0x00}));
    std::vector<double> lateness;
    std::vector<double> spacingError;
    for (std::size_t i = 1; i < sent.size(); ++i)
    {
        ASSERT_EQ(sent[i].bytes.size(), 1u);
        EXPECT_EQ(sent[i].bytes[0], i == 1 ? 0xFA : i + 1 == sent.size() ? 0xFC : 0xF8) << "message " << i;
        // START took the time base at its arrival, at or after startBefore.
        const double earliestDue = startBefore + holdMs + transport[i].timeMs;
        EXPECT_GE(sent[i].atMs, earliestDue) << "message " << i << " played before its due time";
        lateness.push_back(sent[i].atMs - earliestDue);
        if (i >= 2)
            spacingError.push_back(std::abs((sent[i].atMs - sent[i - 1].atMs) -
                                            (transport[i].timeMs - transport[i - 1].timeMs)));
    }
    std::printf("held clock at 120 bpm, hold %.0f ms, arrival jitter 0..8 ms: lateness p50 %.3f p99 %.3f max %.3f ms; "
                "spacing error p50 %.3f p99 %.3f max %.3f ms\n",
                holdMs, percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0),
                percentile(spacingError, 0.5), percentile(spacingError, 0.99), percentile(spacingError, 1.0));
}

// A new master counts from its own transport start. Without a fresh time base its clock would
// be due minutes ahead and pile up in the hold queue.
struct TimeBaseCase
{
    const char* label;
    bool stopFirst;   // the old master stopped its transport
    bool memberGone;  // the old master's link was cleaned up (left, reconnect)
    bool expectPlays; // the new master's clock plays within the hold
};

class ClockTimeBaseTest : public ClockPlayerTest, public ::testing::WithParamInterface<TimeBaseCase>
{
};

TEST_P(ClockTimeBaseTest, NewMastersClockIsPlayedOnTime)
{
    const auto& c = GetParam();
    constexpr double holdMs = 10.0;
    player->receive(message(ClockKind::start, 0.0), holdMs);
    player->receive(message(ClockKind::clock, 0.0), holdMs);
    ASSERT_TRUE(record.waitForBytes(2));
    if (c.stopFirst)
    {
        player->receive(message(ClockKind::stop, 5.0), holdMs);
        ASSERT_TRUE(record.waitForBytes(3));
    }
    if (c.memberGone)
        player->resetClockOffset();
    const std::size_t before = record.bytes().size();

    // The new master has been playing for ten minutes.
    player->receive(message(ClockKind::clock, 600000.0), holdMs);
    const bool playedSoon = record.waitForBytes(before + 1, 2000);
    EXPECT_EQ(playedSoon, c.expectPlays);
}

INSTANTIATE_TEST_SUITE_P(Resets, ClockTimeBaseTest,
                         ::testing::Values(TimeBaseCase{"after_the_old_masters_stop", true, false, true},
                                           TimeBaseCase{"after_the_old_master_is_cleaned_up", false, true, true},
                                           TimeBaseCase{"without_either_the_old_base_holds", false, false, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(ClockPlayerTest, HeldMessagesWithoutANumericTimeAreHeldFromTheirArrival)
{
    constexpr double holdMs = 15.0;
    const double before = ClockScheduler::nowMs();
    player->receive(message(ClockKind::start, 0.0), holdMs);
    for (double bad : {nan, inf, -inf})
        player->receive(message(ClockKind::clock, bad), holdMs);
    // The time base taken at START still places a later tick.
    player->receive(message(ClockKind::clock, 40.0), holdMs);

    const auto sent = (record.waitForBytes(5), record.messages());
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE(sent[i].atMs, before + holdMs);
    EXPECT_GE(sent[4].atMs, before + holdMs + 40.0);
}

TEST_F(ClockPlayerTest, QueuedItemsPlayThroughTheOutputOpenWhenTheyAreDue)
{
    constexpr double holdMs = 500.0;
    player->receive(start, holdMs);
    player->receive(tick, holdMs);
    ASSERT_TRUE(player->chooseOutput("Drum B"));
    ASSERT_TRUE(record.waitForBytes(2));
    for (const auto& m : record.messages())
        EXPECT_EQ(m.device, "Drum B");

    player->receive(message(ClockKind::clock, 1000.0), holdMs); // due a second after the output is gone
    ASSERT_TRUE(player->chooseOutput(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(record.bytes().size(), 2u) << "an item due while no output is open is dropped";
}

TEST_F(ClockPlayerTest, WithoutAnOutputNothingPlaysButStartAndStopStillCount)
{
    ASSERT_TRUE(player->chooseOutput(""));
    player->receive(start, 0.0);
    player->receive(tick, 0.0);
    player->receive(tick, 5.0);
    ASSERT_TRUE(player->chooseOutput("Synth A"));
    player->receive(tick, 0.0); // START was seen: no CONTINUE
    player->receive(stop, 0.0);
    ASSERT_TRUE(player->chooseOutput(""));
    player->receive(tick, 0.0); // no output: the CONTINUE is kept for the next one
    ASSERT_TRUE(player->chooseOutput("Drum B"));
    player->receive(tick, 0.0);
    EXPECT_EQ(played(4), (Bytes{0xF8, 0xFC, 0xFB, 0xF8}));
}

// Each step chooses an output and states what follows.
struct ChoiceStep
{
    const char* name;
    bool changes;
    bool open;
    const char* line; // nullptr: nothing logged
};

struct ChoiceCase
{
    const char* label;
    bool canPublish;
    std::vector<ChoiceStep> steps;
};

class ClockOutputChoiceTest : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(ClockOutputChoiceTest, OpensLogsAndKeepsTheName)
{
    const auto& c = GetParam();
    MidiRecord record;
    LogCapture logs;
    ClockPlayer player(std::make_unique<RecordingClockDevices>(record, std::vector<juce::String>{"Synth A"},
                                                               c.canPublish));
    for (const auto& step : c.steps)
    {
        const auto linesBefore = logs.lines().size();
        EXPECT_EQ(player.chooseOutput(step.name), step.changes) << step.name;
        EXPECT_EQ(player.outputOpen(), step.open) << step.name;
        EXPECT_EQ(player.outputName(), juce::String(step.name));
        const auto lines = logs.lines();
        if (step.line == nullptr)
        {
            EXPECT_EQ(lines.size(), linesBefore) << step.name;
        }
        else
        {
            ASSERT_EQ(lines.size(), linesBefore + 1) << step.name;
            EXPECT_EQ(lines.back(), step.line);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ClockOutputChoiceTest,
    ::testing::Values(
        ChoiceCase{"none_at_first_is_no_change", true, {{"", false, false, nullptr}}},
        ChoiceCase{"virtual_port_published",
                   true,
                   {{"Quorvanta Clock", true, true,
                     "published virtual MIDI port 'Quorvanta Clock' (appears under INPUT ports in other apps)"},
                    {"", true, false, "MIDI clock output: off"}}},
        ChoiceCase{"virtual_port_cannot_be_published",
                   false,
                   {{"Quorvanta Clock", true, false, "FAILED to publish a virtual MIDI port"},
                    {"Quorvanta Clock", false, false, nullptr}}},
        ChoiceCase{"device_by_name",
                   true,
                   {{"Synth A", true, true, "MIDI clock output: Synth A"}, {"Synth A", false, true, nullptr}}},
        ChoiceCase{"unknown_device_kept_and_retried_after_another_choice",
                   true,
                   {{"Synth B", true, false, "could not open MIDI output 'Synth B'"},
                    {"Synth B", false, false, nullptr},
                    {"", true, false, "MIDI clock output: off"},
                    {"Synth B", true, false, "could not open MIDI output 'Synth B'"}}},
        ChoiceCase{"names_match_exactly", true, {{"synth a", true, false, "could not open MIDI output 'synth a'"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// On this machine the framework cannot publish (no ALSA sequencer); elsewhere it can. Either
// way the line logged says which happened, and a missing device is refused.
TEST(ClockSystemOutputTest, VirtualPortPublishesOrSaysItCouldNot)
{
    LogCapture logs;
    ClockPlayer player;
    ASSERT_TRUE(player.chooseOutput(ClockPlayer::virtualPortName));
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back(),
              player.outputOpen()
                  ? "published virtual MIDI port 'Quorvanta Clock' (appears under INPUT ports in other apps)"
                  : "FAILED to publish a virtual MIDI port");
    player.receive(start, 0.0); // reaches the device, or nothing
    player.receive(tick, 20.0);

    ASSERT_TRUE(player.chooseOutput("no such MIDI output 7f3a"));
    EXPECT_FALSE(player.outputOpen());
    EXPECT_EQ(logs.lines().back(), "could not open MIDI output 'no such MIDI output 7f3a'");
}

TEST(ClockBufferTest, SetterValuesAreBoundedAndNonNumbersLeaveTheValue)
{
    struct Case
    {
        double input;
        std::optional<double> stored;
    };
    const Case cases[] = {{-5.0, 0.0},   {0.0, 0.0},          {20.0, 20.0},         {2000.0, 2000.0},
                          {2000.5, 2000.0}, {99999999.0, 2000.0}, {-0.0, 0.0},        {nan, std::nullopt},
                          {inf, std::nullopt}, {-inf, std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(ClockPlayer::midiBufferFromInput(c.input), c.stored) << c.input;
}

} // namespace
