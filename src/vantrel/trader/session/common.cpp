// Helpers every trader worker shares (declared in trader/books.h).
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/records.h"
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {
// Keys whose values never go into a log line.
constexpr const char* kSecretKeys[] = {"Password", "AuthCode", "_Password", "_AuthCode"};

// Each session's Native by the session object, so that the many uses on a hot path do not look
// `_native` up each time. An entry goes when its session goes (a weak reference's callback) or
// when its Native does (the capsule's end); a session that cannot be weakly referred to is looked
// up every time. Touched with the GIL held.
struct KnownNative {
  Native* native;
  nb::object watch;  // the weak reference to the session
};
std::unordered_map<PyObject*, KnownNative>& known_natives() {
  static auto* known = new std::unordered_map<PyObject*, KnownNative>();  // outlives every session
  return *known;
}

void forget_session(PyObject* self) {
  auto& known = known_natives();
  auto it = known.find(self);
  if (it == known.end()) return;
  nb::object watch = std::move(it->second.watch);  // dropped after the entry is gone
  known.erase(it);
}

void remember_native(nb::handle self, Native* n) {
  nb::object forget = nb::cpp_function([key = self.ptr()](nb::handle) { forget_session(key); });
  PyObject* watch = PyWeakref_NewRef(self.ptr(), forget.ptr());
  if (!watch) {
    PyErr_Clear();  // not weakly referable: no entry
    return;
  }
  known_natives()[self.ptr()] = {n, nb::steal(watch)};
}

void capsule_free(void* p) noexcept {
  auto& known = known_natives();
  for (auto it = known.begin(); it != known.end();) {
    if (it->second.native != p) {
      ++it;
      continue;
    }
    // The weak reference goes with its entry; it no longer calls back once freed.
    nb::object watch = std::move(it->second.watch);
    it = known.erase(it);
  }
  delete static_cast<Native*>(p);
}
}  // namespace

Native& native(nb::handle self) {
  auto& known = known_natives();
  auto it = known.find(self.ptr());
  if (it != known.end()) return *it->second.native;
  nb::object cap = nb::getattr(self, VTK("_native"));
  void* p = PyCapsule_GetPointer(cap.ptr(), nullptr);
  if (!p) throw nb::python_error();
  remember_native(self, static_cast<Native*>(p));
  return *static_cast<Native*>(p);
}

nb::object make_native() {
  // The capsule owns the Native; it goes with the session object.
  return nb::steal(PyCapsule_New(
      new Native(), nullptr, [](PyObject* c) { capsule_free(PyCapsule_GetPointer(c, nullptr)); }));
}

nb::handle stop_sentinel() { return VTK("exception"); }

void stop_login_chain(nb::handle self, const std::string& text) {
  // The sender and the response worker may both see one refusal: the owner is told once.
  if (!native(self).chain_stop_told.exchange(true)) {
    nb::dict answer;
    answer[VTK("error")] = nb::str(text.c_str(), text.size());
    answer[VTK("return")] = false;
    req_back(self, answer, Py_False);
  }
  nb::getattr(self, VTK("_exception_queue")).attr(VTK("put"))(nb::str(text.c_str(), text.size()));
}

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

nb::handle tdapi() { return frame::imports().tdapi; }

namespace {
// What a session's instance dict was found to hold, per dict, kept until a dict watcher tells
// of it changed: the interned names it lacks (until a key is added to it, or it is cleared,
// refilled or freed; a changed value leaves its keys as they were) and its data_lock (until that
// key changes too). Touched with the GIL held.
struct InstanceNotes {
  std::vector<nb::object> unshadowed;
  nb::object data_lock;
};

std::unordered_map<PyObject*, InstanceNotes>& instance_notes() {
  static auto* known = new std::unordered_map<PyObject*, InstanceNotes>();  // outlives sessions
  return *known;
}

void on_instance_dict(py::DictChange change, PyObject* dict, PyObject* key, PyObject*) {
  auto& known = instance_notes();
  auto it = known.find(dict);
  if (it == known.end()) return;
  if (change != py::DictChange::replaced)
    known.erase(it);
  else if (key == VTK("data_lock").ptr() ||
           (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) == 9 &&
            PyUnicode_CompareWithASCIIString(key, "data_lock") == 0))
    it->second.data_lock = nb::object();
}

