// What a reader keeps of each record of a book (a dict of records), read again only after the
// record itself changed. The book and each record are watched (book_watch.h): a record added,
// replaced or removed under a key, or a field of a record set or removed, queues that one entry,
// so bringing the rows up to date costs what changed, not the whole book. The rows stay in the
// book's order (a replaced record keeps its place, a new key comes last). Whatever the watch
// cannot follow (another book object, a key that is not a plain text, a book cleared or copied
// over, no dict watchers before 3.12) makes the next update read the whole book again. Used with
// the GIL held.
#pragma once
#include <nanobind/nanobind.h>

#include <list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "trader/book_watch.h"

namespace vantrel::trader {

template <class Row>
class KeptRows {
 public:
  KeptRows() = default;
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  // Brings the rows up to date with `book`. `read(record, row)` fills the row of a new or changed
  // record (the row still holds what it read before, for a reader that keeps sums); `drop(row)`
  // is told of a row whose entry left the book (or that is read again from the start).
  template <class Read, class Drop>
  void sync(nb::handle book, Read&& read, Drop&& drop) {
    begin(book, drop);
    step(read, drop, [] { return true; });
    end_round();
  }

  // The same in slices, for a reader that lets go of the GIL (and its locks) between them: begin()
  // takes the changes noted so far as the round's work, step() reads them until `more()` says the
  // slice is over, and is called again (each call with the GIL) until it says the round is done.
  // A record is read whole within one step; one that changes after its row was read this round
  // is queued for the next round, one that changes before it is read as it then stands. Entries
  // added meanwhile wait for the next round: rows() ends with them, unread() counts them. The
  // reader calls end_round() once it needs no more of the round (again() included).
  template <class Drop>
  void begin(nb::handle book, Drop&& drop) {
    settle_added();
    if (!book_.is(book) || walk_ || !book_mark_ || !book_mark_->watched) {
      restart(book, drop);
      work_.clear();
      done_ = 0;
      for (Slot& s : slots_) {
        s.queued = true;
        work_.push_back(&s);
      }
      return;
    }
    std::vector<Slot*> queued;
    queued.swap(queued_);
    work_.insert(work_.end(), queued.begin(), queued.end());
  }

  template <class Read, class Drop, class More>
  bool step(Read&& read, Drop&& drop, More&& more) {
    for (;;) {
      // A book cleared or copied over between two slices is read again from the start.
      if (cleared_) begin(book_, drop);
      if (done_ == work_.size()) {
        work_.clear();
        if (work_.capacity() > 64) work_.shrink_to_fit();  // a burst's room is not kept
        done_ = 0;
        return true;
      }
      Slot* s = work_[done_++];
      s->queued = false;
      if (!s->gone) {
        refresh(*s, read);
      } else {
        if (s->read) drop(s->row);
        slots_.erase(s->self);
        order_stale_ = true;
      }
      if (done_ < work_.size() && !more()) return false;
    }
  }

  // Adds to the round's work the rows read that `pick(row)` chooses, with every change queued
  // since the round began: a reader that let go of what it kept of some rows has them read again,
  // as their records now stand.
  template <class Pick>
  void again(Pick&& pick) {
    settle_added();
    std::vector<Slot*> queued;
    queued.swap(queued_);
    work_.insert(work_.end(), queued.begin(), queued.end());
    for (Slot& s : slots_)
      if (s.read && !s.queued && s.record.is_valid() && pick(s.row)) {
        s.queued = true;
        work_.push_back(&s);
      }
  }

  // The reader is done with the round's records (rows() stays). Where the book cannot tell of its
  // changes (no watch: the fast paths off, or before 3.12), nothing would let go of the records
  // when it is cleared, and the next round reads it whole anyway: the records go now, so a book
  // cleared and filled again (a re-login's trades) is not kept alive beside the new one until the
  // next reader comes.
  void end_round() {
    if (!book_mark_ || !book_mark_->watched) let_records_go();
  }

