// Small helpers of the market-data session: record copies, log lines, the rate gate and the
// login wait.
#include <chrono>
#include <cmath>
#include <thread>

#include "frame/frame.h"
#include "md_internal.h"
#include "py/gil.h"
#include "py/log.h"
#include "py/names.h"
#include "py/records.h"

namespace vantrel::md {

PyObject* nan_value() {
  static PyObject* v = PyFloat_FromDouble(std::nan(""));  // never freed
  return v;
}

PyObject* zero_value() {
  static PyObject* v = PyLong_FromLong(0);
  return v;
}

nb::object mdapi() { return frame::imports().mdapi; }
nb::object weftchannel() { return frame::imports().weftchannel; }

bool in_set(nb::handle set, nb::handle id) {
  int r = PySequence_Contains(set.ptr(), id.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool sets_discard(nb::handle set, nb::handle id) {
  if (PySet_Check(set.ptr())) {
    int r = PySet_Discard(set.ptr(), id.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  }
  if (!in_set(set, id)) return false;
  set.attr(VTK("discard"))(id);
  return true;
}

nb::object login_field(nb::handle self) {
  nb::object field = mdapi().attr(VTK("CThostFtdcReqUserLoginField"))();
  nb::setattr(field, VTK("BrokerID"), self.attr(VTK("_BrokerID")));
  nb::setattr(field, VTK("UserID"), self.attr(VTK("_UserID")));
  nb::setattr(field, VTK("Password"), self.attr(VTK("_Password")));
  nb::setattr(field, VTK("UserProductInfo"), nb::str(""));
  return field;
}

nb::object record_dict(nb::handle rec) {
  if (rec.is_none()) return nb::none();
  return rec::record_to_dict(rec);
}

// No sender of this session waits on its acknowledgements, so the channel is emptied every so
// many of them: it would otherwise grow by one entry per subscription batch for the life of the
// process. (Runs with the GIL held: the count needs no lock of its own.)
void put_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo) {
  constexpr long kept_at_most = 256;
  long count = nb::hasattr(self, VTK("_RoadOne_count"))
                   ? nb::cast<long>(self.attr(VTK("_RoadOne_count")))
                   : 0;
  if (++count > kept_at_most) {
    self.attr(VTK("_RoadOne")).attr(VTK("clear"))();
    count = 1;
  }
  nb::setattr(self, VTK("_RoadOne_count"), nb::int_(count));
  post_ack(self, nRequestID, bIsLast, pRspInfo);
}

void log(nb::handle self, const std::string& text, bool echo_it) {
  frame::session_log(self, nb::str(text.data(), text.size()), echo_it, "ans_queue");
}

void echo(const std::string& text) {
  nb::module_::import_("builtins").attr(VTK("print"))(nb::str(text.c_str(), text.size()));
}

std::string code_text(nb::handle code) { return text_of(frame::error_text(code)); }

void sleep_released(double seconds) {
  py::without_gil(
      [seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

void wait_gate(nb::handle gate, nb::handle kind) {
  // Asked again at once: a closed gate pauses briefly without the GIL before it answers, so the
  // tick path keeps running meanwhile.
  while (!nb::cast<bool>(gate.attr(VTK("enable_reqtime"))(kind))) {
  }
}

nb::int_ next_request_id(nb::handle self) {
  nb::object n = self.attr(VTK("_nRequestID")) + nb::int_(1);
  nb::setattr(self, VTK("_nRequestID"), n);
  return nb::borrow<nb::int_>(n);
}

bool wait_login(nb::handle self) {
  const double poll = trader::login_poll(self);
  while (!nb::cast<bool>(nb::bool_(self.attr(VTK("_is_login"))))) {
    // A released session never logs in again: its workers must get back to their channels,
    // where the stop item waits, instead of polling for good.
    if (nb::cast<bool>(nb::bool_(nb::getattr(self, VTK("_released"), nb::bool_(false)))))
      return false;
    sleep_released(poll);
  }
  return true;
}

void report_owner(nb::handle self, const std::string& text) {
  nb::dict msg;
  msg[VTK("error")] = nb::str(text.c_str(), text.size());
  msg[VTK("return")] = false;
  self.attr(VTK("ReqBack"))(msg, false);
}

}  // namespace vantrel::md
