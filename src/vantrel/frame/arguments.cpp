#include "frame/arguments.h"

#include <string>

#include "frame/frame.h"
#include "py/names.h"

namespace vantrel::frame {

namespace {

// The whole text, NUL bytes included (a C string would stop at the first one).
std::string text(nb::handle o) {
  nb::str t(o);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<size_t>(n));
}

bool empty(nb::handle v) {
  return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0);
}

[[noreturn]] void type_error(const SessionArguments& a, const char* name, const char* what,
                             nb::handle v) {
  std::string msg = std::string(a.cls) + ": 参数 " + name + " 必须是" + what + ",而不是 " +
                    Py_TYPE(v.ptr())->tp_name;
  throw nb::type_error(msg.c_str());
}

void text_arg(const SessionArguments& a, const char* name, nb::handle v, bool optional) {
  if (optional && empty(v)) return;
  if (!PyUnicode_Check(v.ptr())) type_error(a, name, "字符串", v);
}

// One part of the log and flow folder names: no separator, no "..", no NUL.
void folder_part(const SessionArguments& a, const char* name, nb::handle v) {
  std::string t = text(v);
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos ||
      t.find('\0') != std::string::npos || t == "..") {
    std::string msg = std::string(a.cls) + ": 参数 " + name +
                      " 不能含路径分隔符、'..' 或 NUL 字符: " + nb::repr(v).c_str();
    throw nb::value_error(msg.c_str());
  }
}

}  // namespace

void check_session_arguments(const SessionArguments& a) {
  text_arg(a, "BrokerID", a.BrokerID, false);
  text_arg(a, "UserID", a.UserID, false);
  text_arg(a, "Password", a.Password, false);
  text_arg(a, "AppID", a.AppID, true);
  text_arg(a, "AuthCode", a.AuthCode, true);
  // The sessions take any false front (None, "", []) as "none given".
  const int given = PyObject_IsTrue(a.front.ptr());
  if (given < 0) throw nb::python_error();
  if (given) {
    bool ok = PyUnicode_Check(a.front.ptr());
    if (PyList_Check(a.front.ptr())) {
      ok = true;
      for (nb::handle f : a.front) ok = ok && PyUnicode_Check(f.ptr());
    }
    if (!ok) type_error(a, a.front_name, "字符串或字符串列表", a.front);
  }
  check_folder_arguments(a.cls, a.s, a.flowfile);
  folder_part(a, "BrokerID", a.BrokerID);
  folder_part(a, "UserID", a.UserID);

  // An empty front list comes from the built-in broker group named by BrokerID.
  nb::dict groups = broker_account_table();
  if (!given && PyDict_Contains(groups.ptr(), a.BrokerID.ptr()) != 1) {
    std::string msg = std::string(a.cls) + ": 参数 " + a.front_name + " 为空,而 BrokerID " +
                      nb::repr(a.BrokerID).c_str() +
                      " 不是内置经纪商组(BrokerID_Account 的键),无处取得前置地址";
    throw nb::value_error(msg.c_str());
  }
}

void check_folder_arguments(const char* cls, nb::handle s, nb::handle flowfile) {
  SessionArguments a{};
  a.cls = cls;
  text_arg(a, "s", s, true);
  if (!empty(flowfile) && !PyUnicode_Check(flowfile.ptr()) &&
      !PyObject_IsInstance(flowfile.ptr(), nb::module_::import_("os").attr(VTK("PathLike")).ptr()))
    type_error(a, "flowfile", "字符串或路径", flowfile);
  if (!empty(flowfile) && text(flowfile).find('\0') != std::string::npos) {
    std::string msg = std::string(cls) + ": 参数 flowfile 不能含 NUL 字符";
    throw nb::value_error(msg.c_str());
  }
  if (!empty(s)) folder_part(a, "s", s);
}

}  // namespace vantrel::frame
