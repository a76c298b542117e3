// Small helpers of the market-data session: interned keys, record copies, log lines, the rate
// gate and the login wait.
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "md_internal.h"

namespace vantrel::md {

static PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw nb::python_error();
  return o;
}

const Keys& keys() {
  // Never freed: the callback thread may still run while the interpreter winds down.
  static const Keys* k = [] {
    auto* k = new Keys{};
    k->InstrumentID = intern("InstrumentID");
    k->Volume = intern("Volume");
    char buf[32];
    for (int i = 0; i < 5; ++i) {
      snprintf(buf, sizeof buf, "AskVolume%d", i + 1), k->AskVolume[i] = intern(buf);
      snprintf(buf, sizeof buf, "AskPrice%d", i + 1), k->AskPrice[i] = intern(buf);
      snprintf(buf, sizeof buf, "BidVolume%d", i + 1), k->BidVolume[i] = intern(buf);
      snprintf(buf, sizeof buf, "BidPrice%d", i + 1), k->BidPrice[i] = intern(buf);
    }
    const char* cleared[7] = {"LastPrice",    "AveragePrice", "OpenPrice", "ClosePrice",
                              "HighestPrice", "LowestPrice",  "Turnover"};
    for (int i = 0; i < 7; ++i) k->cleared[i] = intern(cleared[i]);
    k->_Quote = intern("_Quote");
    k->_UnsubQuote = intern("_UnsubQuote");
    k->_quote_queue = intern("_quote_queue");
    k->_subsymbols = intern("_subsymbols");
    k->put = intern("put");
    k->nan = PyFloat_FromDouble(std::nan(""));
    k->zero = PyLong_FromLong(0);
    return k;
  }();
  return *k;
}

nb::module_ system_module() { return nb::module_::import_("tarvesk.libs.vantrel"); }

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

static bool upper_name(nb::handle n) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n.ptr(), &len);
  if (!s) throw nb::python_error();
  return len > 0 && s[0] >= 'A' && s[0] <= 'Z';
}

// Upper-case member names of a record of a binding without the fast path, in name order. The
// class's members are listed once per class; members set on the instance itself are added.
static nb::list field_names(nb::handle rec) {
  static auto* cache = new std::unordered_map<PyTypeObject*, PyObject*>();
  PyTypeObject* tp = Py_TYPE(rec.ptr());
  auto it = cache->find(tp);
  nb::list names;
  if (it != cache->end()) {
    names = nb::borrow<nb::list>(it->second);
  } else {
    for (nb::handle n : nb::steal(PyObject_Dir((PyObject*)tp)))
      if (upper_name(n)) names.append(n);
    Py_INCREF((PyObject*)tp);
    (*cache)[tp] = names.inc_ref().ptr();
  }
  nb::object own = nb::getattr(rec, "__dict__", nb::none());
  if (!nb::isinstance<nb::dict>(own) || nb::len(own) == 0) return names;
  nb::list all = nb::steal<nb::list>(PySequence_List(names.ptr()));
  nb::object seen = nb::steal(PySet_New(names.ptr()));
  for (nb::handle n : own)
    if (nb::isinstance<nb::str>(n) && upper_name(n) && !in_set(seen, n)) all.append(n);
  all.sort();
  return all;
}

nb::object record_dict(nb::handle rec) {
  if (rec.is_none()) return nb::none();
  static PyObject* asdict = intern("_asdict");
  static PyObject* fields = intern("_fields");
  // The project's binding copies its members in name order in one call.
  if (PyObject_HasAttr((PyObject*)Py_TYPE(rec.ptr()), fields)) {
    PyObject* d = PyObject_CallMethodNoArgs(rec.ptr(), asdict);
    if (!d) throw nb::python_error();
    return nb::steal(d);
  }
  nb::dict d;
  for (nb::handle n : field_names(rec)) d[n] = nb::steal(PyObject_GetAttr(rec.ptr(), n.ptr()));
  if (PyErr_Occurred()) throw nb::python_error();
  return d;
}

nb::object response_ack(nb::handle n, nb::handle last, nb::handle info) {
  nb::dict ack;
  ack["nRequestID"] = n;
  ack["bIsLast"] = last;
  ack["pRspInfo"] = info;
  return ack;
}

void put_ack(nb::handle self, nb::handle ack) {
  // Nothing reads the acknowledgements: keep only the latest ones, so a long session that
  // subscribes again and again does not grow without bound.
  static constexpr size_t keep = 1000;
  nb::object road = self.attr("_RoadOne");
  road.attr("put")(ack);
  if (nb::hasattr(road, "qsize") && nb::cast<size_t>(road.attr("qsize")()) > keep) {
    try {
      road.attr("get_nowait")();
    } catch (nb::python_error&) {
      // emptied by someone else meanwhile
    }
  }
}

static std::string clock_text(bool micro) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  long us = (long)(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                       .count() %
                   1000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string s(buf, n);
  if (micro && us) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%06ld", us);
    s += frac;
  }
  return s;
}

std::string now_text() { return clock_text(true); }
std::string now_secs() { return clock_text(false); }

void log(nb::handle self, const std::string& text, bool echo_it) {
  system_module().attr("logs_txt")(nb::str(text.c_str()), self.attr("_logfile"),
                                   nb::arg("_print") = echo_it);
}

void echo(const std::string& text) {
  nb::module_::import_("builtins").attr("print")(nb::str(text.c_str()));
}

std::string code_text(nb::handle code) {
  nb::object table = system_module().attr("error");
  nb::object t = table.attr("get")(code, nb::str("未知错误"));
  return str_of(t);
}

std::string str_of(nb::handle o) { return nb::str(o).c_str(); }

void sleep_released(double seconds) {
  nb::gil_scoped_release release;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void wait_gate(nb::handle gate, nb::handle kind) {
  // The gate answers at once; between answers the GIL is given up so the tick path runs.
  while (!nb::cast<bool>(gate.attr("enable_reqtime")(kind))) sleep_released(0.0005);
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
  msg["error"] = nb::str(text.c_str());
  msg["return"] = false;
  self.attr("ReqBack")(msg, false);
}

}  // namespace vantrel::md
