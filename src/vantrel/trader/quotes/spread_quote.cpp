// spread_price: the synthetic five-level quote of a two-leg combination from its legs' quotes.
#include "py/interp.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::quotes {

namespace {

nb::handle nan_object() {
  static PyObject* nan = PyFloat_FromDouble(Py_NAN);
  return nan;
}

// a <= b as the host compares, without building objects for plain numbers.
bool less_equal(nb::handle a, nb::handle b) {
  PyObject *x = a.ptr(), *y = b.ptr();
  if (py::exact_float(x) && py::exact_float(y)) return PyFloat_AS_DOUBLE(x) <= PyFloat_AS_DOUBLE(y);
  int r = PyObject_RichCompareBool(x, y, Py_LE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object minus(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

struct Leg {
  nb::handle quote;
  nb::object lower, upper;
  explicit Leg(nb::handle q)
      : quote(q), lower(item(q, VTK("LowerLimitPrice"))), upper(item(q, VTK("UpperLimitPrice"))) {}
  bool holds(nb::handle price) const {
    return less_equal(lower, price) && less_equal(price, upper);
  }
};

// x1 - x2 when each price lies within its own leg's limits, else NaN; leg 2 is read only when
// leg 1's price passed. A best price (`best`) without a value (no order on that side: the no-value
// mark, which no limit holds, or an empty recorded cell) gives NaN too; a last price must hold one.
nb::object pair_price(const Leg& l1, nb::handle key1, const Leg& l2, nb::handle key2,
                      bool best = true) {
  nb::object x1 = item(l1.quote, key1);
  if ((best && detail::no_value(x1)) || !l1.holds(x1)) return nb::borrow(nan_object());
  nb::object x2 = item(l2.quote, key2);
  if ((best && detail::no_value(x2)) || !l2.holds(x2)) return nb::borrow(nan_object());
  return minus(x1, x2);
}

// Leg 2's volume when it is strictly smaller, leg 1's in every other case. An empty recorded size
// bounds nothing, as the no-value mark (the largest double) bounds nothing.
nb::object smaller(nb::handle v1, nb::handle v2) {
  if (v1.is_none() || v2.is_none()) return nb::borrow(v1.is_none() ? v2 : v1);
  int r = PyObject_RichCompareBool(v2.ptr(), v1.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return nb::borrow(r == 1 ? v2 : v1);
}

}  // namespace

const LevelKeys& level_keys() {
  static const LevelKeys keys = {
      {VTK("AskPrice1"), VTK("AskPrice2"), VTK("AskPrice3"), VTK("AskPrice4"), VTK("AskPrice5")},
      {VTK("BidPrice1"), VTK("BidPrice2"), VTK("BidPrice3"), VTK("BidPrice4"), VTK("BidPrice5")},
      {VTK("AskVolume1"), VTK("AskVolume2"), VTK("AskVolume3"), VTK("AskVolume4"),
       VTK("AskVolume5")},
      {VTK("BidVolume1"), VTK("BidVolume2"), VTK("BidVolume3"), VTK("BidVolume4"),
       VTK("BidVolume5")}};
  return keys;
}

nb::dict spread_price(nb::handle leg1, nb::handle leg2, bool with_limits) {
  const LevelKeys& n = level_keys();
  Leg l1(leg1), l2(leg2);
  nb::object lower, upper;
  if (with_limits) {
    lower = minus(l1.lower, l2.upper);
    upper = minus(l1.upper, l2.lower);
  }
  nb::object last = pair_price(l1, VTK("LastPrice"), l2, VTK("LastPrice"), false);
  nb::object ask[5], bid[5], ask_vol[5], bid_vol[5];
  for (int i = 0; i < 5; ++i) ask[i] = pair_price(l1, n.ask_price[i], l2, n.bid_price[i]);
  for (int i = 0; i < 5; ++i) bid[i] = pair_price(l1, n.bid_price[i], l2, n.ask_price[i]);
  for (int i = 0; i < 5; ++i)
    ask_vol[i] = smaller(item(leg1, n.ask_volume[i]), item(leg2, n.bid_volume[i]));
  for (int i = 0; i < 5; ++i)
    bid_vol[i] = smaller(item(leg1, n.bid_volume[i]), item(leg2, n.ask_volume[i]));

  nb::dict out;
  out[VTK("LastPrice")] = last;
  for (int i = 0; i < 5; ++i) {
    out[n.ask_price[i]] = ask[i];
    out[n.bid_price[i]] = bid[i];
    out[n.ask_volume[i]] = ask_vol[i];
    out[n.bid_volume[i]] = bid_vol[i];
  }
  if (with_limits) {
    out[VTK("LowerLimitPrice")] = lower;
    out[VTK("UpperLimitPrice")] = upper;
  }
  return out;
}

}  // namespace vantrel::trader::quotes
