// The query sender (one query in flight, waiting for its acknowledgement; the session's own
// refreshes held back until the budget has room to spare) and the order sender (sends at once
// after the login and files the local "a" record).
#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/frame.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/records.h"
#include "weftchannel/chan_api.h"
#include "weftchannel/release_hook.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

struct Request {
  nb::object method, field, reqoper, kw;
};

Request unpack(nb::handle item) {
  nb::object seq = nb::steal(PySequence_Fast(item.ptr(), "a queued request must be a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  if (PySequence_Fast_GET_SIZE(seq.ptr()) != 4) {
    PyErr_Format(PyExc_ValueError, "a queued request holds 4 members, not %zd",
                 PySequence_Fast_GET_SIZE(seq.ptr()));
    throw nb::python_error();
  }
  PyObject** m = PySequence_Fast_ITEMS(seq.ptr());
  return {nb::borrow(m[0]), nb::borrow(m[1]), nb::borrow(m[2]), nb::borrow(m[3])};
}

// obj.name(arg) through the method protocol: the same look-up as getattr, without a bound method
// made for the one call (the rate gate is asked and told on every order).
nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg) {
  PyObject* stack[3] = {nullptr, obj.ptr(), arg.ptr()};
  PyObject* r =
      PyObject_VectorcallMethod(name.ptr(), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The rate gate asked whether request `kw` may go, and told that it went. A ThreadChan itself is
// asked directly (the method call's dispatch cost about as much as the answer, twice per order),
// any other gate through its methods.
bool gate_allows(nb::handle gate, nb::handle kw) {
  if (const weft::ChanApi* api = quotes::detail::chan_api()) {
    int r = api->enable_reqtime(gate.ptr(), kw.ptr());
    if (r < 0) throw nb::python_error();
    if (r < 2) return r == 1;
  }
  return truthy(call_method(gate, VTK("enable_reqtime"), kw));
}

void gate_count(nb::handle gate, nb::handle kw) {
  if (const weft::ChanApi* api = quotes::detail::chan_api()) {
    int r = api->add_reqtime(gate.ptr(), kw.ptr());
    if (r < 0) throw nb::python_error();
    if (r > 0) return;
  }
  call_method(gate, VTK("add_reqtime"), kw);
}

// Asks the rate gate again and again until it lets the request through.
void pass_gate(nb::handle gate, nb::handle kw) {
  while (!gate_allows(gate, kw)) py::without_gil([] { std::this_thread::yield(); });
}

// Appends the UTF-8 of a text, all of it.
void append_utf8(std::string& out, PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) throw nb::python_error();
  out.append(s, static_cast<size_t>(n));
}

// Appends str(o): a plain text or whole number is written straight from the object.
void append_text(std::string& out, nb::handle o) {
  PyObject* p = o.ptr();
  if (py::exact_str(p)) {
    append_utf8(out, p);
    return;
  }
  if (py::exact_int(p)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred())) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, r.ptr);
      return;
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }
  nb::str text(o);  // the whole text, as the plain one is written (a NUL included)
  append_utf8(out, text.ptr());
}

// Whether append_text writes `o` straight, running no Python code.
bool plain_text(nb::handle o) { return py::exact_str(o) || py::exact_int(o); }

// The send line: label, code text, request id and record.
std::string send_line(nb::handle reqoper, nb::handle ret, nb::handle id, nb::handle kw) {
  nb::object code_text = frame::error_text(ret);
  std::string line = now_text();
  // Plain texts are written after the time in place, in room for the last line's length (used
  // with the GIL held). Otherwise the record is shown first, as its text may come from code that
  // str() of the others runs.
  const bool plain = plain_text(reqoper) && plain_text(code_text) && plain_text(id);
  static size_t room = 0;
  std::string shown;
  if (plain) {
    line.reserve(room);
  } else {
    shown = record_text(kw);
    line.reserve(line.size() + shown.size() + 96);
  }
  line += " -";
  append_text(line, reqoper);
  line += ':';
  append_text(line, code_text);
  line += ",nRequestID:";
  append_text(line, id);
  line += ",参数:";
  if (plain)
    append_record_text(line, kw);
  else
    line += shown;
  line += '\n';
  if (plain) room = std::min<size_t>(line.size() + 32, 4096);
  return line;
}

bool error_id_nonzero(nb::handle rspinfo) {
  if (rspinfo.is_none() || !truthy(rspinfo)) return false;
  return truthy(item(rspinfo, VTK("ErrorID")));
}

// 120 s per acknowledgement; a subclass may shorten it (the tests do).
double ack_timeout(nb::handle self) { return seconds_setting(self, "_ack_timeout", 120.0); }

void set_on_road(nb::handle self, nb::handle id, bool value) {
  nb::object rec = item(nb::getattr(self, VTK("_ReqID")), id);
  if (PyObject_SetItem(rec.ptr(), VTK("on_road").ptr(), value ? Py_True : Py_False) < 0)
    throw nb::python_error();
}

// sys.stdout as it is now (an owner may have replaced it); anything that cannot say counts as no terminal.
bool stdout_is_terminal() {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) return false;
  PyObject* r = PyObject_CallMethod(out, "isatty", nullptr);
  if (!r) {
    PyErr_Clear();
    return false;
  }
  bool yes = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  PyErr_Clear();
  return yes;
}

