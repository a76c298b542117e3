// Marking a held position, its position details and the account to market on one tick.
// Runs on the tick worker's thread inside its data_lock section; the pushes it prepares are copied
// here, under the lock, and put on the owner's channel by the worker once the lock is released.
#include <cmath>
#include <cstring>

#include "booking/account.h"
#include "booking/profit.h"
#include "py/interp.h"
#include "trader/books.h"
#include "trader/dict_changes.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::quotes::detail {

namespace {

constexpr double kNaN = NAN;

bool is_long(nb::handle direction) { return is_code(direction, 0); }

void put_num(nb::handle record, nb::handle key, double v) {
  nb::object f = flt(v);
  int r = py::exact_dict(record) ? PyDict_SetItem(record.ptr(), key.ptr(), f.ptr())
                                 : PyObject_SetItem(record.ptr(), key.ptr(), f.ptr());
  if (r < 0) throw nb::python_error();
}

double field(nb::handle record, nb::handle key) { return num(item(record, key)); }

bool equal_text(nb::handle a, nb::handle b) {
  if (a.ptr() == b.ptr()) return true;
  // Texts whose hashes differ differ; a text keeps its hash once worked out (a dict look-up by
  // the instrument id did that), so most unequal ids are told apart without comparing them.
  if (py::exact_str(a) && py::exact_str(b)) {
    Py_hash_t ha = PyObject_Hash(a.ptr()), hb = PyObject_Hash(b.ptr());
    if (ha == -1 || hb == -1) throw nb::python_error();
    if (ha != hb) return false;
  }
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The hash of a text (kept by the text once worked out); -1 for anything else, and with the fast
// paths off (ids are then compared in full).
Py_hash_t text_hash(nb::handle v) {
  if (!py::exact_str(v)) return -1;
  Py_hash_t h = PyObject_Hash(v.ptr());
  if (h == -1) throw nb::python_error();
  return h;
}

// mapping[key] when `key` is in the mapping, else a null object: the membership test for any
// mapping; a plain dict's value comes with it.
nb::object entry_of(nb::handle mapping, nb::handle key) {
  if (py::exact_dict(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
  }
  return has_key(mapping, key) ? nb::borrow(Py_None) : nb::object();
}

// What the step of one detail of the ticking instrument (single, not an option) reads of it, in
// the order it reads them: the last settlement only for a lot opened before the trading day.
DetailWalk::MarkInputs read_mark_inputs(nb::handle d, nb::handle volume_key,
                                        nb::handle trading_day) {
  DetailWalk::MarkInputs in;
  in.sign = booking::side_sign(is_long(item(d, VTK("Direction"))));
  in.volume = field(d, volume_key);
  if (in.volume > 0) {
    in.open = field(d, VTK("OpenPrice"));
    in.today = equal_text(item(d, VTK("OpenDate")), trading_day);
    in.settle = in.today ? in.open : field(d, VTK("LastSettlementPrice"));
  }
  return in;
}

// q's LastPrice when it lies within q's limits, else nothing.
bool quoted_price(nb::handle q, double& price) {
  double last = field(q, VTK("LastPrice"));
  double lower = field(q, VTK("LowerLimitPrice"));
  double upper = field(q, VTK("UpperLimitPrice"));
  if (booking::within_limits(last, lower, upper)) {
    price = last;
    return true;
  }
  return false;
}

// Reads what the sums take of a detail, in the order the figures are needed (a missing field
// raises as the sum itself would), and notes its changes and its table entry's as of now.
void read_lot(DetailWalk::Lot& l, nb::handle table, nb::handle book) {
  l.rec.hold(l.rec.get());
  l.entry.clear();
  l.quote.clear();
  l.option = false;
  double volume = field(l.rec.get(), VTK("Volume"));
  l.counted = volume > 0;
  if (l.counted) {
    nb::object property = item(table, l.instrument);
    double dvm = field(property, VTK("VolumeMultiple"));
    l.option = is_option(property);
    if (!l.option) {
      l.by_date = field(l.rec.get(), VTK("PositionProfitByDate"));
      l.by_trade = field(l.rec.get(), VTK("PositionProfitByTrade"));
    } else {
      double price = 0.0;
      nb::object q = get_or_none(book, l.instrument);
      if (q.is_none() || !quoted_price(q, price))
        price = field(l.rec.get(), VTK("SettlementPrice"));
      if (!q.is_none()) l.quote.note(q);
      l.sign = booking::side_sign(is_long(item(l.rec.get(), VTK("Direction"))));
      l.open = field(l.rec.get(), VTK("OpenPrice"));
      l.volume = volume;
      l.vm = dvm;
      l.price = price;
    }
    l.entry.note(property);
  }
  l.rec.note(l.rec.get());
}

// An option lot's price read again, the rest of the lot being as read_lot left it: its quote's
// LastPrice within the quote's limits, else the detail's SettlementPrice.
void price_option(DetailWalk::Lot& l, nb::handle book) {
  l.quote.clear();
  double price = 0.0;
  nb::object q = get_or_none(book, l.instrument);
  if (q.is_none() || !quoted_price(q, price)) price = field(l.rec.get(), VTK("SettlementPrice"));
  if (!q.is_none()) l.quote.note(q);
  l.price = price;
}

// The account's own figures that the roll-up reads, with `base_key` as its starting balance.
booking::MarkFigures figures(nb::handle acc, nb::handle base_key) {
  booking::MarkFigures a;
  a.static_balance = field(acc, base_key);
  a.close_profit = field(acc, VTK("CloseProfit"));
  a.cash_in = field(acc, VTK("CashIn"));
  a.commission = field(acc, VTK("Commission"));
  a.curr_margin = field(acc, VTK("CurrMargin"));
  a.frozen_margin = field(acc, VTK("FrozenMargin"));
  a.frozen_commission = field(acc, VTK("FrozenCommission"));
  a.frozen_cash = field(acc, VTK("FrozenCash"));
  a.delivery_margin = field(acc, VTK("DeliveryMargin"));
  return a;
}

// Writes `v` under `key`, unless the record is `known` to hold it already (`last`, the value
// written there before, bit for bit): the value is then the same float as a new write would give.
void put_kept(nb::handle rec, nb::handle key, double v, double& last, bool known) {
  if (known && std::memcmp(&v, &last, sizeof v) == 0) return;
  put_num(rec, key, v);
  last = v;
}

// The step of one detail of the ticking instrument marked at M; `known`: the detail holds the
// `written` profits.
void mark_detail(nb::handle d, const DetailWalk::MarkInputs& in, double M, double vm,
                 double* written, bool known) {
  booking::LotMark mark{0.0, 0.0};
  if (in.volume > 0)
    mark = booking::mark_lot(M, in.open, in.settle, in.today, in.volume, vm, in.sign);
  put_kept(d, VTK("PositionProfitByDate"), mark.by_date, written[0], known);
  put_kept(d, VTK("PositionProfitByTrade"), mark.by_trade, written[1], known);
}

// The owner's copy of a record the worker keeps (see Kept): a flat record is the dict copied whole,
// without a look at its values while it is known to be flat. Notes whether it was.
nb::object kept_copy(nb::handle d, Kept& kept, bool known_flat) {
  kept.flat = known_flat || rec::flat_dict(d);
  if (!kept.flat) return snapshot(d);
  PyObject* c = PyDict_Copy(d.ptr());
  if (!c) throw nb::python_error();
  return nb::steal(c);
}

// Writes the account's marked sums and roll-up; returns its copy for the owner. Its own figures
// are read again only when something besides this worker changed it since the last tick.
nb::object write_account(nb::handle acc, const booking::HeldSums& sums, KeptAccount& kept) {
  const bool known = kept.rec.unchanged(acc);
  kept.rec.clear();
  double* w = kept.written;
  put_kept(acc, VTK("option_value"), sums.option_value, w[0], known);
  put_kept(acc, VTK("OptionValue"), sums.option_value, w[1], known);
  put_kept(acc, VTK("PositionProfit"), sums.position_profit, w[2], known);
  put_kept(acc, VTK("float_profit"), sums.float_profit, w[3], known);
  if (!known) kept.figures = figures(acc, VTK("static_balance"));
  // A watched record is a plain dict: it reads back what was just written to it.
  double position_profit = known ? sums.position_profit : field(acc, VTK("PositionProfit"));
  double option_value = known ? sums.option_value : field(acc, VTK("option_value"));
  booking::RollUp r = booking::roll_up(kept.figures, position_profit, option_value);
  put_kept(acc, VTK("Balance"), r.balance, w[4], known);
  put_kept(acc, VTK("Available"), r.available, w[5], known);
  put_kept(acc, VTK("market_balance"), r.market_balance, w[6], known);
  put_kept(acc, VTK("risk_ratio"), r.risk_ratio, w[7], known);
  put_kept(acc, VTK("market_risk_ratio"), r.market_risk_ratio, w[8], known);
  nb::object copy = kept_copy(acc, kept, known && kept.flat);
  kept.rec.note(acc);
  return copy;
}

// A number of a plain dict, without raising: false when the key is missing or its value is not
// a float or an int.
bool plain_number(nb::handle d, nb::handle key, double& out) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v) {
    PyErr_Clear();
    return false;
  }
  // Exact numbers only: what mark_sides is kept from (a validation, behind read_sides's exact_dict).
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (!PyLong_CheckExact(v)) return false;
  out = PyLong_AsDouble(v);
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The inputs mark_position reads of a plain dict; false when one is missing or not a number, and
// with the fast paths off (mark_position then reads them on every tick).
bool read_sides(nb::handle position, Sides& s) {
  if (!py::exact_dict(position) ||
      !plain_number(position, VTK("pos_long"), s.pos_long) ||
      !plain_number(position, VTK("pos_short"), s.pos_short) ||
      !plain_number(position, VTK("open_price_long"), s.open_long) ||
      !plain_number(position, VTK("position_price_long"), s.price_long) ||
      !plain_number(position, VTK("open_price_short"), s.open_short) ||
      !plain_number(position, VTK("position_price_short"), s.price_short))
    return false;
  s.held_long = s.pos_long != 0.0;  // a NaN volume counts as held, as its truth value does
  s.held_short = s.pos_short != 0.0;
  return true;
}

// mark_position from inputs already read, on a record known to hold the `written` profits.
void mark_sides(nb::handle position, const Sides& s, double B, double A, double vm,
                double* written) {
  put_kept(position, VTK("float_profit_long"),
           s.held_long ? booking::side_profit(B, s.open_long, s.pos_long, vm) : kNaN, written[0],
           true);
  put_kept(position, VTK("position_profit_long"),
           s.held_long ? booking::side_profit(B, s.price_long, s.pos_long, vm) : kNaN, written[1],
           true);
  put_kept(position, VTK("float_profit_short"),
           s.held_short ? booking::side_profit(s.open_short, A, s.pos_short, vm) : kNaN,
           written[2], true);
  put_kept(position, VTK("position_profit_short"),
           s.held_short ? booking::side_profit(s.price_short, A, s.pos_short, vm) : kNaN,
           written[3], true);
}

// The four profits mark_position wrote, read back (what was written, for a plain dict); false
// when one is missing or not a number.
bool read_written(nb::handle position, double* written) {
  return plain_number(position, VTK("float_profit_long"), written[0]) &&
         plain_number(position, VTK("position_profit_long"), written[1]) &&
         plain_number(position, VTK("float_profit_short"), written[2]) &&
         plain_number(position, VTK("position_profit_short"), written[3]);
}

}  // namespace

bool is_option(nb::handle property) {
  nb::object t = item(property, VTK("OptionsType"));
  return is_code(t, 1) || is_code(t, 2);
}

bool first_volume_exchange(nb::handle exchange) {
  return PyUnicode_Check(exchange.ptr()) &&
         (PyUnicode_CompareWithASCIIString(exchange.ptr(), "DCE") == 0 ||
          PyUnicode_CompareWithASCIIString(exchange.ptr(), "GFEX") == 0);
}

void mark_position(nb::handle position, double B, double A, double vm, bool keep_unpriced) {
  nb::object pos_long = item(position, VTK("pos_long"));
  if (truthy(pos_long)) {
    double v = num(pos_long);
    if (!(keep_unpriced && std::isnan(B))) {
      put_num(position, VTK("float_profit_long"),
              booking::side_profit(B, field(position, VTK("open_price_long")), v, vm));
      put_num(position, VTK("position_profit_long"),
              booking::side_profit(B, field(position, VTK("position_price_long")), v, vm));
    }
  } else {
    put_num(position, VTK("float_profit_long"), kNaN);
    put_num(position, VTK("position_profit_long"), kNaN);
  }
  nb::object pos_short = item(position, VTK("pos_short"));
  if (truthy(pos_short)) {
    double v = num(pos_short);
    if (!(keep_unpriced && std::isnan(A))) {
      put_num(position, VTK("float_profit_short"),
              booking::side_profit(field(position, VTK("open_price_short")), A, v, vm));
      put_num(position, VTK("position_profit_short"),
              booking::side_profit(field(position, VTK("position_price_short")), A, v, vm));
    }
  } else {
    put_num(position, VTK("float_profit_short"), kNaN);
    put_num(position, VTK("position_profit_short"), kNaN);
  }
}

void roll_up_account(nb::handle acc, nb::handle base_key, double position_profit,
                     double float_profit) {
  put_num(acc, VTK("PositionProfit"), position_profit);
  put_num(acc, VTK("float_profit"), float_profit);
  booking::RollUp r =
      booking::roll_up(figures(acc, base_key), field(acc, VTK("PositionProfit")), 0.0);
  put_num(acc, VTK("Balance"), r.balance);
  put_num(acc, VTK("Available"), r.available);
  put_num(acc, VTK("risk_ratio"), r.risk_ratio);
}

const MarkKeys& mark_keys() {
  static const MarkKeys keys = {{VTK("LastPrice"), VTK("UpperLimitPrice"), VTK("LowerLimitPrice"),
                                 VTK("PreSettlementPrice")}};
  return keys;
}

double mark_price(nb::handle quote, PyObject* const* known) {
  const MarkKeys& k = mark_keys();
  auto read = [&](int i) {
    return known && known[i] ? num(known[i]) : field(quote, k.keys[i]);
  };
  double last = read(0);
  double upper = read(1);
  double lower = read(2);
  return booking::within_limits(last, lower, upper) ? last : read(3);
}

bool mark_to_market(const SessionAttrs& attrs, nb::handle quote, nb::handle id, double vm,
                    const TickFacts& facts, DetailWalk& walk, Pushes& out) {
  nb::object held = attrs.get(SessionAttrs::kPosition);
  nb::object table = attrs.get(SessionAttrs::kTable);
  // Plain dicts answer the membership test and the look-up in one look-up.
  nb::object position = entry_of(held, id);
  if (!position.is_valid()) return false;
  nb::object property = facts.table_entry.is_valid() && facts.table.is(table) &&
                                walk.table.unchanged(table)
                            ? nb::borrow(facts.table_entry)
                            : entry_of(table, id);
  if (!property.is_valid()) return false;
  if (!py::exact_dict(held)) position = item(held, id);  // entry_of gave no value

  nb::object details = attrs.get(SessionAttrs::kDetails);
  nb::object book = attrs.get(SessionAttrs::kQuote);
  nb::object trading_day = attrs.get_or_none(SessionAttrs::kTradingDay);
  const bool single = facts.single;

  // The position's volumes and prices are read again only when something besides this worker
  // changed it since the last tick.
  if (walk.positions.size() > 64) walk.positions.clear();  // most are records gone from the book
  KeptPosition& kept = walk.positions[position.ptr()];
  const bool known = kept.known && kept.rec.unchanged(position);
  kept.rec.clear();
  auto mark = [&](double B, double A) {
    if (known)
      mark_sides(position, kept.sides, B, A, vm, kept.written);
    else
      mark_position(position, B, A, vm);
  };

  nb::handle volume_key = VTK("Volume");
  bool mark_details = false;
  double M = 0.0;
  if (!single) {
    nb::object leg1, leg2;
    if (combination_legs(id, leg1, leg2) && has_key(book, leg1) && has_key(book, leg2)) {
      nb::dict sp = spread_price(item(book, leg1), item(book, leg2));
      mark(num(sp[VTK("BidPrice1")]), num(sp[VTK("AskPrice1")]));
    }
  } else {
    M = mark_price(quote, facts.prices);
    mark(M, M);
    // A plain dict tick holds the exchange the worker set on it, and the table entry the worker
    // read is still the one found here when nothing changed it since.
    const bool dce_like = facts.exchange.is_valid() && py::exact_dict(quote)
                              ? facts.dce_like
                              : first_volume_exchange(item(quote, VTK("ExchangeID")));
    if (dce_like) volume_key = VTK("TimeFirstVolume");
    // entry_of gave the property itself only for a table it read in place.
    const bool read_in_place = py::exact_dict(table);
    if (read_in_place && facts.entry && facts.entry->unchanged(property))
      mark_details = !facts.option;
    else
      mark_details = !is_option(read_in_place ? property : item(table, id));
  }

  // One pass over the details in the book's order: the ticking instrument's details are re-marked
  // before they are summed, which gives the same sums as re-marking all of them first. What is
  // kept of the others is what a read would give, since nothing wrote them (see DetailWalk).
  const bool fresh = !(walk.book.unchanged(details) && walk.table.unchanged(table));
  if (fresh) {
    walk.book.clear();  // until a whole walk went through
    walk.table.clear();
    walk.lots.clear();
    nb::object records = nb::steal(PyDict_Check(details.ptr())
                                       ? PyDict_Values(details.ptr())
                                       : PySequence_List(details.attr(VTK("values"))().ptr()));
    if (!records.is_valid()) throw nb::python_error();
    for (nb::handle d : records) {
      walk.lots.emplace_back();
      walk.lots.back().rec.hold(d);
    }
  }
  // An option valued without a quote stays so while the quote book gains no entry.
  const bool quotes_same = walk.quotes.unchanged(book);
  walk.quotes.clear();  // until a whole walk went through
  booking::HeldSums sums;
  const Py_hash_t id_hash = text_hash(id);
  for (DetailWalk::Lot& l : walk.lots) {
    // Changed since it was read, or never read or not counted: read it again.
    const bool rec_stale = !l.rec.unchanged() || (l.entry.held() && !l.entry.unchanged());
    // An option whose detail and table entry are as read needs only its price again.
    const bool quote_stale =
        l.option && (!quotes_same || (l.quote.held() && !l.quote.unchanged()));
    const bool stale = rec_stale || quote_stale;
    if (rec_stale) {
      l.instrument = item(l.rec.get(), VTK("InstrumentID"));
      l.instrument_hash = text_hash(l.instrument);
    }
    // Ids of other instruments mostly differ in their hashes, worked out once.
    const bool ticking = mark_details && (l.instrument_hash == -1 || id_hash == -1 ||
                                          l.instrument_hash == id_hash) &&
                         equal_text(l.instrument, id);
    if (ticking) {
      // A detail that only this worker wrote since it read it is marked from what it read then.
      const bool known = !stale && l.marked && l.mark_key.is(volume_key) &&
                         l.mark_day.is(trading_day);
      l.marked = false;
      if (!known) {
        l.mark_in = read_mark_inputs(l.rec.get(), volume_key, trading_day);
        l.mark_key = nb::borrow(volume_key);
        l.mark_day = trading_day;
      }
      mark_detail(l.rec.get(), l.mark_in, M, vm, l.mark_written, known);
      l.marked = true;
      if (known) {
        // What a read would give: the profits just written, the rest as it was.
        l.by_date = l.mark_written[0];
        l.by_trade = l.mark_written[1];
        l.rec.note(l.rec.get());
      }
      if (!known) read_lot(l, table, book);
    } else if (rec_stale) {
      read_lot(l, table, book);
    } else if (quote_stale) {
      price_option(l, book);
    }
    if (!l.counted) continue;
    if (l.option)
      sums.add_option(l.volume, l.vm, l.price, l.open, l.sign);
    else
      sums.add_futures(l.by_date, l.by_trade);
  }
  walk.quotes.note(book);
  if (fresh) {
    walk.book.note(details);
    walk.table.note(table);
  }

  if (!known) kept.known = read_sides(position, kept.sides) && read_written(position, kept.written);
  nb::object acc = attrs.get(SessionAttrs::kAccount);
  nb::object acc_copy = write_account(acc, sums, walk.account);

  // {"pos": {id: position}} copied as a whole would be, without the map that only the copy needs.
  nb::object pos_map = nb::steal(PyDict_New());
  if (!pos_map.is_valid()) throw nb::python_error();
  nb::object pos_copy = kept_copy(position, kept, known && kept.flat);
  if (PyDict_SetItem(pos_map.ptr(), id.ptr(), pos_copy.ptr()) < 0) throw nb::python_error();
  kept.rec.note(position);
  out.position = push_of(VTK("pos"), pos_map);
  out.account = push_of(VTK("account"), acc_copy);
  return true;
}

}  // namespace vantrel::trader::quotes::detail
