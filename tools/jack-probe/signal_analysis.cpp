/*
 * Builds the test signals the probe plays (a sine tone, single-sample clicks at a fixed period, a
 * repeating linear chirp) and measures a recording against the signal that was played. measure is
 * the entry point: it takes the recording's peak level, then picks a method by signal kind. For a
 * tone it uses the onset for the lag, plus zero-crossing pitch and RMS level; for clicks it
 * matches detected clicks against the played click frames and also cross-correlates; for a chirp
 * it uses FFT cross-correlation alone. Levels are in dBFS with -200 for silence. Lags are in
 * frames and searched only from 0 to maxLagFrames, so a recording that leads the signal never
 * yields a lag.
 */
#include "signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvanta::probe
{

namespace
{

constexpr double pi = 3.14159265358979323846;

// In-place iterative radix-2 FFT; size must be a power of two.
void fft(std::vector<std::complex<double>>& data, bool inverse)
{
    // Bit-reversal reordering: j holds i with its bits reversed, advanced by adding one from the
    // top bit down; for n = 8, i = 1, 2, 3 give j = 4, 2, 6.
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    // Butterflies over blocks of doubling length; the angle's sign picks the forward (negative) or
    // inverse (positive) transform.
    for (std::size_t length = 2; length <= n; length <<= 1)
    {
        const double angle = 2.0 * pi / static_cast<double>(length) * (inverse ? 1.0 : -1.0);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length)
        {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k)
            {
                const auto a = data[start + k];
                const auto b = data[start + k + length / 2] * w;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
                w *= step;
            }
        }
    }
    // Scaling the inverse by 1/n makes a forward then inverse transform return the input.
    if (inverse)
        for (auto& value : data)
            value /= static_cast<double>(n);
}

// Index of the first sample whose magnitude reaches threshold, or -1 when none does.
std::int64_t firstAbove(const std::vector<float>& samples, float threshold)
{
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) >= threshold)
            return static_cast<std::int64_t>(i);
    return -1;
}

} // namespace

std::string kindName(SignalKind kind)
{
    switch (kind)
    {
    case SignalKind::Tone:
        return "tone";
    case SignalKind::Clicks:
        return "clicks";
    case SignalKind::Chirp:
        return "chirp";
    }
    // Reached only for a value outside the three named kinds.
    return "tone";
}

// Case-sensitive; on an unknown name kind is left unchanged and false is returned.
bool kindFromName(const std::string& name, SignalKind& kind)
{
    for (auto candidate : {SignalKind::Tone, SignalKind::Clicks, SignalKind::Chirp})
        if (kindName(candidate) == name)
        {
            kind = candidate;
            return true;
        }
    return false;
}

// Amplitude relative to full scale: 0 dBFS gives 1.0 and -12 dBFS about 0.251.
double dbfsToAmplitude(double dbfs)
{
    return std::pow(10.0, dbfs / 20.0);
}

ProbeSignal makeTone(double sampleRate, double frequencyHz, double levelDbfs, std::size_t frames)
{
    ProbeSignal signal;
    signal.kind = SignalKind::Tone;
    signal.sampleRate = sampleRate;
    signal.frequencyHz = frequencyHz;
    signal.levelDbfs = levelDbfs;
    signal.samples.resize(frames);
    const double amplitude = dbfsToAmplitude(levelDbfs);
    for (std::size_t i = 0; i < frames; ++i)
        signal.samples[i] =
            static_cast<float>(amplitude * std::sin(2.0 * pi * frequencyHz * static_cast<double>(i) / sampleRate));
    return signal;
}

ProbeSignal makeClicks(double sampleRate, double levelDbfs, std::size_t frames, std::size_t firstFrame,
                       std::size_t periodFrames)
{
    ProbeSignal signal;
    signal.kind = SignalKind::Clicks;
    signal.sampleRate = sampleRate;
    signal.levelDbfs = levelDbfs;
    signal.samples.assign(frames, 0.0f);
    const auto amplitude = static_cast<float>(dbfsToAmplitude(levelDbfs));
    // A period of 0 places no clicks at all; clickFrames stays in ascending order, which
    // matchClicks relies on.
    for (std::size_t at = firstFrame; periodFrames > 0 && at < frames; at += periodFrames)
    {
        signal.samples[at] = amplitude;
        signal.clickFrames.push_back(static_cast<std::int64_t>(at));
    }
    return signal;
}

ProbeSignal makeChirp(double sampleRate, double startHz, double endHz, double levelDbfs, std::size_t frames,
                      std::size_t sweepFrames)
{
    ProbeSignal signal;
    signal.kind = SignalKind::Chirp;
    signal.sampleRate = sampleRate;
    signal.levelDbfs = levelDbfs;
    signal.samples.resize(frames);
    const double amplitude = dbfsToAmplitude(levelDbfs);
    // A sweep length of 0 is taken as 1 frame, so the division is by a positive time.
    const double sweepSeconds = static_cast<double>(std::max<std::size_t>(sweepFrames, 1)) / sampleRate;
    // Sweep rate in Hz per second: 100 to 8000 Hz over 0.25 s is 31600 Hz/s.
    const double rate = (endHz - startHz) / sweepSeconds;
    for (std::size_t i = 0; i < frames; ++i)
    {
        // t restarts at each sweep, and the quadratic phase gives an instantaneous frequency of
        // startHz + rate * t.
        const double t = static_cast<double>(i % std::max<std::size_t>(sweepFrames, 1)) / sampleRate;
        signal.samples[i] = static_cast<float>(amplitude * std::sin(2.0 * pi * (startHz * t + 0.5 * rate * t * t)));
    }
    return signal;
}

