// Small helpers of the quote processing: numbers, codes, combination legs and owner pushes.
#include "trader/books.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::quotes {

bool is_combination(nb::handle id) {
  if (!PyUnicode_Check(id.ptr())) return false;
  Py_ssize_t at = PyUnicode_FindChar(id.ptr(), '&', 0, PyUnicode_GET_LENGTH(id.ptr()), 1);
  if (at == -2) throw nb::python_error();
  return at >= 0;
}

bool combination_legs(nb::handle id, nb::object& leg1, nb::object& leg2) {
  if (!PyUnicode_Check(id.ptr())) return false;
  PyObject* s = id.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t blank = PyUnicode_FindChar(s, ' ', 0, n, -1);
  if (blank == -2) throw nb::python_error();
  Py_ssize_t from = blank + 1;  // 0 when the id holds no blank
  Py_ssize_t amp = PyUnicode_FindChar(s, '&', from, n, 1);
  if (amp == -2) throw nb::python_error();
  if (amp < 0) return false;
  Py_ssize_t second = PyUnicode_FindChar(s, '&', amp + 1, n, 1);
  if (second == -2) throw nb::python_error();
  if (second >= 0) return false;  // more than two ids
  leg1 = nb::steal(PyUnicode_Substring(s, from, amp));
  leg2 = nb::steal(PyUnicode_Substring(s, amp + 1, n));
  if (!leg1.is_valid() || !leg2.is_valid()) throw nb::python_error();
  return true;
}

}  // namespace vantrel::trader::quotes

namespace vantrel::trader::quotes::detail {

double num(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_Check(o)) {
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
  }
  if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) {
    PyErr_Format(PyExc_TypeError, "a number is needed, not %.100s", Py_TYPE(o)->tp_name);
    throw nb::python_error();
  }
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

nb::object flt(double v) {
  PyObject* o = PyFloat_FromDouble(v);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

bool is_code(nb::handle v, long code) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) {
    if (PyUnicode_GET_LENGTH(o) != 1) return false;
    return PyUnicode_READ_CHAR(o, 0) == static_cast<Py_UCS4>('0' + code);
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return !overflow && x == code;
  }
  return false;
}

void deliver(nb::handle self, nb::handle copied) {
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  if (!has_key(notify, VTK("rtn_queue"))) return;
  nb::handle key = has_key(copied, VTK("quote")) ? VTK("quote_queue") : VTK("rtn_queue");
  item(notify, key).attr(VTK("put"))(copied);
}

}  // namespace vantrel::trader::quotes::detail
