// The processor's audio callback and its message-thread side: capture, the master clock into
// the FIFO, monitor delay, pass-through ramp, the remote mix, the automatic monitor delay,
// prepare and release, and several processors in one process.

#include "PluginProcessor.h"
#include "closed_server_config.h"
#include "engine_test_home.h"
#include "message_pump.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace
{

// A play head the tests steer by hand: they set its public fields, the processor reads them
// through getPosition in each block, and advance moves the position on between blocks. Each test
// calls run before advance, so a block always sees the position at its own start.
class FakePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        // With present false the processor gets an empty optional, as from a host that reports no
        // position; with it true all three fields go out in every call.
        if (!present)
            return {};
        PositionInfo info;
        info.setPpqPosition(ppq);
        info.setBpm(bpm);
        info.setIsPlaying(playing);
        return info;
    }

    // Moves the position on by one block at the tempo.
    void advance(int samples, double rate)
    {
        // Quarters per second are bpm / 60, times the block's length in seconds. At 120 bpm, 512
        // samples at 48 kHz: 2 × 512 / 48000 ≈ 0.0213 quarters. A stopped head keeps its position.
        if (playing)
            ppq += bpm / 60.0 * samples / rate;
    }

    // In quarter notes; the tests set it negative for a pre-roll and move it back for a loop.
    double ppq = 0.0;
    double bpm = 120.0;
    bool playing = false;
    bool present = true;
};

// Pops until pop fails, so the FIFO is empty afterwards and the next drain holds only what later
// blocks pushed, in push order.
std::vector<ClockEvent> drain(QuorvantaEngine& engine)
{
    std::vector<ClockEvent> events;
    ClockEvent e;
    while (engine.masterClockFifo.pop(e))
        events.push_back(e);
    return events;
}

// kind is compared as a uint8_t because ClockEvent stores it in that width, not as the enum.
int countKind(const std::vector<ClockEvent>& events, ClockKind kind)
{
    int n = 0;
    for (const auto& e : events)
        n += e.kind == static_cast<std::uint8_t>(kind) ? 1 : 0;
    return n;
}

} // namespace

// Each test gets its own engine home with a closed server config; subclasses set configExtra
// before calling this SetUp, since the config is written from it here.
class ProcessorBlockTest : public EngineHomeTest
{
protected:
    void SetUp() override
    {
        EngineHomeTest::SetUp();
        // The base SetUp runs first because the config is written into its home.
        useClosedServerConfig(home, configExtra);
    }

    void TearDown() override
    {
        // Lets pending message-thread work run before the base fixture tears the home down.
        pumpMessages(10);
        EngineHomeTest::TearDown();
    }

    // Prepared without starting the engine thread, so the test reads the FIFO and rings itself.
    std::unique_ptr<QuorvantaAudioProcessor> makePrepared(double rate = 48000.0, int block = 512)
    {
        auto p = std::make_unique<QuorvantaAudioProcessor>();
        // prepareToPlay starts the engine thread when running is false, as
        // TheFirstPrepareStartsTheEngineThreadOnce shows; storing true first is what keeps it from
        // starting.
        p->engine->running.store(true);
        // Sets the rate and block size the processor reports, as a host does before it prepares.
        p->setRateAndBufferSizeDetails(rate, block);
        p->prepareToPlay(rate, block);
        return p;
    }

    // Channel 0 gets left and channel 1 right; with one channel right is ignored, and channels
    // past the second are left as allocated.
    static juce::AudioBuffer<float> constantBlock(int channels, int samples, float left, float right)
    {
        juce::AudioBuffer<float> buffer(channels, samples);
        for (int i = 0; i < samples; ++i)
        {
            buffer.setSample(0, i, left);
            if (channels > 1)
                buffer.setSample(1, i, right);
        }
        return buffer;
    }

    // processBlock works in place on the buffer; the MIDI buffer is empty and discarded.
    static void run(QuorvantaAudioProcessor& p, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        p.processBlock(buffer, midi);
    }

    // A member whose ring holds `frames` of constant left / right.
    static AudioRing& addMember(QuorvantaEngine& e, const juce::String& id, float left, float right, int frames)
    {
        auto ring = std::make_unique<AudioRing>();
        // Room for 96000 frames, enough for the 8192 frames the largest case writes.
        ring->prepare(96000);
        std::vector<float> l(static_cast<std::size_t>(frames), left), r(static_cast<std::size_t>(frames), right);
        const float* channels[] = {l.data(), r.data()};
        ring->write(channels, 2, frames);
        // The reference is taken before the move, because afterwards ring is empty; it stays valid
        // while the map owns the ring.
        auto& stored = *ring;
        // The rings map is shared with the audio callback, so it is changed only under peersMutex.
        // An id already present loses its old ring.
        std::lock_guard lock(e.peersMutex);
        e.rings[id] = std::move(ring);
        return stored;
    }

    // A JSON fragment added to the closed server config; empty unless a subclass sets it before
    // SetUp.
    std::string configExtra;
};

