/*
 * Checks fee, margin and rounding rules, and how a working close order maps to the held volume it
 * freezes, against hand-worked numbers. Rates and margin ratios come in pairs, a part by money
 * (price times multiplier times ratio) and a part by volume (a flat amount per contract), and the
 * cases set one part to zero to isolate the other. Close fees also depend on the trades before
 * them on the same side, so those cases feed whole sequences in time order. Many comparisons are
 * exact, so reordering a floating-point formula can fail them.
 */
#include "booking/fees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace b = vantrel::booking;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Braces fill the pairs by position: open, close, close-today, each as money then volume. Swapping
// two arguments still compiles, since all are doubles.
b::CommissionRates rates(double open_m, double open_v, double close_m, double close_v,
                         double today_m, double today_v) {
  return {{open_m, open_v}, {close_m, close_v}, {today_m, today_v}};
}
}  // namespace

TEST(Fee, MoneyAndVolumeParts) {
  // 2 × (3500 × 10 × 0.0001 + 0) = 7
  EXPECT_DOUBLE_EQ(b::fee(2, 3500.0, 10, {0.0001, 0.0}), 7.0);
  // a zero price leaves only the volume part: 3 × 1.5
  EXPECT_EQ(b::fee(3, 0.0, 10, {0.0001, 1.5}), 4.5);
  // operand order: (0.1 × 3) × 0.1 differs from 0.1 × (3 × 0.1) in the last bit
  EXPECT_EQ(b::fee(1, 0.1, 3, {0.1, 0}), 0.1 * 3 * 0.1);
}

// Outside SHFE and INE the pair for a close may match neither configured pair: for DCE money is
// max(0.0002, 0.0001) and volume is max(1.0, 3.0), giving 0.0002 with 3.0.
TEST(FrozenCommissionPair, ExchangeTable) {
  b::CommissionRates m = rates(0.0003, 0.5, 0.0002, 1.0, 0.0001, 3.0);
  struct Case {
    const char* flag;
    const char* exch;
    double money, volume;
  } cases[] = {
      {"0", "SHFE", 0.0003, 0.5},
      {"0", "DCE", 0.0003, 0.5},
      {"3", "SHFE", 0.0001, 3.0},
      {"3", "INE", 0.0001, 3.0},
      {"1", "SHFE", 0.0002, 1.0},
      {"4", "INE", 0.0002, 1.0},
      {"2", "SHFE", 0.0002, 1.0},
      // elsewhere: the larger of each ratio, money and volume chosen apart
      {"1", "DCE", 0.0002, 3.0},
      {"3", "CZCE", 0.0002, 3.0},
  };
  for (const Case& c : cases) {
    b::RatePair p = b::frozen_commission_pair(m, c.flag, c.exch);
    EXPECT_EQ(p.by_money, c.money) << c.flag << " " << c.exch;
    EXPECT_EQ(p.by_volume, c.volume) << c.flag << " " << c.exch;
  }
}

TEST(CloseSplit, TodayOpensUsedUpInTimeOrder) {
  // close pair 1 per contract, close-today pair 10 per contract, no money part
  b::CommissionRates m = rates(0, 0, 0, 1.0, 0, 10.0);
  // With both money ratios at zero, the price of 1 and multiplier of 10 drop out, so each result
  // is a plain count of contracts times 1 or 10.
  auto run = [&](std::vector<b::SideTrade> side) { return b::close_split_fees(side, 10, m); };

  // open 2, open 3, close 4: all four at close-today
  auto r1 = run({{true, 2, 1}, {true, 3, 1}, {false, 4, 1}});
  // An open leaves its slot empty, which is different from a fee of zero; only slots of closes may
  // be dereferenced.
  EXPECT_FALSE(r1[0] || r1[1]);
  EXPECT_EQ(*r1[2], 40.0);
  // open 2, close 3: 2 at close-today + 1 at close
  EXPECT_EQ(*run({{true, 2, 1}, {false, 3, 1}})[1], 21.0);
  // close 5, open 3, close 2: both at the close pair (earlier closes use up later opens)
  auto r3 = run({{false, 5, 1}, {true, 3, 1}, {false, 2, 1}});
  EXPECT_EQ(*r3[0], 5.0);
  EXPECT_EQ(*r3[2], 2.0);
  // open 5, close 3, close 4: 3 × 10, then today = 2 → 2 × 10 + 2 × 1
  auto r4 = run({{true, 5, 1}, {false, 3, 1}, {false, 4, 1}});
  EXPECT_EQ(*r4[1], 30.0);
  EXPECT_EQ(*r4[2], 22.0);
  // opens only: nothing charged
  auto r5 = run({{true, 1, 1}});
  EXPECT_FALSE(r5[0]);
}

