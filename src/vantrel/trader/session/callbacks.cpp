// Callback intake: every CTP callback of the trader becomes a CallbackMessage on one of three
// work channels; nothing else happens on the library's thread, which only waits while too many
// answers wait for the response worker.
#include <cstring>

#include "frame/defaults.h"
#include "py/gil.h"
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

// Order-side callbacks go to the order-return worker, trades to the trade-return worker.
const std::vector<const char*> kOrderSide = {
    "OnRtnOrder",       "OnErrRtnOrderAction", "OnErrRtnOrderInsert",      "OnRtnInstrumentStatus",
    "OnRspOrderInsert", "OnRspOrderAction",    "OnErrRtnCombActionInsert", "OnRtnCombAction"};

// Takes the queue's attribute name from the callback's name, compared whole and case by case:
// "OnRtnTrade" gives _OnRtnTradequeue, while "OnRspQryTrade" matches nothing and falls through to
// _sendOnRspqueue. A reqfunc that is no Python string, None included, also ends at _sendOnRspqueue
// instead of raising.
nb::handle channel_name(nb::handle reqfunc, const std::vector<const char*>& order_side) {
  if (PyUnicode_Check(reqfunc.ptr())) {
    const char* s = PyUnicode_AsUTF8(reqfunc.ptr());
    if (!s) throw nb::python_error();
    for (const char* name : order_side)
      if (std::strcmp(s, name) == 0) return VTK("_OnRtnOrderqueue");
    if (std::strcmp(s, "OnRtnTrade") == 0) return VTK("_OnRtnTradequeue");
  }
  return VTK("_sendOnRspqueue");
}

}  // namespace

namespace {

// Fills the dict it is given and returns it, so entries a caller put there beforehand stay beside
// the six set here. The default argument is evaluated at each call, so callers that pass no dict
// never share one.
nb::dict callback_message(nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
                          nb::handle bIsLast, nb::handle reqfunc, nb::handle kw,
                          nb::dict msg = nb::dict()) {
  msg[VTK("rsp")] = field_map(rsp);
  msg[VTK("pRspInfo")] = field_map(prspinfo);
  msg[VTK("nRequestID")] = nRequestID;
  msg[VTK("bIsLast")] = bIsLast;
  msg[VTK("reqfunc")] = reqfunc;
  msg[VTK("kw")] = kw;
  return msg;
}

}  // namespace

// The plain route for a caller with its own list of order-side names: it builds the message and
// puts it. Unlike to_dict it neither numbers the message nor counts it in the answer backlog, so
// it does not wait for the response worker.
void post_callback(nb::handle self, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
                   nb::handle bIsLast, nb::handle reqfunc, nb::handle kw,
                   const std::vector<const char*>& order_side) {
  nb::dict msg = callback_message(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw);
  nb::getattr(self, channel_name(reqfunc, order_side)).attr(VTK("put"))(msg);
}

