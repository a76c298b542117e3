// Closing fills: the session side of the close rules. The lots and leg records a close may touch
// are read into values once, the rules run over them under data_lock, and the changed fields are
// written back into the books' own records.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "py/records.h"
#include "trader/positions/book_index.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::trade_returns {

namespace {

using booking::LegRecord;
using booking::Lot;

nb::object str_of(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// The books of one close, read as the rules need them.
class PyBooks : public booking::Books {
 public:
  PyBooks(nb::handle self, Batch& b)
      : self_(self),
        b_(b),
        details_(nb::getattr(self, VTK("_PositionDetailDict"))),
        legs_(nb::getattr(self, VTK("_PositionCombineDetailDict"))),
        table_(nb::getattr(self, VTK("_ProductPropertyDict"))) {}

  Lot* lot(const std::string& key) override {
    auto it = lots_.find(key);
    if (it != lots_.end()) return it->second.lot.get();
    nb::object rec = get_or_none(details_, str_of(key));
    if (rec.is_none()) return nullptr;
    return load(key, rec);
  }

  Lot* add_lot(const std::string& key, const Lot& copy) override {
    nb::object rec = rec::deep_copy(lots_.at(copy.copied_from).rec);
    auto& e = lots_[key];
    e.rec = rec;
    e.lot = std::make_unique<Lot>(copy);
    write_lot(rec, *e.lot, ~0u);
    e.close_before = Num::I(0);  // not in the book before the close
    // In the book at once, where the rest of the close looks for it; taken out again when the
    // door lets the close write none of its lots (write_back).
    set_item(details_, str_of(key), rec);
    e.added = true;
    return e.lot.get();
  }

  std::vector<LegRecord*> legs_of(const std::string& cid, long long leg) override {
    std::vector<LegRecord*> out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(legs_.ptr(), &pos, &k, &v)) {
      LegRecord* r = leg_cached(k);
      bool match = r ? r->ComTradeID == cid && r->LegID == leg
                     : text_of(item(v, VTK("ComTradeID"))) == cid &&
                           to_num(item(v, VTK("LegID"))) == Num::I(leg);
      if (!match) continue;
      if (!r) r = load_leg(k, v);
      if (!r->TotalAmt.zero()) out.push_back(r);
    }
    return out;
  }

  booking::Ratios ratios(const LegRecord& q) override {
    // The rates were fetched before the lock was taken; this reads them without a query.
    nb::object rate =
        nb::getattr(self_, VTK("get_symbol_marginrate"))(str_of(q.InstrumentID), false);
    bool is_long = q.Direction == "0";
    return {
        field_num(rate, is_long ? VTK("LongMarginRatioByMoney") : VTK("ShortMarginRatioByMoney")),
        field_num(rate, is_long ? VTK("LongMarginRatioByVolume") : VTK("ShortMarginRatioByVolume")),
        field_num(rate, is_long ? VTK("LongMarginRatio") : VTK("ShortMarginRatio"))};
  }

  void touched(const std::string& id) override { b_.touch(str_of(id)); }

  // A lot of the book by its key and record, read once per close.
  Lot* load(const std::string& key, nb::handle rec) {
    auto it = lots_.find(key);
    if (it != lots_.end()) return it->second.lot.get();
    auto l = std::make_unique<Lot>();
    read_lot_kept(rec, *l);
    instrument(l->InstrumentID, l->is_option, l->VolumeMultiple);
    auto& e = lots_[key];
    e.rec = nb::borrow(rec);
    e.close_before = l->CloseProfitByDate;
    e.lot = std::move(l);
    return e.lot.get();
  }

  LegRecord* leg_cached(PyObject* key) {
    auto it = legs_by_key_.find(text_of(key));
    return it == legs_by_key_.end() ? nullptr : it->second.rec.get();
  }

  LegRecord* load_leg(PyObject* key, PyObject* rec) {
    std::string k = text_of(key);
    auto it = legs_by_key_.find(k);
    if (it != legs_by_key_.end()) return it->second.rec.get();
    auto r = std::make_unique<LegRecord>();
    nb::handle d(rec);
    read_leg(d, *r);
    Num vm;
    instrument(r->InstrumentID, r->is_option, vm);
    auto& e = legs_by_key_[k];
    e.dict = nb::borrow(d);
    e.rec = std::move(r);
    return e.rec.get();
  }

  // The ordering priority of a candidate record: its type on the exchange of its second leg.
  void prioritise(LegRecord& r) {
    std::string type, leg1, leg2;
    booking::split_combination(r.CombInstrumentID, type, leg1, leg2);
    nb::object entry = item(table_, str_of(leg2));
    r.priority = booking::combination_priority(type, field_text(entry, VTK("ExchangeID")));
  }

  // Whether the leg rows hold a row of `iid`: a close of it then spans the lots and the rows.
  bool legs_hold(const std::string& iid) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(legs_.ptr(), &pos, &k, &v))
      if (field_text(v, VTK("InstrumentID")) == iid) return true;
    return false;
  }

  // Whether every combination a close of `iids` may take or break up holds its bound lots: each
  // row of theirs that holds lots has the lot it binds. A row without one (a newer copy of the
  // rows than of the lots, another program's action, a late return) is not the close's to move.
  bool bound_lots_held(const std::vector<std::string>& iids) {
    std::vector<std::pair<std::string, std::string>> rows;  // (combination, bound lot key)
    std::set<std::string> met;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(legs_.ptr(), &pos, &k, &v)) {
      if (field_num(v, VTK("TotalAmt")).zero()) continue;
      const std::string iid = field_text(v, VTK("InstrumentID"));
      const std::string cid = field_text(v, VTK("ComTradeID"));
      if (std::find(iids.begin(), iids.end(), iid) != iids.end()) met.insert(cid);
      rows.emplace_back(cid, iid + field_text(v, VTK("OpenDate")) + field_text(v, VTK("Direction")) +
                                 field_text(v, VTK("TradeID")) + "4");
    }
    for (const auto& [cid, lot] : rows)
      if (met.count(cid) && !has_key(details_, str_of(lot))) return false;
    return true;
  }

  // The close's changes, as one: the lots it changed or made and the leg rows it changed are
  // written together, or none of them. A close that spans both books moves none when either book
  // is a copy newer than its fill (both are asked for whole then); any close moves none when a
  // newer word wrote one of its records.
  void write_back(bool spans) {
    WordWrites writes(native(self_), b_.word);
    for (auto& [key, e] : lots_)
      if (e.lot->changed || e.added) writes.add(WordBook::kDetails, key);
    for (auto& [key, e] : legs_by_key_)
      if (e.rec->changed) writes.add(WordBook::kCombDetails, key);
    if (!(spans ? two_books_may(self_, writes) : writes.may())) {
      for (auto& [key, e] : lots_)
        if (e.added && PyDict_DelItem(details_.ptr(), str_of(key).ptr()) < 0)
          throw nb::python_error();
      return;
    }
    for (auto& [key, e] : lots_) {
      if (e.lot->changed) write_lot(e.rec, *e.lot, e.lot->changed);
      // What the close adds to the day's close profit, as the account counts it (futures only).
      if (!e.lot->is_option)
        b_.close_profit = b_.close_profit + e.lot->CloseProfitByDate - e.close_before;
    }
    for (auto& [key, e] : legs_by_key_) {
      const LegRecord& r = *e.rec;
      if (!r.changed) continue;
      if (r.changed & booking::kTotalAmt) set_item(e.dict, VTK("TotalAmt"), from_num(r.TotalAmt));
      if (r.changed & booking::kLegMargin) set_item(e.dict, VTK("Margin"), from_num(r.Margin));
      if (r.changed & booking::kLegExchMargin)
        set_item(e.dict, VTK("ExchMargin"), from_num(r.ExchMargin));
    }
    writes.wrote();
  }

  // Hands over each lot of `iid` in book order (read into values), from the book filed by
  // instrument rather than a walk over every lot.
  void each_lot_of(const std::string& iid, const std::function<void(Lot*)>& f) {
    nb::object id = str_of(iid);
    const positions::ById& by_id = positions::detail_records(self_);
    auto it = by_id.find(iid);
    if (it == by_id.end()) return;
    // A copy: nothing may change the filing while the lots are handed over.
    std::vector<positions::FiledRecord> lots = it->second;
    for (const auto& [k, v] : lots)
      if (item(v, VTK("InstrumentID")).equal(id)) f(load(text_of(k), v));
  }

  // Walks a snapshot of the leg-record book and hands over each record of `iid`.
  void each_leg_of(const std::string& iid, const std::function<void(LegRecord*)>& f) {
    nb::list snapshot = nb::list(legs_.attr("items")());
    for (nb::handle kv : snapshot) {
      nb::object k = kv[0], v = kv[1];
      if (field_text(v, VTK("InstrumentID")) != iid) continue;
      f(load_leg(k.ptr(), v.ptr()));
    }
  }

 private:
  // Option flag and multiplier of an instrument. One missing from the table counts as a future
  // with the traded instrument's multiplier.
  void instrument(const std::string& iid, bool& option, Num& vm) {
    auto it = instruments_.find(iid);
    if (it == instruments_.end()) {
      nb::object entry = get_or_none(table_, str_of(iid));
      std::pair<bool, Num> v{false, to_num(b_.VolumeMultiple)};
      if (!entry.is_none()) v = {is_option_entry(entry), field_num(entry, VTK("VolumeMultiple"))};
      it = instruments_.emplace(iid, v).first;
    }
    option = it->second.first;
    vm = it->second.second;
  }

  struct LotEntry {
    nb::object rec;
    std::unique_ptr<Lot> lot;
    bool added = false;  // made by the close, not yet in the book
    Num close_before;    // its close profit before the close
  };
  struct LegEntry {
    nb::object dict;
    std::unique_ptr<LegRecord> rec;
  };
  nb::handle self_;
  Batch& b_;
  nb::object details_, legs_, table_;
  std::unordered_map<std::string, LotEntry> lots_;
  std::unordered_map<std::string, LegEntry> legs_by_key_;
  std::unordered_map<std::string, std::pair<bool, Num>> instruments_;
};

