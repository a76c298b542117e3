// What working orders hold back: the positions their closes hold, the margin of their opens and
// the commission of all of them; and the margin the broker reports for the positions held.
//
// The working orders are kept in a FrozenBook that follows _OrderDict: every store of an order
// record tells it the order's values, so the getters read sums kept per instrument instead of
// copying the whole order book on each call (order entry asks on every order). A book that was
// changed by other hands (its size or identity no longer matches) is read afresh in full.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "py/interp.h"
#include "py/records.h"
#include "trader/book_watch.h"
#include "trader/fees/support.h"
#include "trader/session_attrs.h"

namespace vantrel::trader::fees {

namespace {
// A record's text field; "" when it has none. Every order record stored passes here: a text's
// own characters are taken without str() (which gives the text itself).
std::string field_text(nb::handle v) {
  if (v.is_none()) return std::string();
  if (py::exact_str(v)) {
    const char* t = PyUnicode_AsUTF8(v.ptr());
    if (!t) throw nb::python_error();
    return t;  // up to a NUL, as text() reads it
  }
  return text(v);
}
// A record's number field; 0 when it has none (the local record of a market order has no price;
// the broker books one at 0).
double field_num(nb::handle v) { return v.is_none() ? 0.0 : num(v); }
}  // namespace

// The fields' values as working_field names them, None for one the record lacks.
static booking::WorkingOrder working_of_fields(const nb::object (&fields)[kWorkingFields]) {
  booking::WorkingOrder o;
  o.instrument = field_text(fields[0]);
  o.exchange = field_text(fields[1]);
  o.direction = field_text(fields[2]);
  o.offset = field_text(fields[3]);
  o.alive = !fields[4].is_none() && is_alive(fields[4]);
  o.volume = field_num(fields[5]);
  o.price = field_num(fields[6]);
  return o;
}

booking::WorkingOrder working_of(nb::handle record) {
  nb::object fields[kWorkingFields];
  for (int i = 0; i < kWorkingFields; ++i) fields[i] = get_or_none(record, working_field(i));
  return working_of_fields(fields);
}

booking::WorkingOrder counted_order(const FrozenState& st, const std::string& order_id,
                                    booking::WorkingOrder o) {
  if (st.unbooked_opens.empty()) return o;
  auto it = st.unbooked_opens.find(order_id);
  if (it == st.unbooked_opens.end() || !(it->second.order.volume > 0)) return o;
  o.volume += it->second.order.volume;
  o.alive = true;
  return o;
}

void recount_order(nb::handle self, const std::string& order_id) {
  FrozenState& st = native(self).frozen;
  nb::object orders = SESSION_ATTR(self, "_OrderDict");
  // A book out of step is read afresh, with these counts, by the next getter.
  if (st.source != orders.ptr()) return;
  nb::object record = get_or_none(orders, nb::str(order_id.c_str(), order_id.size()));
  if (record.is_none()) return;
  st.book.put(order_id, counted_order(st, order_id, working_of(record)));
}

namespace {

namespace bk = booking;

nb::dict frozen_pos_dict(nb::handle short_today, nb::handle long_today, nb::handle short_his,
                         nb::handle long_his) {
  nb::dict d;
  d[VTK("short_frozen_today")] = short_today;
  d[VTK("long_frozen_today")] = long_today;
  d[VTK("short_frozen_his")] = short_his;
  d[VTK("long_frozen_his")] = long_his;
  return d;
}

nb::dict zero_frozen_pos() {
  nb::int_ z(0);
  return frozen_pos_dict(z, z, z, z);
}

// The frozen book in step with _OrderDict (data_lock held).
FrozenState& synced(nb::handle self) {
  FrozenState& st = native(self).frozen;
  nb::object orders = SESSION_ATTR(self, "_OrderDict");
  if (st.source == orders.ptr() && st.book.size() == nb::len(orders)) return st;
  st.book.clear();
  Py_XDECREF(st.source);
  st.source = orders.inc_ref().ptr();
  for (auto [id, record] : nb::borrow<nb::dict>(orders)) {
    std::string name = text(id);
    st.book.put(name, counted_order(st, name, working_of(record)));
  }
  return st;
}

nb::object frozen_pos_of(const bk::FrozenVolumes& v) {
  return frozen_pos_dict(nb::int_(v.short_today), nb::int_(v.long_today), nb::int_(v.short_his),
                         nb::int_(v.long_his));
}

// With data_lock held.
bk::FrozenVolumes frozen_volumes_in(nb::handle self, nb::handle arg) {
  FrozenState& st = synced(self);
  bk::FrozenVolumes v;
  if (st.book.size() == 0 && st.reserved.empty()) return v;
  // A plain text id is its own str(): its characters are taken as they are.
  const char* plain = py::exact_str(arg) ? PyUnicode_AsUTF8(arg.ptr()) : nullptr;
  if (!plain && PyErr_Occurred()) throw nb::python_error();
  std::string id = plain ? std::string(plain) : text(arg);
  v = st.book.frozen_volumes(id);
  for (auto& [token, r] : st.reserved)
    bk::add_frozen_close(v, id, r.order.instrument, r.order.exchange, r.order.offset,
                         r.order.direction, static_cast<long long>(r.order.volume));
  for (auto& [order_id, u] : st.unbooked)
    if (u.order.volume > 0)
      bk::add_frozen_close(v, id, u.order.instrument, u.order.exchange, u.order.offset,
                           u.order.direction, static_cast<long long>(u.order.volume));
  return v;
}


nb::object frozen_pos_in(nb::handle self, nb::handle arg) {
  return frozen_pos_of(frozen_volumes_in(self, arg));
}

nb::object get_frozen_pos(nb::handle self, nb::handle arg) {
  DataLock hold(self);
  return frozen_pos_in(self, arg);
}

// The DataFrame form: the same kept orders, counted by that form's own rules.
nb::object get_frozen_pos2(nb::handle self, nb::handle arg) {
  DataLock hold(self);
  FrozenState& st = synced(self);
  if (st.book.size() == 0) return zero_frozen_pos();
  return frozen_pos_of(st.book.frame_volumes(text(arg)));
}

nb::object get_pos_margin(nb::handle self) {
  DataLock hold(self);
  nb::object total = nb::int_(0);
  for (nb::handle p : nb::getattr(self, VTK("_PositionDict")).attr(VTK("values"))())
    total = total + key(p, VTK("UseMargin"));
  return total;
}

nb::dict quote_request(nb::handle id) {
  nb::dict d;
  d[VTK("reqfuncname")] = "get_quote";
  d[VTK("InstrumentID")] = id;
  d[VTK("wait_return")] = true;
  return d;
}

// A leg's price from its quote: the last price once it traded, else the pre-settlement price.
double leg_price_of(nb::handle quote) {
  return bk::leg_price(num(key(quote, VTK("Volume"))), num(key(quote, VTK("LastPrice"))),
                       num(key(quote, VTK("PreSettlementPrice"))));
}

// A leg's quote: from the snapshot query when the caller may wait, else the quote book's alone
// (a caller that does not wait sends nothing to the broker). None when there is none.
nb::object leg_quote(nb::handle self, nb::handle leg, bool block) {
  if (block) return nb::getattr(self, VTK("get_quote"))(quote_request(leg));
  return get_or_none(nb::getattr(self, VTK("_Quote")), leg);
}

// The rates of an instrument: read from its record when it holds them (the getters would answer
// the same), else through the getter, which asks the broker when `block`.
bk::MarginRatios futures_ratios(nb::handle self, nb::handle id, nb::handle ins, nb::handle block) {
  if (has_key(ins, VTK("LongMarginRatioByMoney")))
    return bk::choose_margin_ratios(margin_rates(ins));
  return bk::choose_margin_ratios(
      margin_rates(nb::getattr(self, VTK("get_symbol_marginrate"))(id, block)));
}
bk::CommissionRates commissions(nb::handle self, nb::handle id, nb::handle ins, nb::handle block) {
  if (has_key(ins, VTK("OpenRatioByMoney"))) return commission_rates(ins);
  return commission_rates(commission_of(self, id, ins, block));
}

// The instruments whose working orders count (all, or the one asked for) and what order entries
// have reserved on them meanwhile.
struct Counted {
  std::vector<std::string> ids;
  double first_price = 0;  // of the first working open, for an option's rate query
  double reserved_margin = 0, reserved_commission = 0;
};
// With data_lock held and the book in step (synced).
Counted counted_in(FrozenState& st, const std::string& only, bool opens_only, bool with_reserved) {
  Counted c;
  c.ids = st.book.instruments(opens_only, only);
  if (!with_reserved) return c;
  for (auto& [token, r] : st.reserved) {
    if (!only.empty() && r.order.instrument != only) continue;
    c.reserved_margin += r.margin;
    c.reserved_commission += r.commission;
  }
  return c;
}
Counted counted(nb::handle self, nb::handle InstrumentID, bool opens_only, bool with_reserved) {
  DataLock hold(self);
  FrozenState& st = synced(self);
  std::string only = empty_arg(InstrumentID) ? std::string() : text(InstrumentID);
  return counted_in(st, only, opens_only, with_reserved);
}

// What one instrument's sum is read with.
struct Priced {
  std::string id;
  enum { kFutures, kOption, kSpread } kind = kFutures;
  double multiple = 0;
  bk::MarginRatios ratios;
  double fixed = 0, mini = 0;  // an option's seller margin
  double spread = 0;           // a combination's price
};

// An option's seller-margin rates; the rate query is asked at its first working order's price.
void option_rates_of(nb::handle self, nb::handle id, nb::handle ins, nb::handle block,
                     Priced& p) {
  nb::object rates = nb::borrow(ins);
  if (!has_key(ins, VTK("FixedMargin"))) {
    double price = 0;
    {
      DataLock hold(self);
      std::vector<bk::WorkingOrder> opens = synced(self).book.working(p.id, true);
      if (!opens.empty()) price = opens.front().price;
    }
    rates = nb::getattr(self, VTK("get_option_marginrate"))(id, flt(price), 0, "1", block);
  }
  p.fixed = num(key(rates, VTK("FixedMargin")));
  p.mini = num(key(rates, VTK("MiniMargin")));
}

// A combination's price and ratios; false (with a log line) when a leg has no quote to price it.
bool spread_of(nb::handle self, nb::handle id, nb::handle block, Priced& p) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  auto [leg1, leg2] = two_legs(id);
  nb::object leg1_ins = item(table, leg1);
  p.multiple = num(key(leg1_ins, VTK("VolumeMultiple")));
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  nb::object q1, q2;
  if (has_key(quotes, id)) {
    // A leg may have left the quote book (unsubscribed) while the spread works.
    q1 = get_or_none(quotes, leg1);
    q2 = get_or_none(quotes, leg2);
  } else {
    bool wait = truthy(block);
    q1 = leg_quote(self, leg1, wait);
    q2 = leg_quote(self, leg2, wait);
    if (wait) nb::getattr(self, VTK("get_quote"))(quote_request(id));
  }
  std::map<std::string, int>& unpriced = native(self).frozen.unpriced;
  if (q1.is_none() || q2.is_none()) {
    // The orders of this combination cannot be priced now and are left out rather than ending
    // the caller. Every reading of the frozen margin comes here again meanwhile: the log says it
    // once for each leg missing, until the combination is priced again.
    const int missing = (q1.is_none() ? 1 : 0) | (q2.is_none() ? 2 : 0);
    int& told = unpriced[text(id)];
    if ((told & missing) != missing) {
      told |= missing;
      log_line(self, now_text() + " -组合合约" + text(id) + "腿行情快照不可用,冻结保证金未计入\n");
    }
    return false;
  }
  if (!unpriced.empty()) unpriced.erase(text(id));
  p.spread = bk::combination_price(leg_price_of(q1), leg_price_of(q2));
  std::vector<bk::LegRate> legs;
  for (nb::handle d :
       nb::list(nb::getattr(self, VTK("_PositionCombineDetailDict")).attr(VTK("values"))()))
    if (key(d, VTK("CombInstrumentID")).equal(id))
      legs.push_back(
          {num(key(d, VTK("MarginRateByMoney"))), num(key(d, VTK("MarginRateByVolume")))});
  if (auto held = bk::held_leg_ratios(legs))
    p.ratios = *held;
  else
    p.ratios = futures_ratios(self, leg1, leg1_ins, block);
  return true;
}

// What each instrument's margin sum is read with; an instrument a combination leg's quote cannot
// price is left out (see spread_of).
std::vector<Priced> margin_pricing(nb::handle self, const Counted& c, nb::handle block,
                                   bool frame) {
  std::vector<Priced> priced;
  if (c.ids.empty()) return priced;
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (const std::string& name : c.ids) {
    Priced p;
    p.id = name;
    nb::str id(name.c_str(), name.size());
    nb::object ins = item(table, id);
    p.multiple = num(key(ins, VTK("VolumeMultiple")));
    if (is_option_type(key(ins, VTK("OptionsType")))) {
      p.kind = Priced::kOption;
      option_rates_of(self, id, ins, block, p);
    } else if (!frame && contains_amp(id)) {
      p.kind = Priced::kSpread;
      if (!spread_of(self, id, block, p)) continue;
    } else {
      p.ratios = futures_ratios(self, id, ins, block);
    }
    priced.push_back(p);
  }
  return priced;
}

// The margin sums of the book (data_lock held).
double margin_sum(bk::FrozenBook& book, const std::vector<Priced>& priced) {
  double total = 0.0;
  for (const Priced& p : priced) {
    if (p.kind == Priced::kOption)
      total += book.option_margin(p.id, p.multiple, p.fixed, p.mini);
    else
      total += book.margin(p.id, p.multiple, p.ratios,
                           p.kind == Priced::kSpread ? &p.spread : nullptr);
  }
  return total;
}

// The frozen margin. The DataFrame form (`frame`) margins a combination as an instrument of its
// own, at its own rates and limit prices, and leaves out what order entries have reserved.
nb::object frozen_margin(nb::handle self, nb::handle InstrumentID, nb::handle block, bool frame) {
  Counted c = counted(self, InstrumentID, true, !frame);
  if (c.ids.empty() && c.reserved_margin == 0) return flt(0.0);
  std::vector<Priced> priced = margin_pricing(self, c, block, frame);
  double total = 0.0;
  {
    DataLock hold(self);
    total = margin_sum(synced(self).book, priced);
  }
  if (c.reserved_margin != 0) total += c.reserved_margin;
  return flt(total);
}

// The price basis of one leg of a combination order: its quote's price, 0 when none is at hand.
double leg_basis(nb::handle self, nb::handle leg, bool block) {
  nb::object q = leg_quote(self, leg, block);
  double p = q.is_none() ? std::nan("") : leg_price_of(q);
  if (p != p) {
    log_line(self, now_text() + " -合约" + text(leg) + "无可用价格,冻结手续费只按手数计\n");
    return 0.0;
  }
  return p;
}

// One commission sum: an instrument's orders at the given rates, multiplier and (for a leg of a
// combination) price.
struct Charged {
  std::string id;
  double multiple = 0;
  bk::CommissionRates m;
  bool at_price = false;
  double price = 0;
};

// What each instrument's commission sums are read with, per instrument in the order counted.
std::vector<std::vector<Charged>> commission_charging(nb::handle self, const Counted& c,
                                                      nb::handle block, bool frame) {
  std::vector<std::vector<Charged>> charged;  // per instrument, its sums in the order added
  if (c.ids.empty()) return charged;
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (const std::string& name : c.ids) {
    nb::str id(name.c_str(), name.size());
    nb::object ins = item(table, id);
    std::vector<Charged> sums;
    if (frame || !contains_amp(id) || is_option_type(key(ins, VTK("OptionsType")))) {
      sums.push_back({name, num(key(ins, VTK("VolumeMultiple"))), commissions(self, id, ins, block)});
    } else {
      // A combination order trades both legs: each leg is charged at its own rates, multiplier
      // and price, not the spread price (which may be negative) at the first leg's rates.
      auto [leg1, leg2] = two_legs(id);
      for (nb::object leg : {leg1, leg2}) {
        nb::object leg_ins = item(table, leg);
        Charged ch{name, num(key(leg_ins, VTK("VolumeMultiple"))),
                   commissions(self, leg, leg_ins, block)};
        ch.at_price = true;
        ch.price = leg_basis(self, leg, truthy(block));
        sums.push_back(ch);
      }
    }
    charged.push_back(std::move(sums));
  }
  return charged;
}

// The commission sums of the book (data_lock held).
double commission_sum(bk::FrozenBook& book, const std::vector<std::vector<Charged>>& charged) {
  double total = 0.0;
  for (const auto& sums : charged) {
    double sum = 0;
    for (const Charged& ch : sums)
      sum += book.commission(ch.id, ch.multiple, ch.m, ch.at_price ? &ch.price : nullptr);
    total += sum;
  }
  return total;
}

// The frozen commission. The DataFrame form (`frame`) charges a combination at its own rates and
// limit prices, and leaves out what order entries have reserved.
nb::object frozen_commission(nb::handle self, nb::handle InstrumentID, nb::handle block,
                             bool frame) {
  Counted c = counted(self, InstrumentID, false, !frame);
  if (c.ids.empty() && c.reserved_commission == 0) return flt(0.0);
  std::vector<std::vector<Charged>> charged = commission_charging(self, c, block, frame);
  double total = 0.0;
  {
    DataLock hold(self);
    total = commission_sum(synced(self).book, charged);
  }
  if (c.reserved_commission != 0) total += c.reserved_commission;
  return flt(total);
}

}  // namespace

