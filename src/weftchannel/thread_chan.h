// FIFO channel between threads: a deque guarded by one mutex, with a condition variable per
// direction. Pure C++ (no Python): the binding decides where the GIL is released, and other C++
// components of the package can include this header for channels of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// A waiting get first spins before it sleeps: a hand-off between two busy threads then costs no
// sleep and wake-up of the kernel. The spin is kSpin; on a channel whose threads only wait on each
// other (a back-test's replay, where a fill keeps the others waiting a few hundred microseconds)
// it follows how long the waits last, up to kMaxSpin, so they spin through a fill.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kMaxSpin = std::chrono::microseconds(1000);

// How long the waits of one kind on one channel spin.
class SpinLength {
 public:
  Clock::duration get() const { return Clock::duration(ticks_.load(std::memory_order_relaxed)); }

  // After a wait that lasted `waited`: one a longer spin would have caught lengthens it, one
  // longer than kMaxSpin shortens it by an eighth. Short waits leave it: the spin is there for
  // the longest wait that still comes soon, such as a fill amid quick rows, and one long wait
  // among them does not undo it.
  void after(Clock::duration waited) {
    const Clock::rep w = waited.count(), s = ticks_.load(std::memory_order_relaxed);
    const Clock::rep lo = Clock::duration(kSpin).count(), hi = Clock::duration(kMaxSpin).count();
    Clock::rep next = s;
    if (w > s && w <= hi)
      next = std::min(hi, w + w / 2);
    else if (w > hi)
      next = std::max(lo, s - s / 8);
    if (next != s) ticks_.store(next, std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(kSpin).count()};
};

// Work a writer hands to a reader waiting on the channel (see Chan::offer): run on the reader's
// thread, so what it makes for the reader is made where the reader uses and frees it.
struct Task {
  // true: offer it again. `seconds_left` is the time the reader has left before its get times
  // out, negative when it waits for ever: a run that waits for something stops waiting by then.
  bool (*run)(void* context, double seconds_left) noexcept = nullptr;
  void* context = nullptr;
  int state = 0;      // 0 offered, 1 taken by a reader, 2 run (under the channel's lock)
  bool more = false;  // what the last run returned
};

template <class T>
class Chan {
 public:
  // maxsize 0: no bound.
  explicit Chan(std::size_t maxsize = 0) : maxsize_(maxsize) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t maxsize() const { return maxsize_; }