// The running totals must give the same fee as replaying the side from its start. In the third
// side the last close comes after 7 opened and 7 closed, so no today volume is left and both
// contracts pay the close pair.
TEST(CloseSplit, KeptVolumesChargeEachCloseAsTheReplayDoes) {
  b::CommissionRates m = rates(0.0003, 0, 0.0002, 1.0, 0.0001, 10.0);
  const std::vector<std::vector<b::SideTrade>> sides = {
      {{true, 2, 3000}, {true, 3, 3010}, {false, 4, 3020}, {false, 1, 3005}},
      {{false, 5, 3000}, {true, 3, 3001}, {false, 2, 3002}, {true, 1, 3003}, {false, 4, 3004}},
      {{true, 5, 2990}, {false, 3, 2991}, {false, 4, 2992}, {true, 2, 2993}, {false, 2, 2994}},
  };
  for (const auto& side : sides) {
    std::vector<std::optional<double>> replayed = b::close_split_fees(side, 10, m);
    b::SideVolumes kept;
    for (size_t i = 0; i < side.size(); ++i) {
      if (!side[i].open) {
        EXPECT_EQ(b::next_close_fee(kept, side[i], 10, m), *replayed[i]) << i;
      }
      // Counted only after the fee is read, because a close is charged on the volumes before it;
      // counting first would use up the opens it should be charged against.
      b::count_side_trade(kept, side[i]);
    }
  }
}

// The close's own price of 3100 is charged, not the 3000 of the open: one contract at close-today
// gives 3.1 and one at close gives 6.2.
TEST(CloseSplit, MoneyPartUsesEachTradesPrice) {
  b::CommissionRates m = rates(0, 0, 0.0002, 0, 0.0001, 0);
  auto r = b::close_split_fees({{true, 1, 3000.0}, {false, 2, 3100.0}}, 10, m);
  // 1 × (3100 × 10 × 0.0001) + 1 × (3100 × 10 × 0.0002)
  EXPECT_EQ(*r[1], 1 * (3100.0 * 10 * 0.0001 + 0) + 1 * (3100.0 * 10 * 0.0002 + 0));
}

TEST(MarginRatios, NaNFallsBackToOwnRatiosZeroDoesNot) {
  b::MarginRates nan_money{kNaN, 0.5, 1.0, 2.0, 0.1, 0.12};
  b::MarginRatios r = b::choose_margin_ratios(nan_money);
  // A NaN in the long money ratio switches both sides to the own ratios, so the 0.5 given for the
  // short side is ignored, while the volume parts stay.
  EXPECT_EQ(r.long_money, 0.1);
  EXPECT_EQ(r.short_money, 0.12);  // whatever ShortMarginRatioByMoney is
  EXPECT_EQ(r.long_volume, 1.0);
  b::MarginRates zero{0.0, 0.0, 100.0, 100.0, 0.1, 0.12};
  b::MarginRatios z = b::choose_margin_ratios(zero);
  EXPECT_EQ(z.long_money, 0.0);
  // 2 × (3500 × 10 × 0 + 100) = 200
  EXPECT_EQ(2 * b::futures_margin(true, 3500.0, 10, z), 200.0);
  // 2 × (3500 × 10 × 0.12) = 8400
  b::MarginRatios p{0.12, 0.2, 0, 0};
  EXPECT_EQ(2 * b::futures_margin(true, 3500.0, 10, p), 8400.0);
  EXPECT_EQ(2 * b::futures_margin(false, 3500.0, 10, p), 14000.0);
}

