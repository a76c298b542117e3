// The response worker: takes every answer off _sendOnRspqueue, applies the rules shared by all
// answers, runs the branch of the callback and acknowledges each message to the query sender.
#include <chrono>
#include <cstring>

#include "frame/frame.h"
#include "py/gil.h"
#include "trader/quotes/quotes.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

const std::vector<Route> kRoutes = {
    {"OnRspAuthenticate", on_authenticate},
    {"OnRspUserLogin", on_user_login},
    {"OnRspQrySettlementInfo", on_settlement_info},
    {"OnRspSettlementInfoConfirm", on_settlement_confirm},
    {"OnRspQryInstrument", on_instrument, instrument_problem},
    {"OnRspQryClassifiedInstrument", on_classified_instrument},
    {"OnRspQryTradingAccount", on_trading_account},
    {"OnRspQryInvestorPositionDetail", on_position_detail, position_detail_problem},
    {"OnRspQryInvestorPosition", on_investor_position},
    {"OnRspQryInvestorPositionCombineDetail", on_combine_detail, combine_detail_problem},
    {"OnRspQryDepthMarketData", on_depth_market_data},
    {"OnRspQryOrder", on_order, order_problem},
    {"OnRspQryTrade", on_trade, trade_problem},
    {"OnRspQryInstrumentMarginRate", on_margin_rate},
    {"OnRspQryInstrumentCommissionRate", on_commission_rate},
    {"OnRspQryBrokerTradingParams", on_broker_trading_params},
    {"OnRspQryOptionInstrTradeCost", on_option_trade_cost},
    {"OnRspQryOptionInstrCommRate", on_option_comm_rate},
    {"OnRspQryCombLeg", on_comb_leg},
};

// The back-test session has no combination-leg query.
const std::vector<Route> kBacktestRoutes(kRoutes.begin(), kRoutes.end() - 1);

// Answers whose failure leaves a login chain with no next step: without them the session could
// never become ready.
const char* const kChainSteps[] = {"OnRspSettlementInfoConfirm", "OnRspQryInvestorPositionDetail",
                                   "OnRspQryTradingAccount", "OnRspQryInstrument"};

Paths paths_of(nb::handle self) {
  std::string base = text(nb::getattr(self, VTK("_logfile")));
  return {base + "/ProductProperty.csv", base + "/ClassifiedProductProperty.csv",
          base + "/positiondetail.csv",  base + "/positions.csv",
          base + "/positioncombine.csv", base + "/trade.csv",
          base + "/order.csv",           base + "/account.csv"};
}

bool local_req(nb::handle self, nb::handle id, nb::handle req) {
  if (!has_key(nb::getattr(self, VTK("_ReqID")), id)) return false;
  nb::object ids;
  if (is_text(req, "req"))
    ids = nb::getattr(self, VTK("_nRequestID_req"));
  else if (is_text(req, "order"))
    ids = nb::getattr(self, VTK("_nRequestID_order"), nb::list());  // nothing fills it
  else
    return false;
  Py_ssize_t n = PySequence_Size(ids.ptr());
  if (n < 0) throw nb::python_error();
  if (n == 0) return false;
  return ids[n - 1].equal(id);
}

bool error_in(nb::handle info) {
  if (info.is_none() || !truthy(info)) return false;
  return truthy(key(info, VTK("ErrorID")));
}

// What an answer without a record and without an error says: nothing to book. Its callers take it
// as failed.
nb::dict empty_answer_info() {
  nb::dict empty;
  empty[VTK("ErrorID")] = 1;
  empty[VTK("ErrorMsg")] = "数据为空";
  return empty;
}

bool one_of(nb::handle name, const char* const* names, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (is_text(name, names[i])) return true;
  return false;
}

// An error answer: logged with its parameters; a refused authentication or login, or a failed
// step that the login chain cannot do without, stops the session through its exception path.
// The id of the session's latest request: the newest one sent, or in the back-test the counter.
nb::object latest_id(nb::handle self, bool backtest) {
  if (backtest) return nb::getattr(self, VTK("_nRequestID"));
  nb::object sent = nb::getattr(self, VTK("_nRequestID_req"));
  return nb::len(sent) > 0 ? nb::object(sent[nb::len(sent) - 1]) : nb::object(nb::none());
}

