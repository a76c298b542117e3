// Copying records: a binding record (a CThostFtdc...Field object) into a plain dict of its CTP
// fields, and deep copies of the books' dicts for the owner.
#pragma once
#include <nanobind/nanobind.h>

#include <vector>

namespace vantrel::rec {
namespace nb = nanobind;

// A new dict of the record's fields (attributes whose names begin with an upper-case letter), in
// name order. Records of the project's binding answer through their own `_asdict()`; any other
// binding's records are listed with dir() once per class and then read attribute by attribute.
nb::dict record_to_dict(nb::handle record);

// copy.deepcopy(data).
nb::object deep_copy(nb::handle data);

// The copy an owner receives of a push: nested dicts (records too) and lists of immutable values
// (None, str, int, float, bool, date-times) are copied directly, anything else goes through
// copy.deepcopy; the values are the same either way.
nb::object snapshot(nb::handle data);

// snapshot(data) for a record pushed again and again: `last` (the copy made the last time) once
// more when nothing else refers to it any longer (the owner has let go of it) and it holds the
// same keys, in the same order, with the same plain values as `data`; else a new copy, kept in
// `last`. Equal floats must be equal bit for bit, so -0.0 and another NaN make a new copy.
nb::object snapshot_again(nb::handle data, nb::object& last);

// Whether `last` (a copy snapshot_again made) still holds what `data` holds, as snapshot_again
// judges it: a record that is as it was copied has not been written since, but for the same values.
bool same_as_copy(nb::handle data, nb::handle last);

// Whether `a` and `b` are the same immutable value: one object, or of one type and equal (floats
// bit for bit, so -0.0 differs from 0.0 and a NaN equals only its own bits). Runs no Python code.
bool same_plain(PyObject* a, PyObject* b);

// Whether two keys of dicts are one key: one object, or equal texts (their hashes, kept by the
// texts once worked out, tell most unequal ones apart).
bool same_key(PyObject* a, PyObject* b);

// into.update(source) for two plain dicts, storing only the values that are not the same_plain
// value already there: a value left as it was costs no store, no change event and no reference
// swap. The result equals what update() gives, key for key. When the two do not hold the same keys
// in the same order, the rest goes through update(). True when the walk went through and
// found `source` flat (see flat_dict), so that its snapshot is the dict copied whole.
bool update_changed(PyObject* into, PyObject* source);

// The keys and values of a plain dict in its order, as read or written last: lets a writer who
// knows the dict unchanged since compare a source with them instead of walking the dict.
struct KnownValues {
  std::vector<nb::object> keys, values;
  // Takes them from `d` as it is now; what was held before goes to `dropped`.
  void read(PyObject* d, std::vector<nb::object>& dropped);
};

// update_changed(into, source) for a dict `into` that holds `known` (the caller saw to it), which
// stays what `into` holds. The values `into` lets go of are moved to `dropped`: freeing one may run
// code that changes the dict, so the caller frees them once it has noted the dict's state.
bool update_known(PyObject* into, PyObject* source, KnownValues& known,
                  std::vector<nb::object>& dropped);

// Whether `d` is a plain dict whose keys and values are all immutable values as above: its
// snapshot is then the dict copied whole.
bool flat_dict(nb::handle d);

// The dict form of a new record of `cls` updated with `fields`, as cls().update(fields).to_dict()
// gives it. A record class that starts from its `_defaults` dict (and `_fresh` factories for the
// keys that hold containers) is built straight from those, without making the record first.
nb::object new_record_dict(nb::handle cls, nb::handle fields);

// What new_record_dict starts a record of `cls` from, looked up once for many records: its
// `_defaults` and `_fresh` dicts. Not plain() when the class lacks them as dicts; its records are
// then made through the class.
struct RecordStart {
  nb::object defaults, fresh;
  bool plain() const;
  // A new dict of the defaults and fresh containers; only when plain().
  nb::object make() const;
};
RecordStart record_start(nb::handle cls);

// factory(): a new container of a record's `_fresh` key (an empty list or dict made directly).
nb::object fresh_value(nb::handle factory);

// Has the dicts of `start` watched, so that record_start_changes() moves on every later change
// of either (and when one is freed): what a caller prepared from them stays good while the count
// stands. False when they cannot be watched; the caller then prepares nothing.
bool watch_record_start(const RecordStart& start);
unsigned long long record_start_changes();

// Whether `value` is one of the immutable values a copy may share with its original.
bool plain_value(PyObject* value);

// The deepest nesting of containers a session takes in a command: far beyond any command's own
// shape, and well inside what the deep copy for the owner, the log's repr and pickling between
// processes can walk (each recurses once per level).
constexpr int kMaxNesting = 200;

// Whether the dicts, lists, tuples, sets and frozensets in `value` (keys included) are nested at
// most `limit` levels deep. Walked without recursion, so a value nested far deeper than the stack
// allows is measured safely; a value that contains itself is never within the limit.
bool nested_within(nb::handle value, int limit = kMaxNesting);

}  // namespace vantrel::rec
