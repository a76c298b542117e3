// Tick intake: record to TickDict, the unsubscribed check, the change filter, the clearing of
// prices without volume, the quote cache and the quote channel. This runs for every update of
// every instrument on the library's thread, so it only touches interned keys and the one dict.
#include "frame/owner_channels.h"
#include "marketdata.h"
#include "md_internal.h"
#include "py/interp.h"
#include "py/names.h"

#include <algorithm>

namespace vantrel::md {

// Prices (and the turnover) that mean nothing without volume.
static const nb::handle kCleared[7] = {VTK("LastPrice"),  VTK("AveragePrice"), VTK("OpenPrice"),
                                       VTK("ClosePrice"), VTK("HighestPrice"), VTK("LowestPrice"),
                                       VTK("Turnover")};

static PyObject* item(PyObject* d, PyObject* key) {
  PyObject* v = py::exact_dict(d) ? PyDict_GetItemWithError(d, key) : nullptr;
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) throw nb::python_error();
  v = PyObject_GetItem(d, key);  // raises KeyError for a missing field
  if (!v) throw nb::python_error();
  return v;
}

// Where the fields the intake reads sit in a record's dict. A dict made by `_asdict()` (or by the
// attribute copy) holds its keys in `_fields` order, so the value of a field is found by stepping
// to its position instead of hashing its name. The positions are learned from the first dict of
// each record type; every read checks that the key found there is the expected name and falls
// back to the keyed look-up otherwise (a dict in another order, a field removed or replaced).
// Used under the GIL only.
enum Field {
  kInstrumentID,
  kVolume,
  kAskVolume1,
  kAskPrice1 = kAskVolume1 + 5,
  kBidVolume1 = kAskPrice1 + 5,
  kBidPrice1 = kBidVolume1 + 5,
  kFieldCount = kBidPrice1 + 5
};

static const nb::handle kFieldName[kFieldCount] = {
    VTK("InstrumentID"), VTK("Volume"),     VTK("AskVolume1"), VTK("AskVolume2"), VTK("AskVolume3"),
    VTK("AskVolume4"),   VTK("AskVolume5"), VTK("AskPrice1"),  VTK("AskPrice2"),  VTK("AskPrice3"),
    VTK("AskPrice4"),    VTK("AskPrice5"),  VTK("BidVolume1"), VTK("BidVolume2"), VTK("BidVolume3"),
    VTK("BidVolume4"),   VTK("BidVolume5"), VTK("BidPrice1"),  VTK("BidPrice2"),  VTK("BidPrice3"),
    VTK("BidPrice4"),    VTK("BidPrice5")};

struct Positions {
  PyTypeObject* learned_from = nullptr;  // only compared, never dereferenced
  Py_ssize_t at[kFieldCount];
  Positions() { std::fill(at, at + kFieldCount, Py_ssize_t(-1)); }

  void learn(PyTypeObject* type, PyObject* d) {
    learned_from = type;
    std::fill(at, at + kFieldCount, Py_ssize_t(-1));
    if (!py::exact_dict(d)) return;  // nothing learnt: every field is looked up by name
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
      for (int f = 0; f < kFieldCount; ++f)
        if (key == kFieldName[f].ptr()) at[f] = pos - 1;
  }
};

static Positions& positions() {
  static Positions p;
  return p;
}

// The value of field `f` in `d` (a new reference); raises KeyError for a missing field.
static PyObject* field(PyObject* d, int f) {
  Py_ssize_t pos = positions().at[f];
  if (pos >= 0 && py::exact_dict(d)) {
    PyObject *key, *value;
    if (PyDict_Next(d, &pos, &key, &value) && key == kFieldName[f].ptr()) return Py_NewRef(value);
  }
  return item(d, kFieldName[f].ptr());
}

static void set_item(PyObject* d, PyObject* key, PyObject* v) {
  int r = py::exact_dict(d) ? PyDict_SetItem(d, key, v) : PyObject_SetItem(d, key, v);
  if (r < 0) throw nb::python_error();
}