bk::FrozenVolumes update_frozen_pos_held(nb::handle self, nb::handle id, nb::handle record) {
  bk::FrozenVolumes v = frozen_volumes_in(self, id);
  if (!py::exact_dict(record))
    record.attr(VTK("update"))(frozen_pos_of(v));
  else
    put_frozen_pos(record, v);
  return v;
}

void put_frozen_pos(nb::handle record, const bk::FrozenVolumes& v) {
  // What update() with the getter's answer does to a plain dict, key by key in the answer's
  // order, without making the answer first: order entry refreshes a cached position each time.
  const std::pair<nb::handle, long long> fields[] = {{VTK("short_frozen_today"), v.short_today},
                                                     {VTK("long_frozen_today"), v.long_today},
                                                     {VTK("short_frozen_his"), v.short_his},
                                                     {VTK("long_frozen_his"), v.long_his}};
  for (const auto& [name, volume] : fields) {
    // A field that holds the same whole number already stays as it is.
    PyObject* held = PyDict_GetItemWithError(record.ptr(), name.ptr());  // borrowed
    if (held && py::exact_int(held)) {
      int overflow = 0;
      long long was = PyLong_AsLongLongAndOverflow(held, &overflow);
      if (!overflow && was == volume) continue;
    }
    if (PyErr_Occurred() || PyDict_SetItem(record.ptr(), name.ptr(), nb::int_(volume).ptr()) < 0)
      throw nb::python_error();
  }
}