namespace
{
// The mean is removed first so a DC offset does not move the zero crossings; callers pass count of
// at least 1.
ToneMeasurement measureStretch(const float* samples, std::size_t count, double sampleRate)
{
    ToneMeasurement result;
    double mean = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        mean += samples[i];
    mean /= static_cast<double>(count);

    double energy = 0.0;
    double lastCrossing = -1.0;
    std::vector<double> periods; // between rising zero crossings, in samples
    for (std::size_t i = 0; i < count; ++i)
    {
        const double value = samples[i] - mean;
        energy += value * value;
        if (i == 0)
            continue;
        const double previous = samples[i - 1] - mean;
        if (previous < 0.0 && value >= 0.0)
        {
            // Linear interpolation of the crossing between samples i - 1 and i: previous -0.2 and
            // value 0.6 put it a quarter of the way along.
            const double at = static_cast<double>(i - 1) + previous / (previous - value);
            if (lastCrossing >= 0.0)
                periods.push_back(at - lastCrossing);
            lastCrossing = at;
        }
    }
    const double rms = std::sqrt(energy / static_cast<double>(count));
    // RMS times the square root of 2 is a sine's peak: amplitude 0.251 has RMS 0.1775, which
    // scales back to 0.251, or -12 dBFS.
    result.levelDbfs = rms > 0.0 ? 20.0 * std::log10(rms * std::sqrt(2.0)) : -200.0;
    if (periods.empty())
        return result;
    // The mean of the periods near their median: a gap or splice that a loaded machine puts
    // into the stretch makes a period or two of the wrong length and is left out, while a
    // wrong pitch moves every period.
    std::vector<double> sorted = periods;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this takes the upper of the two middle values.
    const double typical = sorted[sorted.size() / 2];
    double sum = 0.0;
    std::size_t kept = 0;
    for (const double p : periods)
        if (std::abs(p - typical) <= 0.25 * typical)
        {
            sum += p;
            ++kept;
        }
    if (kept > 0 && sum > 0.0)
    {
        // Kept periods over the samples they span: 20 periods summing 962.8 samples at 48000 Hz
        // give about 997.1 Hz.
        result.frequencyHz = static_cast<double>(kept) * sampleRate / sum;
        result.valid = true;
    }
    return result;
}

// Averages the two middle values for an even count; callers pass at least one value.
double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}
} // namespace

ToneMeasurement measureTone(const float* samples, std::size_t count, double sampleRate)
{
    ToneMeasurement result;
    if (samples == nullptr || count < 16 || sampleRate <= 0.0)
        return result;
    // Medians over 50 ms stretches: a block the machine dropped spoils a few stretches only.
    const auto stretch = std::max<std::size_t>(16, static_cast<std::size_t>(0.05 * sampleRate));
    std::vector<double> frequencies;
    std::vector<double> levels;
    // Only full stretches are measured, except that the first runs even when shorter than a
    // stretch; a partial tail is dropped, so 5000 samples give stretches at 0 and 2400 and leave
    // out the last 200.
    for (std::size_t from = 0; from + stretch <= count || from == 0; from += stretch)
    {
        const auto one = measureStretch(samples + from, std::min(stretch, count - from), sampleRate);
        levels.push_back(one.levelDbfs);
        if (one.valid)
            frequencies.push_back(one.frequencyHz);
        if (from + stretch > count)
            break;
    }
    result.levelDbfs = medianOf(levels);
    if (!frequencies.empty())
    {
        result.frequencyHz = medianOf(frequencies);
        result.valid = true;
    }
    return result;
}

// A sample at threshold counts as a click only after at least quietFrames samples below it, so a
// click's ringing is reported once.
std::vector<std::int64_t> findClicks(const float* samples, std::size_t count, float threshold,
                                     std::size_t quietFrames)
{
    std::vector<std::int64_t> found;
    std::size_t quiet = quietFrames; // the start of the recording counts as quiet
    for (std::size_t i = 0; i < count; ++i)
    {
        if (std::fabs(samples[i]) >= threshold)
        {
            if (quiet >= quietFrames)
                found.push_back(static_cast<std::int64_t>(i));
            quiet = 0;
        }
        else
        {
            ++quiet;
        }
    }
    return found;
}

