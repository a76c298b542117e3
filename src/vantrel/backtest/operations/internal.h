// What the back-test operation units share.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "backtest/operations/operations.h"
#include "py/methods.h"
#include "trader/books.h"
#include "trader/orders/orders.h"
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

// One instrument an order fills (the order's own, or a leg of a combination) with what its
// booking reads: its instrument record, position record and commission rates, the price it fills
// at and the side it trades on.
struct FillLeg {
  nb::object id, record, position, rates;
  double price = 0, multiple = 0;
  // An opening leg's margin (a future's, an option seller's) or premium (an option buyer's), as
  // the funds check costed it: the booking holds back exactly this.
  double held = 0;
  bool option = false, buy = false;
  std::string exchange;
};

// What decide_fill decided of an order: the refusal (valid: the order does not fill, this is its
// answer), else everything its booking needs. The order is read once, into these values.
struct FillDecision {
  nb::object refusal;
  // The refusal came of the funds or closable-volume check, which an order meets after it has
  // been given its numbers (OrderRef and request id): the caller uses them up.
  bool counted = false;
  nb::object when, trading_day;  // the moment the fill is dated by
  // The order as sent: its instrument, limit, volume and offset word, and what they say.
  nb::object id, limit, volume_word, direction_word, offset_word, exchange_word;
  double limit_price = 0;
  long long volume = 0;
  bool buy = false, open = false, close_today = false;
  bool comb = false;
  std::vector<FillLeg> legs;  // a combination's two legs at their own prices, else the instrument
  // data_lock, taken for the checks against the books and held until the booking is done, so
  // the quote worker's marks come before or after both.
  std::unique_ptr<trader::DataLock> hold;
};
// The back-test's fill decision of order `i` (fill_decision.cpp): its moment, its own market at
// that moment (whether it trades, its latest quote), the live session's checks against that quote,
// its price, and the live session's funds and closable-volume rules against the books. Call it
// without data_lock: it asks for quotes before it takes the lock.
FillDecision decide_fill(nb::handle self, nb::handle i);
// A new trading day `day` makes today's contracts of every position earlier ones (order_entry.cpp).
// Under data_lock.
void roll_trading_day(nb::handle self, nb::handle day);
// The form every back-test refusal leaves in, whichever check refused: returned as the answer, not
// logged, the order dict left as sent with its `_signal_quote` (and shown with it).
inline constexpr trader::orders::RefusalForm kRefusalForm = trader::orders::kBacktestRefusal;
// The answer that refuses order `i` for `why` ("{time} -报单:<why>,报单参数:{order}\n"): the
// back-test's own refusals; the live checks it shares are given kRefusalForm.
nb::object order_refusal(nb::handle i, const std::string& why);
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