FrozenPosMark frozen_pos_mark(nb::handle self, nb::handle orders) {
  // As synced() finds the book in step; a reserved close adds to the answer (frozen_volumes_in).
  FrozenState& st = native(self).frozen;
  FrozenPosMark m;
  // Not a fast-path test: the mark is kept with a cached position's verdict, which rests on the
  // book being a plain dict. With the fast paths off that verdict is never kept (its Watched
  // records are never unchanged), so nothing relies on the mark.
  if (st.source != orders.ptr() || !PyDict_CheckExact(orders.ptr()) ||
      st.book.size() != static_cast<std::size_t>(PyDict_GET_SIZE(orders.ptr())))
    return m;
  for (const auto& [token, r] : st.reserved)
    if (!r.order.opens()) return m;
  if (!st.unbooked.empty()) return m;
  m.kept = true;
  m.closes = st.book.close_changes();
  return m;
}

nb::object frozen_pos_asked(nb::handle self, nb::handle id) {
  if (own_method(self, VTK("get_frozen_pos"))) return get_frozen_pos(self, id);
  return nb::getattr(self, VTK("get_frozen_pos"))(id);
}

namespace {

// A number a plain dict holds under `name`, read without raising; false when it holds none. Read
// only behind rates_in_record's test of the fast paths: a false answer sends the caller to the
// getters.
bool plain_number(PyObject* d, nb::handle name, double& out) {
  PyObject* v = PyDict_GetItemWithError(d, name.ptr());  // borrowed
  if (v && PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (v && PyLong_CheckExact(v)) {
    out = PyLong_AsDouble(v);
    if (!(out == -1.0 && PyErr_Occurred())) return true;
  }
  PyErr_Clear();
  return false;
}

bool plain_numbers(PyObject* d, std::initializer_list<nb::handle> names, double* out) {
  for (nb::handle name : names)
    if (!plain_number(d, name, *out++)) return false;
  return true;
}

// What the frozen sums of a futures instrument are read with, taken from its own record.
struct RecordRates {
  double multiple = 0;
  bk::MarginRatios ratios;
  bk::CommissionRates commission;
};

// The multiplier and rates margin_pricing (with `margin`) and commission_charging read for an
// instrument whose record holds them: a plain record in a plain table, neither an option nor a
// combination, every figure a number. Nothing then calls a getter or asks the broker, and nothing
// read can raise. False for any other instrument.
bool rates_in_record(nb::handle table, const std::string& name, bool margin, RecordRates& out) {
  nb::str id(name.c_str(), name.size());
  if (!py::exact_dict(table) || contains_amp(id)) return false;
  PyObject* ins = PyDict_GetItemWithError(table.ptr(), id.ptr());  // borrowed
  if (!ins || !py::exact_dict(ins)) {
    PyErr_Clear();
    return false;
  }
  PyObject* kind = PyDict_GetItemWithError(ins, VTK("OptionsType").ptr());
  if (!kind || is_option_type(kind)) {
    PyErr_Clear();
    return false;
  }
  double m[6], c[6];
  if (!plain_number(ins, VTK("VolumeMultiple"), out.multiple)) return false;
  if (margin && !plain_numbers(ins,
                               {VTK("LongMarginRatioByMoney"), VTK("ShortMarginRatioByMoney"),
                                VTK("LongMarginRatioByVolume"), VTK("ShortMarginRatioByVolume"),
                                VTK("LongMarginRatio"), VTK("ShortMarginRatio")},
                               m))
    return false;
  if (!plain_numbers(ins,
                     {VTK("OpenRatioByMoney"), VTK("OpenRatioByVolume"), VTK("CloseRatioByMoney"),
                      VTK("CloseRatioByVolume"), VTK("CloseTodayRatioByMoney"),
                      VTK("CloseTodayRatioByVolume")},
                     c))
    return false;
  if (margin) out.ratios = bk::choose_margin_ratios({m[0], m[1], m[2], m[3], m[4], m[5]});
  out.commission = {{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}};
  return true;
}

// What rates_in_record read from the records that held the multiplier and the commission rates
// (with the margin ratios or without), kept while the table holds the same record under the id
// and the record keeps its fields: the interpreter tells of any change to either (a dict watcher),
// and the instrument is read afresh after one. Order entry reads the same few records on every
// order. Where dicts cannot be watched (before 3.12) nothing is kept. Touched with the GIL held.
class KeptRates {
 public:
  ~KeptRates() {
    if (Py_IsInitialized()) return;
    // Too late to let go of Python objects: they are left as they are.
    (void)table_.release();
    for (auto& [id, e] : by_id_) (void)e.record.release();
  }

  // The rates of `name` as rates_in_record(table, name, margin) reads them; false when it would
  // answer false.
  bool read(nb::handle table, const std::string& name, bool margin, RecordRates& out) {
    // What the cache rests on, not a fast-path test: only a plain table tells of every change.
    // With the fast paths off the table is never watched and nothing is kept.
    if (!PyDict_CheckExact(table.ptr())) return rates_in_record(table, name, margin, out);
    if (!table_.is(table) || table_mark_->changed) watch_table(table);
    auto it = watched_ ? by_id_.find(name) : by_id_.end();
    if (it != by_id_.end() && !it->second.mark->changed) return answer(it->second, margin, out);
    if (it != by_id_.end()) by_id_.erase(it);
    Entry e;
    if (!watched_ || !fill(table, name, e)) return rates_in_record(table, name, margin, out);
    return answer(by_id_.emplace(name, std::move(e)).first->second, margin, out);
  }

 private:
  struct Mark final : BookListener {
    bool changed = false;
    void added(PyObject*, PyObject*) override { changed = true; }
    void replaced(PyObject*, PyObject*, PyObject*) override { changed = true; }
    void removed(PyObject*, PyObject*) override { changed = true; }
    void reset() override { changed = true; }
    bool reads_old(PyObject*) const override { return false; }
  };
  struct Entry {
    nb::object record;
    std::shared_ptr<Mark> mark;  // on the record
    bool with_margin = false;    // the margin ratios were plain numbers too
    RecordRates rates;
  };

  static bool answer(const Entry& e, bool margin, RecordRates& out) {
    if (margin && !e.with_margin) return false;
    out = e.rates;
    return true;
  }

  // A new table, or one that gained, lost or replaced a record: every instrument is read afresh.
  void watch_table(nb::handle table) {
    by_id_.clear();
    table_ = nb::borrow(table);
    table_mark_ = std::make_shared<Mark>();
    watched_ = watch_book(table, table_mark_);
  }

  // The entry of an instrument whose record holds the multiplier and the commission rates as
  // numbers; false (nothing kept) for any other.
  static bool fill(nb::handle table, const std::string& name, Entry& e) {
    RecordRates without;
    if (!rates_in_record(table, name, false, without)) return false;
    nb::str id(name.c_str(), name.size());
    PyObject* ins = PyDict_GetItemWithError(table.ptr(), id.ptr());  // borrowed
    if (!ins) {
      PyErr_Clear();
      return false;
    }
    e.record = nb::borrow(ins);
    e.mark = std::make_shared<Mark>();
    if (!watch_book(e.record, e.mark)) return false;
    e.with_margin = rates_in_record(table, name, true, e.rates);
    if (!e.with_margin) e.rates = without;
    return true;
  }

  nb::object table_;
  std::shared_ptr<Mark> table_mark_ = std::make_shared<Mark>();
  bool watched_ = false;
  std::unordered_map<std::string, Entry> by_id_;
};

KeptRates& kept_rates(FrozenState& st) {
  if (!st.kept_rates) st.kept_rates = std::make_shared<KeptRates>();
  return *static_cast<KeptRates*>(st.kept_rates.get());
}

}  // namespace

namespace {

// all_frozen in the one hold of data_lock that counts the book, when every instrument counted
// has its rates in its record: the same sums in the same order as margin_sum and commission_sum.
std::optional<FrozenAmounts> frozen_from_records(nb::handle self, FrozenState& st,
                                                 const Counted& cm, const Counted& cc) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  KeptRates& kept = kept_rates(st);
  // A book works on a few instruments: their rates stay on the stack.
  RecordRates few[4];
  std::vector<RecordRates> many(cc.ids.size() > 4 ? cc.ids.size() : 0);
  RecordRates* rates = many.empty() ? few : many.data();
  for (std::size_t k = 0; k < cc.ids.size(); ++k) {
    bool margin = std::find(cm.ids.begin(), cm.ids.end(), cc.ids[k]) != cm.ids.end();
    if (!kept.read(table, cc.ids[k], margin, rates[k])) return std::nullopt;
  }
  // Every instrument with working opens has working orders: it is among cc's.
  auto rates_of = [&](const std::string& id) -> const RecordRates& {
    return rates[std::find(cc.ids.begin(), cc.ids.end(), id) - cc.ids.begin()];
  };
  FrozenAmounts out;
  for (const std::string& id : cm.ids) {
    const RecordRates& r = rates_of(id);
    out.margin += st.book.margin(id, r.multiple, r.ratios);
  }
  for (const std::string& id : cc.ids) {
    const RecordRates& r = rates_of(id);
    double sum = 0;
    sum += st.book.commission(id, r.multiple, r.commission);
    out.commission += sum;
  }
  if (cm.reserved_margin != 0) out.margin += cm.reserved_margin;
  if (cc.reserved_commission != 0) out.commission += cc.reserved_commission;
  return out;
}

// frozen_from_records for the usual book, one instrument with working orders, without listing
// the instruments: the same sums in the same order. None when the book holds another number of
// instruments or the record does not hold every rate (frozen_from_records then says the same).
std::optional<FrozenAmounts> frozen_of_sole(nb::handle self, FrozenState& st) {
  bool opens = false;
  const std::string* sole = st.book.sole_instrument(opens);
  if (!sole) return std::nullopt;
  RecordRates r;
  if (!kept_rates(st).read(SESSION_ATTR(self, "_ProductPropertyDict"), *sole, opens, r))
    return std::nullopt;
  FrozenAmounts out;
  if (opens) out.margin += st.book.margin(*sole, r.multiple, r.ratios);
  double sum = 0;
  sum += st.book.commission(*sole, r.multiple, r.commission);
  out.commission += sum;
  // As counted_in adds up what order entries reserved.
  double reserved_margin = 0, reserved_commission = 0;
  for (auto& [token, res] : st.reserved) {
    reserved_margin += res.margin;
    reserved_commission += res.commission;
  }
  if (reserved_margin != 0) out.margin += reserved_margin;
  if (reserved_commission != 0) out.commission += reserved_commission;
  return out;
}

}  // namespace

