#include "booking/comb_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::booking {
namespace {

constexpr bool L = true;   // long lot
constexpr bool S = false;  // short lot

LegLot lot(bool is_long, long long volume, double price, bool today = false) {
  return LegLot{is_long, today, volume, price};
}

TEST(CombPosition, BestPriceTakesTheCheapestFirstLegLots) {
  // first leg long 2 at 100 and 3 at 101 (book order), second leg short 4 at 90
  std::vector<LegLot> first = {lot(L, 2, 100.0), lot(L, 3, 101.0)};
  std::vector<LegLot> second = {lot(S, 4, 90.0)};
  CombSides best = pair_legs(first, second, true);
  EXPECT_EQ(best.lng.pos, 4);
  // 2 x 100 + 2 x 101 = 402, less 4 x 90 = 360, over 4
  EXPECT_EQ(best.lng.open_price, 10.5);
  // 3 x 101 + 1 x 100 = 403, less 360, over 4
  EXPECT_EQ(pair_legs(first, second, false).lng.open_price, 10.75);
  EXPECT_EQ(best.sht.pos, 0);
}

TEST(CombPosition, TodayIsTheSmallerOfTheLegsTodayVolumes) {
  std::vector<LegLot> first = {lot(L, 3, 100.0, true), lot(L, 2, 100.0, false)};
  std::vector<LegLot> second = {lot(S, 5, 90.0, false)};
  CombSides p = pair_legs(first, second, true);
  EXPECT_EQ(p.lng.pos, 5);
  EXPECT_EQ(p.lng.today, 0);
}

TEST(CombPosition, ShortSidePairsFirstLegShortsWithSecondLegLongs) {
  std::vector<LegLot> first = {lot(S, 1, 50.0, true), lot(S, 2, 52.0), lot(L, 1, 10.0)};
  std::vector<LegLot> second = {lot(L, 2, 40.0, true), lot(L, 1, 41.0)};
  CombSides best = pair_legs(first, second, true);
  EXPECT_EQ(best.sht.pos, 3);
  EXPECT_EQ(best.sht.today, 1);
  // every lot is taken: (1x50 + 2x52) - (2x40 + 1x41) = 154 - 121 = 33, over 3
  EXPECT_EQ(best.sht.open_price, 11.0);
  EXPECT_EQ(best.lng.pos, 0);  // no short lot of the second leg
}

TEST(CombPosition, ShortSidePicksTheDearestFirstLegLotsForTheBestSpread) {
  std::vector<LegLot> first = {lot(S, 1, 50.0), lot(S, 1, 52.0)};
  std::vector<LegLot> second = {lot(L, 1, 40.0)};
  // best: sell the first leg dear (52), buy the second cheap (40): 12; worst: 50 - 40 = 10
  EXPECT_EQ(pair_legs(first, second, true).sht.open_price, 12.0);
  EXPECT_EQ(pair_legs(first, second, false).sht.open_price, 10.0);
}

TEST(CombPosition, CostSkipsTheOtherSideAndTakesTheLastLotInPart) {
  std::vector<LegLot> ordered = {lot(S, 5, 1000.0), lot(L, 2, 10.0), lot(L, 4, 20.0),
                                 lot(L, 9, 30.0)};
  EXPECT_EQ(pairing_cost(ordered, L, 3), 2 * 10.0 + 1 * 20.0);
  EXPECT_EQ(pairing_cost(ordered, L, 6), 2 * 10.0 + 4 * 20.0);
  EXPECT_EQ(pairing_cost(ordered, S, 2), 2000.0);
  EXPECT_EQ(pairing_cost(ordered, L, 0), 0.0);
}

TEST(CombPosition, FloatProfitAtTheLegsBestPrices) {
  // (105 - 93 - 10.5) x 4 x 10
  EXPECT_EQ(long_float_profit(105.0, 93.0, 10.5, 4, 10.0), 60.0);
  // (12 - (104 - 95)) x 2 x 5
  EXPECT_EQ(short_float_profit(12.0, 104.0, 95.0, 2, 5.0), 30.0);
  EXPECT_TRUE(std::isnan(
      long_float_profit(105.0, 93.0, 10.5, 4, std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace vantrel::booking
