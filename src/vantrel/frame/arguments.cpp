/*
 * Validates the Python objects passed to a session constructor and turns a bad one into a Python
 * exception whose message starts with the session class name. Small helpers in unnamed namespaces
 * convert values, build messages and classify channel methods; the exported checks combine them
 * and return normally when the value is usable. Nothing is stored between calls except one cached
 * Python function in note_session_run. The warning path is separate: it reports names that will be
 * ignored and lets construction go on, unless the warning filter turns the warning into an
 * exception.
 */
#include "frame/arguments.h"

#include <cmath>
#include <string>

#include "frame/frame.h"
#include "py/names.h"

namespace vantrel::frame {

namespace {

// The whole text, NUL bytes included (a C string would stop at the first one).
std::string text(nb::handle o) {
  // Goes through Python's str(), so a path object gives its text as well as a real string. None
  // would become "None", so callers rule it out first.
  nb::str t(o);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<size_t>(n));
}

// Only None and "" count as empty. Other false values, such as 0 or [], are not empty here and go
// on to the type checks.
bool empty(nb::handle v) {
  return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0);
}

[[noreturn]] void type_error(const SessionArguments& a, const char* name, const char* what,
                             nb::handle v) {
  std::string msg = std::string(a.cls) + ": 参数 " + name + " 必须是" + what + ",而不是 " +
                    Py_TYPE(v.ptr())->tp_name;
  throw nb::type_error(msg.c_str());
}

// With `optional` false, None is refused but "" still passes, since only the type is checked.
void text_arg(const SessionArguments& a, const char* name, nb::handle v, bool optional) {
  if (optional && empty(v)) return;
  if (!PyUnicode_Check(v.ptr())) type_error(a, name, "字符串", v);
}

// One part of the log and flow folder names: no separator, no "..", no NUL.
void folder_part(const SessionArguments& a, const char* name, nb::handle v) {
  std::string t = text(v);
  // ".." is refused only as the whole part: "a..b" contains no separator and so stays a single
  // folder name.
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos ||
      t.find('\0') != std::string::npos || t == "..") {
    std::string msg = std::string(a.cls) + ": 参数 " + name +
                      " 不能含路径分隔符、'..' 或 NUL 字符: " + nb::repr(v).c_str();
    throw nb::value_error(msg.c_str());
  }
}

}  // namespace

// The type checks come first because the later steps rely on them: folder_part would turn a
// BrokerID of None into the text "None" and accept it.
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
      // An empty list is false and never gets here, so starting from true is right only for lists
      // with items. ["a", 5] ends as false; a tuple is refused whatever it holds.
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
  // The table is consulted only without a front: a caller who gives one may use a BrokerID that is
  // not among its keys.
  if (!given && PyDict_Contains(groups.ptr(), a.BrokerID.ptr()) != 1) {
    std::string msg = std::string(a.cls) + ": 参数 " + a.front_name + " 为空,而 BrokerID " +
                      nb::repr(a.BrokerID).c_str() +
                      " 不是内置经纪商组(BrokerID_Account 的键),无处取得前置地址";
    throw nb::value_error(msg.c_str());
  }
}

