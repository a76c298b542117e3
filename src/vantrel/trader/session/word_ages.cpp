// The age of words (books.h): the binding's thread numbers what it files, the books keep who wrote
// each record.
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

// The message's number travels with it, beside the record, never in it: the record may become the
// book's own.
nb::handle number_key() { return VTK("_received"); }

}  // namespace

unsigned long long word_of(nb::handle msg) {
  if (!PyDict_Check(msg.ptr())) return 0;
  PyObject* n = PyDict_GetItemWithError(msg.ptr(), number_key().ptr());
  if (!n) {
    if (PyErr_Occurred()) throw nb::python_error();
    return 0;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(n);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

void number_word(Native& nat, nb::handle msg, nb::handle id, nb::handle last, bool answer) {
  unsigned long long n = ++nat.words.received;
  long long rid = 0;
  if (answer && nb::try_cast(id, rid)) {
    // A query is answered in one go from one copy of the book: every message of the answer is as
    // old as its first.
    auto [at, fresh] = nat.words.answers.emplace(rid, n);
    n = at->second;
    if (!last.is_none() && PyObject_IsTrue(last.ptr()) == 1) nat.words.answers.erase(at);
  }
  PyObject* v = PyLong_FromUnsignedLongLong(n);
  if (!v) throw nb::python_error();
  int r = PyDict_SetItem(msg.ptr(), number_key().ptr(), v);
  Py_DECREF(v);
  if (r < 0) throw nb::python_error();
}

bool word_older(const Native& nat, WordBook book, const std::string& key,
                unsigned long long word) {
  if (word == 0) return false;
  const auto& wrote = nat.words.wrote[size_t(book)];
  auto at = wrote.find(key);
  return at != wrote.end() && word < at->second;
}

bool word_writes(Native& nat, WordBook book, const std::string& key, unsigned long long word) {
  if (word == 0) return true;
  unsigned long long& last = nat.words.wrote[size_t(book)][key];
  // Equal numbers are messages of one answer.
  if (word < last) return false;
  last = word;
  return true;
}

void words_forgotten(Native& nat, WordBook book) { nat.words.wrote[size_t(book)].clear(); }

}  // namespace vantrel::trader
