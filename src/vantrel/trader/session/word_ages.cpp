// The age of words (books.h): the binding's thread numbers what it files, the books keep who wrote
// each record.
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

// The messages the binding's thread files are dicts of one kind of their own, whose one slot holds
// the number: the keys stay the message's own, and the record in it may become the book's own.
nb::handle message_type() {
  static PyObject* type = [] {
    nb::dict ns;
    ns["__slots__"] = nb::make_tuple("received");
    ns["__module__"] = "tarvesk.libs.vantrel";
    ns["__doc__"] = "A callback's message as the binding's thread filed it; `received` numbers it.";
    nb::object t = nb::module_::import_("builtins")
                       .attr("type")("CallbackMessage",
                                     nb::make_tuple(nb::handle((PyObject*)&PyDict_Type)), ns);
    return t.release().ptr();  // kept for the process, as the interned names are
  }();
  return type;
}

}  // namespace

unsigned long long word_of(nb::handle msg) {
  if (Py_TYPE(msg.ptr()) != (PyTypeObject*)message_type().ptr()) return 0;
  PyObject* n = PyObject_GetAttr(msg.ptr(), VTK("received").ptr());
  if (!n) {
    // Emptied by nothing the session does; a message without it is judged by nothing.
    PyErr_Clear();
    return 0;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(n);
  Py_DECREF(n);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

nb::dict numbered_message(Native& nat, nb::handle id, nb::handle last, bool answer) {
  unsigned long long n = ++nat.words.received;
  long long rid = 0;
  if (answer && nb::try_cast(id, rid)) {
    // A query is answered in one go from one copy of the book: every message of the answer is as
    // old as its first.
    auto [at, fresh] = nat.words.answers.emplace(rid, n);
    n = at->second;
    if (!last.is_none() && PyObject_IsTrue(last.ptr()) == 1) nat.words.answers.erase(at);
  }
  nb::object msg = nb::steal(PyObject_CallNoArgs(message_type().ptr()));
  if (!msg.is_valid()) throw nb::python_error();
  nb::object v = nb::steal(PyLong_FromUnsignedLongLong(n));
  if (!v.is_valid() || PyObject_SetAttr(msg.ptr(), VTK("received").ptr(), v.ptr()) < 0)
    throw nb::python_error();
  return nb::borrow<nb::dict>(msg);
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

void word_renamed(Native& nat, WordBook book, const std::string& from, const std::string& to) {
  auto& wrote = nat.words.wrote[size_t(book)];
  auto at = wrote.find(from);
  if (at == wrote.end()) return;
  unsigned long long last = at->second;
  wrote.erase(at);
  wrote[to] = last;
}

}  // namespace vantrel::trader
