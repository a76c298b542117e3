// _NewQuote: the trader's tick worker. It keeps the quote book _Quote from the shared quote
// channel, derives the last price of two-leg combination quotes, has held positions and the
// account marked to market, pushes quotes, positions and account to the owner, forwards each
// quote to the owner's market-data channels and re-queries the account at most every 10 s.
//
// Per tick the worker looks up only the tick's own entries: combinations are found through an
// index from each leg to the combination quotes in the book, kept by this worker, which is the
// only writer of new book entries.
#include <chrono>
#include <cstdio>
#include <string>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "frame/owner_channels.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/log.h"
#include "py/methods.h"
#include "py/names.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::quotes {

namespace {

using detail::combination_last;
using detail::equal;
using detail::num;
using detail::price_decimals;
using Attrs = detail::SessionAttrs;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_key(nb::handle d, nb::handle key, nb::handle value) {
  int r = py::exact_dict(d) ? PyDict_SetItem(d.ptr(), key.ptr(), value.ptr())
                            : PyObject_SetItem(d.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw nb::python_error();
}

nb::object dict_copy(nb::handle d) {
  PyObject* c = PyDict_Copy(d.ptr());
  if (!c) throw nb::python_error();
  return nb::steal(c);
}

bool is_zero(nb::handle v) {
  PyObject* o = v.ptr();
  if (py::exact_float(o)) return PyFloat_AS_DOUBLE(o) == 0.0;
  static PyObject* zero = PyLong_FromLong(0);
  return equal(v, zero);
}

bool same_level(nb::handle tick, nb::handle old, nb::handle vol_key, nb::handle price_key) {
  nb::object v = item(tick, vol_key);
  if (!equal(v, item(old, vol_key))) return false;
  if (is_zero(v)) return true;
  return equal(item(tick, price_key), item(old, price_key));
}

// The tick repeats the book's last state: volume and the ten levels, stopping at a difference.
bool repeats(nb::handle tick, nb::handle old) {
  if (!equal(item(tick, VTK("Volume")), item(old, VTK("Volume")))) return false;
  const LevelKeys& levels = level_keys();
  for (int i = 0; i < 5; ++i)
    if (!same_level(tick, old, levels.ask_volume[i], levels.ask_price[i])) return false;
  for (int i = 0; i < 5; ++i)
    if (!same_level(tick, old, levels.bid_volume[i], levels.bid_price[i])) return false;
  return true;
}

nb::handle instrument_class(nb::handle property) {
  nb::handle option = detail::option_class(item(property, VTK("OptionsType")));
  if (option.is_valid()) return option;
  nb::object product = item(property, VTK("ProductClass"));
  if (PyUnicode_Check(product.ptr()) && PyUnicode_CompareWithASCIIString(product.ptr(), "3") == 0)
    return VTK("COMB");
  return VTK("FUTURE");
}

// The keys and values of a book entry in its order, as the worker read or wrote them last, with
// whether each key and value is an immutable value a copy may share (rec::plain_value). A tick
// that brings the very objects the entry holds (most of a tick repeats the entry) is then compared
// and judged without a look at those objects.
struct EntryValues {
  static constexpr unsigned char kKeyPlain = 1, kValuePlain = 2;
  std::vector<nb::object> keys, values;
  std::vector<unsigned char> flags;
  // Where the keys of a single instrument's mark stand among them (see detail::TickFacts), -1
  // for a key the entry lacks.
  int price_at[4] = {-1, -1, -1, -1};

  // Takes them from `d` as it is now; what was held before goes to `dropped`.
  void read(PyObject* d, std::vector<nb::object>& dropped) {
    for (nb::object& v : values) dropped.push_back(std::move(v));
    for (nb::object& k : keys) dropped.push_back(std::move(k));
    keys.clear();
    values.clear();
    flags.clear();
    for (int& at : price_at) at = -1;
    const detail::MarkKeys& marks = detail::mark_keys();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      for (int i = 0; i < 4; ++i)
        if (price_at[i] < 0 && rec::same_key(k, marks.keys[i].ptr()))
          price_at[i] = static_cast<int>(keys.size());
      keys.push_back(nb::borrow(k));
      values.push_back(nb::borrow(v));
      flags.push_back(static_cast<unsigned char>((rec::plain_value(k) ? kKeyPlain : 0) |
                                                 (rec::plain_value(v) ? kValuePlain : 0)));
    }
  }
};

// rec::update_known(into, source, ...) with `known` as EntryValues: the same stores, the same
// answer (true when the walk went through and found `source` flat, see rec::flat_dict) and the
// same values let go of into `dropped`. A key or value that is the very object held is judged by
// what was found of that object before. `walked`: the walk went through, so that `known` holds
// what `source` holds, value for value (the same object or one same_plain to it).
bool update_known_entry(PyObject* into, PyObject* source, EntryValues& known,
                        std::vector<nb::object>& dropped, bool& walked) {
  walked = false;
  if (into != source && py::exact_dict(into) && py::exact_dict(source) &&
      static_cast<size_t>(PyDict_GET_SIZE(source)) == known.keys.size()) {
    Py_ssize_t i = 0;
    size_t n = 0;
    PyObject *key, *value;
    bool in_step = true, flat = true;
    while (PyDict_Next(source, &i, &key, &value)) {
      PyObject* held_key = known.keys[n].ptr();
      bool key_plain;
      if (held_key == key) {
        key_plain = known.flags[n] & EntryValues::kKeyPlain;
      } else if (rec::same_key(held_key, key)) {
        key_plain = true;  // a text
      } else {
        in_step = false;
        break;
      }
      PyObject* held = known.values[n].ptr();
      const bool held_plain = known.flags[n] & EntryValues::kValuePlain;
      if (held == value) {
        flat = flat && key_plain && held_plain;
      } else {
        const bool value_plain = rec::plain_value(value);
        flat = flat && key_plain && value_plain;
        if (!rec::same_plain(held, value)) {
          flat = flat && held_plain;
          // `known` still holds the replaced value, so the store frees nothing.
          if (PyDict_SetItem(into, key, value) < 0) throw nb::python_error();
          dropped.push_back(std::move(known.values[n]));
          known.values[n] = nb::borrow(value);
          const unsigned char key_flag = known.flags[n] & EntryValues::kKeyPlain;
          known.flags[n] =
              static_cast<unsigned char>(key_flag | (value_plain ? EntryValues::kValuePlain : 0));
        }
      }
      ++n;
    }
    walked = in_step;
    if (in_step) return flat;
  }
  bool flat = rec::update_changed(into, source);
  known.read(into, dropped);
  return flat;
}

class TickWorker {
 public:
  explicit TickWorker(nb::handle self) : self_(self), empty_(queue_empty()), attrs_(self) {}

