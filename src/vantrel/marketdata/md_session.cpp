// Market-data session construction, the thin API wrappers, the connection watchdog and the
// exception routine.
#include "frame/arguments.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "md_internal.h"
#include "py/log.h"

namespace vantrel::md {

static nb::object work_thread(nb::handle self, const char* target, const char* prefix,
                              bool report) {
  nb::dict kw;
  kw["target"] = self.attr(target);
  kw["args"] = nb::tuple();
  kw["kwargs"] = nb::dict();
  if (prefix) kw["name_prefix"] = nb::str(prefix);
  if (report) kw["exception_queue"] = self.attr("_exception_queue");
  return weftchannel().attr("WorkThread")(**kw);
}

static void init(nb::handle self, nb::object BrokerID, nb::object UserID, nb::object Password,
                 nb::object AppID, nb::object AuthCode, nb::object MdFrontAddr,
                 nb::object /*backtest*/, nb::object Subscribequeue, nb::object quote_queue,
                 nb::object Notify, nb::object bIsUsingUdp, nb::object bIsMulticast,
                 nb::object FTDmaxsize, nb::object s, nb::object flowfile,
                 nb::object ProductionMode, nb::kwargs /*ignored*/) {
  frame::check_session_arguments({"MdApi", BrokerID, UserID, Password, AppID, AuthCode, "MdFrontAddr",
                                   MdFrontAddr, s, flowfile});
  nb::object binding = mdapi();
  binding.attr("CThostFtdcMdSpi").attr("__init__")(self);

  nb::object groups = frame::broker_account_table();
  bool is_group = in_set(groups, BrokerID);
  nb::setattr(self, "_BrokerID", is_group ? groups[BrokerID]["BrokerID"] : BrokerID);
  nb::setattr(self, "csvfiles", nb::dict());
  nb::setattr(self, "submap", nb::dict());
  nb::setattr(self, "_UserID", UserID);
  nb::setattr(self, "_Password", Password);
  nb::setattr(self, "_AppID", nb::bool_(AppID) ? AppID : nb::str("MVRB_vantrel_1.1"));
  nb::setattr(self, "_AuthCode", nb::bool_(AuthCode) ? AuthCode : groups[BrokerID]["AuthCode"]);
  nb::setattr(self, "mdFrontAddr", MdFrontAddr);
  nb::setattr(self, "brokerID", BrokerID);

  nb::object candidates;
  if (nb::bool_(MdFrontAddr)) {
    candidates = nb::isinstance<nb::list>(MdFrontAddr) ? MdFrontAddr : nb::list();
    if (!nb::isinstance<nb::list>(MdFrontAddr)) candidates.attr("append")(MdFrontAddr);
  } else {
    candidates = groups[BrokerID]["MdFrontAddr"];
  }
  nb::object fronts;
  try {
    fronts = system_module().attr("select_fastest_front")(candidates);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_RuntimeError)) echo(log::now_text_seconds() + " -行情地址连接失败: " + str_of(e.value()));
    throw;
  }
  nb::list addrs;
  for (nb::handle pair : fronts) addrs.append(pair[0]);
  nb::setattr(self, "_MdFrontAddr", addrs);
  nb::setattr(self, "lat", fronts[0][1]);

  nb::setattr(self, "Disconnected_time", nb::int_(0));
  nb::setattr(self, "_nRequestID", nb::int_(0));
  nb::setattr(self, "_quote_queue", quote_queue);
  nb::setattr(self, "_Subscribequeue", Subscribequeue);
  nb::setattr(self, "_Notify", Notify);
  nb::setattr(self, "_s", s);
  nb::setattr(self, "_FTDmaxsize", FTDmaxsize);
  nb::setattr(self, "_subsymbols", nb::set());

  nb::object chan = weftchannel().attr("ThreadChan");
  // The one-slot channel starts full: the watchdog's own put only goes through once the
  // connect callback has emptied it.
  nb::object gate = chan(nb::arg("maxsize") = 1, nb::arg("maxlen") = FTDmaxsize);
  gate.attr("put")(1);
  nb::setattr(self, "_TimeFrequency", gate);
  nb::setattr(self, "_RoadOne", chan(nb::arg("maxlen") = FTDmaxsize));
  nb::setattr(self, "_sendReqQryqueue", chan());
  nb::setattr(self, "_sendOnRspqueue", chan());

  nb::setattr(self, "_is_login", nb::bool_(false));
  nb::setattr(self, "_Quote", nb::dict());
  nb::setattr(self, "_UnsubQuote", nb::set());
  nb::setattr(self, "threads", nb::list());
  nb::setattr(self, "_exception_queue", chan());
  nb::setattr(self, "_ReqID", nb::dict());
  nb::setattr(self, "Disconnected", nb::bool_(false));
  nb::dict reasons;
  reasons[nb::int_(4097)] = "网络读失败";
  reasons[nb::int_(4098)] = "网络写失败";
  reasons[nb::int_(8193)] = "接收心跳超时";
  reasons[nb::int_(8194)] = "发送心跳失败";
  reasons[nb::int_(8195)] = "收到错误报文";
  nb::setattr(self, "_nReason", reasons);

  nb::module_ os = nb::module_::import_("os");
  nb::object base = flowfile;
  if (!nb::bool_(base)) {
    const std::string& libs = frame::imports().libs_dir;
    base = libs.empty() ? os.attr("getcwd")() : nb::str(libs.c_str(), libs.size());
  }
  nb::setattr(self, "_flowfile", base);
  std::string root = str_of(base), user = str_of(UserID), suffix = str_of(s);
  nb::str logfile((root + "/logs/" + str_of(BrokerID) + "/" + user + "/Md/" + suffix).c_str());
  nb::str flow(
      (root + "/flows/" + str_of(self.attr("_BrokerID")) + "/" + user + "/FlowMd/" + suffix).c_str());
  nb::setattr(self, "_logfile", logfile);
  nb::setattr(self, "flowTrader", flow);
  os.attr("makedirs")(logfile, nb::arg("exist_ok") = true);
  os.attr("makedirs")(flow, nb::arg("exist_ok") = true);

  nb::setattr(self, "blsProductionMode", ProductionMode);
  nb::object create = binding.attr("CThostFtdcMdApi").attr("CreateFtdcMdApi");
  nb::object api = (ProductionMode.is(nb::bool_(true)) || ProductionMode.is(nb::bool_(false)))
                       ? create(flow, bIsUsingUdp, bIsMulticast, ProductionMode)
                       : create(flow, bIsUsingUdp, bIsMulticast);
  nb::setattr(self, "CMdApi", api);
  echo("行情API版本:" + str_of(api.attr("GetApiVersion")()) + "\n");
  self.attr("_RegisterFront")();
  self.attr("_RegisterSpi")();
  self.attr("_Init")();

  nb::object t = work_thread(self, "init_notify", "MD_init_notify", true);
  nb::setattr(self, "init_queue", t);
  t.attr("start")();
  t = work_thread(self, "exception_thread_md", nullptr, false);
  nb::setattr(self, "exception", t);
  t.attr("start")();
  nb::list threads = nb::borrow<nb::list>(self.attr("threads"));
  t = work_thread(self, "_SubscribeMarketData", "_SubscribeMarketData", true);
  nb::setattr(self, "CheckSubscribeMarketData", t);
  threads.append(t);
  t.attr("start")();
  t = work_thread(self, "_whilereq", "MD_whilereq", true);
  nb::setattr(self, "sendreqqry", t);
  threads.append(t);
  t.attr("start")();
}

