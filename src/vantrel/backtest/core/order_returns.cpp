// The back-test order-return worker. A back-test fills its orders at once and starts no such
// worker; it is here for a session that is fed order returns through to_dict.
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "backtest/core/core.h"
#include "backtest/replay/replay.h"
#include "py/gil.h"
#include "trader/responses/responses.h"
#include "trader/session/session.h"

namespace vantrel::backtest::core {

namespace {

using trader::DataLock;
using trader::get_or_none;
using trader::item;
using trader::text_of;
using trader::truthy;
using trader::is_text;
using trader::responses::put;
using trader::responses::upsert;

// Takes order returns from _OnRtnOrderqueue, one at a time, until a stop message arrives. An order
// is stamped with its order_id, stored in _OrderDict, used to answer the request that caused it
// and pushed to the owner; a refused cancel goes to _CancelOrderDict, and a refused insert is only
// logged. Book writes happen under DataLock, and nothing is processed until the session is logged
// in.
void sleep_a_second() {
  // The GIL is released while sleeping so that other Python threads, including the one that
  // completes the login, can run. The lambda must therefore touch no Python object.
  py::without_gil([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

bool logged_in(nb::handle self) { return truthy(nb::getattr(self, VTK("_is_login"))); }

// FrontID, SessionID and OrderRef joined with "_", added to the record.
nb::str stamp_order_id(nb::handle rec) {
  // FrontID 1, SessionID 20 and OrderRef 7 give 1_20_7. Without the separator, 12, 0 and 7 would
  // give the same id.
  nb::str id((text_of(item(rec, VTK("FrontID"))) + "_" + text_of(item(rec, VTK("SessionID"))) +
              "_" + text_of(item(rec, VTK("OrderRef"))))
                 .c_str());
  put(rec, VTK("order_id"), id);
  return id;
}

std::string refusal(const char* what, nb::handle info, nb::handle rsp) {
  return trader::now_text() + " -" + what +
         ",错误信息:" + text_of(get_or_none(info, VTK("ErrorMsg"))) +
         ",委托单信息:" + text_of(rsp) + "\n";
}

// Ids answered during one run of the worker. Inserts and cancels are kept apart because one order
// can need an answer to each.
struct Answered {
  std::set<std::string> inserts, cancels;
};

// The session's latest request, when it is this order's insert or cancel not answered yet, gets
// the order as its answer and its last acknowledgement.
void answer_request(nb::handle self, nb::handle order_id, nb::handle rsp, Answered& done) {
  nb::object nid = nb::getattr(self, VTK("_nRequestID"));
  nb::object req = get_or_none(nb::getattr(self, VTK("_ReqID")), nid);
  if (req.is_none() || !get_or_none(req, VTK("order_id")).equal(order_id)) return;
  nb::object kind = get_or_none(req, VTK("reqfunc"));
  std::string id = text_of(order_id);
  if (is_text(kind, "OrderInsert")) {
    // An order can return several times as its status changes; only the first return answers the
    // insert.
    if (!done.inserts.insert(id).second) return;
  } else if (is_text(kind, "OrderAction")) {
    if (!done.cancels.insert(id).second) return;
  } else {
    return;
  }
  nb::dict answer;
  answer[order_id] = rsp;
  // The answer is delivered before the acknowledgement, so whoever acts on the acknowledgement can
  // already find it.
  trader::deliver_answer(self, nid, answer);
  trader::post_ack(self, nid, Py_True, nb::none());
}

void on_order(nb::handle self, nb::handle rsp, Answered& done) {
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  nb::str order_id = [&] {
    // The lock ends with this lambda, before the calls to sendreq and req_back below, so they do
    // not run under it.
    DataLock hold(self);
    nb::str id = stamp_order_id(rsp);
    upsert(book, id, rsp);
    return id;
  }();
  replay::ask_save(self, "order");
  answer_request(self, order_id, rsp, done);
  nb::object status = item(rsp, VTK("OrderStatus"));
  if (is_text(status, "0") || is_text(status, "2") || is_text(status, "4") ||
      is_text(status, "5")) {
    // Looked up on self, so the sendreq registered last is the one used. Other statuses, such as 1
    // or 3, skip both queries and go straight to the push.
    nb::object sendreq = nb::getattr(self, "sendreq");
    nb::dict account;
    account["no_back"] = true;
    account["no_log"] = true;
    sendreq(nb::arg("reqfuncname") = "ReqQryTradingAccount", nb::arg("kw") = account);
    nb::dict positions;
    positions["InstrumentID"] = item(rsp, VTK("InstrumentID"));
    positions["no_back"] = true;
    positions["no_log"] = true;
    sendreq(nb::arg("reqfuncname") = "ReqQryInvestorPosition", nb::arg("kw") = positions);
  }
  nb::dict one;
  // The push carries the entry read back from the book, whereas the request's answer above carries
  // the record just received.
  one[order_id] = item(book, order_id);
  nb::dict push;
  push["order"] = one;
  push["return"] = true;
  replay::req_back(self, push, Py_True);
}

void check_on_rtn_order(nb::handle self) {
  nb::object queue = nb::getattr(self, VTK("_OnRtnOrderqueue"));
  // Before the session is ready only a stop is taken; every other message goes back in line.
  while (!logged_in(self)) {
    // Testing first keeps get from blocking, so the login is checked again every second. One
    // message is handled per pass: a stop behind three others is reached on the fourth.
    if (!truthy(queue.attr("empty")())) {
      nb::object it = queue.attr("get")();
      if (trader::is_stop(it)) return;
      queue.attr("put")(it);
    }
    sleep_a_second();
  }
  Answered done;
  for (;;) {
    nb::object msg = queue.attr("get")();
    while (!logged_in(self)) sleep_a_second();
    if (trader::is_stop(msg)) return;
    nb::object rsp = item(msg, VTK("rsp")), info = item(msg, VTK("pRspInfo"));
    nb::object reqfunc = item(msg, VTK("reqfunc"));
    // Every branch below reads fields of the record, so a message without one is dropped here.
    if (rsp.is_none() || !truthy(rsp)) continue;
    if (is_text(reqfunc, "OnErrRtnOrderInsert")) {
      trader::log_line(self, refusal("OnErrRtnOrderInsert报单失败", info, rsp), true);
    } else if (is_text(reqfunc, "OnErrRtnOrderAction")) {
      DataLock hold(self);
      // Logged before the stamp, so the text shows the record as it was received.
      trader::log_line(self, refusal("OnErrRtnOrderAction撤单失败", info, rsp), true);
      upsert(nb::getattr(self, VTK("_CancelOrderDict")), stamp_order_id(rsp), rsp);
    } else if (is_text(reqfunc, "OnRtnOrder")) {
      on_order(self, rsp, done);
    }
  }
}

}  // namespace

void add_order_returns(nb::dict ns) {
  def_method(
      ns, "_checkOnRtnOrder", [](nb::handle self) { check_on_rtn_order(self); },
      "回报队列,接收所有回报,并对业务数据做相应计算\n"
      "循环中不能有耗时运算不能阻塞,否则影响其他回报进来");
}

}  // namespace vantrel::backtest::core