// The notes of a dict, which the watcher then follows; null when it cannot be watched (every read
// then goes to the dict).
InstanceNotes* watched_notes(PyObject* dict) {
  auto& known = instance_notes();
  auto it = known.find(dict);
  if (it != known.end()) return &it->second;
  static const int subscriber = py::dict_subscriber(&on_instance_dict);
  if (!py::watch_dict(subscriber, dict)) return nullptr;
  return &known[dict];
}

// self.data_lock, taken from the instance dict's notes while it is a plain instance attribute:
// the class reads attributes the usual way and defines no data_lock of its own.
nb::object data_lock_of(nb::handle self) {
  nb::handle name = VTK("data_lock");
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (py::fast_paths() && type->tp_getattro == PyObject_GenericGetAttr &&
      !py::class_attr(type, name.ptr())) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) {
      PyErr_Clear();
    } else {
      auto& known = instance_notes();
      auto it = known.find(d.ptr());
      if (it != known.end() && it->second.data_lock.is_valid()) return it->second.data_lock;
      PyObject* lock = PyDict_GetItemWithError(d.ptr(), name.ptr());  // borrowed
      if (lock) {
        nb::object held = nb::borrow(lock);
        if (InstanceNotes* notes = watched_notes(d.ptr())) notes->data_lock = held;
        return held;
      }
      if (PyErr_Occurred()) throw nb::python_error();
    }
  }
  return nb::getattr(self, name);
}

}  // namespace

DataLock::DataLock(nb::handle self) : lock_(data_lock_of(self)) {
  py::take_rlock(lock_);
}
DataLock::~DataLock() {
  try {
    py::give_rlock(lock_);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("releasing data_lock");
  }
}

void log_line(nb::handle self, nb::handle text, bool echo) {
  DataLock hold(self);
  frame::session_log(self, text, echo, "rtn_queue");
}

void log_line(nb::handle self, const std::string& text, bool echo) {
  DataLock hold(self);
  frame::session_log(self, std::string_view(text), echo, "rtn_queue");
}

QuietLine::QuietLine(nb::handle self, const std::string& text) : self_(self) {
  nb::str line(text.data(), text.size());
  ready_ = log::prepare_entry(line, nb::getattr(self, VTK("_logfile")), nb::handle(), entry_);
  if (!ready_) log_line(self, line, false);  // raises what logs_txt raises for such a folder
}

void QuietLine::write() {
  if (ready_) err_ = log::append_entry(entry_);
}

void QuietLine::finish() {
  if (!err_) return;
  try {
    log::raise_append_error(err_, entry_);
  } catch (nb::python_error& e) {
    frame::write_failed(self_, e, "rtn_queue");
  }
}

void log_stamped(nb::handle self, std::string_view text, bool echo) {
  log_line(self, log::stamped(text), echo);
}

nb::object masked_secrets(nb::handle record) {
  if (!PyDict_Check(record.ptr())) return nb::borrow(record);
  // Every send line passes here: the keys are looked up as interned names, not made anew.
  auto held = [](PyObject* d, const char* k) {
    PyObject* v = PyDict_GetItemWithError(d, py::named(k).ptr());
    if (!v) PyErr_Clear();  // a key that cannot be compared counts as absent, as before
    return v != nullptr;
  };
  bool secret = false;
  for (const char* k : kSecretKeys) secret = held(record.ptr(), k) || secret;
  if (!secret) return nb::borrow(record);
  nb::dict shown = nb::steal<nb::dict>(PyDict_Copy(record.ptr()));
  if (!shown.is_valid()) throw nb::python_error();
  for (const char* k : kSecretKeys)
    if (held(shown.ptr(), k)) shown[py::named(k)] = "******";
  return shown;
}

