#pragma once

// A figure that the automatic delays follow, made from its last few samples: their median,
// moved only when that median has clearly left the figure, since every change of a delay is
// heard. One sample is a poor figure: a round trip answered late, or a second in which a ring
// was spliced, stands out from its neighbours and does not reach the median.

#include <array>
#include <cstddef>

namespace quorvanta
{

class SteadyFigure
{
public:
    static constexpr std::size_t kWindow = 5;

    // The median must leave the figure by more than the larger of deadband and
    // deadbandShare × figure to move it; a moved figure is rounded to a multiple of step (0: not
    // rounded).
    SteadyFigure(double deadbandIn, double deadbandShareIn, double stepIn)
        : deadband(deadbandIn), deadbandShare(deadbandShareIn), step(stepIn)
    {
    }

    // Takes one finite sample; the caller judges whether it is one.
    void add(double sample);

    // -1 until the first sample.
    double figure() const { return current; }

    // Forgets every sample: the next one is the figure.
    void reset()
    {
        count = 0;
        next = 0;
        current = -1.0;
    }

private:
    double median() const;

    double deadband;
    double deadbandShare;
    double step;
    std::array<double, kWindow> samples{};
    std::size_t count = 0; // samples held, at most kWindow
    std::size_t next = 0;  // slot of the next sample
    double current = -1.0;
};

} // namespace quorvanta
