/*
 * Implements the plug-in's audio processor and the linear gain ramps it uses. The constructor
 * takes the shared engine from QuorvantaEngine::acquire and registers three host parameters.
 * prepareToPlay lets only the first processor prepared in the process serve the engine; the claim
 * is held in gServingProcessor and released in the destructor. For the serving processor,
 * processBlock runs the master clock when the engine is clock master, writes the input into the
 * engine's capture ring, delays the input if a monitor delay is set and applies a smoothed
 * pass-through gain, then mixes every remote ring in under the peers lock. A one-second timer
 * retunes the monitor delay to the room's suggestion while automatic mode is on.
 */
#include "PluginProcessor.h"

#include "QuorvantaEditor.h"

#include <algorithm>
#include <cmath>

namespace
{
// Converts engine config text to a juce::String as UTF-8, passing the byte count explicitly so the
// text needs no terminator.
juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// The processor whose audio callback the engine serves; the first one prepared.
std::atomic<QuorvantaAudioProcessor*> gServingProcessor{nullptr};

// Cap on clock ticks collected in one block. It matches the reserve in prepareToPlay, so push_back
// on the audio thread never reallocates. At 24 ticks per quarter note, 256 ticks is more than ten
// quarter notes in a single block.
constexpr std::size_t maxTicksPerBlock = 256;

// Relative float comparison. Non-finite values match only an equal value. Finite values match when
// their difference is below the smallest normal float, or within one epsilon of the larger
// magnitude. Example: 1.0 and the next float above it differ by about 1.19e-7 and count as equal.
bool closeEnough(float a, float b)
{
    if (!std::isfinite(a) || !std::isfinite(b))
        return a == b;
    const float difference = std::abs(a - b);
    return difference <= std::numeric_limits<float>::min() ||
           difference <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b));
}
// Host figures beyond these bounds are ignored, and runMasterClock keeps its defaults of position
// 0 and 120 bpm.
constexpr double maxPpq = 1.0e12;
constexpr double maxBpm = 1.0e6;
} // namespace

// Sets the ramp length in samples; at 48000 Hz with the default 0.02 s, steps is 960. Any ramp in
// progress is dropped by snapping current to target.
void LinearSmoother::reset(double sampleRate, double rampSeconds)
{
    steps = static_cast<int>(std::floor(rampSeconds * sampleRate));
    current = target;
    countdown = 0;
}

void LinearSmoother::setCurrentAndTarget(float value)
{
    current = target = value;
    countdown = 0;
}

// A target that is closeEnough to the present one is ignored, so a steady parameter does not
// restart the ramp every block. With no ramp length, as when the rate is zero, the value jumps.
// Otherwise the ramp restarts from the current value over the full steps count. Example: from 0 to
// 1 over 960 steps, step is about 0.00104 per sample.
void LinearSmoother::setTarget(float value)
{
    if (closeEnough(value, target))
        return;
    if (steps <= 0)
    {
        setCurrentAndTarget(value);
        return;
    }
    target = value;
    countdown = steps;
    step = (target - current) / static_cast<float>(countdown);
}

// Once a block covers the remaining countdown, the value lands exactly on target instead of
// keeping accumulated float error.
void LinearSmoother::advance(int samples)
{
    if (samples >= countdown)
    {
        current = target;
        countdown = 0;
        return;
    }
    current += step * static_cast<float>(samples);
    countdown -= samples;
}

// Uses the same arithmetic as advance but changes nothing, so a caller can get a ramp's end value
// first and advance afterwards. Example: current 0.2, step 0.001, countdown 960, samples 480 gives
// 0.68.
float LinearSmoother::valueAfter(int samples) const
{
    return samples >= countdown ? target : current + step * static_cast<float>(samples);
}