void spinner_step(nb::handle self) {
  if (truthy(nb::getattr(self, VTK("_is_login")))) return;
  if (truthy(nb::getattr(self, VTK("Disconnected")))) return;
  nb::object p = nb::getattr(self, VTK("progresss"));
  if (p.is(Py_False)) return;
  static const char* const cycle[] = {"|", "/", "\u2014", "\\"};
  std::string cur = PyUnicode_Check(p.ptr()) ? text_of(p) : "";
  int next = 0;
  for (int i = 0; i < 4; ++i)
    if (cur == cycle[i]) next = (i + 1) % 4;
  std::string c = cycle[next];
  nb::setattr(self, VTK("progresss"), nb::str(c.c_str()));
  if (!stdout_is_terminal()) {
    // A log file or a pipe gets a plain line per step, not carriage returns on one line.
    py_print()("初始化中-" + c, nb::arg("flush") = true);
    return;
  }
  std::string out = "\r初始化中-" + c;
  for (int i = 0; i < 5; ++i) out += " " + c;
  out += "     ";
  py_print()(out, nb::arg("end") = "", nb::arg("flush") = true);
}

bool is_text_req(nb::handle kw, const char* text, nb::handle key = VTK("reqfuncname")) {
  nb::object v = get_or_none(kw, key);
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// Complete answer of the query in flight.
void answer_complete(nb::handle self, const Request& r, nb::handle id, nb::handle is_last,
                     nb::handle rspinfo, bool no_log) {
  if (!no_log)
    log_stamped(self,
                text_of(r.reqoper) + ":收到响应/回报,bIsLast:" + text_of(is_last) + ",nRequestID:" +
                    text_of(id) + ",rspinfo:" + text_of(rspinfo) + ",参数:" + record_text(r.kw),
                false);
  if (error_id_nonzero(rspinfo) &&
      (is_text_req(r.kw, "ReqAuthenticate") || is_text_req(r.kw, "ReqUserLogin"))) {
    // A refused authentication or login stops this session through its exception path
    // (which releases the API) instead of ending the owner's whole process.
    std::string text = now_text() + " -" + text_of(r.reqoper) +
                       "失败,错误信息:" + text_of(get_or_none(rspinfo, VTK("ErrorMsg"))) + "\n";
    log_line(self, text, true);
    stop_login_chain(self, text);
  }
  if (is_text_req(r.kw, "ReqUserLogin")) nb::setattr(self, VTK("progresss"), nb::str("|"));
}

// The back-test pump numbers each request itself and files it under that number.
nb::object own_request_id(nb::handle self, nb::handle kw) {
  nb::object id;
  {
    std::lock_guard<std::mutex> step(native(self).counters);
    id = nb::int_(nb::cast<long long>(nb::getattr(self, VTK("_nRequestID"))) + 1);
    nb::setattr(self, VTK("_nRequestID"), id);
  }
  if (PyObject_SetItem(nb::getattr(self, VTK("_ReqID")).ptr(), id.ptr(), kw.ptr()) < 0)
    throw nb::python_error();
  return id;
}

bool is_order_request(nb::handle kw) {
  return is_text_req(kw, "ReqOrderInsert") || is_text_req(kw, "ReqOrderAction");
}

// Seconds the gate asks a held refresh to wait (0.0: it may go now), at most a second: a limit
// the table raises meanwhile is seen within it.
double spare_delay(nb::handle spare_wait, nb::handle item) {
  double wait = nb::cast<double>(spare_wait(unpack(item).kw));
  return wait < 1.0 ? wait : 1.0;
}

// Put on the query channel behind a query put ahead of the others: it wakes a sender waiting for
// the channel, and is passed over when its turn comes.
nb::handle first_query_mark() { return VTK("_first_query"); }

nb::object take_first_query(Native& nat) {
  if (nat.first_queries.empty()) return nb::object();
  PyObject* first = nat.first_queries.front();
  nat.first_queries.pop_front();
  return nb::steal(first);
}

void drop_first_queries(Native& nat) {
  while (!nat.first_queries.empty()) take_first_query(nat);
}

}  // namespace

