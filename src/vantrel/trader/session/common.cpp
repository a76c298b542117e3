// Helpers every trader worker shares (declared in trader/books.h).
#include <chrono>
#include <ctime>
#include <thread>

#include "trader/session/session.h"

namespace vantrel::trader {

namespace {
void capsule_free(void* p) noexcept { delete static_cast<Native*>(p); }

// Keys whose values never go into a log line.
constexpr const char* kSecretKeys[] = {"Password", "AuthCode", "_Password", "_AuthCode"};
}  // namespace

Native& native(nb::handle self) {
  nb::object cap = nb::getattr(self, VTK("_native"));
  void* p = PyCapsule_GetPointer(cap.ptr(), nullptr);
  if (!p) throw nb::python_error();
  return *static_cast<Native*>(p);
}

nb::object make_native() {
  // The capsule owns the Native; it goes with the session object.
  return nb::steal(PyCapsule_New(new Native(), nullptr, [](PyObject* c) {
    capsule_free(PyCapsule_GetPointer(c, nullptr));
  }));
}

nb::handle stop_sentinel() { return VTK("exception"); }

bool is_stop(nb::handle item) {
  if (!PyUnicode_Check(item.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(item.ptr(), "exception") == 0;
}

nb::object vantrel_module() {
  PyObject* m = PyImport_GetModule(VTK("tarvesk.libs.vantrel").ptr());
  if (m) return nb::steal(m);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::module_::import_("tarvesk.libs.vantrel");
}

nb::object tdapi() {
  PyObject* m = PyImport_GetModule(VTK("tarvesk.libs.vantrel").ptr());
  if (m) return nb::steal(m).attr("tdapi");
  if (PyErr_Occurred()) throw nb::python_error();
  // Still inside the module's own import (class defaults): the binding the frame prefers.
  try {
    return nb::module_::import_("tarvesk.libs.thosttraderapi");
  } catch (nb::python_error&) {
    return nb::module_::import_("openctp_ctp.tdapi");
  }
}

std::string now_text() {
  using namespace std::chrono;
  long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  std::tm lt{};
  localtime_r(&secs, &lt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  std::string out(buf, n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    out += f;
  }
  return out;
}

DataLock::DataLock(nb::handle self) : lock_(nb::getattr(self, VTK("data_lock"))) {
  lock_.attr("acquire")();
}
DataLock::~DataLock() {
  try {
    lock_.attr("release")();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("releasing data_lock");
  }
}

void log_line(nb::handle self, nb::handle text, bool echo) {
  nb::object logs = vantrel_module().attr("logs_txt");
  nb::object folder = nb::getattr(self, VTK("_logfile"));
  DataLock hold(self);
  logs(text, folder, nb::arg("_print") = echo);
}

void log_line(nb::handle self, const std::string& text, bool echo) {
  log_line(self, nb::str(text.data(), text.size()), echo);
}

std::string record_text(nb::handle record) {
  if (PyDict_Check(record.ptr())) {
    bool secret = false;
    for (const char* k : kSecretKeys) {
      PyObject* v = PyDict_GetItemString(record.ptr(), k);
      if (v) secret = true;
    }
    if (secret) {
      nb::dict shown = nb::steal<nb::dict>(PyDict_Copy(record.ptr()));
      if (!shown.is_valid()) throw nb::python_error();
      for (const char* k : kSecretKeys)
        if (PyDict_GetItemString(shown.ptr(), k)) shown[k] = "******";
      return nb::repr(shown).c_str();
    }
  }
  return nb::repr(record).c_str();
}

bool truthy(nb::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object item(nb::handle mapping, nb::handle key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

bool has_key(nb::handle mapping, nb::handle key) {
  int r = PySequence_Contains(mapping.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object get_or_none(nb::handle mapping, nb::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  if (!has_key(mapping, key)) return nb::none();
  return item(mapping, key);
}

bool wait_for_login(nb::handle self) {
  Native& nat = native(self);
  while (!truthy(nb::getattr(self, VTK("_is_login")))) {
    if (nat.stopping.load()) return false;
    nb::gil_scoped_release unlocked;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return !nat.stopping.load();
}

void post_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo) {
  nb::dict ack;
  ack[VTK("nRequestID")] = nRequestID;
  ack[VTK("bIsLast")] = bIsLast;
  ack[VTK("pRspInfo")] = pRspInfo;
  nb::getattr(self, VTK("_RoadOne")).attr("put")(ack);
}

nb::object field_map(nb::handle record) {
  if (!record.is_valid() || record.is_none() || !truthy(record)) return nb::none();
  // Fast path of the project's binding: _fields in name order and _asdict().
  nb::handle cls = (PyObject*) Py_TYPE(record.ptr());
  if (PyObject_HasAttr(cls.ptr(), VTK("_fields").ptr()) &&
      PyObject_HasAttr(record.ptr(), VTK("_asdict").ptr()))
    return record.attr("_asdict")();
  // Any other binding: every listed name that starts with an upper-case letter, sorted.
  nb::object names = nb::steal(PyObject_Dir(record.ptr()));
  if (!names.is_valid()) throw nb::python_error();
  nb::list sorted = nb::borrow<nb::list>(names);
  if (PyList_Sort(sorted.ptr()) < 0) throw nb::python_error();
  nb::dict out;
  for (nb::handle name : sorted) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) throw nb::python_error();
    if (n == 0 || s[0] < 'A' || s[0] > 'Z') continue;
    out[name] = nb::getattr(record, name);
  }
  return out;
}

}  // namespace vantrel::trader

namespace vantrel::trader::session {

void add_session_methods(nb::dict ns) {
  add_construction(ns);
  add_requests(ns);
  add_senders(ns);
  add_callbacks(ns);
  add_lifecycle(ns);
  add_owner(ns);
  add_placeholders(ns);
}

}  // namespace vantrel::trader::session

namespace vantrel::trader::session {

nb::object py_print() { return nb::module_::import_("builtins").attr("print"); }

nb::object py_import(const char* module) { return nb::module_::import_(module); }

}  // namespace vantrel::trader::session
