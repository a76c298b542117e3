#include "py/records.h"

#include <datetime.h>

#include <cstring>
#include <utility>
#include <vector>

#include "py/imports.h"
#include "py/interp.h"
#include "py/names.h"

namespace vantrel::rec {
namespace {

// Field names per record class of a binding without `_asdict`; never destroyed. Only classes
// whose fields are all class-level descriptors are kept: there every record has the same fields.
// A class whose records carry their own attributes is listed anew for each record.
nb::dict& field_names_by_type() {
  static nb::dict* d = new nb::dict();
  return *d;
}

bool class_level_descriptor(nb::handle type, nb::handle name) {
  PyObject* a = PyObject_GetAttr(type.ptr(), name.ptr());
  if (!a) {
    PyErr_Clear();
    return false;
  }
  bool descriptor = Py_TYPE(a)->tp_descr_get != nullptr;
  Py_DECREF(a);
  return descriptor;
}

// With the fast paths off every record is listed anew.
nb::object field_names(nb::handle record) {
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
  nb::dict& cache = field_names_by_type();
  const bool kept = py::fast_paths();
  PyObject* hit = kept ? PyDict_GetItemWithError(cache.ptr(), type.ptr()) : nullptr;
  if (hit) return nb::borrow(hit);
  if (PyErr_Occurred()) throw nb::python_error();
  nb::list names;
  nb::object listed = nb::steal(PyObject_Dir(record.ptr()));
  if (!listed.is_valid()) throw nb::python_error();
  bool same_for_all = true;
  for (nb::handle name : listed) {  // dir() is sorted by name
    const char* s = PyUnicode_AsUTF8(name.ptr());
    if (!s) throw nb::python_error();
    if (s[0] < 'A' || s[0] > 'Z') continue;
    names.append(name);
    same_for_all = same_for_all && class_level_descriptor(type, name);
  }
  nb::tuple fields(names);
  if (kept && same_for_all) cache[type] = fields;
  return fields;
}

// Immutable values a copy may share: what deepcopy would copy to an equal value. The exact types
// here (and in plain_value) are a meaning, not a fast path: a subclass may carry state of its own
// that a copy must not share.
bool plain_atom(PyObject* o) {
  if (o == Py_None || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) ||
      PyBool_Check(o))
    return true;
  static bool dates = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
    return PyDateTimeAPI != nullptr;
  }();
  return dates && (PyDateTime_CheckExact(o) || PyDate_CheckExact(o) || PyTime_CheckExact(o) ||
                   PyDelta_CheckExact(o));
}

// A dict, or a dict subclass without state of its own (the records), which deepcopy copies into
// a new object of its type holding copies of its items.
bool plain_dict(PyObject* o) {
  if (PyDict_CheckExact(o)) return true;
  PyTypeObject* type = Py_TYPE(o);
  return PyDict_Check(o) && type->tp_dictoffset == 0 &&
         type->tp_basicsize == PyDict_Type.tp_basicsize;
}

PyObject* new_dict_like(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyDict_Type) return PyDict_New();
  static PyObject* no_args = PyTuple_New(0);
  return PyDict_Type.tp_new(type, no_args, nullptr);  // as dict.__new__ makes it, no __init__
}