FrozenAmounts all_frozen(nb::handle self) {
  std::optional<DataLock> hold;
  return all_frozen(self, hold);
}

FrozenAmounts all_frozen(nb::handle self, std::optional<DataLock>& hold) {
  // As get_frozen_margin(block=True) and then get_frozen_commission(block=True) answer them, with
  // the book read for both in one hold of data_lock and summed for both in another; or all in
  // the first when the instruments' records hold every rate (order entry, usually).
  Counted cm, cc;
  {
    if (!hold) hold.emplace(self);
    FrozenState& st = synced(self);
    if (std::optional<FrozenAmounts> out = frozen_of_sole(self, st)) {
      out->into_lots = st.into_lots;
      return *out;
    }
    cm = counted_in(st, std::string(), true, true);
    cc = counted_in(st, std::string(), false, true);
    if (std::optional<FrozenAmounts> out = frozen_from_records(self, st, cm, cc)) {
      out->into_lots = st.into_lots;
      return *out;
    }
    hold.reset();
  }
  bool margins = !(cm.ids.empty() && cm.reserved_margin == 0);
  bool commissions = !(cc.ids.empty() && cc.reserved_commission == 0);
  std::vector<Priced> priced;
  std::vector<std::vector<Charged>> charged;
  if (margins) priced = margin_pricing(self, cm, Py_True, false);
  if (commissions) charged = commission_charging(self, cc, Py_True, false);
  FrozenAmounts out;
  {
    DataLock hold(self);
    FrozenState& st = synced(self);
    out.into_lots = st.into_lots;
    if (margins) out.margin = margin_sum(st.book, priced);
    if (commissions) out.commission = commission_sum(st.book, charged);
  }
  if (cm.reserved_margin != 0) out.margin += cm.reserved_margin;
  if (cc.reserved_commission != 0) out.commission += cc.reserved_commission;
  return out;
}

