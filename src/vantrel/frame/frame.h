// What the module frame offers the other folders: the modules chosen and loaded at import, the
// module's own paths and the code-text tables. Everything here is set once by the import steps
// (module.cpp) and only read afterwards.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

#include "py/imports.h"

namespace vantrel::frame {
namespace nb = nanobind;

using py::Imports;
using py::imports;

// The module tables, as bound on the module.
nb::dict disconnectedreason_table();
nb::dict hedgeflag_table();
nb::dict error_table();
nb::dict envs_table();
nb::dict broker_account_table();

// error[code] with the fallback every reader uses for a code the table lacks ("未知错误").
nb::object error_text(nb::handle code);

// The shared default log folder: the folder "logs" inside the package's libs folder.
std::string default_log_folder();

}  // namespace vantrel::frame
