// spread_price: the synthetic five-level quote of a two-leg combination from its legs' quotes.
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
  if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y))
    return PyFloat_AS_DOUBLE(x) <= PyFloat_AS_DOUBLE(y);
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
  bool holds(nb::handle price) const { return less_equal(lower, price) && less_equal(price, upper); }
};

// x1 - x2 when each price lies within its own leg's limits, else NaN; leg 2 is read only when
// leg 1's price passed.
nb::object pair_price(const Leg& l1, nb::handle key1, const Leg& l2, nb::handle key2) {
  nb::object x1 = item(l1.quote, key1);
  if (!l1.holds(x1)) return nb::borrow(nan_object());
  nb::object x2 = item(l2.quote, key2);
  if (!l2.holds(x2)) return nb::borrow(nan_object());
  return minus(x1, x2);
}

// Leg 2's volume when it is strictly smaller, leg 1's in every other case.
nb::object smaller(nb::handle v1, nb::handle v2) {
  int r = PyObject_RichCompareBool(v2.ptr(), v1.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return nb::borrow(r == 1 ? v2 : v1);
}

const char* const kAskPrice[5] = {"AskPrice1", "AskPrice2", "AskPrice3", "AskPrice4", "AskPrice5"};
const char* const kBidPrice[5] = {"BidPrice1", "BidPrice2", "BidPrice3", "BidPrice4", "BidPrice5"};
const char* const kAskVolume[5] = {"AskVolume1", "AskVolume2", "AskVolume3", "AskVolume4",
                                   "AskVolume5"};
const char* const kBidVolume[5] = {"BidVolume1", "BidVolume2", "BidVolume3", "BidVolume4",
                                   "BidVolume5"};

struct LevelNames {
  nb::object ask_price[5], bid_price[5], ask_volume[5], bid_volume[5];
  LevelNames() {
    for (int i = 0; i < 5; ++i) {
      ask_price[i] = nb::steal(PyUnicode_InternFromString(kAskPrice[i]));
      bid_price[i] = nb::steal(PyUnicode_InternFromString(kBidPrice[i]));
      ask_volume[i] = nb::steal(PyUnicode_InternFromString(kAskVolume[i]));
      bid_volume[i] = nb::steal(PyUnicode_InternFromString(kBidVolume[i]));
    }
  }
};

const LevelNames& names() {
  static const LevelNames* n = new LevelNames();  // lives as long as the process
  return *n;
}

}  // namespace

nb::dict spread_price(nb::handle leg1, nb::handle leg2, bool with_limits) {
  const LevelNames& n = names();
  Leg l1(leg1), l2(leg2);
  nb::object lower, upper;
  if (with_limits) {
    lower = minus(l1.lower, l2.upper);
    upper = minus(l1.upper, l2.lower);
  }
  nb::object last = pair_price(l1, VTK("LastPrice"), l2, VTK("LastPrice"));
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
