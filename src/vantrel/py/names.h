// Interned attribute names and dict keys: VTK("Name") is the one way the system names them.
//
//   self.attr(VTK("_OrderDict")), d[VTK("InstrumentID")], nb::getattr(o, VTK("__doc__"))
//
// Each call site interns its text once, on first use, and afterwards costs one load, so it suits
// hot paths as well; equal texts give the same object, so keys may be compared by identity.
#pragma once
#include <nanobind/nanobind.h>

#define VTK(s)                                                  \
  ([]() -> ::nanobind::handle {                                 \
    static PyObject* interned_ = PyUnicode_InternFromString(s); \
    return interned_;                                           \
  }())
