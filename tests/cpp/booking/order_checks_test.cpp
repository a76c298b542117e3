#include "booking/order_checks.h"
#include "booking/comb_position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace b = vantrel::booking;

TEST(AvailableFunds, PositiveProfitLowersNegativeDoesNotRaise) {
  b::AccountFunds a{100000.0, 500.0, 20000.0, 1000.0, 10.0, 5.0, 0.0};
  // 100000 − 500 − 20000 − max(2000, 1000) − max(0, 10) − 5 − 0
  EXPECT_EQ(b::available_funds(a, 2000.0, 0.0), 77485.0);
  a.position_profit = -700.0;
  EXPECT_EQ(b::available_funds(a, 0.0, 0.0), 78985.0);
}

TEST(Closable, ExchangeTable) {
  b::HeldVolumes h;
  h.pos_long = 5, h.long_today = 2, h.long_his = 3;
  h.pos_short = 4, h.short_today = 1, h.short_his = 3;
  h.short_frozen_today = 1;
  struct Case {
    const char* exch;
    bool buy;
    const char* offset;
    long long volume;
    std::string text;
  } cases[] = {
      {"SHFE", true, "CloseToday", 0, "空头平今仓数量超过可用今持仓量,可用:"},
      {"INE", true, "Close", 3, "空头平昨仓数量超过可用昨持仓量,可用:"},
      {"SHFE", false, "CloseToday", 2, "多头平今仓数量超过可用今持仓量,可用:"},
      {"SHFE", false, "Close", 3, "多头平昨仓数量超过可用昨持仓量,可用:"},
      {"DCE", true, "CloseToday", 3, "空头平仓数量超过可用持仓量,可用:"},
      {"CZCE", false, "Close", 5, "多头平仓数量超过可用持仓量,可用:"},
  };
  for (const Case& c : cases) {
    auto r = b::closable(c.exch, c.buy, c.offset, h);
    ASSERT_TRUE(r) << c.exch << c.offset;
    EXPECT_EQ(r->volume, c.volume) << c.exch << c.offset;
    EXPECT_EQ(std::string(r->text), c.text);
  }
  EXPECT_FALSE(b::closable("SHFE", true, "Open", h));
}

TEST(Closable, ACloseFitsWhatTheSideHolds) {
  struct Case {
    long long volume, room;
    bool fits;
  } cases[] = {
      {1, 1, true},   {3, 5, true},  {5, 5, true},
      {6, 5, false},  {1, 0, false}, {0, 0, false},  // a close of nothing fits nothing
      {-1, 5, false}, {1, -2, false},                // frozen beyond what is held
  };
  for (const Case& c : cases)
    EXPECT_EQ(b::close_fits(c.volume, b::Closable{c.room, ""}), c.fits)
        << c.volume << " in " << c.room;
}

TEST(BookSide, OpensAverageAndClosesRelease) {
  b::BookedSide s;
  b::book_open(s, 2, 110.0);
  EXPECT_EQ(s.open_price, 110.0);
  b::book_open(s, 2, 100.0);
  EXPECT_EQ(s.open_price, 105.0);
  EXPECT_EQ(s.pos, 4);
  EXPECT_EQ(s.today, 4);
  // Marked: the profits are the marked contracts', none of them fresh any more.
  s.margin = 400.0, s.position_profit = 40.0, s.float_profit = 80.0;
  s.fresh.clear();
  b::roll_over(s);
  EXPECT_EQ(s.his, 4);
  b::Released r = b::book_close(s, true, 1, 115.0, 10, false);
  EXPECT_EQ(r.margin, 100.0);
  EXPECT_EQ(r.position_profit, 10.0);
  EXPECT_EQ(r.float_profit, 20.0);
  EXPECT_EQ(r.gain, 100.0);  // 1 × (115 − 105) × 10
  EXPECT_TRUE(r.win);
  EXPECT_EQ(s.his, 3);
  r = b::book_close(s, true, 3, 105.0, 10, false);
  EXPECT_EQ(r.gain, 0.0);
  EXPECT_FALSE(r.win);  // a close at the open price counts as a loss
  EXPECT_TRUE(r.emptied);
  EXPECT_EQ(s.open_price, 0.0);
  EXPECT_EQ(s.margin, 0.0);
}

TEST(BookSide, CloseTodayTakesTodaysFirst) {
  b::BookedSide s;
  b::book_open(s, 3, 100.0);
  b::roll_over(s);
  b::book_open(s, 2, 100.0);
  b::book_close(s, false, 3, 90.0, 10, true);
  EXPECT_EQ(s.today, 0);
  EXPECT_EQ(s.his, 2);
}