// The name of the operation an answer belongs to, for its log lines: the callback's descriptor
// names it; an answer posted without one is named by its callback.
std::string operation(nb::handle kw, nb::handle reqfunc) {
  if (PyDict_Check(kw.ptr()) && has_key(kw, VTK("reqoper"))) return text(key(kw, VTK("reqoper")));
  return text(reqfunc);
}

void error_rule(nb::handle self, nb::handle msg, nb::handle rsp, nb::handle info, nb::handle id,
                nb::handle last, nb::handle reqfunc, nb::handle kw, bool backtest) {
  nb::object table = nb::getattr(self, VTK("_ReqID"));
  bool own = false;
  nb::object params = nb::borrow(msg);
  nb::object newest = latest_id(self, backtest);
  // One acknowledged on receipt was the latest request then, whatever the sender sent since.
  const bool latest = received_as(msg, Receipt::kAcked) ||
                      (!newest.is_none() && truthy(newest) && newest.equal(id));
  if (latest && has_key(table, id)) {
    params = item(table, id);
    own = true;
  }
  std::string line = now_text() + " -" + text(reqfunc) + operation(kw, reqfunc) +
                     "失败,错误信息:" + text(key(info, VTK("ErrorMsg"))) +
                     ",nRequestID:" + text(id) + (backtest ? "" : ",bIsLast:" + text(last)) +
                     ",参数:" + json_text(params) + "\n";
  log_line(self, line, true);

  std::string stop;
  if (is_text(reqfunc, "OnRspUserLogin") || is_text(reqfunc, "OnRspAuthenticate")) {
    stop = line;
  } else if (is_text(reqfunc, "OnRspCombActionInsert")) {
    log_stamped(self, "申请组合失败," + record_text(rsp) + "\n", false);
  } else if (!backtest && own && of_current_chain(self, id) && !is_login(self) &&
             !flag(params, VTK("wait_return")) &&
             one_of(reqfunc, kChainSteps, std::size(kChainSteps))) {
    bool needed = !is_text(reqfunc, "OnRspQryInstrument") ||
                  nb::len(nb::getattr(self, VTK("_ProductPropertyDict"))) == 0;
    if (needed)
      stop = now_text() + " -初始化中断," + operation(kw, reqfunc) +
             "失败:" + text(key(info, VTK("ErrorMsg"))) + "\n";
  }
  if (!stop.empty()) stop_login_chain(self, stop);
}

}  // namespace