  // Appends `item` (moved from) when there is room; false leaves `item` untouched (closed() tells
  // a closed channel from a full one).
  bool try_push(T& item) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (closed_ || full()) return false;
      q_.push_back(std::move(item));
      count_.store(q_.size(), std::memory_order_release);
      set_back(false);
    }
    not_empty_.notify_one();
    return true;
  }

  // Appends `first` then `second` (moved from) in one step when there is room for both, so that a
  // reader woken by the first does not contend with the writer for the lock of the second; false
  // leaves both untouched.
  bool try_push_two(T& first, T& second) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (closed_ || (maxsize_ != 0 && q_.size() + 2 > maxsize_)) return false;
      q_.push_back(std::move(first));
      q_.push_back(std::move(second));
      count_.store(q_.size(), std::memory_order_release);
      set_back(false);
    }
    not_empty_.notify_one();
    not_empty_.notify_one();
    return true;
  }

  // Waits while full, until `until` passes (none: for ever). False on time-out, or at once when
  // the channel is closed or gets closed meanwhile.
  bool push_until(T& item, const Deadline& until) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!wait(lk, not_full_, until, [this] { return closed_ || !full(); }) || closed_)
        return false;
      q_.push_back(std::move(item));
      count_.store(q_.size(), std::memory_order_release);
      set_back(false);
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

  // As try_pop, for a reader: finding the channel empty counts as the reader coming back for
  // its next item (see wait_reader_back_until).
  bool try_pop_or_look(T& out) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (q_.empty()) {
        note_look();
        return false;
      }
      take(out);
    }
    if (maxsize_) not_full_.notify_one();
    return true;
  }

  // True when empty; an empty answer counts as the reader coming back, as in try_pop_or_look.
  bool empty_look() {
    std::lock_guard<std::mutex> lk(m_);
    if (!q_.empty()) return false;
    note_look();
    return true;
  }

  // Waits until the channel is empty and its reader came back for more since the last put: it
  // is waiting for an item, or looked and found none. That is how a writer knows the reader is
  // done with everything it was given. False on time-out.
  bool wait_reader_back_until(const Deadline& until) {
    std::unique_lock<std::mutex> lk(m_);
    return wait(lk, back_cv_, until, [this] { return q_.empty() && back_; });
  }

  // True when empty and the reader came back since the last put; never waits.
  bool reader_back() const {
    std::lock_guard<std::mutex> lk(m_);
    return q_.empty() && back_;
  }

  // Lock-free hint for spinning waiters: the reader came back a moment ago.
  bool maybe_reader_back() const {
    return back_hint_.load(std::memory_order_acquire) && count_.load(std::memory_order_acquire) == 0;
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

  // Wakes a reader asleep in pop_until_nudged without an item for it: a writer about to put one
  // lets the reader's wake-up overlap its own work.
  void nudge() {
    {
      std::lock_guard<std::mutex> lk(m_);
      nudges_.fetch_add(1, std::memory_order_relaxed);
    }
    not_empty_.notify_all();
  }
  std::uint64_t nudges() const { return nudges_.load(std::memory_order_relaxed); }

  // pop_until, which also ends (false, `nudged` set) on a nudge made since the reader read
  // nudges() as `seen`.
  bool pop_until_nudged(T& out, const Deadline& until, std::uint64_t seen, bool& nudged) {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!wait(lk, not_empty_, until, [&] {
            return !q_.empty() || nudges_.load(std::memory_order_relaxed) != seen;
          }))
        return false;
      if (q_.empty()) {
        nudged = true;
        return false;
      }
      take(out);
    }
    if (maxsize_) not_full_.notify_one();
    return true;
  }

  // A reader inside a blocking take counts itself as waiting for as long as it is there: only
  // such a reader takes an offered task.
  class Waiting {
   public:
    explicit Waiting(Chan& c) : c_(c) { c_.waiting_.fetch_add(1, std::memory_order_acq_rel); }
    ~Waiting() {
      // The last reader to leave notes when: an offerer withdraws a task left unattended that
      // long, without being woken for every reader that comes and goes.
      if (c_.waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        c_.left_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Chan& c_;
  };

  // Hands `task` to a reader waiting on the channel once it has come back for more. The task
  // then stands: a reader that comes back waiting runs it (and then takes what it put), for as
  // long as its runs return true, without asking this thread again. True once a run returned
  // false; false when no reader came back waiting within `patience`, or the task stood untaken
  // with no reader waiting for as long: the caller then goes on itself. A second offerer
  // meanwhile is refused. Spins up to `spin` for the reader's first return; then sleeps.
  bool offer(Task& task, Clock::duration spin, Clock::duration patience) {
    if (!publish(task, spin, patience)) return false;
    return finished(task, patience);
  }

  // Lock-free hint for a waiting reader: a task may be on offer.
  bool maybe_task() const { return task_hint_.load(std::memory_order_acquire); }

  // For a waiting reader: the task on offer, now taken, or null. The reader runs it and then
  // calls task_done.
  Task* take_task() {
    std::lock_guard<std::mutex> lk(m_);
    Task* t = task_;
    if (!t) return nullptr;
    task_ = nullptr;
    task_hint_.store(false, std::memory_order_release);
    t->state = 1;
    return t;
  }

  // The taken task has run: it stands again when the run asked for more, else its offerer may
  // go on (and the task may end with it).
  void task_done(Task* t) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (t->more) {
        t->state = 0;
        task_ = t;
        task_hint_.store(true, std::memory_order_release);
        return;
      }
      t->state = 2;
    }
    task_cv_.notify_all();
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

  // A closed channel takes no item: every push fails, and writers waiting for room give up. What
  // it already holds can still be taken. Decided under the lock, so a push either lands before
  // the close (and a reader draining afterwards finds it) or is refused.
  void set_closed(bool closed) {
    {
      std::lock_guard<std::mutex> lk(m_);
      closed_ = closed;
    }
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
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

  // Under the lock.
  void set_back(bool back) {
    back_ = back;
    back_hint_.store(back, std::memory_order_release);
  }
  void note_look() {
    if (back_) return;
    set_back(true);
    back_cv_.notify_all();  // under the lock: a waiter cannot miss it
  }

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

  // offer's steps. The reader has come back for more since the last put: what it was given is
  // done with.
  bool reader_back_locked() const { return q_.empty() && back_; }

  // Once the reader is back: the task stands when it waits in a blocking take (one that only
  // looked, a reader that polls, never runs it).
  bool publish(Task& task, Clock::duration spin, Clock::duration patience) {
    spin_until([&] { return maybe_reader_back(); }, Clock::now() + spin);
    const auto until = Clock::now() + patience;
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!back_cv_.wait_until(lk, until, [&] { return reader_back_locked(); })) return false;
      if (waiting_.load(std::memory_order_acquire) == 0 || task_) return false;
      task.state = 0;
      task.more = true;
      task_ = &task;
      task_hint_.store(true, std::memory_order_release);
      nudges_.fetch_add(1, std::memory_order_relaxed);
    }
    not_empty_.notify_all();  // a sleeping reader wakes for it as for a nudge
    return true;
  }

  // Until a run returns false; false (withdrawn) when the task stood untaken with no reader
  // waiting for `patience`. Sleeps until the run's end, looking at the readers only once per
  // `patience` (the last one to leave notes when it left): the offerer is not woken for each
  // reader that comes and goes while the readers run the task.
  bool finished(Task& task, Clock::duration patience) {
    std::unique_lock<std::mutex> lk(m_);
    const auto published = Clock::now();
    auto run_ended = [&] { return task.state == 2; };
    for (;;) {
      if (task.state == 2) return true;
      if (task.state == 0 && waiting_.load(std::memory_order_acquire) == 0) {
        const auto left = Clock::time_point(
            Clock::duration(left_at_.load(std::memory_order_acquire)));
        const auto due = std::max(published, left) + patience;
        if (Clock::now() >= due) {
          task_ = nullptr;
          task_hint_.store(false, std::memory_order_release);
          return false;
        }
        task_cv_.wait_until(lk, due, run_ended);
      } else {
        task_cv_.wait_for(lk, patience, run_ended);
      }
    }
  }

  mutable std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable emptied_;
  std::condition_variable back_cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool back_ = false;  // the reader looked for an item and found none since the last put
  std::atomic<bool> back_hint_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> nudges_{0};  // written under the lock
  std::atomic<int> waiting_{0};           // readers inside a blocking take
  Task* task_ = nullptr;                  // the task on offer
  std::atomic<bool> task_hint_{false};
  std::atomic<Clock::rep> left_at_{0};  // when the last reader left a blocking take
  std::condition_variable task_cv_;
  const std::size_t maxsize_;
};

}  // namespace weft
