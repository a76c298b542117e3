// Books and message records shared by the trader folders: the session's native state, the
// request builder, the owner door, the acknowledgement to the query sender and the small helpers
// every trader worker needs (log lines under data_lock, the login wait, the stop sentinel).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "booking/frozen_book.h"
#include "booking/order_checks.h"
#include "booking/order_words.h"
#include "frame/backlog.h"
#include "py/log.h"
#include "py/names.h"  // VTK
#include "trader/login_heal.h"

namespace vantrel::trader {
namespace nb = nanobind;

// Answers for callers that wait for one particular request. Each answer is kept under its request
// id, so a caller never takes the answer of another request, whatever the order of arrival.
// Entries are touched only with the GIL held; `mu` guards the maps against the waiting side.
struct AnswerBox {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, PyObject*> ready;  // owned references
  std::set<long long> abandoned;         // callers that stopped waiting: their answers are dropped
  bool closed = false;  // the session stopped: no answer comes any more, waiters return at once
  ~AnswerBox() {
    if (!Py_IsInitialized()) return;
    for (auto& [id, obj] : ready) Py_XDECREF(obj);
  }
};
// Files `value` under `id` for its caller (with the GIL held).
void box_put(AnswerBox& box, long long id, nb::handle value);
// Waits up to `timeout` seconds, without the GIL, for the entry of `id`: a new reference, or null
// when none came in time (or the box is closed). With `abandon` a late entry is dropped instead
// of kept.
PyObject* box_take(AnswerBox& box, long long id, double timeout, bool abandon);
// Closes the box at the session's stop: every waiter returns now, and later ones at once.
void box_close(AnswerBox& box);

// Order entries and cancels waiting for the order sender's answer to their own request. A request
// is known by its record, the dict that travels with it; an entry holds a reference to that dict,
// so no other dict can take its identity while the entry lives. Entries are changed under `mu`;
// references are taken and dropped with the GIL held.
struct OrderWaits {
  enum State { kWaiting, kSending, kAnswered, kWithdrawn };
  struct Entry {
    State state;
    PyObject* record;  // owned
    PyObject* answer;  // owned once answered
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<PyObject*, Entry> entries;
  unsigned long long breaks = 0;  // disconnects and shutdowns so far: a waiter gives up on each
  bool stopped = false;  // the session stopped: every waiter, and each one coming later, gives up
  std::atomic<unsigned long long> delivered{0};  // answers handed over: a spinning waiter looks
  ~OrderWaits() {
    if (!Py_IsInitialized()) return;
    for (auto& [key, e] : entries) {
      Py_XDECREF(e.record);
      Py_XDECREF(e.answer);
    }
  }
};

// Changes of the order book, for the trade-return worker: it waits here for the order of a trade
// instead of polling. `seq` grows by one with every store or update of an _OrderDict record by the
// order-return worker or the order answers of a login; a shutdown wakes the waiters as well.
struct OrderSignal {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long long seq = 0;
};

// The session's login, for the workers that wait for it: `seq` grows with every change of
// _is_login the session makes (set_login), and a shutdown wakes the waiters as well.
struct LoginSignal {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long long seq = 0;
};

// The working orders as the frozen-amount getters read them (trader/fees), and what order entries
// have reserved for their orders on the way. Touched with the GIL and data_lock held.
struct FrozenState {
  booking::FrozenBook book;
  PyObject* source = nullptr;  // the _OrderDict the book follows (owned)
  // What an order entry holds back from its checks until its order is in the order book.
  struct Reserved {
    booking::WorkingOrder order;  // the order as it will be booked (for its frozen positions)
    double margin = 0, commission = 0;
    PyObject* record = nullptr;  // the entry's request record (owned); it names the order_id
  };
  std::map<unsigned long long, Reserved> reserved;
  unsigned long long next_token = 1;
  // Orders the broker reported traded (order returns) whose fills are not all in the lots yet:
  // the trade return that books a fill comes a little after the order return, or before it. A
  // close's lots traded and not booked are held back here, or a second close could pass the check
  // against lots the first has already taken at the broker; an open's count for the close checks
  // of order entry at once, as the broker counts them. An entry goes once its order works no more
  // and every lot it traded is in the lots.
  struct Unbooked {
    booking::WorkingOrder order;  // the order, its volume being what is traded and not booked
    long long traded = 0;
    bool ended = false;  // the last return left the order working no more
    std::map<std::string, long long> booked;  // trade id -> volume in the lots
  };
  std::map<std::string, Unbooked> unbooked;        // closes, by order_id
  std::map<std::string, Unbooked> unbooked_opens;  // opens of one instrument, by order_id
  // Trades the trade-return worker has taken into the trade book and not yet into the lots.
  std::set<std::string> fills_on_the_way;
  // Fills put into the lots so far (note_fill_in_lots): a fill leaves the frozen amounts for the
  // lots in that hold, and the account counts its margin once worked out from lots that count it.
  unsigned long long into_lots = 0;
  std::shared_ptr<void> kept_rates;  // the rates read from instrument records (fees/frozen.cpp)
  // Combinations whose frozen margin a leg without a quote left out, with the legs (1, 2) the log
  // has told of; an entry goes once the combination is priced again (fees/frozen.cpp).
  std::map<std::string, int> unpriced;
  ~FrozenState() {
    if (!Py_IsInitialized()) return;
    Py_XDECREF(source);
    for (auto& [token, r] : reserved) Py_XDECREF(r.record);
  }
};

// Turns of a book frame's builds, taken and told under data_lock: a build started later is never
// replaced by one started before it that finished after it.
struct FrameTurn {
  unsigned long long asked = 0, set = 0;
};

struct Native;

// The books that returns and answers write, apart from the order book, which judges the words of
// one order by that order's progression (order_word_age).
enum class WordBook { kTrades, kDetails, kPositions, kCombDetails, kAccount, kCount };

// The age of words. The binding's thread numbers every return and answer it files in the order it
// received them; every message of an answer carries the number of the answer's first one, when the
// front had taken its copy of the book. A book keeps, per record, the number of the word that last
// wrote it, and an older word leaves that record as it is, whichever worker books it and however
// late: returns and answers travel on separate workers, and either may wait out a reconnect. A book
// rebuilt as a whole (emptied by a connect, the lots and the leg rows brought again by the login's
// answers) keeps the number it was rebuilt at: a word older than that writes nothing into it.
// Touched with the GIL; the books' numbers in the hold that writes the record.
struct WordAges {
  unsigned long long received = 0;    // words numbered so far
  unsigned long long at_connect = 0;  // the number at the latest connect: words up to it came before
  // Per book, the first number that may write into it since it was last rebuilt.
  unsigned long long rebuilt[size_t(WordBook::kCount)] = {};
  // From a connect until the first answer of that connection of each of the two books a
  // combination spans (the lots, the leg rows): the book waits for it, and every word received
  // before its first message is in the copy it brings.
  bool answer_due[size_t(WordBook::kCount)] = {};
  // Per book, the number of the newest answer bringing records of it: the front's copy of that
  // book, which holds every word received before it.
  unsigned long long answered[size_t(WordBook::kCount)] = {};
  // The number of each answer's first message, by request id, until its last message.
  std::unordered_map<long long, unsigned long long> answers;
  std::unordered_map<std::string, unsigned long long> wrote[size_t(WordBook::kCount)];
  // Whole queries of the lots and of the leg rows (asked without a filter), by request id, until
  // their last message: the book they copy and the keys their answer names so far.
  struct WholeAnswer {
    WordBook book;
    std::set<std::string> named;
    std::set<std::string> moved;  // the instruments (combinations) whose records it added or resized
    bool skipped = false;  // a record the answer names was not booked: it says less than the book
  };
  std::unordered_map<long long, WholeAnswer> whole;
  // An accepted action the books could not apply: the word each of the two books' whole answers
  // must be newer than before the account is worked out from them again (0: none awaited), and
  // that word once both have come.
  unsigned long long account_wait[size_t(WordBook::kCount)] = {};
  unsigned long long account_due_word = 0;
  bool account_due = false;
  // The words of the trade returns filed and not yet in the lots (nor set aside as booked
  // already): an account answer newer than one of them counts a fill the lots do not hold yet.
  std::set<unsigned long long> fills_out;
};

// A writer of several records names them all and asks once: it moves none of them unless the door
// lets its word write every one, and then notes that it wrote them all (word_ages.cpp).
class WordWrites {
 public:
  WordWrites(Native& nat, unsigned long long word) : nat_(nat), word_(word) {}
  void add(WordBook book, std::string key) { records_.emplace_back(book, std::move(key)); }
  bool may() const;
  void wrote() const;
  unsigned long long word() const { return word_; }
  // The records named so far, in the order named.
  const std::vector<std::pair<WordBook, std::string>>& records() const { return records_; }

