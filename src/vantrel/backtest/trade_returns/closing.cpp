// Closing trades of the back-test: the candidates are read from copies of the records taken
// under data_lock before the trade changes anything, the live lot passes, take from leg records
// and break-up run over them with the back-test's policy, and the changed fields are written into
// the books' records found again by their keys.
#include <functional>
#include <memory>
#include <unordered_map>

#include "backtest/trade_returns/internal.h"
#include "py/records.h"

namespace vantrel::backtest::trade_returns {

namespace {

using booking::LegRecord;
using booking::Lot;
using trader::DataLock;
using trader::get_or_none;
using trader::item;
using trader::text_of;
using trader::truthy;
using trader::trade_returns::field_num;
using trader::trade_returns::field_text;
using trader::trade_returns::from_num;
using trader::trade_returns::set_item;
using trader::trade_returns::to_num;

nb::object str_of(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// The back-test's record access for the booking rules: candidates are read from copies, every
// other record from the book as it stands, and writes go to the book's record under its key.
class BacktestBooks : public booking::Books {
 public:
  BacktestBooks(nb::handle self, Batch& b)
      : self_(self),
        b_(b),
        details_(nb::getattr(self, VTK("_PositionDetailDict"))),
        legs_(nb::getattr(self, VTK("_PositionCombineDetailDict"))),
        table_(nb::getattr(self, VTK("_ProductPropertyDict"))) {}

  Lot* lot(const std::string& key) override {
    auto it = lots_.find(key);
    if (it != lots_.end()) return &it->second->now;
    nb::object rec = get_or_none(details_, str_of(key));
    if (rec.is_none()) return nullptr;
    return &load(key, rec, false)->now;
  }

  Lot* add_lot(const std::string& key, const Lot& copy) override {
    nb::object rec = rec::deep_copy(item(details_, str_of(copy.copied_from)));
    trader::trade_returns::write_lot(rec, copy, ~0u);
    set_item(details_, str_of(key), rec);
    auto e = std::make_unique<LotEntry>();
    e->now = copy;
    e->now.changed = 0;
    Lot* out = &e->now;
    lots_[key] = std::move(e);
    return out;
  }

  std::vector<LegRecord*> legs_of(const std::string& cid, long long leg_id) override {
    std::vector<LegRecord*> out;
    for (nb::handle kv : nb::list(legs_.attr("items")())) {
      nb::object k = kv[0], v = kv[1];
      LegRecord* r = leg(text_of(k), v);
      if (r->ComTradeID == cid && r->LegID == leg_id && !r->TotalAmt.zero()) out.push_back(r);
    }
    return out;
  }

  booking::Ratios ratios(const LegRecord& q) override {
    nb::object rate =
        nb::getattr(self_, VTK("get_symbol_marginrate"))(str_of(q.InstrumentID), true);
    bool is_long = q.Direction == "0";
    return {
        field_num(rate, is_long ? VTK("LongMarginRatioByMoney") : VTK("ShortMarginRatioByMoney")),
        field_num(rate, is_long ? VTK("LongMarginRatioByVolume") : VTK("ShortMarginRatioByVolume")),
        field_num(rate, is_long ? VTK("LongMarginRatio") : VTK("ShortMarginRatio"))};
  }

  void touched(const std::string& id) override { b_.touch(str_of(id)); }

  // A candidate lot, read from a copy of its record taken now; its values from before the trade
  // stay with it for the divisions of the lot passes.
  Lot* candidate(nb::handle rec) {
    nb::object copy = rec::deep_copy(rec);
    std::string key = field_text(copy, VTK("InstrumentID")) + field_text(copy, VTK("OpenDate")) +
                      field_text(copy, VTK("Direction")) + field_text(copy, VTK("TradeID")) +
                      field_text(copy, VTK("TradeType"));
    auto it = lots_.find(key);
    if (it != lots_.end()) return &it->second->now;
    return &load(key, copy, true)->now;
  }

  // A leg record of the book by key, read once per close.
  LegRecord* leg(const std::string& key, nb::handle d) {
    auto it = legs_by_key_.find(key);
    if (it != legs_by_key_.end()) return it->second.get();
    auto r = std::make_unique<LegRecord>();
    trader::trade_returns::read_leg(d, *r);
    LegRecord* out = r.get();
    legs_by_key_[key] = std::move(r);
    return out;
  }

  void write_back() {
    for (auto& [key, e] : lots_)
      if (e->now.changed)
        trader::trade_returns::write_lot(item(details_, str_of(key)), e->now, e->now.changed);
    for (auto& [key, r] : legs_by_key_) {
      if (!r->changed) continue;
      nb::object d = item(legs_, str_of(key));
      if (r->changed & booking::kTotalAmt) set_item(d, VTK("TotalAmt"), from_num(r->TotalAmt));
      if (r->changed & booking::kLegMargin) set_item(d, VTK("Margin"), from_num(r->Margin));
      if (r->changed & booking::kLegExchMargin)
        set_item(d, VTK("ExchMargin"), from_num(r->ExchMargin));
    }
  }

  // Walks a snapshot of the lot book and hands over the records of `iid`.
  void each_lot_of(nb::handle iid, const std::function<void(nb::handle)>& f) {
    for (nb::handle v : nb::list(details_.attr("values")()))
      if (item(v, VTK("InstrumentID")).equal(iid)) f(v);
  }
  // Walks a snapshot of the leg-record book and hands over the records of `iid`.
  void each_leg_of(nb::handle iid, const std::function<void(const std::string&, nb::handle)>& f) {
    for (nb::handle kv : nb::list(legs_.attr("items")())) {
      nb::object k = kv[0], v = kv[1];
      if (item(v, VTK("InstrumentID")).equal(iid)) f(text_of(k), v);
    }
  }

 private:
  struct LotEntry {
    Lot now, before;
  };

  LotEntry* load(const std::string& key, nb::handle rec, bool keep_before) {
    auto e = std::make_unique<LotEntry>();
    Lot& l = e->now;
    trader::trade_returns::read_lot(rec, l);
    // Every lot books its profits in the back-test, at its own instrument's multiplier.
    l.is_option = false;
    nb::object entry = get_or_none(table_, str_of(l.InstrumentID));
    l.VolumeMultiple =
        entry.is_none() ? to_num(b_.VolumeMultiple) : field_num(entry, VTK("VolumeMultiple"));
    if (keep_before) {
      e->before = l;
      l.before = &e->before;
    }
    LotEntry* out = e.get();
    lots_[key] = std::move(e);
    return out;
  }

  nb::handle self_;
  Batch& b_;
  nb::object details_, legs_, table_;
  std::unordered_map<std::string, std::unique_ptr<LotEntry>> lots_;
  std::unordered_map<std::string, std::unique_ptr<LegRecord>> legs_by_key_;
};

bool first_pass_exchange(const std::string& ex) {
  return ex == "SHFE" || ex == "INE" || ex == "DCE" || ex == "CFFEX" || ex == "GFEX";
}

// Which holdings of one instrument a close may take: the side, then the offset and open day.
struct Sides {
  nb::object iid;
  std::string direction;   // the trade's
  bool same_side = false;  // the second leg of a combination closes holdings of the trade's side
  std::string offset, day;
  bool shfe = false;
  bool admits(const std::string& d, const std::string& open_date) const {
    return (same_side ? d == direction : d != direction) &&
           booking::offset_admits(shfe, offset, open_date, day);
  }
};

bool nonzero_sum(nb::handle a, nb::handle b) {
  PyObject* s = PyNumber_Add(a.ptr(), b.ptr());
  if (!s) throw nb::python_error();
  return truthy(nb::steal(s));
}

// The lot candidates of one side: all of them, and those no combination trade opened.
void gather_lots(BacktestBooks& books, const Sides& s, std::vector<Lot*>& all,
                 std::vector<Lot*>& single) {
  books.each_lot_of(s.iid, [&](nb::handle rec) {
    if (!nonzero_sum(item(rec, VTK("Volume")), item(rec, VTK("TimeFirstVolume")))) return;
    if (!s.admits(field_text(rec, VTK("Direction")), field_text(rec, VTK("OpenDate")))) return;
    Lot* l = books.candidate(rec);
    all.push_back(l);
    if (l->TradeType != "4") single.push_back(l);
  });
  booking::order_lots(all);
  booking::order_lots(single);
}

// The leg-record candidates of one side; `own` takes those of the traded combination instead of
// the rest when it is given.
void gather_legs(BacktestBooks& books, const Sides& s, std::vector<LegRecord*>& all,
                 std::vector<LegRecord*>* own, const std::string& order_iid) {
  books.each_leg_of(s.iid, [&](const std::string& key, nb::handle rec) {
    if (!truthy(item(rec, VTK("TotalAmt")))) return;
    if (!s.admits(field_text(rec, VTK("Direction")), field_text(rec, VTK("OpenDate")))) return;
    LegRecord* r = books.leg(key, rec::deep_copy(rec));
    if (own && r->CombInstrumentID == order_iid)
      own->push_back(r);
    else
      all.push_back(r);
  });
  booking::order_legs(all);
  if (own) booking::order_legs(*own);
}

Sides sides_of(nb::handle self, nb::handle rsp, nb::handle iid) {
  Sides s;
  s.iid = nb::borrow(iid);
  s.direction = field_text(rsp, VTK("Direction"));
  s.offset = field_text(rsp, VTK("OffsetFlag"));
  std::string ex = field_text(rsp, VTK("ExchangeID"));
  s.shfe = ex == "SHFE" || ex == "INE";
  s.day = text_of(nb::getattr(self, VTK("TradingDay")));
  return s;
}

std::string trading_day(nb::handle self) { return text_of(nb::getattr(self, VTK("TradingDay"))); }

// Volume a close found nothing for, or an offset that closes nothing on the exchange, is logged.
void log_unmatched(nb::handle self, nb::handle rsp, const char* leg, Num left) {
  if (!(Num::I(0) < left)) return;
  trader::log_stamped(self, std::string("成交平仓未找到可平持仓,") + leg + "未平数量:" +
                                text_of(from_num(left)) + ",成交:" + text_of(rsp) + "\n");
}

}  // namespace

void close_single(nb::handle self, Batch& b) {
  nb::handle r = b.rsp;
  const std::string ex = field_text(r, VTK("ExchangeID"));
  const Num volume = field_num(r, VTK("Volume"));
  const booking::Policy policy = booking::Policy::backtest();
  DataLock hold(self);
  Sides s = sides_of(self, r, item(r, VTK("InstrumentID")));
  BacktestBooks books(self, b);
  std::vector<Lot*> filtered, single;
  std::vector<LegRecord*> combin;
  gather_lots(books, s, filtered, single);
  gather_legs(books, s, combin, nullptr, "");
  const booking::CloseAt at{field_num(r, VTK("Price")), trading_day(self)};
  Num left = volume;
  if (first_pass_exchange(ex))
    left = booking::lot_pass(filtered, volume, booking::first_run(b.is_DCE), at, policy);
  if (b.is_DCE || b.is_CZCE) {
    left = booking::lot_pass(single, volume, booking::single_run(), at, policy);
    if (Num::I(0) < left) {
      std::vector<std::pair<std::string, long long>> met;
      left = booking::take_from_legs(combin, left, at, true, books, met, policy);
      booking::break_up_partners(met, b.is_CZCE, books, policy);
    }
  }
  books.write_back();
  log_unmatched(self, r, "", left);
}

void close_combination(nb::handle self, Batch& b) {
  nb::handle r = b.rsp;
  nb::object order_iid = item(b.order, VTK("InstrumentID"));
  auto [leg1, leg2] = split_legs(order_iid);
  if (!leg1.equal(item(r, VTK("InstrumentID")))) return;
  b.legs = {leg1, leg2};
  const std::string ex = field_text(r, VTK("ExchangeID"));
  const std::string comb = text_of(order_iid);
  const Num volume = field_num(r, VTK("Volume"));
  const booking::Policy policy = booking::Policy::backtest();
  // The second leg closes at its own trade's price once that trade is in the order's list.
  Num price2 = field_num(r, VTK("Price"));
  nb::object live = get_or_none(nb::getattr(self, VTK("_OrderDict")), b.order_id);
  nb::object trades = live.is_none() ? nb::object() : get_or_none(live, VTK("trades_list"));
  if (trades.is_valid() && !trades.is_none())
    for (nb::handle tr : trades)
      if (item(tr, VTK("InstrumentID")).equal(leg2)) price2 = field_num(tr, VTK("Price"));

  DataLock hold(self);
  Sides s1 = sides_of(self, r, leg1), s2 = sides_of(self, r, leg2);
  s2.same_side = true;
  BacktestBooks books(self, b);
  std::vector<Lot*> filtered, single, filtered_leg2, single_leg2;
  std::vector<LegRecord*> combin, own, combin_leg2, own_leg2;
  gather_lots(books, s1, filtered, single);
  gather_legs(books, s1, combin, b.is_DCE ? &own : nullptr, comb);
  gather_lots(books, s2, filtered_leg2, single_leg2);
  gather_legs(books, s2, combin_leg2, b.is_DCE ? &own_leg2 : nullptr, comb);
  const std::string day = trading_day(self);
  const booking::CloseAt at1{field_num(r, VTK("Price")), day}, at2{price2, day};
  Num v1 = volume, v2 = volume;
  if (first_pass_exchange(ex)) {
    v1 = booking::lot_pass(filtered, volume, booking::first_run(b.is_DCE), at1, policy);
    v2 = booking::lot_pass(filtered_leg2, volume, booking::first_run(b.is_DCE), at2, policy);
  }
  if (b.is_DCE || b.is_CZCE) {
    v1 = booking::lot_pass(single, volume, booking::single_run(), at1, policy);
    v2 = booking::lot_pass(single_leg2, volume, booking::single_run(), at2, policy);
    std::vector<std::pair<std::string, long long>> met;
    // On DCE and GFEX the traded combination's own records go first.
    v1 = booking::take_own_then_other_legs(own, combin, v1, at1, books, met, policy);
    v2 = booking::take_own_then_other_legs(own_leg2, combin_leg2, v2, at2, books, met, policy);
    booking::break_up_partners(met, b.is_CZCE, books, policy);
  }
  books.write_back();
  log_unmatched(self, r, text_of(leg1).c_str(), v1);
  log_unmatched(self, r, text_of(leg2).c_str(), v2);
}

}  // namespace vantrel::backtest::trade_returns
