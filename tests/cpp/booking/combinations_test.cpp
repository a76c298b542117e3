#include "booking/combinations.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::booking {
namespace {

LegLot lot(LegSide side, long long volume, double price, bool today = false) {
  return LegLot{side, today, volume, price};
}

constexpr LegSide L = LegSide::Long;
constexpr LegSide S = LegSide::Short;

TEST(CombinationPairing, BestPriceTakesTheCheapestFirstLegLots) {
  // first leg long 2 at 100 and 3 at 101, second leg short 4 at 90
  std::vector<LegLot> first = {lot(L, 2, 100.0), lot(L, 3, 101.0)};
  std::vector<LegLot> second = {lot(S, 4, 90.0)};
  CombPairing best = pair_legs(first, second, true);
  EXPECT_EQ(best.long_side.volume, 4);
  // 2 x 100 + 2 x 101 = 402, less 4 x 90 = 360, over 4
  EXPECT_EQ(best.long_side.open_price, 10.5);
  CombPairing worst = pair_legs(first, second, false);
  // 3 x 101 + 1 x 100 = 403, less 360, over 4
  EXPECT_EQ(worst.long_side.open_price, 10.75);
  EXPECT_EQ(best.short_side.volume, 0);
  EXPECT_TRUE(std::isnan(best.short_side.open_price));
}

TEST(CombinationPairing, TodayIsTheSmallerOfTheLegsTodayVolumes) {
  std::vector<LegLot> first = {lot(L, 3, 100.0, true), lot(L, 2, 100.0, false)};
  std::vector<LegLot> second = {lot(S, 5, 90.0, false)};
  CombPairing p = pair_legs(first, second, true);
  EXPECT_EQ(p.long_side.volume, 5);
  EXPECT_EQ(p.long_side.today, 0);
  EXPECT_EQ(p.long_side.his, 5);
}

TEST(CombinationPairing, ShortSidePairsFirstLegShortsWithSecondLegLongs) {
  // first leg short 1 at 50 and 2 at 52, second leg long 2 at 40 and 1 at 41, plus lots of the
  // other direction and a lot of neither side that must not count
  std::vector<LegLot> first = {lot(S, 1, 50.0, true), lot(S, 2, 52.0), lot(L, 1, 10.0),
                               lot(LegSide::Other, 7, 1.0)};
  std::vector<LegLot> second = {lot(L, 2, 40.0, true), lot(L, 1, 41.0)};
  CombPairing best = pair_legs(first, second, true);
  EXPECT_EQ(best.short_side.volume, 3);
  EXPECT_EQ(best.short_side.today, 1);
  EXPECT_EQ(best.short_side.his, 2);
  // all three lots of each leg are taken: (1x50 + 2x52) - (2x40 + 1x41) = 154 - 121 = 33, over 3
  EXPECT_EQ(best.short_side.open_price, 11.0);
  EXPECT_EQ(best.long_side.volume, 0);  // no short lot of the second leg
}

TEST(CombinationPairing, ShortSidePicksTheDearestFirstLegLotsForTheBestSpread) {
  std::vector<LegLot> first = {lot(S, 1, 50.0), lot(S, 1, 52.0)};
  std::vector<LegLot> second = {lot(L, 1, 40.0)};
  // best: sell the first leg dear (52), buy the second cheap (40): 12; worst: 50 - 40 = 10
  EXPECT_EQ(pair_legs(first, second, true).short_side.open_price, 12.0);
  EXPECT_EQ(pair_legs(first, second, false).short_side.open_price, 10.0);
}

TEST(CombinationPairing, EqualPricesKeepBookOrderInBothDirections) {
  std::vector<LegLot> lots = {lot(L, 1, 5.0), lot(L, 2, 7.0), lot(L, 3, 5.0), lot(L, 4, 7.0)};
  std::vector<long long> up, down;
  for (const LegLot& l : by_open_price(lots, true)) up.push_back(l.volume);
  for (const LegLot& l : by_open_price(lots, false)) down.push_back(l.volume);
  EXPECT_EQ(up, (std::vector<long long>{1, 3, 2, 4}));
  EXPECT_EQ(down, (std::vector<long long>{2, 4, 1, 3}));
}

TEST(CombinationPairing, FillSkipsOtherSidesAndTakesTheLastLotInPart) {
  std::vector<LegLot> ordered = {lot(S, 5, 1000.0), lot(L, 2, 10.0), lot(L, 4, 20.0),
                                 lot(L, 9, 30.0)};
  EXPECT_EQ(fill_amount(ordered, L, 3), 2 * 10.0 + 1 * 20.0);
  EXPECT_EQ(fill_amount(ordered, L, 6), 2 * 10.0 + 4 * 20.0);
  EXPECT_EQ(fill_amount(ordered, S, 2), 2000.0);
  EXPECT_EQ(fill_amount(ordered, L, 0), 0.0);
}

TEST(CombinationPairing, FloatProfitAtTheLegsBestPrices) {
  // (105 - 93 - 10.5) x 4 x 10
  EXPECT_EQ(long_float_profit(105.0, 93.0, 10.5, 4, 10.0), 60.0);
  // (12 - (104 - 95)) x 2 x 5
  EXPECT_EQ(short_float_profit(12.0, 104.0, 95.0, 2, 5.0), 30.0);
  EXPECT_TRUE(std::isnan(long_float_profit(105.0, 93.0, 10.5, 4,
                                           std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace vantrel::booking
