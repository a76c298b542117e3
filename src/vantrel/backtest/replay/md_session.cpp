// MdBackTestApi: the market-data session of a back-test. It connects to nothing and starts no
// thread: it keeps the state of a market-data session that never connected, prepares its two
// folders and tells the owner it is ready. The quotes reach the strategy through the trading
// session's replay.
#include <string>

#include "backtest/replay/replay.h"
#include "frame/arguments.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "frame/owner_channels.h"
#include "py/interp.h"
#include "py/methods.h"
#include "trader/books.h"
#include "trader/session/session.h"

namespace vantrel::backtest::replay {

namespace {

using trader::has_key;
using trader::item;
using trader::text_of;
using trader::truthy;

void md_req_back(nb::handle self, nb::handle data, nb::handle rtn) {
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  nb::handle key = truthy(rtn) ? VTK("rtn_queue") : VTK("ans_queue");
  if (!has_key(notify, key)) return;
  md_put(self, {item(notify, key), "Notify", key}, data);
}

nb::object base_folder(nb::handle flowfile) {
  if (truthy(flowfile)) return nb::borrow(flowfile);
  const std::string& libs = frame::imports().libs_dir;
  if (!libs.empty()) return nb::str(libs.c_str(), libs.size());
  return trader::session::py_import("os").attr("getcwd")();
}

void construct(nb::handle self, nb::object backtest, nb::object Subscribequeue,
               nb::object quote_queue, nb::object Notify, nb::object FTDmaxsize, nb::object s,
               nb::object flowfile, nb::object ProductionMode) {
  const frame::Imports& im = frame::imports();
  nb::handle wc = im.weftchannel;
  frame::check_folder_arguments("MdBackTestApi", s, flowfile);
  // As its live twin's: LoginReady goes on Notify["ans_queue"] before this returns, and a channel
  // that cannot take it (an asyncio.Queue) would leave the owner waiting for it.
  frame::check_channel("MdBackTestApi", "Subscribequeue", Subscribequeue, "get");
  frame::check_channel("MdBackTestApi", "quote_queue", quote_queue, "put");
  frame::check_notify("MdBackTestApi", Notify);
  im.mdapi.attr("CThostFtdcMdSpi").attr("__init__")(self);
  nb::str blank("");
  nb::setattr(self, "_BrokerID", blank);
  nb::setattr(self, "csvfiles", nb::dict());
  nb::setattr(self, "submap", nb::dict());
  for (const char* name : {"_UserID", "_Password", "_AppID", "_AuthCode", "_MdFrontAddr"})
    nb::setattr(self, name, blank);
  nb::setattr(self, "quote_dfs", backtest.attr("quote_dfs"));
  nb::setattr(self, "_nRequestID", nb::int_(0));
  nb::setattr(self, "_quote_queue", quote_queue);
  nb::setattr(self, "_Subscribequeue", Subscribequeue);
  nb::setattr(self, "_Notify", Notify);
  nb::setattr(self, "_s", s);
  nb::setattr(self, "_FTDmaxsize", FTDmaxsize);
  nb::setattr(self, "_subsymbols", nb::steal(PySet_New(nullptr)));

  nb::object gate = wc.attr("ThreadChan")(nb::arg("maxsize") = 1, nb::arg("maxlen") = FTDmaxsize);
  gate.attr("put")(1);
  nb::setattr(self, "_TimeFrequency", gate);
  nb::setattr(self, "_RoadOne", wc.attr("ThreadChan")(nb::arg("maxlen") = FTDmaxsize));
  nb::setattr(self, "_sendReqQryqueue", wc.attr("ThreadChan")());
  nb::setattr(self, "_sendOnRspqueue", wc.attr("ThreadChan")());

  nb::setattr(self, "_is_login", nb::bool_(false));
  nb::setattr(self, "_Quote", nb::dict());
  nb::setattr(self, "_UnsubQuote", nb::steal(PySet_New(nullptr)));
  nb::setattr(self, "threads", nb::list());
  nb::setattr(self, "_exception_queue", wc.attr("ThreadChan")());
  nb::setattr(self, "_ReqID", nb::dict());
  nb::setattr(self, "Disconnected", nb::bool_(false));
  nb::setattr(self, "_nReason", nb::dict(frame::disconnectedreason_table()));

  nb::object base = base_folder(flowfile);
  nb::setattr(self, "_flowfile", base);
  // Both ids are empty, so three "/" stand in a row after "logs" and after "flows".
  std::string logfile = text_of(base) + "/logs/" + "/" + "/Md/" + text_of(s);
  std::string flow = text_of(base) + "/flows/" + "/" + "/FlowMd/" + text_of(s);
  nb::setattr(self, "_logfile", nb::str(logfile.c_str()));
  nb::setattr(self, "flowTrader", nb::str(flow.c_str()));
  nb::object makedirs = trader::session::py_import("os").attr("makedirs");
  makedirs(logfile, nb::arg("exist_ok") = true);
  makedirs(flow, nb::arg("exist_ok") = true);
  py::tell_fallbacks_to(self);
  nb::setattr(self, "blsProductionMode", ProductionMode);
  // LoginReady, before the owner may read: a channel without room refuses the session by name.
  if (has_key(Notify, VTK("ans_queue")))
    opening_put("MdBackTestApi", {item(Notify, VTK("ans_queue")), "Notify", VTK("ans_queue")},
                Py_True);
}

}  // namespace

void add_md_backtest(nb::dict ns) {
  const defaults::MdDefaults& dflt = defaults::md_backtest();
  ns["__init__"] = nb::cpp_function(
      [](nb::handle self, nb::object backtest, nb::object Subscribequeue, nb::object quote_queue,
         nb::object Notify, nb::object /*bIsUsingUdp*/, nb::object /*bIsMulticast*/,
         nb::object FTDmaxsize, nb::object s, nb::object flowfile, nb::object ProductionMode,
         nb::kwargs kwargs) {
        // The live session's credentials and address are known names: with no broker they are
        // ignored, as the trading twin ignores its own, and a call made for MdApi runs here.
        frame::warn_unread("MdBackTestApi", kwargs,
                           {"backtest", "Subscribequeue", "quote_queue", "Notify", "bIsUsingUdp",
                            "bIsMulticast", "_FTDmaxsize", "s", "flowfile", "ProductionMode",
                            "BrokerID", "UserID", "Password", "AppID", "AuthCode", "MdFrontAddr"},
                           Notify);
        construct(self, backtest, Subscribequeue, quote_queue, Notify, FTDmaxsize, s, flowfile,
                  ProductionMode);
      },
      nb::is_method(), nb::name("__init__"), nb::arg("backtest").none(),
      nb::arg("Subscribequeue").none() = nb::none(), nb::arg("quote_queue").none() = nb::none(),
      nb::arg("Notify") = dflt.Notify, nb::arg("bIsUsingUdp") = false,
      nb::arg("bIsMulticast") = false, nb::arg("_FTDmaxsize") = dflt._FTDmaxsize, nb::arg("s") = "",
      nb::arg("flowfile") = "", nb::arg("ProductionMode") = true, nb::arg("kwargs"));
  def_method(ns, "_Join", [](nb::handle) {});
  def_method(ns, "ReqBack", &md_req_back, nb::arg("data").none(), nb::arg("rtn").none());
}

}  // namespace vantrel::backtest::replay
