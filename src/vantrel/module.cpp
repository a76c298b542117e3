// The import of tarvesk.libs.vantrel: path set-up, imports, binding choice, banner, tables,
// functions and classes, in this order, once per process.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>

#include "frame/defaults.h"
#include "frame/frame.h"
#include "frame/parts.h"
#include "frame/tables.h"
#include "py/interp.h"
#include "py/names.h"
#include "sessions.h"

namespace nb = nanobind;

namespace vantrel::frame {

std::string default_log_folder() { return imports().libs_dir + "/logs"; }

namespace {

constexpr const char* kModuleName = "tarvesk.libs.vantrel";

constexpr const char* kBanner =
    "**************************************************\n"
    "免责声明：\n"
    "    本程序不构成投资咨询建议，所有示例仅供学习。\n"
    "    "
    "本程序不保证运行的稳定性和正确性，使用本程序则表示您同意对产生的一切结果自负，否则禁止使用本程"
    "序。\n"
    "    不得使用本程序从事违反法律法规的活动，由此产生的一切结果自负。\n"
    "**************************************************\n";

constexpr const char* kTraderDoc =
    "\n"
    "    客户端与服务端连接断开后,交易接口会自动尝试重新连接。\n"
    "    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。\n"
    "    因此,在 CThostFtdcTraderSpi "
    "派生类的回调函数中,通常应迅速返回,可以利用将数据放入缓冲区或通过Windows的消息机制来实现\n"
    "    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n"
    "    ";

// The fixed waits a session reads (seconds), put on its class so they can be read and set there.
struct Setting {
  const char* name;
  double seconds;
};
constexpr Setting kTraderSettings[] = {
    {"_ack_timeout", 120.0},    {"_connect_timeout", 30.0}, {"_login_poll", 1.0},
    {"_account_requery", 10.0}, {"_order_timeout", 30.0},   {"_rate_answer_timeout", 30.0},
    {"_shutdown_timeout", 15.0}, {"_owner_put_timeout", 1.0}, {"_login_query_retry", 10.0}};
constexpr Setting kMdSettings[] = {{"_owner_put_timeout", 1.0}};
constexpr Setting kBackTestSettings[] = {
    {"_backtest_stall_timeout", 300.0}, {"_backtest_query_wait", 1.0}, {"_shutdown_timeout", 15.0}};

template <size_t N>
void add_settings(nb::handle cls, const Setting (&settings)[N]) {
  for (const Setting& st : settings) nb::setattr(cls, st.name, nb::float_(st.seconds));
}

constexpr const char* kMdDoc =
    "CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据";

nb::object import_module(const char* name) { return nb::module_::import_(name); }

// `from package import name`: an attribute of the package, else its submodule.
nb::object from_import(const char* package, const char* name) {
  nb::object fromlist = nb::make_tuple(name);
  nb::object pkg =
      nb::steal(PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.ptr(), 0));
  if (!pkg.is_valid()) throw nb::python_error();
  PyObject* value = PyObject_GetAttrString(pkg.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  // As the import statement does: a submodule already in sys.modules counts.
  std::string full = std::string(package) + "." + name;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* sub = PyDict_GetItemString(modules, full.c_str());
  if (sub && sub != Py_None) return nb::borrow(sub);
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
  throw nb::python_error();
}

void bind_from(nb::module_& m, const char* package, std::initializer_list<const char*> names) {
  for (const char* n : names) m.attr(n) = from_import(package, n);
}

std::string dirname(nb::handle os_path, const std::string& p) {
  return nb::cast<std::string>(os_path.attr("dirname")(p));
}

// Step 2: the folder that holds the product package goes to the front of sys.path unless that
// exact text is there already.
void bootstrap_path(nb::module_& m) {
  Imports& im = imports();
  nb::object os_path = import_module("os.path");
  nb::object file = nb::getattr(m, VTK("__file__"), nb::none());
  if (file.is_none()) throw nb::import_error("tarvesk.libs.vantrel: the module file is unknown");
  im.current_path = nb::cast<std::string>(os_path.attr("abspath")(file));
  im.libs_dir = dirname(os_path, im.current_path);
  im.tarvesk_dir = dirname(os_path, im.libs_dir);
  im.parent_dir = dirname(os_path, im.tarvesk_dir);
  m.attr("current_path") = im.current_path;
  m.attr("libs_dir") = im.libs_dir;
  m.attr("tarvesk_dir") = im.tarvesk_dir;
  m.attr("parent_dir") = im.parent_dir;

  nb::list path = nb::cast<nb::list>(import_module("sys").attr("path"));
  nb::str parent(im.parent_dir.c_str());
  bool present = false;
  for (nb::handle entry : path)
    if (nb::isinstance<nb::str>(entry) && nb::str(entry).equal(parent)) present = true;
  if (!present) path.insert(0, parent);
}

// Step 3: host modules and companions, each bound on the module.
void import_modules(nb::module_& m) {
  Imports& im = imports();
  bind_from(m, "typing", {"Dict", "List", "Optional", "Tuple", "Any", "Union"});
  m.attr("tm") = import_module("time");
  m.attr("socket") = import_module("socket");
  m.attr("threading") = import_module("threading");
  m.attr("queue") = import_module("queue");
  im.asyncio = import_module("asyncio");
  m.attr("asyncio") = im.asyncio;
  bind_from(m, "concurrent.futures", {"ThreadPoolExecutor", "Future"});
  im.ThreadPoolExecutor = m.attr("ThreadPoolExecutor");
  im.json = import_module("json");
  m.attr("json") = im.json;
  im.inspect = import_module("inspect");
  m.attr("inspect") = im.inspect;
  m.attr("itertools") = import_module("itertools");
  bind_from(m, "collections", {"Counter", "deque"});
  im.copy = import_module("copy");
  m.attr("copy") = im.copy;
  im.traceback = import_module("traceback");
  m.attr("traceback") = im.traceback;
  im.polars = import_module("polars");
  m.attr("polars") = im.polars;
  m.attr("Decimal") = from_import("decimal", "Decimal");
  // Inside the module `time` is the time-of-day class; the time module is `tm`.
  bind_from(m, "datetime", {"datetime", "time", "date", "timedelta"});
  im.partial = from_import("functools", "partial");
  m.attr("partial") = im.partial;
  im.weftchannel = from_import("tarvesk", "weftchannel");
  m.attr("weftchannel") = im.weftchannel;
  bind_from(m, "tarvesk.weftstruct",
            {"Quote", "Account", "Position", "Order", "Trade", "InstrumentProperty"});
  im.Quote = m.attr("Quote");
  im.Account = m.attr("Account");
  im.Position = m.attr("Position");
  im.Order = m.attr("Order");
  im.Trade = m.attr("Trade");
  im.InstrumentProperty = m.attr("InstrumentProperty");
  im.BackTest = from_import("tarvesk.backtest", "BackTest");
  m.attr("BackTest") = im.BackTest;
}

// Step 4: the project's binding, or openctp_ctp's when either of its modules fails to import.
void choose_binding(nb::module_& m) {
  Imports& im = imports();
  try {
    nb::object td = from_import("tarvesk.libs", "thosttraderapi");
    nb::object md = from_import("tarvesk.libs", "thostmduserapi");
    im.tdapi = td;
    im.mdapi = md;
  } catch (nb::python_error&) {
    // Any failure counts (missing module, library that does not load, error while initialising).
    im.tdapi = from_import("openctp_ctp", "tdapi");
    im.mdapi = from_import("openctp_ctp", "mdapi");
  }
  m.attr("tdapi") = im.tdapi;
  m.attr("mdapi") = im.mdapi;
}

nb::object make_session_class(const char* name, nb::handle base, const char* doc,
                              void (*add_methods)(nb::dict)) {
  nb::dict ns;
  ns[VTK("__module__")] = kModuleName;
  ns[VTK("__qualname__")] = name;
  ns[VTK("__doc__")] = doc;
  add_methods(ns);
  nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
  return type_type(name, nb::make_tuple(base), ns);
}

void run_import_steps(nb::module_& m) {
  m.attr("sys") = import_module("sys");
  m.attr("os") = import_module("os");
  m.attr("Path") = from_import("pathlib", "Path");
  bootstrap_path(m);
  import_modules(m);
  choose_binding(m);
  import_module("builtins").attr("print")(kBanner);

  build_code_tables();
  m.attr("disconnectedreason") = disconnectedreason_table();
  m.attr("HedgeFlag") = hedgeflag_table();
  m.attr("error") = error_table();
  m.attr("envs") = envs_table();
  bind_front_selection(m);
  build_broker_table();
  m.attr("BrokerID_Account") = broker_account_table();
  bind_daily_log(m);
  m.attr("AsyncTaskRunner") = make_async_task_runner_class();

  Imports& im = imports();
  nb::object trader_spi = im.tdapi.attr(VTK("CThostFtdcTraderSpi"));
  nb::object md_spi = im.mdapi.attr(VTK("CThostFtdcMdSpi"));
  defaults::make_all(im.tdapi);
  im.TraderApi = make_session_class("TraderApi", trader_spi, kTraderDoc, &add_trader_methods);
  add_settings(im.TraderApi, kTraderSettings);
  im.TraderApi_own = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                   im.TraderApi.attr("__dict__").ptr()));
  if (!im.TraderApi_own.is_valid()) throw nb::python_error();
  m.attr("TraderApi") = im.TraderApi;
  m.attr("MdApi") = make_session_class("MdApi", md_spi, kMdDoc, &add_md_methods);
  add_settings(m.attr("MdApi"), kMdSettings);
  m.attr("TraderBackTestApi") =
      make_session_class("TraderBackTestApi", trader_spi, kTraderDoc, &add_trader_backtest_methods);
  add_settings(m.attr("TraderBackTestApi"), kBackTestSettings);
  m.attr("MdBackTestApi") =
      make_session_class("MdBackTestApi", md_spi, kMdDoc, &add_md_backtest_methods);
}

}  // namespace
}  // namespace vantrel::frame

