#include "frame/heap_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

// A clock read only where the test sets it.
struct SetClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SetClock>;
  static constexpr bool is_steady = true;
  static inline rep at = 0;
  static time_point now() { return time_point{duration(at)}; }
};

// At most once per gap, counted from the last return (or the start), at the first call after it.
TEST(HeapReturn, GivesBackAtMostOncePerGapAtTheFirstCallAfterIt) {
  SetClock::at = 1000;
  vantrel::frame::HeapReturn<SetClock> heap(10.0);
  int given = 0;
  auto give = [&] { ++given; };
  std::vector<bool> answers;
  for (SetClock::rep t : {1000, 5000, 10999, 11000, 11001, 20999, 25000, 25001, 34999, 35000}) {
    SetClock::at = t;
    answers.push_back(heap.maybe(give));
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, true, false, false, true, false,
                                        false, true}));
  EXPECT_EQ(given, 3);
}

TEST(HeapReturn, AGapOfNoneNeverGives) {
  SetClock::at = 0;
  vantrel::frame::HeapReturn<SetClock> heap(0.0);
  int given = 0;
  for (SetClock::rep t : {0, 1, 100000, 10000000}) {
    SetClock::at = t;
    EXPECT_FALSE(heap.maybe([&] { ++given; }));
  }
  EXPECT_EQ(given, 0);
}

}  // namespace