namespace {

void handle_answer(nb::handle self, nb::handle msg, const std::vector<Route>& routes,
                   const Paths& paths, bool backtest) {
  {
    nb::object rsp = key(msg, VTK("rsp")), info = key(msg, VTK("pRspInfo")),
               id = key(msg, VTK("nRequestID")), last = key(msg, VTK("bIsLast")),
               reqfunc = key(msg, VTK("reqfunc")), kw = key(msg, VTK("kw"));
    bool record = !rsp.is_none() && truthy(rsp);
    bool is_last = !last.is_none() && truthy(last);
    if (error_in(info)) {
      error_rule(self, msg, rsp, info, id, last, reqfunc, kw, backtest);
      // A whole query that failed settles nothing.
      whole_answer_failed(native(self), id);
      // The chain's order or trade answer failed: it decides nothing, and is asked again.
      if (!backtest && (is_text(reqfunc, "OnRspQryOrder") || is_text(reqfunc, "OnRspQryTrade")))
        login_book_answer(self, id,
                          is_text(reqfunc, "OnRspQryOrder") ? LoginBook::kOrders : LoginBook::kTrades,
                          text(key(info, VTK("ErrorMsg"))));
    } else {
      if (!record && is_last) {
        nb::object table = nb::getattr(self, VTK("_ReqID"));
        nb::object params = nb::borrow(msg);
        if (backtest) {
          // The record of this answer's request, else the latest one; the message itself when
          // neither was filed.
          nb::object rec = get_or_none(table, id);
          if (rec.is_none()) rec = get_or_none(table, nb::getattr(self, VTK("_nRequestID")));
          if (!rec.is_none()) params = rec;
        } else if ((received_as(msg, Receipt::kAcked) && has_key(table, id)) ||
                   local_req(self, id, nb::str("req"))) {
          params = item(table, id);
        }
        bool echo = is_login(self);
        log_stamped(self,
                    operation(kw, reqfunc) +
                        "失败,数据为空,当前无数据或可能有未知原因错误,参数:" + record_text(params) +
                        "\n",
                    echo);
        if (!backtest) put(msg, VTK("pRspInfo"), empty_answer_info());
      }
      Message m{nb::borrow(msg), rsp, id, kw, record, is_last, backtest};
      for (const Route& r : routes) {
        if (!is_text(reqfunc, r.name)) continue;
        // The back-test's records come from its own sample, with the fields its branches read.
        if (m.record && r.problem && !backtest) {
          std::string why = r.problem(rsp);
          if (!why.empty()) {
            // The rest of the answer is booked; this record is not, and the branch runs on as
            // for an answer without a record (a last one still closes the answer).
            log_stamped(self, operation(kw, reqfunc) + "记录有误,已跳过:" + why +
                                  ",记录:" + record_text(rsp) + "\n");
            m.record = false;
          }
        }
        r.branch(self, m, paths);
        break;
      }
    }
    if (!received_as(msg, Receipt::kAcked)) post_ack(self, id, last, key(msg, VTK("pRspInfo")));
  }
}

}  // namespace

void checkrsp(nb::handle self, const std::vector<Route>& routes, bool backtest) {
  Paths paths = paths_of(self);
  nb::object queue = nb::getattr(self, VTK("_sendOnRspqueue"));
  // Live, the owner's pushes wait while its channel is full without holding up the answers behind
  // them: order entry waits for some of those (its quote, its rates). The back-test keeps its
  // lockstep: each push is put before the next answer.
  std::optional<HeldPushes> held;
  if (!backtest) held.emplace(self);
  // A whole answer of the day's trades is thousands of messages the worker takes one after
  // another without waiting: it lets an order call have the GIL between them.
  py::Turns turns;
  for (;;) {
    const double retry = held ? held->put(self) : -1.0;
    nb::object msg = retry < 0 ? queue.attr(VTK("get"))() : get_within(queue, retry);
    if (!msg.is_valid()) continue;
    if (is_stop(msg)) {
      if (held) held->put(self, true);
      return;
    }
    // Counted as handled once taken: the binding's thread waits for room by this count.
    if (!backtest) answer_handled(self);
    try {
      handle_answer(self, msg, routes, paths, backtest);
      if (!backtest) {
        // A stop ends the worker here, not behind the rest of a long answer: every caller of the
        // session has been let go, and what is left decides nothing any more.
        if (native(self).stopping.load()) {
          held->put(self, true);
          return;
        }
        turns.let_others_run();
      }
    } catch (nb::python_error& e) {
      // One malformed answer is logged and passed over; the answers after it are still booked,
      // and a caller waiting for this one still gets its outcome when the message names it.
      std::string why = std::string(nb::str(nb::borrow(e.type()).attr(VTK("__name__"))).c_str()) +
                        ": " + nb::str(e.value()).c_str();
      log_stamped(self, "回报处理出错,已跳过:" + why + ",回报:" + record_text(msg) + "\n", true);
      if (PyDict_Check(msg.ptr()) && has_key(msg, VTK("nRequestID")) &&
          has_key(msg, VTK("bIsLast")) && !received_as(msg, Receipt::kAcked))
        post_ack(self, key(msg, VTK("nRequestID")), key(msg, VTK("bIsLast")),
                 get_or_none(msg, VTK("pRspInfo")));
    }
  }
}

const std::vector<Route>& backtest_routes() { return kBacktestRoutes; }

// ---- shared helpers ----

bool is_option_type(nb::handle t) {
  if (is_text(t, "1") || is_text(t, "2")) return true;
  if (PyLong_Check(t.ptr()) && !PyBool_Check(t.ptr())) {
    long v = PyLong_AsLong(t.ptr());
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v == 1 || v == 2;
  }
  return false;
}

