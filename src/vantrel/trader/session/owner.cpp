// Owner delivery (ReqBack) and the two command workers that run the owner's commands by name.
#include <chrono>
#include <limits>
#include <vector>

#include "frame/owner_channels.h"
#include "py/gil.h"
#include "py/records.h"
#include "trader/quotes/quotes.h"
#include "weftchannel/chan_api.h"
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {
// The pushes of the thread that holds them back (HeldPushes), else none.
thread_local HeldPushes* t_held = nullptr;

// The owner gets its own copy; the books' plain dicts and lists are copied directly, anything else
// through a deep copy. The owner's channel cannot hold the worker that delivers for good.
void deliver_copied(nb::handle self, nb::handle notify, nb::handle key, nb::handle copied,
                    bool login_ready = false) {
  nb::object chan = item(notify, key);
  frame::owner_put(self, {chan, "Notify", key}, copied, "rtn_queue", !t_held, login_ready);
}
void deliver(nb::handle self, nb::handle notify, nb::handle key, nb::handle data,
             bool login_ready = false) {
  deliver_copied(self, notify, key, rec::snapshot(data), login_ready);
}
}  // namespace

nb::object push_copy_of(nb::handle data) { return rec::snapshot(data); }

HeldPushes::HeldPushes(nb::handle) : outer_(t_held) { t_held = this; }

HeldPushes::~HeldPushes() { t_held = outer_; }

double HeldPushes::put(nb::handle self, bool last) { return frame::owner_flush(self, last); }

void push_copied(nb::handle self, nb::handle copied) {
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  if (!has_key(notify, VTK("rtn_queue"))) return;
  deliver_copied(self, notify, has_key(copied, VTK("quote")) ? VTK("quote_queue") : VTK("rtn_queue"),
                 copied);
}

void push_exception_text(nb::handle self, nb::handle text) {
  nb::object exc = nb::getattr(self, VTK("_VTexception_queue"), nb::none());
  if (!exc.is_none()) frame::owner_put(self, {exc, "VTexception_queue"}, text, "rtn_queue", !t_held);
}

void push_to(nb::handle self, nb::handle attr, const char* name, nb::handle msg, bool live) {
  nb::object chan = nb::getattr(self, attr, nb::none());
  if (chan.is_none()) return;
  if (live)
    frame::owner_put(self, {chan, name}, msg, "rtn_queue", !t_held);
  else
    frame::refuse_awaitable({chan, name}, chan.attr(VTK("put"))(msg));
}

namespace {
nb::handle lines_word() {
  static nb::handle word = nb::str("vantrel:put_owner_lines").release();
  return word;
}
}  // namespace

bool is_lines_word(nb::handle item) {
  return item.is(lines_word()) ||
         (PyUnicode_Check(item.ptr()) && nb::str(item).equal(nb::borrow(lines_word())));
}

void push_unwaited(nb::handle self, nb::handle attr, const char* name, nb::handle msg) {
  Native& nat = native(self);
  if (!nat.lines_by_worker) return push_to(self, attr, name, msg, true);
  nb::object chan = nb::getattr(self, attr, nb::none());
  if (chan.is_none()) return;
  frame::owner_put(self, {chan, name}, msg, "rtn_queue", false);
  // A worker puts its lines before its next wait anyway.
  if (t_held) return;
  // What has room goes in now, without waiting; what is left the worker puts, as its own.
  if (frame::owner_flush(self) < 0 || nat.lines_word_out) return;
  nat.lines_word_out = true;
  nb::getattr(self, VTK("_OnRtnOrderqueue")).attr(VTK("put"))(lines_word());
}

void req_back(nb::handle self, nb::handle data, nb::handle rtn) {
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  nb::handle key;
  if (rtn.is(Py_True)) {
    if (!has_key(notify, VTK("rtn_queue"))) return;
    key = has_key(data, VTK("quote")) ? VTK("quote_queue") : VTK("rtn_queue");
  } else if (PyUnicode_Check(rtn.ptr()) &&
             PyUnicode_CompareWithASCIIString(rtn.ptr(), "order") == 0) {
    key = VTK("ans_order_queue");
  } else {
    if (!has_key(notify, VTK("ans_queue"))) return;
    key = VTK("ans_queue");
  }
  deliver(self, notify, key, data, data.is(Py_True));
}

