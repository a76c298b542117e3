// insert_order: the checks of the order's own instrument, the funds and closable-volume checks of
// each leg, then the hand-over to the order sender and the wait for its answer to this order.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "booking/order_checks.h"
#include "frame/arguments.h"
#include "frame/frame.h"
#include "booking/orders.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/log.h"
#include "trader/dict_changes.h"
#include "trader/fees/fees.h"
#include "trader/orders/internal.h"
#include "trader/positions/cached_position.h"
#include "trader/quotes/quotes.h"
#include "trader/responses/account_work.h"
#include "trader/session/session.h"
#include "trader/session_attrs.h"

namespace vantrel::trader::orders {

namespace {

using quotes::detail::flt;
using quotes::detail::is_code;
using quotes::detail::num;

template <class T>
bool compare(T x, T y, int op) {
  switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
  }
}

// Python's comparison operators, without the identity shortcut (a NaN is unequal to itself).
// Two plain floats, two plain whole numbers within 64 bits, or two plain texts (equal or not)
// compare here as the interpreter compares them; anything else (or all, with the fast paths off)
// is the interpreter's to compare.
bool cmp(nb::handle a, nb::handle b, int op) {
  PyObject *x = a.ptr(), *y = b.ptr();
  if (py::exact_float(x) && py::exact_float(y))
    return compare(PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y), op);
  if (py::exact_int(x) && py::exact_int(y)) {
    int over_x = 0, over_y = 0;
    long long u = PyLong_AsLongLongAndOverflow(x, &over_x);
    long long v = PyLong_AsLongLongAndOverflow(y, &over_y);
    if (!over_x && !over_y) return compare(u, v, op);
  }
  if (py::exact_str(x) && py::exact_str(y) && (op == Py_EQ || op == Py_NE)) {
    int order = x == y ? 0 : PyUnicode_Compare(x, y);
    if (order == -1 && PyErr_Occurred()) throw nb::python_error();
    return (order == 0) == (op == Py_EQ);
  }
  PyObject* r = PyObject_RichCompare(x, y, op);
  if (!r) throw nb::python_error();
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) throw nb::python_error();
  return t == 1;
}

