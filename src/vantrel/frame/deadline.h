// Waits that run until a time point: the time each single wait is given.
#pragma once
#include <chrono>

namespace vantrel::frame {

// Calls `wait(seconds)` while `more()` holds and the time `due()` gives (a time point of `Clock`,
// asked again before each wait: a wait may bring what moves it) has not come, each time with the
// seconds still left until it: always more than zero, as a channel's time-out must be. One
// reading of the clock decides both whether it came and how long to wait: two readings may fall
// on either side of it and leave a time already run out.
template <class Clock, class Due, class More, class Wait>
void wait_until_due(Due due, More more, Wait wait) {
  while (more()) {
    const typename Clock::time_point now = Clock::now(), until = due();
    if (now >= until) return;
    wait(std::chrono::duration<double>(until - now).count());
  }
}

}  // namespace vantrel::frame
