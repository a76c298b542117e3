// The interpreter primitives shared by the system and the binding: every read of CPython beyond its
// stable, documented API that either of them makes, behind small functions named for what they
// answer. Each extension module's own layer (the system's py/interp.h, the binding's record code)
// calls these, never the interpreter internals themselves. Header-only and including nothing of
// either module, so each extension module has its own copy of the state below.
//
// Checked on CPython 3.11, 3.12 and 3.13. Calls that 3.11 lacks are guarded and answer "not known":
// the caller then takes its generic path.
//
// One switch turns every fast path and cache off: the environment variable TARVESK_NO_FAST_PATHS
// (any value but "" or "0"), read once by each extension module when it is imported. With it on,
// the functions here that feed a fast path answer as they do when the interpreter cannot tell.
//
// Everything here is called with the GIL held.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <cstring>

namespace tarvesk::interp {

// ---- the switch ----------------------------------------------------------------------------

// The environment variable that turns the fast paths off.
inline constexpr const char* kNoFastPathsVariable = "TARVESK_NO_FAST_PATHS";

namespace detail {
inline bool g_fast_paths = true;  // one per extension module (their symbols are not shared)
}

// Whether fast paths and caches are on in this extension module.
inline bool fast_paths() { return detail::g_fast_paths; }

// Reads the switch; called once when the extension module is imported, before anything is cached.
inline void read_fast_path_switch() {
  const char* v = std::getenv(kNoFastPathsVariable);
  detail::g_fast_paths = !(v && *v && std::strcmp(v, "0") != 0);
}

// ---- exact types ---------------------------------------------------------------------------
// Whether `o` is exactly the built-in type, so that its contents may be read or written in place
// through the type's own C functions (PyDict_GetItem, PyFloat_AS_DOUBLE, ...) rather than through
// the object's protocol. False for a subclass, whose methods may be overridden, and with the fast
// paths off: the caller then takes its generic path (PyObject_GetItem, PyNumber_Float, ...), which
// gives the same answer for the built-in type. A check whose other branch is a refusal or a
// different meaning, not the same work done the general way, uses the interpreter's own
// Py*_CheckExact and says why.
inline bool exact_dict(PyObject* o) { return fast_paths() && PyDict_CheckExact(o); }
inline bool exact_list(PyObject* o) { return fast_paths() && PyList_CheckExact(o); }
inline bool exact_tuple(PyObject* o) { return fast_paths() && PyTuple_CheckExact(o); }
inline bool exact_str(PyObject* o) { return fast_paths() && PyUnicode_CheckExact(o); }
inline bool exact_float(PyObject* o) { return fast_paths() && PyFloat_CheckExact(o); }
inline bool exact_int(PyObject* o) { return fast_paths() && PyLong_CheckExact(o); }

// ---- classes -------------------------------------------------------------------------------

// The class attribute `name` as attribute look-up finds it along the class's bases, without
// calling descriptors; borrowed, null when absent (never an error set). Not a cache: the same
// answer with the fast paths on or off.
inline PyObject* class_attr(PyTypeObject* type, PyObject* name) {
  // Checked on 3.11-3.13: _PyType_Lookup walks the MRO through the interpreter's method cache,
  // returns a borrowed reference and sets no error.
  return _PyType_Lookup(type, name);
}

// The class's version: the interpreter gives a class a new one whenever it or a base changes, so a
// verdict read from the class holds while the version stays. 0 when there is none, or the fast
// paths are off: a verdict kept under version 0 is never used. Read it after class_attr, which
// gives the class a version when it has none.
inline unsigned int class_version(PyTypeObject* type) {
#ifdef Py_GIL_DISABLED
  (void)type;
  return 0;
#else
  if (!fast_paths()) return 0;
  // Checked on 3.11-3.13: tp_version_tag changes whenever the class or a base is modified; 3.11
  // marks a valid tag with a flag, 3.12 on with a non-zero tag.
#if PY_VERSION_HEX < 0x030C0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
#endif
}

// Gives the class a version now, when it has none, and answers it (as class_version). 0 when it
// cannot: 3.11 (no documented way), the fast paths off, or the interpreter has run out of versions.
inline unsigned int settle_class_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
  if (!fast_paths()) return 0;
  // Checked on 3.12 and 3.13: PyUnstable_Type_AssignVersionTag answers 1 when the class has a
  // valid tag afterwards, 0 when none could be given; it sets no error.
  if (PyUnstable_Type_AssignVersionTag(type) != 1) return 0;
  return class_version(type);
#else
  (void)type;
  return 0;
#endif
}

// ---- numbers and text ----------------------------------------------------------------------

// Whether `value`, an exact int, is one the interpreter keeps in a single digit, and then its
// value in `*out`, read without the general conversion. False (the caller converts it the
// general way) for any other int, on 3.11, or with the fast paths off.
inline bool small_int(PyObject* value, Py_ssize_t* out) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!fast_paths()) return false;
  // Checked on 3.12 and 3.13: PyUnstable_Long_IsCompact / PyUnstable_Long_CompactValue as
  // documented; compact ints are those whose magnitude is below 2**30 (and zero).
  auto* l = reinterpret_cast<PyLongObject*>(value);
  if (!PyUnstable_Long_IsCompact(l)) return false;
  *out = PyUnstable_Long_CompactValue(l);
  return true;
#else
  (void)value, (void)out;
  return false;
#endif
}

// The UTF-8 of `value`, an exact str, when it is compact ASCII text (its own data, right after its
// header, which is its UTF-8 too), with its length in `*size`; null otherwise or with the fast
// paths off (the caller then asks PyUnicode_AsUTF8AndSize).
inline const char* ascii_text(PyObject* value, Py_ssize_t* size) {
  if (!fast_paths()) return nullptr;
  // Checked on 3.11-3.13: a compact ASCII object's characters follow its PyASCIIObject header;
  // state.compact and state.ascii say which form it has.
  const auto* a = reinterpret_cast<const PyASCIIObject*>(value);
  if (!(a->state.compact && a->state.ascii)) return nullptr;
  *size = a->length;
  return reinterpret_cast<const char*>(a + 1);
}

}  // namespace tarvesk::interp
