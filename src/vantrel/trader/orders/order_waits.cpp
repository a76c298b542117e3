// Order entry and cancel take the order sender's answer to their own request, never the next
// answer that happens to arrive: a late answer after a time-out cannot reach the next caller.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>
#include <vector>

#include "py/gil.h"
#include "py/interp.h"
#include "py/records.h"
#include "trader/orders/internal.h"
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

// Takes the box's mutex; a wait for it releases the GIL, so a holder never blocks on a waiter.
std::unique_lock<std::mutex> hold(OrderWaits& box) {
  std::unique_lock<std::mutex> lk(box.mu, std::try_to_lock);
  if (!lk.owns_lock()) py::without_gil([&] { lk.lock(); });
  return lk;
}

}  // namespace

bool claim_order_send(nb::handle self, nb::handle record) {
  OrderWaits& box = native(self).order_waits;
  PyObject* dropped = nullptr;
  {
    auto lk = hold(box);
    auto it = box.entries.find(record.ptr());
    if (it == box.entries.end()) return true;
    if (it->second.state != OrderWaits::kWithdrawn) {
      it->second.state = OrderWaits::kSending;
      return true;
    }
    dropped = it->second.record;
    box.entries.erase(it);
  }
  Py_XDECREF(dropped);
  return false;
}

bool order_awaited(nb::handle self, nb::handle record) {
  OrderWaits& box = native(self).order_waits;
  auto lk = hold(box);
  return box.entries.count(record.ptr()) > 0;
}

OrderAnswer::OrderAnswer(nb::handle self, nb::handle record, nb::handle answer)
    : box_(native(self).order_waits), key_(record.ptr()), answer_(Py_NewRef(answer.ptr())) {}

OrderAnswer::~OrderAnswer() { finish(); }

void OrderAnswer::give(bool gil_held) {
  {
    std::unique_lock<std::mutex> lk =
        gil_held ? hold(box_) : std::unique_lock<std::mutex>(box_.mu);
    auto it = box_.entries.find(key_);
    if (it == box_.entries.end()) return;
    found_ = true;
    if (it->second.state == OrderWaits::kWithdrawn) {
      // The caller stopped waiting while the request was on its way: nobody is to get this.
      dropped_[0] = it->second.record;
      box_.entries.erase(it);
    } else {
      it->second.state = OrderWaits::kAnswered;
      dropped_[1] = it->second.answer;
      it->second.answer = answer_;
      answer_ = nullptr;
      box_.delivered.fetch_add(1, std::memory_order_release);
    }
  }
  box_.cv.notify_all();
}

bool OrderAnswer::finish() {
  Py_XDECREF(answer_);
  for (PyObject*& d : dropped_) Py_XDECREF(d);
  answer_ = dropped_[0] = dropped_[1] = nullptr;
  return found_;
}

bool deliver_order_answer(nb::handle self, nb::handle record, nb::handle answer) {
  OrderAnswer a(self, record, answer);
  a.give(true);
  return a.finish();
}

void break_order_waits(nb::handle self) {
  OrderWaits& box = native(self).order_waits;
  {
    auto lk = hold(box);
    ++box.breaks;
  }
  box.cv.notify_all();
}

void stop_order_waits(nb::handle self) {
  OrderWaits& box = native(self).order_waits;
  {
    auto lk = hold(box);
    ++box.breaks;
    box.stopped = true;
  }
  box.cv.notify_all();
}

const char* const kStoppedText = "交易会话已停止,命令未执行";

}  // namespace vantrel::trader

