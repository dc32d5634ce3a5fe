#pragma once

// A link's round-trip figure, made from its last few samples. One sample is a poor figure:
// a pong answered while either side is busy comes back late. The figure is the median of the
// last few samples and moves only when that median has clearly left it, because the automatic
// delays follow the figure and every change of a delay is heard. It is kept in whole
// milliseconds, as the link's log line shows it.

#include "peer/steady_figure.h"

#include <cstddef>

namespace quorvanta
{

class RoundTripFilter
{
public:
    static constexpr std::size_t kWindow = SteadyFigure::kWindow;
    // A longer round trip is no answer to a ping of ours.
    static constexpr double kMaxSampleMs = 10000.0;
    // The median must leave the figure by more than this (the larger of the two) to move it.
    static constexpr double kDeadbandMs = 1.0;
    static constexpr double kDeadbandShare = 0.05;

    // Takes one sample in milliseconds; false, and nothing changes, when it cannot be a round
    // trip (negative, not finite, or longer than kMaxSampleMs).
    bool add(double sampleMs);

    // The figure in whole milliseconds (the median rounded); -1 until the first sample.
    double figure() const { return figureMs.figure(); }

private:
    SteadyFigure figureMs{kDeadbandMs, kDeadbandShare, 1.0};
};

} // namespace quorvanta
