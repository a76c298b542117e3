// The close rules over hand-worked books.
#include "booking/lots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>

#include "booking/trade_account.h"

namespace vantrel::booking {
namespace {

Num I(long long v) { return Num::I(v); }
Num F(double v) { return Num::F(v); }

// Equal value and equal type (int versus float).
void expect_num(Num got, Num want, const char* what) {
  EXPECT_EQ(got.is_int, want.is_int) << what;
  EXPECT_DOUBLE_EQ(got.d(), want.d()) << what;
}

Lot make_lot(const std::string& iid, const std::string& dir, const std::string& date,
             const std::string& tid, const std::string& type, long long volume, long long tfv,
             double open, double margin, double exch = 0.0, long long vm = 10) {
  Lot l;
  l.InstrumentID = iid;
  l.Direction = dir;
  l.OpenDate = date;
  l.TradeID = tid;
  l.TradeType = type;
  l.Volume = I(volume);
  l.TimeFirstVolume = I(tfv);
  l.OpenPrice = F(open);
  l.LastSettlementPrice = F(open);
  l.SettlementPrice = F(open);
  l.Margin = F(margin);
  l.ExchMargin = F(exch);
  l.VolumeMultiple = I(vm);
  return l;
}

LegRecord make_leg(const std::string& cid, long long leg, const std::string& iid,
                   const std::string& dir, const std::string& date, const std::string& tid,
                   long long amt, double margin, const std::string& comb = "SPD A&B") {
  LegRecord r;
  r.ComTradeID = cid;
  r.LegID = leg;
  r.LegID_text = std::to_string(leg);
  r.InstrumentID = iid;
  r.Direction = dir;
  r.OpenDate = date;
  r.TradeID = tid;
  r.TotalAmt = I(amt);
  r.Margin = F(margin);
  r.ExchMargin = F(margin);
  r.CombInstrumentID = comb;
  return r;
}

// Books in maps, in insertion order for the leg records.
class MapBooks : public Books {
 public:
  std::map<std::string, std::unique_ptr<Lot>> lots;
  std::vector<std::unique_ptr<LegRecord>> legs;
  std::vector<std::string> touched_ids;
  std::map<std::string, Ratios> rates;