  void run() {
    nb::object channel = nb::getattr(self_, VTK("_quote_queue"));
    // Items that come before the login are kept here in their order and handled first once the
    // session is logged in, so an older tick never lands after a newer one.
    std::deque<nb::object> early;
    Native& nat = native(self_);
    const double poll = login_poll(self_);
    while (!truthy(nb::getattr(self_, VTK("_is_login")))) {
      if (nat.stopping.load()) return;
      nb::object it;
      try {
        it = channel.attr(VTK("get"))(nb::arg("timeout") = poll);
      } catch (nb::python_error& e) {
        if (!e.matches(empty_)) throw;
        continue;
      }
      if (is_stop(it)) return;
      early.push_back(std::move(it));
    }
    timer_ = wall_seconds();
    requery_ = seconds_setting(self_, "_account_requery", 10.0);
    turns_.emplace();
    // The quote book follows the front, never the owner's reader: a tick's pushes join their
    // lines, and are put between ticks.
    HeldPushes held(self_);
    while (!early.empty()) {
      nb::object it = std::move(early.front());
      early.pop_front();
      if (!process(it)) return stopped(held);
      let_others_run();
    }
    for (;;) {
      const double retry = held.put(self_);
      nb::object it = retry < 0 ? detail::get(channel) : get_within(channel, retry);
      if (!it.is_valid()) continue;
      if (!process(it)) return stopped(held);
      let_others_run();
    }
  }

