// One dict watcher for every watched book; each book's listeners are found by the dict's address.
#include "trader/book_watch.h"

#include <unordered_map>
#include <vector>

#include "py/interp.h"

namespace vantrel::trader {

namespace {

// Touched with the GIL held only.
std::unordered_map<PyObject*, std::vector<std::weak_ptr<BookListener>>>& listeners() {
  static auto* m = new std::unordered_map<PyObject*, std::vector<std::weak_ptr<BookListener>>>();
  return *m;
}

// The value a change replaces or removes, looked up once for all the listeners that read it, and
// held meanwhile: whatever a listener lets go of cannot free it under the next one.
struct OldValue {
  PyObject* dict;
  PyObject* key;
  nb::object value;
  bool looked = false;
  PyObject* get() {
    if (!looked) {
      value = nb::borrow(PyDict_GetItem(dict, key));
      looked = true;
    }
    return value.ptr();
  }
};

void tell(BookListener& l, py::DictChange change, OldValue& old, PyObject* key,
          PyObject* new_value) {
  try {
    switch (change) {
      case py::DictChange::added:
        l.added(key, new_value);
        return;
      case py::DictChange::replaced:
      case py::DictChange::removed: {
        PyObject* was = nullptr;
        if (l.reads_old(key)) {
          was = old.get();
          if (!was) {
            l.reset();
            return;
          }
        }
        if (change == py::DictChange::replaced)
          l.replaced(key, was, new_value);
        else
          l.removed(key, was);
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

using Told = std::vector<std::weak_ptr<BookListener>>;

// The book told last and its listeners, found without the map: changes come in runs on one record
// (a tick writes several fields of each), and each look-up in the map costs a division. Cleared
// when that book's entry goes.
PyObject* g_last_book = nullptr;
Told* g_last_told = nullptr;

Told* listeners_of(PyObject* dict) {
  if (dict == g_last_book) return g_last_told;
  auto& all = listeners();
  auto it = all.find(dict);
  if (it == all.end()) return nullptr;
  g_last_book = dict;
  g_last_told = &it->second;
  return g_last_told;
}

void on_change(py::DictChange change, PyObject* dict, PyObject* key, PyObject* new_value) {
  Told* found = listeners_of(dict);
  if (!found) return;
  // A listener may add listeners while it is told; tell those that were there. The book's list
  // stays where it is meanwhile (a map's entries do not move, and a book's entry goes only when
  // the book is freed, which cannot happen while it is told of a change); it may only grow, so
  // it is walked by place, not copied.
  Told& told = *found;
  const size_t n = told.size();
  OldValue old{dict, key, nb::object(), false};
  ++g_telling;
  for (size_t i = 0; i < n; ++i)
    if (auto l = told[i].lock()) tell(*l, change, old, key, new_value);
  --g_telling;
  if (change == py::DictChange::freed) {
    if (g_last_book == dict) {
      g_last_book = nullptr;
      g_last_told = nullptr;
    }
    listeners().erase(dict);
    return;
  }
  if (g_telling == 0)
    std::erase_if(told, [](const std::weak_ptr<BookListener>& w) { return w.expired(); });
}

}  // namespace

bool watch_book(nb::handle book, const std::shared_ptr<BookListener>& listener) {
  static const int subscriber = py::dict_subscriber(&on_change);
  if (!py::watch_dict(subscriber, book.ptr())) return false;
  listeners()[book.ptr()].push_back(listener);
  return true;
}

}  // namespace vantrel::trader