 private:
  Native& nat_;
  unsigned long long word_;
  std::vector<std::pair<WordBook, std::string>> records_;
};

// State of a session that has no place among its Python attributes.
struct Native {
  AnswerBox answers;
  AnswerBox outcomes;           // RequestOutcomes of requests whose callers wait by id
  std::set<PyObject*> claimed;  // their request records until sent (touched under the GIL)
  // Queries that go ahead of the query channel's (a snapshot a caller waits for), in their order:
  // the queued forms, owned references (touched under the GIL; senders.cpp, put_first_query).
  std::deque<PyObject*> first_queries;
  // The session's own account and position refreshes waiting to be sent (in the query channel, or
  // held by the query sender for room in the budget), by kind and instrument, and the key of each
  // waiting record (touched under the GIL): one of a kind waits at a time, so the refreshes cannot
  // pile up while the front's limits hold them back.
  std::set<std::string> merged_waiting;
  std::map<PyObject*, std::string> merged_of;
  // The request ids of each order's insert and cancels, by order_id, until the order ends; then
  // kept for the last _kept_finished_orders orders that ended (a broker's refusal of a recent
  // request still finds its record) and released from _ReqID after that (touched under the GIL).
  std::map<std::string, std::vector<long long>> order_requests;
  std::deque<std::vector<long long>> finished_requests;
  OrderWaits order_waits;
  OrderSignal orders;
  LoginSignal login;
  std::mutex counters;                // one step of _nRequestID, _OrderRef or _OrderActionRef
  std::timed_mutex query_turn;        // blocking getters queue and take their outcome in turn
  std::atomic<bool> stopping{false};  // the shutdown has begun: workers waiting for a login end
  std::atomic<bool> released{false};  // CTradeApi.Release has been called
  std::atomic<bool> shutdown_ran{false};
  std::atomic<bool> chain_stop_told{false};  // the owner has its answer of a stopped login chain
  // The first request id of the current connection's login chain. Answers to older requests were
  // asked on a link that has since dropped, however late the response worker gets to them; none
  // of them may step or end the chain. The maximum while the link is down.
  std::atomic<long long> chain_start{0};
  // Trades a query answer put into the trade book before the trade-return worker took their
  // return, and that the lots rebuilt at the login do not hold: the worker still books their lots,
  // once, when the return comes (touched with the GIL, under data_lock).
  std::set<std::string> fills_answered_first;
  // The keys of the combination-leg rows fills filed under a combination number of the session's
  // own, until an answer names their legs (touched with the GIL, under data_lock;
  // trader/combinations/leg_names.cpp).
  std::set<std::string> legs_named_here;
  // A login's order answer of a long day comes faster than the response worker books it, and every
  // answer waiting in the channel holds its records: the binding's thread waits while too many
  // do, as long as the worker gets on with them.
  frame::Backlog answer_backlog{512, 128, std::chrono::milliseconds(500)};
  // Callers waiting for a snapshot of the broker's (an order's quote among them): while one waits,
  // the binding's thread files answers ahead of the response worker, up to `read_ahead` waiting
  // (_snapshot_read_ahead), so the snapshot's answer, behind whatever answer is in flight,
  // reaches it at the pace they are received, and the records read ahead stay bounded.
  std::atomic<int> snapshot_waits{0};
  std::atomic<long long> read_ahead{0};
  // What the books held for each cached position when it was computed (touched with the GIL).
  std::map<std::string, unsigned long long> position_stamps;
  // Each instrument's records in the position books, for those stamps (trader/positions).
  std::shared_ptr<void> position_index;
  // The account's totals kept per instrument of the position-detail book (trader/trade_returns).
  std::shared_ptr<void> lot_totals;
  // The account's own working-out: the last answer's day figures and the fills booked since
  // (trader/responses/account_work.cpp).
  std::shared_ptr<void> account_work;
  // The trade book by order and the order book by exchange and order number (trader/responses).
  std::shared_ptr<void> trade_index, order_index;
  // order.csv's rows as last read from the order records, and the _OrderData mirror
  // (trader/responses/order_file.cpp).
  std::shared_ptr<void> order_file;
  // The trade files' rows as last read from the trade and position-detail records
  // (trader/responses/trade_files.cpp).
  std::shared_ptr<void> trade_files;
  // The _AccountData and _PositionData mirrors and the records they are framed from when read
  // (trader/responses/lazy_mirrors.cpp).
  std::shared_ptr<void> lazy_mirrors;
  // The order statistics' figures per instrument, kept as orders change (trader/orders).
  std::shared_ptr<void> order_risk;
  FrozenState frozen;
  // The account's and the position summaries' frames are built outside data_lock (trader/responses).
  FrameTurn account_frame, position_frame;
  // Order entries take turns from their funds and closable-volume checks to the reservation of
  // what their order holds back, so two entries cannot both spend the same funds.
  std::mutex funds_turn;
  // Held by whoever sends an order request: the order sender, or an order entry that sends its
  // own request while the sender is idle (send_order_here). Sends keep their order and the rate
  // gate is asked and told by one at a time.
  std::mutex order_turn;
  // Orders sent and never acknowledged that a login's whole order answer did not name: the broker
  // never got them. Each keeps its final record in the book through later re-logins of the same
  // trading day (the broker will never name it); by order_id, with that day. Last: the fields
  // order entry reads stay where they were.
  std::map<std::string, std::string> lost_orders;
  // The words the binding's thread received and the record each book keeps of who wrote what.
  WordAges words;
  // A live session: its order-return worker puts the lines push_unwaited leaves (set at
  // construction). The word asking it to is on its way (touched with the GIL).
  bool lines_by_worker = false, lines_word_out = false;
  // The login books' phases, their heal, the order book's rebook and the kept orders' refused
  // cancels (trader/login_heal.h, which says which threads call it and under which lock).
  LoginHeal login_heal;
  // Refreshes asked with a pause (by their request record, alive in the query channel or the
  // sender's hands meanwhile): when each may go, on the steady clock.
  std::map<PyObject*, double> refresh_due;
  // The trade book as the connect found it, until a trade answer of a chain comes whole: the
  // records an answer that failed leaves unnamed go back into the book (a new reference; released
  // with the GIL).
  PyObject* trades_before = nullptr;
  ~Native() {
    if (Py_IsInitialized()) Py_XDECREF(trades_before);
  }
};
Native& native(nb::handle self);

// The number the binding's thread gave the message `msg`: 0 for one it did not number (the
// back-test's words, or a plain dict put on a channel by other means), which no book judges by age.
unsigned long long word_of(nb::handle msg);
// What the binding's thread did with an answer's message beside filing it: posted its
// acknowledgement to the query sender (kAcked), or handed a snapshot to the caller waiting for it
// (kHanded, with the record made as the snapshot's branch makes it). The response worker then does
// neither again. Plain dicts (the back-test's) carry neither.
enum class Receipt { kAcked, kHanded };
bool received_as(nb::handle msg, Receipt what);
void note_received_as(nb::handle msg, Receipt what);
// On the binding's thread, as an answer's message is filed: acknowledges it to the query sender at
// once when nothing waits for its booking (trader/responses/response_worker.cpp).
void answer_received(nb::handle self, nb::handle msg);
// An empty message for the binding's thread to file, numbered (`answer`: a query's, under `id`,
// whose `last` message this may be): a dict with its number beside its keys.
nb::dict numbered_message(Native& nat, nb::handle id, nb::handle last, bool answer);
// The one door for a word's age in every book but the orders' (which go by each order's own
// progression, order_word_age): whether `word` may write the record under `key` of `book`. It may
// not when the book was rebuilt since the word was received, nor when a newer word wrote that
// record. A word the binding's thread did not number (0) is judged by nothing. Every writer asks
// before it moves anything; a writer of several records asks through WordWrites.
bool word_may_write(const Native& nat, WordBook book, const std::string& key,
                    unsigned long long word);
// Whether `word` may write into `book` at all: the book was not rebuilt since it was received.
bool word_may_write_book(const Native& nat, WordBook book, unsigned long long word);
// Whether `word` was received before the latest connect: older than anything its login brings (an
// order return so received names no kept order, order_return.cpp).
bool word_before_connect(const Native& nat, unsigned long long word);
// A trade return of number `word` is filed (fill_filed), and is in the lots or set aside
// (fill_settled): whether a fill received before `word` is still on its way to the lots.
void fill_filed(Native& nat, unsigned long long word);
void fill_settled(Native& nat, unsigned long long word);
bool fill_out_before(const Native& nat, unsigned long long word);
// Notes that `word` wrote the record under `key` of `book`, once it has.
void word_wrote(Native& nat, WordBook book, const std::string& key, unsigned long long word);
// The connect empties the trade, lot, leg-record and position books: their records' writers go
// with them, words received until now write nothing more into them, and the lots and the leg
// rows wait for the connection's first answer of each.
void words_at_connect(Native& nat);
// Noted as the binding's thread files `msg`: the first position-detail (combination-detail)
// answer since the connect rebuilds the lots (the leg rows) as of its first message, and every
// answer of either book is a copy of it as of that number.
void word_filed(Native& nat, nb::handle msg);
// The lots and the leg rows are one pair to a word whose effect spans both (a close of an
// instrument the rows hold, a combination action, a spread's opening fill): an answer is a copy
// of one book only, and one book's copy never decides what the other must do. Whether `word` may
// move records of the pair: when neither book was rebuilt or answered since it was received.
// When both were, both copies hold it already and it moves nothing; when one was, it moves
// nothing and `ask` tells the caller to ask for both books whole (ask_two_books): it only
// answers. Called under data_lock.
bool two_books_older(nb::handle self, unsigned long long word, bool& ask);
// two_books_older, then the door for every record `writes` names (a record a newer word wrote
// leaves the pair to the front's copies, asked for whole).
bool two_books_may(nb::handle self, const WordWrites& writes, bool* asked = nullptr);
// Asks the front for both books whole, as the heal asks for a login book (queue_refresh: one of
// each waits at a time, sent with what orders and the owner's queries leave of the budget).
void ask_two_books(nb::handle self);
// An action of word `word` the books did not apply: once whole answers of both books newer than it
// have come (whole_answer_settles), take_books_answered gives its word, once.
void account_after_two_books(Native& nat, unsigned long long word);
bool take_books_answered(Native& nat, unsigned long long& word);
// The record under `from` is filed under `to` now: its last writer goes with it.
void word_renamed(Native& nat, WordBook book, const std::string& from, const std::string& to);
// A whole answer is the book. The request builder notes each unfiltered query of the lots or of
// the leg rows as it numbers it (whole_query_built); the answer's branch notes every key it names
// (whole_answer_names) and, at its last message, under data_lock, removes each record of the book
// the answer did not name and no newer word wrote (whole_answer_settles). An answer that failed,
// or brought no record, or skipped one, settles nothing. Returns the records removed.
void whole_query_built(Native& nat, WordBook book, long long id);
void whole_answer_names(Native& nat, nb::handle id, const std::string& key, bool booked);
// Around the booking of a named record `key` of `book`, filed under `instrument` (an instrument, or
// a combination for the leg rows): a record the answer added, or whose `size` field it changed,
// moves that position. whole_answer_moved gives them all, read before the answer settles.
class WholeAnswerRecord {
 public:
  WholeAnswerRecord(Native& nat, nb::handle id, nb::handle book, nb::handle key,
                    nb::handle instrument, nb::handle size);
  ~WholeAnswerRecord();
  WholeAnswerRecord(const WholeAnswerRecord&) = delete;
  WholeAnswerRecord& operator=(const WholeAnswerRecord&) = delete;

