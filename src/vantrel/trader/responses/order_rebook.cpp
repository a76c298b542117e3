// The order book across a re-login. The login chain's order answer names every order of the day
// again; booking it into the records the book already holds keeps them where they are. Clearing
// the book at the connect and filling it with the answer's records instead freed the whole day's
// records at once and built them again elsewhere: at tens of thousands of orders that left a hole
// in the heap as large as the book, and with it every index that follows the book (the order
// file's rows, the order statistics, the frozen-amount book) was read again from the start.
#include "py/records.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

void begin_order_rebook(nb::handle self) {
  Native& nat = native(self);
  nat.rebooking_orders = true;
  nat.orders_named.clear();
}

void order_named(nb::handle self, nb::handle order_id) {
  Native& nat = native(self);
  if (nat.rebooking_orders) nat.orders_named.insert(text_of(order_id));
}

void end_order_rebook(nb::handle self) {
  Native& nat = native(self);
  if (!nat.rebooking_orders) return;
  nat.rebooking_orders = false;
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  std::vector<nb::object> gone;
  for (nb::handle k : nb::list(book.attr(VTK("keys"))()))
    if (!nat.orders_named.count(text_of(k))) gone.push_back(nb::borrow(k));
  std::set<std::string>().swap(nat.orders_named);
  for (const nb::object& k : gone)
    if (PyObject_DelItem(book.ptr(), k.ptr()) < 0) throw nb::python_error();
}

}  // namespace vantrel::trader

namespace vantrel::trader::responses {

nb::object rebook_order(nb::handle book, nb::handle order_id, nb::handle answer) {
  nb::object held = get_or_none(book, order_id);
  if (held.is_none() || !PyDict_Check(held.ptr()) || !PyDict_Check(answer.ptr())) {
    put(book, order_id, answer);
    return nb::borrow(answer);
  }
  // The record ends holding what the answer holds, as a record of a cleared book would: what the
  // answer lacks leaves it (the trade list is read again after this).
  std::vector<nb::object> lacking;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(held.ptr(), &pos, &k, &v)) {
    int in = PyDict_Contains(answer.ptr(), k);
    if (in < 0) throw nb::python_error();
    if (!in) lacking.push_back(nb::borrow(k));
  }
  for (const nb::object& key : lacking)
    if (PyDict_DelItem(held.ptr(), key.ptr()) < 0) throw nb::python_error();
  // Only what changed is set: most of a day's orders come back as they were, and every field set
  // is a change the readers that follow the book read again.
  pos = 0;
  while (PyDict_Next(answer.ptr(), &pos, &k, &v)) {
    PyObject* had = PyDict_GetItemWithError(held.ptr(), k);
    if (!had && PyErr_Occurred()) throw nb::python_error();
    if (had && rec::same_plain(had, v)) continue;
    if (PyDict_SetItem(held.ptr(), k, v) < 0) throw nb::python_error();
  }
  return held;
}

}  // namespace vantrel::trader::responses