// A copy of nested dicts (and records) and lists of plain values; nullptr when something else is
// met. The nesting goes as deep as an order push with its trades. Taken only with the fast paths
// on (see snapshot): its twin is deepcopy. The exact types within say what may be copied in place,
// the interpreter's own list and dict, so that a subclass with a copy of its own goes to deepcopy.
PyObject* plain_copy(PyObject* o, int depth) {
  if (plain_atom(o)) return Py_NewRef(o);
  if (depth > 5) return nullptr;
  if (PyList_CheckExact(o)) {
    // No Python code runs while the list is copied, so it cannot change under the copy.
    Py_ssize_t n = PyList_GET_SIZE(o);
    PyObject* out = PyList_New(n);
    if (!out) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* c = plain_copy(PyList_GET_ITEM(o, i), depth + 1);
      if (!c) {
        Py_DECREF(out);
        return nullptr;
      }
      PyList_SET_ITEM(out, i, c);
    }
    return out;
  }
  if (!plain_dict(o)) return nullptr;
  // The interpreter's own dict copy clones the key table in one step (a push copies a few dicts
  // of 30 to 50 keys on every tick, where inserting key by key grows and rehashes the table
  // several times); then the nested containers are replaced by their copies. Replacing the value
  // of a key the dict holds leaves its keys and their order as they are.
  bool exact = PyDict_CheckExact(o);
  PyObject* out = exact ? PyDict_Copy(o) : new_dict_like(o);
  if (!out) throw nb::python_error();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  int filled = 0;
  if (!exact && Py_TYPE(o)->tp_iter == PyDict_Type.tp_iter) {
    filled = PyDict_Update(out, o);
  } else if (!exact) {
    // A record class with its own iteration would be read through it by an update: read it
    // entry by entry.
    while (filled == 0 && PyDict_Next(o, &pos, &k, &v)) filled = PyDict_SetItem(out, k, v);
  }
  if (filled < 0) {
    Py_DECREF(out);
    throw nb::python_error();
  }
  pos = 0;
  while (PyDict_Next(out, &pos, &k, &v)) {
    // Keys are texts almost only: tested first, inline.
    if (!PyUnicode_CheckExact(k) && !plain_atom(k)) {
      Py_DECREF(out);
      return nullptr;
    }
    // Books hold floats, texts and ints almost only: those are tested first, inline.
    if (PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || plain_atom(v))
      continue;
    PyObject* c = plain_copy(v, depth + 1);
    if (!c) {
      Py_DECREF(out);
      return nullptr;
    }
    // Replacing the value of a key already there neither adds nor moves an entry, so the walk
    // goes on safely.
    int r = PyDict_SetItem(out, k, c);
    Py_DECREF(c);
    if (r < 0) {
      Py_DECREF(out);
      throw nb::python_error();
    }
  }
  return out;
}

}  // namespace

nb::object deep_copy(nb::handle data) { return py::imports().copy.attr("deepcopy")(data); }

bool plain_value(PyObject* value) {
  // Books hold floats, texts and ints almost only: those are tested first, inline.
  return PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         plain_atom(value);
}

namespace {
// The start of the class read last, kept while a type watcher has heard of no change of the class
// or of a base of it (a change of a base is told to each subclass too). Kept only for a class of
// the plain metaclass whose two attributes are dicts: a dict is not a descriptor, so the look-up
// gives the very object the class holds.
struct KeptStart {
  nb::object cls, defaults, fresh;
  bool valid = false;
};
KeptStart& kept_start() {
  static auto* kept = new KeptStart();  // never freed: its references may outlive the interpreter
  return *kept;
}
void on_type_change(PyTypeObject* type) {
  KeptStart& kept = kept_start();
  if (reinterpret_cast<PyObject*>(type) == kept.cls.ptr()) kept.valid = false;
}
}  // namespace

RecordStart record_start(nb::handle cls) {
  KeptStart& kept = kept_start();
  if (kept.valid && kept.cls.is(cls)) return RecordStart{kept.defaults, kept.fresh};
  // Every local record starts here: the names are interned once, not made anew each time.
  RecordStart start{nb::getattr(cls, VTK("_defaults"), nb::none()),
                    nb::getattr(cls, VTK("_fresh"), nb::none())};
  PyObject* c = cls.ptr();
  // Without a watcher the start is read every time.
  if (PyType_Check(c) && Py_TYPE(c) == &PyType_Type && start.plain() &&
      py::watch_class(&on_type_change, reinterpret_cast<PyTypeObject*>(c))) {
    kept.valid = false;
    nb::object old_cls = std::exchange(kept.cls, nb::borrow(cls));
    nb::object old_defaults = std::exchange(kept.defaults, start.defaults);
    nb::object old_fresh = std::exchange(kept.fresh, start.fresh);
    kept.valid = true;
  }
  return start;
}

bool RecordStart::plain() const {
  // Whether the start can be read in place at all (a meaning, not a fast path): each caller that
  // makes records from it instead of through the class asks fast_paths() too.
  return PyDict_CheckExact(defaults.ptr()) && PyDict_CheckExact(fresh.ptr());
}

