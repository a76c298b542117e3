// The polars module, imported once by the import steps, and the few calls the books make on it.
//
//   nb::object df = pl::frame(records);          // DataFrame of dicts, types inferred from all
//   rows pl::write_csv(df, path);                     // header, commas, UTF-8, null as empty field
//   df = pl::sort_by_numbers(df, {{"OpenDate", false}, {"TradeID", true}});
#pragma once
#include <nanobind/nanobind.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "py/imports.h"
#include "py/interp.h"
#include "py/names.h"

namespace vantrel::pl {
namespace nb = nanobind;

inline nb::handle polars() { return py::imports().polars; }

// polars.col(name)
inline nb::object col(nb::handle name) { return polars().attr("col")(name); }
inline nb::object col(const char* name) { return polars().attr("col")(name); }
// polars.lit(value)
inline nb::object lit(nb::handle value) { return polars().attr("lit")(value); }

// A new empty DataFrame (no rows, no columns).
inline nb::object empty_frame() { return polars().attr("DataFrame")(); }

// DataFrame of a list of dicts: columns in order of first appearance, a missing key gives a null,
// types inferred from every row. An empty list gives the empty frame.
inline nb::object frame(nb::handle records) {
  if (nb::len(records) == 0) return empty_frame();
  return polars().attr("DataFrame")(records, nb::arg("infer_schema_length") = nb::none());
}

// DataFrame of the values of a dict, in dict order.
inline nb::object frame_of_values(nb::handle dict) {
  return frame(nb::list(dict.attr("values")()));
}

namespace detail {

// The records' values by key, keys in order of first appearance, None where a record lacks one;
// false (nothing made) when a record is not a plain dict.
inline bool columns_of(nb::handle records, nb::dict& out, nb::handle skip = nb::handle()) {
  Py_ssize_t n = PyList_GET_SIZE(records.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* r = PyList_GET_ITEM(records.ptr(), i);
    if (!py::exact_dict(r)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(r, &pos, &k, &v)) {
      if (skip.is_valid() && k == skip.ptr()) continue;
      PyObject* column = PyDict_GetItemWithError(out.ptr(), k);
      if (!column && PyErr_Occurred()) throw nb::python_error();
      if (!column) {
        nb::object made = nb::steal(PyList_New(n));
        if (!made.is_valid()) throw nb::python_error();
        for (Py_ssize_t j = 0; j < n; ++j) PyList_SET_ITEM(made.ptr(), j, Py_NewRef(Py_None));
        if (PyDict_SetItem(out.ptr(), k, made.ptr()) < 0) throw nb::python_error();
        column = made.ptr();
      }
      if (PyList_SetItem(column, i, Py_NewRef(v)) < 0) throw nb::python_error();
    }
  }
  return true;
}

// A column whose every value is a non-empty list of plain dicts: the dicts one after another, and
// for each the place of its list; false for any other column.
inline bool nested_records(nb::handle column, nb::list& flat, nb::list& owner) {
  Py_ssize_t n = PyList_GET_SIZE(column.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(column.ptr(), i);
    if (!py::exact_list(v) || PyList_GET_SIZE(v) == 0) return false;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(v); ++j) {
      if (!py::exact_dict(PyList_GET_ITEM(v, j))) return false;
      flat.append(nb::handle(PyList_GET_ITEM(v, j)));
      owner.append(nb::int_(i));
    }
  }
  return n > 0;
}

// True when every value of the column other than None has one exact type among str, float, int
// (within 64 bits), bool and datetime without a time zone: the column then has the type the
// records' framing infers for it.
// A column of lists is told apart by nested_records.
inline bool plain_column(nb::handle column) {
  static PyTypeObject* const naive_datetime = reinterpret_cast<PyTypeObject*>(
      nb::object(nb::module_::import_("datetime").attr("datetime")).release().ptr());
  PyTypeObject* type = nullptr;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(column.ptr()); i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(column.ptr(), i);
    if (v == Py_None) continue;
    if (!type) {
      type = Py_TYPE(v);
      if (type != &PyUnicode_Type && type != &PyFloat_Type && type != &PyLong_Type &&
          type != &PyBool_Type && type != naive_datetime)
        return false;
    } else if (Py_TYPE(v) != type) {
      return false;
    }
    if (type == naive_datetime && nb::handle(v).attr("tzinfo").ptr() != Py_None) return false;
    if (type == &PyLong_Type) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow) return false;
    }
  }
  return true;
}

}  // namespace detail