TEST_F(ProcessorBlockTest, OfflineProcessingTouchesNothing)
{
    auto p = makePrepared();
    p->engine->clockMaster.store(true);
    FakePlayHead head;
    head.playing = true;
    head.ppq = 8.0;
    p->setPlayHead(&head);
    addMember(*p->engine, "m", 0.25f, 0.25f, 4096);
    // Marks the processing as offline; everything below checks that such a block changes no output
    // and no engine state, though the clock is master, playing at ppq 8, a member ring is full and
    // the pass gain is 0.5.
    p->setNonRealtime(true);
    *p->passgainParam = 0.5f;

    auto buffer = constantBlock(2, 512, 0.3f, -0.3f);
    run(*p, buffer);
    for (int i = 0; i < 512; ++i)
    {
        // Exact equality: the input is not even scaled by the 0.5 pass gain.
        ASSERT_EQ(buffer.getSample(0, i), 0.3f);
        ASSERT_EQ(buffer.getSample(1, i), -0.3f);
    }
    EXPECT_EQ(p->engine->captureRing.available(), 0);
    EXPECT_EQ(p->engine->masterClockFifo.waiting(), 0);
    // The member's 4096 frames are still unread.
    EXPECT_EQ(p->engine->rings["m"]->available(), 4096);
    EXPECT_EQ(p->engine->songPosition.load(), 0);
}

TEST_F(ProcessorBlockTest, TheRawInputIsCapturedBeforeDelayAndGain)
{
    auto p = makePrepared();
    *p->passgainParam = 0.5f;
    // 50 ms is 2400 samples at 48 kHz, longer than the block, so a delayed capture would hold only
    // zeros at sample 100.
    p->setMonitorDelayMs(50.0);
    auto buffer = constantBlock(2, 512, 0.4f, -0.2f);
    run(*p, buffer);
    auto& ring = p->engine->captureRing;
    ASSERT_EQ(ring.available(), 512);
    juce::AudioBuffer<float> out(2, 512);
    out.clear();
    ring.readAdding(out.getArrayOfWritePointers(), 2, 512);
    EXPECT_EQ(out.getSample(0, 100), 0.4f);
    EXPECT_EQ(out.getSample(1, 511), -0.2f);

    // Release empties the capture ring and resets both indices but keeps its capacity.
    p->releaseResources();
    EXPECT_EQ(ring.available(), 0);
    EXPECT_EQ(ring.readIndex.load(), 0);
    EXPECT_EQ(ring.writeIndex.load(), 0);
    EXPECT_EQ(ring.capacity, 96000) << "two seconds at 48 kHz";
}

// At 120 bpm and 24 ticks per quarter there are 48 ticks a second, one every 1000 samples at 48
// kHz. The first playing block puts tick 0 at offset 0; the second block covers samples 512 to
// 1023, so tick 1 at sample 1000 lands at offset 1000 − 512 = 488, which is at least 488 × 1000 /
// 48000 ≈ 10.2 ms after the start.
TEST_F(ProcessorBlockTest, MasterClockAt120BpmFromTheStart)
{
    auto p = makePrepared();
    auto& e = *p->engine;
    e.clockMaster.store(true);
    FakePlayHead head;
    p->setPlayHead(&head);
    auto buffer = constantBlock(2, 512, 0.0f, 0.0f);

    run(*p, buffer);
    // Clock master but stopped: the block pushes nothing.
    EXPECT_TRUE(drain(e).empty()) << "stopped: no events";

    head.playing = true;
    run(*p, buffer);
    head.advance(512, 48000.0);
    auto first = drain(e);
    // Start of play at ppq 0: a song position of 0, then start, then the first tick, all in one
    // block.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].kind, static_cast<std::uint8_t>(ClockKind::songPosition));
    EXPECT_EQ(first[0].sppLsb, 0);
    EXPECT_EQ(first[0].sppMsb, 0);
    EXPECT_EQ(first[0].timeMs, 0.0);
    EXPECT_EQ(first[1].kind, static_cast<std::uint8_t>(ClockKind::start));
    EXPECT_EQ(first[1].timeMs, 0.0);
    EXPECT_EQ(first[2].kind, static_cast<std::uint8_t>(ClockKind::clock));
    EXPECT_GE(first[2].timeMs, 0.0);
    ASSERT_EQ(p->ticksThisBlock.size(), 1u);
    EXPECT_EQ(p->ticksThisBlock[0].offset, 0);

    run(*p, buffer);
    head.advance(512, 48000.0);
    auto second = drain(e);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(p->ticksThisBlock.size(), 1u);
    EXPECT_EQ(p->ticksThisBlock[0].index, 1);
    EXPECT_EQ(p->ticksThisBlock[0].offset, 488);
    EXPECT_GE(second[0].timeMs, 488 * 1000.0 / 48000.0);

    // One second more: 48 ticks (24 per quarter at two quarters a second).
    int ticks = 0;
    // 93 blocks are 47616 samples, about 0.992 s, so 48 × 0.992 ≈ 47.6 ticks, within one.
    for (int block = 0; block < 93; ++block)
    {
        run(*p, buffer);
        head.advance(512, 48000.0);
        ticks += countKind(drain(e), ClockKind::clock);
    }
    EXPECT_NEAR(ticks, 48 * 93 * 512 / 48000.0, 1.0);
    // Song position counts sixteenths, four per quarter, in 14 bits. The head has already been
    // advanced past the last block, so one block's 4 × 512 × 2 / 48000 ≈ 0.085 sixteenths are
    // taken off before truncating.
    EXPECT_EQ(e.songPosition.load(), static_cast<int>(head.ppq * 4.0 - 4 * 512 * 2 / 48000.0) & 0x3FFF);

    head.playing = false;
    run(*p, buffer);
    auto stop = drain(e);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].kind, static_cast<std::uint8_t>(ClockKind::stop));
    // Stop pushes a single stop event, clears the transport start time and leaves no ticks for the
    // block.
    EXPECT_EQ(p->transportStartMs, 0.0);
    EXPECT_TRUE(p->ticksThisBlock.empty());
}

