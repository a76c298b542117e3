// The account's totals kept per instrument against the walk over every lot.
#include "booking/trade_account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vantrel::booking {
namespace {

// Checks that account totals kept per instrument agree with adding up the whole book. The same
// lots go two ways: one pass adds each lot to a single total in book order, the other groups them
// by instrument id, puts one total per id into the running totals and sums those. Fixed tables pin
// the exact figures, and a random run then changes one instrument at a time and compares both ways
// after each step. A changed instrument has to be recomputed and put again before the sum is read,
// because the running totals do not see the lots themselves.
Num I(long long v) { return Num::I(v); }
Num F(double v) { return Num::F(v); }

struct HeldLot {
  std::string id;
  AccountLot lot;
};

// The two profits are handed in ready made and are not derived from the volume, so a lot of volume
// 0 can carry a profit that the totals must leave out.
AccountLot futures(long long volume, double by_date, double by_trade, double close, double margin) {
  AccountLot l;
  l.Volume = I(volume);
  l.VolumeMultiple = I(10);
  l.PositionProfitByDate = F(by_date);
  l.PositionProfitByTrade = F(by_trade);
  l.CloseProfitByDate = F(close);
  l.Margin = F(margin);
  return l;
}

// The limits 0..1e9 are wide enough for the last prices used here to serve as the mark. The margin
// is 100 for the lot, whatever its volume.
AccountLot option(long long volume, bool is_long, double open, double last) {
  AccountLot l;
  l.is_option = true;
  l.is_long = is_long;
  l.Volume = I(volume);
  l.VolumeMultiple = I(10);
  l.OpenPrice = F(open);
  l.SettlementPrice = F(open);
  l.quoted = true;
  l.LastPrice = F(last);
  l.LowerLimitPrice = F(0.0);
  l.UpperLimitPrice = F(1e9);
  l.Margin = F(100.0);
  return l;
}

// The walk the kept totals replace: every lot in book order.
InstrumentTotals walk(const std::vector<HeldLot>& lots) {
  InstrumentTotals t;
  for (const HeldLot& h : lots) add_lot(t, h.lot);
  return t;
}

// Lots are added within their instrument first and the instruments afterwards. That order differs
// from the walk's, so with arbitrary doubles the two may differ in the last bits.
RunningTotals kept(const std::vector<HeldLot>& lots) {
  std::map<std::string, InstrumentTotals> by;
  for (const HeldLot& h : lots) add_lot(by[h.id], h.lot);
  RunningTotals r;
  for (auto& [id, t] : by) r.put(id, t);
  return r;
}

void expect_near(const InstrumentTotals& got, const InstrumentTotals& want, double tol) {
  EXPECT_NEAR(got.totals.close_profit.d(), want.totals.close_profit.d(), tol);
  EXPECT_NEAR(got.totals.position_profit.d(), want.totals.position_profit.d(), tol);
  EXPECT_NEAR(got.totals.float_profit.d(), want.totals.float_profit.d(), tol);
  EXPECT_NEAR(got.totals.option_value.d(), want.totals.option_value.d(), tol);
  EXPECT_NEAR(got.margin.d(), want.margin.d(), tol);
}

struct KeptCase {
  const char* what;
  std::vector<HeldLot> lots;
  double close, position, float_profit, option_value, margin;
};

class KeptTotals : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptTotals, SumOfInstrumentsIsTheWalk) {
  const KeptCase& c = GetParam();
  InstrumentTotals s = kept(c.lots).sum();
  EXPECT_EQ(s.totals.close_profit.d(), c.close) << c.what;
  EXPECT_EQ(s.totals.position_profit.d(), c.position) << c.what;
  EXPECT_EQ(s.totals.float_profit.d(), c.float_profit) << c.what;
  EXPECT_EQ(s.totals.option_value.d(), c.option_value) << c.what;
  EXPECT_EQ(s.margin.d(), c.margin) << c.what;
  // Every figure stays a float, as the walk gives it, even when the lots hold integers.
  EXPECT_FALSE(s.totals.close_profit.is_int || s.margin.is_int) << c.what;
  // A tolerance of 0.0 works because the table's figures are small whole numbers, whose sums are
  // exact in any order.
  expect_near(s, walk(c.lots), 0.0);
}