// Declares enabled stereo input and output buses and shares the engine with every other processor
// that acquires it.
QuorvantaAudioProcessor::QuorvantaAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      engine(QuorvantaEngine::acquire())
{
    // Name and room start from the engine's config defaults; setStateInformation may overwrite
    // both later.
    name = fromUtf8(engine->config.defaults.name);
    room = fromUtf8(engine->config.defaults.room);

    // Each parameter's raw pointer is kept before release hands ownership to the AudioProcessor.
    // The pointers therefore stay valid for the processor's lifetime.
    auto passthrough =
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"passthrough", 0}, "Pass-through", true);
    auto passgain = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"passgain", 0}, "Pass-through gain", juce::NormalisableRange<float>(0.0f, 1.0f, 0.01f), 1.0f);
    auto remotegain = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"remotegain", 0}, "Remote mix gain", juce::NormalisableRange<float>(0.0f, 1.0f, 0.01f), 1.0f);
    passthroughParam = passthrough.get();
    passgainParam = passgain.get();
    remotegainParam = remotegain.get();
    addParameter(passthrough.release());
    addParameter(passgain.release());
    addParameter(remotegain.release());

    // Drives timerCallback, and so the automatic monitor delay, once a second.
    startTimer(1000);
}

// The compare-exchange clears the serving slot only if this processor holds it, so another
// processor's claim survives.
QuorvantaAudioProcessor::~QuorvantaAudioProcessor()
{
    stopTimer();
    auto* self = this;
    gServingProcessor.compare_exchange_strong(self, nullptr);
}

const juce::String QuorvantaAudioProcessor::getName() const
{
    return "Quorvanta";
}

void QuorvantaAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // One capture ring, one FIFO, one reader of the rings: only one audio callback may feed them.
    QuorvantaAudioProcessor* expected = nullptr;
    // The claim succeeds when the slot is empty. It also succeeds when this processor already
    // holds the slot, because a failed exchange writes the holder into expected. A repeated
    // prepare therefore keeps serving.
    serving = gServingProcessor.compare_exchange_strong(expected, this) || expected == this;
    if (serving)
    {
        // Only the serving processor touches the engine's records and prepares it.
        swapSettingsForConfiguredRoom();
        engine->prepare(sampleRate, maximumExpectedSamplesPerBlock);
    }
    else if (!refusalLogged)
    {
        // The refusal is logged once per processor, however often the host prepares it again.
        refusalLogged = true;
        juce::Logger::writeToLog("another processor already serves the engine: this one passes its input through");
    }

    // The delay line gets at least one channel even when the host reports no outputs. The stored
    // delay time is applied so a value restored before preparation takes effect.
    monitorDelay.prepare(std::max(1, getTotalNumOutputChannels()), sampleRate);
    monitorDelay.setDelayMs(monitorDelayMs.load());
    passGainSmoothed.reset(sampleRate);
    remoteGainSmoothed.reset(sampleRate);
    // Both gains start at their parameter values with no ramp; pass gain starts at 0 when
    // pass-through is off.
    passGainSmoothed.setCurrentAndTarget(passthroughParam->get() ? passgainParam->get() : 0.0f);
    // The minimum is a sentinel: runMasterClock skips its relocation check until a transport start
    // sets a real tick.
    lastTick = std::numeric_limits<std::int64_t>::min();
    lastPlaying = false;
    // Reserved here so runMasterClock never allocates on the audio thread.
    ticksThisBlock.reserve(maxTicksPerBlock);
    remoteGainSmoothed.setCurrentAndTarget(remotegainParam->get());
    setLatencySamples(0);
}

// Before the configured room is joined at the first prepare, the engine must hold that room's
// records, or the next save writes the configured room's members under the restored room.
void QuorvantaAudioProcessor::swapSettingsForConfiguredRoom()
{
    // Returns early when a room is already joined, when no room is configured, or when the engine
    // already holds the configured room's records. Otherwise takeSettingsOfRoom files the current
    // records under their room and loads the configured ones.
    const auto configured = fromUtf8(engine->config.defaults.room);
    if (engine->joined.load() || configured.isEmpty() || configured == savedSettingsRoom)
        return;
    takeSettingsOfRoom(configured);
}

void QuorvantaAudioProcessor::releaseResources()
{
    // Only the serving processor writes the capture ring, so only it resets it.
    if (serving)
        engine->resetCaptureRing();
}

