// TraderBackTestApi construction: the books seeded from the driver and announced to the owner, the
// channels, the folders and the workers. The session is ready when the constructor returns.
#include <string_view>

#include "backtest/core/core.h"
#include "backtest/replay/replay.h"
#include "frame/arguments.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "py/polars.h"
#include "py/records.h"
#include "trader/session/session.h"

namespace vantrel::backtest::core {

namespace {

using trader::item;
using trader::truthy;
using trader::session::py_import;
using trader::session::set;
using trader::session::worker;

// An opening push goes before any worker runs and before the owner can read: a channel without
// room for it refuses the session by name rather than hold the constructor for good.
void opening_push(nb::handle self, nb::handle data) {
  replay::push_owner(self, rec::snapshot(data), true);
}

nb::dict push(const char* name, nb::handle data) {
  nb::dict d;
  d[name] = data;
  d["return"] = true;
  return d;
}

void construct(nb::handle self, nb::object backtest, nb::object FTDmaxsize, nb::object Reqqueue,
               nb::object Notify, nb::object Subscribequeue, nb::object quote_queue,
               nb::object VTexception_queue, nb::object s, nb::object flowfile) {
  const frame::Imports& im = frame::imports();
  nb::handle wc = im.weftchannel;
  // Before anything is made: an `s` with a separator or ".." would put the folders elsewhere.
  frame::check_folder_arguments("TraderBackTestApi", s, flowfile);
  // As live: a channel without the method a worker calls on it would end that worker later with an
  // AttributeError instead of a TypeError here. The replay fills quote_queue and the quote worker
  // reads it.
  frame::check_channel("TraderBackTestApi", "Reqqueue", Reqqueue, "get");
  frame::check_channel("TraderBackTestApi", "Subscribequeue", Subscribequeue, "put");
  frame::check_channel("TraderBackTestApi", "quote_queue", quote_queue, "get");
  frame::check_channel("TraderBackTestApi", "quote_queue", quote_queue, "put");
  frame::check_channel("TraderBackTestApi", "VTexception_queue", VTexception_queue, "put");
  frame::check_notify("TraderBackTestApi", Notify);
  frame::note_session_run();

  // 1-2. Base and identity: no broker, no front, no session yet.
  trader::tdapi().attr("CThostFtdcTraderSpi").attr("__init__")(self);
  set(self, VTK("_native"), trader::make_native());
  set(self, VTK("_BrokerID"), nb::str(""));
  set(self, VTK("_UserID"), nb::str(""));
  set(self, VTK("backtest"), backtest);
  set(self, VTK("_nRequestID"), nb::int_(0));
  set(self, VTK("_FrontID"), nb::none());
  set(self, VTK("_SessionID"), nb::none());
  set(self, VTK("_OrderRef"), nb::int_(0));

  // 3-5. The owner's channels, the quote book and the session's own channels.
  // The quote worker reads the session's quote channel and pushes to the owner's: one channel in
  // both places would feed the worker its own pushes and stall the replay.
  if (!quote_queue.is_none() && PyDict_Check(Notify.ptr())) {
    PyObject* owner_quotes = PyDict_GetItemString(Notify.ptr(), "quote_queue");
    if (owner_quotes == quote_queue.ptr())
      throw nb::value_error(
          "quote_queue and Notify['quote_queue'] are the same channel: the back-test needs two "
          "(the session's, which the replay fills, and the owner's, which the strategy reads)");
  }
  set(self, VTK("_Reqqueue"), Reqqueue);
  set(self, VTK("_Notify"), Notify);
  set(self, VTK("_Quote"), nb::dict());
  set(self, VTK("_UnsubQuote"), nb::steal(PySet_New(nullptr)));
  set(self, VTK("_FTDmaxsize"), FTDmaxsize);
  set(self, VTK("_Subscribequeue"), Subscribequeue);
  set(self, VTK("_quote_queue"), quote_queue);
  // The owner's failure channel: a failing worker stops the session and tells the owner there.
  set(self, VTK("_VTexception_queue"), VTexception_queue);
  set(self, VTK("_RoadOne"), wc.attr("ThreadChan")(nb::arg("maxlen") = FTDmaxsize));
  for (const char* name : {"_sendReqQryqueue", "_sendOnRspqueue", "_OnRtnOrderqueue",
                           "_OnRtnTradequeue", "_BackSuccFail", "_ReturnData", "_save_data_queue"})
    nb::setattr(self, name, wc.attr("ThreadChan")());
  set(self, VTK("_is_login"), nb::bool_(false));
  set(self, VTK("_DepthMarketData"), nb::dict());

  // 6-7. Instrument table: the key wins over an InstrumentID inside the entry.
  nb::object infos = backtest.attr("symbol_infos");
  nb::dict table;
  for (nb::handle pair : infos.attr("items")()) {
    nb::object iid = pair[0];
    nb::dict own_id;
    own_id["InstrumentID"] = iid;
    table[iid] =
        im.InstrumentProperty().attr("update")(pair[1]).attr("update")(own_id).attr("to_dict")();
  }
  set(self, VTK("_ProductPropertyDict"), table);
  opening_push(self, push("instruments", nb::steal(PySet_New(infos.ptr()))));

  // 8. Empty books and mirrors; the instrument mirror follows the seeded table so that the
  // instrument queries over it find their columns.
  set(self, VTK("_ProductPropertyData"),
      nb::len(table) ? pl::frame_of_values(table) : pl::empty_frame());
  set(self, VTK("quote_dfs"), backtest.attr("quote_dfs"));
  for (const char* name :
       {"_AccountData", "_PositionDict", "_PositionData", "_PositionDetailDict",
        "_PositionDetailData", "_PositionCombineDetailDict", "_PositionCombineDetailData",
        "_OrderDict", "_OrderData", "_TradeDict", "_TradeData", "_CancelOrderDict"}) {
    bool mirror = std::string_view(name).ends_with("Data");
    nb::setattr(self, name, mirror ? pl::empty_frame() : nb::object(nb::dict()));
  }
  set(self, VTK("threads"), nb::list());
  set(self, VTK("_exception_queue"), wc.attr("ThreadChan")());
  set(self, VTK("_ReqID"), nb::dict());
  set(self, VTK("data_lock"), py_import("threading").attr("RLock")());
  set(self, VTK("Disconnected"), nb::bool_(false));

  // 9-10. Positions: one flat entry per instrument of the driver.
  nb::dict positions;
  nb::object get_position = nb::getattr(self, "_get_position");
  for (nb::handle iid : infos.attr("keys")())
    positions[iid] = im.Position().attr("update")(get_position(iid)).attr("to_dict")();
  set(self, VTK("_Position"), positions);
  opening_push(self, push("pos", positions));

  // 11-12. Account.
  nb::object balance = backtest.attr("balance");
  nb::dict opening;
  for (const char* k : {"Balance", "Available", "PreBalance"}) opening[k] = balance;
  for (const char* k :
       {"PositionProfit", "float_profit", "CloseProfit", "CurrMargin", "risk_ratio"})
    opening[k] = 0.0;
  nb::object account = im.Account().attr("update")(opening);
  set(self, VTK("_AccountDict"), account);
  opening_push(self, push("account", account.attr("to_dict")()));

  // 13. The seed row of the result table.
  nb::dict row_keys;
  for (const char* k : {"ctp_datetime", "win", "profit"}) row_keys[k] = nb::none();
  nb::list result;
  result.append(im.copy.attr("deepcopy")(account)
                    .attr("update")(im.Order())
                    .attr("update")(row_keys)
                    .attr("to_dict")());
  set(self, VTK("_result_data"), result);

  // 14-18. Folders: both ids are empty, so three "/" follow "/logs" and "/flows".
  set(self, VTK("progresss"), nb::bool_(false));
  trader::session::make_folders(self, flowfile, "/", "/", s);
  replay::note_earlier_order_log(self);

  // 19. Workers. The exception thread goes first so that no failure goes unheard.
  nb::object exq = nb::getattr(self, VTK("_exception_queue"));
  nb::list threads = nb::borrow<nb::list>(nb::getattr(self, VTK("threads")));
  nb::object guard = worker(self, "exception_thread_td", nb::handle(), nullptr);
  set(self, VTK("exception"), guard);
  guard.attr("start")();
  trader::session::register_for_exit(self);
  nb::object pump = worker(self, "_whilereq", exq, "TD_whilereq");
  nb::object rsp = worker(self, "_checkrsp", exq, nullptr);
  set(self, VTK("sendreqqry"), pump);
  set(self, VTK("sendrsp"), rsp);
  pump.attr("start")();
  rsp.attr("start")();
  auto start = [&](const char* attr_name, const char* method) {
    nb::object w = worker(self, method, exq, nullptr);
    nb::setattr(self, attr_name, w);
    threads.append(w);
    w.attr("start")();
  };
  if (!quote_queue.is_none()) {
    start("newquote", "_NewQuote");
    start("testquote", "backtest_quote");
  }
  // Without its channel the command worker would only fail, and a failure stops the session.
  if (!Reqqueue.is_none())
    start("reqoperation", "_ReqOperation");
  else
    set(self, VTK("reqoperation"), nb::none());
  start("savedata", "_save_data");

  // 20-21. Ready. A channel that cannot take LoginReady (its put gave back an awaitable, or it has
  // no room) refuses the session: the workers are stopped before the refusal leaves the
  // constructor, as nothing holds the session to stop it later.
  try {
    replay::answer_login_ready(self);
  } catch (nb::python_error& e) {
    exq.attr("put")(nb::str(e.value()));
    const double limit = trader::seconds_setting(self, "_shutdown_timeout", 15.0);
    guard.attr("join")(limit);
    for (nb::handle t : {nb::handle(pump), nb::handle(rsp)}) t.attr("join")(limit);
    for (nb::handle t : threads) t.attr("join")(limit);
    throw;
  }
  set(self, VTK("_is_login"), nb::bool_(true));
}

}  // namespace

void add_construction(nb::dict ns) {
  const defaults::TraderDefaults& dflt = defaults::trader_backtest();
  ns["__init__"] = nb::cpp_function(
      [](nb::handle self, nb::object /*BrokerID*/, nb::object /*UserID*/, nb::object /*Password*/,
         nb::object backtest, nb::object /*AppID*/, nb::object /*AuthCode*/,
         nb::object /*TradeFrontAddr*/, nb::object /*PrivateTopic*/, nb::object /*PublicTopic*/,
         nb::object FTDmaxsize, nb::object Reqqueue, nb::object Notify, nb::object /*OnRspqueue*/,
         nb::object /*MarketDataqueue*/, nb::object /*Msgqueue*/, nb::object Subscribequeue,
         nb::object quote_queue, nb::object VTexception_queue, nb::object s, nb::object flowfile,
         nb::object /*ProductionMode*/, nb::kwargs kwargs) {
        // The live parameters without Orderqueue: its commands go on Reqqueue here.
        frame::warn_unread("TraderBackTestApi", kwargs,
                           {"BrokerID", "UserID", "Password", "backtest", "AppID", "AuthCode",
                            "TradeFrontAddr", "PrivateTopic", "PublicTopic", "_FTDmaxsize",
                            "Reqqueue", "Notify", "OnRspqueue", "MarketDataqueue", "Msgqueue",
                            "Subscribequeue", "quote_queue", "VTexception_queue", "s", "flowfile",
                            "ProductionMode"},
                           Notify);
        construct(self, backtest, FTDmaxsize, Reqqueue, Notify, Subscribequeue, quote_queue,
                  VTexception_queue, s, flowfile);
      },
      nb::is_method(), nb::name("__init__"), nb::arg("BrokerID").none(), nb::arg("UserID").none(),
      nb::arg("Password").none(), nb::arg("backtest"), nb::arg("AppID") = "",
      nb::arg("AuthCode") = "", nb::arg("TradeFrontAddr") = "",
      nb::arg("PrivateTopic") = dflt.PrivateTopic, nb::arg("PublicTopic") = dflt.PublicTopic,
      nb::arg("_FTDmaxsize") = dflt._FTDmaxsize, nb::arg("Reqqueue").none() = nb::none(),
      nb::arg("Notify") = dflt.Notify, nb::arg("OnRspqueue").none() = nb::none(),
      nb::arg("MarketDataqueue") = dflt.MarketDataqueue, nb::arg("Msgqueue").none() = nb::none(),
      nb::arg("Subscribequeue").none() = nb::none(), nb::arg("quote_queue").none() = nb::none(),
      nb::arg("VTexception_queue").none() = nb::none(), nb::arg("s") = "", nb::arg("flowfile") = "",
      nb::arg("ProductionMode") = true, nb::arg("kwargs"));
}

}  // namespace vantrel::backtest::core
