// Combination-action returns: an accepted split or combine rebooks lots and leg records in one
// hold of data_lock, then the combination's position is refreshed and pushed; the session's own
// actions are acknowledged to the query sender that waits for them.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "booking/comb_actions.h"
#include "py/records.h"
#include "trader/combinations/combinations.h"
#include "trader/order_returns/order_returns.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::order_returns {

namespace {

using quotes::detail::flt;
using quotes::detail::num;

long long whole(nb::handle v) {
  long long x = PyLong_AsLongLong(v.ptr());
  if (x == -1 && PyErr_Occurred()) {
    // A volume written as a float (3.0) counts as its whole number.
    PyErr_Clear();
    x = static_cast<long long>(num(v));
  }
  return x;
}
nb::object int_of(long long v) { return nb::steal(PyLong_FromLongLong(v)); }

bool is_option(nb::handle options_type) {
  return quotes::detail::is_code(options_type, 1) || quotes::detail::is_code(options_type, 2);
}

// Margin rates fetched before data_lock is taken, by instrument id.
using RateCache = std::map<std::string, nb::object>;

// The rates a moved lot is margined with, as numbers and as the objects a leg record keeps.
struct LotRates {
  booking::LotMarginRates values;
  nb::object by_money, by_volume;
};

struct Books {
  nb::object lots, legs, table;
  explicit Books(nb::handle self)
      : lots(nb::getattr(self, VTK("_PositionDetailDict"))),
        legs(nb::getattr(self, VTK("_PositionCombineDetailDict"))),
        table(nb::getattr(self, VTK("_ProductPropertyDict"))) {}
};

// One accepted action being rebooked. The action moves lots between records as one: it first
// runs with `asking` set, naming every record it would move and moving none, and moves them only
// when the door lets its word write them all (a replay of an action the books hold already, or
// its return booked after newer answers, finds records a newer word wrote). While asking it also
// finds whether the books hold what the front moved: every lot of its volume, on both legs, where
// the front took it. When they do not (another program's action, a return booked late, a number
// the session gave a fill's rows), it moves nothing and both books are asked for whole.
struct Action {
  nb::handle self;
  nb::object rsp, comb_id, direction;
  long long left[2];  // lots still to move on leg 1 and leg 2
  const RateCache& rates;
  WordWrites* asking;  // the records named while asking; null once the action moves them
  bool fits = true;    // found while asking: the books hold what the action moves
  std::map<std::string, long long> taken;  // lots the asking run takes from each bound lot
};

void named(const Action& a, WordBook book, const std::string& key) { a.asking->add(book, key); }

// Futures lots take the instrument's rates of their side; option lots keep their own.
LotRates lot_rates(const Action& a, const Books& b, nb::handle iid, nb::handle direction,
                   nb::handle source) {
  nb::object ins = item(b.table, iid);
  if (is_option(field(ins, VTK("OptionsType")))) {
    nb::object by_money = field(source, VTK("MarginRateByMoney"));
    nb::object by_volume = field(source, VTK("MarginRateByVolume"));
    return {booking::option_lot_rates(num(by_money), num(by_volume)), by_money, by_volume};
  }
  auto hit = a.rates.find(text_of(iid));
  // Fetched before the lock; an instrument not seen then is answered from the cache alone, so
  // nothing ever waits for the broker while data_lock is held.
  nb::object r = hit != a.rates.end() ? hit->second
                                      : nb::getattr(a.self, VTK("get_symbol_marginrate"))(
                                            iid, nb::arg("block") = false);
  booking::SymbolMarginRate six{
      num(field(r, VTK("LongMarginRatioByMoney"))),  num(field(r, VTK("ShortMarginRatioByMoney"))),
      num(field(r, VTK("LongMarginRatioByVolume"))), num(field(r, VTK("ShortMarginRatioByVolume"))),
      num(field(r, VTK("LongMarginRatio"))),         num(field(r, VTK("ShortMarginRatio")))};
  bool long_side = is_text(direction, "0");
  return {booking::futures_lot_rates(six, long_side),
          field(r, long_side ? VTK("LongMarginRatioByMoney") : VTK("ShortMarginRatioByMoney")),
          field(r, long_side ? VTK("LongMarginRatioByVolume") : VTK("ShortMarginRatioByVolume"))};
}

// The profit fields in the order of booking::kProfitFields.
nb::handle profit_key(size_t i) {
  static const nb::handle keys[] = {VTK("PositionProfitByDate"), VTK("PositionProfitByTrade"),
                                    VTK("CloseProfitByDate"), VTK("CloseProfitByTrade")};
  return keys[i];
}

booking::MovedLot read_lot(nb::handle d) {
  booking::MovedLot l;
  l.volume = whole(field(d, VTK("Volume")));
  l.open_price = num(field(d, VTK("OpenPrice")));
  l.margin = num(field(d, VTK("Margin")));
  l.exch_margin = num(field(d, VTK("ExchMargin")));
  for (size_t i = 0; i < l.profits.size(); ++i) l.profits[i] = num(field(d, profit_key(i)));
  return l;
}

void write_profits(nb::handle d, const booking::Profits& p) {
  for (size_t i = 0; i < p.size(); ++i) set_field(d, profit_key(i), flt(p[i]));
}

// The fields a lot made by a move (a copy of its source) is given, in this order.
void made_lot(nb::handle d, const booking::MovedLot& v, const char* trade_type, nb::handle margin,
              nb::handle exch_margin) {
  set_field(d, VTK("TimeFirstVolume"), int_of(0));
  set_field(d, VTK("Volume"), int_of(v.volume));
  set_field(d, VTK("TradeType"), nb::str(trade_type));
  set_field(d, VTK("Margin"), margin);
  set_field(d, VTK("ExchMargin"), exch_margin);
  write_profits(d, v.profits);
}

std::string lot_key(nb::handle d, const char* code) {
  return text_of(field(d, VTK("InstrumentID"))) + text_of(field(d, VTK("OpenDate"))) +
         text_of(field(d, VTK("Direction"))) + text_of(field(d, VTK("TradeID"))) + code;
}

nb::object sorted_records(const Action& a, nb::handle records, const char* kind) {
  return nb::getattr(a.self, VTK("sort_by_datetime_and_tradeid"))(records, kind);
}

// ---- split ----

std::string trimmed(nb::handle v) {
  std::string t = v.is_none() ? std::string() : text_of(v);
  size_t from = t.find_first_not_of(' '), to = t.find_last_not_of(' ');
  return from == std::string::npos ? std::string() : t.substr(from, to - from + 1);
}

// The rows a split takes: those of the combination the return names, the one the front split
// whatever the age of the lots it binds; a return that names none leaves it to age, oldest first.
// A named row that still carries the session's own number may be another combination's.
nb::object rows_split(Action& a, nb::handle rows) {
  const std::string named = trimmed(get_or_none(a.rsp, VTK("ComTradeID")));
  if (named.empty()) return nb::borrow(rows);
  nb::list out;
  for (nb::handle d : rows) {
    if (trimmed(field(d, VTK("ComTradeID"))) != named) continue;
    if (a.asking && combinations::leg_named_here(a.self, text_of(combinations::leg_key(d))))
      a.fits = false;
    out.append(d);
  }
  return out;
}

// While asking: whether the bound lot of row `d` holds the `moved` lots a split releases from it.
void bound_lot_holds(Action& a, const Books& b, nb::handle d, long long moved) {
  const std::string key = lot_key(d, "4");
  nb::object bound = get_or_none(b.lots, nb::str(key.c_str(), key.size()));
  long long& taken = a.taken[key];
  taken += moved;
  if (bound.is_none() || whole(field(bound, VTK("Volume"))) < taken) a.fits = false;
}

// Releases the action's volume on each leg from the combination the return names (or the oldest
// combinations of its id and direction, found by their first leg, when it names none).
void split(Action& a, const Books& b) {
  nb::object ids = nb::steal(PySet_New(nullptr));
  nb::int_ zero(0), one(1);
  nb::list values = nb::list(b.legs.attr(VTK("values"))());
  for (nb::handle v : values) {
    if (truthy(field(v, VTK("TotalAmt"))) && field(v, VTK("LegID")).equal(zero) &&
        field(v, VTK("CombInstrumentID")).equal(a.comb_id) &&
        field(v, VTK("Direction")).equal(a.direction))
      if (PySet_Add(ids.ptr(), field(v, VTK("ComTradeID")).ptr()) < 0) throw nb::python_error();
  }
  nb::list leg1, leg2;
  for (nb::handle v : values) {
    if (!has_key(ids, field(v, VTK("ComTradeID"))) || !truthy(field(v, VTK("TotalAmt")))) continue;
    nb::object leg_id = field(v, VTK("LegID"));
    if (leg_id.equal(zero))
      leg1.append(v);
    else if (leg_id.equal(one))
      leg2.append(v);
  }
  nb::object lists[2] = {rows_split(a, sorted_records(a, leg1, "pos_combin")),
                         rows_split(a, sorted_records(a, leg2, "pos_combin"))};
  for (nb::object& list : lists) {
    for (nb::handle d : list) {
      if (!truthy(field(d, VTK("TotalAmt")))) continue;
      long long& want = a.left[field(d, VTK("LegID")).equal(zero) ? 0 : 1];
      if (want <= 0) break;
      long long moved = std::min(whole(field(d, VTK("TotalAmt"))), want);
      if (a.asking) {
        bound_lot_holds(a, b, d, moved);
        named(a, WordBook::kDetails, lot_key(d, "4"));
        named(a, WordBook::kDetails, lot_key(d, "0"));
        named(a, WordBook::kCombDetails, text_of(combinations::leg_key(d)));
        want -= moved;
        if (want <= 0) break;
        continue;
      }
      nb::object iid = field(d, VTK("InstrumentID"));
      double multiple = num(field(item(b.table, iid), VTK("VolumeMultiple")));
      nb::str mk_bound(lot_key(d, "4").c_str()), mk_single(lot_key(d, "0").c_str());
      nb::object bound = item(b.lots, mk_bound);
      LotRates r = lot_rates(a, b, iid, field(d, VTK("Direction")), bound);

      booking::MovedLot bound_v = read_lot(bound), single_v;
      const bool single_new = !has_key(b.lots, mk_single);
      nb::object single;
      if (single_new) {
        single = rec::deep_copy(bound);
        single_v = bound_v;
      } else {
        single = item(b.lots, mk_single);
        single_v = read_lot(single);
      }
      nb::str leg_name = combinations::leg_key(d);
      nb::object record = item(b.legs, leg_name);
      booking::MovedLeg leg{whole(field(record, VTK("TotalAmt"))),
                             num(field(record, VTK("Margin"))),
                             num(field(record, VTK("ExchMargin")))};
      booking::split_release(bound_v, single_v, single_new, leg, moved, multiple, r.values);

      if (single_new) {
        set_field(b.lots, mk_single, single);
        made_lot(single, single_v, "0", flt(single_v.margin), flt(single_v.exch_margin));
      } else {
        set_field(single, VTK("Volume"), int_of(single_v.volume));
        set_field(single, VTK("Margin"), flt(single_v.margin));
        set_field(single, VTK("ExchMargin"), flt(single_v.exch_margin));
        write_profits(single, single_v.profits);
      }
      write_profits(bound, bound_v.profits);
      set_field(bound, VTK("Volume"), int_of(bound_v.volume));
      set_field(record, VTK("Margin"), flt(leg.margin));
      set_field(record, VTK("ExchMargin"), flt(leg.exch_margin));
      set_field(record, VTK("TotalAmt"), int_of(leg.total_amt));

      want -= moved;
      if (want <= 0) break;
    }
    if (a.left[0] <= 0 && a.left[1] <= 0) return;
  }
}

// ---- combine ----

// `text`.split(sep) into exactly two parts, as the unpacking of the two would demand.
std::pair<nb::object, nb::object> two_parts(nb::handle text, const char* sep) {
  nb::object parts = text.attr(VTK("split"))(sep);
  if (nb::len(parts) != 2) {
    PyErr_Format(PyExc_ValueError, "%R does not split at %R into two parts", text.ptr(),
                 nb::str(sep).ptr());
    throw nb::python_error();
  }
  return {parts[0], parts[1]};
}

// Whether leg 2 is held opposite to the action's direction. Types outside the rule are read from
// the combination's own legs when they were queried; otherwise they count as a spread. Never a
// value left over from an earlier action.
bool leg2_opposite(const Action& a, const Books& b, nb::handle type, nb::handle leg1) {
  std::string t = text_of(type), opt;
  if (t == "BFO" || t == "PRT") opt = text_of(field(item(b.table, leg1), VTK("OptionsType")));
  if (auto rule = booking::leg2_opposite(t, opt)) return *rule;
  nb::object legs = get_or_none(nb::getattr(a.self, VTK("_CombInstrumentIDs")), a.comb_id);
  nb::object dir[2];
  if (!legs.is_none())
    for (nb::handle l : legs) {
      nb::object id = get_or_none(l, VTK("LegID"));
      for (long k : {0L, 1L})
        if (id.equal(nb::int_(k)) && !dir[k].is_valid()) dir[k] = get_or_none(l, VTK("Direction"));
    }
  if (dir[0].is_valid() && dir[1].is_valid()) return !dir[0].equal(dir[1]);
  return true;
}

// The lots a combine may take on SHFE and INE. An action record without an offset flag (the CTP
// record has none) leaves the choice to the age order alone, as on every other exchange.
bool offset_passes(const Action& a, nb::handle lot, bool shfe) {
  if (!shfe) return true;
  nb::object flag = get_or_none(a.rsp, VTK("OffsetFlag"));
  if (flag.is_none()) return true;
  bool today =
      text_of(field(lot, VTK("OpenDate"))) == text_of(nb::getattr(a.self, VTK("TradingDay")));
  return booking::offset_allows(text_of(flag), today);
}

// The ComTradeID the action's return names, the front's number of the combination, else the next
// one of the session's counter (taken only when the action moves its lots). Rows the books hold
// under the named number already are the front's copy of this combination: the door finds them
// written by a newer word and the action moves nothing.
nb::object combination_trade_id(const Action& a) {
  nb::object given = field(a.rsp, VTK("ComTradeID"));
  nb::object counter = nb::getattr(a.self, VTK("_ComTradeID"));
  if (!trimmed(given).empty()) {
    nb::object n = nb::steal(PyNumber_Long(given.attr(VTK("replace"))(" ", "").ptr()));
    if (!n.is_valid()) throw nb::python_error();
    int larger = PyObject_RichCompareBool(n.ptr(), counter.ptr(), Py_GT);
    if (larger < 0) throw nb::python_error();
    if (larger && !a.asking) nb::setattr(a.self, VTK("_ComTradeID"), n);
    return given;
  }
  nb::object next = nb::steal(PyNumber_Add(counter.ptr(), nb::int_(1).ptr()));
  if (!next.is_valid()) throw nb::python_error();
  if (!a.asking) nb::setattr(a.self, VTK("_ComTradeID"), next);
  return nb::str(next);
}

// While asking: rows the books hold under the number the front gave the new combination, other
// than those the action files, are another combination's under a number the session gave it, or
// the front's copy of this one: which lots the front bound is then not the books' to say.
void holds_no_other_rows(Action& a, const Books& b, nb::handle com,
                         const std::set<std::string>& rows) {
  const std::string number = trimmed(com);
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(b.legs.ptr(), &pos, &k, &v))
    if (trimmed(field(v, VTK("ComTradeID"))) == number && truthy(field(v, VTK("TotalAmt"))) &&
        !rows.count(text_of(k)))
      a.fits = false;
}