void add_frozen_methods(nb::dict ns) {
  def_method(ns, "get_frozen_pos", &get_frozen_pos, nb::arg("InstrumentID"));
  def_method(ns, "get_frozen_pos2", &get_frozen_pos2, nb::arg("InstrumentID"));
  def_method(ns, "get_pos_margin", &get_pos_margin);
  def_method(
      ns, "get_frozen_margin",
      [](nb::handle self, nb::handle id, nb::handle block) {
        return frozen_margin(self, id, block, false);
      }, nb::arg("InstrumentID").none() = "",
             nb::arg("block") = false);
  def_method(
      ns, "get_frozen_margin2",
      [](nb::handle self, nb::handle id, nb::handle block) {
        return frozen_margin(self, id, block, true);
      }, nb::arg("InstrumentID").none() = "",
      nb::arg("block") = false,
      "获取冻结保证金,按多空活动开仓单保证金求和,默认多空开仓单都占用保证金,不考虑保证金优惠\n"
      "InstrumentID: 合约代码,如rb2601,不填则查询账户冻结保证金\n"
      "return: 保证金之和");
  def_method(
      ns, "get_frozen_commission",
      [](nb::handle self, nb::handle id, nb::handle block) {
        return frozen_commission(self, id, block, false);
      },
             nb::arg("InstrumentID").none() = "", nb::arg("block") = false);
  def_method(
      ns, "get_frozen_commission2",
      [](nb::handle self, nb::handle id, nb::handle block) {
        return frozen_commission(self, id, block, true);
      },
             nb::arg("InstrumentID").none() = "", nb::arg("block") = false,
             "获取冻结手续费,不考虑手续费优惠\n"
             "InstrumentID: 合约代码,不填则查询账户冻结手续费\n"
             "return: 手续费之和");
}

