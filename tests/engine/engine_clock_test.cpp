// The engine's clock wiring, observed through a recorded MIDI output: the master's processor
// makes the events, the receiving side of the engine plays them; the clock setters' bounds and
// the reset of the master's time base when the members are cleaned up.

#include "PluginProcessor.h"
#include "clock_test_support.h"
#include "closed_server_config.h"
#include "engine_test_home.h"
#include "message_pump.h"

#include <cmath>
#include <limits>

namespace
{

// Stands in for the host's transport: the test moves `ppq` and `playing` by hand between blocks,
// and the tempo is fixed at 120 bpm, so a second of play is two quarter notes.
class MasterPlayHead : public juce::AudioPlayHead
{
public:
    // Each call builds a fresh position from the two public fields, so a change made between
    // blocks is seen by the next processBlock.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setPpqPosition(ppq);
        info.setBpm(120.0);
        info.setIsPlaying(playing);
        return info;
    }
    double ppq = 0.0;
    bool playing = false;
};

// Copies a master event field for field into the message a receiving engine takes, so feeding it
// to handlePeerMidiClock replays the master's output as if it came from the room.
quorvanta::MidiClockMessage toMessage(const ClockEvent& e)
{
    quorvanta::MidiClockMessage m;
    m.kind = e.kind;
    m.sppLsb = e.sppLsb;
    m.sppMsb = e.sppMsb;
    m.timeMs = e.timeMs;
    return m;
}

} // namespace

class EngineClockTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();

        useClosedServerConfig(home);
        processor = std::make_unique<QuorvantaAudioProcessor>();
        engine = processor->engine;
        engine->running.store(true); // no engine thread: the test carries the events itself
        // The recording devices offer one output named "Synth"; setMidiClockOutput("Synth") in the
        // tests selects it, and every byte it is sent lands in `record`.
        engine->midiClock.replaceDevices(std::make_unique<RecordingClockDevices>(
            record, std::vector<juce::String>{"Synth"}, true));
        // The play head is set before prepareToPlay so the first processBlock already reads the
        // test's transport.
        processor->setPlayHead(&head);
        processor->setRateAndBufferSizeDetails(48000.0, 128);
        processor->prepareToPlay(48000.0, 128);
    }

    void TearDown() override
    {
        // The processor is released before the fixture's own engine pointer, and messages are
        // pumped before the home is torn down.
        processor.reset();
        engine.reset();
        pumpMessages(10);
        EngineHomeTest::TearDown();
    }

    // The master's blocks for `seconds` of transport, its FIFO's events in order.
    std::vector<ClockEvent> masterPlays(double seconds, bool startPlaying, bool stopAtTheEnd)
    {
        std::vector<ClockEvent> events;
        juce::AudioBuffer<float> buffer(2, 128);
        juce::MidiBuffer midi;
        // Whole blocks in `seconds`: 2.0 s gives 2 * 48000 / 128 = 750, and the loop runs 751
        // times, one extra block so a stop can be sent after the last moving one.
        const int blocks = static_cast<int>(seconds * 48000.0 / 128.0);
        // Playing stays on if a previous call left it on, so successive calls continue one
        // transport.
        head.playing = head.playing || startPlaying;
        for (int b = 0; b <= blocks; ++b)
        {
            if (b == blocks && stopAtTheEnd)
                head.playing = false;
            buffer.clear();
            processor->processBlock(buffer, midi);
            // Advanced after the block, so each block sees the position at its start: 120 bpm is 2
            // quarter notes a second, so 128 frames at 48 kHz move 2 * 128 / 48000, about 0.00533.
            head.ppq += head.playing ? 2.0 * 128.0 / 48000.0 : 0.0;
            ClockEvent e;
            // Drained after every block so the events keep their order across blocks.
            while (engine->masterClockFifo.pop(e))
                events.push_back(e);
        }
        return events;
    }

    MidiRecord record;
    MasterPlayHead head;
    std::unique_ptr<QuorvantaAudioProcessor> processor;
    std::shared_ptr<QuorvantaEngine> engine;
};

TEST_F(EngineClockTest, TheMastersTransportPlaysSongPositionStartFortyEightTicksASecondAndStop)
{
    engine->setClockMaster(true);
    const auto events = masterPlays(2.0, true, true);
    // Master mode is turned off before replaying, since a master ignores the room's clock.
    engine->setClockMaster(false);
    engine->setMidiClockOutput("Synth");
    for (const auto& e : events)
        engine->handlePeerMidiClock("master", toMessage(e));

    const auto bytes = record.bytes();
    ASSERT_GE(bytes.size(), 6u);
    // A song position of zero (F2 00 00), then start (FA).
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0xF2, 0x00, 0x00, 0xFA}));
    EXPECT_EQ(bytes.back(), 0xFC);
    // MIDI clock runs at 24 ticks per quarter note; at 2 quarter notes a second that is 48 a
    // second, 96 in two seconds.
    const auto ticks = std::count(bytes.begin(), bytes.end(), std::uint8_t{0xF8});
    EXPECT_NEAR(static_cast<double>(ticks), 96.0, 1.0) << "48 ticks a second for two seconds";
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xFB}), 0);

}

