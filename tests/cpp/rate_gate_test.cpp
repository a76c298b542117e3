#include <gtest/gtest.h>

#include "rate_gate.h"

using weft::RateGate;
using namespace std::chrono_literals;

namespace {
RateGate::Time t0() { return RateGate::Time{} + 1000s; }
}  // namespace

TEST(RateGate, LimitPerClassWithinOneSecond) {
  RateGate g;
  auto t = t0();
  EXPECT_TRUE(g.allows("ReqQry", 2, std::nullopt, t));
  g.record("ReqQry", t);
  g.record("ReqQry", t + 100ms);
  EXPECT_FALSE(g.allows("ReqQry", 2, std::nullopt, t + 500ms));
  EXPECT_TRUE(g.allows("OrderInsert", 2, std::nullopt, t + 500ms));  // other classes are apart
  EXPECT_TRUE(g.allows("ReqQry", 3, std::nullopt, t + 500ms));  // a raised limit applies at once
  EXPECT_FALSE(g.allows("ReqQry", 2, std::nullopt, t + 999ms));
  EXPECT_TRUE(g.allows("ReqQry", 2, std::nullopt, t + 1000ms));  // the first left the window
  EXPECT_EQ(g.sent_in_window("ReqQry", t + 1050ms), 1u);
}

TEST(RateGate, SessionLimitCountsAllClasses) {
  RateGate g;
  auto t = t0();
  g.record("OrderInsert", t);
  g.record("OrderAction", t);
  EXPECT_FALSE(g.allows("ReqQry", 6, 2.0, t + 10ms));
  EXPECT_TRUE(g.allows("ReqQry", 6, 3.0, t + 10ms));
  EXPECT_TRUE(g.allows("ReqQry", 6, 2.0, t + 1s));
}

TEST(RateGate, WaitHintPointsAtTheOldestBlockingRequest) {
  RateGate g;
  auto t = t0();
  EXPECT_EQ(g.wait_hint("ReqQry", t), RateGate::Clock::duration::zero());
  g.record("ReqQry", t);
  EXPECT_EQ(g.wait_hint("ReqQry", t + 300ms),
            std::chrono::duration_cast<RateGate::Clock::duration>(700ms));
  EXPECT_EQ(g.wait_hint("ReqQry", t + 2s), RateGate::Clock::duration::zero());
}

TEST(RateGate, FractionalLimit) {
  RateGate g;
  auto t = t0();
  EXPECT_TRUE(g.allows("ReqQry", 0.5, std::nullopt, t));
  g.record("ReqQry", t);
  EXPECT_FALSE(g.allows("ReqQry", 0.5, std::nullopt, t + 500ms));
}

TEST(RateGate, SpareRequestsTakeOnlyWhatTheOthersLeave) {
  RateGate g;
  auto t = t0();
  // Four orders a second in a budget of 6: one spare request fits beside them and the margin.
  for (int i = 0; i < 4; ++i) g.record("OrderInsert", t + i * 250ms);
  auto now = t + 900ms;
  EXPECT_TRUE(g.allows_spare("ReqQry", 99, 6.0, now));
  g.record("ReqQry", now, true);
  EXPECT_FALSE(g.allows_spare("ReqQry", 99, 6.0, now));  // a second would crowd the orders
  EXPECT_TRUE(g.allows("OrderInsert", 99, 6.0, now));     // the others still have their room
  // Five a second: none spare, while the others' window of five ended less than a second ago.
  RateGate h;
  for (int i = 0; i < 5; ++i) h.record("OrderAction", t + i * 200ms);
  EXPECT_FALSE(h.allows_spare("ReqQry", 99, 6.0, t + 900ms));
  EXPECT_FALSE(h.allows_spare("ReqQry", 99, 6.0, t + 1500ms));  // only two left in this window
  EXPECT_GT(h.spare_wait_hint("ReqQry", t + 1500ms), RateGate::Clock::duration::zero());
  EXPECT_TRUE(h.allows_spare("ReqQry", 99, 6.0, t + 1801ms));  // a second after the others stopped
}

TEST(RateGate, SpareRequestsTakeATenthOfTheBudgetAtMost) {
  RateGate g;
  auto t = t0();
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(g.allows_spare("ReqQry", 1000, 99.0, t));
    g.record("ReqQry", t, true);
  }
  EXPECT_FALSE(g.allows_spare("ReqQry", 1000, 99.0, t));
  EXPECT_TRUE(g.allows_spare("ReqQry", 1000, 99.0, t + 1s));
  EXPECT_TRUE(g.allows_spare("ReqQry", 1000, std::nullopt, t));  // no session budget to share
}