// Connection watchdog: reports once when no front came up within 30 s; stops nothing.
static void init_notify(nb::handle self) {
  try {
    self.attr("_TimeFrequency").attr("put")(1, nb::arg("timeout") = 30);
  } catch (nb::python_error&) {
    std::string text = log::now_text() + " -行情连接超时,请检查网络\n";
    log(self, text);
    PyErr_SetString(PyExc_Exception, text.c_str());
    throw nb::python_error();
  }
}

// Failure reports of the workers and of the watchdog would otherwise stay unread on the
// exception channel: log each one and tell the owner. Ends on the StopSentinel.
static void exception_thread_md(nb::handle self) {
  nb::object chan = self.attr("_exception_queue");
  serve(chan, [&](nb::handle report) {
    std::string text = log::now_text_seconds() + " -行情工作线程异常:" + str_of(report);
    log(self, text);
    report_owner(self, text);
  });
}

void add_session_methods(nb::dict ns) {
  const defaults::MdDefaults& d = defaults::md();  // shared by every session built without them
  ns["__init__"] = nb::cpp_function(
      &init, nb::is_method(), nb::name("__init__"), nb::arg("BrokerID").none(), nb::arg("UserID").none(),
      nb::arg("Password").none(), nb::arg("AppID").none() = nb::str(""), nb::arg("AuthCode").none() = nb::str(""),
      nb::arg("MdFrontAddr").none() = nb::str(""), nb::arg("backtest").none() = nb::none(),
      nb::arg("Subscribequeue").none() = nb::none(), nb::arg("quote_queue").none() = nb::none(),
      nb::arg("Notify").none() = d.Notify, nb::arg("bIsUsingUdp").none() = false,
      nb::arg("bIsMulticast").none() = false, nb::arg("_FTDmaxsize").none() = d._FTDmaxsize, nb::arg("s").none() = nb::str(""),
      nb::arg("flowfile").none() = nb::str(""), nb::arg("ProductionMode").none() = true, nb::arg("kwargs"));

  auto api_call = [](const char* method) {
    return [method](nb::handle self) { self.attr("CMdApi").attr(method)(); };
  };
  ns["_RegisterFront"] = nb::cpp_function(
      [](nb::handle self) {
        nb::object api = self.attr("CMdApi");
        for (nb::handle addr : self.attr("_MdFrontAddr")) api.attr("RegisterFront")(addr);
      },
      nb::is_method(), nb::name("_RegisterFront"));
  ns["_RegisterSpi"] = nb::cpp_function(
      [](nb::handle self) { self.attr("CMdApi").attr("RegisterSpi")(self); }, nb::is_method(),
      nb::name("_RegisterSpi"));
  ns["_Init"] = nb::cpp_function(api_call("Init"), nb::is_method(), nb::name("_Init"));
  ns["_Join"] = nb::cpp_function(api_call("Join"), nb::is_method(), nb::name("_Join"));
  ns["Release"] = nb::cpp_function(api_call("Release"), nb::is_method(), nb::name("Release"));
  ns["init_notify"] = nb::cpp_function(&init_notify, nb::is_method(), nb::name("init_notify"));
  ns["exception_thread_md"] =
      nb::cpp_function(&exception_thread_md, nb::is_method(), nb::name("exception_thread_md"));
  // Nothing in the market-data session keeps books worth dumping; the trader writes its JSON.
  ns["log_json"] = nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name("log_json"));
}

}  // namespace vantrel::md
