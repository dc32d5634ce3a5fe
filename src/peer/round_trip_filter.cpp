#include "peer/round_trip_filter.h"

#include <algorithm>
#include <cmath>

namespace quorvanta
{

bool RoundTripFilter::add(double sampleMs)
{
    if (!std::isfinite(sampleMs) || sampleMs < 0.0 || sampleMs > kMaxSampleMs)
        return false;
    samples[next] = sampleMs;
    next = (next + 1) % kWindow;
    count = std::min(count + 1, kWindow);

    const double m = median();
    if (current < 0.0 || std::abs(m - current) > std::max(kDeadbandMs, kDeadbandShare * current))
        current = std::round(m);
    return true;
}

double RoundTripFilter::median() const
{
    // Insertion sort of the few samples held.
    std::array<double, kWindow> sorted{};
    for (std::size_t i = 0; i < count; ++i)
    {
        std::size_t j = i;
        for (; j > 0 && sorted[j - 1] > samples[i]; --j)
            sorted[j] = sorted[j - 1];
        sorted[j] = samples[i];
    }
    // With an even count the lower middle: a late answer only ever adds to a round trip.
    return sorted[(count - 1) / 2];
}

} // namespace quorvanta