nb::object fresh_value(nb::handle factory) {
  PyObject* f = factory.ptr();
  const bool fast = py::fast_paths();
  PyObject* made = fast && f == reinterpret_cast<PyObject*>(&PyList_Type)   ? PyList_New(0)
                   : fast && f == reinterpret_cast<PyObject*>(&PyDict_Type) ? PyDict_New()
                                                                            : PyObject_CallNoArgs(f);
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

nb::object RecordStart::make() const {
  nb::object out = nb::steal(PyDict_Copy(defaults.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t pos = 0;
  PyObject *k, *factory;
  while (PyDict_Next(fresh.ptr(), &pos, &k, &factory)) {
    nb::object made = fresh_value(factory);
    if (PyDict_SetItem(out.ptr(), k, made.ptr()) < 0) throw nb::python_error();
  }
  return out;
}

namespace {
unsigned long long g_start_changes = 0;

void on_start_change(py::DictChange, PyObject*, PyObject*, PyObject*) { ++g_start_changes; }
}  // namespace

bool watch_record_start(const RecordStart& start) {
  static const int subscriber = py::dict_subscriber(&on_start_change);
  for (const nb::object& d : {start.defaults, start.fresh})
    if (!py::watch_dict(subscriber, d.ptr())) return false;
  return true;
}

unsigned long long record_start_changes() { return g_start_changes; }

nb::object new_record_dict(nb::handle cls, nb::handle fields) {
  RecordStart start = record_start(cls);
  if (!py::fast_paths() || !start.plain() || !PyDict_Check(fields.ptr()))
    return cls().attr("update")(fields).attr("to_dict")();
  nb::object out = start.make();
  if (PyDict_Update(out.ptr(), fields.ptr()) < 0) throw nb::python_error();
  return out;
}

nb::object snapshot(nb::handle data) {
  if (!py::fast_paths()) return deep_copy(data);
  if (PyObject* c = plain_copy(data.ptr(), 0)) return nb::steal(c);
  return deep_copy(data);
}

bool same_plain(PyObject* a, PyObject* b) {
  // Exact types: a meaning (an immutable value compared without running Python code), not a fast
  // path; its callers are the fast paths, each behind an exact_dict.
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) {
    double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
  if (PyLong_CheckExact(a)) {
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
  }
  return false;
}

bool same_key(PyObject* a, PyObject* b) {
  // Exact texts only: a subclass may compare in its own way (a meaning, as in same_plain).
  if (a == b) return true;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  Py_hash_t ha = PyObject_Hash(a), hb = PyObject_Hash(b);
  if (ha == -1 || hb == -1) throw nb::python_error();
  return ha == hb && PyUnicode_Compare(a, b) == 0;
}

bool update_changed(PyObject* into, PyObject* source) {
  if (into != source && py::exact_dict(into) && py::exact_dict(source) &&
      PyDict_GET_SIZE(into) == PyDict_GET_SIZE(source)) {
    // Storing the value of a key the dict holds keeps its keys and their order, so both walks
    // stay valid through the stores.
    Py_ssize_t i = 0, j = 0;
    PyObject *key, *value, *into_key, *into_value;
    bool in_step = true;
    bool flat = true;  // every key and value of `source` an immutable value so far
    while (PyDict_Next(source, &i, &key, &value)) {
      if (!PyDict_Next(into, &j, &into_key, &into_value) || !same_key(into_key, key)) {
        in_step = false;
        break;
      }
      const bool same = same_plain(into_value, value);
      // A value whose freeing may run Python code (which could change either dict under the
      // walk) is left to update(), which watches for that.
      if (!same && !plain_value(into_value)) {
        in_step = false;
        break;
      }
      flat = flat && (PyUnicode_CheckExact(key) || plain_atom(key)) && plain_value(value);
      if (!same && PyDict_SetItem(into, key, value) < 0) throw nb::python_error();
    }
    if (in_step) return flat;
  }
  if (PyDict_Update(into, source) < 0) throw nb::python_error();
  return false;
}

void KnownValues::read(PyObject* d, std::vector<nb::object>& dropped) {
  for (nb::object& v : values) dropped.push_back(std::move(v));
  for (nb::object& k : keys) dropped.push_back(std::move(k));
  keys.clear();
  values.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    keys.push_back(nb::borrow(k));
    values.push_back(nb::borrow(v));
  }
}

bool update_known(PyObject* into, PyObject* source, KnownValues& known,
                  std::vector<nb::object>& dropped) {
  if (into != source && py::exact_dict(into) && py::exact_dict(source) &&
      static_cast<size_t>(PyDict_GET_SIZE(source)) == known.keys.size()) {
    Py_ssize_t i = 0;
    size_t n = 0;
    PyObject *key, *value;
    bool in_step = true, flat = true;  // as in update_changed
    while (PyDict_Next(source, &i, &key, &value)) {
      if (!same_key(known.keys[n].ptr(), key)) {
        in_step = false;
        break;
      }
      flat = flat && (PyUnicode_CheckExact(key) || plain_atom(key)) && plain_value(value);
      PyObject* held = known.values[n].ptr();
      if (!same_plain(held, value)) {
        flat = flat && plain_value(held);
        // `known` still holds the replaced value, so the store frees nothing.
        if (PyDict_SetItem(into, key, value) < 0) throw nb::python_error();
        dropped.push_back(std::move(known.values[n]));
        known.values[n] = nb::borrow(value);
      }
      ++n;
    }
    if (in_step) return flat;
  }
  bool flat = update_changed(into, source);
  known.read(into, dropped);
  return flat;
}

namespace {

// Whether `copy` holds the keys of `data` in its order with the same plain values.
bool same_record(PyObject* data, PyObject* copy) {
  if (Py_TYPE(data) != Py_TYPE(copy) || PyDict_GET_SIZE(data) != PyDict_GET_SIZE(copy))
    return false;
  Py_ssize_t i = 0, j = 0;
  PyObject *k1, *v1, *k2, *v2;
  while (PyDict_Next(data, &i, &k1, &v1)) {
    if (!PyDict_Next(copy, &j, &k2, &v2)) return false;
    if (!same_plain(k1, k2) || !same_plain(v1, v2)) return false;
  }
  return true;
}

}  // namespace

bool same_as_copy(nb::handle data, nb::handle last) {
  return last.is_valid() && PyDict_Check(data.ptr()) && same_record(data.ptr(), last.ptr());
}

nb::object snapshot_again(nb::handle data, nb::object& last) {
  // No Python code runs from the look at the count to the return, so nothing can take a new
  // reference to `last` meanwhile.
  if (last.is_valid() && py::sole_reference(last.ptr()) && PyDict_Check(data.ptr()) &&
      same_record(data.ptr(), last.ptr()))
    return last;
  last = snapshot(data);
  return last;
}

bool flat_dict(nb::handle d) {
  PyObject* o = d.ptr();
  // False with the fast paths off: the caller then takes the snapshot (deepcopy). The types of
  // the keys and values below are the meaning of "flat".
  if (!py::exact_dict(o)) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v))
    if ((!PyUnicode_CheckExact(k) && !plain_atom(k)) ||
        !(PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
          plain_atom(v)))
      return false;
  return true;
}

