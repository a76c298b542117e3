// A clock for the frame's timing tests: it reads `at` and moves on by `step` at every reading, as
// a real one does between two readings (a step of 0 holds it where the test sets it).
#pragma once
#include <chrono>

struct SteppingClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteppingClock>;
  static constexpr bool is_steady = true;
  static inline rep at = 0, step = 1;
  static time_point now() {
    time_point t{duration(at)};
    at += step;
    return t;
  }
};
