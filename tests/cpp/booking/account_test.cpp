#include "booking/account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace b = vantrel::booking;

namespace {

TEST(StaticBalance, PreBalancePlusDepositLessWithdraw) {
  EXPECT_EQ(b::static_balance(100000.0, 5000.0, 2000.0), 103000.0);
  EXPECT_EQ(b::static_balance(0.0, 0.0, 0.0), 0.0);
}

struct RatioCase {
  double margin, base, expected;
};

class RiskRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(RiskRatio, MarginOverBaseZeroForNoBase) {
  const RatioCase& c = GetParam();
  EXPECT_EQ(b::risk_ratio(c.margin, c.base), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RiskRatio,
                         ::testing::Values(RatioCase{25000.0, 100000.0, 0.25},
                                           RatioCase{0.0, 100000.0, 0.0},
                                           RatioCase{25000.0, 0.0, 0.0},
                                           RatioCase{30000.0, -60000.0, -0.5}));

TEST(RiskRatio, MissingBalanceStaysMissing) {
  EXPECT_TRUE(std::isnan(b::risk_ratio(1.0, std::numeric_limits<double>::quiet_NaN())));
}

struct RollCase {
  b::MarkFigures a;
  double position_profit, option_value;
  b::RollUp expected;
};

class RollUp : public ::testing::TestWithParam<RollCase> {};

TEST_P(RollUp, BalanceAvailableAndRatios) {
  const RollCase& c = GetParam();
  b::RollUp r = b::roll_up(c.a, c.position_profit, c.option_value);
  EXPECT_EQ(r.balance, c.expected.balance);
  EXPECT_EQ(r.available, c.expected.available);
  EXPECT_EQ(r.market_balance, c.expected.market_balance);
  EXPECT_EQ(r.risk_ratio, c.expected.risk_ratio);
  EXPECT_EQ(r.market_risk_ratio, c.expected.market_risk_ratio);
}

// Figures: static balance, close profit, cash in, commission, margin, frozen margin, frozen
// commission, frozen cash, delivery margin.
INSTANTIATE_TEST_SUITE_P(
    Table, RollUp,
    ::testing::Values(
        // a gain: balance 100000 + 2000 + 500 + 0 - 500 = 102000; available takes the gain off
        // again: 102000 - 2000 - 25500 - 1000 - 100 - 400 - 0 = 73000; options worth 3000 make
        // the market balance 105000; 25500 / 102000 = 0.25
        RollCase{{100000.0, 500.0, 0.0, 500.0, 25500.0, 1000.0, 100.0, 400.0, 0.0},
                 2000.0,
                 3000.0,
                 {102000.0, 73000.0, 105000.0, 0.25, 25500.0 / 105000.0}},
        // a loss stays in the balance only: 100000 - 4000 = 96000, available 96000 - 24000 =
        // 72000, ratio 24000 / 96000 = 0.25
        RollCase{{100000.0, 0.0, 0.0, 0.0, 24000.0, 0.0, 0.0, 0.0, 0.0},
                 -4000.0,
                 0.0,
                 {96000.0, 72000.0, 96000.0, 0.25, 0.25}},
        // an empty account divides by nothing
        RollCase{{}, 0.0, 0.0, {0.0, 0.0, 0.0, 0.0, 0.0}},
        // Python's sums of tenths: 1000.1 + 200.2 + 0.3 + 0.0 - 0.7 is 1199.8999999999999 and
        // that less 200.2 and 300.0 is 699.6999999999998
        RollCase{{1000.1, 0.3, 0.0, 0.7, 300.0, 0.0, 0.0, 0.0, 0.0},
                 200.2,
                 0.0,
                 {1199.8999999999999, 699.6999999999998, 1199.8999999999999, 0.25002083506958916,
                  0.25002083506958916}}));

}  // namespace
