#include "trader/dict_changes.h"

#include <unordered_map>

#include "py/interp.h"

namespace vantrel::trader {

namespace {

// Counted dicts and their changes; a dict leaves the map when it is freed, so a new dict at the
// same address starts uncounted. Never destroyed: dicts may still be freed after static
// destruction began.
std::unordered_map<PyObject*, unsigned long long>& counts() {
  static auto* m = new std::unordered_map<PyObject*, unsigned long long>();
  return *m;
}

// The dict counted last and its count, found without the map: changes come in runs on one dict
// (a tick writes several fields of each record), and each look-up in the map costs a division.
// Cleared when that dict's entry goes.
PyObject* g_last = nullptr;
unsigned long long* g_last_count = nullptr;

unsigned long long* count_of(PyObject* d) {
  if (d == g_last) return g_last_count;
  auto& all = counts();
  auto it = all.find(d);
  if (it == all.end()) return nullptr;
  g_last = d;
  g_last_count = &it->second;
  return g_last_count;
}

void on_change(py::DictChange change, PyObject* d, PyObject*, PyObject*) {
  unsigned long long* count = count_of(d);
  if (!count) return;
  if (change == py::DictChange::freed) {
    if (g_last == d) {
      g_last = nullptr;
      g_last_count = nullptr;
    }
    counts().erase(d);
  } else {
    ++*count;
  }
}

}  // namespace

bool count_changes(PyObject* d) {
  // Only a plain dict tells of every change to what a look-up in it returns: what a count rests on,
  // not a fast-path test (with the fast paths off watch_dict refuses every dict).
  return PyDict_CheckExact(d) && count_entry_changes(d);
}

bool count_entry_changes(PyObject* d) {
  auto& all = counts();
  if (all.count(d)) return true;
  static const int subscriber = py::dict_subscriber(&on_change);
  if (!py::watch_dict(subscriber, d)) return false;
  all.emplace(d, 1);
  return true;
}

unsigned long long changes_of(PyObject* d) {
  const unsigned long long* at = changes_at(d);
  return at ? *at : 0;
}

const unsigned long long* changes_at(PyObject* d) {
  // The map's entries stay where they are while others come and go.
  return count_of(d);
}

}  // namespace vantrel::trader
