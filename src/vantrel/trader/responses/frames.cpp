// DataFrame helpers of the trader books, and the clearing of prices without volume.
#include <cmath>

#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Orders rows by a temporary column parsed from date and time joined with a space, such as
// "20240105 09:30:00". Rows with equal stamps keep their order and null stamps come first. The
// frame must not have a "datetime" column of its own: it would be replaced, then dropped.
nb::object sort_by_datetime(nb::handle df, nb::handle date_col, nb::handle time_col) {
  nb::handle pl = pl::polars();
  nb::list parts;
  parts.append(pl::col(date_col));
  parts.append(pl::col(time_col));
  nb::object stamp = pl.attr(VTK("concat_str"))(parts, nb::arg("separator") = " ")
                         .attr(VTK("str"))
                         .attr(VTK("strptime"))(pl.attr(VTK("Datetime")), "%Y%m%d %H:%M:%S")
                         .attr(VTK("alias"))("datetime");
  return df.attr(VTK("with_columns"))(stamp)
      .attr(VTK("sort"))("datetime", nb::arg("nulls_last") = false, nb::arg("maintain_order") = true)
      .attr(VTK("drop"))("datetime");
}

// The value a column of the wider table takes in the rows of the narrower one.
nb::object default_of(nb::handle dtype) {
  nb::handle pl = pl::polars();
  // The cast gives the literal the column's exact type, which vstack needs to match.
  if (dtype.equal(pl.attr(VTK("Int64"))) || dtype.equal(pl.attr(VTK("UInt64"))))
    return pl::lit(nb::int_(0)).attr(VTK("cast"))(dtype);
  if (dtype.equal(pl.attr(VTK("Float64"))))
    return pl::lit(nb::float_(0.0)).attr(VTK("cast"))(dtype);
  if (dtype.equal(pl.attr(VTK("String")))) return pl::lit(nb::str("")).attr(VTK("cast"))(dtype);
  if (dtype.equal(pl.attr(VTK("Boolean"))))
    return pl::lit(nb::bool_(false)).attr(VTK("cast"))(dtype);
  // Other types, such as Int32 or dates, are filled with null instead of a zero value.
  return pl::lit(nb::none()).attr(VTK("cast"))(dtype);
}

// Stacks the narrower frame under the wider one, so the row order follows width, not argument
// order: with 3 columns in df1 and 5 in df2, the rows of df2 come first. At equal width df1 stays
// on top.
nb::object align_and_vstack(nb::handle df1, nb::handle df2) {
  bool second_wider =
      nb::len(nb::object(df1.attr(VTK("columns")))) < nb::len(nb::object(df2.attr(VTK("columns"))));
  nb::handle base = second_wider ? df2 : df1;
  nb::handle target = second_wider ? df1 : df2;
  nb::object names = base.attr(VTK("columns"));
  nb::object schema = base.attr(VTK("schema"));
  nb::object have = nb::steal(PySet_New(target.attr(VTK("columns")).ptr()));
  nb::list added;
  for (nb::handle name : names) {
    if (PySet_Contains(have.ptr(), name.ptr()) == 1) continue;
    added.append(default_of(schema[name]).attr(VTK("alias"))(name));
  }
  nb::object t = nb::len(added) ? target.attr(VTK("with_columns"))(added) : nb::borrow(target);
  // vstack matches columns by position and name, so the base's order is imposed here. A column
  // that only the narrower frame has is dropped by this select.
  t = t.attr(VTK("select"))(names);
  // Columns present in both frames are not converted, so their types must already agree.
  return base.attr(VTK("select"))(names).attr(VTK("vstack"))(t);
}

// Changes the quote in place and returns the same object, so every holder of it sees the NaN
// values.
nb::object volume_zero(nb::handle quote) {
  nb::float_ nan(std::nan(""));
  // A zero total volume blanks the day's prices and the turnover together, while the book levels
  // below are judged separately.
  if (num(key(quote, VTK("Volume"))) == 0)
    for (const char* k : {"LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice",
                          "LowestPrice", "Turnover"})
      put(quote, k, nan);
  for (int lvl = 1; lvl <= 5; ++lvl) {
    std::string n = std::to_string(lvl);
    // Each side of a level depends on its own volume: BidVolume3 at 0 blanks BidPrice3 and leaves
    // AskPrice3 alone.
    if (num(key(quote, ("BidVolume" + n).c_str())) == 0) put(quote, ("BidPrice" + n).c_str(), nan);
    if (num(key(quote, ("AskVolume" + n).c_str())) == 0) put(quote, ("AskPrice" + n).c_str(), nan);
  }
  return nb::borrow(quote);
}

}  // namespace

void add_frame_helpers(nb::dict ns) {
  def_method(
      ns, "sort_by_datetime",
      [](nb::handle, nb::handle df, nb::handle date_col, nb::handle time_col) {
        return sort_by_datetime(df, date_col, time_col);
      },
      nb::arg("df"), nb::arg("date_col") = "TradeDate", nb::arg("time_col") = "TradeTime");
  def_method(
      ns, "align_and_vstack",
      [](nb::handle, nb::handle df1, nb::handle df2) { return align_and_vstack(df1, df2); },
      nb::arg("df1"), nb::arg("df2"));
}

void add_frames(nb::dict ns) {
  add_frame_helpers(ns);
  // snapshot_record looks this method up on the session by name, so the name here and there must
  // stay the same.
  def_method(
      ns, "_volume_zero", [](nb::handle, nb::handle quote) { return volume_zero(quote); },
      nb::arg("quote"));
}

}  // namespace vantrel::trader::responses
