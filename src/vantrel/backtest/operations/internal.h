// What the back-test operation units share.
#pragma once
#include <string>
#include <vector>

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

inline nb::object pyfloat(double v) { return nb::float_(v); }
// A float as Python writes it, for the texts of refusals.
inline std::string repr_float(double v) { return text(nb::repr(pyfloat(v))); }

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

// What decide_fill found of an order: the refusal (valid: the order does not fill, this is its
// answer), else the moment the fill is dated by, whether the instrument is a combination, the
// instruments it fills (a combination's two legs, else itself) and a combination's leg prices.
struct FillDecision {
  nb::object refusal, when, trading_day;
  bool comb = false;
  std::vector<nb::object> leg_ids;
  std::vector<double> prices;
};
// The back-test's fill decision of order `i` (fill_decision.cpp): its moment, its own market at
// that moment (whether it trades, its latest quote), the live session's checks against that
// quote, and its price. Asks for quotes: call it before taking data_lock.
FillDecision decide_fill(nb::handle self, nb::handle i);
// The answer that refuses order `i` for `why`, and the head of every refusal's line.
nb::object order_refusal(nb::handle i, const std::string& why);
std::string refusal_head();
// The fields of a plain datetime (no subclass), read through the datetime module's C interface:
// cheaper than its attributes or strftime. False for anything else and with the fast paths off,
// where the caller reads the value's own attributes.
struct DateTimeFields {
  int year, month, day, hour, minute, second, microsecond;
};
bool plain_datetime_fields(nb::handle t, DateTimeFields& out);
// A quote's time: its ctp_datetime (a replayed row), else its datetime.
nb::object quote_time(nb::handle quote);

void add_books(nb::dict ns);         // rates, quote, positions, frozen amounts, instrument queries
void add_order_entry(nb::dict ns);   // insert_order and the fill
void add_lookups(nb::dict ns);       // look-ups, order risk, trade commission
void add_combinations(nb::dict ns);  // get_comb_position

}  // namespace vantrel::backtest::operations
