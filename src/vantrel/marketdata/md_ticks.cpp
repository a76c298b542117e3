// Tick intake: record to TickDict, the unsubscribed check, the change filter, the clearing of
// prices without volume, the quote cache and the quote channel. This runs for every update of
// every instrument on the library's thread, so it only touches interned keys and the one dict.
#include "marketdata.h"
#include "md_internal.h"

namespace vantrel::md {

static PyObject* item(PyObject* d, PyObject* key) {
  PyObject* v = PyDict_CheckExact(d) ? PyDict_GetItemWithError(d, key) : nullptr;
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) throw nb::python_error();
  v = PyObject_GetItem(d, key);  // raises KeyError for a missing field
  if (!v) throw nb::python_error();
  return v;
}

static void set_item(PyObject* d, PyObject* key, PyObject* v) {
  int r = PyDict_CheckExact(d) ? PyDict_SetItem(d, key, v) : PyObject_SetItem(d, key, v);
  if (r < 0) throw nb::python_error();
}

// Numeric equality with 0 (int 0, float 0.0 and anything the host holds equal to 0).
static bool is_zero(PyObject* v) {
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return !PyObject_IsTrue(v);
  int r = PyObject_RichCompareBool(v, keys().zero, Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static bool positive(PyObject* v) {
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow ? overflow > 0 : x > 0;
  }
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) > 0.0;
  int r = PyObject_RichCompareBool(v, keys().zero, Py_GT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static bool differ(PyObject* a, PyObject* b) {
  if (a == b) return false;
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
    return PyFloat_AS_DOUBLE(a) != PyFloat_AS_DOUBLE(b);
  int r = PyObject_RichCompareBool(a, b, Py_NE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static void clear_if_zero(PyObject* q, PyObject* vol_key, PyObject* price_key) {
  PyObject* v = item(q, vol_key);
  bool z = is_zero(v);
  Py_DECREF(v);
  if (z) set_item(q, price_key, keys().nan);
}

static void volume_zero_raw(PyObject* q) {
  const Keys& k = keys();
  PyObject* vol = item(q, k.Volume);
  bool z = is_zero(vol);
  Py_DECREF(vol);
  if (z)
    for (PyObject* key : k.cleared) set_item(q, key, k.nan);
  for (int i = 0; i < 5; ++i) {
    clear_if_zero(q, k.BidVolume[i], k.BidPrice[i]);
    clear_if_zero(q, k.AskVolume[i], k.AskPrice[i]);
  }
}

nb::object volume_zero(nb::handle quote) {
  volume_zero_raw(quote.ptr());
  return nb::borrow(quote);
}

// One level of the filter: the volume changed, or it stands and its price moved.
static bool level_changed(PyObject* d, PyObject* c, PyObject* vol_key, PyObject* price_key) {
  nb::object dv = nb::steal(item(d, vol_key)), cv = nb::steal(item(c, vol_key));
  if (differ(dv.ptr(), cv.ptr())) return true;
  if (!positive(dv.ptr())) return false;
  nb::object dp = nb::steal(item(d, price_key)), cp = nb::steal(item(c, price_key));
  return differ(dp.ptr(), cp.ptr());
}

// Volume first, then the five ask levels, then the five bid levels; stops at the first change.
static bool changed(PyObject* d, PyObject* c) {
  const Keys& k = keys();
  {
    nb::object dv = nb::steal(item(d, k.Volume)), cv = nb::steal(item(c, k.Volume));
    if (differ(dv.ptr(), cv.ptr())) return true;
  }
  for (int i = 0; i < 5; ++i)
    if (level_changed(d, c, k.AskVolume[i], k.AskPrice[i])) return true;
  for (int i = 0; i < 5; ++i)
    if (level_changed(d, c, k.BidVolume[i], k.BidPrice[i])) return true;
  return false;
}

static void on_rtn_depth_market_data(nb::handle self, nb::handle record) {
  const Keys& k = keys();
  nb::object d = record_dict(record);
  PyObject* dp = d.ptr();
  nb::object id = nb::steal(item(dp, k.InstrumentID));

  nb::object unsub = nb::steal(PyObject_GetAttr(self.ptr(), k._UnsubQuote));
  if (!unsub.is_valid()) throw nb::python_error();
  if (in_set(unsub, id)) return;

  nb::object quote = nb::steal(PyObject_GetAttr(self.ptr(), k._Quote));
  if (!quote.is_valid()) throw nb::python_error();
  // The cached entry is taken once: an unsubscription that removes it meanwhile does not
  // disturb the comparison.
  nb::object cached;
  if (PyDict_CheckExact(quote.ptr())) {
    PyObject* c = PyDict_GetItemWithError(quote.ptr(), id.ptr());
    if (!c && PyErr_Occurred()) throw nb::python_error();
    cached = nb::borrow(c);
  } else {
    PyObject* c = PyObject_GetItem(quote.ptr(), id.ptr());
    if (!c) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
    }
    cached = nb::steal(c);
  }
  if (cached.is_valid() && !changed(dp, cached.ptr())) return;

  volume_zero_raw(dp);
  set_item(quote.ptr(), id.ptr(), dp);

  nb::object chan = nb::steal(PyObject_GetAttr(self.ptr(), k._quote_queue));
  if (!chan.is_valid()) throw nb::python_error();
  if (chan.is_none()) return;
  PyObject* r = PyObject_CallMethodOneArg(chan.ptr(), k.put, dp);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

void add_tick_methods(nb::dict ns) {
  ns["OnRtnDepthMarketData"] =
      nb::cpp_function(&on_rtn_depth_market_data, nb::is_method(),
                       nb::name("OnRtnDepthMarketData"), nb::arg("pDepthMarketData").none(),
                       "接收实时行情,频率是每秒两次");
  ns["_volume_zero"] = nb::cpp_function(
      [](nb::handle, nb::handle quote) { return volume_zero(quote); }, nb::is_method(),
      nb::name("_volume_zero"), nb::arg("quote").none());
}

}  // namespace vantrel::md
