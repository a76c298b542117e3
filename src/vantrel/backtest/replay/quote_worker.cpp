// _NewQuote of the back-test: books each replayed quote, prices the combinations from their legs,
// marks the held position and the account with the live quote worker's rules, records the daily
// result row and pushes position, account and quotes to the owner.
//
// One quote is handled under data_lock, the lock the fills take too, so a fill never lands in the
// middle of a marking; the owner's copies are made under it and put on the channels after it.
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backtest/operations/fresh_lots.h"
#include "backtest/replay/replay.h"
#include "frame/frame.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/log.h"
#include "py/methods.h"
#include "py/records.h"
#include "trader/books.h"
#include "trader/dict_changes.h"
#include "trader/quotes/quotes.h"

namespace vantrel::backtest::replay {

namespace {

using trader::DataLock;
using trader::get_or_none;
using trader::has_key;
using trader::item;
using trader::truthy;
using trader::quotes::combination_legs;
using trader::quotes::is_combination;
namespace qd = trader::quotes::detail;

void set_key(nb::handle d, nb::handle key, nb::handle value) {
  int r = py::exact_dict(d) ? PyDict_SetItem(d.ptr(), key.ptr(), value.ptr())
                            : PyObject_SetItem(d.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw nb::python_error();
}

double field(nb::handle record, nb::handle key) { return qd::num(item(record, key)); }

// The 23 keys a repeat is judged on, in the order they are compared.
const std::vector<nb::object>& repeat_keys() {
  static const std::vector<nb::object>* keys = [] {
    auto* v = new std::vector<nb::object>();  // lives as long as the process
    for (const char* k : {"datetime", "LastPrice", "Volume"})
      v->push_back(nb::steal(PyUnicode_InternFromString(k)));
    for (int i = 1; i <= 5; ++i)
      for (const char* side : {"AskPrice", "BidPrice", "AskVolume", "BidVolume"})
        v->push_back(nb::steal(PyUnicode_InternFromString((side + std::to_string(i)).c_str())));
    return v;
  }();
  return *keys;
}

bool repeats(nb::handle quote, nb::handle old) {
  for (const nb::object& k : repeat_keys())
    if (!qd::equal(item(quote, k), item(old, k))) return false;
  return true;
}

nb::object local_hms() {
  std::time_t t = log::now_seconds();
  std::tm local{};
  localtime_r(&t, &local);
  char hms[16];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return nb::str(hms);
}

// The pair of legs of a combination id, or the host's unpacking error.
void legs_of(nb::handle id, nb::object& leg1, nb::object& leg2) {
  if (!combination_legs(id, leg1, leg2)) {
    PyErr_Format(PyExc_ValueError, "combination id %R does not split into two legs", id.ptr());
    throw nb::python_error();
  }
}

// The change count of a record's own entries as of a push, and of the copy pushed: while neither
// changed, they still hold the same, which is all same_as_copy compares. The record is held; the
// copy is not (the member that holds it keeps it alive and it is noted again whenever that member
// takes another copy), so that the copy can be given again while nothing else holds it.
class Seen {
 public:
  void note(nb::handle record, nb::handle copy) {
    record_.note_entries(record);
    copy_ = copy.ptr();
    copy_at_ = trader::count_entry_changes(copy_) ? trader::changes_at(copy_) : nullptr;
    copy_seen_ = copy_at_ ? *copy_at_ : 0;
  }
  bool unchanged(nb::handle record, nb::handle copy) const {
    return record_.unchanged(record) && copy_at_ && copy.ptr() == copy_ && *copy_at_ == copy_seen_;
  }

 private:
  trader::Watched record_;
  PyObject* copy_ = nullptr;
  const unsigned long long* copy_at_ = nullptr;
  unsigned long long copy_seen_ = 0;
};

struct Marked {
  nb::object position, account, draw;  // owner copies, and the DrawPoint of a new day row
};

class QuoteWorker {
 public:
  explicit QuoteWorker(nb::handle self) : self_(self) {}

 private:
  struct Facts;

 public:
  // False on the stop sentinel.
  bool handle(nb::handle it) {
    if (trader::is_stop(it)) return false;
    if (has_key(it, VTK("backtestfinished"))) {
      forward_finished();
      return true;
    }
    try {
      handle_quote(it);
    } catch (nb::python_error& e) {
      name_row(e, it);
      throw;
    }
    return true;
  }

 private:
  void forward_finished() {
    nb::dict done;
    done[VTK("backtestfinished")] = VTK("backtestfinished");
    done[VTK("return")] = true;
    push_owner(self_, done);
    ReplayState& st = replay_state(self_);
    {
      std::lock_guard<std::mutex> lk(st.mu);
      st.finished_forwarded = true;
    }
    st.cv.notify_all();
  }

  // The report of a row that fails says which row it was: the error alone names no instrument.
  static void name_row(nb::python_error& e, nb::handle it) {
    if (e.matches(PyExc_KeyboardInterrupt) || !nb::hasattr(e.value(), "add_note")) return;
    try {
      nb::str note("回测行情处理失败: 合约 {}, 时间 {}");
      e.value().attr("add_note")(note.attr("format")(get_or_none(it, VTK("InstrumentID")),
                                                     get_or_none(it, VTK("datetime"))));
    } catch (nb::python_error& unnamed) {
      unnamed.discard_as_unraisable(__func__);  // the row's own error still ends the run
    }
  }

 public:
  // A run's close within an instant: the quote a cut left booked and not marked, marked; then the
  // instant's rows the strategy was not handed, booked and marked. Nothing goes to the owner.
  void close_instant(const std::vector<nb::object>& rest) {
    quiet_ = true;
    struct Loud {
      bool& quiet;
      ~Loud() { quiet = false; }
    } loud{quiet_};
    // A row that fails here fails as it did in the run, whose failure was told: the close goes on
    // from where the account stands.
    if (booking_.is_valid()) {
      nb::object pending = std::exchange(booking_, nb::object());
      try {
        handle_quote(pending, true);
      } catch (nb::python_error&) {
      }
    }
    for (const nb::object& it : rest) {
      try {
        handle_quote(it, false);
      } catch (nb::python_error&) {
      }
    }
  }

 private:
  // `again`: the quote is booked already (its booking was cut before its marking).
  void handle_quote(nb::handle it, bool again = false) {
    nb::object day = item(it, VTK("TradingDay"));
    nb::setattr(self_, VTK("TradingDay"), day);
    nb::object id = item(it, VTK("InstrumentID"));
    int unsub = PySequence_Contains(nb::getattr(self_, VTK("_UnsubQuote")).ptr(), id.ptr());
    if (unsub < 0) throw nb::python_error();
    if (unsub) return;

    Marked marked;
    std::vector<nb::object> dependents;
    {
      DataLock hold(self_);
      nb::object book = nb::getattr(self_, VTK("_Quote"));
      nb::object old = get_or_none(book, id);
      if (!again && !old.is_none() && repeats(it, old)) return;
      // Until its marking is in the account: a run cut between the two closes by marking it.
      booking_ = nb::borrow(it);
      book_quote(it, id, book, old, dependents, marked);
      booking_ = nb::object();
    }
    if (quiet_) return;
    if (marked.position.is_valid()) {
      push_owner(self_, marked.position);
      push_owner(self_, marked.account);
    }
    if (marked.draw.is_valid())
      nb::getattr(self_, VTK("backtest")).attr("push_draw_data")(**marked.draw);
    push_quote(it, only_ours(it));
    for (nb::object& c : dependents) push_quote(c, false);
  }

  void book_quote(nb::handle it, nb::handle id, nb::handle book, nb::handle old,
                  std::vector<nb::object>& dependents, Marked& marked) {
    nb::object table = nb::getattr(self_, VTK("_ProductPropertyDict"));
    bool comb = is_combination(id);
    nb::object leg1, leg2, sized;
    if (comb) {
      legs_of(id, leg1, leg2);
      sized = item(table, leg1);
    } else {
      sized = item(table, id);
    }
    nb::object multiple = item(sized, VTK("VolumeMultiple"));
    nb::object tick = item(sized, VTK("PriceTick"));
    bool legs_booked = comb && has_key(book, leg1) && has_key(book, leg2);
    if (legs_booked)
      set_key(it, VTK("LastPrice"),
              qd::flt(qd::combination_last(item(book, leg1), item(book, leg2))));
    Facts& f = facts(id, tick, item(item(table, id), VTK("OptionsType")));
    set_key(it, VTK("price_decs"), f.decimals);
    bool option = f.option;
    set_key(it, VTK("ins_class"), f.ins_class);
    nb::object volume = item(it, VTK("Volume")), turnover = item(it, VTK("Turnover"));
    // A size without a value (empty, or the no-value mark the quote keeps) gives no average.
    double average = (truthy(volume) && truthy(turnover) && !qd::no_value(volume) &&
                      !qd::no_value(turnover))
                         ? qd::num(turnover) / qd::num(volume) / qd::num(multiple)
                         : NAN;
    set_key(it, VTK("AveragePrice"), qd::flt(average));
    nb::object update_time = item(it, VTK("UpdateTime"));
    if (update_time.is_none() || !truthy(update_time)) set_key(it, VTK("UpdateTime"), local_hms());

    if (old.is_none()) {
      set_key(book, id, it);
    } else if (PyDict_Check(old.ptr()) && PyDict_Check(it.ptr())) {
      // Most of a row repeats the entry: only what differs is stored.
      rec::update_changed(old.ptr(), it.ptr());
    } else {
      old.attr("update")(it);
    }
    dependents = dependent_combinations(book, id);
    if (!comb)
      for (nb::object& c : dependents) {
        nb::object c1, c2;
        legs_of(c, c1, c2);
        set_key(item(book, c), VTK("LastPrice"),
                qd::flt(qd::combination_last(item(book, c1), item(book, c2))));
      }
    for (nb::object& c : dependents) c = item(book, c);

    nb::object positions = nb::getattr(self_, VTK("_Position"));
    if (!has_key(positions, id) || !has_key(table, id)) {
      note_marked(self_, it);  // nothing of the account hangs on it
      return;
    }
    mark(it, id, positions, book, comb, legs_booked, leg1, leg2, qd::num(multiple), option, f,
         marked);
  }

  // Ids of the combination quotes in the book that have `id` as one leg while the other leg is
  // in the book too, in book order.
  std::vector<nb::object> dependent_combinations(nb::handle book, nb::handle id) {
    std::vector<nb::object> out;
    if (!PyUnicode_Check(id.ptr())) return out;
    // A dict of text keys is walked in place: nothing below runs Python code, so nothing can
    // change it meanwhile. Any other book is walked over a copy of its keys.
    if (py::exact_dict(book)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(book.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return dependents_of_copy(book, id);
        if (is_combination(k)) out.push_back(nb::borrow(k));
      }
      std::vector<nb::object> kept;
      for (nb::object& c : out)
        if (depends(book, id, c)) kept.push_back(std::move(c));
      return kept;
    }
    return dependents_of_copy(book, id);
  }

  bool depends(nb::handle book, nb::handle id, nb::handle c) {
    int inside = PySequence_Contains(c.ptr(), id.ptr());
    if (inside < 0) throw nb::python_error();
    if (!inside) return false;
    nb::object c1, c2;
    legs_of(c, c1, c2);
    return (qd::equal(id, c1) && has_key(book, c2)) || (qd::equal(id, c2) && has_key(book, c1));
  }

  std::vector<nb::object> dependents_of_copy(nb::handle book, nb::handle id) {
    std::vector<nb::object> out;
    nb::object keys =
        nb::steal(PyDict_Check(book.ptr()) ? PyDict_Keys(book.ptr()) : PySequence_List(book.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    for (nb::handle c : keys)
      if (is_combination(c) && depends(book, id, c)) out.push_back(nb::borrow(c));
    return out;
  }

  void mark(nb::handle it, nb::handle id, nb::handle positions, nb::handle book, bool comb,
            bool legs_booked, nb::handle leg1, nb::handle leg2, double vm, bool option, Facts& f,
            Marked& marked) {
    nb::object& position_copy = f.position_copy;
    nb::object position = item(positions, id);
    nb::object acc = nb::getattr(self_, VTK("_AccountDict"));
    nb::object day = item(it, VTK("TradingDay"));
    bool new_day = !row_day_.is_valid() || later_day(day, row_day_);
    const bool as_before = !new_day && marked_as_before(position, positions, acc, position_copy, f);
    if (!as_before)
      mark_anew(it, id, position, positions, book, comb, legs_booked, leg1, leg2, vm, option,
                new_day, acc);
    // The account holds this quote's marking from here: a run cut later closes at it.
    note_marked(self_, it);
    // Copies just found the same are given again without comparing them twice.
    auto again = [as_before](nb::handle data, nb::object& last) {
      return as_before && py::sole_reference(last.ptr()) ? last : rec::snapshot_again(data, last);
    };

    // The pushes are made here, so only the book's records in them need copies. Between fills
    // the owner is mostly pushed the same position and account again, and has let go of the
    // copies it was given: those are given again.
    nb::dict one;
    one[id] = again(position, position_copy);
    nb::dict pos_push;
    pos_push[VTK("pos")] = one;
    pos_push[VTK("return")] = true;
    nb::dict acc_push;
    acc_push[VTK("account")] = again(acc, account_copy_);
    acc_push[VTK("return")] = true;
    // Each record and its copy are the same now: until either is written, they stay so.
    f.position_seen.note(position, position_copy);
    account_seen_.note(acc, account_copy_);
    marked.position = std::move(pos_push);
    marked.account = std::move(acc_push);

    if (new_day) {
      // The day's row is its snapshot right after its first mark; the run's end figures come
      // from the closing row the clock adds after the last quote.
      row_day_ = day;
      nb::object row = result_row(it, acc);
      nb::getattr(self_, VTK("_result_data")).attr("append")(row);
      if (truthy(nb::getattr(nb::getattr(self_, VTK("backtest")), VTK("draw_line"))))
        marked.draw = draw_point(row);
    }
  }

  // A day row starts only when the trading day moves on: a row that carries an earlier day than
  // the one reached (a stray row, warned by the driver) neither adds a day row nor rebases the
  // margins, however often it comes. Days are YYYYMMDD text, in order as text; values that do not
  // compare start a day row whenever they differ.
  static bool later_day(nb::handle day, nb::handle reached) {
    int later = PyObject_RichCompareBool(day.ptr(), reached.ptr(), Py_GT);
    if (later >= 0) return later == 1;
    PyErr_Clear();
    return !qd::equal(day, reached);
  }

  // True when marking `position` again would write what it and the account already hold: every
  // position is flat (a flat side is marked unpriced whatever the price, and the roll-up sums
  // nothing), and neither this one nor the account has been written since they were marked and
  // copied for the last push, but for the same values. Most rows of a run between its fills.
  bool marked_as_before(nb::handle position, nb::handle positions, nb::handle acc,
                        const nb::object& position_copy, const Facts& f) {
    if (!py::exact_dict(positions)) return false;
    Py_ssize_t at = 0;
    PyObject *k, *p;
    while (PyDict_Next(positions.ptr(), &at, &k, &p))
      if (truthy(item(p, VTK("pos_long"))) || truthy(item(p, VTK("pos_short")))) return false;
    // Neither a record nor its copy written since they were found the same (the owner may have
    // written into the copy it was given): the same without comparing them key by key.
    return (f.position_seen.unchanged(position, position_copy) ||
            rec::same_as_copy(position, position_copy)) &&
           (account_seen_.unchanged(acc, account_copy_) || rec::same_as_copy(acc, account_copy_));
  }

  void mark_anew(nb::handle it, nb::handle id, nb::handle position, nb::handle positions,
                 nb::handle book, bool comb, bool legs_booked, nb::handle leg1, nb::handle leg2,
                 double vm, bool option, bool new_day, nb::handle acc) {
    // A side whose price is no number keeps what it held (mark_position leaves it), its contracts
    // filled since the last mark included.
    auto marked = [&](double B, double A) {
      qd::mark_position(position, B, A, vm, true);
      operations::fresh_lots_marked(self_, id, !std::isnan(B), !std::isnan(A));
    };
    if (!comb) {
      double p = qd::mark_price(it);
      marked(p, p);
    } else if (legs_booked) {
      nb::dict sp = trader::quotes::spread_price(item(book, leg1), item(book, leg2), false);
      marked(qd::num(sp[VTK("BidPrice1")]), qd::num(sp[VTK("AskPrice1")]));
    }
    // An option's margin is its premium or seller margin as booked: it has no margin ratio to
    // re-base on.
    if (new_day && !option) rebase_margins(position, vm, acc);

    double position_profit = 0.0, float_profit = 0.0;
    nb::object all = nb::steal(PyDict_Check(positions.ptr())
                                   ? PyDict_Values(positions.ptr())
                                   : PySequence_List(positions.attr("values")().ptr()));
    if (!all.is_valid()) throw nb::python_error();
    for (nb::handle p : all) {
      bool has_long = truthy(item(p, VTK("pos_long"))),
           has_short = truthy(item(p, VTK("pos_short")));
      position_profit += (has_long ? field(p, VTK("position_profit_long")) : 0.0) +
                         (has_short ? field(p, VTK("position_profit_short")) : 0.0);
      float_profit += (has_long ? field(p, VTK("float_profit_long")) : 0.0) +
                      (has_short ? field(p, VTK("float_profit_short")) : 0.0);
    }
    qd::roll_up_account(acc, VTK("PreBalance"), position_profit, float_profit);
  }

  void rebase_margins(nb::handle position, double vm, nb::handle acc) {
    double m_long = 0.0, m_short = 0.0;
    nb::object pos_long = item(position, VTK("pos_long"));
    if (truthy(pos_long)) {
      m_long = field(position, VTK("margin_rate_long")) * qd::num(pos_long) *
               field(position, VTK("open_price_long")) * vm;
      set_key(position, VTK("margin_long"), qd::flt(m_long));
    }
    nb::object pos_short = item(position, VTK("pos_short"));
    if (truthy(pos_short)) {
      m_short = field(position, VTK("margin_rate_short")) * qd::num(pos_short) *
                field(position, VTK("open_price_short")) * vm;
      set_key(position, VTK("margin_short"), qd::flt(m_short));
    }
    set_key(position, VTK("margin"), qd::flt(m_long + m_short));
    set_key(acc, VTK("CurrMargin"), nb::getattr(self_, "get_pos_margin")());
  }

  // A quote that nothing else refers to (a replayed row once the book has taken its values) is
  // pushed as it is; anything the book or a caller still holds is pushed as a copy.
  void push_quote(nb::handle quote, bool owned) {
    nb::dict push;
    push[VTK("quote")] = owned ? nb::borrow(quote) : rec::snapshot(quote);
    push[VTK("return")] = true;
    push_owner(self_, push);
  }

  // True when `it` is a dict of plain values held by the caller's one reference alone. Exactly a
  // dict, as the push must be (a meaning; sole_reference answers false with the fast paths off).
  static bool only_ours(nb::handle it) {
    if (!PyDict_CheckExact(it.ptr()) || !py::sole_reference(it.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(it.ptr(), &pos, &k, &v))
      if (!rec::plain_value(v)) return false;
    return true;
  }

  // What a quote is completed with that depends on its instrument's table entries alone. Kept
  // per instrument while the tick and option type are the same objects as when it was made, so a
  // changed table is read again.
  struct Facts {
    nb::object tick, options_type;  // the values it was made from
    nb::object decimals, ins_class;
    bool option = false;
    nb::object position_copy;  // the copy of the instrument's position pushed last
    Seen position_seen;        // the position and that copy as of the push
  };
  Facts& facts(nb::handle id, nb::handle tick, nb::handle options_type) {
    Facts& f = facts_[key_of(id)];
    if (!f.tick.is(tick) || !f.options_type.is(options_type)) {
      f.tick = nb::borrow(tick);
      f.options_type = nb::borrow(options_type);
      f.decimals = nb::int_(qd::price_decimals(tick));
      nb::handle option = qd::option_class(options_type);
      f.option = option.is_valid();
      f.ins_class = nb::borrow(f.option ? option : VTK("FUTURE"));
    }
    return f;
  }
  static std::string key_of(nb::handle id) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(id.ptr()) ? PyUnicode_AsUTF8AndSize(id.ptr(), &n) : nullptr;
    if (!s) {
      PyErr_Clear();
      return std::string(nb::repr(id).c_str());
    }
    return std::string(s, static_cast<std::size_t>(n));
  }

  std::unordered_map<std::string, Facts> facts_;
  nb::handle self_;
  nb::object row_day_;       // TradingDay of the last day row; none before the first
  nb::object account_copy_;  // the copy of the account pushed last
  Seen account_seen_;        // the account and that copy as of the push
  nb::object booking_;       // the quote being booked until its marking is in the account
  bool quiet_ = false;       // rows booked at a run's close: nothing is pushed
};

// The session's one worker memory, made by whichever thread handles a row first.
QuoteWorker& worker_of(nb::handle self, ReplayState& st) {
  if (!st.worker) st.worker = std::make_shared<QuoteWorker>(self);
  return *static_cast<QuoteWorker*>(st.worker.get());
}

// Holds the session's handling turn; waits for it without the GIL, as the thread holding it may
// need the GIL to finish.
class HandlingTurn {
 public:
  explicit HandlingTurn(std::mutex& m) : m_(m) {
    if (!m_.try_lock()) py::without_gil([&] { m_.lock(); });
  }
  ~HandlingTurn() { m_.unlock(); }
  HandlingTurn(const HandlingTurn&) = delete;
  HandlingTurn& operator=(const HandlingTurn&) = delete;

 private:
  std::mutex& m_;
};

void count_handled(ReplayState& st) {
  {
    std::lock_guard<std::mutex> lk(st.mu);
    ++st.rows_handled;
  }
  st.cv.notify_all();
}

void run_worker(nb::handle self) {
  nb::object channel = nb::getattr(self, VTK("_quote_queue"));
  // Until the session is ready the quotes stay on the channel, so the replay's lockstep holds
  // from the first row on; the constructor makes it ready a moment after starting this worker.
  trader::Native& nat = trader::native(self);
  while (!truthy(nb::getattr(self, VTK("_is_login")))) {
    if (nat.stopping.load()) return;
    py::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  ReplayState& st = replay_state(self);
  for (;;) {
    nb::object it = channel.attr("get")();
    bool row = !trader::is_stop(it) && !has_key(it, VTK("backtestfinished"));
    {
      HandlingTurn turn(st.handling);
      if (!worker_of(self, st).handle(it)) return;
    }
    // The replay releases its next row only once this one is handled, pushes included.
    if (row) count_handled(st);
  }
}

}  // namespace

void close_instant(nb::handle self, const std::vector<nb::object>& rest) {
  ReplayState& st = replay_state(self);
  HandlingTurn turn(st.handling);
  worker_of(self, st).close_instant(rest);
}

void handle_row_here(nb::handle self, nb::object quote) {
  ReplayState& st = replay_state(self);
  {
    HandlingTurn turn(st.handling);
    nb::object it = std::move(quote);
    worker_of(self, st).handle(it);
  }
  count_handled(st);
}

ReplayState& replay_state(nb::handle self) {
  nb::object cap = nb::getattr(self, VTK("_replay_native"), nb::none());
  if (cap.is_none()) {
    // Made under the GIL by whichever of the two workers asks first.
    cap = nb::steal(PyCapsule_New(new ReplayState(), nullptr, [](PyObject* c) {
      delete static_cast<ReplayState*>(PyCapsule_GetPointer(c, nullptr));
    }));
    if (!cap.is_valid()) throw nb::python_error();
    nb::setattr(self, VTK("_replay_native"), cap);
  }
  void* p = PyCapsule_GetPointer(cap.ptr(), nullptr);
  if (!p) throw nb::python_error();
  return *static_cast<ReplayState*>(p);
}

void add_quote_worker(nb::dict ns) {
  def_method(
      ns, "_NewQuote", [](nb::handle self) { run_worker(self); },
      "TraderBackTestApi._NewQuote(self)\n\n"
      "行情更新,计算持仓、账户,所有合约均无行情更新则收盘,收盘时再查一次持仓");
}

}  // namespace vantrel::backtest::replay
