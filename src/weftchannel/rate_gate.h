// Request pacing over a sliding one-second window: a class may send while fewer than its limit
// of requests went out in the last second, and, when a "Session" limit is set, while the
// session as a whole stays under it (the front counts every request packet of a session).
// Limits are passed in at each call because the caller's table may change at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace weft {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  static constexpr std::chrono::seconds kWindow{1};

  // True when one more request of `cls` may go at `now`.
  bool allows(const std::string& cls, double limit, std::optional<double> session_limit, Time now) {
    std::lock_guard<std::mutex> lk(m_);
    auto& stamps = sent_[cls];
    prune(stamps, now);
    prune(all_, now);
    if (!(static_cast<double>(stamps.size()) < limit)) return false;
    return !session_limit || static_cast<double>(all_.size()) < *session_limit;
  }

  // Time until the oldest request that holds `cls` back leaves the window (zero when none does).
  Clock::duration wait_hint(const std::string& cls, Time now) const {
    std::lock_guard<std::mutex> lk(m_);
    Clock::duration hint = Clock::duration::max();
    auto it = sent_.find(cls);
    if (it != sent_.end() && !it->second.empty()) hint = it->second.front() + kWindow - now;
    if (!all_.empty()) {
      Clock::duration s = all_.front() + kWindow - now;
      if (s < hint) hint = s;
    }
    if (hint == Clock::duration::max() || hint < Clock::duration::zero())
      return Clock::duration::zero();
    return hint;
  }

  // Counts one request of `cls` sent at `now`.
  void record(const std::string& cls, Time now) {
    std::lock_guard<std::mutex> lk(m_);
    auto& stamps = sent_[cls];
    prune(stamps, now);
    prune(all_, now);
    stamps.push_back(now);
    all_.push_back(now);
  }

  std::size_t sent_in_window(const std::string& cls, Time now) {
    std::lock_guard<std::mutex> lk(m_);
    auto& stamps = sent_[cls];
    prune(stamps, now);
    return stamps.size();
  }

 private:
  static void prune(std::deque<Time>& stamps, Time now) {
    while (!stamps.empty() && stamps.front() + kWindow <= now) stamps.pop_front();
  }

  mutable std::mutex m_;
  std::map<std::string, std::deque<Time>> sent_;
  std::deque<Time> all_;
};

}  // namespace weft