TEST(CombinationMargin, LegPricesAndHeldLegs) {
  double p1 = b::leg_price(10, 3000.0, 2990.0);  // traded: last price
  double p2 = b::leg_price(0, kNaN, 3100.0);     // not traded: pre-settlement
  EXPECT_EQ(b::combination_price(p1, p2), 3100.0);
  EXPECT_EQ(b::combination_price(3000.0, 3000.0), 3000.0);
  // Argument order matters with NaN: a NaN second price is passed over, but a NaN first price is
  // returned.
  EXPECT_EQ(b::combination_price(3000.0, kNaN), 3000.0);
  EXPECT_TRUE(std::isnan(b::combination_price(kNaN, 3000.0)));

  EXPECT_FALSE(b::held_leg_ratios({}));
  // The largest value is taken for money and volume separately, skipping NaN: 0.09 comes from the
  // third leg and 5.0 from the second. Long and short get the same result.
  auto r = b::held_leg_ratios({{0.07, 0}, {kNaN, 5.0}, {0.09, 2.0}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->long_money, 0.09);
  EXPECT_EQ(r->short_money, 0.09);
  EXPECT_EQ(r->long_volume, 5.0);
  EXPECT_EQ(r->short_volume, 5.0);
}

// The seller's margin is the premium plus the first amount, but at least the second: 300 + 1000 =
// 1300 is raised to 1500, while 800 + 1000 = 1800 stands.
TEST(Option, PremiumAndSellerMargin) {
  EXPECT_EQ(b::option_premium(12.5, 10), 125.0);
  EXPECT_EQ(b::option_seller_margin(300, 1000, 1500), 1500.0);
  EXPECT_EQ(b::option_seller_margin(800, 1000, 1500), 1800.0);
  EXPECT_EQ(b::option_seller_margin(500, 1000, 1500), 1500.0);
  EXPECT_EQ(b::option_seller_margin(300, 0, 0), 300.0);
}

// Rounding goes by the exact stored binary value. Multiplying by 100 first would turn 2.675 into
// exactly 267.5 and wrongly yield 2.68.
TEST(Round2, LikePythonRound) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.125, 0.12},  // exact tie: to even
      {0.375, 0.38},  // exact tie: to even
      {2.675, 2.67},  // 2.675 is stored below the tie
      {1.005, 1.0},   // stored below the tie
      {7.0, 7.0},    {-0.125, -0.12}, {123456.789, 123456.79},
  };
  for (const Case& c : cases) EXPECT_EQ(b::round2(c.in), c.out) << c.in;
  // Negative zero compares equal to zero, so only the sign bit shows that the sign is kept.
  EXPECT_TRUE(std::signbit(b::round2(-0.001)));
  EXPECT_TRUE(std::isnan(b::round2(kNaN)));
}

TEST(FrozenPos, LegsAndSides) {
  EXPECT_EQ(b::leg_ids("SP a2601&a2605"), (std::vector<std::string_view>{"a2601", "a2605"}));
  EXPECT_EQ(b::leg_ids("a2601"), (std::vector<std::string_view>{"a2601"}));
  struct Case {
    const char *id, *order;
    bool shares, same;
  } cases[] = {
      {"a", "a", true, true},
      {"a", "SP a&b", true, true},
      {"b", "SP a&b", true, false},
      {"SP a&b", "a", true, true},
      {"SP a&b", "b", true, false},
      {"SP a&b", "SP c&b", true, true},
      {"SP a&b", "SP b&c", true, false},
      {"a", "c", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b::shares_leg(c.id, c.order), c.shares) << c.id << " / " << c.order;
    // The side has a meaning only when a leg is shared. It is the same when that leg holds the
    // same position in both ids, a lone id counting as a first leg: b is second in SP a&b but
    // first in SP b&c, so the sides are opposite.
    if (c.shares) {
      EXPECT_EQ(b::same_side(c.id, c.order), c.same) << c.id << " / " << c.order;
    }
  }
}

TEST(FrozenPos, Slots) {
  using S = b::FrozenSlot;
  // A close with direction "0" freezes short volume and one with "1" freezes long; a false last
  // argument, as same_side gives for opposite legs, flips that.
  EXPECT_EQ(b::frozen_slot("SHFE", "3", "0", true), S::kShortToday);
  EXPECT_EQ(b::frozen_slot("INE", "2", "1", true), S::kLongToday);
  EXPECT_EQ(b::frozen_slot("SHFE", "4", "1", true), S::kLongHis);
  EXPECT_EQ(b::frozen_slot("SHFE", "1", "0", false), S::kLongHis);
  EXPECT_EQ(b::frozen_slot("DCE", "4", "1", true), S::kLongToday);  // no split elsewhere
  EXPECT_EQ(b::frozen_slot("DCE", "1", "1", false), S::kShortToday);
  EXPECT_EQ(b::frozen_slot("DCE", "1", "2", true), S::kNone);   // no direction
  EXPECT_EQ(b::frozen_slot("SHFE", "7", "0", true), S::kNone);  // neither flag
}