// The same frame as frame(records), built a column at a time: polars turns a list of dicts into
// rows one dict at a time, and a column of lists of dicts (an order's trades_list) one small frame
// per row, at kilobytes each, so a book of many records took many times its size to turn into a
// frame. A column of non-empty lists of dicts is built from all its dicts at once and grouped
// back into lists. Records that are not plain dicts, or a column of mixed or other kinds of
// values, take frame().
// `skip` (an interned key) names a column left out, as if the frame were built and it dropped.
inline nb::object frame_by_columns(nb::handle records, nb::handle skip = nb::handle()) {
  nb::object list =
      py::exact_list(records) ? nb::borrow(records) : nb::object(nb::list(records));
  if (nb::len(list) == 0) return empty_frame();
  auto whole = [&] {
    nb::object df = frame(list);
    if (!skip.is_valid()) return df;
    int r = PySequence_Contains(df.attr("columns").ptr(), skip.ptr());
    if (r < 0) throw nb::python_error();
    return r ? df.attr("drop")(skip) : df;
  };
  if (!py::fast_paths()) return whole();  // the records' own framing: the generic twin
  nb::dict columns;
  if (!detail::columns_of(list, columns, skip)) return whole();
  nb::handle pl = polars();
  nb::dict made;
  for (auto [name, values] : columns) {
    nb::list flat, owner;
    if (!detail::nested_records(values, flat, owner)) {
      // Mixed or other kinds of values: the records' own framing, whatever it infers.
      if (!detail::plain_column(values)) return whole();
      made[name] = pl.attr("Series")(name, values, nb::arg("strict") = false);
      // The column's list is let go of as soon as its Series stands.
      PyList_SetSlice(values.ptr(), 0, PyList_GET_SIZE(values.ptr()), nullptr);
      continue;
    }
    nb::object inner = frame_by_columns(flat).attr("to_struct")(name);
    nb::dict owners;
    owners["_owner"] = owner;
    nb::object grouped = pl.attr("DataFrame")(owners)
                             .attr("with_columns")(inner)
                             .attr("group_by")("_owner", nb::arg("maintain_order") = true)
                             .attr("agg")(pl.attr("col")(name));
    made[name] = grouped.attr("get_column")(name);
  }
  return pl.attr("DataFrame")(made);
}

// frame_by_columns of the values of a dict, in dict order.
inline nb::object frame_of_values_by_columns(nb::handle dict, nb::handle skip = nb::handle()) {
  return frame_by_columns(nb::list(dict.attr("values")()), skip);
}

inline bool is_empty(nb::handle df) { return nb::cast<bool>(df.attr("is_empty")()); }

inline bool has_column(nb::handle df, const char* name) {
  nb::object cols = df.attr("columns");
  int r = PySequence_Contains(cols.ptr(), nb::str(name).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The frame without the named column, when it has one.
inline nb::object without(nb::handle df, const char* name) {
  if (!has_column(df, name)) return nb::borrow(df);
  return df.attr("drop")(name);
}

// A temporary name beside `path` for one write of it: two sessions sharing a folder must not
// write one temporary file.
inline std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned long> serial{0};
  return path + "." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".tmp";
}

// Writes the whole frame to `path`: header line, comma-separated, UTF-8, a missing value and an
// empty text both as an empty field (polars would quote the empty text). The file is replaced only
// once the new content is complete, so a reader never finds it half written.
inline void write_csv(nb::handle df, const std::string& path) {
  nb::object texts = polars().attr("col")(polars().attr("String"));
  nb::object blanked = polars()
                           .attr("when")(texts.attr("__eq__")(""))
                           .attr("then")(nb::none())
                           .attr("otherwise")(texts)
                           .attr("name")
                           .attr("keep")();
  std::string tmp = temporary_name(path);
  try {
    df.attr(VTK("with_columns"))(blanked).attr(VTK("write_csv"))(tmp, nb::arg("null_value") = "");
    nb::module_::import_("os").attr(VTK("replace"))(tmp, path);
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
}

// Sorts by integer readings of text columns, then drops the helper columns. Each pair is a column
// name and whether its blanks are removed before the reading; a text that does not read as a
// whole number raises.
inline nb::object sort_by_numbers(nb::handle df,
                                  std::initializer_list<std::pair<const char*, bool>> keys) {
  nb::handle pl = polars();
  nb::list exprs, names;
  for (auto& [name, strip] : keys) {
    nb::object e = col(name);
    if (strip) e = e.attr("str").attr("replace_all")(" ", "", nb::arg("literal") = true);
    std::string alias = std::string(name) + "_num";
    exprs.append(e.attr("cast")(pl.attr("Int64")).attr("alias")(alias));
    names.append(nb::str(alias.c_str()));
  }
  return df.attr("with_columns")(exprs).attr("sort")(names).attr("drop")(names);
}

}  // namespace vantrel::pl
