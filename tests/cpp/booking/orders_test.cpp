// The order rules against hand-worked figures.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "booking/order_checks.h"
#include "booking/orders.h"

namespace vantrel::booking {
namespace {

// Checks the rules an order must meet, from price limits and banding through funds, cost and
// closable volume to tick size and the reading of an order already kept. The simple rules are
// called straight from a test with literal figures; the ones with many branches run from tables,
// where each row carries its inputs and the answer worked out beforehand. The account and the held
// position are built afresh by helper functions on each call, so no test can disturb another.
// Exact comparison is used where the order of floating-point operations is part of the rule, and a
// tolerant one where just the amount matters.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments run price, upper limit, lower limit. The figures are 8% either side of 3300: 3300 *
// 1.08 = 3564 and 3300 * 0.92 = 3036, and a price exactly on a limit is accepted.
TEST(PriceLimits, BoundsAreInclusive) {
  EXPECT_TRUE(within_price_limits(3564.0, 3564.0, 3036.0));
  EXPECT_TRUE(within_price_limits(3036.0, 3564.0, 3036.0));
  EXPECT_TRUE(within_price_limits(3300.0, 3564.0, 3036.0));
  EXPECT_FALSE(within_price_limits(3565.0, 3564.0, 3036.0));
  EXPECT_FALSE(within_price_limits(3035.0, 3564.0, 3036.0));
}

TEST(PriceLimits, EqualLimitsLetOnlyThatPrice) {
  EXPECT_TRUE(within_price_limits(100.0, 100.0, 100.0));
  EXPECT_FALSE(within_price_limits(99.0, 100.0, 100.0));
  EXPECT_FALSE(within_price_limits(101.0, 100.0, 100.0));
}

// An ordered comparison with NaN is false, so the check has to ask whether the price is inside.
// Written the other way round, as "not above and not below", it would let a missing price or limit
// through.
TEST(PriceLimits, NaNFailsEverything) {
  EXPECT_FALSE(within_price_limits(kNaN, 10.0, 1.0));
  EXPECT_FALSE(within_price_limits(5.0, kNaN, 1.0));
  EXPECT_FALSE(within_price_limits(5.0, kNaN, kNaN));
}

// Arguments run price, upper band, lower band, upper limit, lower limit. Equal bands mean that no
// band is set, and then the limits are not applied either: 9999 passes although the upper limit is
// 100.
TEST(Banding, EqualBandsSkipTheTest) { EXPECT_TRUE(within_banding(9999.0, 0.0, 0.0, 100.0, 90.0)); }

TEST(Banding, TighterBoundWinsOnEachSide) {
  // band 95..110 inside limits 90..100: 95..100 passes
  EXPECT_TRUE(within_banding(95.0, 110.0, 95.0, 100.0, 90.0));
  EXPECT_TRUE(within_banding(100.0, 110.0, 95.0, 100.0, 90.0));
  // 94 is inside the limits but under the band's 95; 101 on the next line is inside the band but
  // over the limit of 100. Each refusal therefore comes from a different pair of bounds.
  EXPECT_FALSE(within_banding(94.0, 110.0, 95.0, 100.0, 90.0));
  EXPECT_FALSE(within_banding(101.0, 110.0, 95.0, 100.0, 90.0));
  // a band wider than the limits: the limits bound the price
  EXPECT_TRUE(within_banding(90.0, 200.0, 10.0, 100.0, 90.0));
  // 89 is well inside the band 10..200, so the lower limit of 90 alone refuses it.
  EXPECT_FALSE(within_banding(89.0, 200.0, 10.0, 100.0, 90.0));
}

// Just equality switches the band off, not a lower band above the upper one. Here a price would
// have to be at least 100 and at most 90, which nothing satisfies, so 95 is refused although the
// limits 10..200 would take it.
TEST(Banding, InvertedBandRefusesAll) {
  EXPECT_FALSE(within_banding(95.0, 90.0, 100.0, 200.0, 10.0));
}

// The last price is kept when it lies on or between the limits, so 3564 stands at the upper limit.
// 3600 is above it and NaN compares false, and both give way to the pre-settlement price of 3290.
// The chosen figure is passed on without arithmetic, hence the exact comparison.
TEST(EstimatePrice, LastInsideLimitsElsePreSettlement) {
  EXPECT_EQ(estimate_price(3300.0, 3564.0, 3036.0, 3290.0), 3300.0);
  EXPECT_EQ(estimate_price(3564.0, 3564.0, 3036.0, 3290.0), 3564.0);
  EXPECT_EQ(estimate_price(3600.0, 3564.0, 3036.0, 3290.0), 3290.0);
  EXPECT_EQ(estimate_price(kNaN, 3564.0, 3036.0, 3290.0), 3290.0);
}

// Each amount set here is non-zero, so a term that is left out or taken twice shows up in the
// result. The position profit is a gain and is still deducted: it does not count as money to trade
// with.
AccountFunds account() {
  AccountFunds a;
  a.balance = 100000.0;
  a.position_profit = 500.0;
  a.curr_margin = 20000.0;
  a.frozen_margin = 3000.0;
  a.frozen_commission = 10.0;
  a.frozen_cash = 100.0;
  a.delivery_margin = 50.0;
  return a;
}

TEST(Funds, LargerFrozenFigureCounts) {
  // 100000 - 500 - 20000 - 3000 - 10 - 100 - 50 = 76340; our own working orders tie up 4000
  // margin and 25 commission, more than the account says
  EXPECT_DOUBLE_EQ(available_funds(account(), 4000.0, 25.0), 76340.0 - 1000.0 - 15.0);
  // With 2000 and 5 our own figures are below the account's 3000 and 10, so the account's stand
  // and nothing is given back. Above, the excess was taken for each figure by itself: 4000 - 3000
  // = 1000 and 25 - 10 = 15, leaving 75325.
  EXPECT_DOUBLE_EQ(available_funds(account(), 2000.0, 5.0), 76340.0);
}

// Floating-point subtraction is not associative, so regrouping the terms can change the last bit;
// exact equality holds the function to this sequence. The fields not set here are expected to
// start at 0.0.
TEST(Funds, OperandOrderOfThePythonExpression) {
  AccountFunds a;
  a.balance = 0.1;
  a.curr_margin = 0.2;
  a.frozen_cash = 0.3;
  EXPECT_EQ(available_funds(a, 0.0, 0.0), ((0.1 - 0.0) - 0.2 - 0.0 - 0.0) - 0.3 - 0.0);
}

// A bare cost <= available would accept infinite funds, infinity against infinity and a cost of
// minus infinity. The rows demand that both figures be finite before they are compared; NaN on
// either side is refused too.
TEST(Funds, CoverTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double cost, available;
    bool covered;
  };
  const Case cases[] = {
      {76340.0, 76340.0, true},  // equal passes
      {76341.0, 76340.0, false},
      {0.0, 0.0, true},
      {330000.0, kNaN, false},  // funds unknown: a NaN in the account
      {kNaN, 1e9, false},       // cost unknown
      {kNaN, kNaN, false},
      {330000.0, inf, false},
      {inf, inf, false},
      {-inf, 0.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(funds_cover(c.cost, c.available), c.covered) << c.cost << " vs " << c.available;
}

TEST(VolumeCost, MoneyAndVolumeRates) {
  // 2 lots of rb at 3300, multiplier 10, 7% margin: 2 * 3300 * 10 * 0.07 = 4620
  EXPECT_DOUBLE_EQ(volume_cost(2, 3300.0, 10, 0.07, 0.0), 4620.0);
  // 3 lots, 1.5 per lot commission: 4.5
  EXPECT_DOUBLE_EQ(volume_cost(3, 2950.0, 10, 0.0, 1.5), 4.5);
  // The cost of one lot is summed first and then multiplied by the volume. Multiplying margin and
  // commission by the volume separately could round differently, which the exact comparison would
  // catch.
  EXPECT_EQ(volume_cost(3, 0.1, 7, 0.3, 0.2), 3 * (0.1 * 7 * 0.3 + 0.2));
}

// The parts add up to the sides: long 2 + 3 = 5, short 1 + 3 = 4. Frozen volumes differ between
// the sides and between today and earlier, so that reading the wrong field usually gives another
// answer.
HeldVolumes held() {
  HeldVolumes c;
  c.pos_long = 5, c.long_today = 2, c.long_his = 3;
  c.pos_short = 4, c.short_today = 1, c.short_his = 3;
  c.long_frozen_today = 1, c.long_frozen_his = 2;
  c.short_frozen_today = 1, c.short_frozen_his = 0;
  return c;
}

// A buy closes the short side and a sell the long side. The name becomes part of the test's name,
// so it must be unique and hold nothing but letters, digits and underscores. The text is compared
// byte for byte.
struct CloseCase {
  const char* name;
  const char* exchange;
  bool buy;
  const char* offset;
  long long closable;
  const char* text;
};

class Closing : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Closing, RoomAndWords) {
  const CloseCase& k = GetParam();
  std::optional<Closable> r = closable(k.exchange, k.buy, k.offset, held());
  // Stops the test here when there is no result, since the lines below dereference it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->volume, k.closable);
  EXPECT_STREQ(r->text, k.text);
}

// Worked from held(): a SHFE buy closing today's has 1 - 1 = 0 left, an INE sell closing earlier
// ones 3 - 2 = 1. On the other exchanges the whole side is reduced by the frozen figure for today
// alone, so the CZCE sell has 5 - 1 = 4, and the 2 in long_frozen_his are not deducted.
INSTANTIATE_TEST_SUITE_P(
    PerExchange, Closing,
    ::testing::Values(
        // SHFE/INE: today's and earlier positions apart, each less its own frozen contracts
        CloseCase{"ShfeBuyCloseToday", "SHFE", true, "CloseToday", 0,
                  "空头平今仓数量超过可用今持仓量,可用:"},
        CloseCase{"IneBuyClose", "INE", true, "Close", 3, "空头平昨仓数量超过可用昨持仓量,可用:"},
        CloseCase{"ShfeSellCloseToday", "SHFE", false, "CloseToday", 1,
                  "多头平今仓数量超过可用今持仓量,可用:"},
        CloseCase{"IneSellClose", "INE", false, "Close", 1, "多头平昨仓数量超过可用昨持仓量,可用:"},
        // elsewhere: the whole side less the frozen contracts, all counted as today's
        CloseCase{"DceBuyCloseToday", "DCE", true, "CloseToday", 3,
                  "空头平仓数量超过可用持仓量,可用:"},
        CloseCase{"GfexBuyClose", "GFEX", true, "Close", 3, "空头平仓数量超过可用持仓量,可用:"},
        CloseCase{"CzceSellClose", "CZCE", false, "Close", 4, "多头平仓数量超过可用持仓量,可用:"}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The tick test against what decimal arithmetic gives (Python's Decimal remainder), with the texts
// a float's str() makes; none where the decimal type must decide (or raise).
struct TickCase {
  // Texts rather than doubles, because neither 3301.2 nor 0.2 has an exact binary value and the
  // remainder must be taken on the decimal digits.
  const char* dividend;
  const char* divisor;
  // Empty means undecided, which is not the same as false: the caller then has to ask the decimal
  // type.
  std::optional<bool> multiple;
};

class DecimalMultiple : public ::testing::TestWithParam<TickCase> {};

TEST_P(DecimalMultiple, AsDecimalArithmeticHasIt) {
  const TickCase& c = GetParam();
  EXPECT_EQ(decimal_multiple(c.dividend, c.divisor), c.multiple)
      << c.dividend << " % " << c.divisor;
}

// Both numbers are brought to the same decimal unit and divided as integers: 3301.2 and 0.2 become
// 33012 and 2, remainder 0, while 3.5e-05 and 1e-05 become 35 and 10, remainder 5. An 18-digit
// number is still decided, a 19-digit one is not. Python's Decimal accepts "1_000" and " 1", so
// answering false for them would be wrong; they are left undecided.
INSTANTIATE_TEST_SUITE_P(
    Ticks, DecimalMultiple,
    ::testing::Values(TickCase{"3301.2", "0.2", true}, TickCase{"3301.3", "0.2", false},
                      TickCase{"3300.0", "1.0", true}, TickCase{"3300.5", "1", false},
                      TickCase{"3300", "5", true}, TickCase{"-3301.2", "0.2", true},
                      TickCase{"0.0", "0.2", true}, TickCase{"-0.0", "0.5", true},
                      TickCase{"1e-05", "1e-05", true}, TickCase{"3e-05", "1e-05", true},
                      TickCase{"3.5e-05", "1e-05", false}, TickCase{"1.5e+16", "5.0", true},
                      TickCase{"0.30000000000000004", "0.1", false}, TickCase{"12.25", "0.05", true},
                      TickCase{"12.26", "0.05", false}, TickCase{"+7", "7", true},
                      // beyond 64 bits once on the same unit
                      TickCase{"123456789012345678e3", "0.5", true},
                      TickCase{"123456789012345678e3", "0.7", false},
                      // the decimal type decides: zero divisor, not numbers, too many digits
                      TickCase{"1.0", "0.0", std::nullopt}, TickCase{"inf", "1.0", std::nullopt},
                      TickCase{"nan", "1.0", std::nullopt}, TickCase{"True", "1", std::nullopt},
                      TickCase{"1_000", "1", std::nullopt}, TickCase{" 1", "1", std::nullopt},
                      TickCase{"", "1", std::nullopt}, TickCase{".", "1", std::nullopt},
                      TickCase{"1e", "1", std::nullopt},
                      TickCase{"1234567890123456789", "1", std::nullopt},
                      TickCase{"1e30", "0.01", std::nullopt}, TickCase{"1e40", "1", std::nullopt}));

// A kept order's reading: (total, traded, status, working, filled in trades, cancel refused) ->
// status and traded, or no change.
struct KeptCase {
  const char* name;
  long long total, traded;
  // As the rows use them: '0' filled, '1' partly filled and working, '2' partly filled and no
  // longer working, '3' resting, '5' cancelled.
  char status;
  bool working;
  long long fills;
  bool refused;
  // Empty when the record already says what the fills say, or when the fills cannot be used.
  std::optional<KeptReading> want;
};

class KeptOrderReading : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptOrderReading, FollowsTheTradeBookWhateverCameFirst) {
  const KeptCase& c = GetParam();
  auto got = kept_order_reading(c.total, c.traded, c.status, c.working, c.fills, c.refused);
  // Presence is compared first, so the fields are read just when both sides hold a reading.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
  if (!got) return;
  EXPECT_EQ(got->status, c.want->status) << c.name;
  EXPECT_EQ(got->traded, c.want->traded) << c.name;
  EXPECT_EQ(got->refused, c.want->refused) << c.name;
}

// Fills equal to the total give '0' and clear the refused mark, whatever the record said before.
// With 2 of 3 filled and the cancel refused, the order reads '2' with 2 traded; a cancel reported
// by the front stays '5' and gains the traded volume. The traded count does not go down when fewer
// fills are known, as after a re-login. Fills above the total are disregarded: 3 against 2 changes
// nothing, or reads '5' with 0 traded once the cancel is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptOrderReading,
    ::testing::Values(
        KeptCase{"resting, no fills", 2, 0, '3', true, 0, false, std::nullopt},
        KeptCase{"resting, all filled", 2, 0, '3', true, 2, false, KeptReading{'0', 2, false}},
        KeptCase{"resting, partly filled", 3, 0, '3', true, 1, false, KeptReading{'1', 1, false}},
        KeptCase{"partly traded, fills the record holds", 3, 1, '1', true, 1, false, std::nullopt},
        KeptCase{"partly traded, the rest filled", 3, 1, '1', true, 3, false,
                 KeptReading{'0', 3, false}},
        KeptCase{"refused, no fills known", 2, 0, '3', true, 0, true, KeptReading{'5', 0, true}},
        KeptCase{"refused, partly filled", 3, 0, '3', true, 2, true, KeptReading{'2', 2, true}},
        KeptCase{"refused, all filled", 2, 0, '3', true, 2, true, KeptReading{'0', 2, false}},
        // the refusal came first and the record reads cancelled: the fills decide
        KeptCase{"read cancelled, then all filled", 2, 0, '5', false, 2, true,
                 KeptReading{'0', 2, false}},
        KeptCase{"read cancelled, then partly filled", 3, 0, '5', false, 1, true,
                 KeptReading{'2', 1, true}},
        KeptCase{"read cancelled, no more known", 2, 0, '5', false, 0, true, std::nullopt},
        KeptCase{"filled reading, fewer fills after a re-login", 2, 2, '0', false, 0, true,
                 std::nullopt},
        KeptCase{"filled by the front", 2, 2, '0', false, 2, false, std::nullopt},
        KeptCase{"cancelled by the front, partly filled", 3, 0, '5', false, 1, false,
                 KeptReading{'5', 1, false}},
        KeptCase{"cancelled by the front, all filled", 2, 0, '5', false, 2, false,
                 KeptReading{'0', 2, false}},
        KeptCase{"more fills than the order", 2, 0, '3', true, 3, false, std::nullopt},
        KeptCase{"more fills than the order, refused", 2, 0, '3', true, 3, true,
                 KeptReading{'5', 0, true}}),
    [](const ::testing::TestParamInfo<KeptCase>& info) {
      // GoogleTest allows just letters, digits and underscores in a parameter's name, so "resting,
      // no fills" becomes "resting__no_fills". Names must still differ after that. The cast
      // matters because isalnum is undefined for a negative char.
      std::string n;
      for (const char* p = info.param.name; *p; ++p)
        n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return n;
    });

}  // namespace
}  // namespace vantrel::booking