void combine(Action& a, const Books& b) {
  nb::object exchange = field(a.rsp, VTK("ExchangeID"));
  const bool shfe = is_text(exchange, "SHFE") || is_text(exchange, "INE");
  auto [type, legs] = two_parts(a.comb_id, " ");
  auto [leg1, leg2] = two_parts(legs, "&");
  const bool opposite = leg2_opposite(a, b, type, leg1);

  nb::list found[2];
  for (nb::handle v : nb::list(b.lots.attr(VTK("values"))())) {
    if (is_text(field(v, VTK("TradeType")), "4") || !truthy(field(v, VTK("Volume")))) continue;
    nb::object iid = field(v, VTK("InstrumentID"));
    bool same = field(v, VTK("Direction")).equal(a.direction);
    if (iid.equal(leg1) && same) {
      if (offset_passes(a, v, shfe)) found[0].append(v);
      continue;
    }
    if (iid.equal(leg2) && same != opposite && offset_passes(a, v, shfe)) found[1].append(v);
  }
  nb::object lists[2] = {sorted_records(a, found[0], "pos"), sorted_records(a, found[1], "pos")};
  nb::object com = combination_trade_id(a);
  std::set<std::string> rows;  // the leg rows the action files, named while asking

  for (int leg = 0; leg < 2; ++leg) {
    long long& want = a.left[leg];
    for (nb::handle d : lists[leg]) {
      if (!truthy(field(d, VTK("Volume")))) continue;
      if (want <= 0) break;
      long long moved = std::min(whole(field(d, VTK("Volume"))), want);
      nb::object iid = field(d, VTK("InstrumentID"));
      nb::str mk_bound(lot_key(d, "4").c_str());
      if (a.asking) {
        named(a, WordBook::kDetails, lot_key(d, "4"));
        named(a, WordBook::kDetails, lot_key(d, text_of(field(d, VTK("TradeType"))).c_str()));
        nb::dict leg_row;
        leg_row[VTK("ComTradeID")] = com;
        leg_row[VTK("OpenDate")] = field(d, VTK("OpenDate"));
        leg_row[VTK("TradeID")] = field(d, VTK("TradeID"));
        leg_row[VTK("LegID")] = int_of(leg);
        const std::string row = text_of(combinations::leg_key(leg_row));
        rows.insert(row);
        named(a, WordBook::kCombDetails, row);
        want -= moved;
        if (want <= 0) break;
        continue;
      }
      double multiple = num(field(item(b.table, iid), VTK("VolumeMultiple")));
      LotRates r = lot_rates(a, b, iid, field(d, VTK("Direction")), d);

      booking::MovedLot single_v = read_lot(d), bound_v;
      const bool bound_new = !has_key(b.lots, mk_bound);
      nb::object bound;
      if (bound_new) {
        bound = rec::deep_copy(d);
        bound_v = single_v;
      } else {
        bound = item(b.lots, mk_bound);
        bound_v = read_lot(bound);
      }
      booking::Margins m =
          booking::combine_bind(single_v, bound_v, bound_new, moved, multiple, r.values);
      if (bound_new) {
        set_field(b.lots, mk_bound, bound);
        made_lot(bound, bound_v, "4", int_of(0), int_of(0));
      } else {
        set_field(bound, VTK("Volume"), int_of(bound_v.volume));
        write_profits(bound, bound_v.profits);
      }
      set_field(d, VTK("Margin"), flt(single_v.margin));
      set_field(d, VTK("ExchMargin"), flt(single_v.exch_margin));
      write_profits(d, single_v.profits);
      set_field(d, VTK("Volume"), int_of(single_v.volume));

      nb::dict rec;
      rec[VTK("Margin")] = flt(m.margin);
      rec[VTK("ExchMargin")] = flt(m.exch_margin);
      rec[VTK("TotalAmt")] = int_of(moved);
      rec[VTK("BrokerID")] = field(a.rsp, VTK("BrokerID"));
      rec[VTK("ComTradeID")] = com;
      rec[VTK("CombInstrumentID")] = a.comb_id;
      rec[VTK("Direction")] = field(d, VTK("Direction"));
      rec[VTK("ExchangeID")] = exchange;
      rec[VTK("HedgeFlag")] = field(a.rsp, VTK("HedgeFlag"));
      rec[VTK("InstrumentID")] = iid;
      rec[VTK("InvestUnitID")] = field(a.rsp, VTK("InvestUnitID"));
      rec[VTK("InvestorID")] = field(a.rsp, VTK("InvestorID"));
      rec[VTK("LegID")] = int_of(leg);
      rec[VTK("LegMultiple")] = int_of(1);
      rec[VTK("MarginRateByMoney")] = r.by_money;
      rec[VTK("MarginRateByVolume")] = r.by_volume;
      rec[VTK("OpenDate")] = field(d, VTK("OpenDate"));
      rec[VTK("SettlementID")] = field(a.rsp, VTK("SettlementID"));
      rec[VTK("TradeGroupID")] = com;
      rec[VTK("TradeID")] = field(d, VTK("TradeID"));
      rec[VTK("TradingDay")] =
          leg == 0 ? field(a.rsp, VTK("TradingDay")) : field(d, VTK("TradingDay"));
      nb::str leg_name = combinations::leg_key(rec);
      set_field(b.legs, leg_name, rec);

      want -= moved;
      if (want <= 0) break;
    }
  }
  if (a.asking) holds_no_other_rows(a, b, com, rows);
}

