// The interpreter layer: every use of CPython beyond its stable, documented API, behind small
// functions named for what they answer. The rest of the system calls these, never the interpreter
// internals themselves, so that what differs between Python versions is decided here once.
//
// Checked on CPython 3.11, 3.12 and 3.13 (the versions the package claims and CI builds). Calls
// that 3.11 lacks are guarded and answer "not known": the caller then takes its generic path.
//
// One switch turns every fast path and cache off: the environment variable TARVESK_NO_FAST_PATHS,
// read once when the module is imported (any value but "", "0" turns them off). With it on, each
// function here answers as it does when the interpreter cannot tell, and the callers take the
// generic path they take on such an interpreter.
//
// Everything here is called with the GIL held.
#pragma once
#include <nanobind/nanobind.h>

#include "common/interp.h"

namespace vantrel::py {
namespace nb = nanobind;

// ---- the switch ----------------------------------------------------------------------------

// The environment variable that turns the fast paths off (common/interp.h, shared with the
// binding, which reads it at its own import).
inline constexpr const char* kNoFastPathsVariable = tarvesk::interp::kNoFastPathsVariable;

// Whether fast paths and caches are on in this process.
inline bool fast_paths() { return tarvesk::interp::fast_paths(); }

// Reads the switch; called once when the module is imported.
inline void read_fast_path_switch() { tarvesk::interp::read_fast_path_switch(); }

// Says once per process and reason that a fast path is not available and the generic path is
// taken instead: in the daily log of each session living then, and of each session made later.
void fallback_once(const char* reason);

// Has the daily log of `session` (its _logfile) say each fallback so far, and each later one while
// the session lives. Called once the session's log folder is made.
void tell_fallbacks_to(nb::handle session);

// ---- exact types ---------------------------------------------------------------------------
// Whether `o` is exactly the built-in type and the fast paths are on (common/interp.h): the caller
// may then read or write it in place; otherwise it takes the object's protocol.
using tarvesk::interp::exact_dict;
using tarvesk::interp::exact_float;
using tarvesk::interp::exact_int;
using tarvesk::interp::exact_list;
using tarvesk::interp::exact_str;
using tarvesk::interp::exact_tuple;
inline bool exact_dict(nb::handle o) { return exact_dict(o.ptr()); }
inline bool exact_list(nb::handle o) { return exact_list(o.ptr()); }
inline bool exact_tuple(nb::handle o) { return exact_tuple(o.ptr()); }
inline bool exact_str(nb::handle o) { return exact_str(o.ptr()); }
inline bool exact_float(nb::handle o) { return exact_float(o.ptr()); }
inline bool exact_int(nb::handle o) { return exact_int(o.ptr()); }

// ---- dict changes --------------------------------------------------------------------------
// The interpreter can tell of changes to chosen dicts (3.12 on) through a few watcher ids shared
// by every extension in the process. The package takes one id and fans its events out to its
// subscribers, each told only of the dicts it asked to watch. A subscriber is told before the
// change is made, with the GIL held, and must not raise.

enum class DictChange {
  added,     // `key` gains `new_value`
  replaced,  // `key`'s value becomes `new_value`
  removed,   // `key` goes
  other,     // cleared, copied over, or anything else: the subscriber starts again
  freed,     // the dict is being freed: the subscriber forgets it
};

using DictSubscriber = void (*)(DictChange change, PyObject* dict, PyObject* key,
                                PyObject* new_value);

// A subscriber's number, given once per function (at most 32 in the process).
int dict_subscriber(DictSubscriber fn);

// Tells `subscriber` of the changes to `dict` (a dict of any type) from now on. False, with no
// error set, when it cannot: fast paths off, an interpreter without dict watchers, no watcher id
// free in the process, or the dict refused.
bool watch_dict(int subscriber, PyObject* dict);

// Whether changes can be told at all in this process (fast paths on, watchers present, an id
// held or still to be taken).
bool dict_changes_told();

// ---- class changes -------------------------------------------------------------------------
// Likewise for classes (3.12 on), with one type watcher id for the package.

using ClassSubscriber = void (*)(PyTypeObject* type);

// Tells `fn` of the next change to the class `type` or to a base of it (and of later ones while
// the class keeps being watched: call again after each change). False, no error set, when it
// cannot (as watch_dict). Every subscriber is told of every watched class's changes.
bool watch_class(ClassSubscriber fn, PyTypeObject* type);

// ---- classes and instances ---------------------------------------------------------------

// These few are defined here, inline: they run several times per order and per tick.

// The class attribute `name` as attribute look-up finds it along the class's bases, without
// calling descriptors; borrowed, null when absent (never an error set).
inline PyObject* class_attr(PyTypeObject* type, PyObject* name) {
  return tarvesk::interp::class_attr(type, name);
}

// The class's version: the interpreter gives a class a new one whenever it or a base changes, so a
// verdict read from the class holds while the version stays. 0 when there is none, or the fast
// paths are off: a verdict kept under version 0 is never used. Read it after class_attr, which
// gives the class a version when it has none.
inline unsigned int class_version(PyTypeObject* type) {
  return tarvesk::interp::class_version(type);
}

// The instance's own attribute dict when it has one already made; borrowed, null otherwise or
// when the fast paths are off (the caller then goes through getattr/setattr).
inline PyObject* instance_dict(PyObject* self) {
#ifdef Py_GIL_DISABLED
  (void)self;
  return nullptr;
#else
  if (!fast_paths()) return nullptr;
  // Checked on 3.11-3.13: the address of the instance's dict slot (inline values are made into a
  // dict first), null when the class has none; the slot itself is null until a dict is made.
  PyObject** slot = _PyObject_GetDictPtr(self);
  return slot ? *slot : nullptr;
#endif
}

// Whether `o` is held by its caller's one reference alone, so it may be reused in place. False
// when the fast paths are off, or where the count does not show every holder (3.14 on: borrowed
// references on the interpreter's stack).
inline bool sole_reference(PyObject* o) {
#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
  (void)o;
  return false;
#else
  // Checked on 3.11-3.13: every holder of an object, the interpreter's stack included, counts.
  return fast_paths() && Py_REFCNT(o) == 1;
#endif
}

// ---- errors --------------------------------------------------------------------------------

// The error being raised, taken (with its traceback), as one exception object; the error
// indicator is cleared. Null when none is set.
nb::object take_raised_error();

// Says again that the program ends on an unhandled KeyboardInterrupt, so that the process exits
// by SIGINT as a script stopped by Ctrl-C does. Code run at exit through PyRun_* (a module whose
// import does so) clears the interpreter's note of it; an interrupt raised and cleared the same way
// sets it again. Checked on 3.11-3.13 (the note is read after the exit hooks have run).
void renote_unhandled_interrupt();

// ---- the standard re-entrant lock ----------------------------------------------------------

// lock.acquire() / lock.release(). A lock of exactly threading.RLock's type is taken and given
// back the way its own methods do, without their look-up and argument parsing, when it need not
// wait; any other lock (or with the fast paths off) through its methods by name.
void take_rlock(nb::handle lock);
void give_rlock(nb::handle lock);

}  // namespace vantrel::py