bool shfe_group(const std::string& ex) { return ex == "SHFE" || ex == "INE"; }
bool first_pass_exchange(const std::string& ex) {
  return ex == "SHFE" || ex == "INE" || ex == "DCE" || ex == "CFFEX" || ex == "GFEX";
}

// Which lots and records of one instrument a close may take.
struct Sides {
  std::string iid, not_direction, offset, day;
  bool shfe = false;
  bool admits(const std::string& direction, const std::string& open_date) const {
    return direction != not_direction && booking::offset_admits(shfe, offset, open_date, day);
  }
};

void gather_lots(PyBooks& books, const Sides& s, std::vector<Lot*>* all,
                 std::vector<Lot*>& single) {
  books.each_lot_of(s.iid, [&](Lot* l) {
    if ((l->Volume + l->TimeFirstVolume).zero() || !s.admits(l->Direction, l->OpenDate)) return;
    if (all) all->push_back(l);
    if (l->TradeType != "4") single.push_back(l);
  });
  if (all) booking::order_lots(*all);
  booking::order_lots(single);
}

void gather_legs(PyBooks& books, const Sides& s, const std::function<void(LegRecord*)>& keep) {
  books.each_leg_of(s.iid, [&](LegRecord* r) {
    if (r->TotalAmt.zero() || !s.admits(r->Direction, r->OpenDate)) return;
    books.prioritise(*r);
    keep(r);
  });
}