  Lot* put(const Lot& l) {
    auto& p = lots[l.key_with(l.TradeType == "4" ? "4" : "0")];
    p = std::make_unique<Lot>(l);
    return p.get();
  }
  LegRecord* put(const LegRecord& r) {
    legs.push_back(std::make_unique<LegRecord>(r));
    return legs.back().get();
  }
  Lot* lot(const std::string& key) override {
    auto it = lots.find(key);
    return it == lots.end() ? nullptr : it->second.get();
  }
  Lot* add_lot(const std::string& key, const Lot& copy) override {
    auto& p = lots[key];
    p = std::make_unique<Lot>(copy);
    return p.get();
  }
  std::vector<LegRecord*> legs_of(const std::string& cid, long long leg) override {
    std::vector<LegRecord*> out;
    for (auto& r : legs)
      if (r->ComTradeID == cid && r->LegID == leg && !r->TotalAmt.zero()) out.push_back(r.get());
    return out;
  }
  Ratios ratios(const LegRecord& q) override { return rates.at(q.InstrumentID); }
  void touched(const std::string& id) override { touched_ids.push_back(id); }
};

const std::string kToday = "20250107";
const Policy kLive = Policy::live();

TEST(Num, KeepsTheHostTypesAndSigns) {
  expect_num(I(0) + I(0), I(0), "int + int");
  expect_num(I(0) + F(0.0), F(0.0), "int + float");
  expect_num(I(3) / I(2), F(1.5), "true division");
  Num neg_zero = F(-5.0) / I(5) * I(0);
  EXPECT_TRUE(std::signbit(neg_zero.d()));
  expect_num(min_of(I(2), I(2)), I(2), "tie");
  EXPECT_THROW(I(1) / I(0), std::domain_error);
  EXPECT_FALSE(F(NAN) <= F(1.0));
}

struct OffsetCase {
  bool shfe;
  const char* flag;
  bool today;
  bool admitted;
};
class OffsetTable : public ::testing::TestWithParam<OffsetCase> {};
TEST_P(OffsetTable, AdmitsByTheTradingDay) {
  const OffsetCase& c = GetParam();
  EXPECT_EQ(offset_admits(c.shfe, c.flag, c.today ? kToday : "20250106", kToday), c.admitted);
}
INSTANTIATE_TEST_SUITE_P(
    ShfeIne, OffsetTable,
    ::testing::Values(OffsetCase{true, "3", true, true}, OffsetCase{true, "3", false, false},
                      OffsetCase{true, "1", true, false}, OffsetCase{true, "1", false, true},
                      OffsetCase{true, "4", true, false}, OffsetCase{true, "4", false, true},
                      OffsetCase{true, "5", true, true}, OffsetCase{true, "6", false, true},
                      OffsetCase{true, "2", true, false}, OffsetCase{true, "2", false, false},
                      OffsetCase{false, "3", false, true}, OffsetCase{false, "2", true, true}),
    [](const auto& info) {
      const OffsetCase& c = info.param;
      return std::string(c.shfe ? "shfe_" : "other_") + c.flag + (c.today ? "_today" : "_older");
    });

// SHFE: a long lot of 5 at 100, margins 1000/800, position profit 50, closed by 2 at 110.
struct ShfeCase {
  const char* name;
  const char* dir;
  bool today;
  double cpd, cpt;
};
class ShfeClose : public ::testing::TestWithParam<ShfeCase> {};
TEST_P(ShfeClose, KeepsThreeFifthsAndBooksTwo) {
  const ShfeCase& c = GetParam();
  Lot l = make_lot("rb2505", c.dir, c.today ? kToday : "20250106", "1", "0", 5, 0, 100.0, 1000.0,
                   800.0);
  l.LastSettlementPrice = F(104.0);
  l.PositionProfitByDate = F(50.0);
  l.PositionProfitByTrade = F(50.0);
  l.CloseProfitByDate = I(0);
  l.CloseProfitByTrade = I(0);
  Num left = lot_pass({&l}, I(2), LotRun{false, true, true}, CloseAt{F(110.0), kToday}, kLive);
  expect_num(left, I(0), "need");
  expect_num(l.Volume, I(3), "Volume");
  expect_num(l.Margin, F(600.0), "Margin");
  expect_num(l.ExchMargin, F(480.0), "ExchMargin");
  expect_num(l.PositionProfitByDate, F(30.0), "PositionProfitByDate");
  expect_num(l.SettlementPrice, F(110.0), "SettlementPrice");
  expect_num(l.CloseProfitByDate, F(c.cpd), "CloseProfitByDate");
  expect_num(l.CloseProfitByTrade, F(c.cpt), "CloseProfitByTrade");
  EXPECT_EQ(l.TimeFirstVolume.i, 0);
}
INSTANTIATE_TEST_SUITE_P(Examples, ShfeClose,
                         ::testing::Values(ShfeCase{"long_today", "0", true, 200.0, 200.0},
                                           ShfeCase{"long_yesterday", "0", false, 120.0, 200.0},
                                           ShfeCase{"short_today", "1", true, -200.0, -200.0},
                                           ShfeCase{"short_yesterday", "1", false, -120.0, -200.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LotPass, OldestFirstAndTheRestDropped) {
  Lot a = make_lot("IF", "0", "20250106", "2", "0", 3, 0, 100.0, 300.0);
  Lot b = make_lot("IF", "0", kToday, "1", "0", 4, 0, 100.0, 400.0);
  std::vector<Lot*> lots{&b, &a};
  order_lots(lots);
  ASSERT_EQ(lots[0], &a);
  Num left = lot_pass(lots, I(5), LotRun{}, CloseAt{F(103.0), kToday}, kLive);
  expect_num(left, I(0), "need");
  expect_num(a.Volume, I(0), "first Volume");
  expect_num(a.Margin, F(0.0), "first Margin");
  expect_num(b.Volume, I(2), "second Volume");
  expect_num(b.Margin, F(200.0), "second Margin");
  expect_num(b.CloseProfitByTrade, F(60.0), "second profit for 2");

  Lot c = make_lot("IF", "1", kToday, "3", "0", 3, 0, 100.0, 300.0);
  expect_num(lot_pass({&c}, I(5), LotRun{}, CloseAt{F(103.0), kToday}, kLive), I(2), "dropped");
}

TEST(LotPass, OptionLotsKeepTheirProfits) {
  Lot o = make_lot("m2505-C-3000", "0", kToday, "1", "0", 2, 0, 50.0, 0.0);
  o.is_option = true;
  o.PositionProfitByDate = F(10.0);
  lot_pass({&o}, I(1), LotRun{}, CloseAt{F(60.0), kToday}, kLive);
  expect_num(o.Volume, I(1), "Volume");
  expect_num(o.PositionProfitByDate, F(10.0), "position profit stays");
  expect_num(o.CloseProfitByDate, I(0), "no close profit");
  expect_num(o.SettlementPrice, F(60.0), "SettlementPrice");
}

TEST(LotPass, IdsCompareAsNumbersWithoutBlanks) {
  Lot a = make_lot("x", "0", kToday, "100", "0", 1, 0, 1.0, 0.0);
  Lot b = make_lot("x", "0", kToday, "  99", "0", 1, 0, 1.0, 0.0);
  Lot c = make_lot("x", "0", "2025 0106", "500", "0", 1, 0, 1.0, 0.0);
  std::vector<Lot*> lots{&a, &b, &c};
  order_lots(lots);
  EXPECT_EQ(lots[0], &c);
  EXPECT_EQ(lots[1], &b);
  EXPECT_EQ(lots[2], &a);
  Lot bad = make_lot("x", "0", "2025-01-06", "1", "0", 1, 0, 1.0, 0.0);
  std::vector<Lot*> broken{&a, &bad};
  EXPECT_THROW(order_lots(broken), std::invalid_argument);
}

// DCE single lot 4/4 with margin 800 closed by 1: the first pass counts TimeFirstVolume down and
// nothing else, the second takes the Volume, scales margin and position profit once and books the
// close profit.
TEST(DceClose, FourByFourClosedByOne) {
  Lot l = make_lot("m2505", "0", kToday, "1", "0", 4, 4, 3000.0, 800.0, 600.0);
  l.PositionProfitByDate = F(40.0);
  CloseAt at{F(3010.0), kToday};
  lot_pass({&l}, I(1), first_run(true), at, kLive);
  expect_num(l.TimeFirstVolume, I(3), "TimeFirstVolume");
  expect_num(l.Volume, I(4), "Volume after the first pass");
  expect_num(l.Margin, F(800.0), "Margin after the first pass");
  expect_num(l.PositionProfitByDate, F(40.0), "position profit after the first pass");
  expect_num(l.CloseProfitByDate, I(0), "no close profit after the first pass");
  lot_pass({&l}, I(1), single_run(), at, kLive);
  expect_num(l.Volume, I(3), "Volume");
  expect_num(l.Margin, F(600.0), "Margin");
  expect_num(l.ExchMargin, F(450.0), "ExchMargin");
  expect_num(l.PositionProfitByDate, F(30.0), "position profit x 3/4");
  expect_num(l.CloseProfitByDate, F(100.0), "close profit for 1");
}

// DCE closes whose first-open-first-close count (TimeFirstVolume) and volume fall on the same or on
// different lots: the close profit and the position profit go with the volume taken, once. All
// lots are long, opened today (multiplier 10), closed at 103, each at its own price: "other"
// (trade 3, lot of another combination's record) at 101, "single" (trade 5) at 100, "bound"
// (trade 7, lot of this leg's record) at 102, so a closed lot books 20, 30 and 10. Each lot
// carries 10 of position profit per lot held.
struct DceCloseCase {
  const char* name;
  long long other_v, other_tfv, single_v, single_tfv, bound_v, bound_tfv;  // 0 and 0: none
  long long close;                                                         // the trade's volume
  double other_cp, single_cp, bound_cp;              // close profit booked on each lot
  long long other_left, single_left, bound_left;     // Volume afterwards
};

class DceProfitFollowsVolume : public ::testing::TestWithParam<DceCloseCase> {};

TEST_P(DceProfitFollowsVolume, OnTheLotsWhoseVolumeIsTaken) {
  const DceCloseCase& c = GetParam();
  MapBooks books;
  auto put = [&](long long v, long long tfv, const char* tid, const char* type, double open) {
    if (!(v + tfv)) return static_cast<Lot*>(nullptr);
    Lot* l = books.put(make_lot("A", "0", kToday, tid, type, v, tfv, open, 0.0));
    l->PositionProfitByDate = F(10.0 * static_cast<double>(v));
    return l;
  };
  Lot* other = put(c.other_v, c.other_tfv, "3", "4", 101.0);
  Lot* single = put(c.single_v, c.single_tfv, "5", "0", 100.0);
  Lot* bound = put(c.bound_v, c.bound_tfv, "7", "4", 102.0);
  std::vector<LegRecord*> records;  // leg order: the older trade first
  if (other) records.push_back(books.put(make_leg("2", 0, "A", "0", kToday, "3", c.other_v, 500.0)));
  if (bound) records.push_back(books.put(make_leg("1", 0, "A", "0", kToday, "7", c.bound_v, 500.0)));
  std::vector<Lot*> all, singles;
  for (Lot* l : {other, single, bound})  // oldest trade id first, as order_lots gives them
    if (l) all.push_back(l);
  if (single) singles.push_back(single);
  long long counted = 0;
  for (Lot* l : all) counted += l->TimeFirstVolume.i;
  const CloseAt at{F(103.0), kToday};
  lot_pass(all, I(c.close), first_run(true), at, kLive);
  Num left = lot_pass(singles, I(c.close), single_run(), at, kLive);
  std::vector<std::pair<std::string, long long>> met;
  if (I(0) < left) left = take_from_legs(records, left, at, true, books, met, kLive);
  expect_num(left, I(0), "all of the trade taken");

  double total = 0.0;
  long long still_counted = 0;
  for (auto [lot, cp, v] : {std::tuple{other, c.other_cp, c.other_left},
                            std::tuple{single, c.single_cp, c.single_left},
                            std::tuple{bound, c.bound_cp, c.bound_left}}) {
    if (!lot) continue;
    const std::string key = lot->key_with(lot->TradeType.c_str());
    EXPECT_DOUBLE_EQ(lot->CloseProfitByDate.d(), cp) << key;
    EXPECT_EQ(lot->Volume.d(), static_cast<double>(v)) << key;
    // the position profit of the volume still held stays, until the next price mark
    EXPECT_DOUBLE_EQ(lot->PositionProfitByDate.d(), 10.0 * static_cast<double>(v)) << key;
    total += lot->CloseProfitByDate.d();
    still_counted += lot->TimeFirstVolume.i;
  }
  EXPECT_DOUBLE_EQ(total, c.other_cp + c.single_cp + c.bound_cp);
  EXPECT_EQ(still_counted, std::max(counted - c.close, 0LL));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DceProfitFollowsVolume,
    ::testing::Values(
        // the lot counted is the one whose volume goes (opened by a combination order)
        DceCloseCase{"SameLot", 0, 0, 0, 0, 2, 2, 1, 0.0, 0.0, 10.0, 0, 0, 1},
        // after a combine the single lot keeps the count, its volume went to the bound lot
        DceCloseCase{"AfterCombine", 0, 0, 0, 1, 1, 0, 1, 0.0, 0.0, 10.0, 0, 0, 0},
        // an older bound lot is counted, the single lot's volume goes: the bound lot keeps its
        // position profit and books nothing
        DceCloseCase{"OlderLotCounted", 1, 1, 1, 1, 0, 0, 1, 0.0, 30.0, 0.0, 1, 0, 0},
        // a single lot and a bound lot, closed by 2
        DceCloseCase{"SingleThenLeg", 0, 0, 1, 1, 1, 1, 2, 0.0, 30.0, 10.0, 0, 0, 0},
        // two combinations share the leg: the older one's record goes first
        DceCloseCase{"SharedLeg", 1, 1, 0, 0, 1, 1, 1, 20.0, 0.0, 0.0, 0, 0, 1},
        // a single lot without a count (made by a split or break-up) still books its close
        DceCloseCase{"UncountedSingle", 0, 0, 1, 0, 1, 1, 1, 0.0, 30.0, 0.0, 0, 0, 1},
        // nothing counted at all (a broker's bound lot carries no count)
        DceCloseCase{"NothingCounted", 0, 0, 0, 0, 2, 0, 2, 0.0, 0.0, 20.0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// CZCE, trade volume 3 against a single lot of 1 and one combination of 5 per leg (A traded, B the
// other leg, no "0" lot of B yet).
struct CzceBreakUp {
  bool czce;
  bool existing0;
};
class SingleCloseBreakUp : public ::testing::TestWithParam<CzceBreakUp> {};
TEST_P(SingleCloseBreakUp, OtherLegMovesToItsSingleLot) {
  const CzceBreakUp c = GetParam();
  MapBooks books;
  books.rates["B"] = Ratios{F(0.1), F(2.0), F(0.08)};
  Lot* single = books.put(make_lot("A", "0", "20250106", "1", "0", 1, 0, 100.0, 100.0));
  Lot* a4 = books.put(make_lot("A", "0", "20250106", "2", "4", 5, c.czce ? 0 : 5, 100.0, 0.0));
  Lot* b4 =
      books.put(make_lot("B", "1", "20250106", "3", "4", 5, c.czce ? 0 : 5, 200.0, 0.0, 0.0, 5));
  for (Lot* l : {a4, b4}) {
    l->PositionProfitByDate = F(50.0);
    l->PositionProfitByTrade = F(50.0);
    l->CloseProfitByDate = F(10.0);
    l->CloseProfitByTrade = F(10.0);
  }
  Lot* b0 = nullptr;
  if (c.existing0) {
    b0 = books.put(make_lot("B", "1", "20250106", "3", "0", 1, 0, 200.0, 100.0, 80.0, 5));
    b0->CloseProfitByDate = F(7.0);
  }
  LegRecord* la = books.put(make_leg("9", 0, "A", "0", "20250106", "2", 5, 1000.0));
  LegRecord* lb = books.put(make_leg("9", 1, "B", "1", "20250106", "3", 5, 0.0));
  CloseAt at{F(104.0), kToday};
  Num left = lot_pass({single}, I(3), single_run(), at, kLive);
  expect_num(left, I(2), "left after the single lot");
  // 1 x (104 - 100) x 10, with or without a first-open-first-close count
  expect_num(single->CloseProfitByDate, F(40.0), "single lot's close profit");
  std::vector<std::pair<std::string, long long>> met;
  take_from_legs({la}, left, at, false, books, met, kLive);
  break_up_other_legs(met, left, c.czce, books, kLive);

  expect_num(single->Volume, I(0), "single lot");
  expect_num(la->TotalAmt, I(3), "A TotalAmt");
  expect_num(la->Margin, F(600.0), "A margin x 3/5");
  expect_num(a4->Volume, I(3), "A 4-lot Volume");
  expect_num(a4->PositionProfitByDate, F(30.0), "A position profit x 3/5");
  // long lot of yesterday, LastSettlementPrice 100: 2 x (104 - 100) x 10 on top of 10
  expect_num(a4->CloseProfitByDate, F(90.0), "A close profit for 2");
  expect_num(lb->TotalAmt, I(3), "B TotalAmt");
  expect_num(b4->Volume, I(3), "B 4-lot Volume");
  expect_num(b4->PositionProfitByDate, F(30.0), "B 4-lot keeps 3/5");
  Lot* b0_now = books.lot(
      "B202501061"
      "3"
      "0");
  ASSERT_NE(b0_now, nullptr);
  // B's own multiplier (5): (200 x 5 x 0.1 + 2) x 2 = 204; 200 x 5 x 0.08 x 2 = 160
  if (!c.existing0) {
    expect_num(b0_now->Volume, I(2), "B 0-lot Volume");
    expect_num(b0_now->TimeFirstVolume, I(0), "B 0-lot TimeFirstVolume");
    EXPECT_EQ(b0_now->TradeType, "0");
    expect_num(b0_now->Margin, F(204.0), "B 0-lot Margin");
    expect_num(b0_now->ExchMargin, F(160.0), "B 0-lot ExchMargin");
    expect_num(b0_now->PositionProfitByDate, c.czce ? F(20.0) : F(0.0), "moved profit");
    expect_num(b0_now->CloseProfitByDate, c.czce ? F(4.0) : F(0.0), "moved close profit");
  } else {
    expect_num(b0_now->Volume, I(3), "B 0-lot grows to 3");
    expect_num(b0_now->Margin, F(304.0), "B 0-lot margin + 204");
    expect_num(b0_now->CloseProfitByDate, c.czce ? F(11.0) : F(7.0), "existing profit");
  }
  EXPECT_EQ(books.touched_ids, (std::vector<std::string>{"SPD A&B", "B"}));
}
INSTANTIATE_TEST_SUITE_P(Exchanges, SingleCloseBreakUp,
                         ::testing::Values(CzceBreakUp{true, false}, CzceBreakUp{false, false},
                                           CzceBreakUp{true, true}, CzceBreakUp{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.czce ? "czce" : "dce") +
                                  (info.param.existing0 ? "_existing_single" : "_new_single");
                         });

// Both combined lots emptied by a newer answer while their rows still say 5: the rows are the
// close's to take and break up, with no profit to share out of a lot that holds nothing.
TEST(SingleCloseBreakUp, EmptiedCombinedLotsShareNoProfit) {
  for (bool czce : {true, false}) {
    MapBooks books;
    books.rates["B"] = Ratios{F(0.1), F(2.0), F(0.08)};
    Lot* a4 = books.put(make_lot("A", "0", "20250106", "2", "4", 0, 0, 100.0, 0.0));
    Lot* b4 = books.put(make_lot("B", "1", "20250106", "3", "4", 0, 0, 200.0, 0.0, 0.0, 5));
    for (Lot* l : {a4, b4}) l->PositionProfitByDate = F(50.0);
    LegRecord* la = books.put(make_leg("9", 0, "A", "0", "20250106", "2", 5, 1000.0));
    LegRecord* lb = books.put(make_leg("9", 1, "B", "1", "20250106", "3", 5, 0.0));
    std::vector<std::pair<std::string, long long>> met;
    CloseAt at{F(104.0), kToday};
    Num left = I(2);
    ASSERT_NO_THROW(take_from_legs({la}, left, at, false, books, met, kLive));
    ASSERT_NO_THROW(break_up_other_legs(met, left, czce, books, kLive));
    expect_num(la->TotalAmt, I(3), "A TotalAmt");
    expect_num(lb->TotalAmt, I(3), "B TotalAmt");
    Lot* b0 = books.lot("B20250106130");
    ASSERT_NE(b0, nullptr);
    expect_num(b0->Volume, I(2), "B 0-lot Volume");
    expect_num(b0->PositionProfitByDate, F(0.0), "no profit moved");
  }
}

// DCE rebalance: a budget of 3 over a later record of 2 and an earlier one of 5.
TEST(Rebalance, LongerLegGivesUpItsExcessOldestFirst) {
  MapBooks books;
  books.rates["B"] = Ratios{F(0.1), F(2.0), F(0.08)};
  books.put(make_leg("4", 0, "A", "0", "20250103", "1", 4, 400.0));
  LegRecord* later = books.put(make_leg("4", 1, "B", "0", "20250106", "5", 2, 200.0));
  LegRecord* earlier = books.put(make_leg("4", 1, "B", "0", "20250102", "6", 5, 500.0));
  books.put(make_lot("B", "0", "20250106", "5", "4", 2, 2, 3000.0, 0.0));
  Lot* e4 = books.put(make_lot("B", "0", "20250102", "6", "4", 5, 5, 3000.0, 0.0));
  rebalance({"4"}, false, books, kLive);
  expect_num(earlier->TotalAmt, I(2), "earlier gives 3");
  expect_num(earlier->Margin, F(200.0), "margin x 2/5");
  expect_num(later->TotalAmt, I(2), "later untouched");
  expect_num(e4->Volume, I(2), "4-lot");
  Lot* e0 = books.lot(
      "B202501020"
      "6"
      "0");
  ASSERT_NE(e0, nullptr);
  // (3000 x 10 x 0.1 + 2) x 3 and 3000 x 10 x 0.08 x 3
  expect_num(e0->Margin, F(9006.0), "Margin");
  expect_num(e0->ExchMargin, F(7200.0), "ExchMargin");
  expect_num(e0->PositionProfitByDate, F(0.0), "DCE: no profit moves");
  // balanced combinations stay as they are
  rebalance({"4"}, false, books, kLive);
  expect_num(earlier->TotalAmt, I(2), "already balanced");
}

// CZCE spread close of 2 against a combination of 5 per leg, no single lots: leg 1 takes 2 from its
// record, the break-up moves 2 of leg 2 into a single lot, and leg 2 then closes that lot.
TEST(CzceSpreadClose, EndsAtThreeAndThree) {
  MapBooks books;
  books.rates["B"] = Ratios{F(0.0), F(0.0), F(0.07)};
  Lot* a4 = books.put(make_lot("A", "0", "20250106", "1", "4", 5, 0, 100.0, 0.0));
  Lot* b4 = books.put(make_lot("B", "1", "20250106", "2", "4", 5, 0, 90.0, 0.0));
  b4->PositionProfitByDate = F(25.0);
  LegRecord* la = books.put(make_leg("3", 0, "A", "0", "20250106", "1", 5, 700.0));
  LegRecord* lb = books.put(make_leg("3", 1, "B", "1", "20250106", "2", 5, 0.0));
  CloseAt at1{F(101.0), kToday}, at2{F(92.0), kToday};
  Num v1 = lot_pass({}, I(2), LotRun{false, true, true}, at1, kLive);
  std::vector<std::pair<std::string, long long>> met;
  take_from_legs({la}, v1, at1, true, books, met, kLive);
  rebalance({"3"}, true, books, kLive);
  Lot* b0 = books.lot(
      "B202501061"
      "2"
      "0");
  ASSERT_NE(b0, nullptr);
  expect_num(b0->Volume, I(2), "broken out");
  expect_num(b0->PositionProfitByDate, F(10.0), "2/5 of 25");
  expect_num(b0->ExchMargin, F(126.0), "90 x 10 x 0.07 x 2");
  Num v2 = lot_pass({b0}, I(2), LotRun{false, true, true}, at2, kLive);
  expect_num(v2, I(0), "leg 2 closed on the single lot");
  expect_num(b0->Volume, I(0), "single lot closed");
  // short, yesterday, LastSettlementPrice 90: 2 x (90 - 92) x 10
  expect_num(b0->CloseProfitByDate, F(-40.0), "close profit");
  expect_num(la->TotalAmt, I(3), "leg 1");
  expect_num(lb->TotalAmt, I(3), "leg 2");
  expect_num(a4->Volume, I(3), "A 4-lot");
  expect_num(a4->Margin, F(0.0), "A 4-lot margin dropped");
  expect_num(b4->Volume, I(3), "B 4-lot");
}

TEST(Priority, DceOrdersByCombinationType) {
  EXPECT_EQ(combination_priority("BFO", "DCE"), -10);
  EXPECT_EQ(combination_priority("SP", "GFEX"), -2);
  EXPECT_EQ(combination_priority("SP", "CZCE"), 100);
  EXPECT_EQ(combination_priority("XYZ", "DCE"), 100);
  std::string t, l1, l2;
  split_combination("SP m2505&m2509", t, l1, l2);
  EXPECT_EQ(t + "|" + l1 + "|" + l2, "SP|m2505|m2509");
  EXPECT_THROW(split_combination("SP m2505", t, l1, l2), std::invalid_argument);
}

TEST(Account, BalanceAvailableAndRatios) {
  AccountTotals t;
  AccountLot fut;
  fut.Volume = I(0);
  fut.CloseProfitByDate = F(200.0);
  fut.PositionProfitByDate = F(99.0);
  add_to_totals(t, fut);
  expect_num(t.close_profit, F(200.0), "closed lot's close profit");
  expect_num(t.position_profit, F(0.0), "closed lot adds no position profit");
  AccountLot opt;
  opt.is_option = true;
  opt.is_long = false;
  opt.Volume = I(1);
  opt.VolumeMultiple = I(10);
  opt.OpenPrice = F(40.0);
  opt.SettlementPrice = F(45.0);
  opt.quoted = true;
  opt.LastPrice = F(50.0);
  opt.LowerLimitPrice = F(1.0);
  opt.UpperLimitPrice = F(100.0);
  add_to_totals(t, opt);
  expect_num(t.option_value, F(-500.0), "short option value");
  expect_num(t.float_profit, F(-100.0), "short option float profit");
  opt.LastPrice = F(NAN);
  AccountTotals t2;
  add_to_totals(t2, opt);
  expect_num(t2.option_value, F(-450.0), "NaN price: settlement price");

  for (double pp : {-500.0, 500.0}) {
    AccountTotals tt;
    tt.position_profit = F(pp);
    AccountFigures a;
    a.static_balance = F(10000.0);
    a.CashIn = I(0);
    a.Commission = F(10.0);
    a.CurrMargin = F(1000.0);
    a.FrozenMargin = a.FrozenCommission = a.FrozenCash = a.DeliveryMargin = F(0.0);
    derive_account(a, tt);
    expect_num(a.Balance, F(9990.0 + pp), "Balance");
    expect_num(a.Available, F(9990.0 + pp - (pp > 0 ? pp : 0) - 1000.0), "Available");
  }
  AccountFigures z;
  z.static_balance = F(0.0);
  z.CurrMargin = F(5.0);
  derive_account(z, AccountTotals{});
  expect_num(z.risk_ratio, F(0.0), "zero balance");
  expect_num(z.market_risk_ratio, F(0.0), "zero market balance");
}

}  // namespace
}  // namespace vantrel::booking

namespace vantrel::booking {
namespace {

// The back-test divides by the lot as it was before the trade, leaves SettlementPrice alone and
// books option lots like futures.
TEST(Policy, CopyThenWrite) {
  Lot before = make_lot("o", "0", kToday, "1", "0", 4, 0, 10.0, 400.0);
  Lot now = before;
  now.Margin = F(999.0);  // changed by an earlier step of the same trade
  now.is_option = true;
  now.before = &before;
  Policy p;
  p.divide_by_before = true;
  p.mark_settlement = false;
  p.option_exempt = false;
  lot_pass({&now}, I(1), LotRun{}, CloseAt{F(12.0), kToday}, p);
  expect_num(now.Margin, F(300.0), "400 / 4 x 3 from the copy");
  expect_num(now.SettlementPrice, F(10.0), "not marked");
  expect_num(now.CloseProfitByDate, F(20.0), "1 x 2 x 10, option booked");
}

}  // namespace
}  // namespace vantrel::booking