// Audio thread: allocates nothing, logs nothing, takes only the peers lock.
void QuorvantaAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int samples = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    const int inputs = getTotalNumInputChannels();
    const int outputs = getTotalNumOutputChannels();
    // Output channels without a matching input may hold leftover data, so they are zeroed before
    // anything reads them.
    for (int channel = inputs; channel < outputs && channel < channels; ++channel)
        buffer.clear(channel, 0, samples);
    // Offline renders and non-serving processors stop here. Their input leaves as output with no
    // delay and no pass gain.
    if (isNonRealtime() || !serving)
        return;

    if (engine->clockMaster.load())
        runMasterClock(samples);

    // The capture is taken from the raw input, before the monitor delay and the pass gain change
    // the buffer.
    if (channels >= 1 && samples >= 1)
        engine->captureRing.write(buffer.getArrayOfReadPointers(), channels, samples);

    // The delay runs only when the buffer has at least as many channels as the delay line was
    // prepared for.
    if (monitorDelayMs.load() > 0.0 && channels >= monitorDelay.channels())
        monitorDelay.process(buffer.getArrayOfWritePointers(), samples);

    // The target drops to 0 when pass-through is off, so toggling it fades over the ramp instead
    // of cutting.
    passGainSmoothed.setTarget(passthroughParam->get() ? passgainParam->get() : 0.0f);
    // A buffer the framework marks silent is skipped because a ramp would change nothing. The
    // smoother still advances, so the next block starts from the right value.
    if (channels >= 1 && samples >= 1 && !buffer.hasBeenCleared())
        buffer.applyGainRamp(0, samples, passGainSmoothed.current, passGainSmoothed.valueAfter(samples));
    passGainSmoothed.advance(samples);

    // Remote audio is added after the pass gain, so that gain never scales it.
    mixRemote(buffer, channels, samples);
}