// A command or a direct call refused: the line that tells it, with what was sent (unless nested too
// deep to copy).
void logged_refusal(nb::handle self, nb::handle cmd, const std::string& text) {
  bool showable = rec::nested_within(cmd);
  log_stamped(self,
              text + ",参数:" + (showable ? record_text(cmd) : std::string("(未显示)")) + "\n",
              true);
}

std::string missing_key_text(const nb::python_error& e) {
  return std::string("命令错误,找不到键:") + nb::str(e.value()).c_str();
}

nb::object refuse_missing_key(nb::handle self, nb::handle call, const nb::python_error& e) {
  std::string text = missing_key_text(e);
  logged_refusal(self, call, text);
  return nb::str(text.c_str(), text.size());
}

}  // namespace vantrel::trader

namespace vantrel::trader::session {

namespace {

// A live subscription goes through the Subscribequeue's line.
void live_subscription(nb::handle self, nb::handle msg) {
  push_to(self, VTK("_Subscribequeue"), "Subscribequeue", msg, true);
}

const std::vector<Command>& query_commands() {
  static const std::vector<Command> table = {
      {"get_quote", "get_quote", kWhole, {}, false},
      {"get_market_data", "get_market_data", kWhole, {}, false},
      {"get_account_ctp", "get_account_ctp", kWhole, {}, false},
      {"get_symbol_info", "get_symbol_info", kKeys, {"InstrumentID", "to_dicts"}, false},
      {"get_position", "get_position", kPosition, {"InstrumentID"}, false},
      {"get_account", "get_account", kNoArgs, {}, false},
      {"get_symbol_trade", "get_symbol_trade", kKeys, {"InstrumentID"}, false},
      {"get_symbol_order",
       "get_symbol_order",
       kKeys,
       {"InstrumentID", "OrderStatus", "CombOffsetFlag", "Direction", "OrderMemo"},
       false},
      {"get_id_order", "get_id_order", kKeys, {"InstrumentID", "order_id", "OrderMemo"}, false},
      {"get_trade_of_order", "get_trade_of_order", kKeys, {"order_id"}, false},
      {"get_order_risk", "get_order_risk", kKeys, {"InstrumentID"}, false},
      {"get_frozen_pos", "get_frozen_pos", kKeys, {"InstrumentID"}, false},
      {"get_frozen_margin", "get_frozen_margin", kKeys, {"InstrumentID"}, true},
      {"get_symbols_info",
       "get_symbols_info",
       kKeys,
       {"ProductID", "ExchangeID", "ProductClass", "OptionsType", "min_expire_rest_days",
        "max_expire_rest_days"},
       false},
      {"get_symbol_option",
       "get_symbol_option",
       kKeys,
       {"UnderlyingInstrID", "OptionsType"},
       false},
      {"get_option",
       "get_option",
       kKeys,
       {"underlying_price", "price_level", "group_option"},
       false},
      {"get_symbol_marginrate", "get_symbol_marginrate", kKeys, {"InstrumentID"}, true},
      {"get_symbol_commission", "get_symbol_commission", kKeys, {"InstrumentID"}, true},
      {"get_trade_commission", "get_trade_commission", kKeys, {"InstrumentID", "TradeID"}, true},
      {"get_option_marginrate",
       "get_option_marginrate",
       kKeys,
       {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
       true},
      {"get_option_magin",
       "get_option_magin",
       kKeys,
       {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
       true},
      {"get_option_commission", "get_option_commission", kKeys, {"InstrumentID"}, true},
      {"get_comb_position", "get_comb_position", kKeys, {"CombInstrumentID", "best_price"}, true},
      {"spread_price", "spread_price", kSpread, {}, false},
      {"_get_trading_day", "_GetTradingDay", kNoArgs, {}, false},
      {"insert_comb_action", "insert_comb_action", kWhole, {}, false},
      {"qry_comb_leg", "qry_comb_leg", kWhole, {}, false},
      {"qry_symbol_comb_uncomb", "qry_symbol_comb_uncomb", kKeys, {"ExchangeID"}, false},
      {"get_comb_action_pos", "get_comb_action_pos", kNoArgs, {}, false},
  };
  return table;
}

const std::vector<Command>& order_commands() {
  static const std::vector<Command> table = {
      {"insert_order", "insert_order", kWhole, {}, false},
      {"cancel_order", "cancel_order", kWhole, {}, false},
  };
  return table;
}

const Command* find(const std::vector<Command>& table, nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return nullptr;
  for (const Command& c : table)
    if (PyUnicode_CompareWithASCIIString(name.ptr(), c.name) == 0) return &c;
  return nullptr;
}

bool is_mapping(nb::handle o) {
  if (PyDict_Check(o.ptr())) return true;
  static PyObject* mapping_abc =
      nb::object(nb::module_::import_("collections.abc").attr(VTK("Mapping"))).release().ptr();
  int r = PyObject_IsInstance(o.ptr(), mapping_abc);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool hashable(nb::handle o) {
  if (PyObject_Hash(o.ptr()) != -1) return true;
  PyErr_Clear();
  return false;
}

// A command that cannot be run is answered with the reason instead of ending the session. A
// command nested too deep to copy is neither shown in the log nor copied: its ReqID alone is kept,
// when that is plain enough.
void refuse(nb::handle self, nb::handle cmd, const CommandDesk& desk, nb::handle rtn,
            const std::string& why, const char* prefix = "命令错误,") {
  std::string text = prefix + why;
  logged_refusal(self, cmd, text);
  nb::object req_id = is_mapping(cmd) ? get_or_none(cmd, VTK("ReqID")) : nb::none();
  // The answer still reaches the owner, under None when the ReqID cannot key it.
  if (!rec::nested_within(req_id) || !hashable(req_id)) req_id = nb::none();
  nb::dict answer;
  answer[req_id] = nb::str(text.c_str());
  answer[VTK("return")] = true;
  desk.door(self, answer, rtn);
}

// Runs one call-form command and answers it, or answers why it cannot run.
void run_command(nb::handle self, nb::handle cmd, const CommandDesk& desk, nb::handle rtn) {
  if (!is_mapping(cmd)) return refuse(self, cmd, desk, rtn, "命令不是字典");
  nb::object name = get_or_none(cmd, VTK("reqfuncname"));
  const Command* c = find(*desk.table, name);
  if (!c) return refuse(self, cmd, desk, rtn, "未知的方法:" + std::string(nb::repr(name).c_str()));
  if (!PyObject_HasAttrString(self.ptr(), c->method))
    return refuse(self, cmd, desk, rtn, "方法尚不可用:" + std::string(c->method));
  nb::object result;
  try {
    // A command without a usable ReqID cannot be answered: refused before the call.
    if (!hashable(item(cmd, VTK("ReqID"))))
      return refuse(self, cmd, desk, rtn, "ReqID不能作为字典键");
    nb::object method = nb::getattr(self, c->method);
    switch (c->shape) {
      case kWhole:
        result = method(cmd);
        break;
      case kNoArgs:
        result = method();
        break;
      case kPosition: {
        nb::object ctp = item(cmd, VTK("_ctp"));
        nb::object id = item(cmd, VTK("InstrumentID"));
        result = ctp.is_none() ? method(id) : nb::getattr(self, VTK("get_position_ctp"))(id);
        break;
      }
      case kSpread: {
        nb::object quotes = nb::getattr(self, VTK("_Quote"));
        result = method(item(quotes, item(cmd, VTK("leg1"))), item(quotes, item(cmd, VTK("leg2"))));
        break;
      }
      case kKeys: {
        nb::list args;
        for (const char* k : c->keys) args.append(item(cmd, nb::str(k)));
        nb::dict kwargs;
        if (c->block) kwargs[VTK("block")] = true;
        result = method(*nb::steal<nb::tuple>(PyList_AsTuple(args.ptr())), **kwargs);
        break;
      }
    }
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_KeyError)) return refuse(self, cmd, desk, rtn, missing_key_text(e), "");
    if (!desk.answers_every_error) throw;
    // Whatever else the method raised is the caller's answer; the session goes on.
    nb::object type = nb::borrow(e.type());
    return refuse(self, cmd, desk, rtn,
                  "执行出错:" + std::string(nb::str(type.attr(VTK("__name__"))).c_str()) + ": " +
                      nb::str(e.value()).c_str());
  }
  nb::dict answer;
  answer[item(cmd, VTK("ReqID"))] = result;
  answer[VTK("return")] = true;
  desk.door(self, answer, rtn);
}

nb::object as_list(nb::handle ids) {
  if (PyUnicode_Check(ids.ptr())) {
    nb::list one;
    one.append(ids);
    return one;
  }
  return nb::borrow(ids);
}

// Ids of a subscription command: one text, or a list or tuple of texts.
bool valid_ids(nb::handle ids) {
  if (PyUnicode_Check(ids.ptr())) return true;
  if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr())) return false;
  for (nb::handle id : ids)
    if (!PyUnicode_Check(id.ptr())) return false;
  return true;
}

void subscribe(nb::handle self, nb::handle cmd, const CommandDesk& desk) {
  nb::object sq = nb::getattr(self, VTK("_Subscribequeue"));
  if (sq.is_none()) return;
  if (!valid_ids(item(cmd, VTK("Subscribe"))))
    return refuse(self, cmd, desk, Py_False, "合约代码必须是字符串或字符串列表");
  nb::object ids = as_list(item(cmd, VTK("Subscribe")));
  desk.subscriptions(self, cmd);
  if (!desk.subscribe_readmits) return;
  nb::object unsub = nb::getattr(self, VTK("_UnsubQuote"));
  for (nb::handle id : ids) unsub.attr(VTK("discard"))(id);
}

void unsubscribe(nb::handle self, nb::handle cmd, const CommandDesk& desk) {
  nb::object sq = nb::getattr(self, VTK("_Subscribequeue"));
  if (sq.is_none()) return;
  if (!valid_ids(item(cmd, VTK("UnSubscribe"))))
    return refuse(self, cmd, desk, Py_False, "合约代码必须是字符串或字符串列表");
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  nb::object held = nb::getattr(self, VTK("_Position"));
  nb::list ids;
  for (nb::handle id : as_list(item(cmd, VTK("UnSubscribe"))))
    if (has_key(quotes, id) && !has_key(held, id)) ids.append(id);
  if (nb::len(ids) == 0) return;
  nb::dict forward;
  forward[VTK("UnSubscribe")] = ids;
  desk.subscriptions(self, forward);
  nb::object snapshots = nb::getattr(self, VTK("_DepthMarketData"));
  nb::object unsub = nb::getattr(self, VTK("_UnsubQuote"));
  for (nb::handle id : ids) {
    quotes.attr(VTK("pop"))(id, nb::none());
    snapshots.attr(VTK("pop"))(id, nb::none());
    unsub.attr(VTK("add"))(id);
  }
}

}  // namespace

