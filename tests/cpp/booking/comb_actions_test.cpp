#include "booking/comb_actions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vantrel::booking {
namespace {

const LotMarginRates kRates{0.1, 0.0, 0.08};

MovedLot bound_lot() {
  MovedLot l;
  l.volume = 3;
  l.open_price = 3000.0;
  l.profits = {300.0, 600.0, 30.0, 60.0};
  return l;
}

TEST(MovedLotRates, FuturesBySideOptionsByLot) {
  SymbolMarginRate r{0.11, 0.12, 1.0, 2.0, 0.09, 0.10};
  LotMarginRates lng = futures_lot_rates(r, true), sht = futures_lot_rates(r, false);
  EXPECT_EQ(lng.by_money, 0.11);
  EXPECT_EQ(lng.by_volume, 1.0);
  EXPECT_EQ(lng.exchange, 0.09);
  EXPECT_EQ(sht.by_money, 0.12);
  EXPECT_EQ(sht.by_volume, 2.0);
  EXPECT_EQ(sht.exchange, 0.10);
  LotMarginRates o = option_lot_rates(0.2, 3.0);
  EXPECT_EQ(o.by_money, 0.2);
  EXPECT_EQ(o.by_volume, 3.0);
  EXPECT_EQ(o.exchange, 0.2);
}

TEST(LotsMargin, PriceTimesMultipleTimesRatioPlusPerLot) {
  // (3000 * 10 * 0.1 + 5) * 2 = 6010; 3000 * 10 * 0.08 * 2 = 4800
  Margins m = lots_margin(3000.0, 10, {0.1, 5.0, 0.08}, 2);
  EXPECT_DOUBLE_EQ(m.margin, 6010.0);
  EXPECT_DOUBLE_EQ(m.exch_margin, 4800.0);
  Margins none = lots_margin(3000.0, 10, {}, 2);
  EXPECT_EQ(none.margin, 0.0);
  EXPECT_EQ(none.exch_margin, 0.0);
}

TEST(ProfitShare, ScalesBeforeTheSourceShrinks) {
  Profits s = profit_share({300.0, -90.0, 0.0, 7.5}, 3, 2);
  EXPECT_DOUBLE_EQ(s[0], 200.0);
  EXPECT_DOUBLE_EQ(s[1], -60.0);
  EXPECT_EQ(s[2], 0.0);
  EXPECT_DOUBLE_EQ(s[3], 5.0);
  EXPECT_THROW(profit_share({1, 2, 3, 4}, 0, 1), std::domain_error);
}

// Split 1 lot of a leg record that holds 3 (bound profits 300, 600, 30, 60). A split closes
// nothing: on every exchange the released third of the profits goes with the lot, to a new single
// lot or onto an existing one, and the sum over both lots stays.
struct SplitCase {
  const char* name;
  bool single_is_new;
  Profits single_before, single_after;
};

class SplitOneOfThree : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitOneOfThree, MovesOneThirdWithItsProfits) {
  const SplitCase& c = GetParam();
  MovedLot bound = bound_lot();
  MovedLot single = bound;  // the caller's copy of the bound lot
  if (!c.single_is_new) {
    single.volume = 2;
    single.margin = 6000.0;
    single.exch_margin = 4800.0;
    single.profits = c.single_before;
  }
  MovedLeg leg{3, 2700.0, 2400.0};
  split_release(bound, single, c.single_is_new, leg, 1, 10, kRates);
  EXPECT_EQ(single.volume, c.single_is_new ? 1 : 3);
  // 3000 * 10 * 0.1 and 3000 * 10 * 0.08 for the lot released, added to what was there
  EXPECT_DOUBLE_EQ(single.margin, c.single_is_new ? 3000.0 : 9000.0);
  EXPECT_DOUBLE_EQ(single.exch_margin, c.single_is_new ? 2400.0 : 7200.0);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(single.profits[i], c.single_after[i]) << i;
  EXPECT_EQ(bound.volume, 2);
  Profits kept{200.0, 400.0, 20.0, 40.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(bound.profits[i], kept[i]);
    EXPECT_DOUBLE_EQ(bound.profits[i] + single.profits[i],
                     bound_lot().profits[i] + c.single_before[i]);
  }
  EXPECT_EQ(leg.total_amt, 2);
  EXPECT_DOUBLE_EQ(leg.margin, 1800.0);
  EXPECT_DOUBLE_EQ(leg.exch_margin, 1600.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitOneOfThree,
    ::testing::Values(SplitCase{"NewSingleLot", true, {}, {100.0, 200.0, 10.0, 20.0}},
                      SplitCase{"ExistingSingleLot", false, {1.0, 2.0, 3.0, 4.0},
                                {101.0, 202.0, 13.0, 24.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitRelease, AFullyReleasedRecordKeepsZeroMargins) {
  MovedLot bound = bound_lot();
  MovedLot single = bound;
  MovedLeg leg{1, 900.0, 800.0};
  bound.volume = 1;
  split_release(bound, single, true, leg, 1, 10, kRates);
  EXPECT_EQ(leg.total_amt, 0);
  EXPECT_EQ(leg.margin, 0.0);
  EXPECT_EQ(leg.exch_margin, 0.0);
  EXPECT_EQ(bound.volume, 0);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(single.profits[i], bound_lot().profits[i]);
}

TEST(SplitRelease, BoundLotWithoutVolumeFails) {
  MovedLot bound = bound_lot();
  bound.volume = 0;
  MovedLot single = bound;
  MovedLeg leg{1, 1.0, 1.0};
  EXPECT_THROW(split_release(bound, single, true, leg, 1, 10, kRates),
               std::domain_error);
}

// Combine 2 of a single lot of 3 into a new bound lot: the bound lot takes two thirds of the
// profits, the single lot keeps one third, and nothing is lost (30 + 0 = 20 + 10, and so on).
TEST(CombineBind, TwoOfThreeIntoANewBoundLot) {
  MovedLot single;
  single.volume = 3;
  single.open_price = 3000.0;
  single.margin = 9000.0;
  single.exch_margin = 7200.0;
  single.profits = {30.0, 60.0, 0.0, -30.0};
  MovedLot bound = single;
  Margins leg = combine_bind(single, bound, true, 2, 10, {0.1, 5.0, 0.08});
  EXPECT_DOUBLE_EQ(leg.margin, 6010.0);
  EXPECT_DOUBLE_EQ(leg.exch_margin, 4800.0);
  EXPECT_EQ(bound.volume, 2);
  EXPECT_EQ(bound.margin, 0.0);
  EXPECT_EQ(bound.exch_margin, 0.0);
  Profits want{20.0, 40.0, 0.0, -20.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(bound.profits[i], want[i]);
  EXPECT_EQ(single.volume, 1);
  EXPECT_DOUBLE_EQ(single.margin, 3000.0);
  EXPECT_DOUBLE_EQ(single.exch_margin, 2400.0);
  Profits kept{10.0, 20.0, 0.0, -10.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(single.profits[i], kept[i]);
}

TEST(CombineBind, ExistingBoundLotKeepsItsMargins) {
  MovedLot single;
  single.volume = 1;
  single.open_price = 100.0;
  single.margin = 50.0;
  single.exch_margin = 40.0;
  single.profits = {5.0, 6.0, 7.0, 8.0};
  MovedLot bound;
  bound.volume = 2;
  bound.margin = 11.0;
  bound.profits = {1.0, 1.0, 1.0, 1.0};
  combine_bind(single, bound, false, 1, 10, kRates);
  EXPECT_EQ(bound.volume, 3);
  EXPECT_EQ(bound.margin, 11.0);
  Profits want{6.0, 7.0, 8.0, 9.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(bound.profits[i], want[i]);
  // a single lot used up keeps volume 0 and margins 0
  EXPECT_EQ(single.volume, 0);
  EXPECT_EQ(single.margin, 0.0);
  EXPECT_EQ(single.exch_margin, 0.0);
}

// A combine of 3 lots, bound from two trades on each leg: the second leg is dearer, so its records
// share its 7,200 by their lots (with its exchange margin, though the first leg's is larger) and
// the first leg's records carry nothing; on a tie the first leg carries it.
TEST(MarginOnce, TheDearerLegCarriesTheCombination) {
  std::array<std::vector<MovedLeg>, 2> legs{
      std::vector<MovedLeg>{{1, 2000.0, 1900.0}, {2, 4100.0, 3900.0}},
      std::vector<MovedLeg>{{2, 4700.0, 900.0}, {1, 2500.0, 600.0}}};
  margin_once(legs);
  EXPECT_EQ(legs[0][0].margin, 0.0);
  EXPECT_EQ(legs[0][1].exch_margin, 0.0);
  EXPECT_DOUBLE_EQ(legs[1][0].margin, 4800.0);
  EXPECT_DOUBLE_EQ(legs[1][0].exch_margin, 1000.0);
  EXPECT_DOUBLE_EQ(legs[1][1].margin, 2400.0);
  EXPECT_DOUBLE_EQ(legs[1][1].exch_margin, 500.0);

  std::array<std::vector<MovedLeg>, 2> tie{std::vector<MovedLeg>{{1, 300.0, 200.0}},
                                            std::vector<MovedLeg>{{1, 300.0, 250.0}}};
  margin_once(tie);
  EXPECT_DOUBLE_EQ(tie[0][0].margin, 300.0);
  EXPECT_DOUBLE_EQ(tie[0][0].exch_margin, 200.0);
  EXPECT_EQ(tie[1][0].margin, 0.0);
  EXPECT_EQ(tie[1][0].exch_margin, 0.0);
}

TEST(Leg2Direction, ByCombinationType) {
  struct Row {
    const char* type;
    const char* opt;
    std::optional<bool> want;
  };
  const Row rows[] = {
      {"SP", "", true},           {"SPC", "", true},      {"BLS", "", true},
      {"BES", "", true},          {"OPL", "1", true},     {"BFO", "1", true},
      {"PRT", "1", true},         {"STD", "1", false},    {"STG", "2", false},
      {"BFO", "2", false},        {"PRT", "2", false},    {"BFO", "", std::nullopt},
      {"XYZ", "1", std::nullopt}, {"", "", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(leg2_opposite(r.type, r.opt), r.want) << r.type << r.opt;
}

TEST(OffsetRule, ShfeLotsByFlag) {
  struct Row {
    const char* flag;
    bool today, older;
  };
  const Row rows[] = {{"3", true, false},  {"1", false, true}, {"4", false, true},
                      {"5", true, true},   {"6", true, true},  {"0", false, false},
                      {"2", false, false}, {"", false, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(offset_allows(r.flag, true), r.today) << r.flag;
    EXPECT_EQ(offset_allows(r.flag, false), r.older) << r.flag;
  }
}

}  // namespace
}  // namespace vantrel::booking