namespace {

// float.__repr__(x) into `buf` for a number of a few decimals (a price, a rate) between 1e-4 and
// 2**52, which repr shows without an exponent; the length, or 0 when the interpreter's own
// algorithm must show it. The shortest text that reads back the same then has the fewest
// decimals d for which some whole number c gives c / 10**d == x. Both c and 10**d are exact
// doubles, so the division rounds as reading the text back does; c is one of the three whole
// numbers nearest x * 10**d. With two such c at the same d, repr would choose between them:
// left to the interpreter.
size_t short_float_repr(double x, char (&buf)[32]) {
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  static constexpr uint64_t kWholeTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const double a = x < 0 ? -x : x;
  if (!(a >= 1e-4 && a < 4503599627370496.0)) return 0;  // NaN fails both
  for (int d = 0; d < 8; ++d) {
    const double scaled = a * kTens[d];
    if (!(scaled < 4503599627370496.0)) return 0;
    const double m = static_cast<double>(static_cast<uint64_t>(scaled + 0.5));
    double found = -1;
    for (double c : {m - 1, m, m + 1}) {
      if (c < 0 || c / kTens[d] != a) continue;
      if (found >= 0) return 0;
      found = c;
    }
    if (found < 0) continue;
    const uint64_t whole = static_cast<uint64_t>(found);
    char* p = buf;
    if (x < 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, whole / kWholeTens[d]).ptr;
    *p++ = '.';
    if (d == 0) {
      *p++ = '0';
    } else {
      uint64_t frac = whole % kWholeTens[d];
      for (int i = d - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
      p += d;
    }
    return static_cast<size_t>(p - buf);
  }
  return 0;
}

// Appends float.__repr__(x): the shortest text that reads back the same. The prices an order
// line shows come back to the same few values, so the last texts made are kept by the float's
// bits (used with the GIL held). A price of a few decimals is written here; any other number
// takes the interpreter's algorithm, whose code is large and seldom in the cache.
void append_float_repr(std::string& out, double x) {
  struct Kept {
    uint64_t bits = 0;
    unsigned char size = 0;  // 0: nothing kept
    char text[31];
  };
  static auto* kept = new std::array<Kept, 256>{};
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  Kept& k = (*kept)[(bits * 0x9E3779B97F4A7C15ull) >> 56];
  if (k.size && k.bits == bits) {
    out.append(k.text, k.size);
    return;
  }
  char buf[32];
  if (size_t n = short_float_repr(x, buf)) {
    out.append(buf, n);
    static_assert(sizeof buf > sizeof k.text);
    k.size = 0;
    if (n <= sizeof k.text) {
      std::memcpy(k.text, buf, n);
      k.bits = bits;
      k.size = static_cast<unsigned char>(n);
    }
    return;
  }
  char* t = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!t) throw nb::python_error();
  const size_t n = std::strlen(t);
  out.append(t, n);
  k.size = 0;
  if (n <= sizeof k.text) {
    std::memcpy(k.text, t, n);
    k.bits = bits;
    k.size = static_cast<unsigned char>(n);
  }
  PyMem_Free(t);
}

// Appends repr(v) of a plain scalar: text, whole number, float, bool or None. Texts with quotes,
// backslashes, control or non-ASCII characters, and numbers too large for 64 bits, take the
// interpreter's own repr; anything else is not a scalar and answers false. Exact types only, as a
// meaning: a subclass may have a repr of its own. Reached only from dicts read in place
// (append_record_text's exact_dict), so only with the fast paths on.
bool append_scalar_repr(std::string& out, PyObject* v) {
  if (PyUnicode_CheckExact(v)) {
    if (PyUnicode_IS_ASCII(v)) {
      const char* s = static_cast<const char*>(PyUnicode_DATA(v));
      Py_ssize_t n = PyUnicode_GET_LENGTH(v);
      bool plain = true;
      for (Py_ssize_t i = 0; i < n && plain; ++i)
        plain = s[i] >= 0x20 && s[i] < 0x7f && s[i] != '\'' && s[i] != '\\';
      if (plain) {
        out += '\'';
        out.append(s, static_cast<size_t>(n));
        out += '\'';
        return true;
      }
    }
  } else if (PyBool_Check(v)) {
    out += v == Py_True ? "True" : "False";
    return true;
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (x == -1 && PyErr_Occurred()) throw nb::python_error();
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, r.ptr);
      return true;
    }
  } else if (PyFloat_CheckExact(v)) {
    append_float_repr(out, PyFloat_AS_DOUBLE(v));
    return true;
  } else if (v == Py_None) {
    out += "None";
    return true;
  } else {
    return false;
  }
  nb::str r = nb::repr(nb::handle(v));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
  if (!s) throw nb::python_error();
  out.append(s, static_cast<size_t>(n));
  return true;
}

