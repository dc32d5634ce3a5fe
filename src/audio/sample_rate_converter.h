#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvanta {

struct PolyphaseKernel;

// One channel of band-limited, linear-phase sample-rate conversion, streaming, by a
// polyphase windowed-sinc filter. Its only delay is the filter's own group delay: the
// first output waits for half the filter's length of input, and from then on every call
// returns its input count times the rate ratio, within one sample. Output sample j stands
// for the input instant j x inputRate / outputRate. For equal rates it is a pass-through
// that returns its input at once.
class SampleRateConverter {
public:
    // Widest conversion built, either way. Devices run from 8 kHz to 384 kHz, a factor of
    // 48; a wider ratio comes from a bad rate, and the buffers grow with it (a third of a
    // gigabyte per channel from 1 Hz to 48 kHz), so such a converter is not valid.
    static constexpr double kMaxRatio = 64.0;

    // transitionBandPercent: width of the transition band below the lower Nyquist
    // frequency, in percent of it; stopBandDb: attenuation from the Nyquist frequency on.
    // The filter is always linear-phase; linearPhase is kept for the callers' sake.
    SampleRateConverter(double inputRate, double outputRate, int maxInputBlock, double transitionBandPercent,
                        double stopBandDb, bool linearPhase);
    ~SampleRateConverter();

    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Takes up to maxInputBlock samples (more are cut to that) and returns how many
    // output samples are ready, 0 while the filter fills; out points at them until the
    // next call. A converter that could not be built returns 0. Allocates nothing.
    int process(const double* in, int count, const double*& out);

    // Forgets the signal; the next call starts filling again.
    void clear();

    bool isPassThrough() const { return passThrough; }
    bool isValid() const { return passThrough || kernel != nullptr; }
    int maxInputBlock() const { return maxBlock; }
    int maxOutputBlock() const { return passThrough ? maxBlock : static_cast<int>(outBuf.size()); }

private:
    int maxBlock;
    bool passThrough;
    std::shared_ptr<const PolyphaseKernel> kernel;
    // Input not yet used up: [base, base + taps) is the next output's window.
    std::vector<double> history;
    std::size_t filled = 0;
    std::size_t base = 0;
    std::uint64_t phase = 0; // next output's position after history[base + taps / 2 - 1]
    std::vector<double> outBuf;
};

// The filter every audio path converts with, on the receiving side and before the track's encoder.
constexpr int kPathMaxInputBlock = 960;
constexpr double kPathTransitionBandPercent = 2.0;
constexpr double kPathStopBandDb = 136.45;

std::unique_ptr<SampleRateConverter> makePathConverter(double inputRate, double outputRate);

// Calls of one input sample each that produce nothing before the first output (0 for equal
// rates); the converter is cleared afterwards.
int measureStartupSamples(SampleRateConverter& converter);

// The delay, in ms, that a path converter from inputRate to outputRate adds to the signal: its
// start-up counted at the rate its input runs at.
double pathConverterDelayMs(double inputRate, double outputRate);

} // namespace quorvanta