void whilereq(nb::handle self, const Pump& how) {
  nb::object queue = nb::getattr(self, VTK("_sendReqQryqueue"));
  nb::object road = nb::getattr(self, VTK("_RoadOne"));
  nb::object outcomes = nb::getattr(self, VTK("_BackSuccFail"));
  nb::object gate = how.gated ? nb::getattr(self, VTK("_TimeFrequency")) : nb::object();
  // A gate that knows spare requests gives the session's own refreshes only what orders, cancels
  // and the owner's queries leave of the budget. The refreshes it holds back wait here, still
  // merged with the ones asked meanwhile, while the queries behind them go on in their order.
  nb::object spare_wait = gate.is_valid() ? nb::getattr(gate, VTK("_spare_reqtime"), nb::none())
                                          : nb::none();
  std::deque<nb::object> held;
  // Refreshes asked with a pause wait here until their time, then go on as any other refresh.
  std::vector<nb::object> later;
  for (;;) {
    // A query asked ahead of the others goes next, after the one in flight (none in the
    // back-test pump).
    nb::object it = take_first_query(native(self));
    bool spare = false;
    if (!it.is_valid()) {
      double later_wait = -1.0;
      for (auto l = later.begin(); l != later.end(); ++l) {
        const double w = refresh_wait(self, unpack(*l).kw);
        if (w <= 0) {
          it = std::move(*l);
          later.erase(l);
          break;
        }
        later_wait = later_wait < 0 ? w : std::min(later_wait, w);
      }
      if (it.is_valid() && !spare_wait.is_none()) {
        held.push_back(std::move(it));
        continue;
      }
      const double delay =
          it.is_valid() || held.empty() ? -1.0 : spare_delay(spare_wait, held.front());
      spare = delay == 0.0;
      if (spare) {
        it = std::move(held.front());
        held.pop_front();
      } else if (!it.is_valid()) {
        const double wait = later_wait < 0 ? delay
                            : delay < 0    ? later_wait
                                           : std::min(delay, later_wait);
        it = wait < 0 ? queue.attr(VTK("get"))() : get_within(queue, wait);
        if (!it.is_valid()) continue;
        if (is_stop(it)) return drop_first_queries(native(self));
        if (it.is(first_query_mark())) continue;  // its query went ahead already
        if (how.own_ids) {
          if (it.is_none()) continue;
          queue.attr(VTK("put"))(nb::none());
        }
        if (refresh_wait(self, unpack(it).kw) > 0) {
          later.push_back(std::move(it));
          continue;
        }
        if (!spare_wait.is_none() && is_refresh(self, unpack(it).kw)) {
          held.push_back(std::move(it));
          continue;
        }
      }
    }
    Request r = unpack(it);
    const bool refresh = refresh_taken(self, r.kw);
    if (gate.is_valid() && !spare) pass_gate(gate, r.kw);
    // Nothing on a live road can be for a request not yet sent: late acknowledgements, or a
    // disconnect signal raised while the previous request's answer was already in. (The
    // back-test pump's acknowledgements may be posted ahead of its requests.)
    if (!how.own_ids) {
      road.attr(VTK("clear"))();
      // The stop puts its word on the road as it begins (stop_with_report), and it is read here
      // after the clear: a stop either shows now, or its word is on the road for the wait below.
      // Without this a refresh due meanwhile went out and its wait cleared the word away.
      if (native(self).stopping.load()) return;
    }
    nb::object id;
    if (how.own_ids) {
      id = own_request_id(self, r.kw);
    } else {
      id = item(r.kw, VTK("nRequestID"));
      nb::getattr(self, VTK("_nRequestID_req")).attr(VTK("append"))(id);
      set_on_road(self, id, true);
    }
    nb::object ret = r.method(r.field, id);
    std::string line = send_line(r.reqoper, ret, id, r.kw);
    bool no_log = flag(r.kw, VTK("no_log"));
    bool wait_return = flag(r.kw, VTK("wait_return"));
    bool by_id = take_claim(self, r.kw) && wait_return;
    auto give = [&](nb::handle outcome) {
      if (by_id)
        deliver_outcome(self, id, outcome);
      else
        outcomes.attr(VTK("put"))(outcome);
    };
    if (!no_log) log_line(self, line, false);
    if (truthy(ret)) {
      if (wait_return) give(nb::none());
      if (!no_log || how.own_ids) py_print()(line);
      if (!how.own_ids) set_on_road(self, id, false);
      if (refresh && !how.own_ids) release_refresh(self, id);
      continue;
    }

    bool last = false, failed = false;
    nb::object rspinfo = nb::none();
    try {
      double timeout = how.own_ids ? ack_timeout(self)
                                   : login_book_wait(self, id, r.kw, ack_timeout(self));
      while (!last) {
        nb::object ack = road.attr(VTK("get"))(nb::arg("timeout") = timeout);
        if (PyUnicode_Check(ack.ptr()) &&
            PyUnicode_CompareWithASCIIString(ack.ptr(), "Disconnected") == 0) {
          // An order or a cancel may still be answered after the link came back.
          if (!how.orders_outlive_disconnect || !is_order_request(r.kw) ||
              native(self).stopping.load())
            throw std::runtime_error("Disconnected");
          ack = road.attr(VTK("get"))(nb::arg("timeout") = 10.0);
        }
        rspinfo = item(ack, VTK("pRspInfo"));
        if (item(ack, VTK("nRequestID")).equal(id)) {
          nb::object is_last = item(ack, VTK("bIsLast"));
          last = truthy(is_last);
          if (last) answer_complete(self, r, id, is_last, rspinfo, no_log);
        }
        spinner_step(self);
      }
    } catch (nb::python_error&) {
      failed = true;
    } catch (std::exception&) {
      failed = true;
    }
    // A query only the session itself asked (no caller waits for it) that the stop cut short
    // lost nothing anyone reads.
    if (failed && !wait_return && flag(r.kw, VTK("no_back")) && native(self).stopping.load())
      failed = false, no_log = true;
    if (failed) {
      log_stamped(self,
                  text_of(r.reqoper) + ":执行出错,数据丢失,参数:" + record_text(r.kw) +
                      ",请求编号:" + text_of(id) + "\n",
                  true);
      if (wait_return) give(nb::none());
      // The login chain's order or trade query that got no answer is asked again, as one that
      // failed (a link that dropped meanwhile has a new chain of its own).
      if (!how.own_ids && (is_text_req(r.kw, "ReqQryOrder") || is_text_req(r.kw, "ReqQryTrade")))
        login_book_answer(self, id,
                          is_text_req(r.kw, "ReqQryOrder") ? LoginBook::kOrders : LoginBook::kTrades,
                          text_of(r.reqoper) + "未收到应答");
    } else if (wait_return) {
      nb::object outcome = nb::bool_(true);
      if (error_id_nonzero(rspinfo))
        outcome = is_order_request(r.kw) ? get_or_none(rspinfo, VTK("ErrorMsg")) : nb::none();
      give(outcome);
    }
    if (spare)
      call_method(gate, VTK("_add_spare_reqtime"), r.kw);
    else if (gate.is_valid())
      gate_count(gate, r.kw);
    if (!how.own_ids) set_on_road(self, id, false);
    if (refresh && !how.own_ids) release_refresh(self, id);
  }
}

