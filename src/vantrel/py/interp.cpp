#include "py/interp.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "py/log.h"
#include "py/names.h"

namespace vantrel::py {

// ---- the switch ----------------------------------------------------------------------------

namespace {

// What fallback_once has said, in order, and weak references to the sessions told of it; both
// outlive every session.
std::vector<std::string>& fallbacks() {
  static auto* said = new std::vector<std::string>();
  return *said;
}
std::vector<PyObject*>& told_sessions() {
  static auto* sessions = new std::vector<PyObject*>();
  return *sessions;
}

void say_fallback(nb::handle session, const std::string& reason) {
  try {
    log::logs_txt(log::stamped("interpreter: " + reason + "; the generic path is taken\n"),
                  nb::getattr(session, VTK("_logfile")), /*print=*/false);
  } catch (nb::python_error&) {
    // a log that cannot be written does not stop the session
  }
}

}  // namespace

void fallback_once(const char* reason) {
  std::vector<std::string>& said = fallbacks();
  for (const std::string& s : said)
    if (s == reason) return;
  said.emplace_back(reason);
  std::vector<PyObject*>& sessions = told_sessions();
  for (size_t k = 0; k < sessions.size();) {
    nb::object session = nb::steal(PyObject_CallNoArgs(sessions[k]));  // the weak reference's
    if (!session.is_valid()) PyErr_Clear();
    if (!session.is_valid() || session.is_none()) {  // gone: forget it
      Py_DECREF(sessions[k]);
      sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    say_fallback(session, said.back());
    ++k;
  }
}

void tell_fallbacks_to(nb::handle session) {
  for (const std::string& reason : fallbacks()) say_fallback(session, reason);
  PyObject* ref = PyWeakref_NewRef(session.ptr(), nullptr);
  if (!ref) {
    PyErr_Clear();  // a session that takes no weak reference is told only what was said so far
    return;
  }
  told_sessions().push_back(ref);
}

// ---- dict changes --------------------------------------------------------------------------

namespace {
constexpr int kMaxSubscribers = 32;
DictSubscriber g_subscribers[kMaxSubscribers] = {};
int g_subscriber_count = 0;

#if PY_VERSION_HEX >= 0x030C0000
// Checked on 3.12 and 3.13: PyDict_AddWatcher, PyDict_Watch and the watch events as documented;
// 3.12 leaves eight ids to extensions, 3.13 six, shared by every extension in the process.

// The subscribers of each watched dict, as bits; a dict leaves the map when it is freed, so a new
// dict at the same address starts unwatched (the interpreter clears its watch bits too). Never
// destroyed: dicts may still be freed after static destruction began.
std::unordered_map<PyObject*, unsigned int>& watched() {
  static auto* m = new std::unordered_map<PyObject*, unsigned int>();
  return *m;
}

// The dict told last and its subscribers, found without the map: changes come in runs on one dict
// (a tick writes several fields of each record). Cleared when that dict's entry goes.
PyObject* g_last = nullptr;
unsigned int* g_last_bits = nullptr;

unsigned int* bits_of(PyObject* d) {
  if (d == g_last) return g_last_bits;
  auto& all = watched();
  auto it = all.find(d);
  if (it == all.end()) return nullptr;
  g_last = d;
  g_last_bits = &it->second;
  return g_last_bits;
}

DictChange change_of(PyDict_WatchEvent event) {
  switch (event) {
    case PyDict_EVENT_ADDED:
      return DictChange::added;
    case PyDict_EVENT_MODIFIED:
      return DictChange::replaced;
    case PyDict_EVENT_DELETED:
      return DictChange::removed;
    case PyDict_EVENT_DEALLOCATED:
      return DictChange::freed;
    default:
      return DictChange::other;
  }
}

int on_dict_change(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* new_value) {
  unsigned int* at = bits_of(d);
  if (!at) return 0;
  // Read once: a subscriber may add another to this dict while it is told (told from the next
  // change on); the entry itself goes only below, when the dict is freed.
  const unsigned int bits = *at;
  const DictChange change = change_of(event);
  for (int i = 0; i < g_subscriber_count; ++i)
    if (bits & (1u << i)) g_subscribers[i](change, d, key, new_value);
  if (change == DictChange::freed) {
    if (g_last == d) {
      g_last = nullptr;
      g_last_bits = nullptr;
    }
    watched().erase(d);
  }
  return 0;
}

// The package's one watcher id; -1 when none was free (asked once per process).
int watcher_id() {
  static const int id = [] {
    int made = PyDict_AddWatcher(&on_dict_change);
    if (made < 0) {
      PyErr_Clear();
      fallback_once("no dict watcher id is free in this process");
    }
    return made;
  }();
  return id;
}
#endif
}  // namespace

int dict_subscriber(DictSubscriber fn) {
  for (int i = 0; i < g_subscriber_count; ++i)
    if (g_subscribers[i] == fn) return i;
  if (g_subscriber_count == kMaxSubscribers) return -1;
  g_subscribers[g_subscriber_count] = fn;
  return g_subscriber_count++;
}

bool dict_changes_told() {
#if PY_VERSION_HEX >= 0x030C0000
  return fast_paths() && watcher_id() >= 0;
#else
  static const bool said =
      fast_paths() && (fallback_once("this Python has no dict watchers"), true);
  (void)said;
  return false;
#endif
}

bool watch_dict(int subscriber, PyObject* d) {
#if PY_VERSION_HEX >= 0x030C0000
  if (subscriber < 0 || !PyDict_Check(d) || !dict_changes_told()) return false;
  if (unsigned int* at = bits_of(d)) {
    *at |= 1u << subscriber;
    return true;
  }
  if (PyDict_Watch(watcher_id(), d) < 0) {
    PyErr_Clear();
    return false;
  }
  watched().emplace(d, 1u << subscriber);
  return true;
#else
  (void)subscriber, (void)d;
  return dict_changes_told();
#endif
}

// ---- class changes -------------------------------------------------------------------------

namespace {
#if PY_VERSION_HEX >= 0x030C0000
ClassSubscriber g_class_subscribers[kMaxSubscribers] = {};
int g_class_subscriber_count = 0;

// Checked on 3.12 and 3.13: a watched class is told of a change only while it has a version tag,
// which PyUnstable_Type_AssignVersionTag gives it again after each change.
int on_class_change(PyTypeObject* type) {
  for (int i = 0; i < g_class_subscriber_count; ++i) g_class_subscribers[i](type);
  return 0;
}

int class_watcher_id() {
  static const int id = [] {
    int made = PyType_AddWatcher(&on_class_change);
    if (made < 0) {
      PyErr_Clear();
      fallback_once("no type watcher id is free in this process");
    }
    return made;
  }();
  return id;
}
#endif
}  // namespace

bool watch_class(ClassSubscriber fn, PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!fast_paths() || class_watcher_id() < 0) return false;
  int i = 0;
  while (i < g_class_subscriber_count && g_class_subscribers[i] != fn) ++i;
  if (i == g_class_subscriber_count) {
    if (i == kMaxSubscribers) return false;
    g_class_subscribers[g_class_subscriber_count++] = fn;
  }
  if (PyType_Watch(class_watcher_id(), reinterpret_cast<PyObject*>(type)) == 0 &&
      PyUnstable_Type_AssignVersionTag(type) == 1)
    return true;
  PyErr_Clear();
  return false;
#else
  (void)fn, (void)type;
  static const bool said =
      fast_paths() && (fallback_once("this Python has no type watchers"), true);
  (void)said;
  return false;
#endif
}

// ---- errors --------------------------------------------------------------------------------

nb::object take_raised_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return nb::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nb::object();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return nb::steal(value);
#endif
}

