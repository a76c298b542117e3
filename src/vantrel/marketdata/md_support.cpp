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

nb::object system_module() { return nb::module_::import_("tarvesk.libs.vantrel"); }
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
  set.attr("discard")(id);
  return true;
}

bool is_stop(nb::handle item) { return nb::isinstance<nb::str>(item) && str_of(item) == "exception"; }

nb::object login_field(nb::handle self) {
  nb::object field = mdapi().attr("CThostFtdcReqUserLoginField")();
  nb::setattr(field, "BrokerID", self.attr("_BrokerID"));
  nb::setattr(field, "UserID", self.attr("_UserID"));
  nb::setattr(field, "Password", self.attr("_Password"));
  nb::setattr(field, "UserProductInfo", nb::str(""));
  return field;
}

nb::object record_dict(nb::handle rec) {
  if (rec.is_none()) return nb::none();
  return rec::record_to_dict(rec);
}

nb::object response_ack(nb::handle n, nb::handle last, nb::handle info) {
  nb::dict ack;
  ack["nRequestID"] = n;
  ack["bIsLast"] = last;
  ack["pRspInfo"] = info;
  return ack;
}

// No sender of this session waits on its acknowledgements, so the channel is emptied every so
// many of them: it would otherwise grow by one entry per subscription batch for the life of the
// process. (Runs with the GIL held: the count needs no lock of its own.)
void put_ack(nb::handle self, nb::handle ack) {
  constexpr long kept_at_most = 256;
  nb::object road = self.attr("_RoadOne");
  long count = nb::hasattr(self, "_RoadOne_count") ? nb::cast<long>(self.attr("_RoadOne_count")) : 0;
  if (++count > kept_at_most) {
    road.attr("clear")();
    count = 1;
  }
  nb::setattr(self, "_RoadOne_count", nb::int_(count));
  road.attr("put")(ack);
}

void log(nb::handle self, const std::string& text, bool echo_it) {
  log::logs_txt(text, self.attr(k::_logfile), echo_it);
}

void echo(const std::string& text) {
  nb::module_::import_("builtins").attr("print")(nb::str(text.c_str(), text.size()));
}

std::string code_text(nb::handle code) { return str_of(frame::error_text(code)); }

std::string str_of(nb::handle o) { return nb::str(o).c_str(); }

void sleep_released(double seconds) {
  py::without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

void wait_gate(nb::handle gate, nb::handle kind) {
  // Asked again at once: a closed gate pauses briefly without the GIL before it answers, so the
  // tick path keeps running meanwhile.
  while (!nb::cast<bool>(gate.attr("enable_reqtime")(kind))) {
  }
}

nb::int_ next_request_id(nb::handle self) {
  nb::object n = self.attr("_nRequestID") + nb::int_(1);
  nb::setattr(self, "_nRequestID", n);
  return nb::borrow<nb::int_>(n);
}

void wait_login(nb::handle self) {
  while (!nb::cast<bool>(nb::bool_(self.attr("_is_login")))) sleep_released(1.0);
}

void report_owner(nb::handle self, const std::string& text) {
  nb::dict msg;
  msg["error"] = nb::str(text.c_str(), text.size());
  msg["return"] = false;
  self.attr("ReqBack")(msg, false);
}

}  // namespace vantrel::md