namespace {

// The values local_order sets itself, in the order it sets them, and the record keys they go to.
constexpr int kFixedPuts = 9;
nb::handle fixed_key(int i) {
  static const nb::handle keys[kFixedPuts] = {
      VTK("StatusMsg"),           VTK("OrderStatus"),   VTK("Direction"),
      VTK("CombOffsetFlag"),      VTK("CombHedgeFlag"), VTK("LimitPrice"),
      VTK("VolumeTotalOriginal"), VTK("VolumeTotal"),   VTK("RequestID")};
  return keys[i];
}

// The request keys the fixed puts read, in the order local_order reads them.
constexpr int kRequestReads = 6;
nb::handle read_key(int i) {
  static const nb::handle keys[kRequestReads] = {VTK("Direction"), VTK("Offset"),
                                                 VTK("HedgeFlag"), VTK("LimitPrice"),
                                                 VTK("Volume"),    VTK("nRequestID")};
  return keys[i];
}

// Request keys whose values the local record never takes as they stand.
bool request_only_key(PyObject* k) {
  return PyUnicode_CompareWithASCIIString(k, "nRequestID") == 0 ||
         PyUnicode_CompareWithASCIIString(k, "Direction") == 0 ||
         PyUnicode_CompareWithASCIIString(k, "LimitPrice") == 0;
}

// The local records of a record class that starts from plain defaults, made from one prepared
// dict: the record's keys in its order, holding the values of the record made last. A new record
// is that dict copied once the values that differ this time are stored into it; most of an
// order's values (instrument, exchange, flags, the session's ids) are the same objects order
// after order. The class's dicts are watched, and the request keys planned for the last layout
// of request seen, so the result is the general path's, key for key and value for value.
class LocalRecords {
 public:
  // The record of `kw`, its words looked up in `direction` and `offset` (which never change), or
  // an invalid object when the general path must make it (a request without one of the keys
  // the record reads, which the general path then reports). `fields` gets the record's working
  // fields (see working_field), or stays invalid where one of them is made fresh for the record.
  nb::object make(const rec::RecordStart& start, nb::handle kw, nb::handle direction,
                  nb::handle offset, nb::object (&fields)[kWorkingFields]) {
    // What this lets go of is let go of last: freeing an object may run code that comes back here.
    std::vector<nb::object> dropped;
    dropped.reserve(16);
    if (!py::exact_dict(kw) || !start.plain()) return {};
    if (!prepared_ok_ || !defaults_.is(start.defaults) || !fresh_.is(start.fresh) ||
        changes_ != rec::record_start_changes()) {
      if (!prepare(start, dropped)) return {};
    }
    if (!walk_request(kw.ptr()) && !(plan(kw.ptr(), dropped) && walk_request(kw.ptr()))) return {};
    PyObject* read[kRequestReads];
    for (int i = 0; i < kRequestReads; ++i) {
      if (read_at_[i] < 0) return {};
      read[i] = values_[static_cast<size_t>(read_at_[i])];
    }
    // The fixed puts, as local_order sets them.
    PyObject* fixed[kFixedPuts] = {VTK("vantrel报单已报送").ptr(),
                                   VTK("a").ptr(),
                                   words_[0].code(direction, read[0]),
                                   words_[1].code(offset, read[1]),
                                   read[2],
                                   read[3],
                                   read[4],
                                   read[4],
                                   read[5]};
    // The slots this record sets; those only the last record set go back to their defaults.
    ++stamp_;
    now_.clear();
    auto set = [&](size_t slot, PyObject* v) {
      if (mark_[slot] != stamp_) {
        mark_[slot] = stamp_;
        now_.push_back(slot);
      }
      want_[slot] = v;
    };
    for (int i = 0; i < kFixedPuts; ++i) set(fixed_slot_[i], fixed[i]);
    for (size_t i = 0; i < request_slots_.size(); ++i)
      if (request_slots_[i] >= 0) set(static_cast<size_t>(request_slots_[i]), values_[i]);
    auto store = [&](size_t slot, PyObject* v) {
      if (v == held_[slot].ptr()) return;
      if (PyDict_SetItem(prepared_.ptr(), keys_[slot].ptr(), v) < 0) {
        prepared_ok_ = false;  // made again next time, whatever this left half done
        throw nb::python_error();
      }
      dropped.push_back(std::move(held_[slot]));
      held_[slot] = nb::borrow(v);
    };
    for (size_t slot : last_)
      if (mark_[slot] != stamp_ && base_[slot].is_valid()) store(slot, base_[slot].ptr());
    for (size_t slot : now_) store(slot, want_[slot]);
    last_.swap(now_);
    // held_ now holds the record's values, but for fresh ones this record does not set.
    for (int i = 0; i < kWorkingFields; ++i) {
      const long slot = working_slot_[i];
      if (slot >= 0 && !base_[static_cast<size_t>(slot)].is_valid() &&
          mark_[static_cast<size_t>(slot)] != stamp_) {
        for (nb::object& f : fields) f = nb::object();
        break;
      }
      fields[i] = slot < 0 ? nb::none() : held_[static_cast<size_t>(slot)];
    }
    nb::object out = nb::steal(PyDict_Copy(prepared_.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    for (size_t i : fresh_slots_) {
      if (mark_[i] == stamp_) continue;  // the request's own value
      nb::object made = rec::fresh_value(factories_[i]);
      if (PyDict_SetItem(out.ptr(), keys_[i].ptr(), made.ptr()) < 0) throw nb::python_error();
    }
    return out;
  }

 private:
  // The prepared dict of `start`: its record with the fixed keys set (added where it lacks them).
  bool prepare(const rec::RecordStart& start, std::vector<nb::object>& dropped) {
    for (nb::object* o : {&defaults_, &fresh_, &prepared_, &index_})
      dropped.push_back(std::move(*o));
    for (auto* v : {&keys_, &held_, &base_, &factories_, &request_keys_})
      for (nb::object& o : *v) dropped.push_back(std::move(o));
    keys_.clear(), held_.clear(), base_.clear(), factories_.clear(), request_keys_.clear();
    request_slots_.clear();
    fresh_slots_.clear();
    last_.clear();
    prepared_ok_ = false;
    if (!rec::watch_record_start(start)) return false;
    nb::object p = start.make();
    for (int i = 0; i < kFixedPuts; ++i)
      if (PyDict_SetItem(p.ptr(), fixed_key(i).ptr(), Py_None) < 0) throw nb::python_error();
    nb::dict index;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(p.ptr(), &pos, &k, &v)) {
      PyObject* factory = PyDict_GetItemWithError(start.fresh.ptr(), k);
      if (!factory && PyErr_Occurred()) throw nb::python_error();
      index[nb::handle(k)] = nb::int_(keys_.size());
      if (factory) fresh_slots_.push_back(keys_.size());
      keys_.push_back(nb::borrow(k));
      held_.push_back(nb::borrow(v));
      base_.push_back(factory ? nb::object() : nb::borrow(v));
      factories_.push_back(factory ? nb::borrow(factory) : nb::object());
    }
    for (int i = 0; i < kFixedPuts; ++i) fixed_slot_[i] = nb::cast<size_t>(index[fixed_key(i)]);
    for (int i = 0; i < kWorkingFields; ++i) {
      PyObject* at = PyDict_GetItemWithError(index.ptr(), working_field(i).ptr());
      if (!at && PyErr_Occurred()) throw nb::python_error();
      working_slot_[i] = at ? PyLong_AsLong(at) : -1;
    }
    defaults_ = start.defaults;
    fresh_ = start.fresh;
    changes_ = rec::record_start_changes();
    prepared_ = std::move(p);
    index_ = std::move(index);
    want_.assign(keys_.size(), nullptr);
    mark_.assign(keys_.size(), 0);
    prepared_ok_ = true;
    return true;
  }

  // Plans the keys of request `kw`: the slot each key's value goes to, or -1. False for a request
  // with a key that is a text of a subclass (it may compare in its own way).
  bool plan(PyObject* kw, std::vector<nb::object>& dropped) {
    for (nb::object& o : request_keys_) dropped.push_back(std::move(o));
    request_keys_.clear();
    request_slots_.clear();
    for (long& at : read_at_) at = -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kw, &pos, &k, &v)) {
      long slot = -1;
      if (PyUnicode_Check(k)) {
        // A validation, not a fast path: a subclass's text may compare in its own way.
        if (!PyUnicode_CheckExact(k)) return false;
        for (int i = 0; i < kRequestReads; ++i)
          if (PyUnicode_Compare(k, read_key(i).ptr()) == 0)
            read_at_[i] = static_cast<long>(request_keys_.size());
        PyObject* at = request_only_key(k) ? nullptr : PyDict_GetItemWithError(index_.ptr(), k);
        if (!at && PyErr_Occurred()) throw nb::python_error();
        if (at) slot = PyLong_AsLong(at);
      }
      request_keys_.push_back(nb::borrow(k));
      request_slots_.push_back(slot);
    }
    return true;
  }

