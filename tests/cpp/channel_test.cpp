#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "thread_chan.h"

using weft::Chan;
using weft::Clock;
using weft::deadline_in;

TEST(Chan, FifoAndEmpty) {
  Chan<int> c;
  EXPECT_TRUE(c.empty());
  for (int i = 1; i <= 3; ++i) {
    int v = i;
    ASSERT_TRUE(c.try_push(v));
  }
  EXPECT_FALSE(c.empty());
  EXPECT_EQ(c.size(), 3u);
  int out = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.try_pop(out));
    EXPECT_EQ(out, i);
  }
  EXPECT_FALSE(c.try_pop(out));
  EXPECT_FALSE(c.maybe_nonempty());
}

TEST(Chan, MovesItemsAndLeavesThemOnFailure) {
  Chan<std::unique_ptr<int>> c(1);
  auto a = std::make_unique<int>(7);
  auto b = std::make_unique<int>(8);
  ASSERT_TRUE(c.try_push(a));
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(c.try_push(b));  // full: b stays with the caller
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(c.push_until(b, deadline_in(0.01)));
  ASSERT_NE(b, nullptr);
  std::unique_ptr<int> out;
  ASSERT_TRUE(c.try_pop(out));
  EXPECT_EQ(*out, 7);
}

TEST(Chan, PushTwoPutsBothInOrderOrNeither) {
  Chan<std::unique_ptr<int>> c(3);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  ASSERT_TRUE(c.try_push_two(a, b));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // Room for one more only: neither goes in, and both stay with the caller.
  auto x = std::make_unique<int>(3), y = std::make_unique<int>(4);
  EXPECT_FALSE(c.try_push_two(x, y));
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(c.size(), 2u);
  std::unique_ptr<int> out;
  ASSERT_TRUE(c.try_pop(out));
  EXPECT_EQ(*out, 1);
  ASSERT_TRUE(c.try_pop(out));
  EXPECT_EQ(*out, 2);
  EXPECT_FALSE(c.try_pop(out));
}

