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

// How many calls of on_change are under way: listeners that went are cleared out by the outermost
// one only, so that the listeners of a book keep their places while a call walks them.
int g_telling = 0;

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
  auto& all = listeners();
  auto it = all.find(dict);
  if (it == all.end()) return 0;
  // A listener may add listeners while it is told; tell those that were there. The book's list
  // stays where it is meanwhile (a map's entries do not move, and a book's entry goes only when
  // the book is freed, which cannot happen while it is told of a change); it may only grow, so
  // it is walked by place, not copied.
  std::vector<std::weak_ptr<BookListener>>& told = it->second;
  const size_t n = told.size();
  ++g_telling;
  for (size_t i = 0; i < n; ++i)
    if (auto l = told[i].lock()) tell(*l, event, dict, key, new_value);
  --g_telling;
  if (event == PyDict_EVENT_DEALLOCATED) {
    it = all.find(dict);
    if (it != all.end()) all.erase(it);
    return 0;
  }
  if (g_telling == 0)
    std::erase_if(told, [](const std::weak_ptr<BookListener>& w) { return w.expired(); });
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