 private:
  Native& nat_;
  nb::handle id_, book_, key_, instrument_, size_;
  nb::object before_;
  bool had_ = false;
};
std::vector<std::string> whole_answer_moved(Native& nat, nb::handle id);
nb::list whole_answer_settles(nb::handle self, nb::handle msg, nb::handle id, nb::handle book);
void whole_answer_failed(Native& nat, nb::handle id);

// "exception": ends every worker loop and tells the owner the session stopped.
nb::handle stop_sentinel();
bool is_stop(nb::handle item);

// The trader binding chosen at import, and the module object itself.
nb::handle tdapi();
nb::object vantrel_module();

using log::now_text;

// Re-entrant data_lock of the session, held for the scope.
class DataLock {
 public:
  explicit DataLock(nb::handle self);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  nb::object lock_;
};

// logs_txt(text, _logfile, _print=echo) while holding data_lock.
void log_line(nb::handle self, const std::string& text, bool echo = true);
void log_line(nb::handle self, nb::handle text, bool echo = true);
// The same for the usual stamped form: now_text() + " -" + text.
void log_stamped(nb::handle self, std::string_view text, bool echo = true);

// A quiet log line of a thread that writes it while it does not hold the GIL: made with the
// GIL, written without it, and a failed write reported with it again, as log_line reports it.
class QuietLine {
 public:
  QuietLine(nb::handle self, const std::string& text);
  void write();  // without the GIL
  void finish();

