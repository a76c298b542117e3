// Small helpers of the quote processing: numbers, codes, combination legs and owner pushes.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "frame/owner_channels.h"
#include "py/interp.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"
#include "weftchannel/chan_api.h"

namespace vantrel::trader::quotes {

// Looser than combination_legs: an "&" anywhere in the text is enough, so "a&b&c" is true here
// while combination_legs refuses it. An id that is no text is false and raises nothing.
bool is_combination(nb::handle id) {
  if (!PyUnicode_Check(id.ptr())) return false;
  Py_ssize_t at = PyUnicode_FindChar(id.ptr(), '&', 0, PyUnicode_GET_LENGTH(id.ptr()), 1);
  if (at == -2) throw nb::python_error();
  return at >= 0;
}

// Both outputs are left as they were whenever this returns false, since they are assigned only
// after the id has passed the checks.
bool combination_legs(nb::handle id, nb::object& leg1, nb::object& leg2) {
  if (!PyUnicode_Check(id.ptr())) return false;
  PyObject* s = id.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // The search runs backwards (direction -1), so with "X a&b" the blank is at 1, `from` is 2 and
  // the "&" at 3, which gives the legs "a" and "b". An "&" before the last blank is not looked at.
  Py_ssize_t blank = PyUnicode_FindChar(s, ' ', 0, n, -1);
  if (blank == -2) throw nb::python_error();
  Py_ssize_t from = blank + 1;  // 0 when the id holds no blank
  Py_ssize_t amp = PyUnicode_FindChar(s, '&', from, n, 1);
  if (amp == -2) throw nb::python_error();
  if (amp < 0) return false;
  Py_ssize_t second = PyUnicode_FindChar(s, '&', amp + 1, n, 1);
  if (second == -2) throw nb::python_error();
  if (second >= 0) return false;  // more than two ids
  leg1 = nb::steal(PyUnicode_Substring(s, from, amp));
  leg2 = nb::steal(PyUnicode_Substring(s, amp + 1, n));
  if (!leg1.is_valid() || !leg2.is_valid()) throw nb::python_error();
  return true;
}

namespace {

// Seconds since midnight of a quote's UpdateTime and UpdateMillisec, or a negative number when
// UpdateTime is no "HH:MM:SS".
double stamp_seconds(nb::handle quote) {
  nb::object t = get_or_none(quote, VTK("UpdateTime"));
  if (!PyUnicode_Check(t.ptr())) return -1.0;
  const char* s = PyUnicode_AsUTF8(t.ptr());
  if (!s) throw nb::python_error();
  unsigned h = 0, m = 0, sec = 0;
  char tail = 0;
  // The extra %c only matches when something follows the seconds: "09:30:00x" converts four items
  // and is refused, where exactly three are wanted. Second 60 is let through.
  if (std::sscanf(s, "%2u:%2u:%2u%c", &h, &m, &sec, &tail) != 3 || h > 23 || m > 59 || sec > 60)
    return -1.0;
  nb::object ms = get_or_none(quote, VTK("UpdateMillisec"));
  double millis = 0.0;
  if (PyLong_Check(ms.ptr()) || PyFloat_Check(ms.ptr())) millis = detail::num(ms);
  // Written as a negation so that a NaN, which fails both comparisons, also falls back to 0. An
  // odd millisecond value therefore costs only the fraction and not the whole stamp.
  if (!(millis >= 0.0 && millis < 1000.0)) millis = 0.0;
  return h * 3600.0 + m * 60.0 + sec + millis / 1000.0;
}

}  // namespace

bool snapshot_newer(nb::handle snapshot, nb::handle entry) {
  const double s = stamp_seconds(snapshot), e = stamp_seconds(entry);
  if (s < 0 || e < 0) return false;
  constexpr double kDay = 86400.0;
  double ahead = s - e;
  // For a snapshot at 00:00:01 and an entry at 23:59:59 the difference is 1 - 86399 = -86398,
  // which becomes +2: the snapshot is newer. With the two swapped it becomes -2.
  if (ahead > kDay / 2) ahead -= kDay;
  if (ahead < -kDay / 2) ahead += kDay;
  if (ahead != 0.0) return ahead > 0.0;
  nb::object sv = get_or_none(snapshot, VTK("Volume")), ev = get_or_none(entry, VTK("Volume"));
  auto number = [](nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); };
  // The comparison is strict, so a snapshot repeating the entry's stamp and volume is not newer. A
  // volume that is not a number on either side gives false too.
  return number(sv) && number(ev) && detail::num(sv) > detail::num(ev);
}

void mark_snapshot(nb::handle quote) {
  // Only the presence of the key counts; take_snapshot_mark does not look at its value. The dict
  // is changed in place.
  if (PyDict_SetItem(quote.ptr(), VTK("_snapshot").ptr(), Py_True) < 0) throw nb::python_error();
}