void QuorvantaAudioProcessor::runMasterClock(int samples)
{
    // These defaults (position 0, 120 bpm, stopped) hold when the host gives no play head or no
    // position.
    double ppq = 0.0;
    double bpm = 120.0;
    bool playing = false;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
        {
            // A bogus host figure must not become an undefined tick index or an endless loop.
            if (const auto p = position->getPpqPosition(); p && std::isfinite(*p) && std::abs(*p) <= maxPpq)
                ppq = *p;
            if (const auto b = position->getBpm(); b && std::isfinite(*b) && *b <= maxBpm)
                bpm = *b;
            playing = position->getIsPlaying();
        }

    ticksThisBlock.clear();
    bool started = false;
    bool stopped = false;
    // started and stopped are true only in the block where the playing state changes.
    if (playing != lastPlaying)
    {
        lastPlaying = playing;
        started = playing;
        stopped = !playing;
    }
    // Clock ticks run at 24 per quarter note; ppq 2.5 gives tick position 60.
    const double tickPosition = ppq * 24.0;
    // Setting lastTick one below the floor lets the tick at the start position itself be sent.
    // Example: at position 60.0, first becomes max(60, 60) = 60.
    if (started)
        lastTick = static_cast<std::int64_t>(std::floor(tickPosition)) - 1;
    // A host loop jumps back while playing: the count restarts there, with a song position.
    bool relocated = false;
    // A jump back of more than half a tick while playing counts as a relocation. Example: lastTick
    // 200 and a loop back to ppq 0 gives 0 < 199.5.
    if (playing && !started && lastTick != std::numeric_limits<std::int64_t>::min() &&
        tickPosition < static_cast<double>(lastTick) - 0.5)
    {
        lastTick = static_cast<std::int64_t>(std::floor(tickPosition)) - 1;
        relocated = true;
    }

    const double rate = getSampleRate();
    if (samples >= 1 && bpm > 0.0 && playing && rate > 0.0)
    {
        // Quarter notes per sample. Example: 120 bpm at 48000 Hz gives 1/24000, so a 512-sample
        // block spans about 0.51 ticks.
        const double perSample = bpm / (rate * 60.0);
        const double endPpq = ppq + perSample * samples;
        // lastTick + 1 keeps a tick sent in an earlier block from repeating, and end is exclusive.
        // Example: position 60.0, lastTick 59, end position 60.51 gives end 61, so only tick 60 is
        // sent.
        const auto first = std::max(static_cast<std::int64_t>(std::ceil(tickPosition)), lastTick + 1);
        const auto end = static_cast<std::int64_t>(std::ceil(endPpq * 24.0));
        for (auto t = first; t < end; ++t)
        {
            // At the cap, the rest of this block's ticks are dropped and lastTick moves to end -
            // 1, so the next block does not replay them.
            if (ticksThisBlock.size() == maxTicksPerBlock)
            {
                lastTick = end - 1;
                break;
            }
            // The tick's sample offset in the block, clamped into range. Example: tick 61 at ppq
            // 2.5 and 1/24000 quarter per sample gives (2.5417 - 2.5) × 24000 = 1000.
            const auto offset = std::lround((static_cast<double>(t) / 24.0 - ppq) / perSample);
            ticksThisBlock.push_back({static_cast<std::int32_t>(juce::jlimit<long>(0, samples - 1, offset)), t});
            lastTick = t;
        }
    }

    const double now = juce::Time::getMillisecondCounterHiRes();
    // Song position counts sixteenth notes, four per quarter. It is clamped at 0 for negative
    // positions, masked to 14 bits and split into two 7-bit bytes. Example: ppq 50 gives 200, so
    // lsb 72 and msb 1.
    const auto spp = static_cast<std::int32_t>(static_cast<std::int64_t>(std::max(ppq, 0.0) * 4.0) & 0x3FFF);
    engine->songPosition.store(spp);
    const auto lsb = static_cast<std::uint8_t>(spp & 0x7F);
    const auto msb = static_cast<std::uint8_t>(spp >> 7);
    const auto kind = [](ClockKind k) { return static_cast<std::uint8_t>(k); };
    if (started)
    {
        // Event times are milliseconds since transport start, with 0 meaning unset. A start sends
        // the song position before the start itself.
        if (transportStartMs == 0.0)
            transportStartMs = now;
        engine->pushMasterClock({kind(ClockKind::songPosition), now - transportStartMs, lsb, msb});
        engine->pushMasterClock({kind(ClockKind::start), now - transportStartMs, 0, 0});
    }
    else if (relocated)
    {
        // A relocation resends only the song position, without a new start.
        engine->pushMasterClock({kind(ClockKind::songPosition), now - transportStartMs, lsb, msb});
    }
    if (stopped)
    {
        engine->pushMasterClock({kind(ClockKind::stop), now - transportStartMs, 0, 0});
        // Clearing the origin makes the next start open a new timeline.
        transportStartMs = 0.0;
    }
    // The fallback of 1000 applies when the rate is not above 1. Example: offset 1000 at 48000 Hz
    // adds about 20.8 ms to a tick's time.
    const double msPerSample = rate > 1.0 ? 1000.0 / rate : 1000.0;
    for (const auto& tick : ticksThisBlock)
        engine->pushMasterClock({kind(ClockKind::clock), (now - transportStartMs) + tick.offset * msPerSample, 0, 0});
}