// ---- the return ----

// The rates of the combination's futures legs, fetched before the rebooking takes data_lock.
// A fetch that has to ask the broker goes through the query sender, which may be waiting for this
// very action's acknowledgement: `before_query` hands that over first.
template <class F>
RateCache fetch_rates(nb::handle self, nb::handle comb_id, F&& before_query) {
  RateCache out;
  nb::object leg1, leg2;
  if (!quotes::combination_legs(comb_id, leg1, leg2)) return out;
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (nb::object* leg : {&leg1, &leg2}) {
    nb::object ins = get_or_none(table, *leg);
    if (ins.is_none() || is_option(get_or_none(ins, VTK("OptionsType")))) continue;
    if (!has_key(ins, VTK("LongMarginRatioByMoney"))) before_query();
    out[text_of(*leg)] =
        nb::getattr(self, VTK("get_symbol_marginrate"))(*leg, nb::arg("block") = true);
  }
  return out;
}

std::string foreign_line(nb::handle rsp) {
  return now_text() + " -监测到外部申请组合,合约:" + text_of(field(rsp, VTK("InstrumentID"))) +
         ", 方向:" + (is_text(field(rsp, VTK("Direction")), "0") ? "多" : "空") +
         ", 数量:" + text_of(field(rsp, VTK("Volume"))) +
         ", 执行:" + (is_text(field(rsp, VTK("CombDirection")), "1") ? "拆分" : "合并") +
         ", 状态:" + text_of(field(rsp, VTK("StatusMsg"))) + "\n";
}

}  // namespace