TEST_F(ProcessorBlockTest, AHostLoopRestartsTheClockWithASongPosition)
{
    auto p = makePrepared();
    auto& e = *p->engine;
    e.clockMaster.store(true);
    FakePlayHead head;
    head.playing = true;
    // Starting at ppq 16 the first block pushes a song position and a start; the drain after the
    // 50 blocks clears them so the jump is seen alone.
    head.ppq = 16.0;
    p->setPlayHead(&head);
    auto buffer = constantBlock(2, 512, 0.0f, 0.0f);
    for (int block = 0; block < 50; ++block)
    {
        run(*p, buffer);
        head.advance(512, 48000.0);
    }
    drain(e);

    // After 50 blocks the head is near ppq 17.07; the jump to 4 is backwards by far more than half
    // a tick.
    head.ppq = 4.0; // the loop's start, while playing
    run(*p, buffer);
    head.advance(512, 48000.0);
    auto jump = drain(e);
    ASSERT_GE(jump.size(), 2u);
    EXPECT_EQ(jump[0].kind, static_cast<std::uint8_t>(ClockKind::songPosition));
    // Four quarters are 16 sixteenths; playing goes on, so no new start is sent.
    EXPECT_EQ(songPositionFrom(jump[0].sppLsb, jump[0].sppMsb), 16);
    EXPECT_EQ(countKind(jump, ClockKind::start), 0);
    EXPECT_EQ(jump[1].kind, static_cast<std::uint8_t>(ClockKind::clock)) << "ticks go on at once";
    ASSERT_FALSE(p->ticksThisBlock.empty());
    // ppq 4 is tick 4 × 24 = 96, exactly on a tick boundary.
    EXPECT_EQ(p->ticksThisBlock[0].index, 96);

    int ticks = 0;
    for (int block = 0; block < 47; ++block)
    {
        run(*p, buffer);
        head.advance(512, 48000.0);
        ticks += countKind(drain(e), ClockKind::clock);
    }
    // 47 blocks are 24064 samples, about 1.003 quarters at 120 bpm, so about 24.06 ticks.
    EXPECT_NEAR(ticks, 24.0 * 47 * 512 / 48000.0 * 2.0, 1.0) << "the clock keeps running after the loop";

    // A small step back within half a tick is no relocation.
    head.ppq -= 0.01;
    // Half a tick is 1/48 ≈ 0.0208 quarters, so a 0.01 step back stays under it.
    run(*p, buffer);
    EXPECT_EQ(countKind(drain(e), ClockKind::songPosition), 0);
}

TEST_F(ProcessorBlockTest, ClockEdgeCases)
{
    auto p = makePrepared();
    auto& e = *p->engine;
    FakePlayHead head;
    head.playing = true;
    // One quarter before the song's start.
    head.ppq = -1.0; // pre-roll
    p->setPlayHead(&head);
    auto buffer = constantBlock(2, 512, 0.0f, 0.0f);

    run(*p, buffer);
    EXPECT_TRUE(drain(e).empty()) << "not clock master: nothing pushed";

    e.clockMaster.store(true);
    // One stopped block first, so the following block sees the transport start.
    head.playing = false;
    run(*p, buffer);
    head.playing = true;
    run(*p, buffer);
    auto preRoll = drain(e);
    ASSERT_FALSE(preRoll.empty());
    // A negative position goes out as song position 0, while tick indices keep counting from −24,
    // that is −1 × 24.
    EXPECT_EQ(songPositionFrom(preRoll[0].sppLsb, preRoll[0].sppMsb), 0);
    ASSERT_FALSE(p->ticksThisBlock.empty());
    EXPECT_EQ(p->ticksThisBlock[0].index, -24) << "ticks from negative indices";

    // A full FIFO drops the next event.
    for (int i = 0; i < 1023; ++i)
        EXPECT_TRUE(e.masterClockFifo.push({3, 0.0, 0, 0}));
    // The FIFO holds at most 1023 events: the 1024th push fails and the count stays 1023. The
    // events' contents don't matter here.
    EXPECT_FALSE(e.masterClockFifo.push({3, 0.0, 0, 0}));
    EXPECT_EQ(e.masterClockFifo.waiting(), 1023);
    drain(e);

    // A host tempo of a billion bpm fills at most one block's tick storage.
    head.bpm = 1.0e9;
    run(*p, buffer);
    // At 1e9 bpm a block would hold far more ticks than the storage of 256.
    EXPECT_LE(p->ticksThisBlock.size(), 256u);
    head.bpm = 1.0e5;
    // At 1e5 bpm there are 1e5 / 60 × 24 = 40000 ticks a second, about 427 in 512 samples, so the
    // storage fills exactly to 256.
    run(*p, buffer);
    EXPECT_EQ(p->ticksThisBlock.size(), 256u);
    // Capacity staying 256 shows the storage is reserved ahead and the audio callback does not
    // grow it.
    EXPECT_EQ(p->ticksThisBlock.capacity(), 256u) << "no allocation";
}