namespace {

// Sets the Python error first, because nb::python_error takes over the error that is pending when
// it is constructed.
[[noreturn]] void raise_named(PyObject* type, const char* cls, const std::string& what) {
  std::string msg = std::string(cls) + ": " + what;
  PyErr_SetString(type, msg.c_str());
  throw nb::python_error();
}

enum class Method { kMissing, kCoroutine, kUsable };

// Whether the session can call o.<method>() from its own threads: a coroutine function (an
// asyncio.Queue's put) only makes a coroutine nobody awaits, so the owner would receive nothing.
Method usable_method(nb::handle o, const char* method) {
  // Returns a new reference, or null with an error pending. Whatever the attribute lookup raised
  // is cleared and reported as a missing method.
  PyObject* m = PyObject_GetAttrString(o.ptr(), method);
  if (!m) {
    PyErr_Clear();
    return Method::kMissing;
  }
  // Takes over the reference, so each return and throw below releases it.
  nb::object held = nb::steal(m);
  if (!PyCallable_Check(m)) return Method::kMissing;
  nb::object coro = nb::module_::import_("inspect").attr("iscoroutinefunction")(held);
  const int yes = PyObject_IsTrue(coro.ptr());
  if (yes < 0) throw nb::python_error();
  if (yes) return Method::kCoroutine;
  return Method::kUsable;
}

// Refuses a channel whose method is missing or a coroutine function; `what` names the argument
// and `missing` says what was expected of it.
void check_method(const char* cls, const std::string& what, nb::handle chan, const char* method,
                  const std::string& missing) {
  // The two refusing cases need no break, since raise_named never returns.
  switch (usable_method(chan, method)) {
    case Method::kUsable:
      return;
    case Method::kMissing:
      raise_named(PyExc_TypeError, cls, "参数 " + what + missing + nb::repr(chan).c_str());
    case Method::kCoroutine:
      raise_named(PyExc_TypeError, cls,
                  "参数 " + what + " 的 " + method +
                      "() 是协程函数(如 asyncio.Queue),会话的线程无法调用它,请用 queue.Queue "
                      "或 ThreadChan,而不是 " +
                      nb::repr(chan).c_str());
  }
}

}  // namespace

void check_channel(const char* cls, const char* name, nb::handle chan, const char* method) {
  // Only this check lets None through; the Notify and list checks call check_method directly, so a
  // None inside them is refused.
  if (chan.is_none()) return;
  check_method(cls, name, chan, method,
               std::string(" 必须是有 ") + method + "() 的通道或 None,而不是 ");
}

void check_notify(const char* cls, nb::handle notify) {
  if (!is_mapping(notify))
    raise_named(PyExc_TypeError, cls,
                std::string("参数 Notify 必须是通道的字典,而不是 ") + Py_TYPE(notify.ptr())->tp_name);
  // Each value is checked, including those under keys that warn_unread reports as unread.
  for (nb::handle key : nb::iter(notify)) {
    check_method(cls, std::string("Notify[") + nb::repr(key).c_str() + "]", notify[key], "put",
                 " 必须是有 put() 的通道,而不是 ");
  }
}

void check_channel_list(const char* cls, const char* name, nb::handle chans) {
  if (!PyList_Check(chans.ptr()) && !PyTuple_Check(chans.ptr()))
    raise_named(PyExc_TypeError, cls,
                std::string("参数 ") + name + " 必须是通道的列表,而不是 " +
                    Py_TYPE(chans.ptr())->tp_name);
  for (nb::handle chan : chans)
    check_method(cls, name, chan, "put", " 的每一项必须是有 put() 的通道,而不是 ");
}

void check_rate_table(const char* cls, nb::handle table, std::initializer_list<const char*> required) {
  if (!is_mapping(table))
    raise_named(PyExc_TypeError, cls,
                std::string("参数 _FTDmaxsize 必须是每秒请求数的字典,而不是 ") +
                    Py_TYPE(table.ptr())->tp_name);
  // First pass: each entry present must be valid, even for a class not in `required`. The second
  // pass looks only for absent classes.
  for (nb::handle key : nb::iter(table)) {
    nb::object v = table[key];
    // Python's bool is a subclass of int, so True would otherwise pass as a limit of 1.
    bool number = !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
    double limit = number ? PyFloat_AsDouble(v.ptr()) : 0.0;
    // -1.0 is both a possible value and the error result, so the pending error decides. An int too
    // large for a double, such as 10**400, becomes a TypeError; a real -1 stays a number and gets
    // the ValueError below.
    if (number && limit == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      number = false;
    }
    // Written as !(limit > 0.0) so that NaN, which fails every comparison, is refused too;
    // isfinite then catches infinity.
    if (!number || !(limit > 0.0) || !std::isfinite(limit))
      raise_named(number ? PyExc_ValueError : PyExc_TypeError, cls,
                  std::string("参数 _FTDmaxsize[") + nb::repr(key).c_str() +
                      "] 必须是大于0的每秒请求数,而不是 " + nb::repr(v).c_str());
  }
  for (const char* kind : required) {
    PyObject* v = PyMapping_GetItemString(table.ptr(), kind);
    if (v) {
      Py_DECREF(v);
      continue;
    }
    // Only a KeyError means the class is absent; an error from a custom mapping's own lookup is
    // passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    raise_named(PyExc_ValueError, cls,
                std::string("参数 _FTDmaxsize 缺少请求类别 '") + kind + "' 的每秒请求数");
  }
}

