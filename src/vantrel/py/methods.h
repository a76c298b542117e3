// Putting C++ functions into the namespace of a class made with type(name, bases, ns).
//
//   def_method(ns, "get_position", &get_position, nb::arg("InstrumentID"));
//
// The first parameter of `f` is the instance (nb::handle or nb::object); the nb::arg list names the
// others. Defaults made once at import (frame/defaults.h) are passed as nb::arg("Notify") = d.Notify.
#pragma once
#include <nanobind/nanobind.h>

#include <utility>

namespace vantrel {
namespace nb = nanobind;

template <typename F, typename... Extra>
void def_method(nb::dict& ns, const char* name, F&& f, const Extra&... extra) {
  ns[name] = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
}

}  // namespace vantrel