  // Reads the request's values into values_; false when `kw` holds other keys or another order
  // of keys than the plan's. Runs no Python code.
  bool walk_request(PyObject* kw) {
    const size_t n = request_keys_.size();
    if (static_cast<size_t>(PyDict_GET_SIZE(kw)) != n) return false;
    values_.resize(n);
    Py_ssize_t pos = 0;
    PyObject* k;
    for (size_t i = 0; PyDict_Next(kw, &pos, &k, &values_[i]); ++i)
      if (request_keys_[i].ptr() != k) return false;
    return true;
  }

  // A word's code as last looked up: the same word object has the same code.
  struct LastWord {
    nb::object word, code_of_word;
    PyObject* code(nb::handle words, PyObject* w) {
      if (w != word.ptr()) {
        nb::object c = item(words, w);
        word = nb::borrow(w);
        code_of_word = std::move(c);
      }
      return code_of_word.ptr();
    }
  };

  nb::object defaults_, fresh_;  // what prepared_ was made from
  unsigned long long changes_ = 0;
  nb::object prepared_, index_;          // index_: each key of prepared_ to its slot
  std::vector<nb::object> keys_, held_;  // prepared_'s keys and values, in order
  std::vector<nb::object> base_;         // each key's default value; invalid for fresh ones
  std::vector<nb::object> factories_;    // the factory of each fresh one
  size_t fixed_slot_[kFixedPuts] = {};
  long working_slot_[kWorkingFields] = {};  // -1 for a working field the record lacks
  std::vector<nb::object> request_keys_;
  std::vector<long> request_slots_;
  long read_at_[kRequestReads] = {-1, -1, -1, -1, -1, -1};  // where the request holds them
  LastWord words_[2];                                       // direction, offset
  std::vector<size_t> fresh_slots_;
  bool prepared_ok_ = false;
  std::vector<PyObject*> want_;           // the values the record being made sets, by slot
  std::vector<unsigned long long> mark_;  // the stamp of the last record that set each slot
  unsigned long long stamp_ = 0;
  std::vector<size_t> now_, last_;  // the slots this record and the last one set
  std::vector<PyObject*> values_;   // the request's values, in its order (borrowed)
};

