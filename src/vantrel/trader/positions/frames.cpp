// Instrument tables as DataFrames: date ordering, the filter with type cast, the instrument table
// query and the instrument and option look-ups.
#include "py/polars.h"
#include "trader/positions/internal.h"

namespace vantrel::trader::positions {

namespace {

nb::object col(const char* name) { return pl::col(name); }
nb::object lit(nb::handle v) { return pl::lit(v); }
// The operator methods are called by name so that the result stays a polars expression, to be
// evaluated later by filter, and is not turned into a bool.
nb::object eq(nb::handle a, nb::handle b) { return a.attr(VTK("__eq__"))(b); }
nb::object both(nb::handle a, nb::handle b) { return a.attr(VTK("__and__"))(b); }
nb::object either(nb::handle a, nb::handle b) { return a.attr(VTK("__or__"))(b); }
nb::object is_text_value(const char* column, const char* value) {
  return eq(col(column), nb::str(value));
}
nb::object is_in(const char* column, nb::handle values) {
  return col(column).attr(VTK("is_in"))(values);
}
bool is_str(nb::handle o, const char* t) {
  return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0;
}
long long height(nb::handle df) { return nb::cast<long long>(df.attr(VTK("height"))); }

// Returns the frame sorted, with the date column changed from text to Date. A frame that is empty,
// or has an empty text among its dates, goes back as it is: unsorted and with its column type
// unchanged.
nb::object sort_by_date(nb::handle df, nb::handle date_col) {
  if (height(df) == 0) return nb::borrow(df);
  nb::object distinct =
      df.attr(VTK("get_column"))(date_col).attr(VTK("unique"))().attr(VTK("to_list"))();
  // An empty text would make the strict parse below fail for the whole column, so it is looked for
  // first among the distinct values.
  int has_empty = PySequence_Contains(distinct.ptr(), nb::str("").ptr());
  if (has_empty < 0) throw nb::python_error();
  if (has_empty) return nb::borrow(df);
  nb::handle p = pl::polars();
  // The cast to String lets a column of whole numbers be parsed like one of text. Strict parsing
  // raises on a value that is not a year, month and day in digits, and the alias makes the result
  // replace the original column.
  nb::object parsed =
      pl::col(date_col)
          .attr(VTK("cast"))(p.attr(VTK("String")))
          .attr(VTK("str"))
          .attr(VTK("strptime"))(p.attr(VTK("Date")), "%Y%m%d", nb::arg("strict") = true)
          .attr(VTK("alias"))(date_col);
  return df.attr(VTK("with_columns"))(parsed).attr(VTK("sort"))(date_col);
}

// As a filter this matches no row, so callers can apply it like a real condition.
nb::object false_condition() { return pl::lit(nb::bool_(false)); }

// The library's conversion errors: a strict cast that cannot be made.
bool is_conversion_error(nb::python_error& e) {
  nb::handle exc = pl::polars().attr(VTK("exceptions"));
  return e.matches(exc.attr(VTK("ComputeError"))) ||
         e.matches(exc.attr(VTK("InvalidOperationError")));
}

// Returns a condition for the caller to filter with, not a filtered frame. The value is cast to
// the column's type, so the text "5" against an integer column compares as 5.
nb::object filter_with_auto_cast(nb::handle df, nb::handle col_name, nb::handle value,
                                 nb::handle op) {
  // Comes before the column and the operator are looked at, so neither is checked for an empty
  // frame.
  if (height(df) == 0) return false_condition();
  nb::object col_type = item(df.attr(VTK("schema")), col_name);
  nb::object converted;
  try {
    converted = pl::lit(value).attr(VTK("cast"))(col_type, nb::arg("strict") = true);
    // The cast is made here, so a value that does not fit is found now rather than when the
    // caller applies the condition.
    pl::polars().attr(VTK("select"))(converted);
  } catch (nb::python_error& e) {
    // A Python error in the cast ends in the condition that matches nothing; the printed warning
    // is kept for the two conversion kinds.
    if (is_conversion_error(e)) {
      std::string warn =
          "警告：值 " + text_of(value) + " 无法转换为 " + text_of(col_type) + " 类型，返回空结果";
      nb::module_::import_("builtins").attr(VTK("print"))(nb::str(warn.c_str()));
    }
    return false_condition();
  }
  // Symbols are compared whole, so ">" does not catch ">=" and the order of the table does not
  // matter.
  static const std::pair<const char*, const char*> ops[] = {{"==", "__eq__"}, {"!=", "__ne__"},
                                                            {">", "__gt__"},  {"<", "__lt__"},
                                                            {">=", "__ge__"}, {"<=", "__le__"}};
  for (auto& [sym, method] : ops)
    if (is_str(op, sym)) return pl::col(col_name).attr(method)(converted);
  // Reached once the cast has succeeded, so a value that does not fit gives an empty result even
  // when the operator is unknown too.
  std::string why = "不支持的运算符：" + text_of(op);
  throw nb::value_error(why.c_str());
}

// ---- the instrument table query ----

nb::object product_list(nb::handle product) {
  // None and an empty text both become an empty list, which get_symbols_info reads as no product
  // given. A text becomes a list of one, because is_in needs a collection; anything else is passed
  // on as it came.
  if (product.is_none()) return nb::list();
  if (PyUnicode_Check(product.ptr())) {
    nb::list l;
    if (PyUnicode_GET_LENGTH(product.ptr()) > 0) l.append(product);
    return l;
  }
  return nb::borrow(product);
}

nb::object get_symbols_info(nb::handle self, nb::handle ProductID, nb::handle ExchangeID,
                            nb::handle ProductClass, nb::handle OptionsType, nb::handle min_days,
                            nb::handle max_days) {
  DataLock hold(self);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyData"));
  nb::object products = product_list(ProductID);
  bool given = nb::len(products) > 0;
  bool exchange = truthy(ExchangeID);
  // The base condition that the branches below build on, narrowed by exchange when one is given.
  nb::object c = is_text_value("InstLifePhase", "1");
  if (exchange) c = both(c, eq(col("ExchangeID"), ExchangeID));
  // CALL or PUT is enough to choose the option branch, even with no ProductClass. "Future" is
  // tested first, so with it the option type is ignored.
  bool call = is_str(OptionsType, "CALL"), put = is_str(OptionsType, "PUT");
  if (is_str(ProductClass, "Future")) {
    if (given) c = both(c, is_in("ProductID", products));
    c = both(c, is_text_value("ProductClass", "1"));
  } else if (is_str(ProductClass, "Option") || call || put) {
    if (given) {
      // Options are found through their underlying: the futures of the given products are looked
      // up and their ids matched against UnderlyingInstrID. If no such future is there, the
      // options' own ProductID is matched.
      nb::object futures = table.attr(VTK("filter"))(
          both(both(c, is_in("ProductID", products)), is_text_value("ProductClass", "1")));
      if (height(futures) == 0)
        c = both(c, is_in("ProductID", products));
      else
        c = both(c, is_in("UnderlyingInstrID",
                          futures.attr(VTK("get_column"))("InstrumentID").attr(VTK("to_list"))()));
    }
    nb::list codes;
    codes.append(nb::str("1"));
    codes.append(nb::str("2"));
    c = both(either(c, is_in("ProductID", products)), is_in("OptionsType", codes));
    if (call) c = both(c, is_text_value("OptionsType", "1"));
    if (put) c = both(c, is_text_value("OptionsType", "2"));
  } else if (is_str(ProductClass, "Combination")) {
    if (given) c = both(c, is_in("ProductID", products));
    c = both(c, is_text_value("ProductClass", "3"));
  } else {
    // With nothing to narrow by, the table goes back whole and in its own order; the life phase
    // and the day limits are not applied.
    if (!exchange && !given) return table;
    if (given) c = both(c, is_in("ProductID", products));
  }
  c = both(c, col("expire_rest_days").attr(VTK("__ge__"))(min_days));
  // A maximum of 0 or less means no upper limit, while the minimum is applied in either case.
  if (num(max_days) > 0) c = both(c, col("expire_rest_days").attr(VTK("__le__"))(max_days));
  // Called on self so that an override is used. The rows come back with ExpireDate as a Date,
  // unless sort_by_date left them as they were.
  return nb::getattr(self, VTK("sort_by_date"))(table.attr(VTK("filter"))(c), "ExpireDate");
}

// ---- instrument and option look-ups ----

nb::object get_symbol_info(nb::handle self, nb::handle id, nb::handle to_dicts) {
  // The result has several shapes: a text id with to_dicts gives one record from the dictionary, a
  // collection with to_dicts gives a list of records, and without to_dicts both give a frame.
  DataLock hold(self);
  bool text = PyUnicode_Check(id.ptr());
  if (truthy(to_dicts) && text) return item(nb::getattr(self, VTK("_ProductPropertyDict")), id);
  nb::object ids = nb::borrow(id);
  if (text) {
    nb::list one;
    one.append(id);
    ids = one;
  }
  nb::object rows = nb::getattr(self, VTK("_ProductPropertyData"))
                        .attr(VTK("filter"))(is_in("InstrumentID", ids));
  return truthy(to_dicts) ? rows.attr(VTK("to_dicts"))() : rows;
}

// Gives a list with one frame per expiry, earliest first, each sorted by strike and numbered from
// 0 in row_index. An options_type other than CALL or PUT takes both kinds.
nb::object get_symbol_option(nb::handle self, nb::handle underlying, nb::handle options_type) {
  DataLock hold(self);
  nb::object c =
      both(eq(col("UnderlyingInstrID"), underlying), is_text_value("InstLifePhase", "1"));
  if (is_str(options_type, "CALL")) {
    c = both(c, is_text_value("OptionsType", "1"));
  } else if (is_str(options_type, "PUT")) {
    c = both(c, is_text_value("OptionsType", "2"));
  } else {
    nb::list codes;
    codes.append(nb::str("1"));
    codes.append(nb::str("2"));
    c = both(c, is_in("OptionsType", codes));
  }
  nb::object rows = nb::getattr(self, VTK("_ProductPropertyData")).attr(VTK("filter"))(c);
  rows = nb::getattr(self, VTK("sort_by_date"))(rows, "ExpireDate");
  // unique does not promise an order, so the sort is what puts the expiries in sequence.
  nb::object dates =
      rows.attr(VTK("get_column"))("ExpireDate").attr(VTK("unique"))().attr(VTK("sort"))();
  nb::list out;
  for (nb::handle d : dates.attr(VTK("to_list"))()) {
    nb::object group = rows.attr(VTK("filter"))(eq(col("ExpireDate"), lit(d)))
                           .attr(VTK("sort"))("StrikePrice")
                           .attr(VTK("with_row_index"))(nb::arg("name") = "row_index");
    out.append(group);
  }
  return out;
}

// Subtracts as Python objects, so the spread keeps the number type of the strikes.
nb::object minus(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The five keys are set to None at the start, so an early return still gives a full dict and a
// missing option shows as None.
nb::object get_option(nb::handle underlying_price, nb::handle price_level, nb::handle group) {
  nb::dict pick;
  pick[VTK("option")] = nb::none();
  pick[VTK("strike_price")] = nb::none();
  pick[VTK("expire_rest_days")] = nb::none();
  pick[VTK("ExpireDate")] = nb::none();
  pick[VTK("spread")] = nb::none();
  nb::object sorted = group.attr(VTK("sort"))("StrikePrice");
  long long h = height(sorted);
  // An empty group has no expiry to report and no option to pick.
  if (h == 0) return pick;
  // Expiry is read from the row with the highest strike, before an option is looked for, so it is
  // reported even when none is picked.
  nb::object last = sorted.attr(VTK("row"))(h - 1, nb::arg("named") = true);
  pick[VTK("expire_rest_days")] = item(last, VTK("expire_rest_days"));
  pick[VTK("ExpireDate")] = item(last, VTK("ExpireDate"));
  nb::object types = sorted.attr(VTK("get_column"))("OptionsType").attr(VTK("to_list"))();
  bool all_calls = true, all_puts = true;
  for (nb::handle t : types) {
    all_calls = all_calls && is_str(t, "1");
    all_puts = all_puts && is_str(t, "2");
  }
  // Calls and puts mixed have no one direction "into the money": nothing is picked.
  if (!all_calls && !all_puts) return pick;
  // Strikes and ids come from the same sorted frame, so one index names the same option in both.
  nb::list strikes =
      nb::borrow<nb::list>(sorted.attr(VTK("get_column"))("StrikePrice").attr(VTK("to_list"))());
  nb::list ids =
      nb::borrow<nb::list>(sorted.attr(VTK("get_column"))("InstrumentID").attr(VTK("to_list"))());
  double price = num(underlying_price);
  // Becomes the index of the first strike at or above the price. It stays -1 when the price is
  // above the top strike, and then just the expiry is returned.
  long long boundary = -1;
  for (long long i = 0; i < h; ++i)
    if (num(strikes[static_cast<size_t>(i)]) >= price) {
      boundary = i;
      break;
    }
  if (boundary < 0) return pick;
  // The nearest strike counts as at the money, and a tie goes to the lower one. With strikes 100,
  // 110 and 120, a price of 108 is 2 below 110 and 8 above 100, so index 1; at 105 both gaps are
  // 5, so index 0.
  long long atm = boundary;
  if (boundary > 0) {
    double up = num(strikes[static_cast<size_t>(boundary)]) - price,
           down = price - num(strikes[static_cast<size_t>(boundary - 1)]);
    if (up >= down) atm = boundary - 1;
  }
  // Converted as Python's int() does, so 1.9 becomes 1.
  long long level = nb::cast<long long>(nb::int_(price_level));
  // A positive level moves into the money: down the strikes for calls, up for puts. From index 1
  // in the example above, level 1 gives the 100 call or the 120 put, and level -1 the reverse.
  long long target = all_calls ? atm - level : atm + level;
  // A level that leads past either end picks nothing; it is not moved back to the last strike.
  if (target < 0 || target >= h) return pick;
  // The spread set after this is the gap around the underlying price, not around the chosen
  // strike: 110 - 100 = 10 for a price of 108. It stays None when the group has a single strike.
  pick[VTK("option")] = ids[static_cast<size_t>(target)];
  pick[VTK("strike_price")] = strikes[static_cast<size_t>(target)];
  // Below the lowest strike there is no strike under the price: the step to the next strike up
  // is the gap then.
  if (boundary > 0)
    pick[VTK("spread")] =
        minus(strikes[static_cast<size_t>(boundary)], strikes[static_cast<size_t>(boundary - 1)]);
  else if (h > 1)
    pick[VTK("spread")] = minus(strikes[1], strikes[0]);
  return pick;
}

}  // namespace

// The lambdas drop self for functions that do not use the session; the others are registered
// directly and take it as their first argument.
void add_frames(nb::dict ns) {
  def_method(
      ns, "sort_by_date",
      [](nb::handle, nb::handle df, nb::handle date_col) { return sort_by_date(df, date_col); },
      nb::arg("df"), nb::arg("date_col") = "ExpireDate");
  def_method(
      ns, "filter_with_auto_cast",
      [](nb::handle, nb::handle df, nb::handle col_name, nb::handle value, nb::handle op) {
        return filter_with_auto_cast(df, col_name, value, op);
      },
      nb::arg("df"), nb::arg("col_name"), nb::arg("value").none(), nb::arg("operator") = "==");
  // These defaults mean no restriction, so a call without arguments returns the whole table.
  def_method(ns, "get_symbols_info", &get_symbols_info, nb::arg("ProductID") = "",
             nb::arg("ExchangeID") = "", nb::arg("ProductClass") = "", nb::arg("OptionsType") = "",
             nb::arg("min_expire_rest_days") = 0, nb::arg("max_expire_rest_days") = 0);
  def_method(ns, "get_symbol_info", &get_symbol_info, nb::arg("InstrumentID"),
             nb::arg("to_dicts") = true);
  def_method(ns, "get_symbol_option", &get_symbol_option, nb::arg("UnderlyingInstrID"),
             nb::arg("OptionsType"));
  def_method(
      ns, "get_option",
      [](nb::handle, nb::handle price, nb::handle level, nb::handle group) {
        return get_option(price, level, group);
      },
      nb::arg("underlying_price"), nb::arg("price_level"), nb::arg("group_option"));
}

}  // namespace vantrel::trader::positions