// What a plain dict of scalars shows in record_text, as last shown: the whole text, and for each
// position its key, its last value and where its text lies in the whole. A request logged again and
// again holds the same keys in the same order, and most of their values are the same objects each
// time, so only the texts of the values that are new get written; the rest is copied in runs from
// the last text, which lies in one piece. Only immutable scalars are kept, each with a reference,
// so an object still at its position is the very object shown then.
struct ShownLayout {
  struct Place {
    nb::object key, value;
    size_t start = 0;    // of ", 'Key': value" in text (no comma before the first)
    size_t key_len = 0;  // of ", 'Key': "
    size_t len = 0;
  };
  std::vector<Place> places;
  std::string text;     // "{", the places' texts, "}"
  bool secret = false;  // holds a key masked_secrets masks: shown through the general path
};

// Dicts of more keys are shown through the general path, so a huge one is never kept.
constexpr Py_ssize_t kLayoutMaxKeys = 64;

// A few layouts at a time, two for each mix of size and first key, so that two dicts logged in
// turn (an order's request and its cancel's, whose first keys are alike) keep theirs. The slot of
// the dict's layout, or, where it has none, the slot of the one of the two used less lately,
// which its new layout replaces. Never freed: its references may outlive the interpreter's end.
ShownLayout*& layout_slot(Py_ssize_t size, PyObject* first_key) {
  constexpr size_t kSets = 32;
  static auto* slots = new std::array<std::array<ShownLayout*, 2>, kSets>{};
  size_t h = (reinterpret_cast<uintptr_t>(first_key) >> 4) ^
             static_cast<size_t>(size) * 0x9E3779B97F4A7C15ull;
  auto& set = (*slots)[(h ^ (h >> 29)) % kSets];
  auto holds = [&](const ShownLayout* l) {
    return l && l->places.size() == static_cast<size_t>(size) &&
           l->places[0].key.ptr() == first_key;
  };
  // The slot first in the set is the one used last.
  if (!holds(set[0])) std::swap(set[0], set[1]);
  return set[0];
}

// Exact texts only, as append_scalar_repr shows keys: any other key sends its dict to the general
// path, which masks it.
bool is_secret_key(PyObject* k) {
  if (!PyUnicode_CheckExact(k)) return false;
  for (const char* name : kSecretKeys)
    if (PyUnicode_CompareWithASCIIString(k, name) == 0) return true;
  return false;
}

// Drops the layout of `slot` (frees texts and scalars only: no Python code runs).
void drop_layout(ShownLayout*& slot) {
  delete slot;
  slot = nullptr;
}