TEST_F(EngineClockTest, AMemberJoiningMidSongGetsContinueOnce)
{
    engine->setClockMaster(true);
    auto events = masterPlays(1.0, true, false);
    engine->setClockMaster(false);
    engine->setMidiClockOutput("Synth");
    // The member hears the room from the twentieth event on: no song position, no start.
    ASSERT_GT(events.size(), 40u);
    for (std::size_t i = 20; i < events.size(); ++i)
        engine->handlePeerMidiClock("master", toMessage(events[i]));
    const auto bytes = record.bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFB);
    EXPECT_EQ(bytes[1], 0xF8);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0xFB}), 1);
}

TEST_F(EngineClockTest, TheMasterIgnoresTheRoomsClockAndClosesItsOutput)
{
    engine->setMidiClockOutput("Synth");
    double hold = -1.0;
    bool active = false;
    // Once an output is selected the member's hold is active.
    engine->currentMidiHold(hold, active);
    EXPECT_TRUE(active);
    LogCapture log;
    engine->setClockMaster(true);
    EXPECT_EQ(log.count("clock master -> ON"), 1);
    EXPECT_EQ(log.count("MIDI clock output: off"), 1);
    engine->currentMidiHold(hold, active);
    EXPECT_FALSE(active);
    quorvanta::MidiClockMessage start;
    start.kind = 1;
    // Kind 1, a start, from the room: a master must not play it.
    engine->handlePeerMidiClock("x", start);
    EXPECT_TRUE(record.bytes().empty());
    engine->setClockMaster(true);
    EXPECT_EQ(log.count("clock master -> ON"), 1) << "unchanged: nothing";
}

TEST_F(EngineClockTest, BufferAndLatencySettersAreBoundedAndIgnoreNonNumbers)
{
    struct Case
    {
        double input;
        double midi;
        double latency;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The cases run in order on one engine, so an ignored input shows as the previous case's
    // value: NaN and infinity leave 2000 in place, while -5 and minus infinity give 0 for the
    // buffer and -1 for the latency.
    for (const auto& c : {Case{20.0, 20.0, 20.0}, Case{99999999.0, 2000.0, 2000.0}, Case{nan, 2000.0, 2000.0},
                          Case{inf, 2000.0, 2000.0}, Case{-5.0, 0.0, -1.0}, Case{-inf, 0.0, -1.0}})
    {
        engine->setMidiBufferMs(c.input);
        engine->setMeasuredInputLatencyMs(c.input);
        std::lock_guard<std::mutex> lock(engine->settingsMutex);
        EXPECT_EQ(engine->midiBufferMs, c.midi) << c.input;
        EXPECT_EQ(engine->measuredInputLatencyMs, c.latency) << c.input;
    }
    LogCapture log;
    engine->setMidiBufferMs(12.0);
    engine->setMidiBufferMs(0.0);
    // Clamps to 0, the value already set, so no third line is logged.
    engine->setMidiBufferMs(-3.0);
    EXPECT_EQ(log.count("MIDI buffer -> 12.00 ms"), 1);
    EXPECT_EQ(log.count("MIDI buffer -> 0.00 ms (ticks forwarded on arrival)"), 1);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(EngineClockTest, TheMemberCleanUpForgetsTheOldMastersTimeBase)
{
    engine->setMidiClockOutput("Synth");
    // A 20 ms hold, which the last check measures.
    engine->setMidiBufferMs(20.0);
    engine->join("Band", "me", quorvanta::Security::Open, {});
    quorvanta::MidiClockMessage start;
    start.kind = 1;
    start.timeMs = 0.0;
    engine->handlePeerMidiClock("old master", start);
    // The old master's start (FA) must be played before the leave.
    ASSERT_TRUE(record.waitForBytes(1, 5000));
    engine->leave(); // the member clean-up

    // A new master ten minutes into its transport: played within the hold, not ten minutes on.
    quorvanta::MidiClockMessage tick;
    tick.kind = 3;
    tick.timeMs = 600000.0;
    const double sent = ClockScheduler::nowMs();
    engine->handlePeerMidiClock("new master", tick);
    // Two bytes in all: the FA from before the leave, then this tick's F8.
    ASSERT_TRUE(record.waitForBytes(2, 5000)) << "FA, then F8";
    const auto messages = record.messages();
    EXPECT_EQ(messages.back().bytes, std::vector<std::uint8_t>{0xF8});
    // About the 20 ms hold after sending, with 1 ms slack, and not 600000 ms later.
    EXPECT_GE(messages.back().atMs, sent + 19.0);
}
