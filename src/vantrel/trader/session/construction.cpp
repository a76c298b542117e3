// TraderApi construction and state, the wrappers of the CTP trader API object and the
// exercise-order builder.
#include <string_view>

#include "frame/arguments.h"
#include "frame/defaults.h"
#include "frame/frame.h"
#include "py/interp.h"
#include "py/polars.h"
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

// Stands in when the caller's AppID is empty or None. The chosen value ends up in _AppID, never
// back in the argument.
const char* const kDefaultAppID = "MVRB_vantrel_1.1";

// Builds a channel with no maxsize or maxlen argument, unlike _TimeFrequency and _RoadOne, which
// are built by hand in construct() because they take the rate table.
nb::object thread_chan(nb::handle wc) { return wc.attr(VTK("ThreadChan"))(); }

}  // namespace

// Builds a WorkThread around a method of self but does not start it; the caller must call start().
// The method is looked up by name on the instance at this moment, so a subclass's override is what
// the thread runs, and the name must already exist on the class.
nb::object worker(nb::handle self, const char* method, nb::handle exception_queue,
                  const char* name_prefix) {
  nb::handle wc = frame::imports().weftchannel;
  nb::dict kwargs;
  kwargs[VTK("target")] = nb::getattr(self, method);
  kwargs[VTK("args")] = nb::list();
  kwargs[VTK("kwargs")] = nb::dict();
  // Tests for a null handle, not for None. The exception worker passes nb::handle() to leave the
  // keyword out, since it is itself the reader of _exception_queue.
  if (exception_queue.is_valid()) kwargs[VTK("exception_queue")] = exception_queue;
  if (name_prefix) kwargs[VTK("name_prefix")] = name_prefix;
  return wc.attr(VTK("WorkThread"))(**kwargs);
}

// Works out the session's two folders, stores them on self and creates them. The two id strings
// differ on purpose: logs go under the BrokerID the caller typed, flows under the one resolved
// from the account table. Both _logfile and flowTrader must be set here, because log_json() and
// the API factory call read them later.
void make_folders(nb::handle self, nb::handle flowfile, const std::string& log_ids,
                  const std::string& flow_ids, nb::handle s) {
  nb::object os = py_import("os");
  set(self, VTK("_s"), s);
  nb::object base = nb::borrow(flowfile);
  // An empty flowfile falls back to libs_dir, and to the current directory when that is empty too.
  // The resolved base, not the caller's empty value, is what _flowfile keeps.
  if (!truthy(base)) {
    const std::string& libs = frame::imports().libs_dir;
    base = libs.empty() ? os.attr(VTK("getcwd"))() : nb::object(nb::str(libs.c_str()));
  }
  set(self, VTK("_flowfile"), base);
  // With base "/data", ids "9999/u1" and s "a" this gives "/data/logs/9999/u1/a", and the next
  // line "/data/flows/9999/u1/FlowTrader/a". An empty s just leaves a trailing slash.
  std::string logfile = text_of(base) + "/logs/" + log_ids + "/" + text_of(s);
  std::string flow = text_of(base) + "/flows/" + flow_ids + "/FlowTrader/" + text_of(s);
  set(self, VTK("_logfile"), nb::str(logfile.c_str()));
  set(self, VTK("flowTrader"), nb::str(flow.c_str()));
  // Shown normalised: a back-test's empty ids leave "//" runs in the folder's name.
  py_print()("日志记录路径:" + text_of(os.attr("path").attr("normpath")(logfile)) + "\n");
  // exist_ok lets a later run with the same ids reuse its folders. Both must exist before
  // construct() hands the flow path to the API, which keeps its own files there.
  os.attr(VTK("makedirs"))(logfile, nb::arg("exist_ok") = true);
  os.attr(VTK("makedirs"))(flow, nb::arg("exist_ok") = true);
  py::tell_fallbacks_to(self);
}