unsigned long long reserve_order(nb::handle self, nb::handle record,
                                 const booking::WorkingOrder& order, double margin,
                                 double commission) {
  // Reservations are read and changed only with the GIL held, in C++ stretches that call nothing
  // able to hand the GIL over, and the map keeps its iterators on insertion: a reader holding
  // data_lock sees this one or not, as if it came just before or after its hold. So adding one
  // does not take data_lock (taking it costs each entry as much as the rest of this).
  FrozenState& st = native(self).frozen;
  unsigned long long token = st.next_token++;
  FrozenState::Reserved& r = st.reserved[token];
  r.order = order;
  r.margin = margin;
  r.commission = commission;
  r.record = nb::borrow(record).release().ptr();
  return token;
}

void release_order(nb::handle self, unsigned long long token) {
  FrozenState& st = native(self).frozen;
  // Usually gone already: the order reached the book (order_stored). Reservations change only
  // with the GIL held, so this look needs no data_lock, and a release with nothing left to do does
  // not wait for the lock behind a return worker.
  if (st.reserved.find(token) == st.reserved.end()) return;
  DataLock hold(self);
  auto it = st.reserved.find(token);
  if (it == st.reserved.end()) return;
  Py_XDECREF(it->second.record);
  st.reserved.erase(it);
}

}  // namespace vantrel::trader::fees

