// The back-test session's running parts. Each is the live session's own code with the back-test's
// difference passed in: the door to the owner routes by truth, the pump numbers its requests and
// has no rate gate, the response worker applies the back-test's rules, the command table is the
// back-test's, and the CSV writer has nothing to save for trades.
#include <vector>

#include "backtest/core/core.h"
#include "backtest/replay/replay.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "trader/responses/responses.h"
#include "trader/session/session.h"

namespace vantrel::backtest::core {

// Fills the namespace ns with the back-test session's running parts, mostly thin lambdas that hand
// self and the back-test's settings to functions shared with the live session. Commands are taken
// from _Reqqueue by _ReqOperation and run through the table below, with their answers going out
// through replay::req_back. Callbacks enter through to_dict, which picks the channel that a worker
// such as _checkOnRtnOrder reads. The lambdas keep no session state of their own: queues and books
// are attributes of self, so one registration can serve several sessions.
void add_construction(nb::dict ns);
void add_order_returns(nb::dict ns);

namespace {

using trader::session::Command;
using trader::session::CommandDesk;
using trader::session::Shape;

// Keys must match the parameter names the methods are registered with: the four of
// get_symbols_info, for instance, are those given in add_books. Among the kKeys rows whose methods
// add_books registers, the last field is true where the method takes a block argument, as
// get_frozen_margin does, and false where it takes none, as get_frozen_pos does.
const std::vector<Command>& commands() {
  // Built on the first call and then kept for the life of the process. It has to be static,
  // because the command desk stores its address and not a copy.
  static const std::vector<Command> table = {
      {"get_quote", "get_quote", Shape::kWhole, {}, false},
      {"insert_order", "insert_order", Shape::kWhole, {}, false},
      {"get_symbol_info", "get_symbol_info", Shape::kKeys, {"InstrumentID"}, false},
      {"get_position", "get_position", Shape::kPosition, {"InstrumentID"}, false},
      {"get_account", "get_account", Shape::kNoArgs, {}, false},
      {"get_symbol_trade", "get_symbol_trade", Shape::kKeys, {"InstrumentID"}, false},
      {"get_symbol_order",
       "get_symbol_order",
       Shape::kKeys,
       {"InstrumentID", "OrderStatus", "CombOffsetFlag", "OrderMemo"},
       false},
      {"get_id_order",
       "get_id_order",
       Shape::kKeys,
       {"InstrumentID", "order_id", "OrderMemo"},
       false},
      {"get_trade_of_order", "get_trade_of_order", Shape::kKeys, {"order_id"}, false},
      {"get_order_risk", "get_order_risk", Shape::kKeys, {"InstrumentID"}, false},
      {"get_frozen_pos", "get_frozen_pos", Shape::kKeys, {"InstrumentID"}, false},
      {"get_frozen_margin", "get_frozen_margin", Shape::kKeys, {"InstrumentID"}, true},
      {"get_symbols_info",
       "get_symbols_info",
       Shape::kKeys,
       {"ProductID", "ExchangeID", "ProductClass", "OptionsType"},
       false},
      {"get_symbol_option",
       "get_symbol_option",
       Shape::kKeys,
       {"UnderlyingInstrID", "OptionsType"},
       false},
      {"get_option",
       "get_option",
       Shape::kKeys,
       {"underlying_price", "price_level", "group_option"},
       false},
      {"get_symbol_marginrate", "get_symbol_marginrate", Shape::kKeys, {"InstrumentID"}, true},
      {"get_symbol_commission", "get_symbol_commission", Shape::kKeys, {"InstrumentID"}, true},
      {"get_trade_commission",
       "get_trade_commission",
       Shape::kKeys,
       {"InstrumentID", "TradeID"},
       true},
      {"get_option_marginrate",
       "get_option_marginrate",
       Shape::kKeys,
       {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
       true},
      {"get_option_magin",
       "get_option_magin",
       Shape::kKeys,
       {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
       true},
      {"get_option_commission", "get_option_commission", Shape::kKeys, {"InstrumentID"}, true},
      {"get_comb_position",
       "get_comb_position",
       Shape::kKeys,
       {"CombInstrumentID", "best_price"},
       true},
      {"spread_price", "spread_price", Shape::kSpread, {}, false},
  };
  return table;
}

// Only these callbacks go to the order-return channel in the back-test.
const std::vector<const char*> kOrderSide = {"OnRtnOrder", "OnErrRtnOrderAction",
                                             "OnErrRtnOrderInsert", "OnRtnInstrumentStatus"};

// This is runtime text that Python's help shows for _ReqOperation. The adjacent literals join into
// one string, so each line but the last needs its own line end.
constexpr const char* kReqOperationDoc =
    "TraderBackTestApi._ReqOperation(self)\n\n"
    "指令统一由此接收,有先后顺序,顺序可由一变量标记\n"
    "一个指令函数执行结束才会下一循环接收新指令\n"
    "_whilereq执行完才行下一循环接收新请求\n"
    "_checkrsp执行完才行下一循环接收新响应\n"
    "保证了有序性\n"
    "指令在此线程,避免阻塞响应回调";

}  // namespace

// Must run before the replay and the operations fill the same ns: run later, it would put the
// empty sendreq and _Join below over their working versions.
void add_core_methods(nb::dict ns) {
  add_construction(ns);
  // Accepts a request and drops it. The default for kw is read once, at registration, so calls
  // that omit it share one object.
  def_method(
      ns, "sendreq", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("reqfuncname").none(),
      nb::arg("kw").none() = defaults::trader_backtest().sendreq_kw);
  def_method(ns, "_Join", [](nb::handle) {});
  // The same function is the command desk's answer path and the push path of on_order, so a change
  // to replay::req_back reaches all three.
  def_method(
      ns, "ReqBack",
      [](nb::handle self, nb::handle data, nb::handle rtn) {
        replay::req_back(self, data, rtn);
      },
      nb::arg("data").none(), nb::arg("rtn").none());
  def_method(
      ns, "_ReqOperation",
      [](nb::handle self) {
        // A command that fails is answered and the run goes on, as in the live session.
        static const CommandDesk desk{&commands(), &replay::req_back, false, true,
                                      &replay::push_subscription};
        // The temporary that holds the queue lives until command_loop returns, so the loop keeps
        // its queue even when the attribute is replaced meanwhile. The desk is shared by all
        // sessions and must stay free of per-session data.
        trader::session::command_loop(self, nb::getattr(self, VTK("_Reqqueue")), desk, Py_False);
      },
      kReqOperationDoc);
  def_method(ns, "_save_data", [](nb::handle self) {
    // replay_running is passed as a function and not as a result, so the writer can ask again
    // while it runs instead of relying on the state at its start.
    trader::responses::save_data(self, false, &replay::replay_running);
  });
  def_method(
      ns, "to_dict",
      [](nb::handle self, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
         nb::handle bIsLast, nb::handle reqfunc, nb::handle kw) {
        // The callback's name alone selects the channel: OnRtnOrder is in kOrderSide and goes to
        // the order-return worker, while a name outside the list, such as OnRtnTrade, does not.
        trader::session::post_callback(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw,
                                       kOrderSide);
      },
      nb::arg("rsp").none(), nb::arg("prspinfo").none(), nb::arg("nRequestID").none(),
      nb::arg("bIsLast").none(), nb::arg("reqfunc").none(),
      nb::arg("kw").none() = defaults::trader_backtest().to_dict_kw,
      "成交、委托单回报nRequestID和bIsLast是None");
  trader::responses::add_frame_helpers(ns);
  add_order_returns(ns);
  // The column filter belongs to the live positions service; the back-test uses the same one.
  def_method(
      ns, "filter_with_auto_cast",
      [](nb::handle self, nb::handle df, nb::handle col_name, nb::handle value, nb::handle op) {
        // Looked up at each call, so TraderApi need not exist yet when ns is filled. The function
        // is taken from the class, unbound, which is why self is passed explicitly.
        nb::object live = trader::vantrel_module().attr("TraderApi").attr("filter_with_auto_cast");
        return live(self, df, col_name, value, op);
      },
      nb::arg("df"), nb::arg("col_name"), nb::arg("value").none(), nb::arg("operator") = "==");
  def_method(ns, "_whilereq", [](nb::handle self) {
    // A field left out here would silently take its default, so all three are spelled out. They
    // must stay in the order in which the struct declares them.
    trader::session::whilereq(self,
                              {.own_ids = true, .gated = false, .orders_outlive_disconnect = true});
  });
  def_method(ns, "_checkrsp", [](nb::handle self) {
    // The loop is shared with the live session and only the routes are the back-test's: a change
    // inside checkrsp affects both.
    trader::responses::checkrsp(self, trader::responses::backtest_routes(), true);
  });
  // A getter waits here for the answer of its own request, never for another's.
  trader::responses::add_answer_wait(ns);
  def_method(ns, "exception_thread_td", [](nb::handle self) {
    // Waits for a report, handles that one and returns, so one call covers one stop.
    nb::object report = nb::getattr(self, VTK("_exception_queue")).attr("get")();
    // The replay gets the report before the shared stop begins, so it already has it when
    // tell_stopped is called.
    replay::note_stop(self, report);
    trader::session::stop_with_report(self, report, false, &replay::tell_stopped);
  });
}

}  // namespace vantrel::backtest::core
