#include "trader/dict_changes.h"

#include <unordered_map>

namespace vantrel::trader {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// Counted dicts and their changes; a dict leaves the map when it is freed, so a new dict at the
// same address starts uncounted. Never destroyed: dicts may still be freed after static
// destruction began.
std::unordered_map<PyObject*, unsigned long long>& counts() {
  static auto* m = new std::unordered_map<PyObject*, unsigned long long>();
  return *m;
}

int on_change(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) {
  auto& all = counts();
  auto it = all.find(d);
  if (it == all.end()) return 0;
  if (event == PyDict_EVENT_DEALLOCATED)
    all.erase(it);
  else
    ++it->second;
  return 0;
}

int watcher() {
  static int id = [] {
    int made = PyDict_AddWatcher(&on_change);
    if (made < 0) PyErr_Clear();
    return made;
  }();
  return id;
}

}  // namespace

bool count_changes(PyObject* d) {
  // Only a plain dict tells of every change to what a look-up in it returns.
  return PyDict_CheckExact(d) && count_entry_changes(d);
}

bool count_entry_changes(PyObject* d) {
  auto& all = counts();
  if (all.count(d)) return true;
  if (!PyDict_Check(d) || watcher() < 0) return false;
  if (PyDict_Watch(watcher(), d) < 0) {
    PyErr_Clear();
    return false;
  }
  all.emplace(d, 1);
  return true;
}

unsigned long long changes_of(PyObject* d) {
  const unsigned long long* at = changes_at(d);
  return at ? *at : 0;
}

const unsigned long long* changes_at(PyObject* d) {
  // The map's entries stay where they are while others come and go.
  auto& all = counts();
  auto it = all.find(d);
  return it == all.end() ? nullptr : &it->second;
}
#else
bool count_changes(PyObject*) { return false; }
bool count_entry_changes(PyObject*) { return false; }
unsigned long long changes_of(PyObject*) { return 0; }
const unsigned long long* changes_at(PyObject*) { return nullptr; }
#endif

}  // namespace vantrel::trader