nb::object upsert(nb::handle book, nb::handle k, nb::handle record) {
  PyObject* cur = PyDict_GetItemWithError(book.ptr(), k.ptr());
  if (!cur && PyErr_Occurred()) throw nb::python_error();
  if (!cur) {
    put(book, k, record);
    return nb::borrow(record);
  }
  nb::object entry = nb::borrow(cur);
  entry.attr(VTK("update"))(record);
  return entry;
}

nb::object upsert_word(nb::handle self, const Message& m, WordBook which, nb::handle book,
                       const std::string& k) {
  nb::str key(k.c_str(), k.size());
  PyObject* cur = PyDict_GetItemWithError(book.ptr(), key.ptr());
  if (!cur && PyErr_Occurred()) throw nb::python_error();
  const unsigned long long word = word_of(m.msg);
  if (!word_may_write(native(self), which, k, word)) return cur ? nb::borrow(cur) : nb::none();
  nb::object entry = upsert(book, key, m.rsp);
  word_wrote(native(self), which, k, word);
  return entry;
}

nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items) {
  nb::dict d;
  for (auto& [k, v] : items) d[k] = v;
  return d;
}

void queue_no_back(nb::handle self, const char* name,
                   std::initializer_list<std::pair<const char*, nb::handle>> extra) {
  nb::dict rec;
  rec[VTK("no_back")] = true;
  for (auto& [k, v] : extra) rec[k] = v;
  // Through the session's own method: the back-test's sendreq sends nothing.
  nb::getattr(self, VTK("sendreq"))(nb::str(name), rec);
}

bool comb_legs_of(nb::handle comb_id, nb::object& leg1, nb::object& leg2) {
  return quotes::combination_legs(comb_id, leg1, leg2) && PyUnicode_GET_LENGTH(leg1.ptr()) > 0 &&
         PyUnicode_GET_LENGTH(leg2.ptr()) > 0;
}

std::pair<nb::object, nb::object> comb_legs(nb::handle comb_id) {
  nb::object leg1, leg2;
  if (!comb_legs_of(comb_id, leg1, leg2)) {
    PyErr_Format(PyExc_ValueError, "combination id %R does not name two legs", comb_id.ptr());
    throw nb::python_error();
  }
  return {leg1, leg2};
}

void answer_request(nb::handle self, nb::handle id, nb::handle answer) {
  nb::object req = get_or_none(nb::getattr(self, VTK("_ReqID")), id);
  if (!req.is_none() && !flag(req, VTK("no_back"))) deliver_answer(self, id, answer);
}

nb::list copy_records(nb::handle records, FrameTurn& turn, unsigned long long& mine) {
  nb::list rows;
  for (nb::handle r : records) rows.append(PyDict_Check(r.ptr()) ? copy_dict(r) : nb::borrow(r));
  mine = ++turn.asked;
  return rows;
}

bool set_frame(nb::handle self, FrameTurn& turn, unsigned long long mine, nb::handle name,
               nb::handle df) {
  if (mine <= turn.set) return false;
  turn.set = mine;
  nb::setattr(self, name, df);
  return true;
}

nb::dict positions_push(nb::handle pos) {
  nb::dict push;
  push[VTK("pos")] = pos;
  push[VTK("return")] = true;
  return push;
}

void push_positions(nb::handle self, nb::handle pos) { req_back(self, positions_push(pos), Py_True); }

}  // namespace vantrel::trader::responses

