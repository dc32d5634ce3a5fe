#pragma once

// Test signals and what is measured of them once they have travelled through JACK:
// a tone's frequency and level, click arrival times, and the lag of a whole recording
// behind what was played, by cross-correlation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta::probe
{

enum class SignalKind
{
    Tone,
    Clicks,
    Chirp
};

// What was played: the samples, and for clicks the frame of each click.
struct ProbeSignal
{
    SignalKind kind = SignalKind::Tone;
    double sampleRate = 48000.0;
    double frequencyHz = 0.0; // tone only
    double levelDbfs = 0.0;   // peak level of the tone, click or chirp
    std::vector<float> samples;
    std::vector<std::int64_t> clickFrames;
};

std::string kindName(SignalKind kind);
bool kindFromName(const std::string& name, SignalKind& kind);

double dbfsToAmplitude(double dbfs);

// A sine starting at phase 0 (so the first sample is silent, no click at the start).
ProbeSignal makeTone(double sampleRate, double frequencyHz, double levelDbfs, std::size_t frames);
// One-sample impulses every periodFrames, the first at firstFrame.
ProbeSignal makeClicks(double sampleRate, double levelDbfs, std::size_t frames, std::size_t firstFrame,
                       std::size_t periodFrames);
// Linear sweeps from startHz to endHz, each sweepFrames long, one after the other.
ProbeSignal makeChirp(double sampleRate, double startHz, double endHz, double levelDbfs, std::size_t frames,
                      std::size_t sweepFrames);

struct ToneMeasurement
{
    bool valid = false;
    double frequencyHz = 0.0;
    double levelDbfs = -200.0; // the peak level of a sine with the measured RMS
};

// Frequency from the periods between interpolated rising zero crossings (after removing the
// mean; periods far from the stretch's median, where a gap or splice fell, left out), level
// from RMS, each the median over 50 ms stretches.
ToneMeasurement measureTone(const float* samples, std::size_t count, double sampleRate);

// Frames where a click begins: the first sample whose magnitude reaches threshold after at
// least quietFrames samples below it.
std::vector<std::int64_t> findClicks(const float* samples, std::size_t count, float threshold,
                                     std::size_t quietFrames);

struct Lag
{
    bool valid = false;
    std::int64_t frames = 0; // recorded lags the reference by this much
    double peak = 0.0;       // normalised correlation at that lag, 1 for an exact copy
};

// The lag in 0..maxLagFrames at which recorded best matches reference.
Lag crossCorrelationLag(const std::vector<float>& reference, const std::vector<float>& recorded,
                        std::int64_t maxLagFrames);

struct ClickArrivals
{
    std::vector<std::int64_t> lags; // one per click that arrived, in frames
    std::size_t missing = 0;        // clicks with no arrival within the window
};

// Pairs every played click with the first arrival at or after it, within maxLagFrames.
ClickArrivals matchClicks(const std::vector<std::int64_t>& played, const std::vector<std::int64_t>& arrived,
                          std::int64_t maxLagFrames);

// Everything measured of one recording against what was played.
struct Measurement
{
    Lag lag;
    ToneMeasurement tone;       // tone: measured on the settled part, after the lag
    ClickArrivals clicks;       // clicks
    double peakDbfs = -200.0;   // largest sample of the recording
};

Measurement measure(const ProbeSignal& played, const std::vector<float>& recorded, std::int64_t maxLagFrames);

double median(std::vector<std::int64_t> values);

} // namespace quorvanta::probe
