// Order returns: the order book takes each return (own orders merge into their record, orders of
// other programs are filed as received and logged once), the CSV writer saves, finished states
// refresh the account and the position, and the order is pushed to the owner.
#include "trader/order_returns/order_returns.h"

namespace vantrel::trader::order_returns {

namespace {

// The direction word of the foreign-order line.
const char* direction_word(nb::handle offset, nb::handle direction) {
  bool buy = is_text(direction, "0");
  if (is_text(offset, "0")) return buy ? "开多" : "开空";
  return buy ? "平空" : "平多";
}

void log_foreign(nb::handle self, nb::handle rsp, const std::string& order_id) {
  std::string line =
      now_text() + " -监测到外部下单,合约" + text_of(field(rsp, VTK("InstrumentID"))) +
      ",方向:" + direction_word(field(rsp, VTK("CombOffsetFlag")), field(rsp, VTK("Direction"))) +
      ",数量:" + text_of(field(rsp, VTK("VolumeTotalOriginal"))) +
      ",价格:" + text_of(field(rsp, VTK("LimitPrice"))) +
      ",状态:" + text_of(field(rsp, VTK("StatusMsg"))) + ",order_id:" + order_id +
      ",本端-FrontID:" + text_of(nb::getattr(self, VTK("_FrontID"))) +
      "-SessionID:" + text_of(nb::getattr(self, VTK("_SessionID"))) + "\n";
  log_line(self, line, true);
}

// States after which funds or positions may have changed: "a", "0", "2", "4", "5".
bool settles(nb::handle status) {
  static const char* const codes[] = {"a", "0", "2", "4", "5"};
  for (const char* c : codes)
    if (is_text(status, c)) return true;
  return false;
}

}  // namespace

nb::object unfiled_local_record(nb::handle kw, nb::handle order_id) {
  if (kw.is_none() || !is_text(get_or_none(kw, VTK("reqfuncname")), "ReqOrderInsert") ||
      !get_or_none(kw, VTK("order_id")).equal(order_id))
    return nb::none();
  try {
    return local_order_record(kw);
  } catch (nb::python_error& e) {
    // A request without the keys a local record reads: the sender never filed one for it.
    if (!e.matches(PyExc_KeyError)) throw;
    return nb::none();
  }
}

void on_rtn_order(nb::handle self, const Message& m) {
  if (!has_record(m.rsp)) return;
  nb::object rsp = m.rsp;
  nb::object stored;
  nb::str order_id("");
  {
    DataLock hold(self);
    std::string id = text_of(field(rsp, VTK("FrontID"))) + "_" +
                     text_of(field(rsp, VTK("SessionID"))) + "_" +
                     text_of(field(rsp, VTK("OrderRef")));
    order_id = nb::str(id.c_str());
    set_field(rsp, VTK("order_id"), order_id);
    nb::object book = nb::getattr(self, VTK("_OrderDict"));
    stored = get_or_none(book, order_id);
    if (stored.is_none()) {
      nb::object req = get_or_none(rsp, VTK("RequestID"));
      if (!req.is_none())
        req = get_or_none(nb::getattr(self, VTK("_ReqID")), req);
      stored = unfiled_local_record(req, order_id);
      if (stored.is_none())
        stored = rsp;
      else
        stored.attr(VTK("update"))(rsp);
      set_field(book, order_id, stored);
      bool foreign = !field(rsp, VTK("FrontID")).equal(nb::getattr(self, VTK("_FrontID"))) ||
                     !field(rsp, VTK("SessionID")).equal(nb::getattr(self, VTK("_SessionID")));
      if (foreign) log_foreign(self, rsp, id);
    } else if (older_than_held(native(self), order_id, stored, rsp)) {
      return;  // the book has the order's later state; nothing to take in or tell
    } else {
      stored.attr(VTK("update"))(rsp);
    }
    LoginHeal& heal = native(self).login_heal;
    // A return received before the connect is older than the connect's word: it does not end the
    // keeping of an order the book kept through a give-up (the fills or a refused cancel learned
    // since still read it), and a later reading of that order reads this record too.
    const bool keep = m.before_connect && heal.rebooking() && !heal.named(text_of(order_id));
    order_stored(self, order_id, stored);
    if (keep) {
      heal.still_kept(text_of(order_id));
      kept_order_changed(self, order_id);
    }
    note_traded(self, order_id, stored);
  }
  nb::getattr(self, VTK("_save_data_queue")).attr(VTK("put_nowait"))(nb::str("order"));

  nb::object status = field(rsp, VTK("OrderStatus"));
  if (is_text(status, "0") || is_text(status, "5")) order_requests_ended(self, order_id);
  if (settles(status)) {
    nb::object iid = field(rsp, VTK("InstrumentID"));
    queue_refresh(self, "ReqQryTradingAccount");
    queue_refresh(self, "ReqQryInvestorPosition", iid);
    std::string line = now_text() + " -OnRtnOrder合约" + text_of(iid) +
                       "的报撤单统计:" + order_risk_text(self, iid) + "\n";
    log_line(self, line, false);
  }

  push_one(self, VTK("order"), order_id, stored);
}

}  // namespace vantrel::trader::order_returns

namespace vantrel::trader {

// What the front stamps on an order only moves one way: its traded lots grow, and a finished order
// ('0' all traded, '5' cancelled) never works again nor moves to another state with no more lots
// traded. A word with fewer lots traded, or one that contradicts the finish held so, was stamped
// before what the book holds. Returns and answers travel on separate workers, and a return may
// wait out a reconnect: either may be booked after a newer one. A finish the session decided itself
// (an order it found lost) is no word of the front's, and the front's word overrides it.
bool older_than_held(const Native& nat, nb::handle order_id, nb::handle held, nb::handle word) {
  nb::object traded = get_or_none(word, VTK("VolumeTraded"));
  nb::object kept = get_or_none(held, VTK("VolumeTraded"));
  const bool counted = PyLong_Check(traded.ptr()) && PyLong_Check(kept.ptr());
  if (counted && PyObject_RichCompareBool(traded.ptr(), kept.ptr(), Py_LT) == 1) return true;
  nb::object had = get_or_none(held, VTK("OrderStatus"));
  nb::object now = get_or_none(word, VTK("OrderStatus"));
  if (!(is_text(had, "0") || is_text(had, "5")) || had.equal(now)) return false;
  if (!nat.lost_orders.empty() && PyUnicode_Check(order_id.ptr()) &&
      nat.lost_orders.count(text_of(order_id)))
    return false;
  static const char* const working[] = {"1", "3", "a", "b", "c"};
  for (const char* w : working)
    if (is_text(now, w)) return true;
  // Another end ('2', '4') is newer only with more lots traded than the finish held.
  return !(counted && PyObject_RichCompareBool(traded.ptr(), kept.ptr(), Py_GT) == 1);
}

}  // namespace vantrel::trader
