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

namespace vantrel::py {
// The interned str of a name known only at run time (one of a table of names): made once per
// text and kept, so a loop over names neither decodes nor hashes a new string each time. Needs
// the GIL.
::nanobind::handle named(const char* s);
}  // namespace vantrel::py