// The strategy's words for direction and offset, and their CTP codes.
struct OrderWords {
  nb::dict direction, offset;
  mutable LocalRecords records;  // used with the GIL held, by one record at a time
  OrderWords() {
    direction[VTK("Buy")] = "0";
    direction[VTK("Sell")] = "1";
    offset[VTK("Open")] = "0";
    offset[VTK("Close")] = "1";
    offset[VTK("CloseToday")] = "3";
    offset[VTK("CloseYesterday")] = "4";
  }
};

// The local record of a sent insert: the order as the strategy asked for it, status "a". The
// request's own keys the record has come after the ones set here, as two updates would give them.
// A record class that starts from plain defaults has its record written in place in their copy:
// every key it may take is there already, so the key order is the defaults' either way.
// `fields` gets the record's working fields when the record is made from a prepared copy.
// With `cached` false the words' prepared copy is left alone (it serves one thread at a time)
// and the record is made whole.
nb::object local_order(nb::handle kw, const OrderWords& words,
                       nb::object (&fields)[kWorkingFields], bool cached = true) {
  nb::handle cls = frame::imports().Order;
  rec::RecordStart start = rec::record_start(cls);
  const bool plain = py::fast_paths() && start.plain();  // else made through the class
  if (plain && cached) {
    nb::object out = words.records.make(start, kw, words.direction, words.offset, fields);
    if (out.is_valid()) return out;
  }
  nb::object volume;
  const nb::object fixed[kFixedPuts] = {nb::borrow(VTK("vantrel报单已报送")),
                                        nb::borrow(VTK("a")),
                                        item(words.direction, item(kw, read_key(0))),
                                        item(words.offset, item(kw, read_key(1))),
                                        item(kw, read_key(2)),
                                        item(kw, read_key(3)),
                                        volume = item(kw, read_key(4)),
                                        volume,
                                        item(kw, read_key(5))};
  nb::object out = plain ? start.make() : nb::object(nb::dict());
  nb::object made = plain ? nb::object() : cls();  // what the record class knows
  auto put = [&](nb::handle key, nb::handle value) {
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  };
  for (int i = 0; i < kFixedPuts; ++i) put(fixed_key(i), fixed[i]);
  auto known = [&](nb::handle key) {
    if (!plain) return has_key(made, key);
    int held = PyDict_Contains(out.ptr(), key.ptr());
    if (held < 0) throw nb::python_error();
    return held == 1;
  };
  nb::object request = nb::borrow(kw);
  if (!PyDict_Check(kw.ptr())) {
    request = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kw.ptr()));
    if (!request.is_valid()) throw nb::python_error();
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(request.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    nb::handle k(key);
    if (!known(k) || k.equal(VTK("nRequestID")) || k.equal(VTK("Direction")) ||
        k.equal(VTK("LimitPrice")))
      continue;
    put(k, nb::handle(value));
  }
  return plain ? out : rec::new_record_dict(cls, out);
}