namespace vantrel::trader::orders {

OrderWait::OrderWait(nb::handle self, nb::handle record)
    : box_(native(self).order_waits), key_(record.ptr()) {
  // The record is this request's own (hand_over copies the caller's dict), and the entry keeps it
  // alive: no other request can share its key.
  auto lk = hold(box_);
  box_.entries.emplace(key_, OrderWaits::Entry{OrderWaits::kWaiting, Py_NewRef(key_), nullptr});
  breaks_ = box_.breaks;
}

OrderWait::~OrderWait() {
  if (!open_) return;
  // sendreq raised before queueing: the entry is nobody's.
  PyObject* record = nullptr;
  PyObject* answer = nullptr;
  {
    auto lk = hold(box_);
    auto it = box_.entries.find(key_);
    if (it != box_.entries.end()) {
      record = it->second.record;
      answer = it->second.answer;
      box_.entries.erase(it);
    }
  }
  Py_XDECREF(record);
  Py_XDECREF(answer);
}

nb::object OrderWait::wait(double timeout) {
  using Clock = std::chrono::steady_clock;
  auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(timeout > 0 ? timeout : 0));
  PyObject* got = nullptr;
  PyObject* record = nullptr;
  py::without_gil([&] {
    std::unique_lock<std::mutex> lk(box_.mu);
    auto deadline = Clock::now() + span;
    // A request already on its way is sent within moments; it gets one more span before the
    // caller gives up on it too.
    auto last_chance = deadline + span;
    // Once the session stops, a request on its way gets a moment, no more: the sender answers
    // it at once unless it is gone with the session.
    const auto stop_grace = std::chrono::milliseconds(300);
    bool stop_seen = false;
    // The sender answers within tens of microseconds: a short spin saves the wake-up of a
    // sleeping thread, which would cost more than the whole send.
    auto spin_end = Clock::now() + std::chrono::microseconds(400);
    for (;;) {
      auto it = box_.entries.find(key_);
      if (it == box_.entries.end()) return;
      OrderWaits::Entry& e = it->second;
      if (e.state == OrderWaits::kAnswered) {
        got = e.answer;  // the reference moves to the caller
        record = e.record;
        box_.entries.erase(it);
        return;
      }
      auto now = Clock::now();
      bool broke = box_.breaks != breaks_ || box_.stopped;
      if (box_.stopped && !stop_seen) {
        stop_seen = true;
        last_chance = std::min(last_chance, now + stop_grace);
      }
      if ((e.state == OrderWaits::kWaiting && (now >= deadline || broke)) || now >= last_chance) {
        e.state = OrderWaits::kWithdrawn;  // left for the sender, which drops the request
        return;
      }
      if (now < spin_end) {
        unsigned long long seen = box_.delivered.load(std::memory_order_acquire);
        lk.unlock();
        for (unsigned k = 0; box_.delivered.load(std::memory_order_acquire) == seen; ++k) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          if ((k & 63) == 63 && Clock::now() >= spin_end) break;
        }
        lk.lock();
        continue;
      }
      box_.cv.wait_until(lk, e.state == OrderWaits::kSending ? last_chance
                                                             : std::min(deadline, last_chance));
    }
  });
  open_ = false;
  Py_XDECREF(record);
  if (!got) return nb::object();
  return nb::steal(got);
}

nb::object request_of(nb::handle record) {
  // dict(record), which for a plain dict is its copy.
  PyObject* copy =
      py::exact_dict(record)
          ? PyDict_Copy(record.ptr())
          : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), record.ptr());
  if (!copy) throw nb::python_error();
  return nb::steal(copy);
}

namespace {

// The caller's dict shows what the request became (order_id, OrderRef, nRequestID, ...), as it
// did when the request was built in it.
void mirror(nb::handle record, nb::handle request) {
  PyObject* rec = record.ptr();
  PyObject* req = request.ptr();
  if (py::exact_dict(rec) && py::exact_dict(req)) {
    // The request began as a copy of the record: while their keys run alike, in the same order,
    // none of the record's is gone and only the values that differ are written.
    Py_ssize_t rpos = 0, qpos = 0;
    PyObject *rkey, *rvalue, *qkey, *qvalue;
    bool alike = true;
    std::vector<std::pair<nb::object, nb::object>> changed;
    while (PyDict_Next(rec, &rpos, &rkey, &rvalue)) {
      if (!PyDict_Next(req, &qpos, &qkey, &qvalue) || qkey != rkey) {
        alike = false;
        break;
      }
      if (qvalue != rvalue) changed.emplace_back(nb::borrow(qkey), nb::borrow(qvalue));
    }
    if (alike) {
      // Values written in place, then the keys the request added, in its order.
      for (const auto& [key, value] : changed)
        if (PyDict_SetItem(rec, key.ptr(), value.ptr()) < 0) throw nb::python_error();
      while (PyDict_Next(req, &qpos, &qkey, &qvalue))
        if (PyDict_SetItem(rec, qkey, qvalue) < 0) throw nb::python_error();
      return;
    }
    std::vector<nb::object> gone;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rec, &pos, &key, &value)) {
      int held = PyDict_Contains(req, key);
      if (held < 0) throw nb::python_error();
      if (!held) gone.push_back(nb::borrow(key));
    }
    for (const nb::object& key : gone)
      if (PyDict_DelItem(rec, key.ptr()) < 0) PyErr_Clear();
    if (PyDict_Update(rec, req) < 0) throw nb::python_error();
    return;
  }
  if (PyDict_Check(rec)) {
    for (nb::handle key : nb::list(record.attr(VTK("keys"))()))
      if (!has_key(request, key) && PyDict_DelItem(rec, key.ptr()) < 0) PyErr_Clear();
  }
  record.attr(VTK("update"))(request);
}