// Audio thread: allocates nothing, logs nothing, takes only the peers lock. The scratch is
// written through raw pointers only and never cleared as a whole buffer: that would mark it
// silent, and every later addFrom from it would be skipped. A block longer than the scratch is
// mixed in scratch-sized pieces; each ring's priming, trim and refill are decided once for the
// whole block, and the pieces only read.
void QuorvantaAudioProcessor::mixRemote(juce::AudioBuffer<float>& buffer, int channels, int samples)
{
    // The remote ramp is computed for the whole block before locking. Each piece then takes its
    // slice from remoteStep. Example: 0.5 to 1.0 over 1024 samples, so a piece starting at sample
    // 512 begins at 0.75.
    remoteGainSmoothed.setTarget(remotegainParam->get());
    const float remoteStart = remoteGainSmoothed.current;
    const float remoteEnd = remoteGainSmoothed.valueAfter(samples);
    remoteGainSmoothed.advance(samples);
    const float remoteStep = samples > 0 ? (remoteEnd - remoteStart) / static_cast<float>(samples) : 0.0f;

    auto& e = *engine;
    // The lock is held for the whole mix, so rings, delays and peer records cannot change within
    // one block.
    std::lock_guard<PriorityInheritingMutex> lock(e.peersMutex);
    auto& scratch = e.scratchBuffer;
    const int piece = scratch.getNumSamples();
    // Nothing is mixed without two scratch channels and at least one sample of room.
    if (piece < 1 || scratch.getNumChannels() < 2)
        return;
    auto* const* scratchChannels = scratch.getArrayOfWritePointers();
    // All rings read against the same time in this block.
    const auto readNs = QuorvantaEngine::steadyNowNs();
    for (auto& entry : e.rings)
    {
        const auto line = e.delays.find(entry.first);
        DelayLine* const delay = line != e.delays.end() ? line->second.get() : nullptr;
        // A ring without a peer record is mixed at unity gain on both channels. A muted record
        // gives gain 0.
        float gain = 1.0f;
        auto mode = quorvanta::AudioChannels::Both;
        const auto record = e.peers.find(entry.first);
        if (record != e.peers.end())
        {
            gain = record->second.muted ? 0.0f : record->second.gain;
            mode = record->second.channels;
        }

        const bool playing = entry.second->startRead(samples, readNs);
        for (int start = 0; start < samples; start += piece)
        {
            const int n = std::min(piece, samples - start);
            juce::FloatVectorOperations::clear(scratchChannels[0], n);
            juce::FloatVectorOperations::clear(scratchChannels[1], n);
            if (playing)
                entry.second->readPlain(scratchChannels, 2, n);
            // A ring that is not playing leaves zeros in scratch, and the delay line still
            // processes them, so its tail plays out.
            if (delay != nullptr)
                delay->process(scratchChannels, n);
            // Zero, negative or NaN gain skips the mix, but only after the delay line has
            // advanced.
            if (!(gain > 0.0f))
                continue;
            // Piece boundaries take the shared remote ramp scaled by the peer's gain.
            const float from = gain * (remoteStart + remoteStep * static_cast<float>(start));
            const float to = gain * (remoteStart + remoteStep * static_cast<float>(start + n));
            for (int c = 0; c < channels; ++c)
            {
                // Left or Right feeds that channel to every output. Both maps output 0 to left and
                // every higher output to right, so a mono output hears left only.
                const int source = mode == quorvanta::AudioChannels::Left    ? 0
                                   : mode == quorvanta::AudioChannels::Right ? 1
                                                                             : std::min(c, 1);
                buffer.addFromWithRamp(c, start, scratchChannels[source], n, from, to);
            }
        }
    }
}

double QuorvantaAudioProcessor::suggestedMonitorDelayMs(const std::vector<QuorvantaEngine::PeerInfo>& peers)
{
    // The alignment leaves listeners out the same way.
    double largest = 0.0;
    for (const auto& peer : peers)
        if (!peer.listener)
            largest = std::max(largest, peer.arrivalLatencyMs);
    // Gives 0 when no member sends.
    return largest;
}

void QuorvantaAudioProcessor::timerCallback()
{
    // Only automatic mode retunes the delay.
    if (!monitorDelayAuto)
        return;
    const double largest = suggestedMonitorDelayMs(engine->snapshot().peers);
    // Changes of 1 ms or less are skipped, so small latency jitter does not keep retuning the
    // delay line.
    if (std::abs(largest - monitorDelayMs.load()) <= 1.0)
        return;
    setMonitorDelayMs(largest);
}

double QuorvantaAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool QuorvantaAudioProcessor::acceptsMidi() const
{
    return false;
}

bool QuorvantaAudioProcessor::producesMidi() const
{
    return false;
}

bool QuorvantaAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* QuorvantaAudioProcessor::createEditor()
{
    return new QuorvantaEditor(*this);
}

bool QuorvantaAudioProcessor::hasEditor() const
{
    return true;
}

int QuorvantaAudioProcessor::getNumPrograms()
{
    return 1;
}

int QuorvantaAudioProcessor::getCurrentProgram()
{
    return 0;
}

void QuorvantaAudioProcessor::setCurrentProgram(int) {}

const juce::String QuorvantaAudioProcessor::getProgramName(int)
{
    return {};
}

void QuorvantaAudioProcessor::changeProgramName(int, const juce::String&) {}

bool QuorvantaAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // Only mono or stereo outputs are accepted, and the input must use the same set.
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

// The framework calls this to create each plug-in instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuorvantaAudioProcessor();
}
