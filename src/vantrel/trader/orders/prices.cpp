// Whether a price, or a quote, is fit to trade on: the exact decimal tick test, and the limit and
// banding tests of a price or the two-sided test of a quote.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "booking/orders.h"
#include "py/interp.h"
#include "trader/orders/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::orders {

namespace {

using quotes::detail::num;

nb::handle decimal_type() {
  // Kept for the life of the process.
  static PyObject* type =
      nb::object(nb::module_::import_("decimal").attr("Decimal")).release().ptr();
  return type;
}

// The text a number is written as: str() of it, a text as it is. A float's str() is the shortest
// text that reads back the same value, so 0.2 is "0.2" and not its binary expansion.
nb::object as_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return nb::borrow(v);
  return nb::str(v);
}

bool is_number(nb::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

bool check_price(nb::handle self, nb::handle quote, nb::handle price) {
  if (price.is_none()) {
    double bid = num(item(quote, VTK("BidPrice1")));
    double upper = num(item(quote, VTK("UpperLimitPrice")));
    if (bid == upper) return true;
    double ask = num(item(quote, VTK("AskPrice1")));
    double lower = num(item(quote, VTK("LowerLimitPrice")));
    if (ask == lower) return true;
    return upper > lower && lower <= bid && bid < ask && ask <= upper;
  }
  nb::object id = item(quote, VTK("InstrumentID"));
  nb::object tick =
      item(item(nb::getattr(self, VTK("_ProductPropertyDict")), id), VTK("PriceTick"));
  if (!is_number(price) || is_nan(price)) return false;
  if (!is_multiple_of_decimal(price, tick)) return false;
  double p = num(price);
  double lower = num(item(quote, VTK("LowerLimitPrice")));
  double upper = num(item(quote, VTK("UpperLimitPrice")));
  if (!(lower <= p && p <= upper)) return false;
  double banding_lower = num(item(quote, VTK("BandingLowerPrice")));
  double banding_upper = num(item(quote, VTK("BandingUpperPrice")));
  if (banding_lower == banding_upper) return true;
  return banding_lower <= p && p <= banding_upper;
}

}  // namespace

std::string_view utf8_of(nb::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw nb::python_error();
  return {s, static_cast<size_t>(n)};
}

namespace {
// A plain float that is a whole number other than 0 below 1e16, which its text writes as its
// digits and ".0": its value as a whole number.
bool whole_float(PyObject* o, long long& out) {
  if (!py::exact_float(o)) return false;
  double d = PyFloat_AS_DOUBLE(o);
  if (!(d == std::trunc(d) && d != 0 && std::fabs(d) < 1e16)) return false;
  out = static_cast<long long>(d);
  return true;
}

// str(v) of a text, a float or an int, written here (the order checks test each order's price);
// false for anything else.
bool plain_text(nb::handle v, std::string& buf, std::string_view& out) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) {
    out = utf8_of(v);
    return true;
  }
  if (py::exact_float(o)) {
    // float's str() is its repr: the shortest text that reads back the same value. Working it
    // out costs more than the test itself; the last few are kept (the tick is the same each
    // time, a strategy's prices often so).
    struct Known {
      bool set = false;
      double value = 0;
      std::string text;
    };
    thread_local Known known_here[4];
    thread_local unsigned next_here = 0;
    Known* known = known_here;  // one look-up of the thread's own
    unsigned& next = next_here;
    double d = PyFloat_AS_DOUBLE(o);
    // A whole number below 1e16 (a strategy's prices often are) is written as its digits and
    // ".0", which is written here; -0.0 and larger ones take the general way.
    if (long long whole = 0; whole_float(o, whole)) {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, whole);
      buf.assign(digits, r.ptr);
      buf += ".0";
      out = buf;
      return true;
    }
    const Known* hit = nullptr;
    auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (int k = 0; k < 4 && !hit; ++k)
      if (known[k].set && bits(known[k].value) == bits(d)) hit = &known[k];
    if (!hit) {
      char* t = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!t) throw nb::python_error();
      Known& slot = known[next++ % 4];
      slot = {true, d, t};
      PyMem_Free(t);
      hit = &slot;
    }
    buf = hit->text;  // the caller's own copy: the next operand may take this slot
  } else if (py::exact_int(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    buf = std::to_string(x);
  } else {
    return false;
  }
  out = buf;
  return true;
}
}  // namespace

bool is_multiple_of_decimal(nb::handle dividend, nb::handle divisor) {
  // Two such whole numbers (a price against a whole tick) divide as whole numbers, as their
  // decimal texts do.
  long long whole_a = 0, whole_b = 0;
  if (whole_float(dividend.ptr(), whole_a) && whole_float(divisor.ptr(), whole_b))
    return whole_a % whole_b == 0;
  // Plain decimal texts are worked out exactly here; anything else is the decimal type's to
  // decide, or to refuse.
  std::string a_buf, b_buf;
  std::string_view a_view, b_view;
  bool read_here = plain_text(dividend, a_buf, a_view) && plain_text(divisor, b_buf, b_view);
  if (read_here)
    if (std::optional<bool> m = booking::decimal_multiple(a_view, b_view)) return *m;
  nb::object a_text = as_text(dividend), b_text = as_text(divisor);
  if (!read_here && PyUnicode_Check(a_text.ptr()) && PyUnicode_Check(b_text.ptr()))
    if (std::optional<bool> m = booking::decimal_multiple(utf8_of(a_text), utf8_of(b_text)))
      return *m;
  nb::handle Decimal = decimal_type();
  nb::object a = Decimal(a_text);
  nb::object b = Decimal(b_text);
  PyObject* rem = PyNumber_Remainder(a.ptr(), b.ptr());
  if (!rem) throw nb::python_error();
  nb::object r = nb::steal(rem);
  return r.equal(nb::int_(0));
}

void add_prices(nb::dict ns) {
  def_method(
      ns, "is_multiple_of_decimal",
      [](nb::handle, nb::handle dividend, nb::handle divisor) {
        return is_multiple_of_decimal(dividend, divisor);
      },
      nb::arg("dividend").none(), nb::arg("divisor").none());
  def_method(
      ns, "check_price",
      [](nb::handle self, nb::handle quote, nb::handle price) {
        return check_price(self, quote, price);
      },
      nb::arg("quote").none(), nb::arg("price").none() = nb::none());
}

}  // namespace vantrel::trader::orders
