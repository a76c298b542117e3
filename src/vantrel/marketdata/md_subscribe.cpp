// Subscription management: the worker over the subscription channel, the owner's direct
// subscribe/unsubscribe, and the API's answers to both.
//
// `_subsymbols` holds every id the session asked the front for and has not unsubscribed, so an
// id that has not ticked yet is still subscribed again after a reconnect and can be unsubscribed.
#include <optional>

#include "md_internal.h"
#include "py/log.h"
#include "py/records.h"

namespace vantrel::md {

// The ids of a message as a new list: one text, or a list or tuple of texts. Anything else is no
// id list (nullopt); the caller's message is never changed.
std::optional<nb::list> id_list(nb::handle ids) {
  nb::list out;
  if (PyUnicode_Check(ids.ptr())) {
    out.append(ids);
    return out;
  }
  if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr())) return std::nullopt;
  for (nb::handle id : ids) {
    if (!PyUnicode_Check(id.ptr())) return std::nullopt;
    out.append(id);
  }
  return out;
}

static bool is_mapping(nb::handle msg) {
  static nb::handle mapping =
      nb::object(nb::module_::import_("collections.abc").attr(VTK("Mapping"))).release();
  if (PyDict_Check(msg.ptr())) return true;
  int r = PyObject_IsInstance(msg.ptr(), mapping.ptr());
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// A message that cannot be served is logged and dropped; the worker goes on with the next one.
static void refuse(nb::handle self, nb::handle msg, const char* why) {
  log(self, log::stamped(std::string("订阅消息错误,") + why + ",消息:" + text_of(nb::repr(msg))));
}

static void handle_message(nb::handle self, nb::handle msg) {
  // A message nested deeper than the session can copy is not shown either: its repr would fail.
  if (!rec::nested_within(msg))
    return log(self, log::stamped("订阅消息错误,消息嵌套超过" + std::to_string(rec::kMaxNesting) +
                                  "层,未处理"));
  if (!is_mapping(msg)) return refuse(self, msg, "消息必须是dict");
  nb::object quote = self.attr(VTK("_Quote"));
  nb::object unsub = self.attr(VTK("_UnsubQuote"));
  nb::object subs = self.attr(VTK("_subsymbols"));
  nb::object api = self.attr(VTK("CMdApi"));
  nb::handle reqid;
  nb::object reqid_obj;
  if (in_set(msg, VTK("ReqID"))) reqid_obj = msg[VTK("ReqID")], reqid = reqid_obj;

  const bool sub = in_set(msg, VTK("Subscribe"));
  if (!sub && !in_set(msg, VTK("UnSubscribe"))) return;
  std::optional<nb::list> ids = id_list(msg[sub ? VTK("Subscribe") : VTK("UnSubscribe")]);
  if (!ids) return refuse(self, msg, "合约代码必须是字符串或字符串列表");
  if (sub) {
    nb::list work;
    for (nb::handle id : *ids) {
      // An id left both cached and unsubscribed (a tick raced its unsubscription) counts as
      // not cached, so subscribing it again lifts the mute.
      if (!in_set(quote, id) || in_set(unsub, id)) work.append(id);
    }
    queue_batches(self, api.attr(VTK("SubscribeMarketData")), "订阅行情", work, reqid,
                  [&](nb::handle batch) {
                    for (nb::handle id : batch) {
                      if (sets_discard(unsub, id) && in_set(quote, id))
                        quote.attr(VTK("pop"))(id, nb::none());
                      subs.attr(VTK("add"))(id);
                    }
                  });
  } else {
    nb::list work;
    for (nb::handle id : *ids)
      if (in_set(quote, id) || in_set(subs, id)) work.append(id);
    queue_batches(self, api.attr(VTK("UnSubscribeMarketData")), "退订行情", work, reqid,
                  [&](nb::handle batch) {
                    for (nb::handle id : batch) {
                      quote.attr(VTK("pop"))(id, nb::none());
                      unsub.attr(VTK("add"))(id);
                      sets_discard(subs, id);
                    }
                  });
  }
}

static void subscribe_worker(nb::handle self) {
  nb::object chan = self.attr(VTK("_Subscribequeue"));
  // A session built without a subscription channel simply has no subscription worker.
  if (chan.is_none()) return;
  serve(chan, [&](nb::handle msg) {
    if (wait_login(self)) handle_message(self, msg);
  });
}

static void direct(nb::handle self, nb::handle ids, const char* method, const char* label,
                   bool subscribe) {
  nb::dict kind;
  kind[VTK("reqfunc")] = "ReqQry";
  kind[VTK("product")] = "";
  nb::object gate = self.attr(VTK("_TimeFrequency"));
  wait_gate(gate, kind);
  next_request_id(self);
  nb::object unsub = self.attr(VTK("_UnsubQuote"));
  // The owner subscribes it again: its ticks must not stay muted. Unmuted before the send, since
  // the front's first tick may come back before the call returns.
  if (subscribe)
    for (nb::handle id : ids) sets_discard(unsub, id);
  nb::object rc = call_with_ids(self.attr(VTK("CMdApi")).attr(method), ids);
  log(self, log::stamped(std::string(label) + ",合约:" + text_of(ids) + "-" + code_text(rc)),
      false);
  if (!rc.equal(nb::int_(0))) return;
  gate.attr(VTK("add_reqtime"))(kind);
  nb::object subs = self.attr(VTK("_subsymbols"));
  for (nb::handle id : ids) {
    if (subscribe)
      subs.attr(VTK("add"))(id);
    else
      sets_discard(subs, id);
  }
}

static std::string instrument_of(nb::handle rec) {
  if (rec.is_none()) return "";
  return text_of(rec.attr(VTK("InstrumentID")));
}

static void on_rsp_sub(nb::handle self, nb::handle inst, nb::handle info, nb::handle n,
                       nb::handle last) {
  nb::object err = record_dict(info);
  put_ack(self, n, last, err);
  if (!err.is_none() && !err[VTK("ErrorID")].equal(nb::int_(0))) {
    std::string id = instrument_of(inst);
    log(self, log::now_text() + "-行情订阅失败,合约码:" + id +
                  ",错误信息:" + text_of(err[VTK("ErrorMsg")]));
    // A refused id is not asked for again after a reconnect.
    if (!inst.is_none())
      sets_discard(self.attr(VTK("_subsymbols")), inst.attr(VTK("InstrumentID")));
  }
}

static void on_rsp_unsub(nb::handle self, nb::handle inst, nb::handle info, nb::handle n,
                         nb::handle last) {
  nb::object err = record_dict(info);
  put_ack(self, n, last, err);
  if (!err.is_none() && !err[VTK("ErrorID")].equal(nb::int_(0))) {
    log(self, log::now_text() + "-退订行情失败,合约码:" + instrument_of(inst) +
                  ",错误信息:" + text_of(err[VTK("ErrorMsg")]));
    return;
  }
  if (inst.is_none()) return;
  nb::object id = inst.attr(VTK("InstrumentID"));
  self.attr(VTK("_Quote")).attr(VTK("pop"))(id, nb::none());
  sets_discard(self.attr(VTK("_subsymbols")), id);
}

void add_subscribe_methods(nb::dict ns) {
  def_method(ns, "_SubscribeMarketData", &subscribe_worker, "监控合约订阅、退订请求");
  def_method(
      ns, "SubscribeMarketData",
      [](nb::handle self, nb::handle ids) {
        direct(self, ids, "SubscribeMarketData", "订阅行情", true);
      },
      nb::arg("InstrumentIDList").none(), "订阅行情");
  def_method(
      ns, "UnSubscribeMarketData",
      [](nb::handle self, nb::handle ids) {
        direct(self, ids, "UnSubscribeMarketData", "退订行情", false);
      },
      nb::arg("InstrumentIDList").none(), "退订行情");
  def_method(ns, "OnRspSubMarketData", &on_rsp_sub, nb::arg("pSpecificInstrument").none(),
             nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(), nb::arg("bIsLast").none(),
             "订阅行情应答,调用SubscribeMarketData后,调用此函数");
  def_method(ns, "OnRspUnSubMarketData", &on_rsp_unsub, nb::arg("pSpecificInstrument").none(),
             nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
}

}  // namespace vantrel::md