namespace {

// Runs in numbered steps whose order matters. All state is set before _Init, because from then on
// the API may call back on its own thread, and the workers start only after the channels they read
// exist. An exception in steps 1 to 6 leaves the constructor before any connection is started or
// any worker is created.
void construct(nb::handle self, nb::object BrokerID, nb::object UserID, nb::object Password,
               nb::object AppID, nb::object AuthCode, nb::object TradeFrontAddr,
               nb::object PrivateTopic, nb::object PublicTopic, nb::object FTDmaxsize,
               nb::object Reqqueue, nb::object Orderqueue, nb::object Notify,
               nb::object MarketDataqueue, nb::object Subscribequeue, nb::object quote_queue,
               nb::object VTexception_queue, nb::object s, nb::object flowfile,
               nb::object ProductionMode) {
  nb::handle td = tdapi();
  nb::object vm = vantrel_module();

  // The checks come before the base __init__ and before any attribute, folder or thread exists, so
  // an argument refused here leaves no half-built session behind.
  frame::check_session_arguments({"TraderApi", BrokerID, UserID, Password, AppID, AuthCode,
                                  "TradeFrontAddr", TradeFrontAddr, s, flowfile});
  // A channel without the method the session calls on it would end a worker at its first use
  // (the session stopping itself) or leave it deaf; a bad rate table ends the first request.
  frame::check_channel("TraderApi", "Reqqueue", Reqqueue, "get");
  frame::check_channel("TraderApi", "Orderqueue", Orderqueue, "get");
  frame::check_channel("TraderApi", "Subscribequeue", Subscribequeue, "put");
  // The quote worker reads quote_queue, and an instrument's quote answer is put on it too.
  frame::check_channel("TraderApi", "quote_queue", quote_queue, "get");
  frame::check_channel("TraderApi", "quote_queue", quote_queue, "put");
  frame::check_channel("TraderApi", "VTexception_queue", VTexception_queue, "put");
  frame::check_notify("TraderApi", Notify);
  frame::check_channel_list("TraderApi", "MarketDataqueue", MarketDataqueue);
  frame::check_rate_table("TraderApi", FTDmaxsize, {"ReqQry", "OrderInsert", "OrderAction"});
  frame::note_session_run();

  // 1. Base.
  td.attr(VTK("CThostFtdcTraderSpi")).attr(VTK("__init__"))(self);

  // 2. Credentials.
  nb::dict accounts = frame::broker_account_table();
  // BrokerID may be a key of the account table, in which case the entry's own BrokerID is used
  // towards the trading system, while brokerID keeps what the caller passed. The fallbacks for
  // AuthCode and the front address also read that entry, so a caller whose BrokerID is not in the
  // table has to pass both.
  nb::object broker =
      has_key(accounts, BrokerID) ? item(item(accounts, BrokerID), VTK("BrokerID")) : BrokerID;
  set(self, VTK("_BrokerID"), broker);
  set(self, VTK("_UserID"), UserID);
  set(self, VTK("_Password"), Password);
  set(self, VTK("_AppID"), truthy(AppID) ? AppID : nb::str(kDefaultAppID));
  set(self, VTK("_AuthCode"),
      truthy(AuthCode) ? AuthCode : item(item(accounts, BrokerID), VTK("AuthCode")));
  set(self, VTK("tradeFrontAddr"), TradeFrontAddr);
  set(self, VTK("brokerID"), BrokerID);

  // 3. Front selection.
  nb::object candidates;
  // Only a Python list counts as several addresses. Any other truthy value, a tuple included, is
  // wrapped as a single candidate.
  if (truthy(TradeFrontAddr)) {
    if (PyList_Check(TradeFrontAddr.ptr())) {
      candidates = TradeFrontAddr;
    } else {
      nb::list one;
      one.append(TradeFrontAddr);
      candidates = one;
    }
  } else {
    candidates = item(item(accounts, BrokerID), VTK("TradeFrontAddr"));
  }
  nb::object pairs;
  // A RuntimeError is printed with the time before it goes on to the caller; other Python errors
  // pass through without the line. Either way construction ends here, before an API object exists.
  try {
    pairs = vm.attr(VTK("select_fastest_front"))(candidates);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_RuntimeError))
      py_print()(log::now_text_seconds() + " -交易地址连接失败:", e.value());
    throw;
  }
  // Each pair is (address, latency). For [(a, 1.8), (b, 4.2)] fronts becomes [a, b], in the order
  // returned, and lat becomes 1.8, which on_front_connected() logs as "1.800". At least one pair
  // is needed, since pairs[0] is read below.
  nb::list fronts;
  for (nb::handle pair : pairs) fronts.append(pair[0]);
  set(self, VTK("_TradeFrontAddr"), fronts);
  set(self, VTK("lat"), pairs[0][1]);

  // 4. State.
  nb::handle wc = frame::imports().weftchannel;
  set(self, VTK("_native"), make_native());
  set(self, VTK("_PrivateTopic"), PrivateTopic);
  set(self, VTK("_PublicTopic"), PublicTopic);
  set(self, VTK("_nRequestID"), nb::int_(0));
  set(self, VTK("_nRequestID_req"),
      py_import("collections").attr(VTK("deque"))(nb::arg("maxlen") = 1));
  set(self, VTK("_FrontID"), nb::str("vantrel"));
  set(self, VTK("_SessionID"), nb::str("vantrel"));
  set(self, VTK("_OrderRef"), nb::int_(0));
  set(self, VTK("_OrderActionRef"), nb::int_(0));
  set(self, VTK("_ComTradeID"), nb::int_(0));
  set(self, VTK("order_ComTradeID"), nb::dict());

  set(self, VTK("_Reqqueue"), Reqqueue);
  set(self, VTK("_Orderqueue"), Orderqueue);
  set(self, VTK("_Notify"), Notify);
  set(self, VTK("_Subscribequeue"), Subscribequeue);
  set(self, VTK("_quote_queue"), quote_queue);
  set(self, VTK("_MarketDataqueue"), MarketDataqueue);
  set(self, VTK("_VTexception_queue"), VTexception_queue);
  // Each session gets a rate table of its own unless the caller handed one in.
  nb::object table = defaults::own_if_default(FTDmaxsize, defaults::trader()._FTDmaxsize);
  set(self, VTK("_FTDmaxsize"), table);

  // A one-slot gate for the connection watchdog. It is filled at once, so the put in init_notify()
  // blocks until on_front_connected() clears the slot. A connection after 2 s lets that put
  // through; with none, it fails after the time-out (30 s by default) and a report goes to
  // _exception_queue.
  nb::object gate = wc.attr(VTK("ThreadChan"))(nb::arg("maxsize") = 1, nb::arg("maxlen") = table);
  set(self, VTK("_TimeFrequency"), gate);
  // Must happen before _Init and before the init_queue worker starts: with the slot empty, the
  // watchdog's put would succeed at once and guard nothing.
  gate.attr(VTK("put"))(1);
  set(self, VTK("_RoadOne"), wc.attr(VTK("ThreadChan"))(nb::arg("maxlen") = table));
  // These exist before _Init so that a callback arriving early has somewhere to put its data; what
  // is queued before the workers start waits in the channel.
  for (const char* name : {"_sendReqQryqueue", "_sendReqQryqueue_order", "_sendOnRspqueue",
                           "_OnRtnOrderqueue", "_OnRtnTradequeue", "_BackSuccFail", "_ReturnData",
                           "_ReturnData_order", "_save_data_queue", "_exception_queue"})
    nb::setattr(self, name, thread_chan(wc));

  set(self, VTK("_Quote"), nb::dict());
  set(self, VTK("_UnsubQuote"), nb::steal(PySet_New(nullptr)));
  set(self, VTK("_Position"), nb::dict());
  set(self, VTK("_DepthMarketData"), nb::dict());
  // Each book is a dict, each mirror ("...Data") an empty DataFrame; set in this order.
  for (const char* name :
       {"_ProductPropertyDict", "_ProductPropertyData", "_CombInstrumentIDs", "_AccountDict",
        "_AccountData", "_PositionDict", "_PositionData", "_PositionDetailDict",
        "_PositionDetailData", "_PositionCombineDetailDict", "_PositionCombineDetailData",
        "_OrderDict", "_OrderData", "_TradeDict", "_TradeData", "_order_trade"}) {
    // The name alone decides the type: "_PositionData" gets an empty frame, "_PositionDict" a
    // dict, and so do "_CombInstrumentIDs" and "_order_trade". A new book whose name ends in
    // "Data" would become a frame.
    bool mirror = std::string_view(name).ends_with("Data");
    nb::setattr(self, name, mirror ? pl::empty_frame() : nb::object(nb::dict()));
  }
  set(self, VTK("_MiDdict"), nb::dict());
  set(self, VTK("_ReqID"), nb::dict());

  set(self, VTK("_is_login"), nb::bool_(false));
  set(self, VTK("Disconnected"), nb::bool_(false));
  set(self, VTK("progresss"), nb::bool_(false));
  set(self, VTK("data_lock"), py_import("threading").attr(VTK("RLock"))());
  set(self, VTK("threads"), nb::list());

  // 5. Folders.
  make_folders(self, flowfile, text_of(BrokerID) + "/" + text_of(UserID),
               text_of(broker) + "/" + text_of(UserID), s);
  // Copies into a std::string while the temporary Python str is still alive; keeping the bare
  // c_str() would leave a dangling pointer.
  auto text = [](nb::handle o) { return std::string(nb::str(o).c_str()); };
  std::string flow = text(attr(self, VTK("flowTrader")));

  // 6. API object.
  set(self, VTK("blsProductionMode"), ProductionMode);
  nb::object factory = td.attr(VTK("CThostFtdcTraderApi")).attr(VTK("CreateFtdcTraderApi"));
  // Compares by identity, so only the real True and False are passed on. None, or an integer 1,
  // takes the one-argument call and leaves the mode to the API's own default.
  nb::object api = (ProductionMode.is(Py_True) || ProductionMode.is(Py_False))
                       ? factory(flow, ProductionMode)
                       : factory(flow);
  set(self, VTK("CTradeApi"), api);
  py_print()("交易API版本:" + text(api.attr(VTK("GetApiVersion"))()) + "\n");

  // 7. Registration.
  nb::getattr(self, VTK("_RegisterFront"))();
  // The callback object has to be registered before _Init, or the first connection would have no
  // receiver. The five calls go through attributes of self, so a subclass can replace any of them.
  nb::getattr(self, VTK("_RegisterSpi"))();
  nb::getattr(self, VTK("_SubscribePrivateTopic"))();
  nb::getattr(self, VTK("_SubscribePublicTopic"))();
  // OnFrontConnected may run on the API's thread from here on, even before the workers below are
  // started. It uses lat, _TimeFrequency, data_lock, the books and _nRequestID, all set above.
  nb::getattr(self, VTK("_Init"))();

  // 8. Workers.
  register_for_exit(self);
  native(self).lines_by_worker = true;
  nb::object exq = attr(self, VTK("_exception_queue"));
  nb::list threads = nb::borrow<nb::list>(attr(self, VTK("threads")));
  // The attribute names given to the workers below matter: stop_with_report() and
  // stop_sessions_at_exit() find each thread by its attribute, not through the threads list. A new
  // worker needs an entry in their tables as well.
  nb::object w1 = worker(self, "_whilereq", exq, "TD_whilereq");
  nb::object w3 = worker(self, "_whilereq_order", exq, "TD_whilereq_order");
  nb::object w2 = worker(self, "_checkrsp", exq, nullptr);
  nb::object w4 = worker(self, "_checkOnRtnOrder", exq, nullptr);
  nb::object w5 = worker(self, "_checkOnRtnTrade", exq, nullptr);
  set(self, VTK("sendreqqry"), w1);
  set(self, VTK("sendreqqry_order"), w3);
  set(self, VTK("sendrsp"), w2);
  set(self, VTK("sendOnRtnOrder"), w4);
  set(self, VTK("sendOnRtnTrade"), w5);
  threads.append(w1);
  threads.append(w2);
  threads.append(w4);
  threads.append(w5);
  for (nb::object* w : {&w1, &w2, &w3, &w4, &w5}) w->attr("start")();

  // Stores the worker on self before starting it, so the shutdown can find it as soon as it runs.
  // The listed flag only decides whether it also joins the threads list.
  auto start = [&](const char* attr_name, const char* method, nb::handle q, bool listed) {
    nb::object w = worker(self, method, q, nullptr);
    nb::setattr(self, attr_name, w);
    if (listed) threads.append(w);
    w.attr(VTK("start"))();
  };
  // Without a quote_queue the newquote attribute is not set here at all. The shutdown copes, since
  // alive() treats a missing attribute and None alike as a thread that is not running.
  if (!quote_queue.is_none()) start("newquote", "_NewQuote", exq, true);
  // The connection watchdog. It has no stop sentinel of its own; a live shutdown releases it by
  // clearing _TimeFrequency.
  start("init_queue", "init_notify", exq, false);
  // A command worker has nothing to read without its channel, so it is not run at all.
  if (!Reqqueue.is_none())
    start("reqoperation", "_ReqOperation", exq, true);
  else
    set(self, VTK("reqoperation"), nb::none());
  if (!Orderqueue.is_none())
    start("orderoperation", "_OrderOperation", exq, true);
  else
    set(self, VTK("orderoperation"), nb::none());
  // Needs no None check, because _save_data_queue is made by the session itself and not passed in.
  start("savedata", "_save_data", exq, true);
  // Last: the API is already running, and a refused authentication may stop the session at once;
  // the shutdown must then find every worker started, or one would outlive it. A report put before
  // this waits on the channel.
  start("exception", "exception_thread_td", nb::handle(), false);
}