// An order goes out under the front and session of the session that sends it: one queued before a
// reconnection takes the new ids into its record and its order_id.
void own_session_ids(nb::handle self, nb::handle kw) {
  nb::object front = attr_of(self, VTK("_FrontID"));
  nb::object session = attr_of(self, VTK("_SessionID"));
  if (item(kw, VTK("FrontID")).equal(front) && item(kw, VTK("SessionID")).equal(session)) return;
  nb::str order_id(
      (text_of(front) + "_" + text_of(session) + "_" + text_of(item(kw, VTK("OrderRef")))).c_str());
  for (auto [key, value] : {std::pair<nb::handle, nb::handle>{VTK("FrontID"), front},
                            {VTK("SessionID"), session},
                            {VTK("order_id"), order_id}})
    if (PyObject_SetItem(kw.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// One order request sent, as the order sender and an order entry sending its own request (see
// send_order_here) both send it: the send line, and the answer for the caller: the order's local
// "a" record by order_id, the cancel's text, or the line itself when the send failed.
struct Sent {
  std::string line;
  nb::object answer;
  bool failed;
  bool log;
};

// With `log_now`, a sent order's line is logged under the data_lock that files its record, so
// that a return worker that took the lock meanwhile is waited for once, not twice.
Sent send_order(nb::handle self, const Request& r, const OrderWords& words, bool log_now = false) {
  bool insert = is_text_req(r.kw, "OrderInsert", VTK("reqfunc"));
  if (insert) own_session_ids(self, r.kw);
  nb::object id = item(r.kw, VTK("nRequestID"));
  nb::object ret = r.method(r.field, id);
  Sent sent{send_line(r.reqoper, ret, id, r.kw), nb::object(), truthy(ret),
            !flag(r.kw, VTK("no_log"))};
  if (sent.failed) {
    sent.answer = nb::str(sent.line.c_str(), sent.line.size());
    return sent;
  }
  nb::object order_id = item(r.kw, VTK("order_id"));
  nb::dict answer;
  std::optional<DataLock> hold;
  if (log_now && sent.log) hold.emplace(self);
  if (insert) {
    nb::object book = attr_of(self, VTK("_OrderDict"));
    // What a plain dict book holds under the hold that stored it, without looking it up again.
    nb::object stored;
    {
      // The lock is re-entrant: the hold above serves, where there is one.
      std::optional<DataLock> held;
      if (!hold) held.emplace(self);
      if (!has_key(book, order_id)) {
        nb::object fields[kWorkingFields];
        nb::object rec = local_order(r.kw, words, fields);
        if (PyObject_SetItem(book.ptr(), order_id.ptr(), rec.ptr()) < 0) throw nb::python_error();
        order_stored(self, book, order_id, rec, fields[0].is_valid() ? &fields : nullptr);
        if (hold && py::exact_dict(book)) stored = std::move(rec);
      }
    }
    answer[order_id] = stored.is_valid() ? stored : item(book, order_id);
  } else {
    answer[order_id] = "vantrel撤单已报送";
  }
  // As log_line writes it, under the hold taken above.
  if (hold) frame::session_log(self, std::string_view(sent.line), false, "rtn_queue");
  sent.answer = answer;
  return sent;
}

// What a failed send leaves: the line in the log, then the answer handed over (`deliver`), the
// line on the screen, and the send counted by the rate gate.
template <class Deliver>
void failed_send(nb::handle self, nb::handle gate, const Request& r, const Sent& sent,
                 Deliver deliver) {
  if (sent.log) log_line(self, sent.line, false);
  deliver();
  py_print()(sent.line);
  gate_count(gate, r.kw);
}

// What the order sender owes after a send that a caller waits for: the send line and the
// answer, handed over once the GIL is let go of as it waits for the next request, and then, with
// the GIL again, the report of a failed write and the references let go of. Its turn at sending
// ends once the line is written.
struct Owed {
  std::optional<QuietLine> line;
  std::optional<OrderAnswer> answer;
  nb::object answer_object;
  std::unique_lock<std::mutex>* turn = nullptr;

  static void run(void* context) noexcept {
    auto* owed = static_cast<Owed*>(context);
    if (owed->line) owed->line->write();
    if (owed->answer) owed->answer->give();
    if (owed->turn && owed->turn->owns_lock()) owed->turn->unlock();
  }

  void settle(nb::handle fallback) {
    if (line) line->finish();
    line.reset();
    // An answer nobody took any more (the caller gone meanwhile) goes on the channel.
    if (answer && !answer->finish()) fallback.attr(VTK("put"))(answer_object);
    answer.reset();
    answer_object = nb::object();
  }
};

// The words of the local records of orders sent by their own callers (made once, never freed:
// callers may send until the interpreter ends).
const OrderWords& shared_words() {
  static const OrderWords* words = new OrderWords();
  return *words;
}

void take_turn(std::unique_lock<std::mutex>& turn) {
  if (!turn.try_lock()) py::without_gil([&] { turn.lock(); });
}

void whilereq_order(nb::handle self) {
  nb::object queue = nb::getattr(self, VTK("_sendReqQryqueue_order"));
  nb::object answers = nb::getattr(self, VTK("_ReturnData_order"));
  nb::object gate = nb::getattr(self, VTK("_TimeFrequency"));
  const OrderWords words;
  std::unique_lock<std::mutex> turn(native(self).order_turn, std::defer_lock);
  Owed owed;
  owed.turn = &turn;
  weft::ReleaseHook hook{&Owed::run, &owed};
  nb::object capsule = nb::steal(PyCapsule_New(&hook, weft::kReleaseHookName, nullptr));
  if (!capsule.is_valid()) throw nb::python_error();
  nb::object get_after = nb::getattr(queue, VTK("_get_after"), nb::none());
  for (;;) {
    nb::object it;
    if (owed.answer && !get_after.is_none()) {
      it = get_after(capsule);
    } else {
      if (owed.answer) py::without_gil([&] { Owed::run(&owed); });
      if (turn.owns_lock()) turn.unlock();
      it = queue.attr(VTK("get"))();
    }
    owed.settle(answers);
    if (is_stop(it)) return;
    // After a shutdown no order may go out through the released API.
    if (!wait_for_login(self)) return;
    take_turn(turn);
    Request r = unpack(it);
    pass_gate(gate, r.kw);
    // A caller that gave up waiting has been answered already: its request is withdrawn.
    if (!claim_order_send(self, r.kw)) continue;
    Sent sent = send_order(self, r, words);
    if (sent.failed) {
      failed_send(self, gate, r, sent, [&] {
        if (!deliver_order_answer(self, r.kw, sent.answer) && flag(r.kw, VTK("wait_return")))
          answers.attr(VTK("put"))(sent.answer);
      });
      continue;
    }
    gate_count(gate, r.kw);
    if (!order_awaited(self, r.kw)) {
      // Sent by sendreq alone: the answer goes on the channel now.
      if (sent.log) log_line(self, sent.line, false);
      answers.attr(VTK("put"))(sent.answer);
      continue;
    }
    // The caller waits for its answer spinning, without the GIL. The answer is handed over as
    // this thread lets go of the GIL to wait for its next request, and this thread takes the GIL
    // again only for that request: the caller finds the GIL free instead of sleeping until this
    // thread lets go of it, and this thread does not sleep on the GIL the caller then holds. The
    // send line goes to the log first, as it did while this thread held the GIL.
    if (sent.log) owed.line.emplace(self, sent.line);
    owed.answer.emplace(self, r.kw, sent.answer);
    owed.answer_object = sent.answer;
  }
}

}  // namespace

void add_senders(nb::dict ns) {
  def_method(ns, "_whilereq", [](nb::handle self) { whilereq(self, Pump{}); });
  def_method(ns, "_whilereq_order", [](nb::handle self) { whilereq_order(self); });
}

}  // namespace vantrel::trader::session

namespace vantrel::trader {

nb::object local_order_record(nb::handle kw) {
  nb::object fields[kWorkingFields];
  return session::local_order(kw, session::shared_words(), fields, false);
}

void send_claimed(nb::handle self, nb::handle reqfuncname, nb::handle kw) {
  std::set<PyObject*>& claimed = native(self).claimed;
  claimed.insert(kw.ptr());
  try {
    sendreq(self, reqfuncname, kw);
  } catch (...) {
    claimed.erase(kw.ptr());  // nothing was queued
    throw;
  }
  // A request the builder did not queue leaves no claim behind.
  nb::object id = get_or_none(kw, VTK("nRequestID"));
  if (id.is_none() || !get_or_none(nb::getattr(self, VTK("_ReqID")), id).is(kw))
    claimed.erase(kw.ptr());
}

namespace {
thread_local PyObject* t_taking = nullptr;  // the record whose request sendreq hands back
thread_local PyObject* t_taken = nullptr;   // what it handed back (owned)
}  // namespace

TakenRequest::TakenRequest(nb::handle record) : record_(record.ptr()) { t_taking = record_; }

TakenRequest::~TakenRequest() {
  t_taking = nullptr;
  Py_CLEAR(t_taken);
}

nb::object TakenRequest::item() {
  t_taking = nullptr;
  PyObject* got = t_taken;
  t_taken = nullptr;
  return got ? nb::steal(got) : nb::object();
}

bool take_request(nb::handle record, nb::handle item) {
  if (!t_taking || t_taking != record.ptr() || t_taken) return false;
  t_taken = Py_NewRef(item.ptr());
  return true;
}

nb::object call_optional_method(nb::handle obj, nb::handle name) {
  // Called through the method protocol: the same lookup as getattr, without a bound method.
  PyObject* stack[2] = {nullptr, obj.ptr()};
  PyObject* r =
      PyObject_VectorcallMethod(name.ptr(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r) return nb::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
    throw nb::python_error();
  nb::python_error failed;  // the call's own, should the attribute be there after all
  if (nb::getattr(obj, name, nb::none()).is_none()) return nb::object();
  throw failed;
}

namespace {

// self._sendReqQryqueue_order, or None (asked up to three times per order).
nb::object order_chan(nb::handle self) {
  return attr_of(self, VTK("_sendReqQryqueue_order"), nb::none());
}

}  // namespace

// A ThreadChan itself is asked directly (the method call's dispatch costs more than the answer),
// any other channel through its method.
bool order_sender_idle(nb::handle self) {
  nb::object chan = order_chan(self);
  if (const weft::ChanApi* api = quotes::detail::chan_api()) {
    int r = api->idle(chan.ptr());
    if (r < 0) throw nb::python_error();
    if (r < 2) return r == 1;
  }
  nb::object idle = call_optional_method(chan, VTK("_idle"));
  return idle.is_valid() && truthy(idle);
}

void nudge_order_sender(nb::handle self) {
  nb::object chan = order_chan(self);
  if (const weft::ChanApi* api = quotes::detail::chan_api()) {
    int r = api->nudge(chan.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 1) return;
  }
  call_optional_method(chan, VTK("_nudge"));
}

nb::object send_order_here(nb::handle self, nb::handle it) {
  Native& nat = native(self);
  if (nat.stopping.load() || nat.released.load()) return nb::object();
  if (!truthy(attr_of(self, VTK("_is_login")))) return nb::object();
  // The sender holds the turn from taking a request until its send line is written: with the
  // turn held here and nothing queued, everything sent before is out and logged.
  std::unique_lock<std::mutex> turn(nat.order_turn, std::try_to_lock);
  if (!turn.owns_lock() || !order_sender_idle(self)) return nb::object();
  session::Request r = session::unpack(it);
  nb::object gate = attr_of(self, VTK("_TimeFrequency"));
  if (!session::gate_allows(gate, r.kw)) return nb::object();
  session::Sent sent = session::send_order(self, r, session::shared_words(), true);
  if (sent.failed) {
    session::failed_send(self, gate, r, sent, [] {});
    return sent.answer;
  }
  session::gate_count(gate, r.kw);
  return sent.answer;
}

void put_first_query(nb::handle self, nb::handle item) {
  native(self).first_queries.push_back(Py_NewRef(item.ptr()));
  nb::getattr(self, VTK("_sendReqQryqueue")).attr(VTK("put"))(session::first_query_mark());
}

bool take_claim(nb::handle self, nb::handle kw) { return native(self).claimed.erase(kw.ptr()) > 0; }

void deliver_outcome(nb::handle self, nb::handle nRequestID, nb::handle outcome) {
  box_put(native(self).outcomes, nb::cast<long long>(nRequestID), outcome);
}

nb::object wait_outcome(nb::handle self, nb::handle nRequestID) {
  Native& nat = native(self);
  long long id = nb::cast<long long>(nRequestID);
  // Checked once a second, so a caller never outlives its session's shutdown.
  for (;;) {
    if (PyObject* got = box_take(nat.outcomes, id, 1.0, false)) return nb::steal(got);
    if (nat.stopping.load()) {
      if (PyObject* got = box_take(nat.outcomes, id, 0.0, true)) return nb::steal(got);
      return nb::object();
    }
  }
}

}  // namespace vantrel::trader