// Margin rates of the instruments whose lots a close may break out of combinations, fetched
// before data_lock is taken: a rate query made while holding the lock could not be answered.
void prefetch_rates(nb::handle self, const std::vector<std::string>& instruments) {
  nb::object legs = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  std::vector<nb::object> records;
  {
    DataLock hold(self);
    for (nb::handle r : legs.attr("values")()) records.push_back(nb::borrow(r));
  }
  std::vector<std::string> combos;
  for (const nb::object& r : records) {
    std::string iid = field_text(r, VTK("InstrumentID"));
    for (const std::string& want : instruments)
      if (iid == want) combos.push_back(field_text(r, VTK("ComTradeID")));
  }
  if (combos.empty()) return;
  std::vector<std::string> fetched;
  for (const nb::object& r : records) {
    std::string cid = field_text(r, VTK("ComTradeID"));
    bool in = false;
    for (const std::string& c : combos) in = in || c == cid;
    if (!in) continue;
    nb::object iid = item(r, VTK("InstrumentID"));
    std::string id = text_of(iid);
    bool done = false;
    for (const std::string& f : fetched) done = done || f == id;
    if (done) continue;
    fetched.push_back(id);
    nb::object entry = get_or_none(table, iid);
    if (entry.is_none() || is_option_entry(entry)) continue;
    nb::getattr(self, VTK("get_symbol_marginrate"))(iid, true);
  }
}