 private:
  nb::handle self_;
  log::Entry entry_;
  bool ready_ = false;
  int err_ = 0;
};

// A request record as log lines may show it: a dict holding a secret under a known key becomes a
// copy with those values masked; anything else is returned as it is.
nb::object masked_secrets(nb::handle record);
// Text form of a request record for log lines; secrets under known keys are masked.
std::string record_text(nb::handle record);
// The same appended to `out` (a line being made needs no text of its own for it).
void append_record_text(std::string& out, nb::handle record);

// JSON text of a request record for log lines: non-ASCII text as it is, secrets masked.
std::string json_text(nb::handle record);

// str(o) as a C++ string, for log lines.
inline std::string text_of(nb::handle o) { return nb::str(o).c_str(); }

// Truth value of a Python object; raises on error.
bool truthy(nb::handle o);
// Mapping look-ups: plain subscription (missing key raises KeyError), presence, optional value.
nb::object item(nb::handle mapping, nb::handle key);
bool has_key(nb::handle mapping, nb::handle key);
nb::object get_or_none(nb::handle mapping, nb::handle key);
// self.<name> and self.<name> = value for the session's own attributes: read and stored in the
// instance's dict directly while the class handles attributes the ordinary way and holds nothing
// of that name that would come first (a data descriptor), so the value is the one getattr gives
// without its generic walk. Anything else, or a name the dict lacks, goes through getattr (with
// `missing` as its default when given) or setattr.
nb::object attr_of(nb::handle self, nb::handle name, nb::handle missing = nb::handle());
void set_attr_of(nb::handle self, nb::handle name, nb::handle value);
// Whether `self.<name>` is the live session's own method, the one the module put on the class:
// not set on the instance, replaced by a subclass or set on the class since. A caller may then do
// what the method does without the call through Python; otherwise it must call what stands there.
bool own_method(nb::handle self, nb::handle name);
// A trade record's id in the trade book: ExchangeID_OrderSysID_TradeID.
inline std::string trade_id_text(nb::handle trade) {
  return text_of(item(trade, VTK("ExchangeID"))) + "_" + text_of(item(trade, VTK("OrderSysID"))) +
         "_" + text_of(item(trade, VTK("TradeID")));
}
// `o` is the text `t`.
inline bool is_text(nb::handle o, const char* t) {
  return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0;
}
// The flag `name` of a request record is present and true.
inline bool flag(nb::handle record, nb::handle name) {
  nb::object v = get_or_none(record, name);
  return !v.is_none() && truthy(v);
}

// After a store or update of an order record: one step of the order signal, waking its waiters.
void order_stored(nb::handle self);
// The same, telling the frozen-amount book what order `order_id` now holds back (the caller holds
// data_lock). Every store of an _OrderDict record goes through here.
void order_stored(nb::handle self, nb::handle order_id, nb::handle record);
// The local "a" record of the sent insert request `kw`, as the order sender files it.
nb::object local_order_record(nb::handle kw);
// The record fields an order holds back by, as the frozen-amount book reads them: InstrumentID,
// ExchangeID, Direction, CombOffsetFlag, OrderStatus, VolumeTotal and LimitPrice, in this order.
constexpr int kWorkingFields = 7;
nb::handle working_field(int i);
// The same for a record its caller has just stored in `orders` (the session's _OrderDict), given
// its working fields' values (None for one it lacks) when the caller knows them.
void order_stored(nb::handle self, nb::handle orders, nb::handle order_id, nb::handle record,
                  const nb::object (*fields)[kWorkingFields]);
// The age of `word`, a return or a query answer's record of order `order_id`, against `held`,
// the record the book holds under that id (booking/order_words.h): the one rule by which neither
// a return nor an answer rolls an order back, and by which a word of another order under a reused
// id replaces the record (trader/order_returns/order_return.cpp). The GIL held.
booking::WordAge order_word_age(const Native& nat, nb::handle order_id, nb::handle held,
                                nb::handle word);
// Data_lock held, as a word of another order replaces the record under `order_id`: what the
// session kept of the old order (its traded lots not yet booked, a lost order's finding, a
// refused cancel) goes with it.
void order_replaced(nb::handle self, nb::handle order_id);
// An order stored since the connect stays in the book (called from order_stored).
void order_named(nb::handle self, nb::handle order_id);
// An order end_order_rebook found lost: its order_id and a copy of its final record, taken under
// data_lock for the push after it.
struct LostOrder {
  nb::object order_id, record;
};
// A whole order answer of this connection has come (`answered`; the login chain's, the heal's or
// the owner's, never a filtered one): the orders nobody named since the connect leave the book,
// but for those the broker never acknowledged (still the sender's local record). A whole answer is
// the broker's word that it never got them: each ends cancelled as lost with the connection, stays
// in the book, is logged and returned for tell_lost_orders. An answer that failed or never came
// decides nothing: every record stays as it is. Data_lock held.
std::vector<LostOrder> end_order_rebook(nb::handle self, bool answered);
// The login chain's order and trade queries (trader/responses/login_books.cpp; their phases in
// trader/login_heal.h). Asked again while they fail, paced by the rate gate, for a few tries; the
// lot and position queries follow once both are answered whole or given up, so every trade answer
// of the chain comes before the lots. A connect, data_lock held: the queries are not asked yet,
// the order book is rebooked from the next whole order answer, and the trade book the connect
// empties is kept aside until a trade answer comes whole.
void login_books_connect(nb::handle self);
// The settlement is confirmed: the chain asks for the day's orders and trades.
void ask_login_books(nb::handle self);
// sendreq's side: the order or trade query `field` was built as request `id`; it is whole when no
// filter field of its class is set beyond the broker and investor ids.
void login_book_query_built(nb::handle self, LoginBook which, nb::handle field, long long id);
// At the end of an order or trade answer to request `id` (data_lock held): true when it is a whole
// answer of this connection, the only kind that settles a book.
bool login_book_whole(nb::handle self, LoginBook which, nb::handle id);
// After a whole answer's end (login_book_whole), without data_lock: the book is settled, and a
// give-up's end not yet told is told.
void login_book_settled(nb::handle self, LoginBook which);
// The chain's or the heal's ask `id` failed (an error answer, or the query sender's time-out);
// `why` says what went wrong. Without data_lock. Any other request is passed over.
void login_book_answer(nb::handle self, nb::handle id, LoginBook which, const std::string& why);
// The login completes (data_lock held): the order book's rebook ends undecided, unless the order
// book heals (its whole answer then decides).
void login_books_ready(nb::handle self);
// An order the book kept through a give-up of the order query: nothing has named it since the
// connect and the order book heals (data_lock held).
bool kept_order(Native& nat, nb::handle order_id);
// The query sender's wait for an answer to request `id` of `kw`: a try of the login's order or
// trade query, or of the asks after a give-up, waits no longer than the login's tries may take
// (_login_query_retry), so a front that never answers is told as soon as one that refuses.
double login_book_wait(nb::handle self, nb::handle id, nb::handle kw, double wait);
// Whether the login's order query was given up and its book is being asked for again until a whole
// answer comes (data_lock held).
bool order_book_healing(nb::handle self);
// Orders the book kept through that give-up (trader/responses/kept_orders.cpp), data_lock held:
// each the trade book shows filled reads so; their records are left in `pushes` for the owner.
void kept_orders_by_trades(nb::handle self, std::vector<LostOrder>& pushes);
// The order-return worker's side, data_lock held: the front refused the cancel of `order_id` with
// `rspinfo`. A kept order (see kept_orders.cpp) the front calls filled or cancelled no longer
// reads as resting. Its record is left in `pushes` for the owner, pushed after data_lock.
void cancel_refused(nb::handle self, nb::handle order_id, nb::handle rspinfo,
                    std::vector<LostOrder>& pushes);
// The order-return worker's side, data_lock held: a return received before the connect changed
// the record of `order_id`, which stays kept; read again with the fills and refusal known of it
// (its caller pushes the record).
void kept_order_changed(nb::handle self, nb::handle order_id);
// The trade-book side, data_lock held: trade `trade` was booked; a kept order it fills reads so.
void trade_booked(nb::handle self, nb::handle trade, std::vector<LostOrder>& pushes);
// After data_lock: the owner gets each record on rtn_queue as an order return's push.
void push_orders(nb::handle self, const std::vector<LostOrder>& pushes);
// After data_lock: each lost order's requests end, and the owner gets its final record on
// rtn_queue as an order return's push.
void tell_lost_orders(nb::handle self, const std::vector<LostOrder>& lost);
// An answer went to the response worker: waits, without the GIL, while too many wait there and
// the worker is getting on with them.
void answer_posted(nb::handle self);
// The response worker is done with one answer.
void answer_handled(nb::handle self);
// Files an order stored or updated by the session for the look-up of a trade's order.
void file_order(nb::handle self, nb::handle order_id, nb::handle record);
// The trade, position-detail or combination-leg book changed: their DataFrame mirrors are framed
// again when next read, and the CSV writer is asked for their files.
void trade_books_changed(nb::handle self);
// The order signal as it stands. Read it before looking into the book, then wait with it.
unsigned long long order_seq(nb::handle self);
// Waits, without the GIL, until the order signal has moved past `seen`, the session stops, or
// `timeout` seconds pass; returns the signal then.
unsigned long long wait_order_change(nb::handle self, unsigned long long seen, double timeout);
// Wakes every waiter of the order signal without a step (the shutdown).
void wake_order_waiters(Native& nat);

// A number of seconds the session's class may set under `name`, else `fallback`. Every fixed wait
// of a session is one: _ack_timeout, _connect_timeout, _login_poll, _account_requery,
// _shutdown_timeout, _watchdog_timeout.
double seconds_setting(nb::handle self, const char* name, double fallback);
// How often a worker waiting for the login looks again at _is_login on its own (1 s): the
// session's own login wakes it at once; this catches a flag set from outside the session.
double login_poll(nb::handle self);

// Sets _is_login and wakes the workers waiting for the login.
void set_login(nb::handle self, bool on);
// Wakes every waiter of the login signal without a change (the shutdown).
void wake_login_waiters(Native& nat);
// Waits, without the GIL, while _is_login is false; returns the moment the login completes, and
// false when the session is stopping.
bool wait_for_login(nb::handle self);
// A return worker's wait for its session's first login: what comes on `chan` meanwhile is taken
// into `early`, in order, to be handled first. True the moment the login completes; false at a
// stop sentinel or the shutdown.
bool wait_for_first_login(nb::handle self, nb::handle chan, std::deque<nb::object>& early);

// Builds and queues one CTP request by name (returns None).
nb::object sendreq(nb::handle self, nb::handle reqfuncname, nb::handle kw);

// Raises _OrderRef to at least `max_order_ref` in one counter step (login answer).
void raise_order_ref(nb::handle self, long long max_order_ref);

// The one door to the owner's Notify channels.
void req_back(nb::handle self, nb::handle data, nb::handle rtn);
// A command the command channel cannot run, logged with what was sent; the text of one that lacks
// a key it needs (KeyError `e`).
void logged_refusal(nb::handle self, nb::handle cmd, const std::string& text);
std::string missing_key_text(const nb::python_error& e);
// A direct call (insert_order, cancel_order) whose record `call` lacks a key: logged and answered
// with the text the command channel answers the same call with.
nb::object refuse_missing_key(nb::handle self, nb::handle call, const nb::python_error& e);
// req_back(data, True) in two steps, for a push of books that data_lock guards: the owner's copy
// is taken under the lock (push_copy_of), and put on the channel once the lock is let go of
// (push_copied), so that order entry never waits for the owner's channel.
nb::object push_copy_of(nb::handle data);
void push_copied(nb::handle self, nb::handle copied);
// `text` on the owner's VTexception_queue (none given: nothing), by the rule req_back follows: a
// thread that holds its pushes back (HeldPushes) does not wait for room.
void push_exception_text(nb::handle self, nb::handle text);

// While one lives, the owner pushes its thread makes (req_back, push_copied) join their channels'
// lines without being put there and then (a ThreadChan with room still takes one at once): the
// workers that book what the front sends (answers, order and trade returns, ticks) follow the
// front, never the owner's reader, and the response worker answers the queries order entry waits
// for (a quote, a rate) and may hold data_lock. Such a worker calls put() before each wait for its
// next item, and waits no longer than it says. put() puts the session's lines without waiting for
// room (frame::owner_flush): a push whose channel is full stays in line, for at most
// `_owner_put_timeout` from when it was made, and is then lost as any push is. With the GIL.
class HeldPushes {
 public:
  explicit HeldPushes(nb::handle self);
  ~HeldPushes();
  HeldPushes(const HeldPushes&) = delete;
  HeldPushes& operator=(const HeldPushes&) = delete;

