#include "frame/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "stepping_clock.h"

namespace {

struct Case {
  const char* name;
  SteppingClock::rep start, step, due;
  int more;  // how many waits the caller asks for at most
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WaitUntilDue : public ::testing::TestWithParam<Case> {};

// Each wait is given a time still to come, and the waits stop once `due` came or the caller
// asked for no more; the clock may pass `due` between any two of its readings.
TEST_P(WaitUntilDue, EveryWaitIsGivenTimeLeftAndTheWaitsEndAtTheDueTime) {
  const Case& c = GetParam();
  SteppingClock::at = c.start;
  SteppingClock::step = c.step;
  const SteppingClock::time_point due{SteppingClock::duration(c.due)};
  std::vector<double> waits;
  int asked = 0;
  vantrel::frame::wait_until_due<SteppingClock>(
      [&] { return due; }, [&] { return asked++ < c.more; },
      [&](double seconds) { waits.push_back(seconds); });
  for (double s : waits) EXPECT_GT(s, 0.0) << c.name;
  if (asked <= c.more) {  // ended by `due`
    EXPECT_GE(SteppingClock::at - c.step, c.due) << c.name;
  }
  EXPECT_LE(static_cast<int>(waits.size()), c.more) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, WaitUntilDue,
    ::testing::Values(
        // the clock reaches or passes `due` right after a reading that found it still to come
        Case{"reaches_due_after_a_reading", 0, 1, 1, 10},
        Case{"passes_due_after_a_reading", 0, 2, 1, 10},
        Case{"passes_due_after_a_later_reading", 0, 3, 7, 10},
        Case{"long_before_due", 0, 1000, 1'000'000, 5}, Case{"already_due", 50, 1, 50, 10},
        Case{"past_due", 60, 1, 50, 10}, Case{"caller_asks_for_none", 0, 1, 100, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