namespace {

const std::string kTooDeep =
    "命令嵌套超过" + std::to_string(rec::kMaxNesting) + "层,无法复制,未执行";

bool is_subscription(nb::handle cmd) {
  return is_mapping(cmd) && (has_key(cmd, VTK("Subscribe")) || has_key(cmd, VTK("UnSubscribe")));
}

// `subscriptions`: the channel carries subscriptions, which have no answer (on the order channel a
// dict that looks like one is a command like any other, and its owner waits for the answer).
void answer_one_stopped(nb::handle self, nb::handle cmd, const CommandDesk& desk, nb::handle rtn,
                        bool subscriptions) {
  if (!is_stop(cmd) && !(subscriptions && is_subscription(cmd)))
    refuse(self, cmd, desk, rtn, "交易会话已停止,命令未执行", "");
}

bool is_thread_chan(nb::handle queue) {
  const weft::ChanApi* api = quotes::detail::chan_api();
  return api && api->thread_chan(queue.ptr());
}

// On the package's channel, what is put once nobody reads it any more is answered on the
// putter's thread. The hook is a bound method, so that the collector sees the cycle it closes
// (channel, session, channel).
void divert_to_stopped(nb::handle self, nb::handle queue, const CommandDesk& desk, nb::handle rtn,
                       bool subscriptions) {
  if (!is_thread_chan(queue)) return;
  nb::object answer = nb::cpp_function(
      [d = &desk, r = nb::borrow(rtn), subscriptions](nb::handle session, nb::handle cmd) {
        answer_one_stopped(session, cmd, *d, r, subscriptions);
      },
      nb::name("answer_stopped"));
  nb::object hook = nb::steal(PyMethod_New(answer.ptr(), self.ptr()));
  if (!hook.is_valid()) throw nb::python_error();
  queue.attr(VTK("_divert")) = hook;
}

// A channel an earlier session diverted at its stop is read by this one.
void take_back(nb::handle queue) {
  if (is_thread_chan(queue) && !nb::getattr(queue, VTK("_divert")).is_none())
    queue.attr(VTK("_divert")) = nb::none();
}

// The session has stopped: `cmd` and every command still queued behind it are answered with the
// stop instead of being left unanswered, and so is every command put later on the package's
// channel. The hook goes in before the drain: a put racing the stop lands on the channel before
// the hook (and the drain takes it) or goes to the hook, never both. Subscriptions have no answer
// and are dropped.
void answer_stopped(nb::handle self, nb::handle queue, nb::handle cmd, const CommandDesk& desk,
                    nb::handle rtn, bool subscriptions = true) {
  divert_to_stopped(self, queue, desk, rtn, subscriptions);
  nb::object take = nb::getattr(queue, VTK("get_nowait"), nb::none());
  for (nb::object next = nb::borrow(cmd);;) {
    answer_one_stopped(self, next, desk, rtn, subscriptions);
    if (take.is_none()) return;
    try {
      next = take();
    } catch (nb::python_error&) {
      return;  // nothing left
    }
  }
}

}  // namespace

