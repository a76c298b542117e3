// The copies the owner receives of pushes. A replayed quote carries a date-time and the account
// is a record class, both of which would send the generic snapshot to copy.deepcopy on every
// row; their leaves are immutable, so copying the containers level by level gives the same copy.
#include <Python.h>
#include <datetime.h>

#include "backtest/replay/replay.h"
#include "py/records.h"

namespace vantrel::backtest::replay {

namespace {

bool immutable_leaf(PyObject* o) {
  if (o == Py_None || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) ||
      PyBool_Check(o))
    return true;
  static bool ready = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
    return PyDateTimeAPI != nullptr;
  }();
  return ready && (PyDateTime_CheckExact(o) || PyDate_CheckExact(o) || PyTime_CheckExact(o) ||
                   PyDelta_CheckExact(o));
}

// A new container of o's type with copies of its items; nullptr when something else is met.
PyObject* level_copy(PyObject* o, int depth) {
  if (immutable_leaf(o)) return Py_NewRef(o);
  if (!PyDict_Check(o) || depth > 3) return nullptr;
  PyTypeObject* type = Py_TYPE(o);
  // A dict subclass without state of its own (the records) is rebuilt the way dict.__new__ does.
  if (type != &PyDict_Type &&
      (type->tp_dictoffset != 0 || type->tp_basicsize != PyDict_Type.tp_basicsize))
    return nullptr;
  static PyObject* no_args = PyTuple_New(0);
  PyObject* out = type == &PyDict_Type ? PyDict_New() : PyDict_Type.tp_new(type, no_args, nullptr);
  if (!out) throw nb::python_error();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    PyObject* c = immutable_leaf(k) ? level_copy(v, depth + 1) : nullptr;
    if (!c || PyDict_SetItem(out, k, c) < 0) {
      Py_XDECREF(c);
      Py_DECREF(out);
      if (PyErr_Occurred()) throw nb::python_error();
      return nullptr;
    }
    Py_DECREF(c);
  }
  return out;
}

}  // namespace

nb::object owner_copy(nb::handle data) {
  if (PyObject* c = level_copy(data.ptr(), 0)) return nb::steal(c);
  return rec::deep_copy(data);
}

}  // namespace vantrel::backtest::replay
