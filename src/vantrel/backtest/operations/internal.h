// What the back-test operation units share.
#pragma once
#include <string>

#include "backtest/operations/operations.h"
#include "py/methods.h"
#include "trader/books.h"
#include "trader/responses/responses.h"

namespace vantrel::backtest::operations {

using trader::get_or_none;
using trader::has_key;
using trader::item;
using trader::truthy;
using trader::is_text;
using trader::responses::key;
using trader::responses::num;
using trader::responses::text;

// "CALL" for "1"/1, "PUT" for "2"/2, else "FUTURE".
const char* option_class(nb::handle options_type);
inline bool is_option(nb::handle options_type) {
  return std::string_view(option_class(options_type)) != "FUTURE";
}
// The instrument record of an id; KeyError when the table lacks it.
inline nb::object instrument(nb::handle self, nb::handle id) {
  return item(nb::getattr(self, VTK("_ProductPropertyDict")), id);
}

// State of one session kept in C++: made on first use under the attribute `name`, freed with the
// session.
template <class T>
T& session_state(nb::handle self, nb::handle name) {
  nb::object cap = nb::getattr(self, name, nb::none());
  if (cap.is_none()) {
    cap = nb::steal(PyCapsule_New(new T(), nullptr, [](PyObject* c) {
      delete static_cast<T*>(PyCapsule_GetPointer(c, nullptr));
    }));
    if (!cap.is_valid()) throw nb::python_error();
    nb::setattr(self, name, cap);
  }
  void* p = PyCapsule_GetPointer(cap.ptr(), nullptr);
  if (!p) throw nb::python_error();
  return *static_cast<T*>(p);
}

void add_books(nb::dict ns);         // rates, quote, positions, frozen amounts, instrument queries
void add_order_entry(nb::dict ns);   // insert_order and the fill
void add_lookups(nb::dict ns);       // look-ups, order risk, trade commission
void add_combinations(nb::dict ns);  // get_comb_position

}  // namespace vantrel::backtest::operations