// The "ag" lot has no volume left: its close profit counts, 5 - 20 + 0 = -15, but its 99 and its
// margin of 500 do not. The long option is worth 1 * 10 * 50 = 500 and gains (50 - 40) * 10 = 100;
// the two short ones are worth -400 and gain (30 - 20) * 2 * 10 = 200. Options add nothing to the
// position profit, which stays at the futures lot's 7.
INSTANTIATE_TEST_SUITE_P(
    Table, KeptTotals,
    ::testing::Values(
        KeptCase{"no lots", {}, 0.0, 0.0, 0.0, 0.0, 0.0},
        KeptCase{"open and closed futures lots of two instruments",
                 {{"rb", futures(2, 30.0, 40.0, 5.0, 1000.0)},
                  {"ag", futures(0, 99.0, 99.0, -20.0, 500.0)},
                  {"rb", futures(1, -10.0, 5.0, 0.0, 400.0)}},
                 -15.0,
                 20.0,
                 45.0,
                 0.0,
                 1400.0},
        KeptCase{"a long and a short option beside a futures lot",
                 {{"io-c", option(1, true, 40.0, 50.0)},
                  {"io-p", option(2, false, 30.0, 20.0)},
                  {"rb", futures(1, 7.0, 8.0, 1.0, 300.0)}},
                 1.0,
                 7.0,
                 8.0 + 100.0 + 200.0,
                 500.0 - 400.0,
                 500.0}));

TEST(KeptTotals, AnInstrumentReplacedOrDroppedLeavesTheOthers) {
  RunningTotals r = kept({{"rb", futures(1, 10.0, 10.0, 0.0, 100.0)},
                          {"ag", futures(1, 20.0, 20.0, 0.0, 200.0)}});
  InstrumentTotals rb;
  add_lot(rb, futures(3, 30.0, 30.0, 6.0, 300.0));
  // Putting an id again replaces its total instead of adding to it: the position profit becomes 30
  // + 20 = 50, not 60.
  r.put("rb", rb);
  InstrumentTotals s = r.sum();
  EXPECT_EQ(s.totals.position_profit.d(), 50.0);
  EXPECT_EQ(s.margin.d(), 500.0);
  EXPECT_EQ(s.totals.close_profit.d(), 6.0);
  r.drop("ag");
  EXPECT_FALSE(r.has("ag"));
  EXPECT_EQ(r.sum().margin.d(), 300.0);
  r.clear();
  EXPECT_EQ(r.sum().margin.d(), 0.0);
}

// Random books changed one instrument at a time: the kept totals, each instrument recomputed
// when its lots change, stay within a cent of the walk over every lot.
TEST(KeptTotals, RandomChangesStayWithinACentOfTheWalk) {
  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937 rng(20250107);
  std::uniform_real_distribution<double> money(-5000.0, 5000.0), price(1.0, 900.0);
  std::uniform_int_distribution<int> pick(0, 29), volume(0, 9), kind(0, 5);
  std::vector<HeldLot> lots;
  RunningTotals r;
  // The instrument is rebuilt from its lots instead of being adjusted by the difference, so
  // rounding errors do not pile up from step to step.
  auto recompute = [&](const std::string& id) {
    InstrumentTotals t;
    for (const HeldLot& h : lots)
      if (h.id == id) add_lot(t, h.lot);
    r.put(id, t);
  };
  for (int step = 0; step < 3000; ++step) {
    int n = pick(rng);
    std::string id = std::to_string(100 + n);
    // Ids 100 to 119 are futures and 120 to 129 options, so an instrument never mixes the two
    // kinds.
    bool is_option = n >= 20;
    int k = kind(rng);
    // About half the steps add a lot. An empty book must take this branch, since the other one
    // needs a lot to change and takes a remainder by the book's size.
    if (k < 3 || lots.empty()) {
      lots.push_back({id, is_option ? option(volume(rng), k == 0, price(rng), price(rng))
                                    : futures(volume(rng), money(rng), money(rng), money(rng),
                                              std::abs(money(rng)))});
    } else {
      HeldLot& h = lots[static_cast<size_t>(pick(rng)) % lots.size()];
      // The changed lot may belong to another instrument than the one drawn above. Without this
      // line the wrong total would be rebuilt and the changed one would go stale.
      id = h.id;
      h.lot.Volume = I(volume(rng));
      h.lot.PositionProfitByDate = F(money(rng));
      h.lot.CloseProfitByDate = h.lot.CloseProfitByDate + F(money(rng));
      h.lot.LastPrice = F(price(rng));
    }
    recompute(id);
    // Compared after each step, so a failure points at the change that caused it. The cent of
    // tolerance covers the different order of addition.
    expect_near(r.sum(), walk(lots), 0.01);
  }
}

}  // namespace
}  // namespace vantrel::booking
