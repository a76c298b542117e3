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
