// Putting C++ functions into the namespace of a class made with type(name, bases, ns).
//
//   def_method(ns, "get_position", &get_position, nb::arg("InstrumentID"));
//   def_placeholder(ns, "_checkOnRtnOrder", &drain_orders);  // until the real worker exists
//
// The first parameter of `f` is the instance (nb::handle or nb::object); the nb::arg list names the
// others. Defaults made once at import (frame/defaults.h) are passed as nb::arg("Notify") =
// d.Notify.
//
// A name is defined once. Defining it again raises RuntimeError, which fails the import, unless
// what stands there was put by def_placeholder: a real method replaces a placeholder, and a
// placeholder that comes after the real method leaves it in place, so the order in which the
// folders register does not matter.
#pragma once
#include <nanobind/nanobind.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "method_docs.h"

namespace vantrel {
namespace nb = nanobind;

namespace methods_detail {

// The functions put by def_placeholder; held for the life of the process so that no other object
// can take the address of one of them.
inline std::vector<PyObject*>& placeholders() {
  static auto* held = new std::vector<PyObject*>();
  return *held;
}

inline bool is_placeholder(PyObject* f) {
  const std::vector<PyObject*>& held = placeholders();
  return std::find(held.begin(), held.end(), f) != held.end();
}

// What the namespace holds under `name` (borrowed), or nullptr.
inline PyObject* current(nb::dict& ns, const char* name) {
  PyObject* f = PyDict_GetItemString(ns.ptr(), name);
  if (!f && PyErr_Occurred()) throw nb::python_error();
  return f;
}

[[noreturn]] inline void defined_twice(const char* name, const char* what) {
  PyErr_Format(PyExc_RuntimeError, "%s '%s' is defined twice", what, name);
  throw nb::python_error();
}

// A docstring among the extras (nanobind takes a plain text as the docstring).
template <typename... Extra>
constexpr bool has_doc = (std::is_convertible_v<const Extra&, const char*> || ...);

// The function object for the namespace, given the table's docstring when it brings none.
template <typename F, typename... Extra>
nb::object make_method(const char* name, F&& f, const Extra&... extra) {
  if constexpr (!has_doc<Extra...>) {
    if (const char* doc = method_doc(name))
      return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra..., doc);
  }
  return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
}

}  // namespace methods_detail

template <typename F, typename... Extra>
void def_method(nb::dict& ns, const char* name, F&& f, const Extra&... extra) {
  PyObject* old = methods_detail::current(ns, name);
  if (old && !methods_detail::is_placeholder(old)) methods_detail::defined_twice(name, "method");
  ns[name] = methods_detail::make_method(name, std::forward<F>(f), extra...);
}

// The smallest stand-in that keeps the session running until the real method is defined.
template <typename F, typename... Extra>
void def_placeholder(nb::dict& ns, const char* name, F&& f, const Extra&... extra) {
  PyObject* old = methods_detail::current(ns, name);
  if (old) {
    if (methods_detail::is_placeholder(old)) methods_detail::defined_twice(name, "placeholder");
    return;  // the real method is there already
  }
  nb::object fn = methods_detail::make_method(name, std::forward<F>(f), extra...);
  methods_detail::placeholders().push_back(fn.inc_ref().ptr());
  ns[name] = fn;
}

}  // namespace vantrel