// Before a close moves anything: whether it moves nothing, its fill being in the books already
// or, for one that spans the lots and the leg rows, either book being a copy newer than it, or
// the books not holding a lot a row it may take binds (both books are asked for whole then).
bool held_back(nb::handle self, PyBooks& books, const Batch& b, bool spans,
               const std::vector<std::string>& iids) {
  if (!spans || b.word == 0) {
    if (fill_in_rebuilt_books(self, b)) return true;
  } else {
    bool ask = false;
    const bool current = two_books_older(self, b.word, ask);
    if (ask) ask_two_books(self);
    if (!current) return true;
  }
  if (!spans || books.bound_lots_held(iids)) return false;
  log_stamped(self, "成交回报与组合持仓不符,未记账,重新查询持仓明细和组合持仓明细:" +
                        record_text(b.rsp) + "\n",
              false);
  ask_two_books(self);
  return true;
}

}  // namespace

void close_single(nb::handle self, Batch& b) {
  nb::handle r = b.rsp;
  const std::string ex = field_text(r, VTK("ExchangeID"));
  const std::string iid = field_text(r, VTK("InstrumentID"));
  if (b.is_DCE || b.is_CZCE) prefetch_rates(self, {iid});
  Sides s{iid, field_text(r, VTK("Direction")), field_text(r, VTK("OffsetFlag")),
          text_of(nb::getattr(self, VTK("TradingDay"))), shfe_group(ex)};
  const Num volume = field_num(r, VTK("Volume"));
  const booking::CloseAt at{field_num(r, VTK("Price")), s.day};
  const booking::Policy policy = booking::Policy::live();

  DataLock hold(self);
  PyBooks books(self, b);
  const bool spans = books.legs_hold(iid);
  if (held_back(self, books, b, spans, {iid})) return fill_in_lots(self, b);
  std::vector<Lot*> filtered, single;
  gather_lots(books, s, &filtered, single);
  std::vector<LegRecord*> combin;
  gather_legs(books, s, [&](LegRecord* rec) { combin.push_back(rec); });
  booking::order_legs(combin);

  if (first_pass_exchange(ex))
    booking::lot_pass(filtered, volume, booking::first_run(b.is_DCE), at, policy);
  if (b.is_DCE || b.is_CZCE) {
    Num left = booking::lot_pass(single, volume, booking::single_run(), at, policy);
    if (Num::I(0) < left) {
      std::vector<std::pair<std::string, long long>> met;
      booking::take_from_legs(combin, left, at, false, books, met, policy);
      booking::break_up_other_legs(met, left, b.is_CZCE, books, policy);
    }
  }
  books.write_back(spans);
  fill_in_lots(self, b);
}

