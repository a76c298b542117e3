/*
 * Turns Python records and rate dicts into the plain values that fee code calculates with.
 * commission_of picks the rate getter by the instrument's option type, and the dict it returns is
 * what commission_rates reads into a booking struct. add_fee_methods registers the method groups
 * of the fee units in one class namespace.
 */
#include "trader/fees/support.h"

#include "trader/quotes/quotes.h"

namespace vantrel::trader::fees {

bool empty_arg(nb::handle a) { return a.is_none() || !truthy(a); }

bool contains_amp(nb::handle id) {
  if (!PyUnicode_Check(id.ptr())) return false;
  Py_ssize_t r = PyUnicode_FindChar(id.ptr(), '&', 0, PY_SSIZE_T_MAX, 1);
  // -1 only means that no ampersand was found; -2 means that a Python error is set and has to be
  // raised.
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

bool is_alive(nb::handle status) {
  return is_text(status, "1") || is_text(status, "3") || is_text(status, "a");
}

std::pair<nb::object, nb::object> two_legs(nb::handle id) { return responses::comb_legs(id); }

namespace {
// The rate keys are named through VTK: each order entry reads a dozen of them.
double ratio(nb::handle m, nb::handle k) { return num(key(m, k)); }
}  // namespace

booking::CommissionRates commission_rates(nb::handle m) {
  // The struct is filled by position: open, close, close-today, each with the money ratio before
  // the volume ratio.
  return {{ratio(m, VTK("OpenRatioByMoney")), ratio(m, VTK("OpenRatioByVolume"))},
          {ratio(m, VTK("CloseRatioByMoney")), ratio(m, VTK("CloseRatioByVolume"))},
          {ratio(m, VTK("CloseTodayRatioByMoney")), ratio(m, VTK("CloseTodayRatioByVolume"))}};
}

booking::MarginRates margin_rates(nb::handle m) {
  return {ratio(m, VTK("LongMarginRatioByMoney")),  ratio(m, VTK("ShortMarginRatioByMoney")),
          ratio(m, VTK("LongMarginRatioByVolume")), ratio(m, VTK("ShortMarginRatioByVolume")),
          ratio(m, VTK("LongMarginRatio")),         ratio(m, VTK("ShortMarginRatio"))};
}

nb::object commission_of(nb::handle self, nb::handle id, nb::handle ins, nb::handle block) {
  const char* getter = is_option_type(key(ins, VTK("OptionsType"))) ? "get_option_commission"
                                                                    : "get_symbol_commission";
  return nb::getattr(self, getter)(id, block);
}

nb::list book_values(nb::handle self, const char* book) {
  // The lock covers only the making of the list: the caller may walk it afterwards while the book
  // changes, but the records in it are the book's own, not copies.
  DataLock hold(self);
  return nb::list(nb::getattr(self, book).attr(VTK("values"))());
}

void add_fee_methods(nb::dict ns) {
  add_rate_methods(ns);
  add_snapshot_methods(ns);
  add_frozen_methods(ns);
  add_ordering_methods(ns);
  add_trade_commission_methods(ns);
}

}  // namespace vantrel::trader::fees
