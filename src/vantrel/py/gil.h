// The GIL helpers (common/gil.h) under the toolkit's namespace, as the system's code names them.
#pragma once
#include <Python.h>

#include <chrono>

#include "common/gil.h"

namespace vantrel::py {
using tarvesk::gil::GilRelease;
using tarvesk::gil::on_main_thread;
using tarvesk::gil::without_gil;

// The interpreter hands the GIL to a thread that waits for it once per switch interval, but only
// between bytecodes: a worker of C++ that never waits (its channel always holds the next item)
// keeps it through a whole backlog, and every other thread (an order call among them) waits until
// the backlog is done. Such a worker lets go of it as often, between items. Made with the GIL.
class Turns {
 public:
  Turns() {
    double seconds = 0.005;  // the interpreter's default, should sys not say
    PyObject* sys = PyImport_ImportModule("sys");
    PyObject* interval = sys ? PyObject_CallMethod(sys, "getswitchinterval", nullptr) : nullptr;
    if (interval) seconds = PyFloat_AsDouble(interval);
    if (PyErr_Occurred()) PyErr_Clear();
    Py_XDECREF(interval);
    Py_XDECREF(sys);
    turn_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    last_ = std::chrono::steady_clock::now();
  }

  // Lets a thread that waits for the GIL have it, once the worker held it a switch interval.
  void let_others_run() {
    if (std::chrono::steady_clock::now() - last_ < turn_) return;
    without_gil([] {});
    last_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::duration turn_{};
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vantrel::py