// self.<name>(*args), looked up as an attribute of self would be (an instance's own first),
// without making a bound method.
nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args) {
  PyObject* stack[4] = {nullptr, self.ptr()};
  size_t n = 1;
  for (nb::handle a : args) stack[1 + n++] = a.ptr();
  PyObject* r =
      PyObject_VectorcallMethod(name.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Keys and values that cannot hold a container: a record of only these is nested one level. Exact
// types because a subclass's instance may hold one in its attributes (read with the fast paths on
// only: flat_record is nested_within's shortcut).
bool plain_scalar(PyObject* o) {
  return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyBool_Check(o) || o == Py_None;
}

bool flat_record(nb::handle record) {
  if (!py::exact_dict(record)) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(record.ptr(), &pos, &key, &value))
    if (!plain_scalar(key) || !plain_scalar(value)) return false;
  return true;
}

}  // namespace

void wake_order_sender(nb::handle self) {
  // An idle sender is left asleep: the operation will most likely send its request itself.
  if (order_sender_idle(self)) return;
  nudge_order_sender(self);
}

nb::object refuse_too_deep(nb::handle self, nb::handle record, const char* label) {
  if (flat_record(record) || rec::nested_within(record)) return nb::object();
  std::string line = now_text() + " -" + label + "错误,参数嵌套超过" +
                     std::to_string(rec::kMaxNesting) + "层,无法复制,未报送\n";
  log_line(self, line, true);
  return nb::str(line.c_str(), line.size());
}

nb::object hand_over(nb::handle self, const char* reqfuncname, nb::handle record,
                     nb::handle request, const char* label, const char* hint,
                     void (*on_failure)(nb::handle record)) {
  OrderWait w(self, request);
  // With the order sender idle, this thread sends its request itself: the sender's wake-up and
  // two hand-overs of the GIL cost more than the send. Whether it is idle is asked once, by
  // send_order_here under the sender's turn (an answer asked before sendreq could be stale by
  // then anyway); a busy sender gets the request on its channel, as sendreq would have put it.
  nb::object answer;
  {
    TakenRequest taken(request);
    call_method(self, VTK("sendreq"), {py::named(reqfuncname), request});
    nb::object queued = taken.item();
    if (queued.is_valid()) {
      answer = send_order_here(self, queued);
      if (!answer.is_valid())
        nb::getattr(self, VTK("_sendReqQryqueue_order")).attr(VTK("put"))(queued);
    }
  }
  mirror(record, request);
  try {
    // An answer of a send made here came with the request as it now stands.
    if (!answer.is_valid()) {
      answer = w.wait(order_timeout(self));
      mirror(record, request);
    }
    if (answer.is_valid()) {
      if (!answer.is_none() && !PyUnicode_Check(answer.ptr())) return answer;
      on_failure(record);
      log_line(self,
               now_text() + " -" + label + "错误,错误信息:" + text_of(answer) +
                   ",参数:" + text_of(record) + hint + "\n",
               false);
      return answer;
    }
  } catch (nb::python_error&) {
    // Taking or logging the answer failed: answered like a time-out.
  }
  on_failure(record);
  // A caller the stop let go of was not kept waiting by the network: it is told so.
  if (native(self).stopping.load()) return refuse_stopped(self, label);
  std::string line =
      now_text() + " -" + label + "错误,获取回报超时,参数:" + text_of(record) + "请检查网络\n";
  log_line(self, line, true);
  return nb::str(line.c_str(), line.size());
}

nb::object refuse_stopped(nb::handle self, const char* label) {
  std::string line = now_text() + " -" + label + "错误," + kStoppedText + "\n";
  log_line(self, line, false);
  return nb::str(line.c_str(), line.size());
}

double order_timeout(nb::handle self) {
  return session::seconds_setting(self, "_order_timeout", 30.0);
}

bool is_nan(nb::handle o) {
  // No identity shortcut: a NaN is unequal to itself.
  PyObject* r = PyObject_RichCompare(o.ptr(), o.ptr(), Py_NE);
  if (!r) throw nb::python_error();
  return truthy(nb::steal(r));
}

}  // namespace vantrel::trader::orders
