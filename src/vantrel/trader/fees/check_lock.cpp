#include "trader/fees/check_lock.h"

#include <pythread.h>

#include "trader/session_attrs.h"

namespace vantrel::trader::fees {

namespace {

#ifndef Py_GIL_DISABLED
// The fields of the interpreter's re-entrant lock object as its acquire() and release() use them:
// the plain lock, the owning thread and the count of its holds. Read and written here only with
// the GIL held, as those methods do (they run with the GIL held and never give it up while they
// touch these fields).
struct RLockFields {
  PyObject_HEAD
  PyThread_type_lock lock;
  unsigned long long owner;
  unsigned long count;
};

// The re-entrant lock type, when a lock made of it was seen to keep its fields where RLockFields
// says, through its own acquire() and release(): one hold, a second, the plain lock then held,
// and both given back. Null when anything differs: every lock then goes through DataLock.
PyTypeObject* confirmed_type() {
  static PyTypeObject* const type = []() -> PyTypeObject* {
    nb::object cls = nb::module_::import_("_thread").attr("RLock");
    if (!PyType_Check(cls.ptr()) ||
        reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_basicsize <
            static_cast<Py_ssize_t>(sizeof(RLockFields)))
      return nullptr;
    nb::object lock = cls();
    if (Py_TYPE(lock.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr())) return nullptr;
    auto* f = reinterpret_cast<RLockFields*>(lock.ptr());
    const unsigned long long me = PyThread_get_thread_ident();
    if (f->count != 0 || f->owner != 0 || !f->lock) return nullptr;
    lock.attr("acquire")();
    bool one = f->count == 1 && f->owner == me;
    lock.attr("acquire")();
    bool two = f->count == 2 && f->owner == me;
    if (!one || !two) {
      lock.attr("release")();
      lock.attr("release")();
      return nullptr;
    }
    bool held = PyThread_acquire_lock_timed(f->lock, 0, 0) == PY_LOCK_FAILURE;
    lock.attr("release")();
    bool still = f->count == 1 && f->owner == me;
    lock.attr("release")();
    bool free = f->count == 0 && f->owner == 0;
    bool takes = free && PyThread_acquire_lock_timed(f->lock, 0, 0) == PY_LOCK_ACQUIRED;
    if (takes) PyThread_release_lock(f->lock);
    if (!(held && still && free && takes)) return nullptr;
    return reinterpret_cast<PyTypeObject*>(cls.release().ptr());  // kept for the process
  }();
  return type;
}

// acquire() of a lock of the confirmed type, as it goes when it need not wait: its owner holds it
// once more, a free lock becomes the caller's. False, nothing done, when another thread holds it
// (the caller then waits in acquire() itself, which gives up the GIL meanwhile).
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

// release() of a lock of the confirmed type held by the caller; false, nothing done, otherwise
// (release() then raises as it does).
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

CheckLock::CheckLock(nb::handle self) {
#ifndef Py_GIL_DISABLED
  nb::object lock = SESSION_ATTR(self, "data_lock");
  PyTypeObject* type = confirmed_type();
  if (type && Py_TYPE(lock.ptr()) == type) {
    if (!take_at_once(lock.ptr())) lock.attr(VTK("acquire"))();
    lock_ = std::move(lock);
    return;
  }
#endif
  via_.emplace(self);
}

CheckLock::~CheckLock() {
#ifndef Py_GIL_DISABLED
  if (!lock_.is_valid()) return;
  if (give_back(lock_.ptr())) return;
  try {
    lock_.attr(VTK("release"))();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("releasing data_lock");
  }
#endif
}

}  // namespace vantrel::trader::fees
