// The round-trip figure made from a link's samples: steady under jitter and single late
// answers, following a real change after a few samples, deaf to samples that are no round trip.

#include "peer/round_trip_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace
{

using quorvanta::RoundTripFilter;

// One row of a case: the sample passed to add, whether add is expected to accept it, and the
// figure expected from figure() right after that call; -1.0 there means no figure yet, the same
// value a fresh filter reports.
struct Step
{
    double sample;
    bool taken;
    double figure; // after the sample
};

// A named sequence of rows run against one fresh filter, so state carries over from row to row
// within a case but never from one case to the next.
struct FilterCase
{
    const char* name;
    std::vector<Step> steps;
};

// Not-a-number and both infinities stand for samples that are no round trip; every row that uses
// them expects add to refuse the sample and leave the figure unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows are read in order. In the median case, 10.6 alone gives 11, and 12.4 and 7.2 keep it at 11;
// the fourth sample, 3.3, brings it to 7. In the refusal case, two 30.0 rows after six refused
// samples still leave 10, just as the first two 30.0 rows do in the step-up case.
const std::vector<FilterCase> kCases = {
    {"JitterWithinAMillisecondKeepsTheFirstFigure",
     {{10.0, true, 10.0},
      {10.4, true, 10.0},
      {9.7, true, 10.0},
      {10.2, true, 10.0},
      {9.9, true, 10.0},
      {10.3, true, 10.0},
      {9.8, true, 10.0}}},
    {"OneLateAnswerDoesNotMoveIt",
     {{10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {250.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0}}},
    {"TwoLateAnswersInAWindowDoNotMoveItEither",
     {{10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {90.0, true, 10.0},
      {120.0, true, 10.0},
      {10.0, true, 10.0}}},
    {"ALateSecondSampleIsNotTakenForTheFigure", {{10.0, true, 10.0}, {250.0, true, 10.0}, {10.0, true, 10.0}}},
    {"AnInflatedFirstSampleGivesWayAtTheSecond",
     {{11.0, true, 11.0}, {0.3, true, 0.0}, {0.4, true, 0.0}, {0.35, true, 0.0}}},
    {"TheFigureIsTheMedianRoundedToWholeMilliseconds",
     {{10.6, true, 11.0}, {12.4, true, 11.0}, {7.2, true, 11.0}, {3.3, true, 7.0}, {3.1, true, 7.0}, {3.4, true, 3.0}}},
    {"AStepUpIsFollowedAtTheThirdSample",
     {{10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {30.0, true, 10.0},
      {30.0, true, 10.0},
      {30.0, true, 30.0},
      {30.0, true, 30.0}}},
    {"AStepDownIsFollowedAtTheThirdSample",
     {{30.0, true, 30.0},
      {30.0, true, 30.0},
      {30.0, true, 30.0},
      {30.0, true, 30.0},
      {30.0, true, 30.0},
      {10.0, true, 30.0},
      {10.0, true, 30.0},
      {10.0, true, 10.0}}},
    {"ADriftWithinTheDeadbandIsNotFollowedAndOneBeyondItIs",
     {{10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.0, true, 10.0},
      {10.9, true, 10.0},
      {10.9, true, 10.0},
      {10.9, true, 10.0},
      {10.9, true, 10.0},
      {11.2, true, 10.0},
      {11.2, true, 10.0},
      {11.2, true, 11.0}}},
    {"LongRoundTripsMoveOnlyBeyondTheirShare",
     {{100.0, true, 100.0},
      {100.0, true, 100.0},
      {100.0, true, 100.0},
      {104.0, true, 100.0},
      {104.0, true, 100.0},
      {104.0, true, 100.0},
      {106.0, true, 100.0},
      {106.0, true, 100.0},
      {106.0, true, 106.0}}},
    // Refused samples take no slot: the two good ones after them still meet the old ones.
    {"SamplesThatAreNoRoundTripAreRefusedAndTakeNoSlot",
     {{10.0, true, 10.0},
      {10.0, true, 10.0},
      {-1.0, false, 10.0},
      {kNaN, false, 10.0},
      {kInf, false, 10.0},
      {-kInf, false, 10.0},
      {RoundTripFilter::kMaxSampleMs + 0.5, false, 10.0},
      {1.7e12, false, 10.0},
      {30.0, true, 10.0},
      {30.0, true, 10.0}}},
    {"BadSamplesBeforeTheFirstGoodOneLeaveNoFigure",
     {{-5.0, false, -1.0}, {kNaN, false, -1.0}, {20000.0, false, -1.0}, {4.0, true, 4.0}}},
    {"TheBoundsAreTaken", {{0.0, true, 0.0}, {RoundTripFilter::kMaxSampleMs, true, 0.0}}},
};

// Lets googletest print a case in failure messages by its name alone instead of dumping the
// struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoundTripFigure : public ::testing::TestWithParam<FilterCase>
{
};

// Checks first that a fresh filter has no figure. Each row is then fed in order, and add's return
// and the figure are compared after every single sample, so a failure points at the first row that
// differs.
TEST_P(RoundTripFigure, FollowsTheSamplesAsTheTableSays)
{
    RoundTripFilter filter;
    EXPECT_DOUBLE_EQ(filter.figure(), -1.0);
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        // Puts the failing row's index and sample into the failure output; std::to_string prints
        // the sample with six decimals.
        SCOPED_TRACE("sample " + std::to_string(i) + " = " + std::to_string(steps[i].sample));
        EXPECT_EQ(filter.add(steps[i].sample), steps[i].taken);
        EXPECT_DOUBLE_EQ(filter.figure(), steps[i].figure);
    }
}

// Each case becomes its own test, named after FilterCase::name; those names hold only letters,
// because googletest test names must be plain identifiers.
INSTANTIATE_TEST_SUITE_P(Table, RoundTripFigure, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