// Reads the attribute on each call, so it works only once step 6 has set CTradeApi.
nb::object api(nb::handle self) { return attr(self, VTK("CTradeApi")); }

}  // namespace

void add_construction(nb::dict ns) {
  // The defaults below are evaluated once, when the method is defined, so sessions that omit
  // _FTDmaxsize receive the same object. That is why construct() passes it through
  // own_if_default().
  const defaults::TraderDefaults& dflt = defaults::trader();
  def_method(
      ns, "__init__",
      [](nb::handle self, nb::object BrokerID, nb::object UserID, nb::object Password,
         nb::object AppID, nb::object AuthCode, nb::object TradeFrontAddr, nb::object /*backtest*/,
         nb::object PrivateTopic, nb::object PublicTopic, nb::object FTDmaxsize,
         nb::object Reqqueue, nb::object Orderqueue, nb::object Notify, nb::object /*OnRspqueue*/,
         nb::object MarketDataqueue, nb::object /*Msgqueue*/, nb::object Subscribequeue,
         nb::object quote_queue, nb::object VTexception_queue, nb::object s, nb::object flowfile,
         nb::object ProductionMode, nb::kwargs kwargs) {
        // Runs before construct(), so the warning comes even when construction then fails. The
        // names repeat the nb::arg list below; keep the two in step when an argument is added or
        // renamed.
        frame::warn_unread("TraderApi", kwargs,
                           {"BrokerID", "UserID", "Password", "AppID", "AuthCode",
                            "TradeFrontAddr", "backtest", "PrivateTopic", "PublicTopic",
                            "_FTDmaxsize", "Reqqueue", "Orderqueue", "Notify", "OnRspqueue",
                            "MarketDataqueue", "Msgqueue", "Subscribequeue", "quote_queue",
                            "VTexception_queue", "s", "flowfile", "ProductionMode"},
                           Notify);
        construct(self, BrokerID, UserID, Password, AppID, AuthCode, TradeFrontAddr, PrivateTopic,
                  PublicTopic, FTDmaxsize, Reqqueue, Orderqueue, Notify, MarketDataqueue,
                  Subscribequeue, quote_queue, VTexception_queue, s, flowfile, ProductionMode);
      },
      nb::arg("BrokerID"), nb::arg("UserID"), nb::arg("Password"), nb::arg("AppID") = "",
      nb::arg("AuthCode") = "", nb::arg("TradeFrontAddr") = "", nb::arg("backtest") = nb::none(),
      nb::arg("PrivateTopic") = dflt.PrivateTopic, nb::arg("PublicTopic") = dflt.PublicTopic,
      nb::arg("_FTDmaxsize") = dflt._FTDmaxsize, nb::arg("Reqqueue") = nb::none(),
      nb::arg("Orderqueue") = nb::none(), nb::arg("Notify") = dflt.Notify,
      nb::arg("OnRspqueue") = nb::none(), nb::arg("MarketDataqueue") = dflt.MarketDataqueue,
      nb::arg("Msgqueue") = nb::none(), nb::arg("Subscribequeue") = nb::none(),
      nb::arg("quote_queue") = nb::none(), nb::arg("VTexception_queue") = nb::none(),
      nb::arg("s") = "", nb::arg("flowfile") = "", nb::arg("ProductionMode") = true,
      nb::arg("kwargs"));

  def_method(
      ns, "_RegisterFront",
      [](nb::handle self) {
        nb::object a = api(self);
        // _TradeFrontAddr is a list by now, even when the caller gave a single address, so each
        // element is one whole address.
        for (nb::handle addr : attr(self, VTK("_TradeFrontAddr")))
          a.attr(VTK("RegisterFront"))(addr);
      },
      "设置交易系统的网络通讯地址。注册多个前置时,"
      "连接断开后由库在已注册的地址中选用最先完成TCP连接的一个。");
  // self can be registered because construct() has already run the CThostFtdcTraderSpi base
  // __init__ on it.
  def_method(
      ns, "_RegisterSpi", [](nb::handle self) { api(self).attr(VTK("RegisterSpi"))(self); },
      "注册回调接口类。");
  def_method(
      ns, "_SubscribePrivateTopic",
      [](nb::handle self) {
        // The topic chooses how the stream resumes and has to be set before Init; the stored value
        // is passed on unchanged.
        api(self).attr(VTK("SubscribePrivateTopic"))(attr(self, VTK("_PrivateTopic")));
      },
      "订阅私有流(报单回报等私有数据)。库默认从上次断开处续传,也可重传全部或只收登录后的数据;"
      "本会话默认THOST_TERT_QUICK。");
  def_method(
      ns, "_SubscribePublicTopic",
      [](nb::handle self) {
        api(self).attr(VTK("SubscribePublicTopic"))(attr(self, VTK("_PublicTopic")));
      },
      "订阅公共流(合约交易状态等公共数据),模式同私有流,默认THOST_TERT_QUICK。");
  def_method(
      ns, "_Init", [](nb::handle self) { api(self).attr(VTK("Init"))(); },
      "使客户端开始与交易系统建立连接,连接成功后可以登录。非线程安全,多线程调用须串行,"
      "且须在连接成功后再登录。");
  // Blocks until the API's thread ends, but returns at once when Release has been called. The
  // shutdown calls Release first, so its own _Join does not wait.
  def_method(
      ns, "_Join",
      [](nb::handle self) {
        // After Release the API's thread has ended with it; the released object is left alone.
        if (native(self).released.load()) return;
        api(self).attr(VTK("Join"))();
      },
      "等待接口线程结束运行。");
  def_method(ns, "_GetTradingDay",
             [](nb::handle self) { return api(self).attr(VTK("GetTradingDay"))(); });
  def_method(ns, "_GetFrontInfo", [](nb::handle self) -> nb::object {
    nb::object a = api(self);
    // An API build that lacks the call gives None, so callers must be ready for either None or a
    // field.
    if (!nb::hasattr(a, VTK("GetFrontInfo"))) return nb::none();
    nb::object field = tdapi().attr(VTK("CThostFtdcFrontInfoField"))();
    // The field is an output argument: the API fills it in place and the call's own result is not
    // used.
    a.attr(VTK("GetFrontInfo"))(field);
    return field;
  });
  def_method(ns, "Release", [](nb::handle self) {
    // A second Release (query sender, then the shutdown) would touch a released object.
    if (native(self).released.exchange(true)) return;
    // The flag is already up when this call begins, so a _Join started meanwhile on another thread
    // returns without touching the object. CTradeApi itself is not cleared.
    api(self).attr(VTK("Release"))();
  });

  def_method(
      ns, "ReqExecOrderInsert",
      [](nb::handle self) {
        nb::handle td = tdapi();
        nb::object f = td.attr(VTK("CThostFtdcInputExecOrderField"))();
        f.attr(VTK("BrokerID")) = attr(self, VTK("_BrokerID"));
        f.attr(VTK("InvestorID")) = attr(self, VTK("_UserID"));
        f.attr(VTK("ExecOrderRef")) = "";
        f.attr(VTK("OffsetFlag")) = td.attr(VTK("THOST_FTDC_OF_Close"));
        f.attr(VTK("HedgeFlag")) = td.attr(VTK("THOST_FTDC_HF_Speculation"));
        f.attr(VTK("ActionType")) = td.attr(VTK("THOST_FTDC_ACTP_Exec"));
        f.attr(VTK("PosiDirection")) = td.attr(VTK("THOST_FTDC_PD_Long"));
        f.attr(VTK("ReservePositionFlag")) = td.attr(VTK("THOST_FTDC_EOPF_UnReserve"));
        f.attr(VTK("CloseFlag")) = td.attr(VTK("THOST_FTDC_EOCF_AutoClose"));
      },
      "行权");
}

}  // namespace vantrel::trader::session
