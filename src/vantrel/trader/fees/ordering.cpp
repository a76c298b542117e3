// The fixed order in which the session takes trades, position details and combination legs.
#include <algorithm>

#include "trader/fees/support.h"

namespace vantrel::trader::fees {

namespace {

// int(text with every blank removed); ValueError for an empty or non-numeric text.
nb::object id_number(nb::handle v) {
  // Numbers, not text, are compared later: "9" sorts before "10", which string order would
  // reverse.
  nb::object s = nb::str(v).attr("replace")(" ", "");
  PyObject* n = PyLong_FromUnicodeObject(s.ptr(), 10);
  if (!n) throw nb::python_error();
  return nb::steal(n);
}

// Python's int(): unlike id_number it takes numbers as well as text, and a failed conversion is
// thrown as the Python error already set.
nb::object int_of(nb::handle v) {
  PyObject* n = PyNumber_Long(v.ptr());
  if (!n) throw nb::python_error();
  return nb::steal(n);
}

nb::object trade_time(nb::handle t) {
  // Released on purpose: the reference is held for the life of the process, so no static
  // destructor touches Python after the interpreter has shut down.
  static nb::handle strptime =
      nb::object(nb::module_::import_("datetime").attr("datetime").attr("strptime")).release();
  nb::object time = key(t, VTK("TradeTime"));
  // A record with an empty time counts as midnight, so it sorts ahead of that day's later trades.
  nb::str clock = truthy(time) ? nb::str(time) : nb::str("00:00:00");
  nb::object joined = nb::str("{} {}").format(key(t, VTK("TradeDate")), clock);
  return strptime(joined, "%Y%m%d %H:%M:%S");
}

// Rank of a combination, lower first. "SPC a&b" splits into the type "SPC" and the legs "a" and
// "b"; if b's exchange is DCE or GFEX the rank is -3, otherwise 100, behind every listed type.
int combination_priority(nb::handle self, nb::handle leg) {
  nb::object comb = key(leg, VTK("CombInstrumentID"));
  // Splits at each single space, so a doubled or trailing space gives more than two parts and
  // raises ValueError.
  nb::list parts = nb::list(nb::str(comb).attr("split")(" "));
  if (nb::len(parts) != 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack: %R", comb.ptr());
    throw nb::python_error();
  }
  nb::list legs = nb::list(parts[1].attr("split")("&"));
  if (nb::len(legs) != 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack: %R", parts[1].ptr());
    throw nb::python_error();
  }
  nb::object ins = item(nb::getattr(self, VTK("_ProductPropertyDict")), legs[1]);
  nb::object exch = key(ins, VTK("ExchangeID"));
  if (!is_text(exch, "DCE") && !is_text(exch, "GFEX")) return 100;
  static const std::pair<const char*, int> kTable[] = {{"BFO", -10}, {"BES", -9}, {"STG", -8},
                                                       {"STD", -7},  {"PRT", -6}, {"BLS", -5},
                                                       {"OPL", -4},  {"SPC", -3}, {"SP", -2}};
  for (auto& [type, p] : kTable)
    if (is_text(parts[0], type)) return p;
  return 100;
}

// Any mode other than "trade" or "pos" is taken as combination legs. One call uses one mode and
// one by_type, so all its tuples have the same shape and compare field by field.
nb::object sort_key(nb::handle self, nb::handle r, nb::handle mode, bool by_type) {
  if (is_text(mode, "trade"))
    return nb::make_tuple(trade_time(r), id_number(key(r, VTK("TradeID"))));
  if (is_text(mode, "pos"))
    return nb::make_tuple(int_of(key(r, VTK("OpenDate"))), id_number(key(r, VTK("TradeID"))));
  if (!by_type)
    return nb::make_tuple(int_of(key(r, VTK("OpenDate"))), id_number(key(r, VTK("TradeID"))),
                          id_number(key(r, VTK("ComTradeID"))));
  int priority = combination_priority(self, r);
  return nb::make_tuple(priority, int_of(key(r, VTK("OpenDate"))),
                        id_number(key(r, VTK("TradeID"))), id_number(key(r, VTK("ComTradeID"))));
}

}  // namespace

// Keys are built once per record before sorting, so a bad record raises before any comparison. The
// result is a new list of the same record objects; equal keys keep their input order.
nb::list sort_records(nb::handle self, nb::handle data_list, nb::handle mode, bool by_type) {
  std::vector<std::pair<nb::object, nb::object>> rows;  // key, record
  for (nb::handle r : data_list) rows.push_back({sort_key(self, r, mode, by_type), nb::borrow(r)});
  bool failed = false;
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    // After a failed comparison the Python error stays pending, so no further Python comparison
    // may run; the sort finishes on "not less" answers and the error is thrown afterwards.
    if (failed) return false;
    int lt = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
    if (lt < 0) failed = true;
    return lt == 1;
  });
  if (failed) throw nb::python_error();
  nb::list out;
  for (auto& [k, r] : rows) out.append(r);
  return out;
}

void add_ordering(nb::dict ns, bool by_type) {
  def_method(
      ns, "sort_by_datetime_and_tradeid",
      [by_type](nb::handle self, nb::handle data_list, nb::handle trade_or_pos) {
        return sort_records(self, data_list, trade_or_pos, by_type);
      },
      nb::arg("data_list"), nb::arg("trade_or_pos"));
}

void add_ordering_methods(nb::dict ns) { add_ordering(ns, true); }

}  // namespace vantrel::trader::fees
