// FIFO channel between threads: a deque guarded by one mutex, with a condition variable per
// direction. Pure C++ (no Python): the binding decides where the GIL is released, and other C++
// components of the package can include this header for channels of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace weft {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Deadline `seconds` from now; none (wait forever) for a negative value or one too large for the
// clock.
inline Deadline deadline_in(double seconds) {
  if (!(seconds >= 0.0) || seconds > 1e9) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Busy-waits (with a CPU pause) until ready() or until `end`; true when ready.
template <class Ready>
bool spin_until(Ready ready, Clock::time_point end) {
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if ((i & 31) == 31 && Clock::now() >= end) return false;
  }
}

template <class T>
class Chan {
 public:
  // maxsize 0: no bound.
  explicit Chan(std::size_t maxsize = 0) : maxsize_(maxsize) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t maxsize() const { return maxsize_; }

  // Appends `item` (moved from) when there is room; false leaves `item` untouched.
  bool try_push(T& item) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (full()) return false;
      q_.push_back(std::move(item));
      count_.store(q_.size(), std::memory_order_release);
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits while full, until `until` passes (none: for ever). False on time-out.
  bool push_until(T& item, const Deadline& until) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!wait(lk, not_full_, until, [this] { return !full(); })) return false;
      q_.push_back(std::move(item));
      count_.store(q_.size(), std::memory_order_release);
    }
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest item into `out`; false when there is none.
  bool try_pop(T& out) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (q_.empty()) return false;
      take(out);
    }
    if (maxsize_) not_full_.notify_one();
    return true;
  }

  // Waits for an item until `until` passes (none: for ever). False on time-out.
  bool pop_until(T& out, const Deadline& until) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!wait(lk, not_empty_, until, [this] { return !q_.empty(); })) return false;
      take(out);
    }
    if (maxsize_) not_full_.notify_one();
    return true;
  }

  // Waits until the channel holds no item, until `until` passes (none: for ever). False on
  // time-out. Every take that leaves the channel empty wakes such waiters.
  bool wait_empty_until(const Deadline& until) {
    std::unique_lock<std::mutex> lk(m_);
    return wait(lk, emptied_, until, [this] { return q_.empty(); });
  }

  // Lock-free hint for spinning waiters: true when an item was there a moment ago.
  bool maybe_nonempty() const { return count_.load(std::memory_order_acquire) != 0; }

  bool empty() const {
    std::lock_guard<std::mutex> lk(m_);
    return q_.empty();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lk(m_);
    return q_.size();
  }

  // Calls f on every item, oldest first, under the lock (f must not wait for anything).
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard<std::mutex> lk(m_);
    for (const T& item : q_) f(item);
  }

  // Removes every item and frees waiting writers. The items are handed back so that the caller
  // destroys them where it may (Python objects need the GIL, which the lock never holds).
  std::deque<T> drain() {
    std::deque<T> out;
    {
      std::lock_guard<std::mutex> lk(m_);
      out.swap(q_);
      count_.store(0, std::memory_order_release);
    }
    not_full_.notify_all();
    emptied_.notify_all();
    return out;
  }

 private:
  bool full() const { return maxsize_ != 0 && q_.size() >= maxsize_; }

  void take(T& out) {
    out = std::move(q_.front());
    q_.pop_front();
    count_.store(q_.size(), std::memory_order_release);
    if (q_.empty()) emptied_.notify_all();  // under the lock: a waiter cannot miss it
  }

  template <class Pred>
  static bool wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                   const Deadline& until, Pred ready) {
    if (!until) {
      cv.wait(lk, ready);
      return true;
    }
    return cv.wait_until(lk, *until, ready);
  }

  mutable std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable emptied_;
  std::deque<T> q_;
  std::atomic<std::size_t> count_{0};
  const std::size_t maxsize_;
};

}  // namespace weft