  // The seconds until what is still in line is to be tried again, or a negative number when
  // nothing is. `last` (the worker stops): a push whose channel is full is lost now.
  double put(nb::handle self, bool last = false);

 private:
  HeldPushes* outer_;
};
// `msg` on a channel the owner gave that is none of its push channels: the Subscribequeue shared
// with the MdApi, or the quote_queue the session's own quote worker reads (`attr` the session's
// attribute, `name` the argument's). `live`: by the rule req_back follows, through the channel's
// line, so that a push the channel cannot take (full, raising, an awaitable for a result) is lost,
// counted and told as on the owner's other channels; otherwise (a back-test) put at once, and a
// put that gives back an awaitable refused (TypeError). None given: nothing.
void push_to(nb::handle self, nb::handle attr, const char* name, nb::handle msg, bool live);
// The same for a live session's push that no caller waits for (the subscriptions an order's checks
// need): it joins its channel's line as a worker's push does, whatever thread makes it, and the
// order-return worker puts the line (frame::owner_flush) with its own, so an order call never
// waits for a channel. Else (a back-test) as push_to.
void push_unwaited(nb::handle self, nb::handle attr, const char* name, nb::handle msg);
// The word that asks the order-return worker to put the lines (push_unwaited); it takes it off
// its channel and passes over it.
bool is_lines_word(nb::handle item);

// The login chain cannot go on (refused authentication or login, an error answer it cannot do
// without): the owner gets {"error": text, "return": False} on its answer channel once, and the
// session stops through its exception path.
void stop_login_chain(nb::handle self, const std::string& text);

// The channel's next item within `timeout` seconds, or an invalid object.
nb::object get_within(nb::handle queue, double timeout);

// Posts a ResponseAck for the query sender.
void post_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo);

// Hands a QueryAnswer to the caller that waits for request `nRequestID` (the response worker).
void deliver_answer(nb::handle self, nb::handle nRequestID, nb::handle answer);
// The getters' side: waits up to `timeout` seconds, without the GIL, for the answer of request
// `nRequestID` (the id sendreq wrote into the caller's record). None after the time-out; an answer
// that comes later is dropped, so it can never reach another caller.
nb::object wait_answer(nb::handle self, nb::handle nRequestID, double timeout);

// A caller that waits for its own RequestOutcome by request id, rather than taking the next one
// from _BackSuccFail where two callers could take each other's, sends its request through here:
// sendreq(reqfuncname, kw), with the record claimed so that the query sender hands its outcome
// to this caller alone.
void send_claimed(nb::handle self, nb::handle reqfuncname, nb::handle kw);
// With data_lock held, after an order return stored `record` under `order_id`: the lots it
// reports traded that are not in the lots yet are noted (order_returns/traded_lots.cpp). A
// close's are held back until they are booked; an open's count for the close checks.
void note_traded(nb::handle self, nb::handle order_id, nb::handle record);
// With data_lock held, as the trade-return worker takes trade `trade_id` into the trade book.
void note_fill_taken(nb::handle self, const std::string& trade_id);
// With data_lock held, as a query answer files trade `trade_id` into the trade book: `fresh` when
// the book did not hold it, `in_lots` when the answer came before the lots the login chain
// rebuilds (trade_returns/records.cpp). A fresh trade outside those lots is on its way to them:
// the trade-return worker books it when its return comes.
void trade_answered(nb::handle self, const std::string& trade_id, bool fresh, bool in_lots);
// With data_lock held, in the hold that put fill `trade_id` (the Trade `trade`) of order
// `order_id` into the lots, or found the lots rebuilt from the broker holding it: the order's
// traded lots it books are booked. `word` and `t`: the fill's return's number and when the worker
// took it in, for the account answers that count it.
void note_fill_in_lots(nb::handle self, nb::handle order_id, nb::handle trade_id,
                       nb::handle trade, unsigned long long word, double t);
// With data_lock held: adds to `held` the lots that opens of instrument `id` traded and that are
// not yet in the lots, on their side (today's).
void add_traded_opens(nb::handle self, nb::handle id, booking::HeldVolumes& held);
// A new connection: the login chain brings the lots as the broker holds them.
void forget_unbooked(nb::handle self);
// The query sender's side: true (once) when the record was sent through send_claimed.
bool take_claim(nb::handle self, nb::handle kw);
// Queues the session's own refresh `reqfuncname` (the account, or the position of
// `instrument_id`) with no answer and no log line, unless one for the same account or instrument
// still waits in the query channel: its answer, asked after this point, serves both.
// With `pause` (seconds), the query sender holds it back that long, without holding up what comes
// after it. The request record queued, or an invalid object when one already waited.
nb::object queue_refresh(nb::handle self, const char* reqfuncname,
                         nb::handle instrument_id = nb::handle(), double pause = 0);
// The query sender's side: seconds a refresh asked with a pause still waits (0: it may go).
double refresh_wait(nb::handle self, nb::handle kw);
// The query sender's side, as it sends a request: a refresh no longer waits. True when `kw` is a
// refresh.
bool refresh_taken(nb::handle self, nb::handle kw);
// sendreq's side: request `id` of an insert or a cancel of order `order_id` was filed.
void note_order_request(nb::handle self, nb::handle order_id, long long id);
// An order return ended order `order_id`: its request records are released in their turn.
void order_requests_ended(nb::handle self, nb::handle order_id);
// The query sender's side, once a refresh is answered: its request record leaves _ReqID.
void release_refresh(nb::handle self, nb::handle id);
// The query sender's side: the outcome of request `nRequestID` for its caller.
void deliver_outcome(nb::handle self, nb::handle nRequestID, nb::handle outcome);
// The caller's side: waits without a time limit, and without the GIL, for the outcome of request
// `nRequestID`. An invalid object when the session shuts down first.
nb::object wait_outcome(nb::handle self, nb::handle nRequestID);

// The request an own combination-action return finally answers: the id of the combination action
// in flight when the return is final (accepted or rejected) and names its instrument, else None.
// The order-return worker acknowledges with this id, so a return can never complete another query.
nb::object comb_action_request(nb::handle self, nb::handle rtn);

// The order sender's side of an order operation that waits for its answer (trader/orders).
// Just before a request goes out: false when its caller has given up waiting (the time-out, a
// disconnect), so the request is withdrawn instead of being sent behind the caller's back.
bool claim_order_send(nb::handle self, nb::handle record);
// After a send: hands the answer to the caller waiting for this very request; false when no
// caller waits for it.
bool deliver_order_answer(nb::handle self, nb::handle record, nb::handle answer);
// Whether a caller waits for this very request: an order operation's wait is entered before its
// request is queued, so one that is not there now never will be.
bool order_awaited(nb::handle self, nb::handle record);
// The same hand-over in steps, for a sender that lets go of the GIL as it answers: made with
// the GIL, given without it (the caller then finds the GIL free), finished with it again, true
// when a caller waited for the request.
class OrderAnswer {
 public:
  OrderAnswer(nb::handle self, nb::handle record, nb::handle answer);
  OrderAnswer(const OrderAnswer&) = delete;
  OrderAnswer& operator=(const OrderAnswer&) = delete;
  ~OrderAnswer();
  void give(bool gil_held = false);
  bool finish();