// ---- the standard re-entrant lock ----------------------------------------------------------

namespace {
// lock.name() called as a method without a bound-method object.
void call_lock(nb::handle lock, nb::handle name) {
  PyObject* args[2] = {nullptr, lock.ptr()};  // args[0]: room the callee may use
  PyObject* r =
      PyObject_VectorcallMethod(name.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

// The standard re-entrant lock's own acquire() and release(), found once on its type: a lock of
// exactly that type is taken and given back through them, without the look-up of the method and
// the call machinery around it on every hold (order entry holds data_lock several times). Any
// other lock object, or a type whose methods are not of the expected form, is called by name.
struct RLockCalls {
  PyTypeObject* type = nullptr;
  PyCFunctionWithKeywords acquire = nullptr;
  PyCFunction release = nullptr;
  PyObject* no_args = nullptr;  // the empty tuple acquire() takes its arguments from
};

PyMethodDef* c_method(nb::handle type, const char* name, int flags) {
  // Read on the class, a method is its descriptor itself. Checked on 3.11-3.13: a method
  // descriptor keeps its PyMethodDef in d_method.
  nb::object d = nb::getattr(type, name, nb::none());
  if (!Py_IS_TYPE(d.ptr(), &PyMethodDescr_Type)) return nullptr;
  PyMethodDef* m = reinterpret_cast<PyMethodDescrObject*>(d.ptr())->d_method;
  return m && m->ml_flags == flags ? m : nullptr;
}

RLockCalls find_rlock_calls() {
  RLockCalls calls;
  nb::object type = nb::module_::import_("_thread").attr("RLock");
  if (!PyType_Check(type.ptr())) return calls;
  PyMethodDef* acquire = c_method(type, "acquire", METH_VARARGS | METH_KEYWORDS);
  PyMethodDef* release = c_method(type, "release", METH_NOARGS);
  if (!acquire || !release) return calls;
  calls.acquire =
      reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(acquire->ml_meth));
  calls.release = release->ml_meth;
  calls.no_args = PyTuple_New(0);
  if (!calls.no_args) throw nb::python_error();
  calls.type = reinterpret_cast<PyTypeObject*>(type.release().ptr());  // kept for the process
  return calls;
}

const RLockCalls& rlock_calls() {
  static const RLockCalls calls = find_rlock_calls();
  return calls;
}

#ifndef Py_GIL_DISABLED
// The fields of the interpreter's re-entrant lock object as its acquire() and release() use them
// (checked on 3.11-3.13): the plain lock, the owning thread and the count of its holds. Read and
// written here only with the GIL held, as those methods do (they run with the GIL held and never
// give it up while they touch these fields). Whether a lock really keeps them there is confirmed
// once, below, before any is written.
struct RLockFields {
  PyObject_HEAD PyThread_type_lock lock;
  unsigned long long owner;
  unsigned long count;
};

// Whether a lock of the re-entrant lock type was seen to keep its fields where RLockFields says,
// through its own acquire() and release(): one hold, a second, the plain lock then held, and both
// given back. When anything differs, every hold goes through acquire() and release().
bool layout_confirmed(PyTypeObject* type) {
  static const bool confirmed = [type]() {
    if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(RLockFields))) return false;
    nb::object lock = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
    if (!lock.is_valid()) throw nb::python_error();
    if (Py_TYPE(lock.ptr()) != type) return false;
    auto* f = reinterpret_cast<RLockFields*>(lock.ptr());
    const unsigned long long me = PyThread_get_thread_ident();
    if (f->count != 0 || f->owner != 0 || !f->lock) return false;
    lock.attr("acquire")();
    bool one = f->count == 1 && f->owner == me;
    lock.attr("acquire")();
    bool two = f->count == 2 && f->owner == me;
    if (!one || !two) {
      lock.attr("release")();
      lock.attr("release")();
      return false;
    }
    bool held = PyThread_acquire_lock_timed(f->lock, 0, 0) == PY_LOCK_FAILURE;
    lock.attr("release")();
    bool still = f->count == 1 && f->owner == me;
    lock.attr("release")();
    bool free = f->count == 0 && f->owner == 0;
    bool takes = free && PyThread_acquire_lock_timed(f->lock, 0, 0) == PY_LOCK_ACQUIRED;
    if (takes) PyThread_release_lock(f->lock);
    bool ok = held && still && free && takes;
    if (!ok) fallback_once("the re-entrant lock's fields are not where they were checked");
    return ok;
  }();
  return confirmed;
}

