#include "trader/dict_changes.h"

#include <unordered_map>

namespace vantrel::trader {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// Counted dicts and their changes; a dict leaves the map when it is freed, so a new dict at the
// same address starts uncounted.
std::unordered_map<PyObject*, unsigned long long> g_counts;

int on_change(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) {
  auto it = g_counts.find(d);
  if (it == g_counts.end()) return 0;
  if (event == PyDict_EVENT_DEALLOCATED)
    g_counts.erase(it);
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
  if (g_counts.count(d)) return true;
  if (!PyDict_Check(d) || watcher() < 0) return false;
  if (PyDict_Watch(watcher(), d) < 0) {
    PyErr_Clear();
    return false;
  }
  g_counts.emplace(d, 1);
  return true;
}

unsigned long long changes_of(PyObject* d) {
  auto it = g_counts.find(d);
  return it == g_counts.end() ? 0 : it->second;
}
#else
bool count_changes(PyObject*) { return false; }
unsigned long long changes_of(PyObject*) { return 0; }
#endif

}  // namespace vantrel::trader