TEST_F(ProcessorBlockTest, PassThroughRampsToItsGainAndMonitorDelayDelaysIt)
{
    // Blocks of 480 samples are 10 ms at 48 kHz, so the 20 ms ramp spans two blocks.
    auto p = makePrepared(48000.0, 480);
    auto buffer = constantBlock(2, 480, 1.0f, 1.0f);
    run(*p, buffer);
    EXPECT_EQ(buffer.getSample(0, 479), 1.0f) << "unity by default, bit for bit";

    p->passthroughParam->setValueNotifyingHost(0.0f);
    float previous = 1.0f;
    for (int block = 0; block < 3; ++block)
    {
        buffer = constantBlock(2, 480, 1.0f, 1.0f);
        run(*p, buffer);
        for (int i = 0; i < 480; ++i)
        {
            ASSERT_LE(buffer.getSample(0, i), previous + 1e-6f) << "falls without a step back";
            // A 20 ms ramp from 1 to 0 is 960 samples, so no step may exceed 1/960; three blocks
            // are 1440 samples, enough to reach 0.
            ASSERT_LE(previous - buffer.getSample(0, i), 1.0f / 960.0f + 1e-5f) << "over 20 ms";
            previous = buffer.getSample(0, i);
        }
    }
    EXPECT_EQ(previous, 0.0f);

    p->passthroughParam->setValueNotifyingHost(1.0f);
    *p->passgainParam = 0.5f;
    for (int block = 0; block < 3; ++block)
    {
        buffer = constantBlock(2, 480, 1.0f, 1.0f);
        run(*p, buffer);
    }
    // Three blocks let the ramp back up finish at the 0.5 pass gain.
    EXPECT_FLOAT_EQ(buffer.getSample(1, 479), 0.5f);

    // 10 ms of monitor delay, once the line has glided there: a step comes out 480 samples late.
    p->setMonitorDelayMs(10.0);
    // 200 blocks of silence, two seconds, give the delay line time to glide to its 480-sample
    // target.
    for (int block = 0; block < 200; ++block)
    {
        buffer = constantBlock(2, 480, 0.0f, 0.0f);
        run(*p, buffer);
    }
    buffer = constantBlock(2, 480, 1.0f, 1.0f);
    run(*p, buffer);
    // 10 ms is 480 samples, exactly one block, so the first step block still ends in silence.
    EXPECT_EQ(buffer.getSample(0, 479), 0.0f);
    buffer = constantBlock(2, 480, 1.0f, 1.0f);
    run(*p, buffer);
    // The next block's last sample is the step, delayed one block and scaled by 0.5.
    EXPECT_NEAR(buffer.getSample(0, 479), 0.5f, 1e-3f);
}

// One remote-mix case: the output bus width, the member's channel mode, gain and mute from its
// record, the remote gain parameter, and the expected output at sample 200. The member's ring
// holds 0.25 left and 0.5 right, and the 0.9 input must not appear since pass-through is off.
struct MixCase
{
    const char* label;
    int outputs;
    quorvanta::AudioChannels mode;
    float gain;
    bool muted;
    float remoteGain;
    float expectLeft, expectRight;
};

class RemoteMixTest : public ProcessorBlockTest, public ::testing::WithParamInterface<MixCase>
{
};