// acquire() of a confirmed lock as it goes when it need not wait: its owner holds it once more, a
// free lock becomes the caller's. False, nothing done, when another thread holds it (the caller
// then waits in acquire() itself, which gives up the GIL meanwhile).
bool take_at_once(PyObject* lock) {
  auto* f = reinterpret_cast<RLockFields*>(lock);
  const unsigned long long me = PyThread_get_thread_ident();
  if (f->count > 0 && f->owner == me) {
    if (f->count + 1 == 0) return false;  // acquire() reports the overflow
    ++f->count;
    return true;
  }
  if (PyThread_acquire_lock_timed(f->lock, 0, 0) != PY_LOCK_ACQUIRED) return false;
  f->owner = me;
  f->count = 1;
  return true;
}

// release() of a confirmed lock held by the caller; false, nothing done, otherwise (release()
// then raises as it does).
bool give_back(PyObject* lock) {
  auto* f = reinterpret_cast<RLockFields*>(lock);
  if (f->count == 0 || f->owner != PyThread_get_thread_ident()) return false;
  if (--f->count == 0) {
    f->owner = 0;
    PyThread_release_lock(f->lock);
  }
  return true;
}
#endif
}  // namespace

void take_rlock(nb::handle lock) {
  if (!fast_paths()) return call_lock(lock, VTK("acquire"));
  const RLockCalls& c = rlock_calls();
  if (Py_TYPE(lock.ptr()) != c.type) return call_lock(lock, VTK("acquire"));
#ifndef Py_GIL_DISABLED
  if (layout_confirmed(c.type) && take_at_once(lock.ptr())) return;
#endif
  PyObject* r = c.acquire(lock.ptr(), c.no_args, nullptr);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

void give_rlock(nb::handle lock) {
  if (!fast_paths()) return call_lock(lock, VTK("release"));
  const RLockCalls& c = rlock_calls();
  if (Py_TYPE(lock.ptr()) != c.type) return call_lock(lock, VTK("release"));
#ifndef Py_GIL_DISABLED
  if (layout_confirmed(c.type) && give_back(lock.ptr())) return;
#endif
  PyObject* r = c.release(lock.ptr(), nullptr);
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

void renote_unhandled_interrupt() {
  nb::dict globals;
  globals["__builtins__"] = nb::module_::import_("builtins");
  PyObject* r =
      PyRun_String("raise KeyboardInterrupt", Py_file_input, globals.ptr(), globals.ptr());
  Py_XDECREF(r);
  PyErr_Clear();
}

}  // namespace vantrel::py