// Shows `d` (a plain dict of at most kLayoutMaxKeys entries) after `out`'s first `base` bytes as
// a fresh layout, which takes its slot. False, with nothing kept, when a key or value is not a
// scalar.
bool show_new_layout(PyObject* d, ShownLayout*& slot, std::string& out, size_t base) {
  auto layout = std::make_unique<ShownLayout>();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  out.resize(base);
  out += '{';
  while (PyDict_Next(d, &pos, &k, &v)) {
    ShownLayout::Place place{nb::borrow(k), nb::borrow(v), out.size() - base, 0, 0};
    if (!layout->places.empty()) out += ", ";
    if (!append_scalar_repr(out, k)) return false;
    out += ": ";
    place.key_len = out.size() - base - place.start;
    if (!append_scalar_repr(out, v)) return false;
    place.len = out.size() - base - place.start;
    layout->secret = layout->secret || is_secret_key(k);
    layout->places.push_back(std::move(place));
  }
  out += '}';
  layout->text.assign(out, base, std::string::npos);
  delete slot;  // frees texts and scalars only: no Python code runs
  slot = layout.release();
  return true;
}

// record_text of a plain dict through its layout, appended to `out`; false when the general path
// must show it (a dict too large, holding a secret or something other than scalars), with `out`
// then holding anything after its first `base` bytes.
bool show_by_layout(PyObject* d, std::string& out, size_t base) {
  Py_ssize_t n = PyDict_GET_SIZE(d);
  if (n == 0 || n > kLayoutMaxKeys) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  PyDict_Next(d, &pos, &k, &v);
  ShownLayout*& slot = layout_slot(n, k);
  ShownLayout* layout = slot;
  if (!layout || layout->places.size() != static_cast<size_t>(n) ||
      layout->places[0].key.ptr() != k)
    return show_new_layout(d, slot, out, base) && !slot->secret;
  if (layout->secret) return false;
  const std::string& last = layout->text;
  out.reserve(base + last.size() + 32);
  pos = 0;
  size_t run = 0;  // where the last text's part still to be copied starts
  bool changed = false;
  // A layout left half updated (a value that is not a scalar, or a failure) is made anew next time.
  struct Keep {
    ShownLayout*& slot;
    bool ok = false;
    ~Keep() {
      if (!ok) drop_layout(slot);
    }
  } keep{slot};
  long long shift = 0;  // where the places walked so far lie in the new text less in the last one
  // Nothing below runs Python code, so the dict cannot change during the walk.
  for (ShownLayout::Place* place = layout->places.data(); PyDict_Next(d, &pos, &k, &v); ++place) {
    if (place->key.ptr() != k) {
      // Shown, the dict's new layout has taken the slot; if not, this one goes.
      keep.ok = show_new_layout(d, slot, out, base);
      return keep.ok && !slot->secret;
    }
    const size_t was = place->start;
    place->start = static_cast<size_t>(static_cast<long long>(was) + shift);
    if (place->value.ptr() == v) continue;
    // The unchanged text up to this place's value, then the value's text.
    out.append(last, run, was + place->key_len - run);
    // Lets go of a scalar (no Python code runs); the place holds no value until its text is in.
    place->value = nb::object();
    const size_t at = out.size();
    if (!append_scalar_repr(out, v)) return false;
    place->value = nb::borrow(v);
    const size_t len = place->key_len + (out.size() - at);
    shift += static_cast<long long>(len) - static_cast<long long>(place->len);
    run = was + place->len;
    place->len = len;
    changed = true;
  }
  out.append(last, run, std::string::npos);
  if (changed) layout->text.assign(out, base, std::string::npos);
  keep.ok = true;
  return true;
}

}  // namespace

// repr() of the record: written here for a plain dict of scalars (every request and most
// records), which is the send line of each order, and by the interpreter for anything else.
std::string record_text(nb::handle record) {
  std::string out;
  append_record_text(out, record);
  return out;
}