  // How many rows at the end of rows() are of entries not read yet (added since the round began).
  size_t unread() const {
    size_t n = 0;
    for (auto it = slots_.rbegin(); it != slots_.rend() && !it->read; ++it) ++n;
    return n;
  }

  // The rows in book order, as of the last sync. Kept between syncs: a new entry is appended,
  // only a removal or a fresh start lays them out again.
  const std::vector<Row*>& rows() {
    if (order_stale_) {
      order_.clear();
      order_.reserve(slots_.size());
      for (Slot& s : slots_) order_.push_back(&s.row);
      order_stale_ = false;
    }
    return order_;
  }

 private:
  struct Slot;
  using Slots = std::list<Slot>;

  // Told of the changes of one record: its slot is read again at the next sync.
  struct RecordMark final : BookListener {
    KeptRows* owner = nullptr;
    Slot* slot = nullptr;
    bool watched = false;
    void added(PyObject*, PyObject*) override { owner->queue(*slot); }
    void replaced(PyObject*, PyObject*, PyObject*) override { owner->queue(*slot); }
    void removed(PyObject*, PyObject*) override { owner->queue(*slot); }
    void reset() override { owner->queue(*slot); }
    bool reads_old(PyObject*) const override { return false; }
  };

  struct Slot {
    nb::object key;  // the entry's key in the book (a text)
    nb::object record;
    std::shared_ptr<RecordMark> mark;  // watching `record`; none until the record is read
    Row row;
    bool read = false;    // the row holds what was read of a record
    bool queued = false;  // waits in queued_
    bool gone = false;    // its key left the book
    typename Slots::iterator self;
  };

  // Told of the keys of the book: entries added, replaced and removed. An added entry is only
  // noted: it gets its slot when the rows are next brought up to date or another change of the
  // book comes first, so that whoever adds to the book (an order being sent) pays one append.
  struct BookMark final : BookListener {
    KeptRows* owner = nullptr;
    bool watched = false;
    void added(PyObject* key, PyObject* value) override {
      owner->added_.emplace_back(nb::borrow(key), nb::borrow(value));
    }
    void replaced(PyObject* key, PyObject*, PyObject* value) override {
      owner->settle_added();
      Slot* s = owner->slot_of(key);
      if (!s) return;
      s->record = nb::borrow(value);
      s->mark.reset();  // the new record is watched when it is read
      owner->queue(*s);
    }
    void removed(PyObject* key, PyObject*) override {
      owner->settle_added();
      Slot* s = owner->slot_of(key);
      if (!s) return;
      owner->keys_.erase(s);
      s->gone = true;
      s->mark.reset();
      owner->queue(*s);
    }
    void reset() override {
      owner->added_.clear();
      owner->walk_ = true;
      owner->cleared_ = true;
      owner->let_records_go();
    }
    bool reads_old(PyObject*) const override { return false; }
  };

  // The book is read again from the start at the next sync: the records the slots hold are let go
  // now (the rows stay, for that sync's drop). A book cleared and filled again, as a re-login
  // does with the day's orders, is then filled where the old records were, not beside them while
  // the slots keep them until the next reader comes.
  void let_records_go() {
    std::vector<nb::object> held;
    held.reserve(slots_.size());
    for (Slot& s : slots_) {
      s.mark.reset();
      if (s.record.is_valid()) held.push_back(std::move(s.record));
    }
  }

  // The entries added since the last look, given their slots in the order they came.
  void settle_added() {
    if (added_.empty()) return;
    if (walk_) {  // the whole book is read again anyway
      added_.clear();
      return;
    }
    // Runs no Python code: nothing is added meanwhile.
    for (auto& [key, value] : added_) {
      if (!key_ok(key.ptr())) continue;
      Slot& s = new_slot(std::move(value));
      s.key = std::move(key);
      index(s);
      queue(s);
      if (!order_stale_) order_.push_back(&s.row);
    }
    added_.clear();
    if (added_.capacity() > 64) added_.shrink_to_fit();  // a burst's room is not kept
  }