// The steps run once per process. A module object made again later (importlib.reload, or an import
// after the entry was removed from sys.modules) gets the attributes of the first one instead.
static PyObject* vantrel_first_dict = nullptr;

static void vantrel_copy_first(nb::module_& mod) {
  nb::dict target = nb::borrow<nb::dict>(PyModule_GetDict(mod.ptr()));
  for (auto [key, value] : nb::borrow<nb::dict>(vantrel_first_dict)) {
    std::string name = nb::cast<std::string>(key);
    bool own = name == "__name__" || name == "__spec__" || name == "__loader__" ||
               name == "__file__" || name == "__package__" || name == "__builtins__";
    if (!own) target[key] = value;
  }
}

static void vantrel_init(nb::module_ mod) {
  if (vantrel_first_dict) {
    vantrel_copy_first(mod);
    return;
  }
  mod.doc() = "tarvesk system module: trading and back-test sessions over CTP";
  vantrel::py::read_fast_path_switch();
  vantrel::frame::run_import_steps(mod);
  // Whether the fast paths and caches are on (see py/interp.h), for tests and bug reports.
  mod.attr("_fast_paths") = vantrel::py::fast_paths();
  if (!vantrel::py::fast_paths())
    vantrel::py::fallback_once("fast paths and caches are off (TARVESK_NO_FAST_PATHS)");
  vantrel_first_dict = PyModule_GetDict(mod.ptr());
  Py_INCREF(vantrel_first_dict);
  // Dropped at exit, so the interpreter's teardown frees the module's functions and classes.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([]() { Py_CLEAR(vantrel_first_dict); }));
}

// A failed import step (for instance the ModuleNotFoundError of a missing binding) is raised by
// nanobind as an ImportError caused by the step's own error.
NB_MODULE(vantrel, m) { vantrel_init(m); }
