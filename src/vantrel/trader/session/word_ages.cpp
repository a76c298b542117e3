// The age of words (books.h): the binding's thread numbers what it files, the books keep who wrote
// each record.
#include <algorithm>
#include <limits>

#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

// The messages the binding's thread files are dicts of one kind of their own, whose one slot holds
// the number: the keys stay the message's own, and the record in it may become the book's own.
nb::handle message_type() {
  static PyObject* type = [] {
    nb::dict ns;
    ns["__slots__"] = nb::make_tuple("received", "acked", "handed");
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

bool received_as(nb::handle msg, Receipt what) {
  if (Py_TYPE(msg.ptr()) != (PyTypeObject*)message_type().ptr()) return false;
  PyObject* v = PyObject_GetAttr(msg.ptr(), (what == Receipt::kAcked ? VTK("acked") : VTK("handed")).ptr());
  if (!v) {
    PyErr_Clear();  // never set
    return false;
  }
  Py_DECREF(v);
  return v == Py_True;
}

void note_received_as(nb::handle msg, Receipt what) {
  if (PyObject_SetAttr(msg.ptr(), (what == Receipt::kAcked ? VTK("acked") : VTK("handed")).ptr(),
                       Py_True) < 0)
    throw nb::python_error();
}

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

bool word_may_write_book(const Native& nat, WordBook book, unsigned long long word) {
  return word == 0 || word >= nat.words.rebuilt[size_t(book)];
}

bool word_may_write(const Native& nat, WordBook book, const std::string& key,
                    unsigned long long word) {
  if (!word_may_write_book(nat, book, word)) return false;
  if (word == 0) return true;
  const auto& wrote = nat.words.wrote[size_t(book)];
  auto at = wrote.find(key);
  // Equal numbers are messages of one answer.
  return at == wrote.end() || word >= at->second;
}

void word_wrote(Native& nat, WordBook book, const std::string& key, unsigned long long word) {
  if (word == 0) return;
  unsigned long long& last = nat.words.wrote[size_t(book)][key];
  if (word > last) last = word;
}

bool WordWrites::may() const {
  for (const auto& [book, key] : records_)
    if (!word_may_write(nat_, book, key, word_)) return false;
  return true;
}

void WordWrites::wrote() const {
  for (const auto& [book, key] : records_) word_wrote(nat_, book, key, word_);
}

bool word_before_connect(const Native& nat, unsigned long long word) {
  return word != 0 && word <= nat.words.at_connect;
}

void words_at_connect(Native& nat) {
  WordAges& words = nat.words;
  words.at_connect = words.received;
  for (WordBook book :
       {WordBook::kTrades, WordBook::kDetails, WordBook::kCombDetails, WordBook::kPositions}) {
    words.wrote[size_t(book)].clear();
    words.rebuilt[size_t(book)] = words.received + 1;
  }
  // Until the connection's first position-detail (combination-detail) answer comes, nothing
  // writes the lots (the leg rows): every word received meanwhile is in that answer.
  for (WordBook book : {WordBook::kDetails, WordBook::kCombDetails}) {
    words.rebuilt[size_t(book)] = std::numeric_limits<unsigned long long>::max();
    words.answer_due[size_t(book)] = true;
  }
  // An answer cut off by the drop sends no more messages.
  words.answers.clear();
  words.whole.clear();
  // The login's answers bring the lots of every fill received until now.
  words.fills_out.clear();
}

void fill_filed(Native& nat, unsigned long long word) {
  if (word) nat.words.fills_out.insert(word);
}

void fill_settled(Native& nat, unsigned long long word) { nat.words.fills_out.erase(word); }

bool fill_out_before(const Native& nat, unsigned long long word) {
  const std::set<unsigned long long>& out = nat.words.fills_out;
  return word && !out.empty() && *out.begin() < word;
}

void word_filed(Native& nat, nb::handle msg) {
  nb::object reqfunc = item(msg, VTK("reqfunc"));
  WordBook book;
  if (is_text(reqfunc, "OnRspQryInvestorPositionDetail"))
    book = WordBook::kDetails;
  else if (is_text(reqfunc, "OnRspQryInvestorPositionCombineDetail"))
    book = WordBook::kCombDetails;
  else
    return;
  WordAges& words = nat.words;
  const size_t i = size_t(book);
  const unsigned long long n = word_of(msg);
  if (words.answer_due[i]) {
    // The front took the answer's copy of the book before it sent the first message: a word
    // received after that is not in it.
    words.answer_due[i] = false;
    words.rebuilt[i] = n;
  }
  nb::object rsp = get_or_none(msg, VTK("rsp"));
  if (!rsp.is_none() && truthy(rsp) && n > words.answered[i]) words.answered[i] = n;
}

bool two_books_older(nb::handle self, unsigned long long word, bool& ask) {
  ask = false;
  if (word == 0) return true;
  const WordAges& words = native(self).words;
  int newer = 0;
  for (WordBook book : {WordBook::kDetails, WordBook::kCombDetails}) {
    const size_t i = size_t(book);
    if (word < words.rebuilt[i] || word < words.answered[i]) ++newer;
  }
  ask = newer == 1;
  return newer == 0;
}

bool two_books_may(nb::handle self, const WordWrites& writes, bool* asked) {
  bool ask = false;
  if (!two_books_older(self, writes.word(), ask)) {
    if (ask) ask_two_books(self);
    if (asked) *asked = ask;
    return false;
  }
  if (writes.may()) return true;
  ask_two_books(self);
  if (asked) *asked = true;
  return false;
}

void account_after_two_books(Native& nat, unsigned long long word) {
  WordAges& words = nat.words;
  for (WordBook book : {WordBook::kDetails, WordBook::kCombDetails}) {
    unsigned long long& wait = words.account_wait[size_t(book)];
    wait = std::max(wait, std::max(word, 1ULL));
  }
  words.account_due_word = std::max(words.account_due_word, word);
}

bool take_books_answered(Native& nat, unsigned long long& word) {
  WordAges& words = nat.words;
  if (!words.account_due) return false;
  words.account_due = false;
  word = words.account_due_word;
  words.account_due_word = 0;
  return true;
}

void ask_two_books(nb::handle self) {
  for (const char* query : {"ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail"})
    queue_refresh(self, query);
}

void word_renamed(Native& nat, WordBook book, const std::string& from, const std::string& to) {
  auto& wrote = nat.words.wrote[size_t(book)];
  auto at = wrote.find(from);
  if (at == wrote.end()) return;
  unsigned long long last = at->second;
  wrote.erase(at);
  wrote[to] = last;
}

void whole_query_built(Native& nat, WordBook book, long long id) {
  nat.words.whole[id] = WordAges::WholeAnswer{book, {}, {}, false};
}

namespace {

WordAges::WholeAnswer* whole_of(Native& nat, nb::handle id) {
  long long n = 0;
  if (!nb::try_cast(id, n)) return nullptr;
  auto at = nat.words.whole.find(n);
  return at == nat.words.whole.end() ? nullptr : &at->second;
}

}  // namespace

void whole_answer_names(Native& nat, nb::handle id, const std::string& key, bool booked) {
  WordAges::WholeAnswer* w = whole_of(nat, id);
  if (!w) return;
  if (booked)
    w->named.insert(key);
  else
    w->skipped = true;
}

WholeAnswerRecord::WholeAnswerRecord(Native& nat, nb::handle id, nb::handle book, nb::handle key,
                                     nb::handle instrument, nb::handle size)
    : nat_(nat), id_(id), book_(book), key_(key), instrument_(instrument), size_(size) {
  nb::object r = get_or_none(book, key);
  had_ = !r.is_none();
  if (had_) before_ = get_or_none(r, size);
}

WholeAnswerRecord::~WholeAnswerRecord() {
  try {
    WordAges::WholeAnswer* w = whole_of(nat_, id_);
    if (!w) return;
    nb::object r = get_or_none(book_, key_);
    if (r.is_none() || (had_ && get_or_none(r, size_).equal(before_))) return;
    w->moved.insert(text_of(instrument_));
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("noting a whole answer's record");
  }
}

std::vector<std::string> whole_answer_moved(Native& nat, nb::handle id) {
  WordAges::WholeAnswer* w = whole_of(nat, id);
  if (!w) return {};
  return {w->moved.begin(), w->moved.end()};
}

void whole_answer_failed(Native& nat, nb::handle id) {
  long long n = 0;
  if (nb::try_cast(id, n)) nat.words.whole.erase(n);
}

nb::list whole_answer_settles(nb::handle self, nb::handle msg, nb::handle id, nb::handle book) {
  nb::list gone;
  Native& nat = native(self);
  WordAges::WholeAnswer* at = whole_of(nat, id);
  if (!at) return gone;
  const WordAges::WholeAnswer w = std::move(*at);
  whole_answer_failed(nat, id);
  const unsigned long long word = word_of(msg);
  {
    // An answer newer than an unapplied action it was asked for: the account waits for both.
    unsigned long long* wait = nat.words.account_wait;
    unsigned long long& mine = wait[size_t(w.book)];
    if (mine && (word == 0 || word > mine)) {
      mine = 0;
      if (!wait[size_t(WordBook::kDetails)] && !wait[size_t(WordBook::kCombDetails)])
        nat.words.account_due = true;
    }
  }
  // A word the binding's thread did not number is judged by nothing, and so removes nothing; an
  // answer received before the book was rebuilt writes nothing into it.
  if (w.skipped || w.named.empty() || word == 0 || !word_may_write_book(nat, w.book, word))
    return gone;
  nb::list keys;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(book.ptr(), &pos, &k, &v)) {
    std::string key = text_of(k);
    // A record a word newer than the answer wrote is not in the answer's copy.
    if (w.named.count(key) || !word_may_write(nat, w.book, key, word)) continue;
    keys.append(nb::handle(k));
  }
  for (nb::handle k : keys) {
    gone.append(nb::borrow(PyDict_GetItem(book.ptr(), k.ptr())));
    if (PyDict_DelItem(book.ptr(), k.ptr()) < 0) throw nb::python_error();
    // An older word does not bring it back.
    word_wrote(nat, w.book, text_of(k), word);
  }
  return gone;
}

}  // namespace vantrel::trader