void on_rtn_comb_action(nb::handle self, const Message& m) {
  if (!has_record(m.rsp)) return;
  nb::object rsp = m.rsp;
  nb::object status = field(rsp, VTK("ActionStatus"));
  const bool accepted = is_text(status, "b"), rejected = is_text(status, "c");
  if (!accepted && !rejected) return;
  log_line(self, now_text() + " -OnRtnCombAction申请组合," + record_text(rsp) + "\n", false);

  const bool own = field(rsp, VTK("FrontID")).equal(nb::getattr(self, VTK("_FrontID"))) &&
                   field(rsp, VTK("SessionID")).equal(nb::getattr(self, VTK("_SessionID")));
  bool acked = false;
  // The query sender waits for the acknowledgement of the action it sent last; it goes before any
  // query of this return, which would otherwise queue behind that wait.
  auto acknowledge = [&] {
    if (!own || acked) return;
    acked = true;
    // Only the action in flight that this return answers is completed: a return that comes after
    // its caller gave up must not complete the query sent since.
    nb::object request = comb_action_request(self, rsp);
    if (request.is_none()) return;
    if (rejected) {
      nb::dict info;
      info[VTK("ErrorID")] = 1;
      info[VTK("ErrorMsg")] = field(rsp, VTK("StatusMsg"));
      set_field(m.msg, VTK("pRspInfo"), info);
    }
    set_field(m.msg, VTK("bIsLast"), Py_True);
    set_field(m.msg, VTK("nRequestID"), request);
    post_ack(self, field(m.msg, VTK("nRequestID")), field(m.msg, VTK("bIsLast")),
             field(m.msg, VTK("pRspInfo")));
  };

  if (accepted) {
    nb::object comb_id = field(rsp, VTK("InstrumentID"));
    nb::object way = field(rsp, VTK("CombDirection"));
    const bool splits = is_text(way, "1"), combines = is_text(way, "0");
    RateCache rates;
    if (splits || combines) rates = fetch_rates(self, comb_id, acknowledge);
    WordWrites writes(native(self), word_of(m.msg));
    bool moved = false, unfit = false, asked = false;
    {
      DataLock hold(self);
      long long volume = whole(field(rsp, VTK("Volume")));
      Books books(self);
      // Whether the books hold what the action moves (found while asking).
      auto run = [&](WordWrites* asking) {
        Action a{self, rsp, comb_id, field(rsp, VTK("Direction")), {volume, volume}, rates, asking,
                 true, {}};
        if (splits)
          split(a, books);
        else if (combines)
          combine(a, books);
        return a.fits && a.left[0] <= 0 && a.left[1] <= 0;
      };
      const bool fits = run(&writes);
      if ((splits || combines) && !fits) {
        // Nothing to apply as the books stand: the front's copies of both books say what it did.
        // A book newer than the word may be why (asked when only one is); else the books are
        // not the front's and both are asked.
        bool ask = false;
        unfit = two_books_older(self, writes.word(), ask);
        if (unfit || ask) {
          ask_two_books(self);
          asked = true;
        }
      } else if (two_books_may(self, writes, &asked)) {
        run(nullptr);
        writes.wrote();
        moved = splits || combines;
        if (moved) action_booked(self, writes, combines);
      }
      // Not applied, both books asked: the account is worked out from their answers.
      if (asked) account_after_two_books(native(self), writes.word());
    }
    if (unfit)
      log_stamped(self, "组合回报与持仓不符,未记账,重新查询持仓明细和组合持仓明细:" +
                            record_text(rsp) + "\n",
                  false);
    acknowledge();
    if (moved)
      account_after_action(self, writes);
    else if (splits || combines)
      // The front's account says what an action the books did not apply did to it.
      queue_refresh(self, "ReqQryTradingAccount");
    nb::dict kw;
    kw[VTK("InstrumentID")] = comb_id;
    kw[VTK("no_back")] = true;
    kw[VTK("wait_return")] = false;
    sendreq(self, nb::str("ReqQryInvestorPosition"), kw);
    trade_books_changed(self);
    nb::object position = nb::getattr(self, VTK("get_position"))(nb::arg("InstrumentID") = comb_id,
                                                                 nb::arg("_ctp") = true);
    push_one(self, VTK("pos"), comb_id, position);
  }
  acknowledge();
  if (!own) log_line(self, foreign_line(rsp), true);
}

}  // namespace vantrel::trader::order_returns
