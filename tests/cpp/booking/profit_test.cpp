#include "booking/profit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace b = vantrel::booking;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct MarkCase {
  double last, lower, upper, fallback, expected;
};

class MarkPrice : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkPrice, LastWithinLimitsElseFallback) {
  const MarkCase& c = GetParam();
  EXPECT_EQ(b::mark_price(c.last, c.lower, c.upper, c.fallback), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkPrice,
    ::testing::Values(MarkCase{3510.0, 3300.0, 3700.0, 3490.0, 3510.0},  // inside
                      MarkCase{3300.0, 3300.0, 3700.0, 3490.0, 3300.0},  // on the lower limit
                      MarkCase{3700.0, 3300.0, 3700.0, 3490.0, 3700.0},  // on the upper limit
                      MarkCase{3701.0, 3300.0, 3700.0, 3490.0, 3490.0},  // above
                      MarkCase{0.0, 3300.0, 3700.0, 3490.0, 3490.0},     // no trade yet
                      MarkCase{kNaN, 3300.0, 3700.0, 3490.0, 3490.0},    // no price
                      MarkCase{3510.0, kNaN, 3700.0, 3490.0, 3490.0}));  // no limit

struct ProfitCase {
  double price, base, volume, multiple, sign;
  double position_profit;  // (price - base) * volume * multiple * sign
  double float_profit;     // volume * multiple * (price - base) * sign
};

class LotProfits : public ::testing::TestWithParam<ProfitCase> {};

TEST_P(LotProfits, OperandOrderAsWritten) {
  const ProfitCase& c = GetParam();
  double pp = b::position_profit(c.price, c.base, c.volume, c.multiple, c.sign);
  double fp = b::float_profit(c.volume, c.multiple, c.price, c.base, c.sign);
  EXPECT_EQ(pp, c.position_profit);
  EXPECT_EQ(fp, c.float_profit);
  EXPECT_EQ(std::signbit(pp), std::signbit(c.position_profit));
  EXPECT_EQ(std::signbit(fp), std::signbit(c.float_profit));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LotProfits,
    ::testing::Values(
        // long 2 lots x 10 bought at 3500, marked at 3520: 20 * 2 * 10 = 400
        ProfitCase{3520.0, 3500.0, 2.0, 10.0, 1.0, 400.0, 400.0},
        // short the same: the sign turns it into a loss
        ProfitCase{3520.0, 3500.0, 2.0, 10.0, -1.0, -400.0, -400.0},
        // short at its own price: the sign applied last gives Python's -0.0
        ProfitCase{3500.0, 3500.0, 2.0, 10.0, -1.0, -0.0, -0.0},
        // an option lot, 3 x 0.1 at 1.1 marked 1.7: Python gives 0.17999999999999997 for
        // (1.7 - 1.1) * 3 * 0.1 and 0.18 for 3 * 0.1 * (1.7 - 1.1)
        ProfitCase{1.7, 1.1, 3.0, 0.1, 1.0, 0.17999999999999997, 0.18}));

TEST(OptionValue, VolumeTimesMultipleTimesPriceSigned) {
  EXPECT_EQ(b::option_value(3.0, 10000.0, 0.0525, 1.0), 1575.0);
  EXPECT_EQ(b::option_value(3.0, 10000.0, 0.0525, -1.0), -1575.0);
}

TEST(SideProfit, LongAndShortSidesOfASummary) {
  // long 4 x 10 held at 3500 marked at the bid 3510: 400; short 4 x 10 held at 3520 bought back
  // at the ask 3512: 320
  EXPECT_EQ(b::side_profit(3510.0, 3500.0, 4.0, 10.0), 400.0);
  EXPECT_EQ(b::side_profit(3520.0, 3512.0, 4.0, 10.0), 320.0);
  EXPECT_FALSE(std::signbit(b::side_profit(3500.0, 3500.0, 4.0, 10.0)));
}

struct LotCase {
  double price, open, last_settlement;
  bool opened_today;
  double volume, multiple, sign;
  double by_date, by_trade;
};

class MarkLot : public ::testing::TestWithParam<LotCase> {};

TEST_P(MarkLot, ByDateFromTheDaysBase) {
  const LotCase& c = GetParam();
  b::LotMark m =
      b::mark_lot(c.price, c.open, c.last_settlement, c.opened_today, c.volume, c.multiple, c.sign);
  EXPECT_EQ(m.by_date, c.by_date);
  EXPECT_EQ(m.by_trade, c.by_trade);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkLot,
    ::testing::Values(
        // opened today at 3500, settled 3490 yesterday, marked 3520, long 1 x 10
        LotCase{3520.0, 3500.0, 3490.0, true, 1.0, 10.0, 1.0, 200.0, 200.0},
        // the same lot opened on an earlier day: by date from the settlement, 30 * 10
        LotCase{3520.0, 3500.0, 3490.0, false, 1.0, 10.0, 1.0, 300.0, 200.0},
        // short 2 x 5 opened earlier at 100, settled 98, marked 97
        LotCase{97.0, 100.0, 98.0, false, 2.0, 5.0, -1.0, 10.0, 30.0}));

TEST(HeldSums, FuturesAndOptionsAddUpInOrder) {
  b::HeldSums s;
  s.add_futures(200.0, 300.0);
  s.add_futures(-50.0, -20.0);
  // long 2 x 10000 options bought at 0.25, marked 0.5: value 10000, float profit 5000; a short
  // one of 1 x 10000 sold at 0.75: value -5000, float profit 2500
  s.add_option(2.0, 10000.0, 0.5, 0.25, 1.0);
  s.add_option(1.0, 10000.0, 0.5, 0.75, -1.0);
  EXPECT_EQ(s.position_profit, 150.0);
  EXPECT_EQ(s.float_profit, 280.0 + 5000.0 + 2500.0);
  EXPECT_EQ(s.option_value, 5000.0);
}

TEST(HeldSums, StartsAtZero) {
  b::HeldSums s;
  EXPECT_EQ(s.position_profit, 0.0);
  EXPECT_EQ(s.float_profit, 0.0);
  EXPECT_EQ(s.option_value, 0.0);
  EXPECT_FALSE(std::signbit(s.float_profit));
}

}  // namespace