bool take_snapshot_mark(nb::handle item) {
  if (!PyDict_Check(item.ptr())) return false;
  PyObject* mark = PyDict_GetItemWithError(item.ptr(), VTK("_snapshot").ptr());
  // A null result means either that the key is absent or that the look-up failed, and only the
  // pending error tells these apart.
  if (!mark) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  // Removing the key here keeps it out of whatever is later stored or copied from the item, and a
  // second call on the same item returns false.
  if (PyDict_DelItem(item.ptr(), VTK("_snapshot").ptr()) < 0) throw nb::python_error();
  return true;
}

}  // namespace vantrel::trader::quotes

namespace vantrel::trader::quotes::detail {

double num(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_Check(o)) {
    double d = PyLong_AsDouble(o);
    // -1.0 is also a valid number, so it counts as a failure only with an error pending. An int
    // too large for a double raises here.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
  }
  if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) {
    PyErr_Format(PyExc_TypeError, "a number is needed, not %.100s", Py_TYPE(o)->tp_name);
    throw nb::python_error();
  }
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

bool no_value(nb::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None) return true;
  if (!PyFloat_Check(o)) return false;
  double d = PyFloat_AS_DOUBLE(o);
  // The upper bound keeps infinity out, and a NaN fails both comparisons, so neither is taken for
  // the mark. The largest double itself and its six-digit print both fall inside.
  return d >= kNoValueFrom && d <= DBL_MAX;
}

double price_or_nan(nb::handle quote, nb::handle key) {
  nb::object v = item(quote, key);
  // The NaN makes every later ordering comparison false, so a limit check on such a price fails
  // without a test of its own.
  return no_value(v) ? NAN : num(v);
}

nb::object flt(double v) {
  PyObject* o = PyFloat_FromDouble(v);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

bool is_code(nb::handle v, long code) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) {
    if (PyUnicode_GET_LENGTH(o) != 1) return false;
    // Works for codes 0 to 9 only, as the character is computed from "0": code 2 is compared with
    // "2".
    return PyUnicode_READ_CHAR(o, 0) == static_cast<Py_UCS4>('0' + code);
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    // On overflow x is -1 with no error set, so without the overflow test a huge int would match
    // code -1.
    return !overflow && x == code;
  }
  return false;
}

double combination_last(nb::handle e1, nb::handle e2) {
  auto within = [](nb::handle e, double& last) {
    last = num(item(e, VTK("LastPrice")));
    double lower = num(item(e, VTK("LowerLimitPrice")));
    double upper = num(item(e, VTK("UpperLimitPrice")));
    // A NaN price or limit makes this false, and so the combination's result NaN.
    return lower <= last && last <= upper;
  };
  double l1 = 0.0, l2 = 0.0;
  if (!within(e1, l1)) return NAN;
  // Leg 2 is read only once leg 1 has passed, so a value of leg 2 that cannot be read raises only
  // then.
  if (!within(e2, l2)) return NAN;
  return l1 - l2;
}

long price_decimals(nb::handle tick) {
  nb::str text = nb::str(tick);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  Py_ssize_t dot = PyUnicode_FindChar(text.ptr(), '.', 0, n, 1);
  if (dot == -2) throw nb::python_error();
  // The text "0.05" has length 4 and its dot at 1, giving 4 - 1 - 1 = 2. The type matters: a float
  // 1.0 gives 1, an int 1 gives 0.
  return dot < 0 ? 0 : static_cast<long>(n - dot - 1);
}

bool equal(nb::handle a, nb::handle b) {
  PyObject *x = a.ptr(), *y = b.ptr();
  if (py::exact_float(x) && py::exact_float(y)) return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);
  // Identity may settle the matter for exact ints, since an int always equals itself; for other
  // types it may not.
  if (py::exact_int(x) && py::exact_int(y) && x == y) return true;
  // PyObject_RichCompareBool would not do here: it reports identical objects as equal without
  // asking them.
  PyObject* r = PyObject_RichCompare(x, y, Py_EQ);
  if (!r) throw nb::python_error();
  return truthy(nb::steal(r));
}

nb::handle option_class(nb::handle options_type) {
  if (is_code(options_type, 1)) return VTK("CALL");
  if (is_code(options_type, 2)) return VTK("PUT");
  return nb::handle();
}

const weft::ChanApi* chan_api() { return frame::chan_api(); }

