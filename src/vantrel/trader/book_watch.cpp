// One dict watcher for every watched book; each book's listeners are found by the dict's address.
#include "trader/book_watch.h"

#include <unordered_map>
#include <vector>

namespace vantrel::trader {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// Touched with the GIL held only.
std::unordered_map<PyObject*, std::vector<std::weak_ptr<BookListener>>>& listeners() {
  static auto* m = new std::unordered_map<PyObject*, std::vector<std::weak_ptr<BookListener>>>();
  return *m;
}

void tell(BookListener& l, PyDict_WatchEvent event, PyObject* dict, PyObject* key,
          PyObject* new_value) {
  try {
    switch (event) {
      case PyDict_EVENT_ADDED:
        l.added(key, new_value);
        return;
      case PyDict_EVENT_MODIFIED: {
        PyObject* old = PyDict_GetItem(dict, key);
        if (old)
          l.replaced(key, old, new_value);
        else
          l.reset();
        return;
      }
      case PyDict_EVENT_DELETED: {
        PyObject* old = PyDict_GetItem(dict, key);
        if (old)
          l.removed(key, old);
        else
          l.reset();
        return;
      }
      default:
        l.reset();
    }
  } catch (...) {
    // The change goes ahead whatever the listener met: it starts again instead of going wrong.
    PyErr_Clear();
    l.reset();
  }
}

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
  auto& all = listeners();
  auto it = all.find(dict);
  if (it == all.end()) return 0;
  // A listener may add listeners while it is told; tell those that were there.
  std::vector<std::weak_ptr<BookListener>> now = it->second;
  for (auto& w : now)
    if (auto l = w.lock()) tell(*l, event, dict, key, new_value);
  it = all.find(dict);
  if (it == all.end()) return 0;
  if (event == PyDict_EVENT_DEALLOCATED) {
    all.erase(it);
    return 0;
  }
  std::erase_if(it->second, [](const std::weak_ptr<BookListener>& w) { return w.expired(); });
  return 0;
}

int watcher_id() {
  static int id = PyDict_AddWatcher(&on_change);
  return id;
}

}  // namespace

bool watch_book(nb::handle book, const std::shared_ptr<BookListener>& listener) {
  if (!PyDict_Check(book.ptr()) || watcher_id() < 0) return false;
  if (PyDict_Watch(watcher_id(), book.ptr()) < 0) {
    PyErr_Clear();
    return false;
  }
  listeners()[book.ptr()].push_back(listener);
  return true;
}
#else
bool watch_book(nb::handle, const std::shared_ptr<BookListener>&) { return false; }
#endif

}  // namespace vantrel::trader