 private:
  static nb::handle queue_empty() {
    static PyObject* empty =
        nb::object(nb::module_::import_("queue").attr(VTK("Empty"))).release().ptr();
    return empty;
  }

  // A backlog of ticks does not keep the owner's threads from the GIL (py::Turns).
  void let_others_run() { turns_->let_others_run(); }

  void stopped(HeldPushes& held) { held.put(self_, true); }

  // Handles one item; false when it is the stop sentinel.
  bool process(nb::handle it) {
    if (is_stop(it)) return false;
    // The broker's snapshot, handed on by the response worker, goes where no tick is newer.
    const bool snapshot = take_snapshot_mark(it);
    attrs_.refresh();
    if (!truthy(attrs_.get(Attrs::kIsLogin))) return true;
    nb::object id = item(it, VTK("InstrumentID"));
    nb::object unsub = attrs_.get(Attrs::kUnsubQuote);
    int in_unsub = PySequence_Contains(unsub.ptr(), id.ptr());
    if (in_unsub < 0) throw nb::python_error();
    if (in_unsub) return true;
    nb::object book = attrs_.get(Attrs::kQuote);
    nb::object old = get_or_none(book, id);
    if (!old.is_none() && repeats(it, old)) return true;
    book_seen_.note(book);

    // Complete the tick into a QuoteDict, on the received dict itself.
    nb::object table = attrs_.get(Attrs::kTable);
    nb::object entry = get_or_none(table, id);
    if (entry.is_none()) return skip(id, "不在合约表中");
    bool comb = is_combination(id);
    nb::object leg1, leg2, sized = entry;
    if (comb) {
      if (!combination_legs(id, leg1, leg2)) return skip(id, "不能拆成两腿");
      sized = get_or_none(table, leg1);
      if (sized.is_none()) return skip(id, "的第一腿不在合约表中");
    }
    // What the table entries give every tick of the instrument, read again only when an entry
    // changed since (read in the same order either way).
    auto found = entries_.find(entry.ptr());
    if (found == entries_.end()) {
      if (entries_.size() >= kMaxEntries) entries_.clear();  // mostly entries of tables replaced
      found = entries_.emplace(entry.ptr(), EntryInfo()).first;
    }
    EntryInfo& info = found->second;
    const bool known = info.entry.unchanged(entry) && info.sized.unchanged(sized);
    info.entry.clear();  // until the entries were read through
    if (!known) info.exchange = item(entry, VTK("ExchangeID"));
    nb::object exchange = info.exchange;
    set_key(it, VTK("ExchangeID"), exchange);
    if (!known) info.inst = item(entry, VTK("ExchangeInstID"));
    set_key(it, VTK("ExchangeInstID"), info.inst);
    if (comb) {
      nb::object q1 = get_or_none(book, leg1), q2 = get_or_none(book, leg2);
      if (!q1.is_none() && !q2.is_none())
        set_key(it, VTK("LastPrice"), detail::flt(combination_last(q1, q2)));
    }
    if (!known) info.decs = decimals(item(sized, VTK("PriceTick")));
    set_key(it, VTK("price_decs"), info.decs);
    if (!known) info.cls = nb::borrow(instrument_class(entry));
    set_key(it, VTK("ins_class"), info.cls);
    if (!known) info.vm = num(item(sized, VTK("VolumeMultiple")));
    double vm = info.vm;
    if (!known) {
      // What the mark reads of the entry and of the tick's exchange on every tick: a plain dict's
      // look-up has no side effects, so it is read here once instead.
      info.facts_read = py::exact_dict(entry);
      if (info.facts_read) info.option = detail::is_option(entry);
      info.dce_like = detail::first_volume_exchange(exchange);
    }
    info.sized.note(sized);
    info.entry.note(entry);
    set_key(it, VTK("AveragePrice"), detail::flt(average_price(it, exchange, vm)));
    set_key(it, VTK("TradingDay"), attrs_.get_or_none(Attrs::kTradingDay));
    std::tm local = local_now();
    set_key(it, VTK("ActionDay"), action_day(local));
    if (!truthy(item(it, VTK("UpdateTime")))) {
      char hms[16];
      std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
      set_key(it, VTK("UpdateTime"), nb::str(hms));
    }

    detail::TickFacts facts;
    facts.single = !comb;
    if (info.facts_read) {
      facts.entry = &info.entry;
      facts.option = info.option;
    }
    facts.exchange = exchange;
    facts.table = table;
    facts.table_entry = entry;
    facts.dce_like = info.dce_like;
    detail::Pushes marked;
    bool held = false;
    bool in_book = false;    // the tick's own dict became the book entry
    bool tick_flat = false;  // the tick holds immutable values only, as the update found it
    nb::object deps;         // a list of the combinations the tick prices, when it prices any
    {
      DataLock hold(self_);
      attrs_.refresh();  // other threads ran while the lock was taken
      // The entry read before the lock is the book's still while nothing changed the book.
      nb::object locked_book = attrs_.get(Attrs::kQuote);
      if (!book_seen_.unchanged(locked_book)) {
        book = std::move(locked_book);
        old = get_or_none(book, id);
      }
      book_seen_.clear();
      // Neither written nor pushed: the book holds as new a state (see snapshot_newer).
      if (snapshot && !old.is_none() && !snapshot_newer(it, old)) return true;
      in_book = old.is_none() || old.is(it);
      marked_from_ = nullptr;
      if (old.is_none()) {
        set_key(book, id, it);
        if (comb) index_combination(id, leg1, leg2);
      } else if (PyDict_Check(old.ptr()) && PyDict_Check(it.ptr())) {
        tick_flat = update_entry(old, it);
      } else {
        old.attr(VTK("update"))(it);
      }
      if (!comb) deps = dependents(book, id);
      if (deps.is_valid()) {
        for (nb::handle cid : nb::borrow<nb::list>(deps)) {
          nb::object ce = item(book, cid);
          nb::object c1, c2;
          combination_legs(cid, c1, c2);
          set_key(ce, VTK("LastPrice"),
                  detail::flt(combination_last(item(book, c1), item(book, c2))));
        }
      }
      if (marked_from_ && py::exact_dict(it)) {
        for (int i = 0; i < 4; ++i) {
          const int at = marked_from_->price_at[i];
          facts.prices[i] = at >= 0 ? marked_from_->values[static_cast<size_t>(at)].ptr() : nullptr;
        }
      }
      held = detail::mark_to_market(attrs_, it, id, vm, facts, walk_, marked);
    }
    // The owner's channels may be slow: nothing is put on them while data_lock is held. Every
    // copy is made before the first put, so that the owner, woken by the position push, finds
    // the worker about to wait for its next tick rather than still copying.
    nb::object notify = attrs_.get(Attrs::kNotify);
    const bool to_owner = has_key(notify, VTK("rtn_queue"));
    // Kept from tick to tick for their room; emptied once put.
    std::vector<nb::object>& quote_pushes = quote_pushes_;
    std::vector<std::pair<nb::object, nb::object>>& forwards = forwards_;
    Emptied emptied{quote_pushes, forwards};
    if (to_owner) {
      // Nothing else holds the tick (the book keeps its own entry), so it is as the update saw it.
      quote_pushes.push_back(tick_flat ? detail::push_of(VTK("quote"), dict_copy(it))
                                       : detail::push_copy(VTK("quote"), it));
      if (deps.is_valid()) {
        for (nb::handle cid : nb::borrow<nb::list>(deps)) {
          nb::object ce = get_or_none(book, cid);
          if (!ce.is_none()) quote_pushes.push_back(detail::push_copy(VTK("quote"), ce));
        }
      }
    }
    // The market channels receive the tick's own dict. Once the book holds it (an instrument's
    // first tick), later ticks update it in place, so each channel gets a copy instead; otherwise
    // nothing changes it after this, and the first channel takes it as it is. Every other channel
    // gets a copy of its own, so that no two of the owner's readers share one dict.
    nb::object channels = attrs_.get(Attrs::kChannels);
    for (nb::handle ch : channels) {
      nb::object copy;
      if (forwards.empty() && !in_book)
        copy = nb::borrow(it);
      else
        copy = PyDict_Check(it.ptr()) ? nb::steal(PyDict_Copy(it.ptr())) : detail::snapshot(it);
      if (!copy.is_valid()) throw nb::python_error();
      forwards.emplace_back(nb::borrow(ch), std::move(copy));
    }
    if (to_owner) {
      if (held) {
        nb::object returns = item(notify, VTK("rtn_queue"));
        frame::owner_put_two(self_, {returns, "Notify", VTK("rtn_queue")}, marked.position,
                             marked.account, "rtn_queue", false);
      }
      nb::object quotes = item(notify, VTK("quote_queue"));
      for (const nb::object& push : quote_pushes)
        frame::owner_put(self_, {quotes, "Notify", VTK("quote_queue")}, push, "rtn_queue", false);
    }
    for (const auto& [ch, copy] : forwards)
      frame::owner_put(self_, {ch, "MarketDataqueue"}, copy, "rtn_queue", false);
    double now = wall_seconds();
    if (now - timer_ > requery_) {
      timer_ = now;
      queue_refresh(self_, "ReqQryTradingAccount");
    }
    return true;
  }

