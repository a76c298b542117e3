// Order returns: the order book takes each return (own orders merge into their record, orders of
// other programs are filed as received and logged once), the CSV writer saves, finished states
// refresh the account and the position, and the order is pushed to the owner.
#include "trader/fees/fees.h"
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

// An OrderStatus code; 0 for anything but one ASCII character.
char status_code(nb::handle status) {
  if (!PyUnicode_Check(status.ptr()) || PyUnicode_GetLength(status.ptr()) != 1) return 0;
  const Py_UCS4 c = PyUnicode_ReadChar(status.ptr(), 0);
  return c < 128 ? static_cast<char>(c) : 0;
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
    booking::WordAge age = booking::WordAge::kNewer;
    if (!stored.is_none()) {
      age = order_word_age(native(self), order_id, stored, rsp);
      // The book has the order's later state: nothing to take in or tell.
      if (age == booking::WordAge::kOlder) return;
      if (age == booking::WordAge::kAnother) order_replaced(self, order_id);
    }
    if (stored.is_none() || age == booking::WordAge::kAnother) {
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
  // A finish is final: the order's requests are done with.
  if (booking::order_finished(status_code(status))) order_requests_ended(self, order_id);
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

namespace {

// A record's text field, its value kept in `keep` for as long as the view is read.
std::string_view text_field(nb::handle record, nb::handle name, nb::object& keep) {
  keep = get_or_none(record, name);
  if (!PyUnicode_Check(keep.ptr())) return {};
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(keep.ptr(), &n);
  if (!s) throw nb::python_error();
  return {s, static_cast<size_t>(n)};
}

std::optional<long long> whole_field(nb::handle record, nb::handle name) {
  nb::object v = get_or_none(record, name);
  if (!PyLong_Check(v.ptr())) return std::nullopt;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) return std::nullopt;
  return n;
}

// What a record says of its order, with the values its texts are read from.
struct ReadWord {
  booking::OrderWord word;
  nb::object keep[4];
  explicit ReadWord(nb::handle record) {
    word.sys_id = text_field(record, VTK("OrderSysID"), keep[0]);
    word.insert_date = text_field(record, VTK("InsertDate"), keep[1]);
    word.insert_time = text_field(record, VTK("InsertTime"), keep[2]);
    word.front = whole_field(record, VTK("FrontID"));
    word.session = whole_field(record, VTK("SessionID"));
    word.traded = whole_field(record, VTK("VolumeTraded"));
    std::string_view status = text_field(record, VTK("OrderStatus"), keep[3]);
    if (status.size() == 1) word.status = status[0];
  }
};

}  // namespace

booking::WordAge order_word_age(const Native& nat, nb::handle order_id, nb::handle held,
                                nb::handle word) {
  // The finish held is the session's own finding while the front has not named the order since:
  // an order it found lost, or a kept order read from a refused cancel.
  bool by_session = false;
  if ((!nat.lost_orders.empty() || nat.login_heal.any_refused()) &&
      PyUnicode_Check(order_id.ptr())) {
    const std::string id = text_of(order_id);
    by_session = nat.lost_orders.count(id) > 0 || nat.login_heal.refused_unnamed(id);
  }
  const ReadWord had(held), now(word);
  return booking::order_word_age(had.word, now.word, by_session);
}

void order_replaced(nb::handle self, nb::handle order_id) {
  Native& nat = native(self);
  const std::string id = text_of(order_id);
  // The old order's traded lots not yet booked are its own, not the new order's.
  nat.frozen.unbooked.erase(id);
  if (nat.frozen.unbooked_opens.erase(id)) fees::recount_order(self, id);
  nat.lost_orders.erase(id);
  nat.login_heal.forget_order(id);
}

}  // namespace vantrel::trader