void command_loop(nb::handle self, nb::handle queue, const CommandDesk& desk, nb::handle rtn) {
  take_back(queue);
  // A strategy's flood of commands holds no other thread of the owner's either.
  py::Turns turns;
  for (;;) {
    turns.let_others_run();
    nb::object cmd = queue.attr(VTK("get"))();
    if (is_stop(cmd) || !wait_for_login(self)) return answer_stopped(self, queue, cmd, desk, rtn);
    // Nothing nested deeper than the session can copy goes any further, not even to the log.
    if (!rec::nested_within(cmd))
      refuse(self, cmd, desk, rtn, kTooDeep);
    else if (is_mapping(cmd) && has_key(cmd, VTK("Subscribe")))
      subscribe(self, cmd, desk);
    else if (is_mapping(cmd) && has_key(cmd, VTK("UnSubscribe")))
      unsubscribe(self, cmd, desk);
    else
      run_command(self, cmd, desk, rtn);
  }
}

namespace {

void req_operation(nb::handle self) {
  static const CommandDesk desk{&query_commands(), &req_back, true, true, &live_subscription};
  command_loop(self, nb::getattr(self, VTK("_Reqqueue")), desk, Py_False);
}

void order_operation(nb::handle self) {
  // Order commands are no subscriptions: a dict that looks like one is still run as a command.
  static const CommandDesk desk{&order_commands(), &req_back, true, true, &live_subscription};
  nb::object queue = nb::getattr(self, VTK("_Orderqueue"));
  nb::str order("order");
  take_back(queue);
  py::Turns turns;
  for (;;) {
    turns.let_others_run();
    nb::object cmd = queue.attr(VTK("get"))();
    if (is_stop(cmd) || !wait_for_login(self))
      return answer_stopped(self, queue, cmd, desk, order, false);
    if (!rec::nested_within(cmd))
      refuse(self, cmd, desk, order, kTooDeep);
    else
      run_command(self, cmd, desk, order);
  }
}

}  // namespace

void add_owner(nb::dict ns) {
  def_method(
      ns, "ReqBack",
      [](nb::handle self, nb::handle data, nb::handle rtn) { req_back(self, data, rtn); },
      nb::arg("data").none(), nb::arg("rtn").none());
  def_method(ns, "_ReqOperation", [](nb::handle self) { req_operation(self); });
  def_method(ns, "_OrderOperation", [](nb::handle self) { order_operation(self); });
}

}  // namespace vantrel::trader::session