namespace vantrel::trader {

nb::handle working_field(int i) {
  static const nb::handle names[kWorkingFields] = {
      VTK("InstrumentID"), VTK("ExchangeID"),  VTK("Direction"), VTK("CombOffsetFlag"),
      VTK("OrderStatus"),  VTK("VolumeTotal"), VTK("LimitPrice")};
  return names[i];
}

void order_stored(nb::handle self, nb::handle order_id, nb::handle record) {
  order_stored(self, nb::getattr(self, VTK("_OrderDict")), order_id, record, nullptr);
}

void order_stored(nb::handle self, nb::handle orders, nb::handle order_id, nb::handle record,
                  const nb::object (*fields)[kWorkingFields]) {
  FrozenState& st = native(self).frozen;
  // A book out of step is read afresh by the next getter; telling it one order would not help.
  if (st.source == orders.ptr()) {
    // Order ids are plain texts: read without a str() call.
    Py_ssize_t n = 0;
    const char* s = py::exact_str(order_id) ? PyUnicode_AsUTF8AndSize(order_id.ptr(), &n) : nullptr;
    if (!s && PyErr_Occurred()) throw nb::python_error();
    std::string id = s ? std::string(s, static_cast<size_t>(n)) : text_of(order_id);
    // The book only ever grows between clears: an order it did not know makes it larger. (One
    // look-up of the id, not a second one before the put.)
    const booking::WorkingOrder order = fees::counted_order(
        st, id, fields ? fees::working_of_fields(*fields) : fees::working_of(record));
    const std::size_t known = st.book.size();
    st.book.put(id, order);
    bool fresh = st.book.size() != known;
    // The order has reached the book: what its entry reserved for it is now counted there.
    if (fresh)
      for (auto it = st.reserved.begin(); it != st.reserved.end(); ++it) {
        nb::object named = get_or_none(it->second.record, VTK("order_id"));
        if (!named.is_none() && named.equal(order_id)) {
          Py_XDECREF(it->second.record);
          st.reserved.erase(it);
          break;
        }
      }
  }
  file_order(self, order_id, record);
  order_named(self, order_id);
  order_stored(self);
}

}  // namespace vantrel::trader