TEST_P(RemoteMixTest, EveryMemberThroughItsChannelsAndGain)
{
    const auto& c = GetParam();
    auto p = std::make_unique<QuorvantaAudioProcessor>();
    p->engine->running.store(true);
    // One case in two runs with a mono input and output bus, which the processor must accept.
    if (c.outputs == 1)
    {
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add(juce::AudioChannelSet::mono());
        mono.outputBuses.add(juce::AudioChannelSet::mono());
        ASSERT_TRUE(p->setBusesLayout(mono));
    }
    p->setRateAndBufferSizeDetails(48000.0, 256);
    p->prepareToPlay(48000.0, 256);
    *p->remotegainParam = c.remoteGain;
    p->prepareToPlay(48000.0, 256); // the ramp starts at the parameter's value
    p->passthroughParam->setValueNotifyingHost(0.0f);
    // Prepared again after turning pass-through off; otherwise the 0.9 input would still be
    // ramping out at sample 200 and break every expected value.
    p->prepareToPlay(48000.0, 256);
    auto& e = *p->engine;
    auto& ring = addMember(e, "m", 0.25f, 0.5f, 4096);
    {
        std::lock_guard lock(e.peersMutex);
        auto& record = e.peers["m"];
        record.channels = c.mode;
        record.gain = c.gain;
        record.muted = c.muted;
    }

    auto buffer = constantBlock(c.outputs, 256, 0.9f, 0.9f);
    run(*p, buffer);
    EXPECT_FLOAT_EQ(buffer.getSample(0, 200), c.expectLeft);
    if (c.outputs > 1)
    {
        EXPECT_FLOAT_EQ(buffer.getSample(1, 200), c.expectRight);
    }
    // 4096 − 256: one block's frames are taken even when the member is muted or at gain 0.
    EXPECT_EQ(ring.available(), 4096 - 256) << "read every block, also when silent in the mix";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteMixTest,
    ::testing::Values(MixCase{"both", 2, quorvanta::AudioChannels::Both, 1.0f, false, 1.0f, 0.25f, 0.5f},
                      MixCase{"left", 2, quorvanta::AudioChannels::Left, 1.0f, false, 1.0f, 0.25f, 0.25f},
                      MixCase{"right", 2, quorvanta::AudioChannels::Right, 1.0f, false, 1.0f, 0.5f, 0.5f},
                      MixCase{"otherValueIsBoth", 2, static_cast<quorvanta::AudioChannels>(7), 1.0f, false, 1.0f,
                              0.25f, 0.5f},
                      MixCase{"gainHalf", 2, quorvanta::AudioChannels::Both, 0.5f, false, 1.0f, 0.125f, 0.25f},
                      MixCase{"muted", 2, quorvanta::AudioChannels::Both, 1.0f, true, 1.0f, 0.0f, 0.0f},
                      MixCase{"gainZero", 2, quorvanta::AudioChannels::Both, 0.0f, false, 1.0f, 0.0f, 0.0f},
                      MixCase{"remoteGainHalf", 2, quorvanta::AudioChannels::Both, 1.0f, false, 0.5f, 0.125f, 0.25f},
                      MixCase{"monoBoth", 1, quorvanta::AudioChannels::Both, 1.0f, false, 1.0f, 0.25f, 0.0f},
                      MixCase{"monoRight", 1, quorvanta::AudioChannels::Right, 1.0f, false, 1.0f, 0.5f, 0.0f}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(ProcessorBlockTest, AMemberWithoutARecordPlaysAtUnity)
{
    auto p = makePrepared(48000.0, 256);
    p->passthroughParam->setValueNotifyingHost(0.0f);
    // Prepared again after pass-through off so its ramp does not leak the input into the block.
    p->prepareToPlay(48000.0, 256);
    addMember(*p->engine, "m", 0.25f, 0.5f, 8192);
    auto buffer = constantBlock(2, 256, 0.0f, 0.0f);
    run(*p, buffer);
    EXPECT_FLOAT_EQ(buffer.getSample(0, 100), 0.25f);
    EXPECT_FLOAT_EQ(buffer.getSample(1, 100), 0.5f);
}

// The mix starts every member's read on the steady clock, so an arrival noted on it is timed to
// the block that plays it.
TEST_F(ProcessorBlockTest, TheMixTimesEachArrivalToTheBlockThatPlaysIt)
{
    auto p = makePrepared(48000.0, 256);
    p->prepareToPlay(48000.0, 256);
    auto& ring = addMember(*p->engine, "m", 0.25f, 0.5f, 1000);
    const auto arrived = QuorvantaEngine::steadyNowNs();
    {
        std::lock_guard lock(p->engine->peersMutex);
        // noteArrival is called under peersMutex, as the ring is used with that lock held
        // elsewhere here.
        ring.noteArrival(arrived);
    }
    auto buffer = constantBlock(2, 256, 0.0f, 0.0f);
    run(*p, buffer);
    const auto played = QuorvantaEngine::steadyNowNs();
    std::lock_guard lock(p->engine->peersMutex);
    const auto waits = ring.takeArrivalWaits();
    EXPECT_EQ(waits.count, 1);
    // The 1000 frames already in the ring when the arrival was noted.
    EXPECT_EQ(waits.heldFrames, 1000);
    EXPECT_GE(waits.toReadNs, 0);
    // The read started during run, so its wait lies between 0 and the time from arrival to the end
    // of the block.
    EXPECT_LE(waits.toReadNs, played - arrived);
}

struct BlockCase
{
    int prepared; // the block size the host prepared
    int block;    // the block it sends
    // 480 frames are 10 ms at 48 kHz.
    int target = 480;  // the members' jitter buffers: 10 ms on a data channel
    int quantum = 120; // one packet of their links
};

class MixAtEveryBlockSizeTest : public ProcessorBlockTest, public ::testing::WithParamInterface<BlockCase>
{
};

// Two members at different gains, one through its delay line, with the remote mix gain steady
// and then ramping: each member is heard once, in every sample, at whatever size the host sends
// (the scratch is max(prepared, 2048) samples). Their rings start primed at their target and a
// writer keeps real time, one host block of audio before every block, as a member's packets do:
// a block mixed in pieces is primed and kept at the target as one read, never trimmed.
TEST_P(MixAtEveryBlockSizeTest, EveryMemberIsHeardOnceInEverySample)
{
    const auto c = GetParam();
    auto p = makePrepared(48000.0, c.prepared);
    auto& e = *p->engine;
    auto& ringA = addMember(e, "a", 0.25f, 0.5f, c.target);
    auto& ringB = addMember(e, "b", 0.125f, -0.25f, c.target);
    {
        std::lock_guard lock(e.peersMutex);
        for (auto* ring : {&ringA, &ringB})
        {
            ring->targetFrames = c.target;
            ring->arrivalQuantumFrames = c.quantum;
            ring->priming = true;
            ring->refillAfterFrames = 48000;
        }
        e.peers["a"].gain = 1.0f;
        e.peers["b"].gain = 0.5f;
        auto line = std::make_unique<DelayLine>();
        line->prepare(2, 48000.0);
        e.delays["a"] = std::move(line);
    }
    // Member a at gain 1 plus member b at gain 0.5: left 0.25 + 0.0625 = 0.3125, right 0.5 − 0.125
    // = 0.375.
    const float left = 0.25f + 0.5f * 0.125f;
    const float right = 0.5f + 0.5f * -0.25f;

    const std::vector<float> aLeft(static_cast<std::size_t>(c.block), 0.25f), aRight(aLeft.size(), 0.5f);
    const std::vector<float> bLeft(aLeft.size(), 0.125f), bRight(aLeft.size(), -0.25f);
    // Writes one host block into each ring before the block is mixed, so a ring primed at its
    // target is back at that target after the read.
    const auto arrive = [&] {
        const float* a[] = {aLeft.data(), aRight.data()};
        const float* b[] = {bLeft.data(), bRight.data()};
        std::lock_guard lock(e.peersMutex);
        ringA.write(a, 2, c.block);
        ringB.write(b, 2, c.block);
    };

    const auto expectBlock = [&](const juce::AudioBuffer<float>& out, float rampEnd, const char* phase) {
        SCOPED_TRACE(phase);
        int wrong = 0;
        int firstWrong = -1;
        for (int i = 0; i < c.block; ++i)
        {
            // The expected gain runs linearly from 1 at the first sample towards rampEnd across
            // the block.
            const float ramp = 1.0f + (rampEnd - 1.0f) * static_cast<float>(i) / static_cast<float>(c.block);
            const bool ok = std::abs(out.getSample(0, i) - left * ramp) < 1e-4f &&
                            std::abs(out.getSample(1, i) - right * ramp) < 1e-4f;
            // Counts every wrong sample but keeps the index of the first for the message.
            if (!ok && wrong++ == 0)
                firstWrong = i;
        }
        EXPECT_EQ(wrong, 0) << "first wrong sample " << firstWrong << ": " << out.getSample(0, firstWrong) << " / "
                            << out.getSample(1, firstWrong);
    };

    // Silent input, so only the members are in the output.
    for (int i = 0; i < 3; ++i)
    {
        arrive();
        auto steady = constantBlock(2, c.block, 0.0f, 0.0f);
        run(*p, steady);
        expectBlock(steady, 1.0f, "steady");
    }

    // The remote mix gain glides from 1 to 0.5 over 20 ms, 960 samples.
    *p->remotegainParam = 0.5f;
    // For a block under 960 samples the glide ends part way: at 512 samples, 1 − 0.5 × 512 / 960 ≈
    // 0.733. From 960 samples on, the expectation spreads the glide over the whole block and ends
    // at 0.5.
    const float rampEnd = c.block < 960 ? 1.0f - 0.5f * static_cast<float>(c.block) / 960.0f : 0.5f;
    arrive();
    auto ramping = constantBlock(2, c.block, 0.0f, 0.0f);
    run(*p, ramping);
    expectBlock(ramping, rampEnd, "ramping");

    for (auto* ring : {&ringA, &ringB})
    {
        // Back at the target with no splice, trim or underrun, and priming finished, after pieced
        // or whole reads alike.
        EXPECT_EQ(ring->available(), c.target);
        EXPECT_EQ(ring->splices, 0);
        EXPECT_EQ(ring->trimmedFrames, 0);
        EXPECT_EQ(ring->underrunFrames, 0);
        EXPECT_FALSE(ring->priming);
    }
}

// Sizes cover a one-sample block, an odd size, blocks equal to, just under and above the
// 2048-sample scratch, blocks larger than prepared, one that is not a power of two, and targets of
// 960 frames with a 960-frame quantum.
INSTANTIATE_TEST_SUITE_P(HostBlocks, MixAtEveryBlockSizeTest,
                         ::testing::Values(BlockCase{512, 1}, BlockCase{512, 127}, BlockCase{128, 128},
                                           BlockCase{512, 512}, BlockCase{2047, 2047}, BlockCase{2048, 2048},
                                           BlockCase{4096, 4096}, BlockCase{512, 4096}, BlockCase{2048, 4096},
                                           BlockCase{2048, 5000}, BlockCase{128, 128, 960, 960},
                                           BlockCase{2048, 4096, 960, 960}, BlockCase{512, 8192, 960, 960}),
                         [](const auto& testInfo) {
                             // The quantum is left out of the name; prepared, block and target
                             // already tell the cases apart.
                             return "prepared" + std::to_string(testInfo.param.prepared) + "_block" +
                                    std::to_string(testInfo.param.block) + "_target" +
                                    std::to_string(testInfo.param.target);
                         });

TEST_F(ProcessorBlockTest, AutomaticMonitorDelayFollowsTheLargestArrivalOfSendingMembers)
{
    QuorvantaAudioProcessor p;
    auto& e = *p.engine;
    // Replaces every record with numbered members, each with an arrival latency and whether it
    // only listens.
    const auto setMembers = [&](std::vector<std::pair<double, bool>> members) {
        std::lock_guard lock(e.peersMutex);
        e.peers.clear();
        int i = 0;
        for (const auto& m : members)
        {
            auto& record = e.peers["m" + juce::String(i++)];
            record.arrivalLatencyMs = m.first;
            record.listener = m.second;
        }
    };
    struct Step
    {
        std::vector<std::pair<double, bool>> members;
        double expected;
    };
    p.setMonitorDelayMs(150.0);
    // Expected per step: a sender at 150.6 ms leaves 150; one at 250 ms gives 200; a listener at
    // 180 ms is passed over for the sender at 40 ms; no members give 0.
    for (const auto& step : {Step{{{150.6, false}}, 150.0}, Step{{{250.0, false}}, 200.0},
                             Step{{{40.0, false}, {180.0, true}}, 40.0}, Step{{}, 0.0}})
    {
        setMembers(step.members);
        p.timerCallback();
        EXPECT_EQ(p.monitorDelayMs.load(), step.expected);
    }
    // With the automatic delay off, the timer leaves the previous step's 0 in place instead of
    // following the 90 ms member.
    p.monitorDelayAuto = false;
    setMembers({{90.0, false}});
    p.timerCallback();
    EXPECT_EQ(p.monitorDelayMs.load(), 0.0);
}

TEST_F(ProcessorBlockTest, TheFirstPreparedProcessorServesTheEngineOthersPassThrough)
{
    auto first = makePrepared();
    QuorvantaAudioProcessor second;
    second.setRateAndBufferSizeDetails(48000.0, 512);
    *second.passgainParam = 0.5f;
    // The log's line count before the second processor prepares, so only its own lines are
    // compared.
    const int mark = lineCount();
    second.prepareToPlay(48000.0, 512);
    // A second prepare writes no second line: the joined log holds the message once.
    second.prepareToPlay(48000.0, 512);
    EXPECT_TRUE(first->servesEngine());
    EXPECT_FALSE(second.servesEngine());
    EXPECT_EQ(linesSince(mark).joinIntoString("|"),
              "another processor already serves the engine: this one passes its input through");

    addMember(*first->engine, "m", 0.25f, 0.25f, 4096);
    auto buffer = constantBlock(2, 512, 0.3f, 0.3f);
    run(second, buffer);
    // Exact input despite the 0.5 pass gain: a processor that does not serve the engine leaves the
    // buffer as it came.
    EXPECT_EQ(buffer.getSample(0, 300), 0.3f) << "input through as it came";
    EXPECT_EQ(first->engine->captureRing.available(), 0) << "captures nothing";
    EXPECT_EQ(first->engine->rings["m"]->available(), 4096) << "reads no ring";

    // Destroying the first processor frees the engine for the next one prepared.
    first.reset();
    QuorvantaAudioProcessor third;
    // Set running so this prepare does not start the engine thread.
    third.engine->running.store(true);
    third.prepareToPlay(48000.0, 512);
    EXPECT_TRUE(third.servesEngine()) << "once the first is gone another may serve";
}

TEST_F(ProcessorBlockTest, APrepareAtAnotherRateResizesAndKeepsTargetsAndDelays)
{
    auto p = makePrepared(48000.0, 512);
    auto& e = *p->engine;
    auto& ring = addMember(e, "m", 0.1f, 0.1f, 2000);
    // A nonzero target, so the re-prepare must set priming.
    ring.targetFrames.store(480);
    {
        std::lock_guard lock(e.peersMutex);
        auto line = std::make_unique<DelayLine>();
        line->prepare(2, 48000.0);
        line->setDelayMs(20.0);
        e.delays["m"] = std::move(line);
        e.peers["m"].delayMs = 20.0;
    }

    p->releaseResources();
    p->prepareToPlay(44100.0, 256);
    EXPECT_EQ(e.sampleRate.load(), 44100.0);
    EXPECT_EQ(e.blockSize.load(), 256);
    // Two seconds at 44.1 kHz is 88200 frames, for the capture ring and the member's ring alike,
    // and the member's ring comes back empty.
    EXPECT_EQ(e.captureRing.capacity, 88200);
    EXPECT_EQ(ring.capacity, 88200);
    EXPECT_EQ(ring.available(), 0);
    EXPECT_EQ(ring.priming.load(), ring.targetFrames.load() > 0);
    EXPECT_EQ(e.delays["m"]->rate(), 44100.0);
    // 20 ms at 44.1 kHz is 882 samples, taken from the record's delayMs.
    EXPECT_FLOAT_EQ(e.delays["m"]->targetDelaySamples(), 882.0f) << "the member's delay, not 0";
    // The scratch holds at least 2048 samples, so a 256-sample block still gets 2048 and a 4096
    // block gets 4096.
    EXPECT_EQ(e.scratchBuffer.getNumSamples(), 2048);
    p->prepareToPlay(44100.0, 4096);
    EXPECT_EQ(e.scratchBuffer.getNumSamples(), 4096);
}

TEST_F(ProcessorBlockTest, TheFirstPrepareStartsTheEngineThreadOnce)
{
    QuorvantaAudioProcessor p;
    auto& e = *p.engine;
    EXPECT_FALSE(e.running.load());
    p.prepareToPlay(48000.0, 512);
    EXPECT_TRUE(e.running.load());
    ASSERT_TRUE(e.engineThread.joinable());
    const auto id = e.engineThread.get_id();
    p.prepareToPlay(44100.0, 512);
    // A second prepare at another rate keeps the same thread.
    EXPECT_EQ(e.engineThread.get_id(), id);
}

class ConfiguredRoomTest : public ProcessorBlockTest
{
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which writes it into the config.
        configExtra = R"("defaults": {"room": "Configured", "name": "Eve"})";
        ProcessorBlockTest::SetUp();
    }
};

TEST_F(ConfiguredRoomTest, TheFirstPrepareJoinsItWithItsOwnRecordsNotTheRestoredRooms)
{
    auto p = std::make_unique<QuorvantaAudioProcessor>();
    p->engine->running.store(true);
    // Saved records from two rooms: r1 belongs to the restored room, c1 to the configured one.
    const std::string text = "<QUORVANTA room=\"Restored\" security=\"1\"><PEERS>"
                             "<PEER room=\"Restored\" clientId=\"r1\" gain=\"0.5\"/>"
                             "<PEER room=\"Configured\" clientId=\"c1\" gain=\"1.5\"/>"
                             "</PEERS></QUORVANTA>";
    juce::MemoryBlock block;
    {
        // The state is framed as getXmlFromBinary reads it back below: a header int, the text's
        // length, the text and a closing zero byte.
        juce::MemoryOutputStream out(block, false);
        out.writeInt(0x21324356);
        out.writeInt(static_cast<int>(text.size()));
        out.write(text.data(), text.size());
        out.writeByte(0);
    }
    p->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Before prepare the restored room's records are loaded.
    ASSERT_EQ(p->engine->savedSettings.count("r1"), 1u);

    // Prepare joins the room from the config, not the restored one, and keeps only that room's
    // records.
    p->prepareToPlay(48000.0, 512);
    auto& e = *p->engine;
    EXPECT_TRUE(e.joined.load());
    {
        std::lock_guard<std::mutex> lock(e.statusMutex);
        EXPECT_EQ(e.room, "Configured");
        EXPECT_EQ(e.displayName, "Eve");
    }
    EXPECT_EQ(p->savedSettingsRoom, "Configured");
    ASSERT_EQ(e.savedSettings.size(), 1u);
    EXPECT_EQ(e.savedSettings.begin()->first, "c1");

    // The next save keeps each room's records under its own room.
    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
    ASSERT_NE(xml, nullptr);
    const auto* peers = xml->getChildByName("PEERS");
    ASSERT_NE(peers, nullptr);
    std::map<juce::String, juce::String> roomOf;
    for (const auto* record : peers->getChildIterator())
        roomOf[record->getStringAttribute("clientId")] = record->getStringAttribute("room");
    // The restored room's record is still written out under its own room though it is not loaded.
    EXPECT_EQ(roomOf["r1"], "Restored");
    EXPECT_EQ(roomOf["c1"], "Configured");
    // Leaves the joined room before teardown.
    e.leave();
}

TEST_F(ProcessorBlockTest, ASampleRateChangeWhileJoinedRebuildsTheLinks)
{
    auto p = makePrepared(48000.0, 512);
    auto& e = *p->engine;
    e.join("Band", "me", quorvanta::Security::Open, {});
    const int mark = lineCount();
    // A new block size at the same rate logs no reconnect.
    p->prepareToPlay(48000.0, 256);
    EXPECT_FALSE(linesSince(mark).joinIntoString("\n").contains("sample rate")) << "same rate: links stay";
    p->prepareToPlay(44100.0, 256);
    const auto lines = linesSince(mark).joinIntoString("\n");
    EXPECT_TRUE(lines.contains("sample rate 48000 -> 44100 Hz while joined: reconnecting to rebuild every link"))
        << lines;
    // The rebuild reconnects, so the engine is still joined afterwards.
    EXPECT_TRUE(e.joined.load());
    e.leave();
}
