// Waits that run until a time point: the time each single wait is given.
#pragma once
#include <chrono>

namespace vantrel::frame {

// Calls `wait(seconds)` while `more()` holds and `due` (a time point of `Clock`) has not come,
// each time with the seconds still left until `due`: always more than zero, as a channel's
// time-out must be. One reading of the clock decides both whether `due` came and how long to
// wait: two readings may fall on either side of `due` and leave a time already run out.
template <class Clock, class More, class Wait>
void wait_until_due(typename Clock::time_point due, More more, Wait wait) {
  while (more()) {
    const typename Clock::time_point now = Clock::now();
    if (now >= due) return;
    wait(std::chrono::duration<double>(due - now).count());
  }
}

}  // namespace vantrel::frame