namespace vantrel::trader {

void answer_received(nb::handle self, nb::handle msg) {
  using namespace responses;
  try {
    nb::object id = key(msg, VTK("nRequestID")), info = key(msg, VTK("pRspInfo")),
               rsp = key(msg, VTK("rsp")), last = key(msg, VTK("bIsLast"));
    // An answer to the query the sender has in flight.
    if (!local_req(self, id, nb::str("req"))) return;
    const bool snapshot = is_text(key(msg, VTK("reqfunc")), "OnRspQryDepthMarketData");
    if (snapshot && !error_in(info)) hand_over_snapshot(self, msg);
    // Once logged in: the login chain's steps keep their pace.
    if (!truthy(nb::getattr(self, VTK("_is_login")))) return;
    // A caller waiting for the outcome reads what the booking writes, but for a snapshot's.
    if (!snapshot && flag(item(nb::getattr(self, VTK("_ReqID")), id), VTK("wait_return"))) return;
    const bool empty = !error_in(info) && (rsp.is_none() || !truthy(rsp)) && !last.is_none() &&
                       truthy(last);
    post_ack(self, id, last, empty ? nb::object(empty_answer_info()) : info);
    note_received_as(msg, Receipt::kAcked);
  } catch (nb::python_error&) {
    // Left to the response worker, as every answer was: it books, answers and acknowledges.
  }
}

void box_put(AnswerBox& box, long long id, nb::handle value) {
  {
    std::unique_lock<std::mutex> lk(box.mu, std::try_to_lock);
    if (!lk.owns_lock()) py::without_gil([&] { lk.lock(); });
    if (box.abandoned.erase(id)) return;
    auto [it, fresh] = box.ready.emplace(id, nullptr);
    Py_XDECREF(it->second);
    it->second = Py_NewRef(value.ptr());
    // Answers nobody came for (the caller gave up before its outcome) are not kept for ever.
    while (box.ready.size() > 256) {
      Py_XDECREF(box.ready.begin()->second);
      box.ready.erase(box.ready.begin());
    }
  }
  box.cv.notify_all();
}

PyObject* box_take(AnswerBox& box, long long id, double timeout, bool abandon) {
  PyObject* got = nullptr;
  py::without_gil([&] {
    std::unique_lock<std::mutex> lk(box.mu);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    box.cv.wait_until(lk, until, [&] { return box.ready.count(id) > 0 || box.closed; });
    auto it = box.ready.find(id);
    if (it != box.ready.end()) {
      got = it->second;  // the reference moves to the caller
      box.ready.erase(it);
    } else if (abandon) {
      box.abandoned.insert(id);
    }
  });
  return got;
}

void box_close(AnswerBox& box) {
  py::without_gil([&] {
    std::lock_guard<std::mutex> lk(box.mu);
    box.closed = true;
  });
  box.cv.notify_all();
}

void deliver_answer(nb::handle self, nb::handle nRequestID, nb::handle answer) {
  box_put(native(self).answers, nb::cast<long long>(nRequestID), answer);
}

nb::object wait_answer(nb::handle self, nb::handle nRequestID, double timeout) {
  PyObject* got = box_take(native(self).answers, nb::cast<long long>(nRequestID), timeout, true);
  if (!got) return nb::none();
  return nb::steal(got);
}

nb::object position_now(nb::handle self, nb::handle InstrumentID) {
  return nb::getattr(self, VTK("get_position"))(InstrumentID, nb::arg("block") = false,
                                                nb::arg("_ctp") = true);
}

}  // namespace vantrel::trader

namespace vantrel::trader::responses {

void add_answer_wait(nb::dict ns) {
  // The getters' way to their own answer (see wait_answer).
  def_method(
      ns, "_query_answer",
      [](nb::handle self, nb::handle nRequestID, double timeout) {
        return wait_answer(self, nRequestID, timeout);
      },
      nb::arg("nRequestID"), nb::arg("timeout") = 30.0);
}

void add_worker(nb::dict ns) {
  def_method(ns, "_checkrsp", [](nb::handle self) { checkrsp(self, kRoutes, false); });
  add_answer_wait(ns);
  def_method(
      ns, "_local_req",
      [](nb::handle self, nb::handle nRequestID, nb::handle req) {
        return local_req(self, nRequestID, req);
      },
      nb::arg("nRequestID").none(), nb::arg("req") = "req");
}

void add_all(nb::dict ns) {
  add_worker(ns);
  add_frames(ns);
  add_lookups(ns);
  add_csv_writer(ns);
  add_order_mirror(ns);
  add_lazy_mirrors(ns);
}

}  // namespace vantrel::trader::responses
