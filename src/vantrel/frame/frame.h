// What the module frame offers the other folders: the modules chosen and loaded at import, the
// module's own paths and the code-text tables. Everything here is set once by the import steps
// (module.cpp) and only read afterwards.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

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

// A failed write of a session's daily log or of one of its files (a full disk, a file-size limit,
// a removed folder) must not end the worker that wrote: `e` is an OSError, it is reported and the
// worker goes on. Only the session's first such failure is reported: on stderr and, as
// {"error": text, "return": True}, on the owner's channel Notify[`owner_channel`] when there is
// one. Any other error is raised again.
void write_failed(nb::handle session, nb::python_error& e, const char* owner_channel);

// The session's daily log line (log::logs_txt into its _logfile), reporting a failed write
// through write_failed instead of raising it.
void session_log(nb::handle session, nb::handle text, bool echo, const char* owner_channel);
void session_log(nb::handle session, std::string_view text, bool echo, const char* owner_channel);

}  // namespace vantrel::frame
