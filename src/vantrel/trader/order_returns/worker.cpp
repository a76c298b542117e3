// The order-return worker: waits for the login, takes one message at a time off _OnRtnOrderqueue
// and runs the branch of its callback; refusals and error returns are handled here.
#include <chrono>
#include <deque>

#include "frame/frame.h"
#include "py/gil.h"
#include "trader/order_returns/order_returns.h"

namespace vantrel::trader::order_returns {

namespace {

// The refusal line of an own insert or cancel, with the request record it answers.
std::string refusal_line(const Message& m, nb::handle params) {
  return now_text() + " -" + text_of(m.reqfunc) + text_of(field(m.kw, VTK("reqoper"))) +
         "失败,错误信息:" + text_of(field(m.rspinfo, VTK("ErrorMsg"))) +
         ",nRequestID:" + text_of(m.id) + ",参数:" + json_text(params) + "\n";
}

// An insert the broker refused: the order ends cancelled with the broker's text and is pushed.
void rejected_insert(nb::handle self, const Message& m) {
  nb::object params = item(nb::getattr(self, VTK("_ReqID")), m.id);
  std::string line = refusal_line(m, params);
  set_field(m.rsp, VTK("StatusMsg"), field(m.rspinfo, VTK("ErrorMsg")));
  set_field(m.rsp, VTK("OrderStatus"), nb::str("5"));

  DataLock hold(self);
  log_line(self, line, true);
  nb::object order_id = field(params, VTK("order_id"));
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  nb::object stored = get_or_none(book, order_id);
  nb::dict known;
  if (stored.is_none()) stored = unfiled_local_record(params, order_id);
  if (stored.is_none()) {
    nb::object rec = frame::imports().Order();
    for (auto [k, v] : nb::borrow<nb::dict>(m.rsp))
      if (has_key(rec, k)) known[k] = v;
    // The record is filed under its order_id; it says so itself, as every other order does.
    if (has_key(rec, VTK("order_id"))) known[VTK("order_id")] = order_id;
    rec.attr(VTK("update"))(known);
    stored = rec.attr(VTK("to_dict"))();
    set_field(book, order_id, stored);
  } else {
    // The local record made just above goes into the book before the refusal is taken in.
    if (!has_key(book, order_id)) set_field(book, order_id, stored);
    for (auto [k, v] : nb::borrow<nb::dict>(m.rsp))
      if (has_key(stored, k)) known[k] = v;
    stored.attr(VTK("update"))(known);
  }
  order_stored(self, order_id, stored);
  push_one(self, VTK("order"), order_id, stored);
}

// A cancel the broker refused: logged; a kept order the front calls finished reads so.
void rejected_cancel(nb::handle self, const Message& m) {
  nb::object params = item(nb::getattr(self, VTK("_ReqID")), m.id);
  log_line(self, refusal_line(m, params), true);
  std::vector<LostOrder> pushes;
  {
    DataLock hold(self);
    cancel_refused(self, get_or_none(params, VTK("order_id")), m.rspinfo, pushes);
  }
  push_orders(self, pushes);
}

enum class Stats { kNone, kKnownInstrument, kAlways };

// The error returns of inserts, cancels and combination actions: logged, with the instrument's
// order statistics where the table asks for them; no book changes.
void error_return(nb::handle self, const Message& m, const char* head, const char* middle,
                  Stats stats) {
  if (!has_record(m.rsp)) return;
  std::string line = now_text() + head + text_of(field(m.rspinfo, VTK("ErrorMsg"))) + middle +
                     record_text(m.rsp) + "\n";
  DataLock hold(self);
  log_line(self, line, true);
  if (stats == Stats::kNone) return;
  if (stats == Stats::kKnownInstrument &&
      !has_key(nb::getattr(self, VTK("_ProductPropertyDict")), field(m.rsp, VTK("InstrumentID"))))
    return;
  nb::object iid = field(m.rsp, VTK("InstrumentID"));
  log_line(
      self,
      now_text() + " -合约" + text_of(iid) + "的报撤单统计:" + order_risk_text(self, iid) + "\n",
      false);
}

void dispatch(nb::handle self, const Message& m) {
  nb::handle f = m.reqfunc;
  if (is_text(f, "OnRspOrderInsert"))
    rejected_insert(self, m);
  else if (is_text(f, "OnRspOrderAction"))
    rejected_cancel(self, m);
  else if (is_text(f, "OnErrRtnOrderInsert"))
    error_return(self, m, " -OnErrRtnOrderInsert报单失败,错误信息:", ",委托单信息:",
                 Stats::kKnownInstrument);
  else if (is_text(f, "OnErrRtnOrderAction"))
    error_return(self, m,
                 " -OnErrRtnOrderAction撤单失败,错误信息:", ",委托单信息:", Stats::kAlways);
  else if (is_text(f, "OnErrRtnCombActionInsert"))
    error_return(self, m,
                 " -OnErrRtnCombActionInsert申请组合失败,错误信息:", ",组合信息:", Stats::kNone);
  else if (is_text(f, "OnRtnCombAction"))
    on_rtn_comb_action(self, m);
  else if (is_text(f, "OnRtnOrder"))
    on_rtn_order(self, m);
  // OnRtnInstrumentStatus and any other name: nothing to do.
}

void check_on_rtn_order(nb::handle self) {
  nb::object queue = nb::getattr(self, VTK("_OnRtnOrderqueue"));
  // What comes before the first login is handled, in its order, the moment the login completes.
  std::deque<nb::object> early;
  if (!wait_for_first_login(self, queue, early)) return;
  // The books follow the front, never the owner's reader: the pushes of each return join their
  // lines, and are put between returns.
  HeldPushes held(self);
  // A burst of returns is taken one after another without a wait: an order call has the GIL
  // between them.
  py::Turns turns;
  for (;;) {
    nb::object msg;
    if (early.empty()) {
      const double retry = held.put(self);
      msg = retry < 0 ? queue.attr(VTK("get"))() : get_within(queue, retry);
      if (!msg.is_valid()) continue;
    } else {
      msg = std::move(early.front());
      early.pop_front();
    }
    if (is_stop(msg)) {
      held.put(self, true);
      return;
    }
    if (is_lines_word(msg)) {
      // Put with the next look at the lines, at the top of the loop.
      native(self).lines_word_out = false;
      continue;
    }
    // Held over a reconnect until the login chain has run again; a shutdown ends the wait.
    if (!wait_for_login(self)) return;
    const bool before_connect = word_before_connect(native(self), word_of(msg));
    Message m{msg,
              field(msg, VTK("rsp")),
              field(msg, VTK("pRspInfo")),
              field(msg, VTK("nRequestID")),
              field(msg, VTK("bIsLast")),
              field(msg, VTK("reqfunc")),
              field(msg, VTK("kw")),
              before_connect};
    dispatch(self, m);
    turns.let_others_run();
  }
}

}  // namespace

void push_one(nb::handle self, nb::handle kind, nb::handle id, nb::handle value) {
  nb::dict one;
  one[id] = value;
  nb::dict push;
  push[kind] = one;
  push[VTK("return")] = true;
  req_back(self, push, Py_True);
}

void add_order_return_methods(nb::dict ns) {
  def_method(ns, "_checkOnRtnOrder", [](nb::handle self) { check_on_rtn_order(self); });
}

}  // namespace vantrel::trader::order_returns

namespace vantrel::trader {

void order_stored(nb::handle self) {
  OrderSignal& sig = native(self).orders;
  {
    std::lock_guard<std::mutex> lk(sig.mu);
    ++sig.seq;
  }
  sig.cv.notify_all();
}

unsigned long long order_seq(nb::handle self) {
  OrderSignal& sig = native(self).orders;
  std::lock_guard<std::mutex> lk(sig.mu);
  return sig.seq;
}

unsigned long long wait_order_change(nb::handle self, unsigned long long seen, double timeout) {
  Native& nat = native(self);
  OrderSignal& sig = nat.orders;
  return py::without_gil([&] {
    std::unique_lock<std::mutex> lk(sig.mu);
    sig.cv.wait_for(lk, std::chrono::duration<double>(timeout > 0 ? timeout : 0),
                    [&] { return sig.seq != seen || nat.stopping.load(); });
    return sig.seq;
  });
}

void wake_order_waiters(Native& nat) {
  {
    std::lock_guard<std::mutex> lk(nat.orders.mu);
  }
  nat.orders.cv.notify_all();
}

}  // namespace vantrel::trader
