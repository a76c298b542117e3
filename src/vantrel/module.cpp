#include <nanobind/nanobind.h>

#include "sessions.h"

namespace nb = nanobind;

// Import steps (path set-up, imports, binding choice, banner, tables, functions, session classes)
// are filled in by the module frame.
NB_MODULE(vantrel, m) {
  m.doc() = "tarvesk system module";
}