nb::dict record_to_dict(nb::handle record) {
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
  if (nb::hasattr(type, VTK("_asdict"))) {
    // Called as a method without a bound-method object: this runs for every tick.
    PyObject* args[2] = {nullptr, record.ptr()};  // args[0]: room the callee may use
    PyObject* d = PyObject_VectorcallMethod(VTK("_asdict").ptr(), args + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!d) throw nb::python_error();
    if (!PyDict_Check(d)) {
      Py_DECREF(d);
      throw nb::type_error("_asdict() of a binding record must return a dict");
    }
    return nb::steal<nb::dict>(d);
  }
  nb::dict out;
  for (nb::handle name : field_names(record)) out[name] = record.attr(name);
  return out;
}

bool nested_within(nb::handle value, int limit) {
  // Each entry is a borrowed container and its level; nothing here runs Python code, so nothing
  // can change the containers while they are walked.
  std::vector<std::pair<PyObject*, int>> todo;
  auto visit = [&](PyObject* o, int level) {
    if (PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) {
      if (level > limit) return false;
      todo.emplace_back(o, level);
    }
    return true;
  };
  if (!visit(value.ptr(), 1)) return false;
  while (!todo.empty()) {
    auto [o, level] = todo.back();
    todo.pop_back();
    if (PyDict_Check(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v))
        if (!visit(k, level + 1) || !visit(v, level + 1)) return false;
    } else if (PyList_Check(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
        if (!visit(PyList_GET_ITEM(o, i), level + 1)) return false;
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!visit(PyTuple_GET_ITEM(o, i), level + 1)) return false;
    } else {
      // The set keeps its members alive; iterating a set runs no Python code.
      PyObject* it = PyObject_GetIter(o);
      if (!it) throw nb::python_error();
      bool within = true;
      while (PyObject* k = PyIter_Next(it)) {
        within = within && visit(k, level + 1);
        Py_DECREF(k);
        if (!within) break;
      }
      Py_DECREF(it);
      if (!within) return false;
    }
  }
  return true;
}

}  // namespace vantrel::rec