 private:
  OrderWaits& box_;
  PyObject* key_;
  PyObject* answer_;                       // owned until given
  PyObject* dropped_[2] = {nullptr, nullptr};  // owned: what the box let go of
  bool found_ = false;
};
// An operation's own request, handed back by sendreq instead of being queued while a
// TakenRequest for it lives on this thread, so the operation can send it itself (an order) or
// queue it ahead of the others (a snapshot's query).
class TakenRequest {
 public:
  explicit TakenRequest(nb::handle record);
  ~TakenRequest();
  TakenRequest(const TakenRequest&) = delete;
  TakenRequest& operator=(const TakenRequest&) = delete;
  nb::object item();  // the queued form (method, field, label, record); invalid if none came

 private:
  PyObject* record_;
};
// The queued form of a query (`item`, as TakenRequest hands it back) sent by the query sender
// before every query waiting in the query channel, after the one in flight.
void put_first_query(nb::handle self, nb::handle item);
// sendreq's side: true when `item`, built for `record`, was taken instead of being queued.
bool take_request(nb::handle record, nb::handle item);
// obj.<name>() as getattr(obj, name, None) and a call of what it gives, without making the bound
// method; an invalid object when obj has no such attribute or it is None.
nb::object call_optional_method(nb::handle obj, nb::handle name);
// True when the order sender is idle: its channel is a ThreadChan that holds nothing and the
// sender came back for more since the last put.
bool order_sender_idle(nb::handle self);
// Tells the order sender a request comes soon (its channel's _nudge), when it has one.
void nudge_order_sender(nb::handle self);
// Sends a taken order request on this thread, as the order sender would, and returns its answer
// (the order's record by order_id, the cancel's text, or the send's failure line). An invalid
// object when it must go through the order sender after all: the sender is busy, the rate gate
// says wait, or the session is not logged in.
nb::object send_order_here(nb::handle self, nb::handle item);
// A disconnect or the shutdown: callers waiting for requests that have not gone out give up.
void break_order_waits(nb::handle self);
// The shutdown: every order caller gives up at once (a request still being sent gets a moment
// to be answered), and callers coming later do not wait at all.
void stop_order_waits(nb::handle self);
// The answer an order operation or waiting getter gives once the session has stopped.
extern const char* const kStoppedText;  // "交易会话已停止,命令未执行"

// get_position(InstrumentID, block=False, _ctp=True): the non-waiting recomputation the response
// worker asks for.
nb::object position_now(nb::handle self, nb::handle InstrumentID);

// The plain mapping of a binding record's upper-case fields in name order (None for no record).
nb::object field_map(nb::handle record);

}  // namespace vantrel::trader
