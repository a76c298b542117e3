// Shared by the units of the order folder.
#pragma once
#include <string>
#include <string_view>

#include "py/methods.h"
#include "trader/books.h"
#include "trader/orders/orders.h"

namespace vantrel::trader::orders {

void add_entry(nb::dict ns);   // insert_order
void add_cancel(nb::dict ns);  // cancel_order
void add_prices(nb::dict ns);  // is_multiple_of_decimal, check_price
void add_risk(nb::dict ns);    // get_order_risk, get_order_risk2

// `call()`, unless the order record `i` lacks a key it reads: such a call is answered with the text
// the command channel answers the same command with, whether it came through that channel or not.
template <class Call>
nb::object refusing_missing_keys(nb::handle self, nb::handle i, Call&& call) {
  try {
    return call();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    // A key the record holds that a book lacks is no fault of the caller's.
    nb::object args = e.value().attr("args");
    if (nb::len(args) != 1) throw;
    int held = PyMapping_Check(i.ptr()) ? PySequence_Contains(i.ptr(), args[0].ptr()) : 1;
    if (held != 0) {
      if (held < 0) PyErr_Clear();
      throw;
    }
    return refuse_missing_key(self, i, e);
  }
}

// One order operation's wait for the order sender's answer to its own request. Made before the
// request is handed to sendreq, so an answer that comes back at once is not missed.
class OrderWait {
 public:
  OrderWait(nb::handle self, nb::handle record);
  ~OrderWait();
  OrderWait(const OrderWait&) = delete;
  OrderWait& operator=(const OrderWait&) = delete;

  // The answer, or an invalid object when the caller gives up: `timeout` seconds passed or the
  // session broke off (disconnect, shutdown) before the request went out. A request given up on
  // is withdrawn: the order sender drops it instead of sending it.
  nb::object wait(double timeout);

 private:
  OrderWaits& box_;
  PyObject* key_;
  unsigned long long breaks_;
  bool open_ = true;
};

// Hands the order operation's record to sendreq under `reqfuncname` and waits for the order
// sender's answer to it. A dict answer is returned as it is. The sender's text (or None) is logged
// as "{time} -<label>错误,错误信息:<answer>,参数:<record><hint>" without echo and returned itself.
// When the caller gives up, "{time} -<label>错误,获取回报超时,参数:<record>请检查网络" is logged
// with echo and returned. `on_failure` runs first on both failure paths.
//
// What goes to the sender is `request`, the call's own copy of the caller's `record`
// (request_of): the same dict may be passed again (a retry) or from several threads at once, and
// each call must wait for, withdraw and be answered for its own request. The caller's dict is
// brought up to date with what the request became (order_id, OrderRef, nRequestID, ...).
nb::object hand_over(nb::handle self, const char* reqfuncname, nb::handle record,
                     nb::handle request, const char* label, const char* hint,
                     void (*on_failure)(nb::handle record));

// The answer of an order operation once the session has stopped (kStoppedText), logged and
// returned without waiting for anything.
nb::object refuse_stopped(nb::handle self, const char* label);

// A request of its own for one order operation: a copy of the caller's dict.
nb::object request_of(nb::handle record);

// The refusal of an order operation whose record is nested deeper than the session can copy
// (rec::kMaxNesting): logged with echo and returned, without the record itself. An invalid object
// when the record is fine.
nb::object refuse_too_deep(nb::handle self, nb::handle record, const char* label);

// What is wrong with an order operation's OrderMemo, as named_fault names it; empty when nothing
// is (None, or a text the binding carries whole).
std::string memo_fault(nb::handle memo);

// The refusal of an order operation handed anything but a dict (a text, a list): logged with echo
// and returned, saying that a dict is expected and what was sent. An invalid object for a dict.
nb::object refuse_not_dict(nb::handle self, nb::handle record, const char* label);

// At the start of an order operation: the order sender, asleep, is woken to wait for the request
// that comes once the checks are done, so its wake-up overlaps them instead of following the put.
void wake_order_sender(nb::handle self);

// The seconds an order operation waits for its answer (class attribute `_order_timeout`, 30 s).
double order_timeout(nb::handle self);

// Python truth and equality as the checks use them.
bool is_nan(nb::handle o);  // o != o

}  // namespace vantrel::trader::orders
