#include "peer/steady_figure.h"

#include <algorithm>
#include <cmath>

namespace quorvanta
{

void SteadyFigure::add(double sample)
{
    samples[next] = sample;
    next = (next + 1) % kWindow;
    count = std::min(count + 1, kWindow);

    const double m = median();
    if (current < 0.0 || std::abs(m - current) > std::max(deadband, deadbandShare * current))
        current = step > 0.0 ? std::round(m / step) * step : m;
}

double SteadyFigure::median() const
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
    // With an even count the lower middle: a late sample only ever adds.
    return sorted[(count - 1) / 2];
}

} // namespace quorvanta