void append_record_text(std::string& out, nb::handle record) {
  const size_t base = out.size();
  // A plain dict is shown here, through its kept layout when it has one; with the fast paths off
  // every record takes the interpreter's repr.
  if (py::exact_dict(record)) {
    if (show_by_layout(record.ptr(), out, base)) return;
    out.resize(base);
  }
  nb::object shown = masked_secrets(record);
  PyObject* d = shown.ptr();
  if (py::exact_dict(d)) {
    out.reserve(base + static_cast<size_t>(PyDict_GET_SIZE(d)) * 32 + 2);
    out += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true, plain = true;
    while (plain && PyDict_Next(d, &pos, &k, &v)) {
      if (!first) out += ", ";
      first = false;
      plain = append_scalar_repr(out, k);
      if (!plain) break;
      out += ": ";
      plain = append_scalar_repr(out, v);
    }
    if (plain) {
      out += '}';
      return;
    }
    out.resize(base);
  }
  out += nb::repr(shown).c_str();
}

std::string json_text(nb::handle record) {
  nb::object dumps = frame::imports().json.attr(VTK("dumps"));
  nb::object builtins_str = nb::module_::import_("builtins").attr(VTK("str"));
  return text_of(dumps(masked_secrets(record), nb::arg("ensure_ascii") = false,
                       nb::arg("default") = builtins_str));
}