namespace {

// The common path of the forwarded callbacks: choose the channel, build the message, note it in
// the session's state, put it, and for an answer wait last. The order of these steps matters,
// since another thread may take the message as soon as it is put.
void to_dict(nb::handle self, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
             nb::handle bIsLast, nb::handle reqfunc, nb::handle kw) {
  nb::handle channel = channel_name(reqfunc, kOrderSide);
  // An identity test, not a text comparison: it relies on VTK giving the same object for the same
  // text here and in channel_name.
  const bool answer = channel.is(VTK("_sendOnRspqueue"));
  // numbered_message runs first and supplies the dict that callback_message then fills, so what it
  // wrote there travels with the message.
  nb::dict msg = callback_message(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw,
                                  numbered_message(native(self), nRequestID, bIsLast, answer));
  // These notes come before the put. Made after it, they could run when the worker had already
  // taken and handled the message.
  word_filed(native(self), msg);
  if (answer) answer_received(self, msg);
  if (channel.is(VTK("_OnRtnTradequeue"))) fill_filed(native(self), word_of(msg));
  nb::getattr(self, channel).attr(VTK("put"))(msg);
  // Comes after the put because it may block: the worker must be able to reach this answer while
  // the library's thread waits. Order and trade returns skip it and so are not held back here.
  if (answer) answer_posted(self);
}

// Builds a new dict at each call, so a change a worker makes to one message's kw does not reach
// another message.
nb::dict descriptor(const char* reqfunc, const char* reqoper) {
  nb::dict kw;
  kw[VTK("reqfunc")] = reqfunc;
  kw[VTK("reqoper")] = reqoper;
  return kw;
}

// The three argument lists a forwarded callback can have: record, info, id and last; record and
// info; or the record alone. The form settles only the signature, not the channel:
// OnRspOrderInsert is a kResponse, yet its name stands in kOrderSide and it goes to the order
// queue.
enum Form { kResponse, kErrorReturn, kReturn };

struct Forward {
  // The method's name, which also becomes the message's reqfunc and so decides the channel.
  const char* name;
  Form form;
  // Keyword name of the record argument, as Python callers may pass it.
  const char* record;
  // Goes into kw with reqoper. It is not the message's own reqfunc, and several callbacks share
  // one value.
  const char* reqfunc;
  const char* reqoper;
};

// The registered methods keep pointers to these entries, so the table must live as long as they
// do; its static storage ensures that. A new forwarded callback needs a row here, and a name in
// kOrderSide too if it belongs on the order queue.
const Forward kForward[] = {
    {"OnErrRtnOrderInsert", kErrorReturn, "pInputOrder", "OrderInsert", "报单"},
    {"OnRspOrderInsert", kResponse, "pInputOrder", "OrderInsert", "报单"},
    {"OnRtnCombAction", kReturn, "pCombAction", "ReqQry", "申请组合"},
    {"OnErrRtnCombActionInsert", kErrorReturn, "pInputCombAction", "CombActionInsert", "申请组合"},
    {"OnErrRtnOrderAction", kErrorReturn, "pOrderAction", "OrderAction", "撤单"},
    {"OnRspOrderAction", kResponse, "pInputOrderAction", "OrderAction", "撤单"},
    {"OnRtnOrder", kReturn, "pOrder", "OrderInsert", "委托单回报"},
    {"OnRtnTrade", kReturn, "pTrade", "OrderInsert", "成交单回报"},
    {"OnRspAuthenticate", kResponse, "pRspAuthenticateField", "ReqQry", "请求身份认证"},
    {"OnRspUserLogin", kResponse, "pRspUserLogin", "ReqQry", "请求账户登录"},
    {"OnRspQrySettlementInfo", kResponse, "pSettlementInfo", "ReqQry", "请求查询结算单"},
    {"OnRspSettlementInfoConfirm", kResponse, "pSettlementInfoConfirm", "ReqQry", "请求确认结算单"},
    {"OnRspQryInvestorPosition", kResponse, "pInvestorPosition", "ReqQry", "查询持仓汇总"},
    {"OnRspQryInvestorPositionDetail", kResponse, "pInvestorPositionDetail", "ReqQry",
     "查询持仓明细"},
    {"OnRspQryInvestorPositionCombineDetail", kResponse, "pInvestorPositionCombineDetail", "ReqQry",
     "查询组合合约持仓明细"},
    {"OnRspQryInstrument", kResponse, "pInstrument", "ReqQry", "查询合约属性"},
    {"OnRspQryTradingAccount", kResponse, "pTradingAccount", "ReqQry", "查询账户资金"},
    {"OnRspQryOrder", kResponse, "pOrder", "ReqQry", "查询委托单"},
    {"OnRspQryTrade", kResponse, "pTrade", "ReqQry", "查询成交单"},
    {"OnRspCombActionInsert", kResponse, "pInputCombAction", "ReqQry", "申请组合"},
    {"OnRspQryCombLeg", kResponse, "pCombLeg", "ReqQry", "查询组合合约"},
    {"OnRspQryInstrumentMarginRate", kResponse, "pInstrumentMarginRate", "ReqQry",
     "查询合约保证金率"},
    {"OnRspQryInstrumentCommissionRate", kResponse, "pInstrumentCommissionRate", "ReqQry",
     "查询合约手续费"},
    {"OnRspQryDepthMarketData", kResponse, "pDepthMarketData", "ReqQry", "查询行情快照"},
    {"OnRspQryBrokerTradingParams", kResponse, "pBrokerTradingParams", "ReqQry",
     "查询经纪公司交易参数"},
    {"OnRspQryOptionInstrTradeCost", kResponse, "pOptionInstrTradeCost", "ReqQry",
     "查询期权保证金"},
    {"OnRspQryOptionInstrCommRate", kResponse, "pOptionInstrCommRate", "ReqQry", "查询期权手续费"},
    {"OnRspQryClassifiedInstrument", kResponse, "pInstrument", "ReqQry", "查询分类合约"},
};

// Sorted names that the record lists, without those starting with "_".
nb::dict attribute_map(nb::handle record) {
  nb::object names = nb::steal(PyObject_Dir(record.ptr()));
  if (!names.is_valid()) throw nb::python_error();
  // Sorted before the loop because a dict keeps insertion order, which makes the printed map
  // follow the names.
  if (PyList_Sort(names.ptr()) < 0) throw nb::python_error();
  nb::dict out;
  for (nb::handle name : names) {
    const char* s = PyUnicode_AsUTF8(name.ptr());
    if (!s) throw nb::python_error();
    if (s[0] == '_') continue;
    // Takes whatever the name yields, methods included, and an attribute that raises ends the
    // whole map with that error.
    out[name] = nb::getattr(record, name);
  }
  return out;
}

}  // namespace