Lag crossCorrelationLag(const std::vector<float>& reference, const std::vector<float>& recorded,
                        std::int64_t maxLagFrames)
{
    Lag result;
    if (reference.empty() || recorded.empty() || maxLagFrames < 0)
        return result;
    std::size_t size = 1;
    // Padded to a power of two of at least both lengths combined, so the circular correlation does
    // not wrap lags into one another; 144000 + 168000 gives 524288.
    while (size < reference.size() + recorded.size())
        size <<= 1;
    std::vector<std::complex<double>> a(size);
    std::vector<std::complex<double>> b(size);
    double energyA = 0.0;
    double energyB = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        a[i] = reference[i];
        energyA += static_cast<double>(reference[i]) * reference[i];
    }
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        b[i] = recorded[i];
        energyB += static_cast<double>(recorded[i]) * recorded[i];
    }
    // A silent reference or recording has no lag to find and is reported as invalid.
    if (energyA <= 0.0 || energyB <= 0.0)
        return result;
    fft(a, false);
    fft(b, false);
    // Conjugating the reference's spectrum makes entry k of the inverse the sum of reference[i] *
    // recorded[i + k], the correlation at a delay of k frames.
    for (std::size_t i = 0; i < size; ++i)
        b[i] *= std::conj(a[i]);
    fft(b, true);

    // Only delays 0 to maxLagFrames are searched, and never past the recording's end.
    const auto last = std::min<std::int64_t>(maxLagFrames, static_cast<std::int64_t>(recorded.size()) - 1);
    double best = -1.0e300;
    for (std::int64_t k = 0; k <= last; ++k)
    {
        const double value = b[static_cast<std::size_t>(k)].real();
        if (value > best)
        {
            best = value;
            result.frames = k;
        }
    }
    // Normalised by both energies, so a recording that is an exact delayed copy, holding the whole
    // reference and nothing else, scores 1.0.
    result.peak = best / std::sqrt(energyA * energyB);
    result.valid = true;
    return result;
}

ClickArrivals matchClicks(const std::vector<std::int64_t>& played, const std::vector<std::int64_t>& arrived,
                          std::int64_t maxLagFrames)
{
    ClickArrivals result;
    std::size_t next = 0;
    // Both lists are ascending; each played click takes the first unused arrival at or after it
    // within maxLagFrames, and arrivals before it are passed over for good.
    for (const auto click : played)
    {
        while (next < arrived.size() && arrived[next] < click)
            ++next;
        if (next < arrived.size() && arrived[next] - click <= maxLagFrames)
        {
            result.lags.push_back(arrived[next] - click);
            ++next;
        }
        else
        {
            ++result.missing;
        }
    }
    return result;
}

Measurement measure(const ProbeSignal& played, const std::vector<float>& recorded, std::int64_t maxLagFrames)
{
    Measurement result;
    float peak = 0.0f;
    for (const auto value : recorded)
        peak = std::max(peak, std::fabs(value));
    result.peakDbfs = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -200.0;

    // Detection threshold is half the played amplitude: about 0.126 at -12 dBFS.
    const auto half = static_cast<float>(0.5 * dbfsToAmplitude(played.levelDbfs));
    switch (played.kind)
    {
    case SignalKind::Tone:
    {
        // A sine correlates equally well one period either way: its onset gives the lag.
        const auto sent = firstAbove(played.samples, half);
        const auto heard = firstAbove(recorded, half);
        // The lag counts only when the recording's onset is at or after the played one and within
        // maxLagFrames; peak is set to 1.0 as no correlation is computed.
        if (sent >= 0 && heard >= sent && heard - sent <= maxLagFrames)
        {
            result.lag.valid = true;
            result.lag.frames = heard - sent;
            result.lag.peak = 1.0;
        }
        // Measured on what follows the onset by 100 ms, so a fade-in or a codec's start is left out.
        const auto settle = static_cast<std::int64_t>(0.1 * played.sampleRate);
        // At 48000 Hz the settle time is 4800 frames, so an onset at 2880 starts the stretch at
        // 7680; it ends with the played signal shifted by the lag, or with the recording if that
        // is shorter.
        const auto from = std::max<std::int64_t>(heard, 0) + settle;
        const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(recorded.size()),
                                               static_cast<std::int64_t>(played.samples.size()) +
                                                   result.lag.frames);
        if (heard >= 0 && to - from > 16)
            result.tone = measureTone(recorded.data() + from, static_cast<std::size_t>(to - from), played.sampleRate);
        break;
    }
    case SignalKind::Clicks:
    {
        // 5 ms of quiet between clicks, which is 240 frames at 48000 Hz.
        const auto quiet = static_cast<std::size_t>(0.005 * played.sampleRate);
        const auto arrived = findClicks(recorded.data(), recorded.size(), half, quiet);
        result.clicks = matchClicks(played.clickFrames, arrived, maxLagFrames);
        result.lag = crossCorrelationLag(played.samples, recorded, maxLagFrames);
        break;
    }
    case SignalKind::Chirp:
        result.lag = crossCorrelationLag(played.samples, recorded, maxLagFrames);
        break;
    }
    return result;
}

// Median of click lags; an empty list gives 0.0, and an even count averages the two middle lags.
double median(std::vector<std::int64_t> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return static_cast<double>(values[middle]);
    return 0.5 * static_cast<double>(values[middle - 1] + values[middle]);
}

} // namespace quorvanta::probe
