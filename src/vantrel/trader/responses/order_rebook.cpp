// The order book across a re-login. A whole order answer (the login chain's, or any other to a
// query without a filter) names every order of the day again; booking it into the records the book
// already holds keeps them where they are. Clearing the book at the connect and filling it with
// the answer's records instead freed the whole day's records at once and built them again
// elsewhere: at tens of thousands of orders that left a hole in the heap as large as the book, and
// with it every index that follows the book (the order file's rows, the order statistics, the
// frozen-amount book) was read again from the start.
// An order the sender wrote into a connection as it broke, and that the broker never acknowledged,
// is not in that answer either: the answer is the broker's word that it never got the order, and
// the owner is told so rather than left waiting for a return that cannot come.
#include "py/log.h"
#include "py/records.h"
#include "trader/responses/responses.h"

namespace vantrel::trader {

void order_named(nb::handle self, nb::handle order_id) {
  native(self).login_heal.name_order(text_of(order_id));
}

namespace {

// What the owner and the log are told of an order the broker never got.
constexpr const char* kLostText = "vantrel报单未到达柜台,已随连接断开丢失";

// The order sender's record of a sent insert that no return or answer has touched since: the
// broker never said it got the order.
bool only_sent(nb::handle record) {
  return is_text(get_or_none(record, VTK("OrderStatus")), "a") &&
         get_or_none(record, VTK("StatusMsg")).equal(VTK("vantrel报单已报送"));
}

// The order ends cancelled as lost (data_lock held); the log names it.
LostOrder declare_lost(nb::handle self, nb::handle order_id, nb::handle record) {
  nb::str why(kLostText);
  if (PyObject_SetItem(record.ptr(), VTK("OrderStatus").ptr(), nb::str("5").ptr()) < 0 ||
      PyObject_SetItem(record.ptr(), VTK("StatusMsg").ptr(), why.ptr()) < 0)
    throw nb::python_error();
  order_stored(self, order_id, record);
  log_line(
      self,
      now_text() +
          " -报单未到达柜台,重新登录后柜台的委托查询没有此单,已随连接断开丢失,未重发,order_id:" +
          text_of(order_id) + ",合约:" + text_of(get_or_none(record, VTK("InstrumentID"))) +
          ",方向:" + text_of(get_or_none(record, VTK("Direction"))) +
          ",开平:" + text_of(get_or_none(record, VTK("CombOffsetFlag"))) +
          ",数量:" + text_of(get_or_none(record, VTK("VolumeTotalOriginal"))) +
          ",价格:" + text_of(get_or_none(record, VTK("LimitPrice"))) + "\n",
      true);
  return {nb::borrow(order_id), rec::deep_copy(record)};
}

}  // namespace

std::vector<LostOrder> end_order_rebook(nb::handle self, bool answered) {
  Native& nat = native(self);
  if (!nat.login_heal.rebooking()) return {};
  const std::set<std::string> named = nat.login_heal.end_rebook(answered);
  // Without the broker's whole word nothing can be told gone: a resting order still live at the
  // front would leave the book, and with it its cancel and what it holds frozen.
  if (!answered) return {};
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  const std::string day = text_of(attr_of(self, VTK("TradingDay"), Py_None));
  std::vector<nb::object> gone, lost;
  for (nb::handle k : nb::list(book.attr(VTK("keys"))())) {
    const std::string id = text_of(k);
    auto was_lost = nat.lost_orders.find(id);
    if (named.count(id)) {
      // The broker's word wins over an earlier finding.
      if (was_lost != nat.lost_orders.end()) nat.lost_orders.erase(was_lost);
      continue;
    }
    if (was_lost != nat.lost_orders.end()) {
      if (was_lost->second == day) continue;
      nat.lost_orders.erase(was_lost);
    } else if (only_sent(get_or_none(book, k))) {
      lost.push_back(nb::borrow(k));
      continue;
    }
    gone.push_back(nb::borrow(k));
  }
  for (const nb::object& k : gone)
    if (PyObject_DelItem(book.ptr(), k.ptr()) < 0) throw nb::python_error();
  std::vector<LostOrder> told;
  for (const nb::object& k : lost) {
    told.push_back(declare_lost(self, k, item(book, k)));
    nat.lost_orders[text_of(k)] = day;
  }
  return told;
}

void push_orders(nb::handle self, const std::vector<LostOrder>& pushes) {
  for (const LostOrder& o : pushes) {
    nb::dict one;
    one[o.order_id] = o.record;
    nb::dict push;
    push[VTK("order")] = one;
    push[VTK("return")] = true;
    req_back(self, push, Py_True);
  }
}

void tell_lost_orders(nb::handle self, const std::vector<LostOrder>& lost) {
  for (const LostOrder& o : lost) order_requests_ended(self, o.order_id);
  push_orders(self, lost);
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