  // Writes a later tick into the instrument's book entry; true when the tick was found to hold
  // immutable values only. Most of a tick repeats the entry (limits, settlement prices, the deeper
  // levels): only what differs is stored. What the entry holds is kept from the last tick, so the
  // tick is compared with that without walking the entry, while nothing else changed the entry.
  bool update_entry(nb::handle old, nb::handle it) {
    if (!py::exact_dict(old)) return rec::update_changed(old.ptr(), it.ptr());
    if (book_values_.size() >= kMaxEntries) book_values_.clear();  // mostly entries gone
    BookValues& kept = book_values_[old.ptr()];
    // The values let go of are freed after the note, so that it counts whatever freeing them does.
    dropped_.clear();
    bool flat;
    bool walked = false;
    if (kept.entry.unchanged(old)) {
      kept.entry.clear();  // until written through
      flat = update_known_entry(old.ptr(), it.ptr(), kept.values, dropped_, walked);
    } else {
      kept.entry.clear();
      flat = rec::update_changed(old.ptr(), it.ptr());
      kept.values.read(old.ptr(), dropped_);
    }
    kept.entry.note(old);
    dropped_.clear();
    // A flat tick let go of immutable values only, whose freeing ran no code that could have
    // changed the tick since the walk.
    if (walked && flat) marked_from_ = &kept.values;
    return flat;
  }