// What a close does to the balance (its gain less the profits it takes away), with contracts
// filled since the last mark valued at their fill prices and the marked ones at the mark; the
// oldest contracts a close may take go first.
TEST(BookSide, AClosedContractTakesItsOwnValue) {
  struct Fill {
    long long volume;
    double price;
  };
  struct Case {
    const char* name;
    bool is_long;
    std::vector<Fill> marked;  // filled, then marked at `mark`
    double mark;
    std::vector<Fill> fresh;  // filled after the mark
    std::vector<Fill> today;  // when not empty: a new trading day, then these fills
    long long close;
    double at;
    bool today_first;
    double change;  // of the balance: the closed contracts at `at` against their own values
    std::vector<long long> fresh_left;
  } cases[] = {
      // Oldest first: the 105 lot. (104 − 105) × 10.
      {"three fresh, one closed", true, {}, 0, {{1, 105}, {1, 107}, {1, 110}}, {}, 1, 104, true,
       -10.0, {1, 1}},
      // One of a fill of three: (104 − 105) × 10; two of it stay.
      {"partial close of a fill", true, {}, 0, {{3, 105}, {1, 108}}, {}, 1, 104, true, -10.0,
       {2, 1}},
      // The two marked at 105 go before the fresh 109: 2 × (105 − 105) × 10.
      {"marked before fresh", true, {{2, 104}}, 105, {{1, 109}}, {}, 2, 105, true, 0.0, {1}},
      // One marked at 105 and then a fresh 109: (103 − 105) × 10 + (103 − 109) × 10.
      {"through the marked into the fresh", true, {{1, 104}}, 105, {{2, 109}}, {}, 2, 103, true,
       -80.0, {1}},
      // Fresh 100s of the day before and today's fresh 104: close-today takes the 104,
      // (103 − 104) × 10; a close of earlier ones a 100, (103 − 100) × 10.
      {"close today", true, {}, 0, {{2, 100}}, {{1, 104}}, 1, 103, true, -10.0, {2}},
      {"close earlier", true, {}, 0, {{2, 100}}, {{1, 104}}, 1, 103, false, 30.0, {1, 1}},
      // Short: the 105 lot bought back at 106, (105 − 106) × 10.
      {"short", false, {}, 0, {{1, 105}, {1, 102}}, {}, 1, 106, true, -10.0, {1}},
  };
  for (const Case& c : cases) {
    b::BookedSide s;
    for (const Fill& f : c.marked) b::book_open(s, f.volume, f.price);
    if (!c.marked.empty()) {
      // The mark: every contract at the mark price, against the side's prices.
      double n = static_cast<double>(s.pos), sign = c.is_long ? 1.0 : -1.0;
      s.position_profit = (c.mark - s.position_price) * n * 10 * sign;
      s.float_profit = (c.mark - s.open_price) * n * 10 * sign;
      s.fresh.clear();
    }
    for (const Fill& f : c.fresh) b::book_open(s, f.volume, f.price);
    if (!c.today.empty()) b::roll_over(s);
    for (const Fill& f : c.today) b::book_open(s, f.volume, f.price);
    double before = s.position_profit;
    b::Released r = b::book_close(s, c.is_long, c.close, c.at, 10, c.today_first);
    EXPECT_NEAR(r.gain - r.position_profit, c.change, 1e-9) << c.name;
    EXPECT_NEAR(r.gain - r.float_profit, c.change, 1e-9) << c.name;
    EXPECT_NEAR(before - s.position_profit, r.position_profit, 1e-9) << c.name;
    std::vector<long long> left;
    for (const b::FreshLot& f : s.fresh) left.push_back(f.volume);
    EXPECT_EQ(left, c.fresh_left) << c.name;
  }
}

TEST(BookSide, WithoutFreshContractsACloseTakesItsShare) {
  // All marked: one mark price, so each contract holds the same share of the profits.
  b::BookedSide s;
  b::book_open(s, 3, 100.0);
  s.fresh.clear();
  s.position_profit = s.float_profit = 3 * (101.0 - 100.0) * 10;
  b::Released r = b::book_close(s, true, 1, 99.0, 10, true);
  EXPECT_EQ(r.position_profit, 30.0 * (1.0 / 3.0));
  EXPECT_NEAR(r.gain - r.position_profit, (99.0 - 101.0) * 10, 1e-9);
}

TEST(BookSide, AnEmptiedSideForgetsItsFreshContracts) {
  b::BookedSide s;
  b::book_open(s, 2, 100.0);
  b::book_close(s, true, 2, 101.0, 10, true);
  EXPECT_TRUE(s.fresh.empty());
  b::book_open(s, 1, 102.0);
  ASSERT_EQ(s.fresh.size(), 1u);
  EXPECT_EQ(s.fresh[0].price, 102.0);
}

TEST(RoundTo, HalvesOfTheExactValue) {
  EXPECT_EQ(b::round_to(2.675, 2), 2.67);
  EXPECT_EQ(b::round_to(0.125, 2), 0.12);
  EXPECT_EQ(b::round_to(0.12345, 4), 0.1235);  // 0.12345 is stored above the half
}

TEST(PriceDecimals, FromTheShortestText) {
  EXPECT_EQ(b::price_decimals("0.2"), 1);
  EXPECT_EQ(b::price_decimals("0.05"), 2);
  EXPECT_EQ(b::price_decimals("1.0"), 1);
  EXPECT_EQ(b::price_decimals("1e-05"), 0);
  EXPECT_EQ(b::price_decimals("1.5e-05"), 5);
  EXPECT_EQ(b::price_decimals("5"), 0);
}

TEST(PairLegs, BestAndWorstSpread) {
  // a long 3 @100 today, a long 2 @102 earlier; b short 4 @90 earlier.
  std::vector<b::LegLot> a = {{true, true, 3, 100.0}, {true, false, 2, 102.0}};
  std::vector<b::LegLot> bb = {{false, false, 4, 90.0}};
  b::CombSides best = b::pair_legs(a, bb, true);
  EXPECT_EQ(best.lng.pos, 4);
  EXPECT_EQ(best.lng.today, 0);
  EXPECT_EQ(best.lng.open_price, 10.5);
  EXPECT_EQ(best.sht.pos, 0);
  EXPECT_EQ(b::pair_legs(a, bb, false).lng.open_price, 11.0);
}
