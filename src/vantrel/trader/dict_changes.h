// Counts the changes of dicts, as the interpreter tells of them (3.12 on), so that a reader can
// keep what it read from a dict until the dict changes. Every change counts: an entry added,
// replaced, removed, the dict cleared or copied over. Called with the GIL held.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader {

// Counts the changes of `d` from now on, if not already. False when `d` cannot be watched (not a
// plain dict, or an interpreter before 3.12): its reader then reads it every time.
bool count_changes(PyObject* d);

// The changes of a counted dict so far; never 0 for a counted dict, 0 for any other.
unsigned long long changes_of(PyObject* d);

}  // namespace vantrel::trader