  // A tick the session cannot place is logged, once per instrument, and left out.
  bool skip(nb::handle id, const char* why) {
    if (PySet_Contains(skipped_.ptr(), id.ptr()) == 1) return true;
    PySet_Add(skipped_.ptr(), id.ptr());
    log_stamped(self_, "行情合约" + std::string(nb::str(id).c_str()) + why + ",行情已跳过\n");
    return true;
  }

  double average_price(nb::handle tick, nb::handle exchange, double vm) {
    nb::object volume = item(tick, VTK("Volume")), turnover = item(tick, VTK("Turnover"));
    if (!truthy(volume) || !truthy(turnover)) return NAN;
    double avg = num(turnover) / num(volume);
    bool czce = PyUnicode_Check(exchange.ptr()) &&
                PyUnicode_CompareWithASCIIString(exchange.ptr(), "CZCE") == 0;
    return czce ? avg : avg / vm;
  }

  // Kept by the tick size's value; with the fast paths off, worked out on every tick.
  nb::object decimals(nb::handle tick) {
    if (py::exact_float(tick)) {
      double v = PyFloat_AS_DOUBLE(tick.ptr());
      auto hit = decimals_.find(v);
      if (hit == decimals_.end()) hit = decimals_.emplace(v, nb::int_(price_decimals(tick))).first;
      return hit->second;
    }
    return nb::int_(price_decimals(tick));
  }

  // The local time, worked out once per second.
  std::tm local_now() {
    std::time_t t = log::now_seconds();
    if (t != local_at_) {
      localtime_r(&t, &local_);
      local_at_ = t;
    }
    return local_;
  }

  nb::object action_day(const std::tm& local) {
    int key = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (key != day_key_) {
      day_key_ = key;
      action_day_ = nb::str(std::to_string(key).c_str());
    }
    return action_day_;
  }

