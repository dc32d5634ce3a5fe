#pragma once

#include <memory>
#include <vector>

struct soxr;

namespace quorvanta::bench {

// The converter the audio path used before (the block-transform library, smallest
// transform blocks), kept only to be measured beside today's. Same calls as
// SampleRateConverter.
class SoxrConverter {
public:
    SoxrConverter(double inputRate, double outputRate, int maxInputBlock, double transitionBandPercent,
                  double stopBandDb, bool linearPhase);
    ~SoxrConverter();
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    int process(const double* in, int count, const double*& out);
    void clear();

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    int maxBlock;
    std::unique_ptr<soxr, Deleter> state;
    std::vector<double> outBuf;
};

} // namespace quorvanta::bench
