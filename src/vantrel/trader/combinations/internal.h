// Internal to the combination units.
#pragma once
#include "py/methods.h"
#include "trader/books.h"
#include "trader/combinations/combinations.h"

namespace vantrel::trader::combinations {

void add_position_methods(nb::dict ns);  // get_comb_position, _get__comb_position
void add_action_methods(nb::dict ns);    // insert_comb_action, get_comb_action_pos, qry_comb_leg
void add_pair_methods(nb::dict ns);      // qry_symbol_comb_uncomb

// Python's a == b.
inline bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
inline void put(nb::handle mapping, nb::handle k, nb::handle v) {
  if (PyObject_SetItem(mapping.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}
// The values of a dict as a new list, so a walk over them cannot trip on a change of the dict.
inline nb::list values_of(nb::handle book) {
  PyObject* v = PyDict_Check(book.ptr()) ? PyDict_Values(book.ptr())
                                         : PySequence_List(book.attr("values")().ptr());
  if (!v) throw nb::python_error();
  return nb::steal<nb::list>(v);
}
inline nb::list items_of(nb::handle book) {
  PyObject* v = PyDict_Check(book.ptr()) ? PyDict_Items(book.ptr())
                                         : PySequence_List(book.attr("items")().ptr());
  if (!v) throw nb::python_error();
  return nb::steal<nb::list>(v);
}

}  // namespace vantrel::trader::combinations
