#include "frame/backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using vantrel::frame::Backlog;
using namespace std::chrono_literals;

auto plain = [](auto wait) { wait(); };
auto never = [] { return false; };

// Spins (yielding) until `done()` holds; the test fails after a long while instead of hanging.
template <class Done>
bool eventually(Done done) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A burst handed over faster than the worker takes it is held at the high mark: the hand-over
// past it waits until the worker has brought the backlog down to the low mark.
TEST(Backlog, AHandOverPastTheHighMarkWaitsUntilTheWorkerTakesItDownToTheLowMark) {
  Backlog b(8, 2, std::chrono::milliseconds(60'000));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(b.posted(plain, never));
  std::atomic<bool> back{false};
  std::atomic<long long> left_at_return{-1};
  std::thread producer([&] {
    EXPECT_TRUE(b.posted(plain, never));  // the ninth waits
    left_at_return = b.size();
    back = true;
  });
  ASSERT_TRUE(eventually([&] { return b.size() == 9; }));
  // The worker takes them one at a time: the producer is back only once at most two wait.
  while (!back) {
    if (b.size() > 0) b.taken();
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_LE(left_at_return.load(), 2);
}

// A worker that takes nothing (stopped, or held up elsewhere) holds a hand-over only for the
// stall time once; the next ones go through until it takes something again.
TEST(Backlog, AWorkerHeldUpIsNotWaitedForAgainUntilItTakesSomething) {
  Backlog b(2, 0, std::chrono::milliseconds(20));
  EXPECT_FALSE(b.posted(plain, never));
  EXPECT_FALSE(b.posted(plain, never));
  EXPECT_TRUE(b.posted(plain, never));  // waits out the stall
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(b.posted(plain, never));
  b.taken();  // the worker is back: a hand-over past the mark waits again
  EXPECT_TRUE(b.posted(plain, never));
}

// A stop ends the waiting at once, and the wait runs inside `around`.
TEST(Backlog, AStopEndsTheWaitAndTheWaitRunsInsideAround) {
  Backlog b(1, 0, std::chrono::milliseconds(60'000));
  std::atomic<bool> stopping{false};
  auto stop = [&] { return stopping.load(); };
  EXPECT_FALSE(b.posted(plain, stop));
  int arounds = 0;
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return b.size() == 2; }));
    stopping = true;
    b.taken();  // a worker's last take wakes the waiter, which finds the stop
  });
  EXPECT_TRUE(b.posted([&](auto wait) { ++arounds; wait(); }, stop));
  stopper.join();
  EXPECT_EQ(arounds, 1);
  EXPECT_FALSE(b.posted(plain, stop));  // stopped: nothing waits
}

// While a caller waits for an item further on, the hand-over reads ahead past the high mark, but
// only up to the raised mark: past it, it waits until the worker has taken the marks' gap off.
TEST(Backlog, ReadingAheadGoesPastTheHighMarkOnlyUpToItsOwnBound) {
  Backlog b(4, 1, std::chrono::milliseconds(60'000));
  auto ahead = [] { return 10LL; };
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(b.posted(plain, never, ahead));
  std::atomic<bool> back{false};
  std::atomic<long long> left_at_return{-1};
  std::thread producer([&] {
    EXPECT_TRUE(b.posted(plain, never, ahead));  // the eleventh waits
    left_at_return = b.size();
    back = true;
  });
  ASSERT_TRUE(eventually([&] { return b.size() == 11; }));
  while (!back) {
    if (b.size() > 0) b.taken();
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_LE(left_at_return.load(), 7);  // the raised mark less the gap between high and low
}

}  // namespace

// A hand-over waiting for the worker ends once its reason to go on holds and it is woken (a caller
// waiting for an answer further on), though the worker takes nothing and the stall is far off.
TEST(Backlog, AWaitingHandOverWokenWithItsReasonToGoOnEndsAtOnce) {
  Backlog b(1, 0, std::chrono::milliseconds(60'000));
  std::atomic<bool> reason{false};
  auto go_on = [&] { return reason.load(); };
  EXPECT_FALSE(b.posted(plain, go_on));
  std::atomic<bool> back{false};
  std::thread producer([&] {
    EXPECT_TRUE(b.posted(plain, go_on));
    back = true;
  });
  ASSERT_TRUE(eventually([&] { return b.size() == 2; }));
  reason = true;
  // Woken until it is back: a wake before the producer waits finds nobody to wake.
  ASSERT_TRUE(eventually([&] {
    b.wake();
    return back.load();
  }));
  producer.join();
  EXPECT_EQ(b.size(), 2);
  EXPECT_FALSE(b.posted(plain, go_on));  // and the next ones go through at once
}