void add_callbacks(nb::dict ns) {
  // The default kw is one object made at registration and shared by the calls that leave it out,
  // so a message's kw must not be changed in place.
  def_method(
      ns, "to_dict",
      [](nb::handle self, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
         nb::handle bIsLast, nb::handle reqfunc,
         nb::handle kw) { to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw); },
      nb::arg("rsp").none(), nb::arg("prspinfo").none(), nb::arg("nRequestID").none(),
      nb::arg("bIsLast").none(), nb::arg("reqfunc").none(),
      nb::arg("kw").none() = defaults::trader().to_dict_kw,
      "成交、委托单回报nRequestID和bIsLast是None");

  for (const Forward& f : kForward) {
    // The lambdas capture this pointer by value; it points into kForward, not at a loop variable
    // that ends with the iteration.
    const Forward* fp = &f;
    switch (f.form) {
      case kResponse:
        def_method(
            ns, f.name,
            [fp](nb::handle self, nb::handle rec, nb::handle info, nb::handle id, nb::handle last) {
              to_dict(self, rec, info, id, last, nb::str(fp->name),
                      descriptor(fp->reqfunc, fp->reqoper));
            },
            nb::arg(f.record).none(), nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(),
            nb::arg("bIsLast").none());
        break;
      case kErrorReturn:
        // An error return has no request behind it, so nRequestID and bIsLast are filled with None
        // to keep the message's shape the same for the workers.
        def_method(
            ns, f.name,
            [fp](nb::handle self, nb::handle rec, nb::handle info) {
              to_dict(self, rec, info, nb::none(), nb::none(), nb::str(fp->name),
                      descriptor(fp->reqfunc, fp->reqoper));
            },
            nb::arg(f.record).none(), nb::arg("pRspInfo").none());
        break;
      case kReturn:
        // For example, OnRtnTrade(pTrade) becomes a message with rsp from pTrade, no info, id or
        // last, reqfunc "OnRtnTrade" and kw {reqfunc: "OrderInsert", reqoper: "成交单回报"}, put on
        // _OnRtnTradequeue.
        def_method(
            ns, f.name,
            [fp](nb::handle self, nb::handle rec) {
              to_dict(self, rec, nb::none(), nb::none(), nb::none(), nb::str(fp->name),
                      descriptor(fp->reqfunc, fp->reqoper));
            },
            nb::arg(f.record).none());
        break;
    }
  }
  // Stands outside the table because it has no record argument. Its message carries None as the
  // record, goes to _sendOnRspqueue and counts in the backlog like other answers.
  def_method(
      ns, "OnRspError",
      [](nb::handle self, nb::handle info, nb::handle id, nb::handle last) {
        to_dict(self, nb::none(), info, id, last, nb::str("OnRspError"),
                descriptor("ReqQry", "操作"));
      },
      nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(), nb::arg("bIsLast").none());

  // Callbacks that queue nothing.
  def_method(ns, "OnHeartBeatWarning", [](nb::handle, nb::handle) {}, nb::arg("nTimeLapse").none());
  def_method(
      ns, "OnRtnTradingNotice",
      [](nb::handle, nb::handle rec) {
        py_print()("发送时间:", rec.attr(VTK("SendTime")),
                   "消息正文:", rec.attr(VTK("FieldContent")));
      },
      nb::arg("pTradingNoticeInfo").none());
  def_method(
      ns, "OnErrRtnQuoteAction",
      [](nb::handle, nb::handle, nb::handle info) { py_print()(info.attr(VTK("ErrorMsg"))); },
      nb::arg("pQuoteAction").none(), nb::arg("pRspInfo").none());
  def_method(
      ns, "OnRspQryInvestorProductGroupMargin",
      [](nb::handle, nb::handle rec, nb::handle, nb::handle, nb::handle) {
        py_print()(attribute_map(rec));
      },
      nb::arg("pInvestorProductGroupMargin").none(), nb::arg("pRspInfo").none(),
      nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
  def_method(
      ns, "OnRspQryExchangeMarginRate",
      [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {},
      nb::arg("pExchangeMarginRate").none(), nb::arg("pRspInfo").none(),
      nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
  def_method(ns, "OnRtnExecOrder", [](nb::handle, nb::handle) {}, nb::arg("pExecOrder").none());
  def_method(ns, "OnRtnBulletin", [](nb::handle, nb::handle) {}, nb::arg("pBulletin").none());
  // The name is in kOrderSide, but this method does not call to_dict, so a status callback
  // arriving here reaches no queue.
  def_method(
      ns, "OnRtnInstrumentStatus", [](nb::handle, nb::handle) {},
      nb::arg("pInstrumentStatus").none());
  def_method(
      ns, "OnRspQryMaxOrderVolume",
      [](nb::handle, nb::handle rec, nb::handle, nb::handle, nb::handle) {
        py_print()("合约代码", rec.attr(VTK("InstrumentID")), "最大允许报单数量",
                   rec.attr(VTK("MaxVolume")));
      },
      nb::arg("pQryMaxOrderVolume").none(), nb::arg("pRspInfo").none(),
      nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
}

}  // namespace vantrel::trader::session

namespace vantrel::trader {

// Counts the answer just put and waits if the backlog demands it. The wait runs without the GIL,
// since the response worker needs the GIL to take answers and shorten the backlog. The second
// function lets a stopping session end the wait. The third gives read_ahead while some snapshot
// wait is counted and 0 otherwise: with snapshot_waits 1 and read_ahead 50 it gives 50, with
// snapshot_waits 0 it gives 0.
void answer_posted(nb::handle self) {
  Native& nat = native(self);
  nat.answer_backlog.posted(
      [](auto wait) { py::without_gil(wait); }, [&] { return nat.stopping.load(); },
      [&] { return nat.snapshot_waits.load() > 0 ? nat.read_ahead.load() : 0LL; });
}

// The other half of answer_posted: an answer counted there has to be taken off here once, or the
// count stays too high and the library's thread waits longer than the real queue calls for.
void answer_handled(nb::handle self) { native(self).answer_backlog.taken(); }

}  // namespace vantrel::trader
