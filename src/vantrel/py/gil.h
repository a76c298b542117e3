// Releasing the GIL around a wait, safe at interpreter shutdown.
//
// Worker threads are daemon threads, so a wait may end after the interpreter began to finalize.
// Re-taking the GIL then makes CPython end the thread from inside the call (before 3.14), which
// unwinds through C++ destructors and aborts the process. A thread that finds the interpreter
// finalizing parks instead: the process is exiting and will take it down.
#pragma once

#include <Python.h>

#include <chrono>
#include <thread>
#include <utility>

namespace vantrel::py {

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
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    if (interpreter_finalizing()) park_forever();
    PyEval_RestoreThread(state_);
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

}  // namespace vantrel::py
