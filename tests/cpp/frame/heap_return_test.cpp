#include "frame/heap_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "stepping_clock.h"

namespace {

// At most once per gap, counted from the last return (or the start), at the first call after it
// (the clock counts nanoseconds: a gap of 10 us).
TEST(HeapReturn, GivesBackAtMostOncePerGapAtTheFirstCallAfterIt) {
  SteppingClock::at = 1000;
  SteppingClock::step = 0;
  vantrel::frame::HeapReturn<SteppingClock> heap(1e-5);
  int given = 0;
  auto give = [&] { ++given; };
  std::vector<bool> answers;
  for (SteppingClock::rep t : {1000, 5000, 10999, 11000, 11001, 20999, 25000, 25001, 34999, 35000}) {
    SteppingClock::at = t;
    answers.push_back(heap.maybe(give));
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, true, false, false, true, false,
                                        false, true}));
  EXPECT_EQ(given, 3);
}

TEST(HeapReturn, AGapOfNoneNeverGives) {
  SteppingClock::at = 0;
  SteppingClock::step = 0;
  vantrel::frame::HeapReturn<SteppingClock> heap(0.0);
  int given = 0;
  for (SteppingClock::rep t : {0, 1, 100000, 10000000}) {
    SteppingClock::at = t;
    EXPECT_FALSE(heap.maybe([&] { ++given; }));
  }
  EXPECT_EQ(given, 0);
}

}  // namespace
