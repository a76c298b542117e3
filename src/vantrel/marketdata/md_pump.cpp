// The request pump, owner delivery, and the request/response routines nothing starts.
#include "frame/defaults.h"
#include "frame/owner_channels.h"
#include "md_internal.h"
#include "py/log.h"

namespace vantrel::md {

nb::object call_with_ids(nb::handle method, nb::handle ids) {
  nb::list encoded;
  for (nb::handle id : ids) {
    if (!nb::isinstance<nb::str>(id))
      throw nb::type_error(("合约代码必须是字符串: " + text_of(nb::repr(id))).c_str());
    encoded.append(id.attr(VTK("encode"))("utf-8"));
  }
  return method(encoded, nb::len(encoded));
}

static void add_kind(nb::handle params) {
  params[VTK("reqfunc")] = "ReqQry";
  params[VTK("product")] = "";
}

// Sends one queued request through the gate; no request stays in flight.
static void send_one(nb::handle self, nb::handle item) {
  nb::tuple t = nb::borrow<nb::tuple>(nb::tuple(item));
  if (nb::len(t) != 3)
    throw nb::value_error(
        ("行情请求须为(请求函数, 说明, 参数): " + text_of(nb::repr(item))).c_str());
  nb::object method = t[0], label = t[1], params = t[2];
  add_kind(params);
  nb::object gate = self.attr(VTK("_TimeFrequency"));
  wait_gate(gate, params);
  nb::int_ n = next_request_id(self);
  nb::object rc = call_with_ids(method, params[VTK("InstrumentIDList")]);
  std::string line =
      log::stamped(text_of(label) + ":" + code_text(rc) + ",参数:" + text_of(params) + "\n");
  log(self, line, false);
  if (!rc.equal(nb::int_(0))) {
    echo(line);
    // A refused subscription stays pending: its ids are already marked as subscribed, so nothing
    // else would ask for them again before the next outage. Sent again after a pause.
    // (_resubscribe_pause: seconds before it goes again.)
    if (text_of(method.attr(VTK("__name__"))) == "SubscribeMarketData") {
      sleep_released(trader::seconds_setting(self, "_resubscribe_pause", 1.0));
      self.attr(VTK("_sendReqQryqueue")).attr(VTK("put"))(item);
    }
    return;
  }
  gate.attr(VTK("add_reqtime"))(params);
  self.attr(VTK("_ReqID"))[n] = params;
}

static void whilereq(nb::handle self) {
  serve(self.attr(VTK("_sendReqQryqueue")), [&](nb::handle item) {
    if (!wait_login(self)) return;
    try {
      send_one(self, item);
    } catch (const std::exception& e) {
      // One malformed request must not stop every later subscription.
      log(self,
          log::now_text() + " -行情请求错误:" + e.what() + ",请求:" + text_of(nb::repr(item)));
    }
  });
}

static void req_back(nb::handle self, nb::handle data, nb::handle rtn) {
  nb::object notify = self.attr(VTK("_Notify"));
  const bool push = nb::cast<bool>(nb::bool_(rtn));
  nb::str key(push ? "rtn_queue" : "ans_queue");
  if (!in_set(notify, key)) return;
  nb::object chan = notify[key];
  frame::owner_put(self, {chan, "Notify", key}, data, "ans_queue", true,
                   !push && data.is(Py_True));
}

// The login built here goes out at once on the caller's thread (the pump only carries id
// lists); a subscription is queued for the pump like those of the subscription worker.
static void sendreq(nb::handle self, nb::str name, nb::object kw) {
  kw = defaults::own_if_default(kw, defaults::md().sendreq_kw);
  std::string n = name.c_str();
  if (n == "ReqUserLogin") {
    add_kind(kw);
    nb::object field = login_field(self);
    nb::object gate = self.attr(VTK("_TimeFrequency"));
    wait_gate(gate, kw);
    nb::int_ id = next_request_id(self);
    nb::object rc = self.attr(VTK("CMdApi")).attr(VTK("ReqUserLogin"))(field, id);
    std::string line = log::stamped("请求账户登录:" + code_text(rc) + "\n");
    log(self, line, false);
    if (!rc.equal(nb::int_(0))) {
      echo(line);
      return;
    }
    gate.attr(VTK("add_reqtime"))(kw);
    self.attr(VTK("_ReqID"))[id] = kw;
  } else if (n == "SubscribeMarketData") {
    add_kind(kw);
    if (!in_set(kw, VTK("InstrumentIDList")))
      throw nb::value_error("SubscribeMarketData 需要 InstrumentIDList");
    std::optional<nb::list> ids = id_list(kw[VTK("InstrumentIDList")]);
    if (!ids)
      throw nb::type_error("SubscribeMarketData 的 InstrumentIDList 必须是字符串或字符串列表");
    nb::list list = *ids;
    nb::object subs = self.attr(VTK("_subsymbols"));
    nb::handle reqid;
    nb::object reqid_obj;
    if (in_set(kw, VTK("ReqID"))) reqid_obj = kw[VTK("ReqID")], reqid = reqid_obj;
    queue_batches(self, self.attr(VTK("CMdApi")).attr(VTK("SubscribeMarketData")), "订阅行情", list,
                  reqid, [&](nb::handle batch) {
                    for (nb::handle id : batch) subs.attr(VTK("add"))(id);
                  });
  }
}

static const char* label_of(const std::string& callback) {
  if (callback == "OnRspUserLogin") return "登录行情账户";
  if (callback == "OnRspSubMarketData") return "订阅行情";
  if (callback == "OnRspUnSubMarketData") return "退订行情";
  return nullptr;
}

static void checkrsp(nb::handle self) {
  serve(self.attr(VTK("_sendOnRspqueue")), [&](nb::handle item) {
    nb::object info = item[VTK("pRspInfo")], n = item[VTK("nRequestID")],
               last = item[VTK("bIsLast")];
    std::string callback = text_of(item[VTK("reqfunc")]);
    if (text_of(item[VTK("kw")][VTK("reqfunc")]) == "ReqQry") put_ack(self, n, last, info);
    if (n.is_none() || last.is_none() || info.is_none()) return;
    if (info[VTK("ErrorID")].equal(nb::int_(0))) return;
    const char* label = label_of(callback);
    std::string text = log::stamped((label ? label : callback) +
                                    "失败,错误信息:" + text_of(info[VTK("ErrorMsg")]) + "\n");
    log(self, text);
    if (callback == "OnRspUserLogin") {
      // A refused login stops this session and tells its owner; the host process goes on.
      report_owner(self, text);
      self.attr(VTK("Release"))();
    }
  });
}

static void to_dict(nb::handle self, nb::handle rsp, nb::handle info, nb::handle n, nb::handle last,
                    nb::handle, nb::handle) {
  record_dict(rsp);
  put_ack(self, n, last, record_dict(info));
}

void add_pump_methods(nb::dict ns) {
  def_method(ns, "_whilereq", &whilereq);
  def_method(ns, "ReqBack", &req_back, nb::arg("data").none(), nb::arg("rtn").none());
  def_method(
      ns, "OnRspError", [](nb::handle, nb::handle, nb::handle, nb::handle) {},
      nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
  // A call without kw works on a dict of its own, so no request inherits another's keys.
  def_method(ns, "sendreq", &sendreq, nb::arg("reqfuncname").none(),
             nb::arg("kw") = defaults::md().sendreq_kw,
             "发送请求,reqfunc为请求函数,reqfuncname为请求函数名称");
  def_method(ns, "_checkrsp", &checkrsp, "响应队列,接收所有的响应,并对业务数据做相应计算");
  def_method(ns, "to_dict", &to_dict, nb::arg("rsp").none(), nb::arg("prspinfo").none(),
             nb::arg("nRequestID").none(), nb::arg("bIsLast").none(), nb::arg("reqfunc").none(),
             nb::arg("kw").none() = defaults::md().to_dict_kw,
             "成交、委托单回报nRequestID和bIsLast是None");
}

}  // namespace vantrel::md
