// What a reader keeps of each record of a book (a dict of dict records), read again only after
// the record itself changed: each record is watched (book_watch.h) and marks itself changed when a
// field of it is set or removed. Bringing the rows up to date walks the book's entries by address
// and reads only the records that are new or changed, so a reader whose figures follow the book
// pays for what changed, not for the whole book. Without dict watchers (before 3.12) every record
// is read on every walk. Used with the GIL held.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "trader/book_watch.h"

namespace vantrel::trader {

template <class Row>
class KeptRows {
 public:
  KeptRows() = default;
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  // Brings the rows up to date with `book` and returns them in book order. `read(record, row)`
  // fills the row of a new or changed record (the row still holds what it read before, for a
  // reader that keeps sums), `drop(row)` is told of a record gone from the book. A value of the
  // book that is not a dict is passed to `read` too, never watched, read on every walk.
  template <class Read, class Drop>
  std::vector<Row*> sync(nb::handle book, Read&& read, Drop&& drop) {
    std::vector<Row*> rows;
    unsigned long long walk = ++walks_;
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    rows.reserve(static_cast<size_t>(PyDict_Size(book.ptr())));
    while (PyDict_Next(book.ptr(), &pos, &key, &record)) {
      auto [it, fresh] = entries_.try_emplace(record);
      Entry& e = it->second;
      if (fresh) {
        e.record = nb::borrow(record);  // held: its address is not reused while it is kept
        e.mark = std::make_shared<Mark>();
        e.mark->watched = PyDict_Check(record) && watch_book(record, e.mark);
      }
      if (fresh || e.mark->changed || !e.mark->watched) {
        e.mark->changed = false;
        read(record, e.row);
      }
      e.seen = walk;
      rows.push_back(&e.row);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.seen == walk) {
        ++it;
        continue;
      }
      drop(it->second.row);
      it = entries_.erase(it);
    }
    return rows;
  }

  // How many records are kept: fewer than the rows of the last walk when one record stands
  // under two keys.
  size_t kept() const { return entries_.size(); }

 private:
  // Any change of the record marks it; the record's listeners hold it weakly, so a record no
  // longer kept stops telling it.
  struct Mark final : BookListener {
    bool changed = false, watched = false;
    void added(PyObject*, PyObject*) override { changed = true; }
    void replaced(PyObject*, PyObject*, PyObject*) override { changed = true; }
    void removed(PyObject*, PyObject*) override { changed = true; }
    void reset() override { changed = true; }
  };
  struct Entry {
    nb::object record;
    std::shared_ptr<Mark> mark;
    Row row;
    unsigned long long seen = 0;
  };
  std::unordered_map<PyObject*, Entry> entries_;
  unsigned long long walks_ = 0;
};

}  // namespace vantrel::trader