nb::object put(nb::handle channel, nb::handle value) {
  // A ThreadChan is put on directly; any other channel through its put method.
  if (const weft::ChanApi* api = chan_api()) {
    int r = api->put(channel.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    // A positive result means the channel took the value. Zero falls through to the put method,
    // and a negative one comes with the error already set.
    if (r > 0) return nb::none();
  }
  // Called as a method without a bound-method object: this runs several times per tick.
  PyObject* args[3] = {nullptr, channel.ptr(), value.ptr()};  // args[0]: room the callee may use
  PyObject* r = PyObject_VectorcallMethod(VTK("put").ptr(), args + 1,
                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

void put_two(nb::handle channel, nb::handle first, nb::handle second) {
  if (const weft::ChanApi* api = chan_api()) {
    int r = api->put_two(channel.ptr(), first.ptr(), second.ptr());
    if (r < 0) throw nb::python_error();
    if (r > 0) return;
  }
  // Without the direct entry these are two separate steps: a reader may get the first before the
  // second is there, and if the first raises the second is not sent.
  put(channel, first);
  put(channel, second);
}

nb::object get(nb::handle channel) {
  if (const weft::ChanApi* api = chan_api()) {
    bool handled = false;
    PyObject* it = api->get(channel.ptr(), &handled);
    // `handled` separates the two meanings of a null item: a failed get when it is set, or a
    // channel to be read through its method when it is not.
    if (handled) {
      if (!it) throw nb::python_error();
      return nb::steal(it);
    }
  }
  // Called as a method without a bound-method object: this runs for every tick.
  PyObject* args[2] = {nullptr, channel.ptr()};  // args[0]: room the callee may use
  nb::object it = nb::steal(PyObject_VectorcallMethod(
      VTK("get").ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!it.is_valid()) throw nb::python_error();
  return it;
}

nb::object push_copy(nb::handle key, nb::handle value) { return push_of(key, snapshot(value)); }

// Stores `copied` itself without another copy, so a live record passed here would be shared with
// the receiver. push_copy takes the snapshot first for that reason.
nb::object push_of(nb::handle key, nb::handle copied) {
  // Three of these go out on every tick: stored straight into the new dict, in the push's order.
  nb::object push = nb::steal(PyDict_New());
  if (!push.is_valid() || PyDict_SetItem(push.ptr(), key.ptr(), copied.ptr()) < 0 ||
      PyDict_SetItem(push.ptr(), VTK("return").ptr(), Py_True) < 0)
    throw nb::python_error();
  return push;
}

namespace {

nb::handle attr_name(SessionAttrs::Name n) {
  switch (n) {
    case SessionAttrs::kIsLogin: return VTK("_is_login");
    case SessionAttrs::kUnsubQuote: return VTK("_UnsubQuote");
    case SessionAttrs::kQuote: return VTK("_Quote");
    case SessionAttrs::kTable: return VTK("_ProductPropertyDict");
    case SessionAttrs::kTradingDay: return VTK("TradingDay");
    case SessionAttrs::kNotify: return VTK("_Notify");
    case SessionAttrs::kChannels: return VTK("_MarketDataqueue");
    case SessionAttrs::kPosition: return VTK("_Position");
    case SessionAttrs::kDetails: return VTK("_PositionDetailDict");
    case SessionAttrs::kAccount: return VTK("_AccountDict");
    case SessionAttrs::kCount: break;
  }
  return nb::handle();
}

}  // namespace

// Call this before a round of get(): a kept value is served as it was at the last refresh, even if
// the attribute was replaced since.
void SessionAttrs::refresh() {
  PyObject* self = self_.ptr();
  PyTypeObject* type = Py_TYPE(self);
  nb::object d = nb::steal(PyObject_GenericGetDict(self, nullptr));
  if (!d.is_valid()) {
    PyErr_Clear();
  } else if (tag_ != 0 && py::class_version(type) == tag_ && dict_.unchanged(d)) {
    return;
  }
  // Everything is dropped before the early return below, so a session whose attributes cannot be
  // kept ends up with empty slots and each get() goes through getattr.
  tag_ = 0;
  dict_.clear();
  for (nb::object& v : values_) v = nb::object();
  if (!d.is_valid() || type->tp_getattro != PyObject_GenericGetAttr) return;
  for (int n = 0; n < kCount; ++n) {
    nb::handle name = attr_name(static_cast<Name>(n));
    PyObject* on_class = py::class_attr(type, name.ptr());  // borrowed
    // Properties and other descriptors may give a new result on each read without any change to
    // the dict, so their slots stay empty.
    if (on_class && Py_TYPE(on_class)->tp_descr_get) continue;
    PyObject* v = PyObject_GetAttr(self, name.ptr());
    if (!v) {
      // The error is not lost for good: the slot stays empty, and get() looks the name up again
      // and raises then.
      PyErr_Clear();
      continue;
    }
    values_[n] = nb::steal(v);
  }
  // If the class has no version (0), the values read above still serve until the next refresh,
  // which then reads them all again.
  tag_ = py::class_version(type);
  dict_.note(d);
}

nb::object SessionAttrs::get(Name n) const {
  // An empty slot is always a valid state, even before the first refresh; it only costs the full
  // look-up.
  if (values_[n].is_valid()) return values_[n];
  return nb::getattr(self_, attr_name(n));
}

nb::object SessionAttrs::get_or_none(Name n) const {
  if (values_[n].is_valid()) return values_[n];
  return nb::getattr(self_, attr_name(n), nb::none());
}

}  // namespace vantrel::trader::quotes::detail
