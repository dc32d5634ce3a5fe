#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvanta {

// Coefficients of a windowed-sinc (Kaiser) interpolation filter, laid out as one row of
// `taps` coefficients per fractional position between two input samples. Immutable once
// built, so converters with the same rates and settings share one table.
struct PolyphaseKernel {
    // Every row has `taps` coefficients, a multiple of 16 so that the dot product runs in
    // whole vector steps; the filter's group delay is taps / 2 input samples.
    int taps = 0;
    // Positions are counted in `phaseUnits` per input sample and an output advances by
    // `step` units. Exact rational ratios have one row per unit; other ratios use a grid of
    // `rows - 1` positions and blend the two rows either side of the position.
    std::uint64_t phaseUnits = 1;
    std::uint64_t step = 1;
    int rows = 0;
    bool blend = false;
    int blendShift = 0; // blend: row = position >> blendShift
    std::vector<double> coefficients;

    // Null for settings no filter can be built for (rates or settings not positive, or a
    // table too large to hold).
    static std::shared_ptr<const PolyphaseKernel> get(double inputRate, double outputRate,
                                                      double transitionBandPercent, double stopBandDb);

    // Output for the window starting at `window` (taps samples) at position `phase`.
    double apply(const double* window, std::uint64_t phase) const;
};

} // namespace quorvanta
