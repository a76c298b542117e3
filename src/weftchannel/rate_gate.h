// Request pacing over a sliding one-second window: a class may send while fewer than its limit
// of requests went out in the last second, and, when a "Session" limit is set, while the
// session as a whole stays under it (the front counts every request packet of a session).
// Limits are passed in at each call because the caller's table may change at any time.
//
// Spare requests (a session's own refreshes, which nobody waits for) take only what the others
// leave of the "Session" limit, and at most a tenth of it (at least one): one may go while the
// spare requests in the window, itself, the most other requests in any window that ended within
// the last second (the ones that may come next) and a margin for their jitter (one, and a
// twentieth of the limit) fit under the limit. The others never wait for a slot a spare request
// took while they keep their pace, or while they stay within nine tenths of the limit; the spare
// ones go as the others slow down, and have their tenth a second after the others stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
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

  // True when one more spare request of `cls` may go at `now` (see above).
  bool allows_spare(const std::string& cls, double limit, std::optional<double> session_limit,
                    Time now) {
    std::lock_guard<std::mutex> lk(m_);
    if (!(static_cast<double>(pruned(cls, now).size()) < limit)) return false;
    if (!session_limit) return true;
    const double spares = static_cast<double>(spare_.size() + 1);
    if (spares > std::max(1.0, std::floor(*session_limit / 10.0))) return false;
    const std::size_t peak = firm_peak(now);
    const double margin = peak ? 1.0 + std::floor(*session_limit / 20.0) : 0.0;
    return spares + static_cast<double>(peak) + margin <= *session_limit;
  }

  // Time until the spare request's chances may change: the class's, the oldest spare or the oldest
  // other request leaves the window (zero when nothing is counted).
  Clock::duration spare_wait_hint(const std::string& cls, Time now) const {
    Clock::duration hint = wait_hint(cls, now);
    std::lock_guard<std::mutex> lk(m_);
    auto sooner = [&](Time until) {
      Clock::duration d = until - now;
      if (d > Clock::duration::zero() && (hint == Clock::duration::zero() || d < hint)) hint = d;
    };
    if (!spare_.empty()) sooner(spare_.front() + kWindow);
    if (!firm_.empty()) {
      for (Time t : firm_)
        if (t + kWindow > now) {
          sooner(t + kWindow);
          break;
        }
    }
    return hint;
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
  void record(const std::string& cls, Time now, bool spare = false) {
    std::lock_guard<std::mutex> lk(m_);
    pruned(cls, now).push_back(now);
    all_.push_back(now);
    (spare ? spare_ : firm_).push_back(now);
  }

  std::size_t sent_in_window(const std::string& cls, Time now) {
    std::lock_guard<std::mutex> lk(m_);
    auto& stamps = sent_[cls];
    prune(stamps, now);
    return stamps.size();
  }

 private:
  static void prune(std::deque<Time>& stamps, Time now, Clock::duration span = kWindow) {
    while (!stamps.empty() && stamps.front() + span <= now) stamps.pop_front();
  }

  // The stamps of `cls`, with every count brought up to `now` (under the lock).
  std::deque<Time>& pruned(const std::string& cls, Time now) {
    auto& stamps = sent_[cls];
    prune(stamps, now);
    prune(all_, now);
    prune(spare_, now);
    prune(firm_, now, 2 * kWindow);
    return stamps;
  }

  // The most other (not spare) requests in any one-second window that ended within the last
  // second (a window holds the most when it ends at a request; firm_ holds two seconds).
  std::size_t firm_peak(Time now) const {
    std::size_t best = 0, first = 0;
    for (std::size_t last = 0; last < firm_.size(); ++last) {
      if (firm_[last] + kWindow <= now) continue;
      while (firm_[first] + kWindow <= firm_[last]) ++first;
      best = std::max(best, last - first + 1);
    }
    return best;
  }

  mutable std::mutex m_;
  std::map<std::string, std::deque<Time>> sent_;
  std::deque<Time> all_;
  std::deque<Time> spare_;  // the spare requests of the last second
  std::deque<Time> firm_;   // the others, of the last two seconds
};

}  // namespace weft