  // Files a combination quote under both legs, in the order it entered the book.
  void index_combination(nb::handle id, nb::handle leg1, nb::handle leg2) {
    for (nb::handle leg : {leg1, leg2}) {
      PyObject* found = PyDict_GetItemWithError(index_.ptr(), leg.ptr());
      if (!found && PyErr_Occurred()) throw nb::python_error();
      nb::list ids = found ? nb::borrow<nb::list>(found) : nb::list();
      if (!found) index_[leg] = ids;
      Py_ssize_t at = PySequence_Index(ids.ptr(), id.ptr());
      if (at < 0) {
        PyErr_Clear();
      } else if (PySequence_DelItem(ids.ptr(), at) < 0) {
        throw nb::python_error();
      }
      ids.append(id);
    }
  }

  // The combination quotes in the book that the tick of `id` prices: `id` is one leg and the
  // other leg has a book entry. Combinations that left the book are passed over. Null when `id`
  // is the leg of none.
  nb::object dependents(nb::handle book, nb::handle id) {
    PyObject* found = PyDict_GetItemWithError(index_.ptr(), id.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw nb::python_error();
      return nb::object();
    }
    nb::list out;
    for (nb::handle cid : nb::borrow<nb::list>(found)) {
      if (!has_key(book, cid)) continue;
      nb::object l1, l2;
      if (!combination_legs(cid, l1, l2)) continue;
      if ((equal(l1, id) && has_key(book, l2)) || (equal(l2, id) && has_key(book, l1)))
        out.append(cid);
    }
    return out;
  }

  // What a table entry gives the ticks of its instrument (and of a combination, with its first
  // leg's entry as `sized`), while neither entry changed.
  static constexpr size_t kMaxEntries = 4096;
  struct EntryInfo {
    detail::Noted entry, sized;
    nb::object exchange, inst, decs, cls;
    double vm = 0.0;
    bool facts_read = false;                // `option` was read (a plain dict entry)
    bool option = false, dce_like = false;  // see detail::TickFacts
  };

  // Empties the tick's pushes and forwards however the tick ends, keeping their room.
  struct Emptied {
    std::vector<nb::object>& pushes;
    std::vector<std::pair<nb::object, nb::object>>& forwards;
    ~Emptied() {
      forwards.clear();
      pushes.clear();
    }
  };

  // What a book entry held after the worker last wrote it (see update_entry).
  struct BookValues {
    detail::Noted entry;
    EntryValues values;
  };

  nb::handle self_;
  nb::handle empty_;
  Attrs attrs_;
  std::unordered_map<PyObject*, EntryInfo> entries_;       // by entry (held in `entry` once read)
  std::unordered_map<PyObject*, BookValues> book_values_;  // by book entry (held once noted)
  std::vector<nb::object> dropped_;                        // kept for its room
  std::vector<nb::object> quote_pushes_;  // this tick's quote pushes; kept for its room
  std::vector<std::pair<nb::object, nb::object>> forwards_;  // this tick's forwards; the same
  nb::dict index_;  // leg id -> combination ids in the book, in book order
  detail::DetailWalk walk_;
  detail::Noted book_seen_;                   // the quote book as the tick's entry was read from it
  const EntryValues* marked_from_ = nullptr;  // what the last update found the tick to hold
  nb::object skipped_ = nb::steal(PySet_New(nullptr));
  std::map<double, nb::object> decimals_;
  double timer_ = 0.0;
  double requery_ = 10.0;  // seconds between two account queries the ticks ask for
  std::optional<py::Turns> turns_;
  int day_key_ = -1;
  std::time_t local_at_ = -1;
  std::tm local_{};
  nb::object action_day_;
};

}  // namespace

void add_quote_methods(nb::dict ns) {
  def_method(ns, "_NewQuote", [](nb::handle self) { TickWorker(self).run(); });
  def_method(
      ns, "spread_price",
      [](nb::handle, nb::handle quote_leg1, nb::handle quote_leg2) {
        return spread_price(quote_leg1, quote_leg2);
      },
      nb::arg("quote_leg1").none(), nb::arg("quote_leg2").none());
  add_detail_profit(ns);
}

}  // namespace vantrel::trader::quotes
