// Listeners told of the changes to a book (a dict of records) as they happen, so an index over the
// book follows it instead of walking it on every look-up. The interpreter tells of each change
// before it is made, with the GIL held; it tells of records added, replaced or removed under a
// key, not of a record's own fields changing. Before 3.12 nothing is told and `watch_book`
// answers false: the caller then walks the book as before.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>

namespace vantrel::trader {
namespace nb = nanobind;

class BookListener {
 public:
  virtual ~BookListener() = default;
  virtual void added(PyObject* key, PyObject* value) = 0;
  virtual void replaced(PyObject* key, PyObject* old_value, PyObject* new_value) = 0;
  virtual void removed(PyObject* key, PyObject* old_value) = 0;
  // Whether replaced() and removed() read the value `key` held before the change. A listener that
  // does not is given null in its place, which spares a look-up in the book on every change.
  virtual bool reads_old(PyObject* /*key*/) const { return true; }
  // Anything else: the book cleared, copied over or freed. The listener starts again.
  virtual void reset() = 0;
};

// Tells `listener` (held weakly: it stops being told once its owner drops it) of the changes to
// `book` from now on. False when the book cannot be watched.
bool watch_book(nb::handle book, const std::shared_ptr<BookListener>& listener);

// An index over a book: built by walking the book once, then kept by its listener until the book
// is swapped for another object or the listener resets it.
template <class Listener>
Listener& book_listener(std::shared_ptr<void>& held, nb::handle book, bool& fresh) {
  auto* l = static_cast<Listener*>(held.get());
  fresh = false;
  if (l && l->watched && l->book.is(book)) return *l;
  auto made = std::make_shared<Listener>();
  made->book = nb::borrow(book);
  made->watched = watch_book(book, made);
  held = made;
  fresh = true;
  return *made;
}

}  // namespace vantrel::trader
