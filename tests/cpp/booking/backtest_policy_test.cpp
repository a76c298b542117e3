// The back-test's policy of the close rules against the live one, over the same books and fills.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "booking/lots.h"

namespace vantrel::booking {
namespace {

Num I(long long v) { return Num::I(v); }
Num F(double v) { return Num::F(v); }

const std::string kDay = "20250107";

class Books2 : public Books {
 public:
  std::map<std::string, std::unique_ptr<Lot>> lots;
  std::map<std::string, std::unique_ptr<Lot>> before;
  std::vector<std::unique_ptr<LegRecord>> legs;
  std::vector<std::string> touched_ids;

  Lot* put(Lot l, const char* type) {
    std::string key = l.key_with(type);
    before[key] = std::make_unique<Lot>(l);
    lots[key] = std::make_unique<Lot>(l);
    lots[key]->before = before[key].get();
    return lots[key].get();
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
    lots[key] = std::make_unique<Lot>(copy);
    return lots[key].get();
  }
  std::vector<LegRecord*> legs_of(const std::string& cid, long long leg) override {
    std::vector<LegRecord*> out;
    for (auto& r : legs)
      if (r->ComTradeID == cid && r->LegID == leg && !r->TotalAmt.zero()) out.push_back(r.get());
    return out;
  }
  Ratios ratios(const LegRecord&) override { return {F(0.1), I(0), F(0.1)}; }
  void touched(const std::string& id) override { touched_ids.push_back(id); }
};

Lot lot(const std::string& iid, const std::string& dir, const std::string& tid, long long volume,
        long long tfv, double price, double margin, long long vm, bool option = false) {
  Lot l;
  l.InstrumentID = iid;
  l.Direction = dir;
  l.OpenDate = kDay;
  l.TradeID = tid;
  l.TradeType.assign(1, '0');
  l.Volume = I(volume);
  l.TimeFirstVolume = I(tfv);
  l.OpenPrice = l.LastSettlementPrice = l.SettlementPrice = F(price);
  l.Margin = l.ExchMargin = F(margin);
  l.PositionProfitByDate = l.PositionProfitByTrade = F(50.0);
  l.CloseProfitByDate = l.CloseProfitByTrade = I(0);
  l.VolumeMultiple = I(vm);
  l.is_option = option;
  return l;
}

// A combination-derived lot ("4").
void put_derived(Books2& b, Lot l) {
  l.TradeType.assign(1, '4');
  b.put(l, "4");
}

LegRecord leg(long long id, const std::string& iid, const std::string& dir, const std::string& tid,
              long long amt, double margin, const std::string& cid = std::string(1, '7')) {
  LegRecord r;
  r.ComTradeID = cid;
  r.LegID = id;
  r.LegID_text = std::to_string(id);
  r.InstrumentID = iid;
  r.Direction = dir;
  r.OpenDate = kDay;
  r.TradeID = tid;
  r.TotalAmt = I(amt);
  r.Margin = r.ExchMargin = F(margin);
  r.CombInstrumentID = "SP A&B";
  return r;
}

// A DCE close of 3 of A sold at 3050: a combination-derived lot of A (5 with 5 first-open),
// combination 7 of A and B (5 each), and an option lot of A's side closed on the same pass.
Books2 books() {
  Books2 b;
  put_derived(b, lot("A", "0", "1", 5, 5, 3000.0, 0.0, 10));
  put_derived(b, lot("B", "1", "2", 5, 5, 3100.0, 0.0, 5));
  b.put(leg(0, "A", "0", "1", 5, 1000.0));
  b.put(leg(1, "B", "1", "2", 5, 500.0));
  return b;
}

void close(Books2& b, const Policy& p) {
  const CloseAt at{F(3050.0), kDay};
  std::vector<Lot*> all = {b.lots.at("A" + kDay + "0" + "1" + "4").get()};
  lot_pass(all, I(3), first_run(true), at, p);
  Num left = lot_pass({}, I(3), single_run(), at, p);
  std::vector<std::pair<std::string, long long>> met;
  left = take_from_legs({b.legs[0].get()}, left, at, true, b, met, p);
  break_up_partners(met, false, b, p);
}

void expect_same(Num a, Num b, const std::string& what) {
  EXPECT_EQ(a.is_int, b.is_int) << what;
  EXPECT_DOUBLE_EQ(a.d(), b.d()) << what;
}

TEST(BacktestPolicy, SameFillsDifferOnlyWhereThePoliciesDo) {
  Books2 live = books(), bt = books();
  close(live, Policy::live());
  close(bt, Policy::backtest());
  ASSERT_EQ(live.lots.size(), 3u);
  ASSERT_EQ(bt.lots.size(), 3u);
  for (auto& [key, l] : live.lots) {
    const Lot& t = *bt.lots.at(key);
    EXPECT_EQ(l->TradeType, t.TradeType) << key;
    expect_same(l->Volume, t.Volume, key + " Volume");
    expect_same(l->TimeFirstVolume, t.TimeFirstVolume, key + " TimeFirstVolume");
    EXPECT_DOUBLE_EQ(l->CloseProfitByDate.d(), t.CloseProfitByDate.d()) << key;
    EXPECT_DOUBLE_EQ(l->CloseProfitByTrade.d(), t.CloseProfitByTrade.d()) << key;
  }
  const std::string a4 = "A" + kDay + "0" + "1" + "4", b4 = "B" + kDay + "1" + "2" + "4",
                    b0 = "B" + kDay + "1" + "2" + "0";
  // Booked once, on the lot whose volume goes: 3 x (3050 - 3000) x 10 under both policies.
  expect_same(bt.lots.at(a4)->CloseProfitByTrade, F(1500.0), "A booked once");
  expect_same(bt.lots.at(a4)->PositionProfitByDate, live.lots.at(a4)->PositionProfitByDate, "A");
  // Where they differ: the live session marks the lot with the closing price; the back-test
  // leaves it alone.
  expect_same(live.lots.at(a4)->SettlementPrice, F(3050.0), "live marks");
  expect_same(bt.lots.at(a4)->SettlementPrice, F(3000.0), "back-test does not");
  // The margins a close drops are the integer 0 in the back-test, 0.0 live; the back-test's
  // break-up also drops the margins of the orphan's combination-derived lot.
  expect_same(live.lots.at(a4)->Margin, F(0.0), "live drop");
  expect_same(bt.lots.at(a4)->Margin, I(0), "back-test drop");
  expect_same(live.lots.at(b4)->Margin, F(0.0), "B4 had 0.0 and keeps it live");
  expect_same(bt.lots.at(b4)->Margin, I(0), "B4 dropped in the back-test");
  // The new single lot of B: the same volume and margin (3100 x 5 x 0.1 x 3, its own multiplier),
  // profits starting at 0.0 live and at the integer 0 in the back-test.
  expect_same(bt.lots.at(b0)->Margin, live.lots.at(b0)->Margin, "B0 margin");
  expect_same(bt.lots.at(b0)->Margin, F(4650.0), "B0 margin value");
  expect_same(live.lots.at(b0)->PositionProfitByDate, F(0.0), "live B0 profit");
  expect_same(bt.lots.at(b0)->PositionProfitByDate, I(0), "back-test B0 profit");
  expect_same(live.lots.at(b0)->CloseProfitByTrade, F(0.0), "live B0 close profit");
  expect_same(bt.lots.at(b0)->CloseProfitByTrade, I(0), "back-test B0 close profit");
  for (size_t i = 0; i < live.legs.size(); ++i) {
    expect_same(live.legs[i]->TotalAmt, bt.legs[i]->TotalAmt, "TotalAmt");
    expect_same(live.legs[i]->Margin, bt.legs[i]->Margin, "leg Margin");
  }
  expect_same(bt.legs[1]->TotalAmt, I(2), "3 of B's 5 broken out");
}

TEST(BacktestPolicy, OptionLotsBookTheirProfitsAndDivideByTheCopy) {
  Books2 live, bt;
  for (Books2* b : {&live, &bt}) b->put(lot("O", "0", "1", 4, 0, 10.0, 400.0, 10, true), "0");
  for (Books2* b : {&live, &bt}) b->lots.begin()->second->Margin = F(999.0);
  auto run = [](Books2& b, const Policy& p) {
    lot_pass({b.lots.begin()->second.get()}, I(1), LotRun{}, CloseAt{F(12.0), kDay}, p);
  };
  run(live, Policy::live());
  run(bt, Policy::backtest());
  const Lot &l = *live.lots.begin()->second, &t = *bt.lots.begin()->second;
  expect_same(l.Margin, F(999.0 / 4 * 3), "live divides the lot as it stands");
  expect_same(t.Margin, F(300.0), "back-test divides the copy: 400 / 4 x 3");
  expect_same(l.CloseProfitByDate, I(0), "live: options keep their profits");
  expect_same(t.CloseProfitByDate, F(20.0), "back-test: 1 x (12 - 10) x 10");
}

// Combination 8 in two parts per leg (2 + 3): closing 1 of A breaks out 1 of B, not 4.
TEST(BacktestPolicy, PartnersGiveUpOnlyWhatTheClosedLegLost) {
  Books2 b;
  for (const char* t : {"1", "2"}) {
    Lot a = lot("A", "0", t, t[0] == '1' ? 2 : 3, 0, 3000.0, 0.0, 10);
    a.TradeType.assign(1, '4');
    b.put(a, "4");
    Lot bb = lot("B", "1", t[0] == '1' ? "3" : "4", t[0] == '1' ? 2 : 3, 0, 3100.0, 0.0, 10);
    bb.TradeType.assign(1, '4');
    b.put(bb, "4");
  }
  const std::string cid(1, '8');
  b.put(leg(0, "A", "0", "1", 2, 200.0, cid));
  b.put(leg(0, "A", "0", "2", 3, 300.0, cid));
  b.put(leg(1, "B", "1", "3", 2, 0.0, cid));
  b.put(leg(1, "B", "1", "4", 3, 0.0, cid));
  std::vector<std::pair<std::string, long long>> met;
  const Policy p = Policy::backtest();
  take_from_legs({b.legs[0].get()}, I(1), CloseAt{F(3050.0), kDay}, true, b, met, p);
  break_up_partners(met, false, b, p);
  expect_same(b.legs[2]->TotalAmt, I(1), "first B record gives 1");
  expect_same(b.legs[3]->TotalAmt, I(3), "second B record untouched");
  expect_same(b.lots.at("B" + kDay + "1" + "3" + "0")->Volume, I(1), "1 broken out");
  // Nothing left to break out when both legs are even again.
  break_up_partners(met, false, b, p);
  expect_same(b.legs[2]->TotalAmt, I(1), "even legs stay");
}

// A CZCE combination trade closing 3 combinations' worth of A and B (3 each) takes from each leg's
// records what the single holdings did not cover; afterwards the legs are even again and the
// excess of the longer one is a single lot.
struct UnevenClose {
  long long take_a, take_b;  // what each leg takes from the combination's records
  long long left, broken_a, broken_b;
};

class PartnersOfAnUnevenClose : public ::testing::TestWithParam<UnevenClose> {};

TEST_P(PartnersOfAnUnevenClose, LeaveBothLegsEven) {
  const UnevenClose& c = GetParam();
  Books2 b;
  put_derived(b, lot("A", "0", "1", 3, 0, 3000.0, 0.0, 10));
  put_derived(b, lot("B", "1", "2", 3, 0, 3100.0, 0.0, 10));
  const std::string cid(1, '9');
  b.put(leg(0, "A", "0", "1", 3, 300.0, cid));
  b.put(leg(1, "B", "1", "2", 3, 300.0, cid));
  std::vector<std::pair<std::string, long long>> met;
  const Policy p = Policy::backtest();
  const CloseAt at{F(3050.0), kDay};
  if (c.take_a) take_from_legs({b.legs[0].get()}, I(c.take_a), at, true, b, met, p);
  if (c.take_b) take_from_legs({b.legs[1].get()}, I(c.take_b), at, true, b, met, p);
  break_up_partners(met, true, b, p);
  expect_same(b.legs[0]->TotalAmt, I(c.left), "A's records");
  expect_same(b.legs[1]->TotalAmt, I(c.left), "B's records");
  for (const auto& [key, broken] : {std::pair{"A" + kDay + "0" + "1" + "0", c.broken_a},
                                    std::pair{"B" + kDay + "1" + "2" + "0", c.broken_b}}) {
    Lot* single = b.lot(key);
    if (broken == 0) {
      EXPECT_TRUE(single == nullptr) << key;
      continue;
    }
    ASSERT_NE(single, nullptr) << key;
    expect_same(single->Volume, I(broken), key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PartnersOfAnUnevenClose,
    ::testing::Values(UnevenClose{0, 1, 2, 1, 0},   // A's single holdings covered leg 1
                      UnevenClose{1, 0, 2, 0, 1},   // B's covered leg 2
                      UnevenClose{1, 2, 1, 1, 0},   // A met first, B took more
                      UnevenClose{2, 1, 1, 0, 1},   // A met first and took more
                      UnevenClose{1, 1, 2, 0, 0}));  // even: nothing breaks

}  // namespace
}  // namespace vantrel::booking
