// The module tables: code texts of the CTP library and the built-in connection settings.
#include "frame/tables.h"

#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "frame/frame.h"

namespace vantrel::frame {
namespace {

// Holds the five dicts that the builders below fill and the accessors hand out. They are shared
// state for the whole process: error_text reads `error`, and the codes set through the environment
// are written into `envs` and `BrokerID_Account`.
struct Tables {
  nb::dict disconnectedreason, HedgeFlag, error, envs, BrokerID_Account;
};

Tables& tables() {
  // Built at the first call, so the interpreter must already be running. A static object's
  // destructor would run at process exit and could drop references after Python has shut down.
  static Tables* t = new Tables();  // never destroyed: it holds Python objects
  return *t;
}

// Host addresses of the built-in groups are deployment data; these stand in for them.
constexpr const char* kEnvHostA = "198.51.100.10";
constexpr const char* kEnvHostB = "198.51.100.20";

// Makes a new dict at each call, so changing one group's code leaves the others alone. The code
// sits under "authcode" here but under "AuthCode" in group(); apply_auth_code_setting relies on
// both spellings.
nb::dict env(const char* host, int td_port, int md_port) {
  nb::dict e;
  e["td"] = "tcp://" + std::string(host) + ":" + std::to_string(td_port);
  e["md"] = "tcp://" + std::string(host) + ":" + std::to_string(md_port);
  e["user_id"] = "";
  e["password"] = "";
  e["broker_id"] = "9999";
  e["authcode"] = "7391846205173928";
  e["appid"] = "simnow_client_test";
  e["user_product_info"] = "";
  return e;
}

// One address per host, in the order given, all on the same port: sixteen hosts with port 42205
// give sixteen entries ending in ":42205".
nb::list front_list(std::initializer_list<const char*> hosts, int port) {
  nb::list l;
  for (const char* h : hosts) l.append("tcp://" + std::string(h) + ":" + std::to_string(port));
  return l;
}

nb::dict group(const char* broker_id, const char* auth_code, nb::list td, nb::list md) {
  nb::dict g;
  g["BrokerID"] = broker_id;
  g["AuthCode"] = auth_code;
  g["TradeFrontAddr"] = td;
  g["MdFrontAddr"] = md;
  return g;
}

// The terminal authentication codes above are defaults: a deployment sets its own through the
// environment variable TARVESK_AUTHCODES, a JSON object from an "envs" or "BrokerID_Account" key to
// its code, so that no code has to live in the source.
void apply_auth_code_setting() {
  nb::object environ = nb::module_::import_("os").attr("environ");
  nb::object text = environ.attr("get")("TARVESK_AUTHCODES");
  // Only an unset variable keeps the built-in codes. One set to empty text still goes to the
  // parser and is refused there.
  if (text.is_none()) return;
  nb::object parsed;
  try {
    parsed = nb::module_::import_("json").attr("loads")(text);
  } catch (nb::python_error&) {
    throw nb::value_error("TARVESK_AUTHCODES is not valid JSON");
  }
  if (!nb::isinstance<nb::dict>(parsed))
    throw nb::value_error("TARVESK_AUTHCODES must be a JSON object of group name to code");
  Tables& t = tables();
  // Entries are applied one by one, so those ahead of a bad entry are already in the tables when
  // the ValueError is raised.
  for (auto [key, code] : nb::borrow<nb::dict>(parsed)) {
    if (!nb::isinstance<nb::str>(code))
      throw nb::value_error("TARVESK_AUTHCODES: every code must be a string");
    bool known = false;
    if (t.envs.contains(key)) {
      // The borrowed handle refers to the dict inside the table, so the assignment changes the
      // table itself. A name found in both tables is set in both.
      nb::borrow<nb::dict>(t.envs[key])["authcode"] = code;
      known = true;
    }
    if (t.BrokerID_Account.contains(key)) {
      nb::borrow<nb::dict>(t.BrokerID_Account[key])["AuthCode"] = code;
      known = true;
    }
    // A misspelt group name stops here instead of silently leaving that group on its default code.
    if (!known)
      throw nb::value_error(
          ("TARVESK_AUTHCODES names an unknown group: " + nb::cast<std::string>(nb::str(key)))
              .c_str());
  }
}

}  // namespace

// The accessors return the live dict, not a copy, so a caller's change shows everywhere. The
// builders put new dicts in place, so a dict fetched before a build is not the one filled.
nb::dict disconnectedreason_table() { return tables().disconnectedreason; }
nb::dict hedgeflag_table() { return tables().HedgeFlag; }
nb::dict error_table() { return tables().error; }
nb::dict envs_table() { return tables().envs; }
nb::dict broker_account_table() { return tables().BrokerID_Account; }

nb::object error_text(nb::handle code) {
  // Returns a borrowed reference, or null both for a missing key and for a failed lookup; only
  // PyErr_Occurred tells these apart. Code -2 gives its own text, while 5 falls through to the
  // default.
  PyObject* text = PyDict_GetItemWithError(tables().error.ptr(), code.ptr());
  if (text) return nb::borrow(text);
  if (PyErr_Occurred()) throw nb::python_error();  // an unhashable code
  return nb::str("未知错误");
}

// Must run before build_broker_table, whose last step looks up group names in `envs`; with that
// table still empty, a setting for "7x24" would be refused as unknown.
void build_code_tables() {
  Tables& t = tables();
  t.disconnectedreason = nb::dict();
  t.disconnectedreason[nb::int_(4097)] = "网络读失败";
  t.disconnectedreason[nb::int_(4098)] = "网络写失败";
  t.disconnectedreason[nb::int_(8193)] = "接收心跳超时";
  t.disconnectedreason[nb::int_(8194)] = "发送心跳失败";
  t.disconnectedreason[nb::int_(8195)] = "收到错误报文";

  t.HedgeFlag = nb::dict();
  t.HedgeFlag["speculation"] = "1";
  t.HedgeFlag["arbitrage"] = "2";
  t.HedgeFlag["hedge"] = "3";

  t.error = nb::dict();
  t.error[nb::int_(0)] = "发送成功";
  t.error[nb::int_(-1)] = "网络连接失败";
  t.error[nb::int_(-2)] = "未处理请求超过许可数";
  t.error[nb::int_(-3)] = "表示每秒发送请求数超过许可数";

  t.envs = nb::dict();
  t.envs["7x24"] = env(kEnvHostA, 10130, 10131);
  t.envs["电信1"] = env(kEnvHostA, 10201, 10211);
  t.envs["电信2"] = env(kEnvHostA, 10202, 10212);
  t.envs["移动"] = env(kEnvHostB, 10203, 10213);
}

void build_broker_table() {
  // The main systems' front hosts, in the order the lists keep them.
  const auto lanchuan = {"203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14",
                         "203.0.113.15", "203.0.113.16", "203.0.113.17", "203.0.113.18",
                         "203.0.113.19", "203.0.113.20", "203.0.113.21", "203.0.113.22",
                         "203.0.113.23", "203.0.113.24", "203.0.113.25", "203.0.113.26"};
  const auto chengyue_td = {"198.51.100.31", "198.51.100.32", "198.51.100.33", "198.51.100.34",
                            "198.51.100.35", "198.51.100.36", "198.51.100.37", "198.51.100.38"};
  // One host fewer than the trading list, so the two lists cannot be paired by index.
  const auto chengyue_md = {"198.51.100.31", "198.51.100.32", "198.51.100.33", "198.51.100.34",
                            "198.51.100.35", "198.51.100.36", "198.51.100.37"};

  nb::dict& b = tables().BrokerID_Account;
  b = nb::dict();
  {
    // A single front is still kept in a list, so every group has the same shape.
    nb::list td, md;
    td.append("tcp://203.0.113.5:33205");
    md.append("tcp://203.0.113.5:33213");
    b["L岚川期货_仿真"] = group("4071", "19840307QWPX5813", td, md);
  }
  // Shares its broker id with the group above, which is why the table is keyed by group name and
  // not by broker id.
  b["L岚川期货_主席"] =
      group("4071", "TY8HWRRM39XCVP6J", front_list(lanchuan, 42205), front_list(lanchuan, 42213));
  b["C澄岳期货_主席"] = group("6238", "RWQEPLX84MVKY27C", front_list(chengyue_td, 41207),
                              front_list(chengyue_md, 41215));
  // Has to come last, once both tables are filled. Its ValueError passes on to whoever called this
  // builder.
  apply_auth_code_setting();
}

}  // namespace vantrel::frame
