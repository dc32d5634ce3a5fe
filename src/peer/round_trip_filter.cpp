/*
 * Rejects samples that cannot be round trips and feeds the rest to the steady median figure.
 */
#include "peer/round_trip_filter.h"

#include <cmath>

namespace quorvanta
{

bool RoundTripFilter::add(double sampleMs)
{
    if (!std::isfinite(sampleMs) || sampleMs < 0.0 || sampleMs > kMaxSampleMs)
        return false;
    figureMs.add(sampleMs);
    return true;
}

} // namespace quorvanta