void check_folder_arguments(const char* cls, nb::handle s, nb::handle flowfile) {
  // Only `cls` is filled in, as the helpers read nothing else from it; the other handles stay null
  // and must not be used.
  SessionArguments a{};
  a.cls = cls;
  text_arg(a, "s", s, true);
  if (!empty(flowfile) && !PyUnicode_Check(flowfile.ptr()) &&
      !PyObject_IsInstance(flowfile.ptr(), nb::module_::import_("os").attr(VTK("PathLike")).ptr()))
    type_error(a, "flowfile", "字符串或路径", flowfile);
  // Separators are allowed here, unlike in `s`, because flowfile is itself a path.
  if (!empty(flowfile) && text(flowfile).find('\0') != std::string::npos) {
    std::string msg = std::string(cls) + ": 参数 flowfile 不能含 NUL 字符";
    throw nb::value_error(msg.c_str());
  }
  if (!empty(s)) folder_part(a, "s", s);
}

namespace {

// ";最接近的X是 NAME", or that none is near (and which there are), as difflib's
// get_close_matches finds the nearest.
std::string nearest(nb::handle given, std::initializer_list<const char*> names, const char* what,
                    bool quoted) {
  nb::list known;
  for (const char* n : names) known.append(nb::str(n));
  auto show = [&](nb::handle n) { return quoted ? std::string(nb::repr(n).c_str()) : text(n); };
  if (PyUnicode_Check(given.ptr())) {
    // Asks for one match at difflib's default cutoff of 0.6: "ans_queu" against "ans_queue" scores
    // 2*8/17, about 0.94, and is suggested. Keys that are not text skip this and get the full
    // list.
    nb::object close = nb::module_::import_("difflib").attr("get_close_matches")(given, known, 1);
    if (nb::len(close) > 0) return std::string(";最接近的") + what + "是 " + show(close[0]);
  }
  std::string all;
  for (nb::handle n : known) all += (all.empty() ? "" : "、") + show(n);
  return std::string(";没有相近的") + what + "(会话读取的" + what + "有 " + all + ")";
}

void warn(const std::string& msg) {
  // At the caller's line: the constructor is called from Python.
  if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) throw nb::python_error();
}

}  // namespace

void warn_unread(const char* cls, nb::handle kwargs, std::initializer_list<const char*> parameters,
                 nb::handle notify) {
  auto known = [](nb::handle name, std::initializer_list<const char*> names) {
    // The ASCII comparison below needs a str, so a key of another type counts as unknown.
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* n : names)
      if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
    return false;
  };
  if (kwargs.is_valid() && !kwargs.is_none())
    for (nb::handle name : nb::iter(kwargs))
      // A name the constructor has no parameter for but knows (a twin's) is ignored in silence.
      if (!known(name, parameters))
        warn(std::string(cls) + ": 关键字参数 " + text(name) + " 不会被读取(已接受并忽略)" +
             nearest(name, parameters, "参数名", false));
  if (!is_mapping(notify)) return;  // refused by check_notify
  for (nb::handle key : nb::iter(notify))
    if (!known(key, kNotifyKeys))
      warn(std::string(cls) + ": Notify 的键 " + nb::repr(key).c_str() +
           " 不会被读取,不会有任何推送送到它" + nearest(key, kNotifyKeys, "键", true));
}

void note_session_run() {
  // Looked up on the first call and kept for the life of the process; release() gives up ownership
  // so that no destructor touches the object after the interpreter has ended. If the import
  // throws, the next call tries again.
  static PyObject* note =
      nb::object(nb::module_::import_("tarvesk._forkwarn").attr("note_run")).release().ptr();
  PyObject* r = PyObject_CallNoArgs(note);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

bool is_mapping(nb::handle o) {
  // Answers for plain dicts and their subclasses without the import and the abstract class check.
  if (PyDict_Check(o.ptr())) return true;
  int r = PyObject_IsInstance(
      o.ptr(), nb::module_::import_("collections.abc").attr(VTK("Mapping")).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

}  // namespace vantrel::frame