bool is_number(nb::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

// str() of the object as text_of reads it; a plain text is its own str().
std::string text(nb::handle o) {
  if (py::exact_str(o)) {
    const char* s = PyUnicode_AsUTF8(o.ptr());
    if (!s) throw nb::python_error();
    return s;
  }
  return text_of(o);
}

// is_nan, read straight off a plain float.
bool nan_price(nb::handle v) {
  if (py::exact_float(v)) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  return is_nan(v);
}

// `record[key]` of a plain dict, read without a reference of its own: null when the key is absent
// (the generic look-up then raises as before).
PyObject* held(PyObject* record, nb::handle key) {
  PyObject* v = PyDict_GetItemWithError(record, key.ptr());  // borrowed
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v;
}

void drop_signal_quote(nb::handle i) { i.attr(VTK("pop"))(VTK("_signal_quote"), nb::none()); }

// A refusal's line "{time} -<middle>" without the order, in `form`.
nb::object told(nb::handle self, const std::string& middle,
                const RefusalForm& form = kLiveRefusal) {
  return refusal(self, nb::handle(), middle, form, nullptr);
}

// A refusal in the live form: the signal quote leaves the order, the text is logged with echo and
// returned. `middle` follows "{time} -"; the printed order follows `params`.
nb::object refuse(nb::handle self, nb::handle i, const std::string& middle,
                  const char* params = ",报单参数:", const RefusalForm& form = kLiveRefusal) {
  return refusal(self, i, middle, form, params);
}

// The same for a check of the frame "{time} -报单:<check>,报单参数:{order}".
nb::object refuse_check(nb::handle self, nb::handle i, const std::string& check,
                        const RefusalForm& form = kLiveRefusal) {
  return refusal(self, i, "报单:" + check, form);
}

// get_quote's answer for `id`; `from_book` tells that the session's own getter answered from the
// quote book (nothing was asked of the broker or of an overriding getter).
nb::object fetch_quote(nb::handle self, nb::handle id, bool* from_book = nullptr) {
  if (own_method(self, VTK("get_quote"))) {
    nb::object held = fees::book_quote(self, id);
    if (from_book) *from_book = held.is_valid();
    if (held.is_valid()) return held;
  }
  nb::dict ask;
  ask[VTK("InstrumentID")] = id;
  ask[VTK("wait_return")] = true;
  return nb::getattr(self, VTK("get_quote"))(ask);
}

// What a missing snapshot makes of an order: no price can be checked, so it does not go out. The
// stop answers a snapshot query it cuts short with nothing: the caller is told the session stopped.
nb::object refuse_no_quote(nb::handle self, nb::handle i, nb::handle id) {
  if (native(self).stopping.load()) return refuse_stopped(self, "报单");
  return refuse_check(self, i, "获取合约行情快照失败,无法检查价格,合约:" + text(id));
}

nb::str opposite(nb::handle direction) {
  return nb::str(is_text(direction, "Sell") ? "Buy" : "Sell");
}

// The fields of an instrument record the order checks read, in this order.
enum PropField {
  kPriceTick,
  kMaxLimit,
  kMinLimit,
  kMaxMarket,
  kMinMarket,
  kProductClass,
  kExchangeID,
  kOptionsType,
  kVolumeMultiple,
  kRequiredFields,
  // The rates the session's own getters keep in the record: each may be missing.
  kLongMarginRatioByMoney = kRequiredFields,
  kOpenRatioByMoney,
  kOpenRatioByVolume,
  kPropFields
};
nb::handle prop_key(PropField f) {
  static const nb::handle keys[kPropFields] = {
      VTK("PriceTick"),           VTK("MaxLimitOrderVolume"), VTK("MinLimitOrderVolume"),
      VTK("MaxMarketOrderVolume"), VTK("MinMarketOrderVolume"), VTK("ProductClass"),
      VTK("ExchangeID"),          VTK("OptionsType"),         VTK("VolumeMultiple"),
      VTK("LongMarginRatioByMoney"), VTK("OpenRatioByMoney"), VTK("OpenRatioByVolume")};
  return keys[f];
}

// Those fields of one plain instrument record as they stood when read, valid while the record's
// entries stand unchanged (a dict watcher counts every change): the checks of every order on the
// instrument read the same record, whose keys a binding record's copy does not share with the
// interned names, so each look-up compares texts.
struct KeptProp {
  Watched record;
  nb::object fields[kPropFields];
  bool current(nb::handle prop) const { return record.unchanged(prop); }
};

// The kept fields of `prop`, read afresh when it changed; null when it is not a plain dict, lacks
// one of the fields (the checks then read it as before, and raise where they did) or cannot be
// watched. A few records are kept, the last read first; they are never freed (records may outlive
// the interpreter's state when the module is torn down).
std::shared_ptr<const KeptProp> kept_prop(nb::handle prop) {
  // Not a fast-path test but what the cache rests on: only a plain dict tells of every change.
  // With the fast paths off nothing is kept (Watched never finds the record unchanged).
  if (!PyDict_CheckExact(prop.ptr())) return nullptr;
  static auto* kept = new std::vector<std::shared_ptr<KeptProp>>();
  for (const auto& k : *kept)
    if (k->current(prop)) return k;
  auto k = std::make_shared<KeptProp>();
  for (int f = 0; f < kPropFields; ++f) {
    PyObject* v = PyDict_GetItemWithError(prop.ptr(), prop_key(PropField(f)).ptr());  // borrowed
    if (!v) {
      if (PyErr_Occurred()) throw nb::python_error();
      if (f < kRequiredFields) return nullptr;
      continue;  // left empty: known missing while the record stands
    }
    k->fields[f] = nb::borrow(v);
  }
  k->record.note(prop);
  if (!k->current(prop)) return nullptr;
  // A record seen before but changed since takes its own place again.
  for (auto& old : *kept)
    if (old->record.get().is(prop)) {
      old = k;
      return k;
    }
  if (kept->size() >= 8) kept->pop_back();
  kept->insert(kept->begin(), k);
  return k;
}

// What one order reads of its instrument and its input.
struct Order {
  nb::object id, price, volume, direction, offset, exchange;
  // The live-only keys, read by the live entry; left invalid (not checked) by the back-test's,
  // which does not read them.
  nb::object advanced, memo;
  bool split = false;  // a combination split into its two legs
  nb::object leg1;
  // The instrument's record, and its quote when the session's own getter took it from the quote
  // book: the leg check of an order on the instrument itself takes both from here rather than
  // reading them again, unless the quote came from anywhere else (an overriding getter or the
  // broker is asked again, as before).
  nb::object prop, book_quote;
  // The caller's avoid_self_trade as the entry read it, when the caller's order is a plain dict
  // (nothing can change it before the checks read it again).
  nb::object avoid_self_trade;
  // The instrument checks read the limits of the book quote, a plain dict, with the caller's
  // order a plain dict too: they are there, and the leg check reads them only to price with them.
  mutable bool limits_read = false;
  // The fields of `prop` kept for the checks (kept_prop), when it is a plain record.
  std::shared_ptr<const KeptProp> kept;
  // `record[key]` of the field `f` of the instrument record `record`: taken from what is kept
  // of it while that is current, read as before otherwise.
  nb::object field_of(nb::handle record, PropField f) const {
    if (kept && kept->current(record) && kept->fields[f].is_valid()) return kept->fields[f];
    return item(record, prop_key(f));
  }
  // Whether `record` is the kept record as it stood when kept.
  bool kept_now(nb::handle record) const { return kept && kept->current(record); }
};

// Self-trade: a resting order of ours on the other side at the best price of its side would meet
// this one.
nb::object self_trade(nb::handle self, nb::handle i, const Order& o, nb::handle quote) {
  bool sell = is_text(o.direction, "Sell");
  nb::object resting = nb::getattr(self, VTK("get_symbol_order"))(
      o.id, nb::arg("OrderStatus") = "Alive", nb::arg("Direction") = opposite(o.direction));
  nb::object best = item(quote, sell ? VTK("BidPrice1") : VTK("AskPrice1"));
  for (nb::handle r : resting) {
    nb::object lp = item(r, VTK("LimitPrice"));
    bool crosses = sell ? cmp(o.price, lp, Py_LE) : cmp(o.price, lp, Py_GE);
    if (crosses && cmp(lp, best, Py_EQ))
      return refuse_check(self, i,
                          std::string(sell ? "买一价" : "卖一价") + text(best) +
                              "存在未成交的挂单,未成交数量" + text(item(r, VTK("VolumeTotal"))) +
                              ",有自成交可能");
  }
  return nb::object();
}

// One order-volume bound of the instrument; none when the policy takes 0 as no bound.
bool beyond(nb::handle volume, nb::handle bound, int op, const OrderCheckPolicy& how) {
  if (how.zero_bound_is_none && cmp(bound, nb::int_(0), Py_EQ)) return false;
  return cmp(volume, bound, op);
}

using log::shown;

bool whole_number(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// str() of a field as the refusal's summary shows it, a long one cut.
std::string brief_text(nb::handle o) { return log::brief(text(o)); }

// The longest text the binding carries in a field (a 16-bit length of UTF-8 bytes): a longer memo
// would reach the front cut.
constexpr Py_ssize_t kMaxMemoBytes = 65535;

// What is wrong with the live-only keys, as malformed_field says it; empty when nothing is.
std::string malformed_live_key(const Order& o) {
  if (o.advanced.is_valid()) {
    bool fak_fok = is_text(o.advanced, "FAK") || is_text(o.advanced, "FOK");
    if (!o.advanced.is_none() && !fak_fok)
      return named_fault("advanced", o.advanced, "None(当日有效)、'FAK' 或 'FOK'");
    if (fak_fok && o.price.is_none())
      return named_fault("advanced", o.advanced, "None:市价单(LimitPrice 为 None)不带 'FAK'/'FOK'");
  }
  if (o.memo.is_valid()) return memo_fault(o.memo);
  return {};
}

// A price as a finite double; false for anything else (a text, an int beyond a double's range).
bool finite_price(nb::handle v, double& out) {
  if (py::exact_float(v)) {
    out = PyFloat_AS_DOUBLE(v.ptr());
  } else if (is_number(v)) {
    out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // an int too large for a double
      return false;
    }
  } else {
    return false;
  }
  return std::isfinite(out);
}

// The range of the order's volume and price, with the leading words refusals of them always had;
// empty when both are in range. A market order's price (None) is not checked.
std::string out_of_range(const Order& o, bool combination) {
  auto fault = [](const char* key, nb::handle sent, const char* expected) {
    return "输入价格或下单数量错误" + named_fault(key, sent, expected);
  };
  int over = 0;
  long long volume = PyLong_AsLongLongAndOverflow(o.volume.ptr(), &over);
  if (volume == -1 && PyErr_Occurred()) throw nb::python_error();
  // CTP carries a volume as an int.
  if (over < 0 || (!over && volume <= 0)) return fault("Volume", o.volume, "大于0的整数(int)");
  if (over > 0 || volume > std::numeric_limits<int>::max())
    return fault("Volume", o.volume, "不超过2147483647的整数(int)");
  if (o.price.is_none()) return {};
  double price = 0;
  if (!finite_price(o.price, price))
    return fault("LimitPrice", o.price, "一个有限的价格(float 或 int)");
  if (!combination && price <= 0) return fault("LimitPrice", o.price, "大于0的价格");
  return {};
}

// What is wrong with the order's own fields, naming the key, the value sent and what was expected;
// empty when nothing is. A field left out is left to the checks that need it.
std::string malformed_field(nb::handle i, const Order& o) {
  if (nan_price(o.price)) return named_fault("LimitPrice", o.price, "一个价格或 None(市价单)");
  if (!whole_number(o.volume)) return named_fault("Volume", o.volume, "大于0的整数(int)");
  if (!(is_text(o.direction, "Buy") || is_text(o.direction, "Sell")))
    return named_fault("Direction", o.direction, "'Buy' 或 'Sell'");
  if (!(is_text(o.offset, "Open") || is_text(o.offset, "Close") || is_text(o.offset, "CloseToday")))
    return named_fault("Offset", o.offset, "'Open'、'Close' 或 'CloseToday'");
  nb::object sent_exchange = item(i, VTK("ExchangeID"));
  if (cmp(sent_exchange, o.exchange, Py_NE))
    return named_fault("ExchangeID", sent_exchange, "合约所在的交易所 " + shown(o.exchange));
  if (has_key(i, VTK("HedgeFlag"))) {
    nb::object flag = item(i, VTK("HedgeFlag"));
    nb::dict flags = frame::hedgeflag_table();
    bool known = false;
    // A validation, not a fast path: only a plain text is a known flag.
    for (auto [name, code] : flags)
      if (PyUnicode_CheckExact(flag.ptr()) && cmp(flag, code, Py_EQ)) known = true;
    if (!known) {  // the codes are spelled out only for a refusal, not for every order
      std::string expected;
      for (auto [name, code] : flags)
        expected += (expected.empty() ? "" : "、") + shown(code) + "(" + text(name) + ")";
      return named_fault("HedgeFlag", flag, expected + " 之一");
    }
  }
  if (has_key(i, VTK("MinVolume"))) {
    nb::object mv = item(i, VTK("MinVolume"));
    if (!mv.is_none() && (!whole_number(mv) || cmp(mv, nb::int_(1), Py_LT) ||
                          cmp(mv, o.volume, Py_GT)))
      return named_fault("MinVolume", mv, "None 或 1 到 Volume(" + text(o.volume) + ")之间的整数");
  }
  return malformed_live_key(o);
}

// The checks of the order's own instrument; an invalid object when they all pass.
nb::object instrument_checks(nb::handle self, nb::handle i, const Order& o, nb::handle prop,
                             nb::handle quote, const OrderCheckPolicy& how) {
  nb::object tick = o.field_of(prop, kPriceTick);
  nb::object max_limit = o.field_of(prop, kMaxLimit);
  nb::object min_limit = o.field_of(prop, kMinLimit);
  nb::object max_market = o.field_of(prop, kMaxMarket);
  nb::object min_market = o.field_of(prop, kMinMarket);

  std::string malformed = malformed_field(i, o);
  if (!malformed.empty()) {
    // A bound the instrument file does not give is read as 0, which here means no bound.
    auto bound = [&](nb::handle b) {
      return how.zero_bound_is_none && cmp(b, nb::int_(0), Py_EQ) ? std::string("不限") : text(b);
    };
    nb::object lower = quote.is_none() ? nb::none() : item(quote, VTK("LowerLimitPrice"));
    nb::object upper = quote.is_none() ? nb::none() : item(quote, VTK("UpperLimitPrice"));
    return told(
        self,
        "报单失败,输入参数不合法,价格:" + brief_text(o.price) +
        ",数量:" + brief_text(o.volume) +
        ",最小限价单数量:" + bound(min_limit) + ",最大限价单数量:" + bound(max_limit) +
        ",最小市价单数量:" + bound(min_market) + ", 最大市价单数量:" + bound(max_market) +
        ", ,跌停价:" + text(lower) + ",涨停价:" + text(upper) + ",价格最小跳:" + text(tick) +
        ",交易方向:" + brief_text(o.direction) + ",开平:" + brief_text(o.offset) +
        ",合约交易所:" + brief_text(o.exchange) + malformed,
        how.form);
  }

  // A price is a finite number, and a positive one unless it is a combination's spread.
  bool combination = is_text(o.field_of(prop, kProductClass), "3");
  std::string range = out_of_range(o, combination);
  if (!range.empty()) return refuse_check(self, i, range, how.form);
  if (o.price.is_none()) {
    if (combination) return refuse(self, i, "组合合约不支持市价单", ",报单参数:", how.form);
    if (beyond(o.volume, max_market, Py_GT, how))
      return refuse_check(self, i,
                          "报单数量超过市价单最大下单量,市价单最大下单量:" + text(max_market),
                          how.form);
    if (beyond(o.volume, min_market, Py_LT, how))
      return refuse_check(self, i,
                          "报单数量小于市价单最小下单量,市价单最小下单量:" + text(min_market),
                          how.form);
    return nb::object();
  }

  if (beyond(o.volume, max_limit, Py_GT, how))
    return refuse_check(self, i,
                        "报单数量超过限价单最大下单量,限价单最大下单量:" + text(max_limit),
                          how.form);
  if (beyond(o.volume, min_limit, Py_LT, how))
    return refuse_check(self, i,
                        "报单数量小于限价单最小下单量,限价单最小下单量:" + text(min_limit),
                          how.form);
  if (quote.is_none()) return nb::object();
  nb::object upper = item(quote, VTK("UpperLimitPrice"));
  nb::object lower = item(quote, VTK("LowerLimitPrice"));
  o.limits_read = py::exact_dict(quote) && py::exact_dict(i);
  double p = num(o.price), u = num(upper), l = num(lower);
  if (!booking::within_price_limits(p, u, l))
    return refuse_check(self, i,
                        "报单价格超过停板价范围,涨停价:" + text(upper) + ",跌停价:" + text(lower),
                        how.form);
  if (!is_multiple_of_decimal(o.price, tick))
    return refuse_check(self, i, "报单价格不是最小变动价位整数倍,最小变动价位:" + text(tick),
                        how.form);
  // A quote without banding fields (a recorded one) has no banding.
  nb::object banding_upper = get_or_none(quote, VTK("BandingUpperPrice"));
  nb::object banding_lower = get_or_none(quote, VTK("BandingLowerPrice"));
  if (!banding_upper.is_none() && !banding_lower.is_none() &&
      !booking::within_banding(p, num(banding_upper), num(banding_lower), u, l))
    return refuse_check(self, i,
                        "报单价格超过上下带价范围,上带价:" + text(banding_upper) +
                            ",下带价:" + text(banding_lower), how.form);
  if (how.self_trade && truthy(o.avoid_self_trade.is_valid() ? o.avoid_self_trade
                                                              : item(i, VTK("avoid_self_trade"))))
    return self_trade(self, i, o, quote);
  return nb::object();
}

// A field's value as a number, as field() takes it.
double number_of(nb::handle v) {
  if (py::exact_float(v)) return PyFloat_AS_DOUBLE(v.ptr());
  return num(v);
}
double field(nb::handle record, nb::handle key) {
  // A plain number of a plain dict is read in place.
  if (py::exact_dict(record)) {
    PyObject* v = held(record.ptr(), key);
    if (v && PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v && PyLong_CheckExact(v)) return num(v);
  }
  return num(item(record, key));
}
// field(record, key) of a field of the instrument record that order entry keeps (Order::kept).
double field(const Order& o, nb::handle record, PropField f) {
  if (o.kept_now(record) && o.kept->fields[f].is_valid()) return number_of(o.kept->fields[f]);
  return field(record, prop_key(f));
}
long long count(nb::handle record, nb::handle key) {
  return nb::cast<long long>(item(record, key));
}

booking::AccountFunds account_funds(nb::handle a, nb::handle balance) {
  // Each field as it stands when read; the account is recomputed by other workers meanwhile.
  booking::AccountFunds f;
  f.balance = balance.is_valid() ? num(balance) : field(a, VTK("Balance"));
  f.position_profit = field(a, VTK("PositionProfit"));
  f.curr_margin = field(a, VTK("CurrMargin"));
  f.frozen_margin = field(a, VTK("FrozenMargin"));
  f.frozen_commission = field(a, VTK("FrozenCommission"));
  f.frozen_cash = field(a, VTK("FrozenCash"));
  f.delivery_margin = field(a, VTK("DeliveryMargin"));
  return f;
}

booking::HeldVolumes contracts(nb::handle position) {
  booking::HeldVolumes c;
  c.pos_long = count(position, VTK("pos_long"));
  c.pos_short = count(position, VTK("pos_short"));
  c.long_today = count(position, VTK("pos_long_today"));
  c.short_today = count(position, VTK("pos_short_today"));
  c.long_his = count(position, VTK("pos_long_his"));
  c.short_his = count(position, VTK("pos_short_his"));
  c.long_frozen_today = count(position, VTK("long_frozen_today"));
  c.long_frozen_his = count(position, VTK("long_frozen_his"));
  c.short_frozen_today = count(position, VTK("short_frozen_today"));
  c.short_frozen_his = count(position, VTK("short_frozen_his"));
  return c;
}

// What a close of `leg` is checked against: the position's lots and the closes that hold them,
// and the lots that opens of `leg` have traded and the trade returns have not yet booked, all read
// in one hold of data_lock, so that a fill booked meanwhile counts once, in the lots or as traded.
// `position` is the record get_position answered; the session's own is read again while it stands
// as the books do (a few times at most, as fills may go on changing them; then as it is).
booking::HeldVolumes held_for_close(nb::handle self, nb::handle leg, nb::object& position,
                                    bool own_position) {
  for (int tries = 0; own_position && tries < 3; ++tries) {
    {
      DataLock hold(self);
      nb::object current;
      if (positions::current_position_held(self, leg, current)) {
        position = current;
        booking::HeldVolumes held = contracts(current);
        add_traded_opens(self, leg, held);
        return held;
      }
    }
    position = positions::position_of(self, leg);
  }
  nb::object frozen = fees::frozen_pos_asked(self, leg);
  DataLock hold(self);
  position.attr(VTK("update"))(frozen);
  booking::HeldVolumes held = contracts(position);
  add_traded_opens(self, leg, held);
  return held;
}

// The side a leg of the order trades on. A combination's own definition (the leg query's answer)
// says which legs go with the combination's side: both, for a straddle. Only a leg the books have
// no definition for falls back to the usual spread: the first leg with the order, the second
// against it.
nb::object leg_side(nb::handle self, const Order& o, nb::handle leg) {
  if (!o.split) return o.direction;
  nb::object legs = get_or_none(nb::getattr(self, VTK("_CombInstrumentIDs")), o.id);
  if (!legs.is_none()) {
    for (nb::handle l : legs) {
      if (!get_or_none(l, VTK("LegInstrumentID")).equal(leg)) continue;
      nb::object direction = get_or_none(l, VTK("Direction"));
      if (is_text(direction, "0")) return o.direction;
      if (is_text(direction, "1")) return opposite(o.direction);
    }
  }
  return leg.equal(o.leg1) ? o.direction : nb::object(opposite(o.direction));
}

// Whether the rate getter `getter` is the session's own and the instrument record `prop` holds
// its rates (`rate_key`; `held`: known to be there), so that the getter would answer from the
// record.
bool own_rates(nb::handle self, nb::handle prop, nb::handle getter, nb::handle rate_key,
               bool held) {
  return own_method(self, getter) && (held || has_key(prop, rate_key));
}

// Order entries take turns from their first funds or closable-volume check to the reservation of
// what their order holds back: the checks of the next entry then count this order.
class FundsTurn {
 public:
  explicit FundsTurn(nb::handle self) : mu_(native(self).funds_turn) {}
  ~FundsTurn() {
    if (held_) mu_.unlock();
  }
  FundsTurn(const FundsTurn&) = delete;
  FundsTurn& operator=(const FundsTurn&) = delete;
  void take() {
    if (held_) return;
    // The holder may be waiting for the GIL inside its checks.
    if (!mu_.try_lock()) py::without_gil([&] { mu_.lock(); });
    held_ = true;
  }
  // The turn when it is free; false, and nothing taken, when another entry has it.
  bool try_take() {
    if (!held_ && mu_.try_lock()) held_ = true;
    return held_;
  }

 private:
  std::mutex& mu_;
  bool held_ = false;
};

// What an entry reserved, given back when the entry ends (its order is in the book by then, or
// was never sent).
class Reservation {
 public:
  explicit Reservation(nb::handle self) : self_(self) {}
  ~Reservation() {
    if (token_) fees::release_order(self_, token_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  void hold(unsigned long long token) { token_ = token; }

 private:
  nb::handle self_;
  unsigned long long token_ = 0;
};

const char* code_of(nb::handle word, std::initializer_list<std::pair<const char*, const char*>> t) {
  for (const auto& [w, code] : t)
    if (is_text(word, w)) return code;
  return "";
}

// The order as the book will hold it, for what its closes hold of the positions.
booking::WorkingOrder booked_form(const Order& o, double price) {
  booking::WorkingOrder w;
  w.instrument = text(o.id);
  w.exchange = text(o.exchange);
  w.direction = code_of(o.direction, {{"Buy", "0"}, {"Sell", "1"}});
  w.offset = code_of(o.offset, {{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}});
  w.alive = true;
  w.volume = num(o.volume);
  w.price = price;
  return w;
}

// The session's frozen amounts, read once the account counts every fill that has left them for
// the lots: a fill booked between the account's working-out and this read would be counted in
// neither. The account is read after them, so a fill booked later counts in both at worst.
fees::FrozenAmounts frozen_with_account(nb::handle self, std::optional<DataLock>& hold) {
  fees::FrozenAmounts own = fees::all_frozen(self, hold);
  while (!responses::account_counts_lots(self, own.into_lots)) {
    hold.reset();
    responses::work_out_account(self);
    // An account no answer has filled yet is not worked out: the check refuses without it.
    if (!responses::account_counts_lots(self, own.into_lots)) break;
    own = fees::all_frozen(self, hold);
  }
  return own;
}

// The funds and closable-volume checks, leg by leg; an invalid object when the order may go.
// The legs of a combination are costed together against the available funds, each leg on its
// own side (leg_side). An order that may go has what it holds back reserved in `reserved`
// before the next entry's checks run.
nb::object leg_checks(nb::handle self, nb::handle i, nb::handle request, const Order& o,
                      const std::vector<nb::object>& legs, Reservation& reserved) {
  FundsTurn turn(self);
  double reserved_margin = 0.0, reserved_commission = 0.0, first_price = 0.0;
  nb::object props;  // the instrument table, read when a leg needs its record
  bool comb_id = quotes::is_combination(o.id);
  bool czce_comb = comb_id && is_text(o.exchange, "CZCE");
  double total = 0.0;
  bool plain = py::exact_dict(i);
  for (const nb::object& leg : legs) {
    if (plain) {
      nb::object error = nb::borrow(held(i.ptr(), VTK("ctp_error")));
      if (error.is_valid() && truthy(error)) break;
    } else if (has_key(i, VTK("ctp_error")) && truthy(item(i, VTK("ctp_error")))) {
      break;
    }
    bool again = !o.split && leg.is(o.id) && o.book_quote.is_valid();
    nb::object quote = again ? o.book_quote : fetch_quote(self, leg);
    if (quote.is_none()) return refuse_no_quote(self, i, leg);
    bool own_price = !o.price.is_none() && !comb_id;
    nb::object upper, lower;
    if (czce_comb || !own_price || !(again && o.limits_read)) {
      upper = item(quote, VTK("UpperLimitPrice"));
      lower = item(quote, VTK("LowerLimitPrice"));
    }
    if (czce_comb) {
      nb::object ask = item(quote, VTK("AskPrice1"));
      nb::object bid = item(quote, VTK("BidPrice1"));
      // A side without an order (the no-value mark, or an empty recorded cell) fails the check.
      if (quotes::detail::no_value(ask) || quotes::detail::no_value(bid) ||
          !(cmp(upper, ask, Py_GE) && cmp(ask, bid, Py_GT) && cmp(bid, lower, Py_GE)))
        return refuse_check(self, i,
                            "CZCE的组合合约子合约" + text(leg) + "双边无报价或停板不允许报单");
    }
    nb::object price;
    if (own_price) {
      price = o.price;
    } else {
      price = flt(booking::estimate_price(num(item(quote, VTK("LastPrice"))), num(upper),
                                          num(lower), num(item(quote, VTK("PreSettlementPrice")))));
    }

    nb::object prop = o.prop;
    if (!again) {
      if (!props.is_valid()) props = nb::getattr(self, VTK("_ProductPropertyDict"));
      prop = item(props, leg);
    }
    nb::object kind = o.field_of(prop, kOptionsType);
    bool option = is_code(kind, 1) || is_code(kind, 2);
    // Whether the kept record of the order's own instrument (Order::kept) holds the rate `f`,
    // as it stands now.
    auto kept_holds = [&](PropField f) {
      return again && o.kept_now(prop) && o.kept->fields[f].is_valid();
    };
    nb::object rates;
    if (option) {
      nb::getattr(self, VTK("get_option_marginrate"))(leg, price, nb::arg("block") = true);
      rates = nb::getattr(self, VTK("get_option_commission"))(leg, nb::arg("block") = true);
    } else {
      // The session's own getters answer rates its instrument record holds from the record, and
      // the margin rates' answer is not needed here: only a missing rate takes the call.
      if (!own_rates(self, prop, VTK("get_symbol_marginrate"), VTK("LongMarginRatioByMoney"),
                     kept_holds(kLongMarginRatioByMoney)))
        nb::getattr(self, VTK("get_symbol_marginrate"))(leg, nb::arg("block") = true);
      if (own_rates(self, prop, VTK("get_symbol_commission"), VTK("OpenRatioByMoney"),
                    kept_holds(kOpenRatioByMoney)))
        rates = prop;
      else
        rates = nb::getattr(self, VTK("get_symbol_commission"))(leg, nb::arg("block") = true);
    }
    // Fills booked and pushed to the owner while a run of returns leaves the account for its end
    // count before an open's funds are read: the run's working-out is done here, out of any hold.
    if (is_text(o.offset, "Open") && responses::account_due(self)) responses::work_out_account(self);
    // An open order on a single instrument of a plain record, with the position cached and
    // current: one hold of data_lock covers the position's stamp check and refresh and the
    // frozen sums (all read in place of plain dicts between them), provided the turn is free
    // then; otherwise each takes its own hold, as position_of and all_frozen do alone.
    std::optional<DataLock> hold;
    nb::object position;
    // The margin ratios of a cached record known to stand as they were read (nothing runs
    // between here and their reads below).
    positions::PositionRates kept_ratios;
    bool own_position = own_method(self, VTK("get_position"));
    if (own_position && !o.split && py::exact_dict(prop) && is_text(o.offset, "Open")) {
      hold.emplace(self);
      if (!positions::cached_position_held(self, leg, position, &kept_ratios) ||
          !py::exact_dict(position)) {
        hold.reset();
        kept_ratios = positions::PositionRates();
      }
    }
    if (!position.is_valid())
      position = own_position ? positions::position_of(self, leg)
                              : nb::getattr(self, VTK("get_position"))(leg);
    double multiple = again ? field(o, prop, kVolumeMultiple) : field(prop, VTK("VolumeMultiple"));
    // The order's own plain record gave the entry its exchange already: read again only where a
    // close needs it.
    bool exchange_known = again && py::exact_dict(prop);
    nb::object exchange = exchange_known ? nb::object() : o.field_of(prop, kExchangeID);
    bool ratios_kept = kept_ratios.fields[0].is_valid();
    nb::object rate_long =
        ratios_kept ? kept_ratios.fields[0] : item(position, VTK("margin_rate_long"));
    nb::object rate_short =
        ratios_kept ? kept_ratios.fields[1] : item(position, VTK("margin_rate_short"));
    nb::object per_lot_long =
        ratios_kept ? kept_ratios.fields[2] : item(position, VTK("margin_volume_long"));
    nb::object per_lot_short =
        ratios_kept ? kept_ratios.fields[3] : item(position, VTK("margin_volume_short"));

    nb::object side = leg_side(self, o, leg);
    bool buy = is_text(side, "Buy");
    double volume = num(o.volume);
    if (leg.equal(legs.front())) first_price = num(price);
    // The turn is waited for out of any hold: its holder may be waiting for data_lock.
    if (hold && !turn.try_take()) hold.reset();
    turn.take();
    if (is_text(o.offset, "Open")) {
      // The session's own getters are read together: one look at the book for both.
      std::optional<fees::FrozenAmounts> own;
      // A getter's answer is taken as a number where the funds are worked out, as before; the
      // session's own figures are numbers already.
      struct Frozen {
        nb::object answer;  // an overriding getter's
        double figure = 0;  // the session's own
        double value() const { return answer.is_valid() ? num(answer) : figure; }
      };
      auto frozen = [&](nb::handle getter, double fees::FrozenAmounts::*part) -> Frozen {
        if (!own_method(self, getter)) {
          hold.reset();
          return {nb::getattr(self, getter)(nb::arg("block") = true)};
        }
        if (!own) own = frozen_with_account(self, hold);
        return {nb::object(), (*own).*part};
      };
      Frozen margins = frozen(VTK("get_frozen_margin"), &fees::FrozenAmounts::margin);
      Frozen commissions = frozen(VTK("get_frozen_commission"), &fees::FrozenAmounts::commission);
      nb::object account = SESSION_ATTR(self, "_AccountDict");
      // The account is read in the hold that read the session's own frozen amounts: a fill put
      // into the lots between the two reads would count twice, its margin in the account and its
      // order as working.
      std::optional<booking::AccountFunds> funds;
      auto read_funds = [&] {
        // A plain account answers the presence of its balance and the balance in one look.
        nb::object balance;
        if (py::exact_dict(account)) balance = nb::borrow(held(account.ptr(), VTK("Balance")));
        if (balance.is_valid() || has_key(account, VTK("Balance")))
          funds = account_funds(account, balance);
      };
      if (own) {
        for (;;) {
          if (!hold) hold.emplace(self);
          if (native(self).frozen.into_lots == own->into_lots) break;
          own = frozen_with_account(self, hold);
          if (!margins.answer.is_valid()) margins.figure = own->margin;
          if (!commissions.answer.is_valid()) commissions.figure = own->commission;
        }
        read_funds();
      }
      hold.reset();
      double p = num(price);
      bool own_record = again && rates.is(prop);
      double commission = booking::volume_cost(
          volume, p, multiple,
          own_record ? field(o, rates, kOpenRatioByMoney) : field(rates, VTK("OpenRatioByMoney")),
          own_record ? field(o, rates, kOpenRatioByVolume)
                     : field(rates, VTK("OpenRatioByVolume")));
      double cost;
      if (option && buy)
        cost = volume * num(nb::getattr(self, VTK("get_option_royalty"))(leg, price));
      else if (option)
        cost = volume * num(nb::getattr(self, VTK("get_option_magin"))(leg, price,
                                                                       nb::arg("block") = false));
      else if (buy)
        cost = booking::volume_cost(volume, p, multiple, num(rate_long), num(per_lot_long));
      else
        cost = booking::volume_cost(volume, p, multiple, num(rate_short), num(per_lot_short));
      double margin = 0.0 + commission + cost;
      total = total + margin;
      reserved_margin += cost;
      reserved_commission += commission;
      if (!own) read_funds();
      if (!funds) return refuse_check(self, i, "账户资金尚未查询到,无法检查可用资金");
      double available =
          booking::available_funds(*funds, margins.value(), commissions.value());
      nb::object short_of_funds = refuse_funds(self, i, total, available);
      if (short_of_funds.is_valid()) return short_of_funds;
    } else {
      if (!exchange.is_valid()) exchange = o.field_of(prop, kExchangeID);
      booking::HeldVolumes held = held_for_close(self, leg, position, own_position);
      // Offset is "Close" or "CloseToday" here: the instrument checks refused any other word.
      const char* exchange_text =
          PyUnicode_Check(exchange.ptr()) ? PyUnicode_AsUTF8(exchange.ptr()) : "";
      if (!exchange_text) throw nb::python_error();
      std::optional<booking::Closable> room = booking::closable(
          exchange_text, buy, is_text(o.offset, "CloseToday") ? "CloseToday" : "Close", held);
      nb::object beyond = refuse_close(self, i, leg, nb::cast<long long>(o.volume), *room);
      if (beyond.is_valid()) return beyond;
    }
  }
  reserved.hold(fees::reserve_order(self, request, booked_form(o, first_price), reserved_margin,
                                    reserved_commission));
  return nb::object();
}

// `i[key]` for each of `keys` into `out`, in their order, as item() reads them. A plain dict is
// walked once and its keys matched by identity (a caller's literal keys are the interned names):
// only a key not matched so is looked up, so a missing one raises as before.
template <std::size_t N>
void read_order_fields(nb::handle i, const nb::handle (&keys)[N], nb::object (&out)[N]) {
  if (py::exact_dict(i)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::size_t found = 0;
    while (found < N && PyDict_Next(i.ptr(), &pos, &k, &v))
      for (std::size_t n = 0; n < N; ++n)
        if (k == keys[n].ptr()) {
          out[n] = nb::borrow(v);
          ++found;
          break;
        }
  }
  for (std::size_t n = 0; n < N; ++n)
    if (!out[n].is_valid()) out[n] = item(i, keys[n]);
}

// Before the first LoginReady the books are not there to check an order against (the instrument
// table, the account, the positions). A login again keeps them: orders then wait for it at the
// order sender.
bool before_first_login(nb::handle self) {
  if (truthy(SESSION_ATTR(self, "_is_login"))) return false;
  return !has_key(SESSION_ATTR(self, "_AccountDict"), VTK("Balance"));
}

nb::object refuse_before_login(nb::handle self) {
  return told(self, "报单失败,交易会话尚未登录完成(LoginReady 之前),报单未发送\n");
}

nb::object checked_entry(nb::handle self, nb::handle i, nb::object& request,
                         Reservation& reserved);

nb::object insert_order(nb::handle self, nb::handle i) {
  nb::object not_dict = refuse_not_dict(self, i, "报单");
  if (not_dict.is_valid()) return not_dict;
  if (native(self).stopping.load()) return refuse_stopped(self, "报单");
  if (before_first_login(self)) return refuse_before_login(self);
  wake_order_sender(self);
  nb::object refused_whole = refuse_too_deep(self, i, "报单");
  if (refused_whole.is_valid()) return refused_whole;
  nb::object request;
  Reservation reserved(self);
  try {
    nb::object refused = checked_entry(self, i, request, reserved);
    if (refused.is_valid()) {
      // A stop during the checks cuts their queries short: what they then refuse is the stop's.
      if (native(self).stopping.load()) return refuse_stopped(self, "报单");
      return refused;
    }
  } catch (nb::python_error&) {
    if (!native(self).stopping.load()) throw;
    return refuse_stopped(self, "报单");
  }
  return hand_over(self, "ReqOrderInsert", i, request, "报单", "请检查输入参数",
                   drop_signal_quote);
}

// The checks of insert_order: the refusal, or an invalid object with `request` made and what the
// order holds back in `reserved`.
nb::object checked_entry(nb::handle self, nb::handle i, nb::object& request,
                         Reservation& reserved) {
  nb::object props = SESSION_ATTR(self, "_ProductPropertyDict");
  Order o;
  o.id = item(i, VTK("InstrumentID"));
  // Only a text names an instrument (and a look-up of an unhashable value would raise).
  if (!PyUnicode_Check(o.id.ptr())) return refuse_unknown_instrument(self, o.id);
  // A plain table answers the presence of the instrument and its record in one look.
  nb::object prop;
  if (py::exact_dict(props)) {
    prop = nb::borrow(held(props.ptr(), o.id));
    if (!prop.is_valid()) return refuse_unknown_instrument(self, o.id);
  } else if (!has_key(props, o.id)) {
    return refuse_unknown_instrument(self, o.id);
  }
  bool plain = py::exact_dict(i);
  if (PyObject_SetItem(i.ptr(), VTK("wait_return").ptr(), Py_True) < 0) throw nb::python_error();
  bool from_book = false;
  nb::object quote = fetch_quote(self, o.id, &from_book);
  nb::object input[7];
  read_order_fields(i, {VTK("LimitPrice"), VTK("Volume"), VTK("Direction"), VTK("Offset"),
                        VTK("avoid_self_trade"), VTK("advanced"), VTK("OrderMemo")},
                    input);
  o.price = input[0];
  o.volume = input[1];
  o.direction = input[2];
  o.offset = input[3];
  nb::object avoid_self_trade = input[4];
  o.advanced = input[5];
  o.memo = input[6];
  if (plain) o.avoid_self_trade = avoid_self_trade;
  // The record is read again unless no code could have run since the look above: a plain order,
  // and a quote from the book.
  if (!(prop.is_valid() && plain && from_book)) prop = item(props, o.id);
  o.kept = kept_prop(prop);
  o.exchange = o.field_of(prop, kExchangeID);
  if (quote.is_none()) return refuse_no_quote(self, i, o.id);
  o.prop = prop;
  if (from_book) o.book_quote = quote;

  nb::object refused = instrument_checks(self, i, o, prop, quote, OrderCheckPolicy{});
  if (refused.is_valid()) return refused;

  std::vector<nb::object> legs;
  if (is_text(o.field_of(prop, kProductClass), "3")) {
    nb::object leg1, leg2;
    if (!quotes::combination_legs(o.id, leg1, leg2)) {
      PyErr_Format(PyExc_ValueError, "combination id %R does not name two legs", o.id.ptr());
      throw nb::python_error();
    }
    o.split = true;
    o.leg1 = leg1;
    legs = {leg1, leg2};
  } else {
    legs = {o.id};
  }
  // The request is made before the checks: what they reserve is matched to the order by the
  // order_id this request, not the caller's dict, will carry.
  request = request_of(i);
  return leg_checks(self, i, request, o, legs, reserved);
}

}  // namespace

booking::AccountFunds account_funds(nb::handle account) {
  return account_funds(account, nb::handle());
}

booking::HeldVolumes held_volumes(nb::handle position) { return contracts(position); }

nb::object refusal(nb::handle self, nb::handle i, const std::string& middle, const RefusalForm& form,
                   const char* params) {
  if (i.is_valid() && form.drops_signal_quote) drop_signal_quote(i);
  std::string line = now_text() + " -" + middle;
  if (i.is_valid() && params) line += params + text(i) + "\n";
  if (form.logged) log_line(self, line, true);
  return nb::str(line.c_str(), line.size());
}

nb::object refuse_funds(nb::handle self, nb::handle i, double cost, double available,
                        const RefusalForm& form) {
  if (booking::funds_cover(cost, available)) return nb::object();
  return refuse(self, i,
                "报单:可用资金不足,可用资金:" + text(flt(available)) + ",下单保证金/权利金" +
                    text(flt(cost)),
                ",下单参数:", form);
}

nb::object refuse_close(nb::handle self, nb::handle i, nb::handle leg, long long volume,
                        const booking::Closable& room, const RefusalForm& form) {
  if (booking::close_fits(volume, room)) return nb::object();
  return refuse_check(self, i, text(leg) + room.text + std::to_string(room.volume), form);
}

nb::object check_order(nb::handle self, nb::handle i, const OrderWords& words, nb::handle prop,
                       nb::handle quote, const OrderCheckPolicy& how) {
  Order o;
  o.id = words.id;
  o.price = words.price;
  o.volume = words.volume;
  o.direction = words.direction;
  o.offset = words.offset;
  o.exchange = item(prop, VTK("ExchangeID"));
  return instrument_checks(self, i, o, prop, quote, how);
}

std::string memo_fault(nb::handle memo) {
  if (memo.is_none()) return {};
  if (!PyUnicode_Check(memo.ptr())) return named_fault("OrderMemo", memo, "文本(str)或 None");
  Py_ssize_t bytes = 0;
  if (!PyUnicode_AsUTF8AndSize(memo.ptr(), &bytes)) {
    PyErr_Clear();  // a lone surrogate: no UTF-8 form to send
    return named_fault("OrderMemo", memo, "可以 UTF-8 编码的文本");
  }
  if (bytes > kMaxMemoBytes)
    return named_fault("OrderMemo", memo,
                       "UTF-8 编码不超过65535字节的文本(发送的有" + std::to_string(bytes) + "字节)");
  return {};
}

nb::object refuse_not_dict(nb::handle self, nb::handle record, const char* label) {
  if (frame::is_mapping(record)) return nb::object();
  std::string type = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())))
                                 .attr(VTK("__name__")))
                         .c_str();
  return told(self, std::string(label) + "失败,参数应为字典(dict),发送的是" + type + ":" +
                        shown(record) + "\n");
}

std::string named_fault(const char* key, nb::handle sent, const std::string& expected) {
  return ",不合法的键:" + std::string(key) + ",发送的值:" + shown(sent) + ",应为:" + expected;
}

nb::object refuse_unknown_instrument(nb::handle self, nb::handle id, const RefusalForm& form) {
  return told(self,
              "报单失败,不支持的合约" + named_fault("InstrumentID", id, "会话合约表中的合约") + "\n",
              form);
}

void add_entry(nb::dict ns) {
  def_method(
      ns, "insert_order",
      [](nb::handle self, nb::handle i) {
        return refusing_missing_keys(self, i, [&] { return insert_order(self, i); });
      },
      nb::arg("i"));
}

}  // namespace vantrel::trader::orders
