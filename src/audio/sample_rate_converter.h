#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace quorvanta {

// One channel of band-limited, linear-phase sample-rate conversion, streaming.
// For equal rates it is a pass-through that returns its input at once.
class SampleRateConverter {
public:
    // transitionBandPercent: width of the transition band below the lower Nyquist
    // frequency, in percent of it; stopBandDb: attenuation from the Nyquist frequency on.
    SampleRateConverter(double inputRate, double outputRate, int maxInputBlock, double transitionBandPercent,
                        double stopBandDb, bool linearPhase);
    ~SampleRateConverter();

    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Takes up to maxInputBlock samples (more are cut to that) and returns how many
    // output samples are ready, 0 while the filter fills; out points at them until the
    // next call. At most maxOutputBlock() come per call; the rest follows with the next
    // calls. A converter that could not be built returns 0.
    int process(const double* in, int count, const double*& out);

    // Forgets the signal; the next call starts filling again.
    void clear();

    bool isPassThrough() const { return passThrough; }
    bool isValid() const { return passThrough || state != nullptr; }
    int maxInputBlock() const { return maxBlock; }
    int maxOutputBlock() const { return passThrough ? maxBlock : static_cast<int>(outBuf.size()); }

private:
    struct SoxrDeleter {
        void operator()(soxr* s) const;
    };

    double inRate;
    double outRate;
    int maxBlock;
    bool passThrough;
    std::unique_ptr<soxr, SoxrDeleter> state;
    std::vector<double> outBuf;
};

} // namespace quorvanta
