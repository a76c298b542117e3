// Releasing the GIL around a wait, safe at interpreter shutdown.
//
// Worker threads are daemon threads. Under CPython before 3.14, a daemon thread that takes the
// GIL once the interpreter is finalizing is ended from inside that call (pthread_exit), which
// unwinds through C++ frames, and a nanobind frame on the way aborts the process. So:
// - a thread that ends a wait after shutdown began parks instead of taking the GIL back (the
//   exiting process takes it down);
// - an exit hook (install_exit_guard) marks the start of shutdown while the interpreter is still
//   whole, then lets threads already on their way back to the GIL through, and gives worker
//   threads a moment to reach a wait, where they park.
// The state is per extension module: each module that waits installs its own guard.
// Shared by the system and the channel companion; it includes nothing of either.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace tarvesk::gil {

struct ExitState {
  std::atomic<bool> exiting{false};
  std::atomic<int> restoring{0};     // threads between a wait's end and holding the GIL again
  std::atomic<int> workers{0};       // worker threads inside their target
  std::atomic<int> workers_safe{0};  // of those, the ones waiting without the GIL, or parked
};

inline ExitState& exit_state() {
  static ExitState state;
  return state;
}

// Set on a worker thread while its target runs.
inline thread_local bool tl_worker = false;

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] inline void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Like nb::gil_scoped_release, for waits that may outlive the interpreter.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {
    if (tl_worker) exit_state().workers_safe.fetch_add(1);
  }
  ~GilRelease() {
    ExitState& es = exit_state();
    // Announce the way back before looking at the flag; the exit hook sets the flag before it
    // counts, so one of the two always sees the other.
    es.restoring.fetch_add(1);
    if (es.exiting.load() || interpreter_finalizing()) {
      es.restoring.fetch_sub(1);
      park_forever();
    }
    if (tl_worker) es.workers_safe.fetch_sub(1);
    PyEval_RestoreThread(state_);
    es.restoring.fetch_sub(1);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `wait` (which must not touch Python objects) with the GIL released; returns its result.
template <class F>
decltype(auto) without_gil(F&& wait) {
  GilRelease released;
  return std::forward<F>(wait)();
}

// Exit hook body; runs with the GIL, before the interpreter starts finalizing.
inline void on_exit(std::chrono::milliseconds grace) {
  ExitState& es = exit_state();
  es.exiting.store(true);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    bool settled = es.restoring.load() == 0 && es.workers.load() <= es.workers_safe.load();
    if (settled) return;
    PyThreadState* ts = PyEval_SaveThread();  // let them have the GIL for a moment
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(ts);
  }
}

// True on the interpreter's main thread, the one thread that handles signals.
inline bool on_main_thread() {
  static const unsigned long main_ident = [] {
    PyObject* threading = PyImport_ImportModule("threading");
    unsigned long ident = 0;
    if (threading) {
      PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
      if (main) {
        PyObject* id = PyObject_GetAttrString(main, "ident");
        if (id) ident = PyLong_AsUnsignedLong(id);
        Py_XDECREF(id);
        Py_DECREF(main);
      }
      Py_DECREF(threading);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return ident;
  }();
  return PyThread_get_thread_ident() == main_ident;
}

}  // namespace tarvesk::gil
