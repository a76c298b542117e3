// Position arithmetic against numbers worked out by hand.
#include "booking/positions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::booking {
namespace {

// Turns hand-made lots, combination legs and summary rows into a long and a short side, and checks
// volumes, average prices, margins and profits against worked figures. Aggregation comes first and
// fills the volumes, prices and margins; valuing then writes the profits into the same object, so
// it has to follow. A second family does the same with numbers that remember whether they are
// integers or floats, added up by Python's rules. The two differ on lots without volume: the first
// ignores their margins, the second counts them. NaN stands for a price or profit that does not
// exist, such as that of a flat side.
HeldLot lot(bool is_long, bool today, long long volume, double open, double settle, double margin = 0.0,
        double exch = 0.0) {
  return HeldLot{is_long, today, volume, open, settle, margin, exch};
}

// Today's lot is carried at its open price and the earlier one at its settlement, so the 99 is not
// used. Open average: (2 * 100 + 3 * 90) / 5 = 94; carried average: (2 * 100 + 3 * 95) / 5 = 97.
// Marked at 98 that makes (98 - 97) * 5 * 10 = 50 and (98 - 94) * 5 * 10 = 200.
TEST(PositionLots, TodayAndEarlierLongLotsAverageAndProfit) {
  // 2 today at 100 and 3 earlier at 90 settled at 95, marked at 98 with a multiplier of 10.
  Sides s = aggregate_lots(
      {lot(true, true, 2, 100.0, 99.0, 20.0, 18.0), lot(true, false, 3, 90.0, 95.0, 30.0, 27.0)});
  EXPECT_EQ(s.lng.pos, 5);
  EXPECT_EQ(s.lng.today, 2);
  EXPECT_EQ(s.lng.his, 3);
  EXPECT_DOUBLE_EQ(s.lng.open_price, 94.0);
  EXPECT_DOUBLE_EQ(s.lng.position_price, 97.0);
  EXPECT_EQ(s.lng.margin, 50.0);
  EXPECT_EQ(s.margin, 50.0);
  EXPECT_EQ(s.exch_margin, 45.0);
  value_sides(s, 98.0, 98.0, 10);
  EXPECT_DOUBLE_EQ(s.lng.position_profit, 50.0);
  EXPECT_DOUBLE_EQ(s.lng.float_profit, 200.0);
  // A side without lots keeps NaN for price and profit even after valuing, but its volume and
  // margin are plain zeros that can be added up.
  EXPECT_EQ(s.sht.pos, 0);
  EXPECT_TRUE(std::isnan(s.sht.open_price));
  EXPECT_TRUE(std::isnan(s.sht.float_profit));
  EXPECT_EQ(s.sht.margin, 0.0);
}

// A short side gains as the price falls: (105 - 100) * 4 * 10 = 200 from the settlement and (110 -
// 100) * 4 * 10 = 400 from the open.
TEST(PositionLots, EarlierShortLotAtLowerPriceGains) {
  Sides s = aggregate_lots({lot(false, false, 4, 110.0, 105.0)});
  value_sides(s, 100.0, 100.0, 10);
  EXPECT_DOUBLE_EQ(s.sht.position_profit, 200.0);
  EXPECT_DOUBLE_EQ(s.sht.float_profit, 400.0);
  EXPECT_TRUE(std::isnan(s.lng.position_profit));
}

TEST(PositionLots, LotsWithoutVolumeAddNothing) {
  Sides s = aggregate_lots(
      {lot(true, true, 0, 100.0, 100.0, 99.0, 99.0), lot(true, true, 1, 100.0, 100.0, 10.0, 9.0)});
  EXPECT_EQ(s.lng.pos, 1);
  EXPECT_EQ(s.margin, 10.0);
  EXPECT_EQ(s.exch_margin, 9.0);
  EXPECT_EQ(s.lng.margin, 10.0);
}

// Reaching the profit by way of a division by the multiplier would give 0 / 0, which is NaN.
TEST(PositionLots, ZeroMultiplierGivesZeroProfitNotNaN) {
  Sides s = aggregate_lots({lot(true, true, 1, 100.0, 100.0)});
  value_sides(s, 101.0, 101.0, 0);
  EXPECT_EQ(s.lng.float_profit, 0.0);
}

// The fields run last, upper limit, lower limit, settlement. The second argument counts just when
// there is no quote at all, so the 1.0 must not appear in the first four results.
TEST(MarkPrice, LimitsIncludedNaNAndOutsideFallBackToSettlement) {
  QuoteMark at_upper{110.0, 110.0, 90.0, 100.0}, above{111.0, 110.0, 90.0, 100.0},
      nan_last{kNaN, 110.0, 90.0, 100.0}, at_lower{90.0, 110.0, 90.0, 100.0};
  EXPECT_EQ(mark_price(&at_upper, 1.0), 110.0);
  EXPECT_EQ(mark_price(&at_lower, 1.0), 90.0);
  EXPECT_EQ(mark_price(&above, 1.0), 100.0);
  EXPECT_EQ(mark_price(&nan_last, 1.0), 100.0);
  EXPECT_EQ(mark_price(nullptr, 77.0), 77.0);
}

// Legs belong together when they share the trade id. Direction "0" is bought and "1" is sold.
CombLot leg(int which, const char* trade, const char* dir, bool today, long long amt, double open,
            double settle, double margin = 0.0, double exch = 0.0) {
  return CombLot{which, trade, dir, today, amt, open, settle, margin, exch};
}

// Two pairs count as volume 2, not 4, on the side of leg 1's direction. The price is the
// difference 520 - 500 = 20, and since the legs are from today their settlements (515 - 498 = 17)
// are not used. Both legs' margins are added: 100 + 80 = 180.
TEST(Combination, LongSpreadOpenedToday) {
  // Leg 1 bought at 520, leg 2 sold at 500, 2 each in one combination trade.
  Sides s = aggregate_combination({leg(1, "1", "0", true, 2, 520.0, 515.0, 100.0, 90.0),
                                   leg(2, "1", "1", true, 2, 500.0, 498.0, 80.0, 70.0)},
                                  true);
  EXPECT_EQ(s.lng.pos, 2);
  EXPECT_EQ(s.lng.today, 2);
  EXPECT_EQ(s.lng.his, 0);
  EXPECT_EQ(s.lng.open_price, 20.0);
  EXPECT_EQ(s.lng.position_price, 20.0);
  EXPECT_EQ(s.lng.margin, 180.0);
  EXPECT_EQ(s.margin, 180.0);
  EXPECT_EQ(s.exch_margin, 160.0);
  EXPECT_EQ(s.sht.pos, 0);
  // The long side is valued with the first price: (23 - 20) * 2 * 10 = 60. The second would have
  // given 100.
  value_sides(s, 23.0, 25.0, 10);
  EXPECT_EQ(s.lng.float_profit, 60.0);
  EXPECT_TRUE(std::isnan(s.sht.float_profit));
}

// Leg 1 is sold, so the spread is short. Being from an earlier day it is carried at 510 - 505 = 5,
// while its open price stays 520 - 500 = 20.
TEST(Combination, EarlierSpreadCarriesAtSettlementShortFollowsLegOne) {
  Sides s = aggregate_combination(
      {leg(1, "7", "1", false, 1, 520.0, 510.0), leg(2, "7", "0", false, 1, 500.0, 505.0)}, true);
  EXPECT_EQ(s.sht.pos, 1);
  EXPECT_EQ(s.sht.his, 1);
  EXPECT_EQ(s.sht.open_price, 20.0);
  EXPECT_EQ(s.sht.position_price, 5.0);
  EXPECT_EQ(s.lng.pos, 0);
}

TEST(Combination, LegsInOneDirectionAddTheirPrices) {
  Sides s = aggregate_combination(
      {leg(1, "3", "0", true, 1, 520.0, 0.0), leg(2, "3", "0", true, 1, 500.0, 0.0)}, true);
  EXPECT_EQ(s.lng.open_price, 1020.0);
}

// The final argument says whether the spread can be priced. Without it the volume and the margins
// are still counted.
TEST(Combination, UnpricedIdKeepsNaNPrices) {
  Sides s = aggregate_combination(
      {leg(1, "1", "0", true, 2, 520.0, 0.0, 5.0), leg(2, "1", "1", true, 2, 500.0, 0.0, 5.0)},
      false);
  EXPECT_EQ(s.lng.pos, 2);
  EXPECT_EQ(s.lng.margin, 10.0);
  EXPECT_TRUE(std::isnan(s.lng.open_price));
}

// The lone leg's 30 goes into the overall margin, 20 + 30 = 50, but not into the long side's 20,
// and its volume of 3 appears nowhere.
TEST(Combination, HalfCombinationAddsOnlyItsMargins) {
  // Trade 2 lost its leg 1: its leg 2 must neither fail nor count as a spread.
  Sides s = aggregate_combination({leg(1, "1", "0", true, 1, 520.0, 0.0, 10.0, 1.0),
                                   leg(2, "1", "1", true, 1, 500.0, 0.0, 10.0, 1.0),
                                   leg(2, "2", "1", true, 3, 480.0, 0.0, 30.0, 3.0)},
                                  true);
  EXPECT_EQ(s.lng.pos, 1);
  EXPECT_EQ(s.lng.open_price, 20.0);
  EXPECT_EQ(s.lng.margin, 20.0);
  EXPECT_EQ(s.margin, 50.0);
  EXPECT_EQ(s.exch_margin, 5.0);
}

// Direction "2" is long and "3" is short. The "9" row joins neither side, so the margin is 300 +
// 100 = 400, yet its exchange margin is included: 250 + 90 + 10 = 350. Summaries carry no open
// prices, hence the NaN.
TEST(Combination, SummaryFallback) {
  Sides s =
      aggregate_summaries({{"2", 3, 300.0, 250.0}, {"3", 1, 100.0, 90.0}, {"9", 5, 999.0, 10.0}});
  EXPECT_EQ(s.lng.pos, 3);
  EXPECT_EQ(s.sht.pos, 1);
  EXPECT_EQ(s.lng.margin, 300.0);
  EXPECT_EQ(s.sht.margin, 100.0);
  EXPECT_EQ(s.margin, 400.0);
  EXPECT_EQ(s.exch_margin, 350.0);
  EXPECT_EQ(s.lng.today, 0);
  EXPECT_TRUE(std::isnan(s.lng.open_price));
}

TEST(PySum, IntsStayExactFloatsAreCompensatedIntsAfterFloatsAreNot) {
  PosNum i = py_sum({PosNum::integer(2), PosNum::integer(3)});
  EXPECT_TRUE(i.is_int);
  EXPECT_EQ(i.i, 5);
  EXPECT_TRUE(py_sum({}).is_int);
  std::vector<PosNum> tenths(10, PosNum::real(0.1));
  EXPECT_EQ(py_sum(tenths).f, 1.0);  // plain running addition gives 0.9999999999999999
  // Near 1e16 doubles are 2 apart, so adding 1 is lost. An integer after a float gets no
  // compensation and the sum is 0.0; the same 1 given as a float on the next line is recovered.
  EXPECT_EQ(py_sum({PosNum::real(1e16), PosNum::integer(1), PosNum::real(-1e16)}).f, 0.0);
  EXPECT_EQ(py_sum({PosNum::real(1e16), PosNum::real(1.0), PosNum::real(-1e16)}).f, 1.0);
  // The sum starts from integer 0, and 0 + -0.0 is +0.0, so the sign is lost as in Python.
  PosNum neg_zero = py_sum({PosNum::real(-0.0)});
  EXPECT_FALSE(std::signbit(neg_zero.f));
  EXPECT_TRUE(std::isnan(py_sum({PosNum::real(1.0), PosNum::real(kNaN)}).f));
}

// Side 0 is long and 1 is short. The exchange margin is set to half the margin.
SumLot slot(int side, bool today, long long v, double open, double settle, double margin) {
  return SumLot{side,
                today,
                PosNum::integer(v),
                PosNum::real(open),
                PosNum::real(settle),
                PosNum::real(margin),
                PosNum::real(margin / 2)};
}

// Open average (2 * 100 + 3 * 80) / 5 = 88, carried average (2 * 100 + 3 * 90) / 5 = 94. The empty
// long lot still adds its 5, giving 55, and the empty short one its 4 to the overall 59, though
// the flat short side itself shows 0.0.
TEST(SeparateSums, LotsWithoutVolumeStillAddTheirMargins) {
  SumSides s = sum_lots({slot(0, true, 2, 100.0, 0.0, 20.0), slot(0, false, 3, 80.0, 90.0, 30.0),
                         slot(0, false, 0, 70.0, 90.0, 5.0), slot(1, true, 0, 50.0, 0.0, 4.0)});
  EXPECT_EQ(s.lng.pos.i, 5);
  EXPECT_EQ(s.lng.today.i, 2);
  EXPECT_EQ(s.lng.his.i, 3);
  EXPECT_DOUBLE_EQ(s.lng.open_price, 88.0);
  EXPECT_DOUBLE_EQ(s.lng.position_price, 94.0);
  EXPECT_EQ(s.lng.margin.f, 55.0);
  EXPECT_EQ(s.margin.f, 59.0);
  // the short side holds no volume: flat, its margin stays 0.0
  EXPECT_TRUE(s.sht.pos.is_int);
  EXPECT_EQ(s.sht.pos.i, 0);
  EXPECT_EQ(s.sht.margin.f, 0.0);
  value_sum_sides(s, 96.0, 96.0, 10);
  EXPECT_DOUBLE_EQ(s.lng.position_profit, 100.0);
  EXPECT_DOUBLE_EQ(s.lng.float_profit, 400.0);
  // Valuing again replaces the earlier profits, and an unknown multiplier must come out as NaN
  // rather than leave the old 400 standing.
  value_sum_sides(s, 96.0, 96.0, kNaN);
  EXPECT_TRUE(std::isnan(s.lng.float_profit));
}

// These legs carry no trade id; leg 1 gives the side and the volume. The price is 3500 - 3400 =
// 100 and the margin 10 + 7 = 17, which the unpriced variant keeps.
TEST(SeparateSums, SpreadOfTwoLegs) {
  auto c = [](bool l1, int side, long long amt, double open, double margin) {
    return SumCombLot{l1,
                      !l1,
                      side,
                      true,
                      PosNum::integer(amt),
                      PosNum::real(margin),
                      PosNum::real(0.0),
                      PosNum::real(open),
                      PosNum::real(0.0)};
  };
  SumSides s = sum_combination({c(true, 0, 2, 3500.0, 10.0), c(false, 1, 2, 3400.0, 7.0)}, true);
  EXPECT_EQ(s.lng.pos.i, 2);
  EXPECT_EQ(s.lng.open_price, 100.0);
  EXPECT_EQ(s.lng.position_price, 100.0);
  EXPECT_EQ(s.lng.margin.f, 17.0);
  SumSides unpriced =
      sum_combination({c(true, 0, 2, 3500.0, 10.0), c(false, 1, 2, 3400.0, 7.0)}, false);
  EXPECT_TRUE(std::isnan(unpriced.lng.open_price));
  EXPECT_EQ(unpriced.margin.f, 17.0);
}

}  // namespace
}  // namespace vantrel::booking