// Numeric equality with 0 (int 0, float 0.0 and anything the host holds equal to 0).
static bool is_zero(PyObject* v) {
  if (py::exact_int(v) || py::exact_float(v)) return !PyObject_IsTrue(v);
  int r = PyObject_RichCompareBool(v, zero_value(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static bool positive(PyObject* v) {
  if (py::exact_int(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow ? overflow > 0 : x > 0;
  }
  if (py::exact_float(v)) return PyFloat_AS_DOUBLE(v) > 0.0;
  int r = PyObject_RichCompareBool(v, zero_value(), Py_GT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static bool differ(PyObject* a, PyObject* b) {
  if (a == b) return false;
  if (py::exact_float(a) && py::exact_float(b)) return PyFloat_AS_DOUBLE(a) != PyFloat_AS_DOUBLE(b);
  int r = PyObject_RichCompareBool(a, b, Py_NE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

static void clear_if_zero(PyObject* q, int vol, int price) {
  PyObject* v = field(q, vol);
  bool z = is_zero(v);
  Py_DECREF(v);
  if (z) set_item(q, kFieldName[price].ptr(), nan_value());
}

static void volume_zero_raw(PyObject* q) {
  PyObject* vol = field(q, kVolume);
  bool z = is_zero(vol);
  Py_DECREF(vol);
  if (z)
    for (nb::handle key : kCleared) set_item(q, key.ptr(), nan_value());
  for (int i = 0; i < 5; ++i) {
    clear_if_zero(q, kBidVolume1 + i, kBidPrice1 + i);
    clear_if_zero(q, kAskVolume1 + i, kAskPrice1 + i);
  }
}

nb::object volume_zero(nb::handle quote) {
  volume_zero_raw(quote.ptr());
  return nb::borrow(quote);
}

// One level of the filter: the volume changed, or it stands and its price moved.
static bool level_changed(PyObject* d, PyObject* c, int vol, int price) {
  nb::object dv = nb::steal(field(d, vol)), cv = nb::steal(field(c, vol));
  if (differ(dv.ptr(), cv.ptr())) return true;
  if (!positive(dv.ptr())) return false;
  nb::object dp = nb::steal(field(d, price)), cp = nb::steal(field(c, price));
  return differ(dp.ptr(), cp.ptr());
}

// Volume first, then the five ask levels, then the five bid levels; stops at the first change.
static bool changed(PyObject* d, PyObject* c) {
  {
    nb::object dv = nb::steal(field(d, kVolume)), cv = nb::steal(field(c, kVolume));
    if (differ(dv.ptr(), cv.ptr())) return true;
  }
  for (int i = 0; i < 5; ++i)
    if (level_changed(d, c, kAskVolume1 + i, kAskPrice1 + i)) return true;
  for (int i = 0; i < 5; ++i)
    if (level_changed(d, c, kBidVolume1 + i, kBidPrice1 + i)) return true;
  return false;
}

static void on_rtn_depth_market_data(nb::handle self, nb::handle record) {
  nb::object d = record_dict(record);
  PyObject* dp = d.ptr();
  if (Py_TYPE(record.ptr()) != positions().learned_from)
    positions().learn(Py_TYPE(record.ptr()), dp);
  nb::object id = nb::steal(field(dp, kInstrumentID));

  nb::object unsub = nb::steal(PyObject_GetAttr(self.ptr(), VTK("_UnsubQuote").ptr()));
  if (!unsub.is_valid()) throw nb::python_error();
  if (in_set(unsub, id)) return;

  nb::object quote = nb::steal(PyObject_GetAttr(self.ptr(), VTK("_Quote").ptr()));
  if (!quote.is_valid()) throw nb::python_error();
  // The cached entry is taken once: an unsubscription that removes it meanwhile does not
  // disturb the comparison.
  nb::object cached;
  if (py::exact_dict(quote)) {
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

  nb::object chan = nb::steal(PyObject_GetAttr(self.ptr(), VTK("_quote_queue").ptr()));
  if (!chan.is_valid()) throw nb::python_error();
  if (chan.is_none()) return;
  // Through the channel's line, as the answers are: a channel that stays full, raises or gives
  // back an awaitable loses the tick, counted and told, and holds the network thread no longer
  // than _owner_put_timeout.
  frame::owner_put(self, {chan, "quote_queue"}, d, "ans_queue");
}

void add_tick_methods(nb::dict ns) {
  def_method(ns, "OnRtnDepthMarketData", &on_rtn_depth_market_data,
             nb::arg("pDepthMarketData").none(), "接收实时行情,频率是每秒两次");
  def_method(
      ns, "_volume_zero", [](nb::handle, nb::handle quote) { return volume_zero(quote); },
      nb::arg("quote").none());
}

}  // namespace vantrel::md