  // A slot at the end of the book order, for `record`.
  Slot& new_slot(nb::object record) {
    Slot& s = slots_.emplace_back();
    s.self = std::prev(slots_.end());
    s.record = std::move(record);
    return s;
  }

  // Keys other than plain texts are not followed (hashing one could run Python code while the
  // book is being changed): the book is read whole instead.
  bool key_ok(PyObject* key) {
    if (PyUnicode_CheckExact(key)) return true;
    walk_ = true;
    return false;
  }

  // `s` filed under its key, in place of a slot filed there before.
  void index(Slot& s) {
    auto it = keys_.find(s.key.ptr());
    if (it != keys_.end()) keys_.erase(it);
    keys_.insert(&s);
  }

  Slot* slot_of(PyObject* key) {
    if (!key_ok(key)) return nullptr;
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      walk_ = true;
      return nullptr;
    }
    return *it;
  }

  void queue(Slot& s) {
    if (s.queued) return;
    s.queued = true;
    queued_.push_back(&s);
  }

  template <class Read>
  void refresh(Slot& s, Read& read) {
    if (!s.mark) {
      s.mark = std::make_shared<RecordMark>();
      s.mark->owner = this;
      s.mark->slot = &s;
      s.mark->watched = PyDict_Check(s.record.ptr()) && watch_book(s.record, s.mark);
    }
    read(s.record.ptr(), s.row);
    s.read = true;
    // A record that cannot be watched is read on every sync.
    if (!s.mark->watched) queue(s);
  }

  // Every row dropped and the book's entries laid out afresh, watched from now on.
  template <class Drop>
  void restart(nb::handle book, Drop& drop) {
    for (Slot& s : slots_)
      if (s.read) drop(s.row);
    keys_.clear();
    slots_.clear();
    queued_.clear();
    added_.clear();  // the book is read as it stands now
    order_stale_ = true;
    walk_ = false;
    cleared_ = false;
    if (!book_.is(book) || !book_mark_) {
      book_ = nb::borrow(book);
      book_mark_ = std::make_shared<BookMark>();
      book_mark_->owner = this;
      book_mark_->watched = watch_book(book, book_mark_);
    }
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(book.ptr(), &pos, &key, &record)) {
      Slot& s = new_slot(nb::borrow(record));
      if (!key_ok(key)) continue;  // walk_ is set: the book is read again
      s.key = nb::borrow(key);
      index(s);
    }
    if (!book_mark_->watched) walk_ = true;
  }

  // The slots by their keys, found by a key object as the book finds it (the texts' own hashes):
  // an entry costs a node of two pointers, for every record of the day.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(PyObject* key) const noexcept {
      return static_cast<size_t>(PyObject_Hash(key));  // a text's hash: kept in it, never fails
    }
    size_t operator()(const Slot* s) const noexcept { return (*this)(s->key.ptr()); }
  };
  struct KeyEq {
    using is_transparent = void;
    static bool same(PyObject* a, PyObject* b) {
      return a == b || PyUnicode_Compare(a, b) == 0;
    }
    bool operator()(const Slot* a, const Slot* b) const { return same(a->key.ptr(), b->key.ptr()); }
    bool operator()(PyObject* a, const Slot* b) const { return same(a, b->key.ptr()); }
    bool operator()(const Slot* a, PyObject* b) const { return same(a->key.ptr(), b); }
  };

  nb::object book_;
  std::shared_ptr<BookMark> book_mark_;
  Slots slots_;
  std::unordered_set<Slot*, KeyHash, KeyEq> keys_;
  std::vector<Slot*> queued_;
  std::vector<Slot*> work_;  // the round's work (each marked queued), read up to done_
  size_t done_ = 0;
  std::vector<std::pair<nb::object, nb::object>> added_;  // key and record, as added
  std::vector<Row*> order_;  // the rows in book order, unless order_stale_
  bool order_stale_ = true;
  bool walk_ = true;  // the next sync reads the whole book
  bool cleared_ = false;  // the records were let go since the book was last laid out
};

}  // namespace vantrel::trader