void close_combination(nb::handle self, Batch& b) {
  if (b.legs.size() != 2) return;  // a leg fill needs an order of two legs
  nb::handle r = b.rsp;
  nb::object leg1 = b.legs[0], leg2 = b.legs[1];
  if (text_of(b.leg2_close_Direction).empty()) {
    for (auto& [tid, tr] : b.fills) {
      if (item(tr, VTK("InstrumentID")).equal(leg2)) {
        b.leg2_close_Direction = item(tr, VTK("Direction"));
        break;
      }
    }
  }
  if (!leg1.equal(item(r, VTK("InstrumentID")))) return;

  const std::string ex = field_text(r, VTK("ExchangeID"));
  const std::string order_iid = field_text(b.order, VTK("InstrumentID"));
  if (b.is_DCE || b.is_CZCE) prefetch_rates(self, {text_of(leg1), text_of(leg2)});
  const std::string day = text_of(nb::getattr(self, VTK("TradingDay")));
  Sides s1{text_of(leg1), field_text(r, VTK("Direction")), field_text(r, VTK("OffsetFlag")), day,
           shfe_group(ex)};
  Sides s2 = s1;
  s2.iid = text_of(leg2);
  s2.not_direction = text_of(b.leg2_close_Direction);
  const Num volume = field_num(r, VTK("Volume"));
  const booking::CloseAt at1{to_num(b.price_leg1), day}, at2{to_num(b.price_leg2), day};
  const booking::Policy policy = booking::Policy::live();

  DataLock hold(self);
  PyBooks books(self, b);
  if (held_back(self, books, b, true, {s1.iid, s2.iid})) return fill_in_lots(self, b);
  std::vector<Lot*> filtered, single, filtered_leg2, single_leg2;
  std::vector<LegRecord*> combin, equ_order, combin_leg2, equ_order_leg2;
  gather_lots(books, s1, &filtered, single);
  gather_legs(books, s1, [&](LegRecord* rec) {
    bool own = rec->CombInstrumentID == order_iid;
    if ((b.is_DCE && !own) || b.is_CZCE)
      combin.push_back(rec);
    else if (b.is_DCE && own && rec->LegID == 0)
      equ_order.push_back(rec);
  });
  if (b.is_DCE) {
    gather_lots(books, s2, &filtered_leg2, single_leg2);
    gather_legs(books, s2, [&](LegRecord* rec) {
      bool own = rec->CombInstrumentID == order_iid;
      if (!own)
        combin_leg2.push_back(rec);
      else if (rec->LegID == 1)
        equ_order_leg2.push_back(rec);
    });
  }
  for (auto* l : {&combin, &equ_order, &combin_leg2, &equ_order_leg2}) booking::order_legs(*l);

  Num v1 = volume, v2 = volume;
  const Num zero = Num::I(0);
  if (first_pass_exchange(ex)) {
    v1 = booking::lot_pass(filtered, v1, booking::first_run(b.is_DCE), at1, policy);
    v2 = booking::lot_pass(filtered_leg2, v2, booking::first_run(b.is_DCE), at2, policy);
  }
  if (b.is_DCE) {
    v1 = booking::lot_pass(single, volume, booking::single_run(), at1, policy);
    v2 = booking::lot_pass(single_leg2, volume, booking::single_run(), at2, policy);
    std::vector<std::pair<std::string, long long>> met;
    v1 = booking::take_own_then_other_legs(equ_order, combin, v1, at1, books, met, policy);
    v2 = booking::take_own_then_other_legs(equ_order_leg2, combin_leg2, v2, at2, books, met,
                                           policy);
    std::vector<std::string> ids;
    for (auto& m : met) ids.push_back(m.first);
    booking::rebalance(ids, false, books, policy);
  }
  if (b.is_CZCE) {
    // Leg 1: single lots with profits, then any combination's records, then the break-ups.
    v1 = booking::lot_pass(single, volume, booking::single_run(), at1, policy);
    std::vector<std::pair<std::string, long long>> met;
    if (zero < v1) booking::take_from_legs(combin, v1, at1, true, books, met, policy);
    std::vector<std::string> ids;
    for (auto& m : met) ids.push_back(m.first);
    booking::rebalance(ids, true, books, policy);
    // Leg 2, gathered afresh so that it sees what leg 1 changed or made.
    std::vector<Lot*> fresh_single;
    std::vector<LegRecord*> fresh_combin;
    gather_lots(books, s2, nullptr, fresh_single);
    gather_legs(books, s2, [&](LegRecord* rec) { fresh_combin.push_back(rec); });
    booking::order_legs(fresh_combin);
    v2 = booking::lot_pass(fresh_single, volume, booking::single_run(), at2, policy);
    std::vector<std::pair<std::string, long long>> met2;
    if (zero < v2) booking::take_from_legs(fresh_combin, v2, at2, true, books, met2, policy);
    std::vector<std::string> ids2;
    for (auto& m : met2) ids2.push_back(m.first);
    booking::rebalance(ids2, true, books, policy);
  }
  books.write_back(true);
  fill_in_lots(self, b);
}

}  // namespace vantrel::trader::trade_returns