bool truthy(nb::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object item(nb::handle mapping, nb::handle key) {
  // Most look-ups hit a plain dict: read it directly, and leave a miss (KeyError, or a
  // subclass's __missing__) to the generic path.
  if (py::exact_dict(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

bool has_key(nb::handle mapping, nb::handle key) {
  int r = py::exact_dict(mapping) ? PyDict_Contains(mapping.ptr(), key.ptr())
                                  : PySequence_Contains(mapping.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

namespace {
// Whether the class's attribute `name` is the module's own method, remembered with the state of
// the class it was read in: the interpreter gives a class a new version tag whenever it or a base
// changes, so a verdict holds while the tag is the one it was read under. Interned names only
// (kept alive by their entry, so no other text takes their place); touched with the GIL held.
struct ClassVerdict {
  nb::object name;
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool own = false;
};

bool class_method_is_own(PyTypeObject* type, nb::handle name, nb::handle registered) {
  static auto* verdicts = new std::unordered_map<PyObject*, ClassVerdict>();  // outlives sessions
  // Keyed by identity, which only an exact interned text makes its text's (a meaning, not a fast
  // path); with the fast paths off class_version answers 0 and no verdict is used.
  bool kept = PyUnicode_CheckExact(name.ptr()) && PyUnicode_CHECK_INTERNED(name.ptr());
  ClassVerdict* v = kept ? &(*verdicts)[name.ptr()] : nullptr;
  if (v && v->type == type && v->tag != 0 && v->tag == py::class_version(type)) return v->own;
  PyObject* own = PyDict_GetItemWithError(registered.ptr(), name.ptr());  // borrowed
  if (!own && PyErr_Occurred()) throw nb::python_error();
  bool mine = own && py::class_attr(type, name.ptr()) == own;
  // The version is read after the look-up, which gives the class one when it has none.
  if (v) *v = {nb::borrow(name), type, py::class_version(type), mine};
  return mine;
}

// Whether the instance dict holds `name`, remembered for interned names it lacks.
bool instance_holds(PyObject* dict, nb::handle name) {
  auto& known = instance_notes();
  auto it = known.find(dict);
  if (it != known.end())
    for (const nb::object& n : it->second.unshadowed)
      if (n.ptr() == name.ptr()) return false;
  int shadowed = PyDict_Contains(dict, name.ptr());
  if (shadowed < 0) throw nb::python_error();
  if (shadowed) return true;
  // Noted by identity (see class_method_is_own); with the fast paths off nothing is watched, so
  // watched_notes answers null and nothing is noted.
  if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CHECK_INTERNED(name.ptr())) return false;
  // looked up afresh: a key's own comparison may have run code that changed the dict
  if (InstanceNotes* notes = watched_notes(dict)) notes->unshadowed.push_back(nb::borrow(name));
  return false;
}
}  // namespace

// With the fast paths off the verdict is read afresh each time (no class version or instance
// notes kept): whether a method is the session's own decides what is called, not only how fast.
bool own_method(nb::handle self, nb::handle name) {
  nb::handle registered = frame::imports().TraderApi_own;
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (!registered.is_valid() || type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (!class_method_is_own(type, name, registered)) return false;
  nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!d.is_valid()) {
    PyErr_Clear();  // no instance dict: nothing there can stand in the method's way
    return true;
  }
  return !instance_holds(d.ptr(), name);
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

namespace {

// The instance's dict where self.<name> may be read (or, with `store`, written) there directly.
PyObject* plain_instance_dict(nb::handle self, nb::handle name, bool store) {
  if (!py::fast_paths()) return nullptr;
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (store ? type->tp_setattro != PyObject_GenericSetAttr
            : type->tp_getattro != PyObject_GenericGetAttr)
    return nullptr;
  PyObject* in_class = py::class_attr(type, name.ptr());  // borrowed
  if (in_class && Py_TYPE(in_class)->tp_descr_set) return nullptr;
  return py::instance_dict(self.ptr());
}

}  // namespace

nb::object attr_of(nb::handle self, nb::handle name, nb::handle missing) {
  if (PyObject* dict = plain_instance_dict(self, name, false)) {
    PyObject* v = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return missing.is_valid() ? nb::getattr(self, name, missing) : nb::getattr(self, name);
}

void set_attr_of(nb::handle self, nb::handle name, nb::handle value) {
  if (PyObject* dict = plain_instance_dict(self, name, true)) {
    if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw nb::python_error();
    return;
  }
  nb::setattr(self, name, value);
}

double seconds_setting(nb::handle self, const char* name, double fallback) {
  PyObject* v = PyObject_GetAttrString(self.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return fallback;
  }
  double t = PyFloat_AsDouble(v);
  Py_DECREF(v);
  if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return t;
}

double login_poll(nb::handle self) { return seconds_setting(self, "_login_poll", 1.0); }

void set_login(nb::handle self, bool on) {
  nb::setattr(self, VTK("_is_login"), on ? Py_True : Py_False);
  LoginSignal& sig = native(self).login;
  {
    std::lock_guard<std::mutex> lk(sig.mu);
    ++sig.seq;
  }
  sig.cv.notify_all();
}

void wake_login_waiters(Native& nat) {
  {
    std::lock_guard<std::mutex> lk(nat.login.mu);
  }
  nat.login.cv.notify_all();
}

namespace {

unsigned long long login_seq(Native& nat) {
  std::lock_guard<std::mutex> lk(nat.login.mu);
  return nat.login.seq;
}

// Waits, without the GIL, until the login signal moves past `seen`, the session stops, or
// `timeout` seconds pass.
void wait_login_change(Native& nat, unsigned long long seen, double timeout) {
  py::without_gil([&] {
    std::unique_lock<std::mutex> lk(nat.login.mu);
    nat.login.cv.wait_for(lk, std::chrono::duration<double>(timeout > 0 ? timeout : 0),
                          [&] { return nat.login.seq != seen || nat.stopping.load(); });
  });
}

bool logged_in(nb::handle self) { return truthy(nb::getattr(self, VTK("_is_login"))); }

}  // namespace

bool wait_for_login(nb::handle self) {
  Native& nat = native(self);
  const double poll = login_poll(self);
  for (;;) {
    // The signal is read before the flag: a login completing in between moves it past `seen`.
    unsigned long long seen = login_seq(nat);
    if (logged_in(self)) return !nat.stopping.load();
    if (nat.stopping.load()) return false;
    wait_login_change(nat, seen, poll);
  }
}

bool wait_for_first_login(nb::handle self, nb::handle chan, std::deque<nb::object>& early) {
  Native& nat = native(self);
  const double poll = login_poll(self);
  // Returns that piled up before the login are many: taking them holds no order call either.
  py::Turns turns;
  for (;;) {
    unsigned long long seen = login_seq(nat);
    // A stop sentinel put on the channel by hand is seen here, within one look.
    while (!truthy(chan.attr(VTK("empty"))())) {
      nb::object it = chan.attr(VTK("get_nowait"))();
      if (is_stop(it)) return false;
      early.push_back(std::move(it));
      turns.let_others_run();
    }
    if (logged_in(self)) return !nat.stopping.load();
    if (nat.stopping.load()) return false;
    wait_login_change(nat, seen, poll);
  }
}

nb::object get_within(nb::handle queue, double timeout) {
  static nb::handle empty = nb::object(nb::module_::import_("queue").attr(VTK("Empty"))).release();
  try {
    return queue.attr(VTK("get"))(nb::arg("timeout") = timeout);
  } catch (nb::python_error& e) {
    if (!e.matches(empty)) throw;
    return nb::object();
  }
}

void post_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo) {
  nb::dict ack;
  ack[VTK("nRequestID")] = nRequestID;
  ack[VTK("bIsLast")] = bIsLast;
  ack[VTK("pRspInfo")] = pRspInfo;
  nb::getattr(self, VTK("_RoadOne")).attr(VTK("put"))(ack);
}

namespace {

// Fields whose values repeat from record to record: the account's ids, the instrument, the
// status text. Every order and trade of the day's books held its own copy of each; a value seen
// before is taken from the first record that brought it.
constexpr const char* kRepeatingFields[] = {
    "BrokerID", "InvestorID", "UserID",     "ClientID",      "ParticipantID", "TraderID",
    "ExchangeID", "InstrumentID", "ExchangeInstID", "TradingDay", "InsertDate", "TradeDate",
    "SessionID", "StopPrice",  "StatusMsg"};
// Values kept for sharing at most (a status text can carry an order's own details).
constexpr Py_ssize_t kMostShared = 4096;

// The value first seen equal to `v`, of its own type; `v` itself when it is the first.
PyObject* shared_value(PyObject* v) {
  // One table per type: 0 and 0.0 are equal keys, and a float must stay a float.
  static PyObject* const texts = PyDict_New();
  static PyObject* const ints = PyDict_New();
  static PyObject* const floats = PyDict_New();
  PyObject* table = nullptr;
  if (PyUnicode_CheckExact(v)) {
    table = texts;
  } else if (PyLong_CheckExact(v)) {
    table = ints;
  } else if (PyFloat_CheckExact(v)) {
    // NaN equals nothing and -0.0 equals 0.0: neither is shared.
    double d = PyFloat_AS_DOUBLE(v);
    if (d != d || (d == 0.0 && std::signbit(d))) return v;
    table = floats;
  }
  if (!table) return v;
  PyObject* kept = PyDict_GetItemWithError(table, v);
  if (kept) return kept;
  if (PyErr_Occurred()) throw nb::python_error();
  if (PyDict_GET_SIZE(table) < kMostShared && PyDict_SetItem(table, v, v) < 0)
    throw nb::python_error();
  return v;
}

void share_repeating_values(nb::handle d) {
  if (!PyDict_Check(d.ptr())) return;
  for (const char* field : kRepeatingFields) {
    nb::handle name = py::named(field);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    PyObject* kept = shared_value(v);
    if (kept != v && PyDict_SetItem(d.ptr(), name.ptr(), kept) < 0) throw nb::python_error();
  }
}

}  // namespace

nb::object field_map(nb::handle record) {
  if (!record.is_valid() || record.is_none() || !truthy(record)) return nb::none();
  nb::dict d = rec::record_to_dict(record);
  share_repeating_values(d);
  return d;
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

nb::object py_print() {
  static PyObject* print =
      nb::object(nb::module_::import_("builtins").attr(VTK("print"))).release().ptr();
  return nb::borrow(print);
}

nb::object py_import(const char* module) { return nb::module_::import_(module); }

}  // namespace vantrel::trader::session
