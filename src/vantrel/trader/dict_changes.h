// Counts the changes of dicts, as the interpreter tells of them (3.12 on), so that a reader can
// keep what it read from a dict until the dict changes. Every change counts: an entry added,
// replaced, removed, the dict cleared or copied over. Called with the GIL held.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader {
namespace nb = nanobind;

// Counts the changes of `d` from now on, if not already. False when `d` cannot be watched (not a
// plain dict, or an interpreter before 3.12): its reader then reads it every time.
bool count_changes(PyObject* d);

// As count_changes, for a dict of any type: counts the changes of its own entries, which is all a
// reader that only walks the entries (PyDict_Next) reads, whatever the type makes of look-ups.
bool count_entry_changes(PyObject* d);

// The changes of a counted dict so far; never 0 for a counted dict, 0 for any other.
unsigned long long changes_of(PyObject* d);

// Where the changes of a counted dict are kept, so that a reader who checks the same dict on every
// pass reads them without a look-up; null for a dict that is not counted. Valid while the caller
// holds a reference to `d` (the count goes when the dict is freed).
const unsigned long long* changes_at(PyObject* d);

// A dict held with its count of changes as of the last note(): a reader that keeps what it read
// of the dict asks unchanged() before it uses that again.
class Watched {
 public:
  // Holds `d` and notes its changes as of now; a dict that cannot be counted is never unchanged.
  void note(nb::handle d) {
    d_ = nb::borrow(d);
    at_ = count_changes(d.ptr()) ? changes_at(d.ptr()) : nullptr;
    seen_ = at_ ? *at_ : 0;
  }
  // As note(), for a dict of any type whose own entries are all the reader reads (see
  // count_entry_changes).
  void note_entries(nb::handle d) {
    d_ = nb::borrow(d);
    at_ = count_entry_changes(d.ptr()) ? changes_at(d.ptr()) : nullptr;
    seen_ = at_ ? *at_ : 0;
  }
  // Holds `d`, to be read before it is used.
  void hold(nb::handle d) {
    d_ = nb::borrow(d);
    at_ = nullptr;
    seen_ = 0;
  }
  void clear() {
    d_ = nb::object();
    at_ = nullptr;
    seen_ = 0;
  }
  bool unchanged() const { return at_ && *at_ == seen_; }
  // Holds `d` itself and nothing changed it since note().
  bool unchanged(nb::handle d) const { return d_.is(d) && unchanged(); }
  const nb::object& get() const { return d_; }
  bool held() const { return d_.is_valid(); }

 private:
  nb::object d_;
  const unsigned long long* at_ = nullptr;
  unsigned long long seen_ = 0;
};

}  // namespace vantrel::trader
