// Items one thread hands to another's worker, counted so that the hand-over can wait while too
// many wait for the worker: each waiting item holds its memory, and a burst handed over faster
// than the worker takes it would hold all of it at once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::frame {

class Backlog {
 public:
  // Waits once more than `high` items wait, until at most `low` do; a worker that takes nothing
  // for `stall` is not waited for again until it takes something.
  Backlog(long long high, long long low, std::chrono::milliseconds stall)
      : high_(high), low_(low), stall_(stall) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // One item handed over. `around(wait)` runs the wait (to let go of a lock the worker needs
  // meanwhile); `stopping()` ends it. While `ahead()` is above the high mark, the hand-over reads
  // further ahead of the worker (a caller waits for an item behind those waiting) but no further:
  // it waits once more than `ahead()` items wait, until the worker has taken the marks' gap off.
  // True when it waited.
  template <class Around, class Stopping, class Ahead>
  bool posted(Around&& around, Stopping&& stopping, Ahead&& ahead) {
    {
      std::lock_guard<std::mutex> hold(m_);
      ++posted_;
      if (posted_ - taken_ <= high(ahead()) || taken_ == stalled_at_ || stopping()) return false;
    }
    around([&] {
      std::unique_lock<std::mutex> hold(m_);
      long long seen = taken_;
      ++waiting_;
      while (posted_ - taken_ > low(ahead()) && !stopping()) {
        if (room_.wait_for(hold, stall_) == std::cv_status::timeout && taken_ == seen) {
          stalled_at_ = taken_;
          break;
        }
        seen = taken_;
      }
      --waiting_;
    });
    return true;
  }
  template <class Around, class Stopping>
  bool posted(Around&& around, Stopping&& stopping) {
    return posted(around, stopping, [] { return 0LL; });
  }

  // The worker took one item.
  void taken() {
    std::lock_guard<std::mutex> hold(m_);
    ++taken_;
    if (waiting_ > 0) room_.notify_all();
  }

  // A hand-over waiting now looks again at its `stopping()` and `ahead()`.
  void wake() {
    std::lock_guard<std::mutex> hold(m_);
    if (waiting_ > 0) room_.notify_all();
  }

  // Items handed over and not yet taken.
  long long size() {
    std::lock_guard<std::mutex> hold(m_);
    return posted_ - taken_;
  }

 private:
  long long high(long long ahead) const { return ahead > high_ ? ahead : high_; }
  long long low(long long ahead) const { return ahead > high_ ? ahead - (high_ - low_) : low_; }

  const long long high_, low_;
  const std::chrono::milliseconds stall_;
  std::mutex m_;
  std::condition_variable room_;
  long long posted_ = 0, taken_ = 0;
  long long stalled_at_ = -1;  // the count taken when the worker was last found held up
  int waiting_ = 0;
};

}  // namespace vantrel::frame