TEST(Chan, PopTimesOut) {
  Chan<int> c;
  int out = 0;
  auto start = Clock::now();
  EXPECT_FALSE(c.pop_until(out, deadline_in(0.05)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

TEST(Chan, BlockedPopWakesOnPush) {
  Chan<int> c;
  std::atomic<int> got{0};
  std::thread reader([&] {
    int out = 0;
    if (c.pop_until(out, std::nullopt)) got = out;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0);
  int v = 42;
  ASSERT_TRUE(c.try_push(v));
  reader.join();
  EXPECT_EQ(got.load(), 42);
}

// A nudge ends the reader's sleep without an item; a nudge it had seen before it slept does not,
// and an item is taken as ever.
TEST(Chan, NudgeWakesASleepingReaderWithoutAnItem) {
  Chan<int> c;
  std::atomic<int> outcome{0};  // 1: nudged, 2: got an item
  const std::uint64_t seen = c.nudges();  // read before the nudge, as a reader reads it first
  std::thread reader([&] {
    int out = 0;
    bool nudged = false;
    bool got = c.pop_until_nudged(out, std::nullopt, seen, nudged);
    outcome = got ? 2 : nudged ? 1 : 3;
  });
  c.nudge();
  reader.join();
  EXPECT_EQ(outcome.load(), 1);

  int out = 0;
  bool nudged = false;
  EXPECT_FALSE(c.pop_until_nudged(out, deadline_in(0.02), c.nudges(), nudged));
  EXPECT_FALSE(nudged);  // the earlier nudge was seen: a time-out

  int v = 7;
  ASSERT_TRUE(c.try_push(v));
  EXPECT_TRUE(c.pop_until_nudged(out, std::nullopt, c.nudges() - 1, nudged));
  EXPECT_EQ(out, 7);  // an item waiting wins over a nudge not yet seen
}

TEST(Chan, DrainFreesWaitingPush) {
  Chan<int> c(1);
  int first = 1;
  ASSERT_TRUE(c.try_push(first));
  std::atomic<bool> pushed{false};
  std::thread writer([&] {
    int v = 2;
    pushed = c.push_until(v, deadline_in(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load());
  auto removed = c.drain();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front(), 1);
  writer.join();
  EXPECT_TRUE(pushed.load());
  int out = 0;
  ASSERT_TRUE(c.try_pop(out));
  EXPECT_EQ(out, 2);
}

TEST(Chan, ClosedRefusesPushesAndFreesAWaitingWriter) {
  Chan<std::unique_ptr<int>> c(1);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2), d = std::make_unique<int>(3);
  ASSERT_TRUE(c.try_push(a));
  std::atomic<bool> pushed{true};
  std::thread writer([&] { pushed = c.push_until(b, std::nullopt); });  // waits for room for ever
  c.set_closed(true);
  writer.join();
  EXPECT_FALSE(pushed.load());
  ASSERT_NE(b, nullptr);  // refused items stay with their writer
  EXPECT_TRUE(c.closed());
  std::unique_ptr<int> out;
  ASSERT_TRUE(c.try_pop(out));  // what it held can still be taken
  EXPECT_EQ(*out, 1);
  EXPECT_FALSE(c.try_push(d));
  EXPECT_FALSE(c.try_push_two(b, d));
  ASSERT_NE(d, nullptr);
  c.set_closed(false);
  EXPECT_TRUE(c.try_push(d));
}

// Writers racing the close: each item is either in the channel when it is drained after the
// close, or refused to its writer; none is lost and none is both.
TEST(Chan, EveryItemRacingTheCloseIsDrainedOrRefusedOnce) {
  constexpr int kWriters = 4, kEach = 5000;
  Chan<int> c;
  std::atomic<int> refused{0}, started{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      started.fetch_add(1);
      for (int i = 0; i < kEach; ++i) {
        int v = w * kEach + i;
        if (!c.try_push(v)) refused.fetch_add(1);
      }
    });
  while (started.load() < kWriters) std::this_thread::yield();
  c.set_closed(true);
  std::size_t drained = c.drain().size();
  for (auto& t : writers) t.join();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(drained + static_cast<std::size_t>(refused.load()),
            static_cast<std::size_t>(kWriters * kEach));
}

TEST(Chan, SeveralWritersKeepTheirOrder) {
  constexpr int kWriters = 4, kEach = 20000;
  Chan<std::pair<int, int>> c(64);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::pair<int, int> item{w, i};
        ASSERT_TRUE(c.push_until(item, std::nullopt));
      }
    });
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    std::pair<int, int> item;
    ASSERT_TRUE(c.pop_until(item, deadline_in(10)));
    ASSERT_EQ(item.second, next[item.first]);
    ++next[item.first];
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(c.empty());
}

TEST(Chan, DeadlineOfHugeOrNegativeTimeoutIsNone) {
  EXPECT_FALSE(deadline_in(1e300).has_value());
  EXPECT_FALSE(deadline_in(-1).has_value());
  EXPECT_TRUE(deadline_in(0).has_value());
}

TEST(Chan, WaitEmptyWakesWhenTheLastItemIsTaken) {
  Chan<int> c;
  EXPECT_TRUE(c.wait_empty_until(deadline_in(0)));  // empty already
  for (int i = 1; i <= 2; ++i) {
    int v = i;
    ASSERT_TRUE(c.try_push(v));
  }
  EXPECT_FALSE(c.wait_empty_until(deadline_in(0.02)));  // nobody reads: time-out
  std::atomic<bool> emptied{false};
  std::thread waiter([&] { emptied = c.wait_empty_until(std::nullopt); });
  int out = 0;
  ASSERT_TRUE(c.try_pop(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(emptied.load());  // one item still there
  ASSERT_TRUE(c.try_pop(out));
  waiter.join();
  EXPECT_TRUE(emptied.load());
}

TEST(Chan, WaitEmptyWakesOnDrain) {
  Chan<int> c;
  int v = 1;
  ASSERT_TRUE(c.try_push(v));
  std::atomic<bool> emptied{false};
  std::thread waiter([&] { emptied = c.wait_empty_until(deadline_in(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.drain();
  waiter.join();
  EXPECT_TRUE(emptied.load());
}

// How the spin of a channel's waits follows what they last: each row is a run of waits (in
// microseconds) and the spin after them.
TEST(SpinLength, FollowsTheWaitsThatComeSoon) {
  using us = std::chrono::microseconds;
  struct Case {
    const char* what;
    std::vector<long> waits;
    long spin;
  };
  const Case cases[] = {
      {"starts at the short spin", {}, 50},
      {"a wait the spin caught leaves it", {10, 40, 50}, 50},
      {"a wait just past it lengthens it by half again", {200}, 300},
      {"a lengthened spin is kept through short waits", {200, 5, 5, 5, 5}, 300},
      {"never beyond the longest spin", {900, 1000}, 1000},
      {"a long wait shortens it by an eighth", {600, 2000}, 787},
      {"long waits bring it back to the short spin", std::vector<long>(40, 5000), 50},
      {"a spin of waits that come soon outlasts one long wait", {600, 5000, 300}, 787},
  };
  for (const Case& c : cases) {
    weft::SpinLength spin;
    for (long w : c.waits) spin.after(us(w));
    EXPECT_EQ(std::chrono::duration_cast<us>(spin.get()).count(), c.spin) << c.what;
  }
}

namespace {

// A reader as the binding's get waits: counted as waiting, it takes an item when there is one,
// else runs a task on offer, else sleeps until an item, a nudge or `until`. What each run of a
// task puts is the item it then takes.
std::optional<int> read_one(Chan<int>& c, weft::Deadline until) {
  Chan<int>::Waiting waiting(c);
  for (;;) {
    int out = 0;
    std::uint64_t seen = c.nudges();
    if (c.try_pop_or_look(out)) return out;
    if (weft::Task* t = c.maybe_task() ? c.take_task() : nullptr) {
      t->more = t->run(t->context, -1.0);
      c.task_done(t);
      continue;
    }
    bool nudged = false;
    if (c.pop_until_nudged(out, until, seen, nudged)) return out;
    if (!nudged) return std::nullopt;
  }
}

// A task that puts 1, 2, ... on the channel, on the thread it runs on, until `last`.
struct Counting {
  Counting(Chan<int>& c, int last_value) : chan(&c), last(last_value) {}
  weft::Task task() {
    weft::Task t;
    t.run = &Counting::run;
    t.context = this;
    return t;
  }

  Chan<int>* chan;
  int last;
  int next = 1;
  std::vector<std::thread::id> threads;
  static bool run(void* context, double) noexcept {
    auto* self = static_cast<Counting*>(context);
    self->threads.push_back(std::this_thread::get_id());
    int v = self->next++;
    self->chan->try_push(v);
    return v < self->last;
  }
};

constexpr auto kNoSpin = weft::Clock::duration::zero();

}  // namespace

// An offered task runs on the waiting reader's thread, once each time the reader comes back for
// more, until a run says it is the last; the reader takes what each run put, in order.
TEST(ChanOffer, RunsOnTheReaderEachTimeItComesBack) {
  Chan<int> c;
  Counting counting(c, 5);
  weft::Task task = counting.task();
  std::vector<int> got;
  std::thread::id reader_id;
  std::thread reader([&] {
    reader_id = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) got.push_back(read_one(c, deadline_in(10)).value_or(-1));
  });
  EXPECT_TRUE(c.offer(task, kNoSpin, std::chrono::seconds(10)));
  reader.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(counting.threads.size(), 5u);
  for (const auto& id : counting.threads) EXPECT_EQ(id, reader_id);
}

// Nobody waiting (a reader that polls, or none): the offer gives up after its patience and the
// task never runs. An item the reader has not taken yet also keeps the task back: the reader is
// not done with what it was given.
TEST(ChanOffer, WithoutAWaitingReaderTheOffererGoesOn) {
  Chan<int> c;
  Counting counting(c, 1);
  weft::Task task = counting.task();
  EXPECT_FALSE(c.offer(task, kNoSpin, std::chrono::milliseconds(20)));

  int pending = 9;
  ASSERT_TRUE(c.try_push(pending));
  std::atomic<bool> stop{false};
  // A thread counted as waiting that never looks: the item stays, so the reader is not back.
  std::thread holder([&] {
    Chan<int>::Waiting waiting(c);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(c.offer(task, kNoSpin, std::chrono::milliseconds(20)));
  stop = true;
  holder.join();
  EXPECT_TRUE(counting.threads.empty());
  int out = 0;
  ASSERT_TRUE(c.try_pop(out));
  EXPECT_EQ(out, 9);
}

// A reader that leaves its wait (its time-out passed) and does not come back: the standing task
// is withdrawn after the offer's patience and the offerer told, not left for a later reader to
// run behind its back.
TEST(ChanOffer, AReaderThatLeavesBeforeTakingItWithdrawsTheOffer) {
  Chan<int> c;
  std::atomic<bool> leave{false}, looked{false};
  std::thread reader([&] {
    Chan<int>::Waiting waiting(c);
    int out = 0;
    EXPECT_FALSE(c.try_pop_or_look(out));  // back for more, never looks for a task
    looked = true;
    while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!looked.load()) std::this_thread::yield();
  Counting counting(c, 1);
  weft::Task task = counting.task();
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leave = true;
  });
  EXPECT_FALSE(c.offer(task, kNoSpin, std::chrono::milliseconds(50)));
  leaver.join();
  reader.join();
  EXPECT_TRUE(counting.threads.empty());
  EXPECT_FALSE(c.maybe_task());
  // The next reader finds nothing on offer and waits for items as ever.
  int v = 3;
  ASSERT_TRUE(c.try_push(v));
  EXPECT_EQ(read_one(c, deadline_in(1)), std::optional<int>(3));
}
