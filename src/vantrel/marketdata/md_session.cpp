// Market-data session construction, the thin API wrappers, the connection watchdog and the
// exception routine.
#include "frame/arguments.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "py/interp.h"
#include "md_internal.h"
#include "py/log.h"

namespace vantrel::md {

// Builds a market-data session from its Python constructor: arguments are checked, broker and
// fronts resolved, shared attributes set, the native API started, and last the worker threads. The
// callbacks and workers talk through those attributes, so they must exist before `_Init` lets the
// first callback in. `_TimeFrequency` ties the connect callback to the watchdog, which fails if
// the callback never clears it. Failures of the reporting threads travel over `_exception_queue`
// to one reader, which logs them and tells the owner.
static nb::object work_thread(nb::handle self, const char* target, const char* prefix,
                              bool report) {
  nb::dict kw;
  kw[VTK("target")] = self.attr(target);
  kw[VTK("args")] = nb::tuple();
  kw[VTK("kwargs")] = nb::dict();
  if (prefix) kw[VTK("name_prefix")] = nb::str(prefix);
  if (report) kw[VTK("exception_queue")] = self.attr(VTK("_exception_queue"));
  return weftchannel().attr(VTK("WorkThread"))(**kw);
}

static void init(nb::handle self, nb::object BrokerID, nb::object UserID, nb::object Password,
                 nb::object AppID, nb::object AuthCode, nb::object MdFrontAddr,
                 nb::object /*backtest*/, nb::object Subscribequeue, nb::object quote_queue,
                 nb::object Notify, nb::object bIsUsingUdp, nb::object bIsMulticast,
                 nb::object FTDmaxsize, nb::object s, nb::object flowfile,
                 nb::object ProductionMode, nb::kwargs kwargs) {
  // The catch-all kwargs would swallow a misspelt argument without an error, so the accepted names
  // are listed here for the warning. A new parameter has to be added to this list as well.
  frame::warn_unread("MdApi", kwargs,
                     {"BrokerID", "UserID", "Password", "AppID", "AuthCode", "MdFrontAddr",
                      "backtest", "Subscribequeue", "quote_queue", "Notify", "bIsUsingUdp",
                      "bIsMulticast", "_FTDmaxsize", "s", "flowfile", "ProductionMode"},
                     Notify);
  frame::check_session_arguments({"MdApi", BrokerID, UserID, Password, AppID, AuthCode,
                                  "MdFrontAddr", MdFrontAddr, s, flowfile});
  frame::check_channel("MdApi", "Subscribequeue", Subscribequeue, "get");
  frame::check_channel("MdApi", "quote_queue", quote_queue, "put");
  frame::check_notify("MdApi", Notify);
  // ReqQry is the kind that the pump and the direct subscribe calls put in `reqfunc` before they
  // pass the gate, so the rate table is checked for it.
  frame::check_rate_table("MdApi", FTDmaxsize, {"ReqQry"});
  frame::note_session_run();
  nb::object binding = mdapi();
  // This `__init__` replaces the one of the SPI base, so the base is initialised by hand;
  // `_RegisterSpi` later hands this same object to the API as callback receiver.
  binding.attr(VTK("CThostFtdcMdSpi")).attr(VTK("__init__"))(self);

  // BrokerID may be a key of the account table. `_BrokerID` then takes the id from that entry,
  // while `brokerID` keeps the caller's key; the log path uses the key and the flow path the
  // resolved id.
  nb::object groups = frame::broker_account_table();
  bool is_group = in_set(groups, BrokerID);
  nb::setattr(self, VTK("_BrokerID"), is_group ? groups[BrokerID][VTK("BrokerID")] : BrokerID);
  nb::setattr(self, VTK("csvfiles"), nb::dict());
  nb::setattr(self, VTK("submap"), nb::dict());
  nb::setattr(self, VTK("_UserID"), UserID);
  nb::setattr(self, VTK("_Password"), Password);
  nb::setattr(self, VTK("_AppID"), nb::bool_(AppID) ? AppID : nb::str("MVRB_vantrel_1.1"));
  // The table is read only when AuthCode is empty or None, and BrokerID must then be one of its
  // keys.
  nb::setattr(self, VTK("_AuthCode"),
              nb::bool_(AuthCode) ? AuthCode : groups[BrokerID][VTK("AuthCode")]);
  nb::setattr(self, VTK("mdFrontAddr"), MdFrontAddr);
  nb::setattr(self, VTK("brokerID"), BrokerID);

  // Explicit addresses win over the table. A single address is wrapped in a list, so the selection
  // below gets a list either way.
  nb::object candidates;
  if (nb::bool_(MdFrontAddr)) {
    candidates = nb::isinstance<nb::list>(MdFrontAddr) ? MdFrontAddr : nb::list();
    if (!nb::isinstance<nb::list>(MdFrontAddr)) candidates.attr(VTK("append"))(MdFrontAddr);
  } else {
    candidates = groups[BrokerID][VTK("MdFrontAddr")];
  }
  nb::object fronts;
  try {
    fronts = vantrel_module().attr(VTK("select_fastest_front"))(candidates);
  } catch (nb::python_error& e) {
    // Only a RuntimeError gets the console line, but each exception is rethrown: without a front
    // the constructor fails before any API or thread of this session exists.
    if (e.matches(PyExc_RuntimeError))
      echo(log::now_text_seconds() + " -行情地址连接失败: " + text_of(e.value()));
    throw;
  }
  // Each entry is a pair of address and latency. The addresses keep their order for
  // `_RegisterFront`; the first latency is what the connect callback prints in ms, so at least one
  // pair is needed.
  nb::list addrs;
  for (nb::handle pair : fronts) addrs.append(pair[0]);
  nb::setattr(self, VTK("_MdFrontAddr"), addrs);
  nb::setattr(self, VTK("lat"), fronts[0][1]);

  nb::setattr(self, VTK("Disconnected_time"), nb::int_(0));
  nb::setattr(self, VTK("_nRequestID"), nb::int_(0));
  nb::setattr(self, VTK("_quote_queue"), quote_queue);
  nb::setattr(self, VTK("_Subscribequeue"), Subscribequeue);
  nb::setattr(self, VTK("_Notify"), Notify);
  nb::setattr(self, VTK("_s"), s);
  nb::setattr(self, VTK("_FTDmaxsize"), FTDmaxsize);
  nb::setattr(self, VTK("_subsymbols"), nb::set());

  nb::object chan = weftchannel().attr(VTK("ThreadChan"));
  // The one-slot channel starts full: the watchdog's own put only goes through once the
  // connect callback has emptied it.
  nb::object gate = chan(nb::arg("maxsize") = 1, nb::arg("maxlen") = FTDmaxsize);
  gate.attr(VTK("put"))(1);
  // The same channel also paces requests: senders pass it to `wait_gate` and record a request with
  // `add_reqtime` once the API has returned 0.
  nb::setattr(self, VTK("_TimeFrequency"), gate);
  nb::setattr(self, VTK("_RoadOne"), chan(nb::arg("maxlen") = FTDmaxsize));
  nb::setattr(self, VTK("_sendReqQryqueue"), chan());
  nb::setattr(self, VTK("_sendOnRspqueue"), chan());

  nb::setattr(self, VTK("_is_login"), nb::bool_(false));
  nb::setattr(self, VTK("_released"), nb::bool_(false));
  nb::setattr(self, VTK("_Quote"), nb::dict());
  nb::setattr(self, VTK("_UnsubQuote"), nb::set());
  nb::setattr(self, VTK("threads"), nb::list());
  nb::setattr(self, VTK("_exception_queue"), chan());
  nb::setattr(self, VTK("_ReqID"), nb::dict());
  // Starts false so that even a first failed connection is logged. The disconnect callback logs
  // only while this is false and then sets it, so repeated failures stay quiet until a connection
  // resets it.
  nb::setattr(self, VTK("Disconnected"), nb::bool_(false));
  // Looked up by the disconnect callback with the integer reason; a code missing here is logged as
  // 未知原因.
  nb::dict reasons;
  reasons[nb::int_(4097)] = "网络读失败";
  reasons[nb::int_(4098)] = "网络写失败";
  reasons[nb::int_(8193)] = "接收心跳超时";
  reasons[nb::int_(8194)] = "发送心跳失败";
  reasons[nb::int_(8195)] = "收到错误报文";
  nb::setattr(self, VTK("_nReason"), reasons);

  nb::module_ os = nb::module_::import_("os");
  // The base directory is flowfile if given, else the library directory, else the working
  // directory. With base /d, BrokerID B, user u and s x, logs go to /d/logs/B/u/Md/x. Sessions of
  // one account under the same base need different `s` values, or they share both directories.
  nb::object base = flowfile;
  if (!nb::bool_(base)) {
    const std::string& libs = frame::imports().libs_dir;
    base = libs.empty() ? os.attr(VTK("getcwd"))() : nb::str(libs.c_str(), libs.size());
  }
  nb::setattr(self, VTK("_flowfile"), base);
  std::string root = text_of(base), user = text_of(UserID), suffix = text_of(s);
  nb::str logfile((root + "/logs/" + text_of(BrokerID) + "/" + user + "/Md/" + suffix).c_str());
  nb::str flow(
      (root + "/flows/" + text_of(self.attr(VTK("_BrokerID"))) + "/" + user + "/FlowMd/" + suffix)
          .c_str());
  nb::setattr(self, VTK("_logfile"), logfile);
  nb::setattr(self, VTK("flowTrader"), flow);
  // Both directories must exist before use, the flow one before `CreateFtdcMdApi` receives its
  // path; `exist_ok` lets a later run reuse them.
  os.attr(VTK("makedirs"))(logfile, nb::arg("exist_ok") = true);
  os.attr(VTK("makedirs"))(flow, nb::arg("exist_ok") = true);
  py::tell_fallbacks_to(self);

  nb::setattr(self, VTK("blsProductionMode"), ProductionMode);
  nb::object create = binding.attr(VTK("CThostFtdcMdApi")).attr(VTK("CreateFtdcMdApi"));
  // The test is by identity: only True and False themselves are passed on. None, or a 1 that
  // merely equals True, selects the call without the fourth argument.
  nb::object api = (ProductionMode.is(nb::bool_(true)) || ProductionMode.is(nb::bool_(false)))
                       ? create(flow, bIsUsingUdp, bIsMulticast, ProductionMode)
                       : create(flow, bIsUsingUdp, bIsMulticast);
  nb::setattr(self, VTK("CMdApi"), api);
  echo("行情API版本:" + text_of(api.attr(VTK("GetApiVersion"))()) + "\n");
  // Fronts and SPI must be registered before `_Init`, which starts connecting. Callbacks may then
  // run on the API's own thread while this constructor is still working.
  self.attr(VTK("_RegisterFront"))();
  self.attr(VTK("_RegisterSpi"))();
  self.attr(VTK("_Init"))();

  // Starting after `_Init` is harmless to the watchdog: if the front has already connected, the
  // slot is empty and its put succeeds at once.
  nb::object t = work_thread(self, "init_notify", "MD_init_notify", true);
  nb::setattr(self, VTK("init_queue"), t);
  t.attr(VTK("start"))();
  // Started without the exception channel, because this thread is itself that channel's reader.
  t = work_thread(self, "exception_thread_md", nullptr, false);
  nb::setattr(self, VTK("exception"), t);
  t.attr(VTK("start"))();
  // Borrowing refers to the list already stored on self, so the appends show up in `threads`. Only
  // the subscription worker and the pump are entered there.
  nb::list threads = nb::borrow<nb::list>(self.attr(VTK("threads")));
  t = work_thread(self, "_SubscribeMarketData", "_SubscribeMarketData", true);
  nb::setattr(self, VTK("CheckSubscribeMarketData"), t);
  threads.append(t);
  t.attr(VTK("start"))();
  t = work_thread(self, "_whilereq", "MD_whilereq", true);
  nb::setattr(self, VTK("sendreqqry"), t);
  threads.append(t);
  t.attr(VTK("start"))();
}

// Connection watchdog: reports once when no front came up within _watchdog_timeout (30 s); stops
// nothing.
static void init_notify(nb::handle self) {
  double limit = trader::seconds_setting(self, "_watchdog_timeout", 30.0);
  try {
    // Blocks on the full slot until `on_front_connected` clears it; with the default setting the
    // put gives up after 30 seconds.
    self.attr(VTK("_TimeFrequency")).attr(VTK("put"))(1, nb::arg("timeout") = limit);
  } catch (nb::python_error&) {
    std::string text = log::stamped("行情连接超时,请检查网络\n");
    log(self, text);
    // Raised again with the readable text so that the failure leaves the thread's target and
    // reaches the owner through the exception channel.
    PyErr_SetString(PyExc_Exception, text.c_str());
    throw nb::python_error();
  }
}

// Failure reports of the workers and of the watchdog would otherwise stay unread on the
// exception channel: log each one and tell the owner. Ends on the StopSentinel.
static void exception_thread_md(nb::handle self) {
  nb::object chan = self.attr(VTK("_exception_queue"));
  serve(chan, [&](nb::handle report) {
    std::string text = log::now_text_seconds() + " -行情工作线程异常:" + text_of(report);
    log(self, text);
    report_owner(self, text);
  });
}

void add_session_methods(nb::dict ns) {
  const defaults::MdDefaults& d = defaults::md();  // shared by every session built without them
  // The arguments must stay in the order of init's parameters. `.none()` lets an explicit None
  // through to the checks in init.
  def_method(ns, "__init__", &init, nb::arg("BrokerID").none(), nb::arg("UserID").none(),
             nb::arg("Password").none(), nb::arg("AppID").none() = nb::str(""),
             nb::arg("AuthCode").none() = nb::str(""), nb::arg("MdFrontAddr").none() = nb::str(""),
             nb::arg("backtest").none() = nb::none(), nb::arg("Subscribequeue").none() = nb::none(),
             nb::arg("quote_queue").none() = nb::none(), nb::arg("Notify").none() = d.Notify,
             nb::arg("bIsUsingUdp").none() = false, nb::arg("bIsMulticast").none() = false,
             nb::arg("_FTDmaxsize").none() = d._FTDmaxsize, nb::arg("s").none() = nb::str(""),
             nb::arg("flowfile").none() = nb::str(""), nb::arg("ProductionMode").none() = true,
             nb::arg("kwargs"));

  // The returned lambda keeps just the pointer, so the name must outlive the method table, as a
  // string literal does. `CMdApi` is looked up at call time, since it does not exist when the
  // class is built.
  auto api_call = [](const char* method) {
    return [method](nb::handle self) { self.attr(VTK("CMdApi")).attr(method)(); };
  };
  def_method(ns, "_RegisterFront", [](nb::handle self) {
    nb::object api = self.attr(VTK("CMdApi"));
    for (nb::handle addr : self.attr(VTK("_MdFrontAddr"))) api.attr(VTK("RegisterFront"))(addr);
  });
  def_method(ns, "_RegisterSpi",
             [](nb::handle self) { self.attr(VTK("CMdApi")).attr(VTK("RegisterSpi"))(self); });
  def_method(ns, "_Init", api_call("Init"));
  def_method(ns, "_Join", api_call("Join"));
  def_method(ns, "Release", [](nb::handle self) {
    // Set before the native call, so a thread that reads the flag during the release already sees
    // it. `_checkrsp` also comes through here after a refused login.
    nb::setattr(self, VTK("_released"), nb::bool_(true));
    self.attr(VTK("CMdApi")).attr(VTK("Release"))();
  });
  def_method(ns, "init_notify", &init_notify);
  def_method(ns, "exception_thread_md", &exception_thread_md);
  // Nothing in the market-data session keeps books worth dumping; the trader writes its JSON.
  def_method(ns, "log_json", [](nb::handle) {});
}

}  // namespace vantrel::md
