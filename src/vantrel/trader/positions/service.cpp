// The position and account service: get_position with its cache _Position, get_position_ctp and
// get_account.
//
// A cached record is handed out as long as the lots it was computed from are unchanged: each entry
// keeps a stamp of those lots, and a query that finds the books changed since recomputes the
// entry in place instead of answering with volumes that no longer exist.
//
// The stamp of an id reads only that id's own records: an index from each instrument to its
// records in the three position books is kept as the books gain, replace or lose records (the
// interpreter tells of such changes to a watched dict; where it cannot, before 3.12, the index is
// built on every stamp, which is the walk it saves). The position details themselves are watched
// too, so what they add to an instrument's stamp is read again only after one of its lots
// changed: order entry checks the stamp on every order, however many lots the instrument holds.
#include <unordered_map>
#include <vector>

#include "py/interp.h"
#include "py/log.h"
#include "trader/book_watch.h"
#include "trader/dict_changes.h"
#include "trader/fees/fees.h"
#include "trader/positions/book_index.h"
#include "trader/positions/cached_position.h"
#include "trader/positions/internal.h"
#include "trader/session_attrs.h"

namespace vantrel::trader::positions {

bool computable(nb::handle self, nb::handle id) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (!quotes::is_combination(id)) return has_key(table, id);
  nb::object l1, l2;
  if (!quotes::combination_legs(id, l1, l2)) return false;
  return has_key(table, l1) && has_key(table, l2);
}

// The answer for an id that names no instrument: an empty record, never a lookup error that
// would end the worker asking.
nb::object nothing(nb::handle self, nb::handle id) {
  log_stamped(self, "查询持仓失败,合约表中没有该合约:" + log::brief(text_of(id)) + "\n");
  return nb::dict();
}

namespace {

std::string key_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<size_t>(n));
  }
  return text_of(nb::repr(v));  // a non-text id never equals a text one
}

// The records of one book by the instrument they name, in book order, kept as the book gains,
// replaces or loses records; anything else (or a record it cannot file) has it filed again.
//
// The records of the detail book are watched one by one as well (`watch_records`): a field set
// or removed counts as a change of the instrument the record is filed under, so a stamp read from
// an instrument's records is read again only after they changed. A change of the field the record
// is filed by files the book again.
struct BookFiles : BookListener {
  nb::object book;
  bool watched = false, stale = true;
  nb::handle field;
  ById by_id;

  struct RecordMark final : BookListener {
    BookFiles* owner = nullptr;
    unsigned long long* changes = nullptr;  // of the instrument the record is filed under
    void added(PyObject* key, PyObject*) override { touched(key, nullptr, nullptr); }
    void replaced(PyObject* key, PyObject* old_value, PyObject* new_value) override {
      touched(key, old_value, new_value);
    }
    void removed(PyObject* key, PyObject*) override { touched(key, nullptr, nullptr); }
    void reset() override { owner->stale = true; }
    // Only a change of the filing field reads the value it replaces.
    bool reads_old(PyObject* key) const override { return is_field(key); }
    bool is_field(PyObject* key) const {
      PyObject* field = owner->field.ptr();
      if (key == field) return true;
      if (!PyUnicode_Check(key)) return false;
      // Two distinct interned texts differ (record keys mostly are interned).
      if (PyUnicode_CHECK_INTERNED(key) && PyUnicode_CHECK_INTERNED(field)) return false;
      const bool same = PyUnicode_Compare(key, field) == 0;
      if (PyErr_Occurred()) PyErr_Clear();
      return same;
    }
    void touched(PyObject* key, PyObject* old_value, PyObject* new_value) {
      ++*changes;
      if (!is_field(key)) return;
      // The filing field itself: written again with the same text, the record stays where it is.
      // Exact texts: a subclass's comparison may say anything (a watcher's event, so never with
      // the fast paths off).
      bool same = old_value && new_value && PyUnicode_CheckExact(old_value) &&
                  PyUnicode_CheckExact(new_value) && PyUnicode_Compare(old_value, new_value) == 0;
      if (PyErr_Occurred()) PyErr_Clear();
      if (!same) owner->stale = true;
    }
  };
  struct Marked {
    std::shared_ptr<RecordMark> mark;
    int uses = 0;  // keys the record stands under
  };
  bool watch_records = false;
  bool all_watched = false;        // every record filed since the last filing is watched
  unsigned long long filings = 0;  // filings so far: counts below are since the last one
  std::unordered_map<std::string, unsigned long long> changes;  // by instrument
  std::unordered_map<PyObject*, Marked> marks;                  // by record
  // Each id's details stamp read from its records (stamp_in), with the filing and the count of its
  // instrument's changes it was read at.
  struct KeptStamp {
    unsigned long long filing = 0, changes = 0, value = 0;
  };
  std::unordered_map<std::string, KeptStamp> kept_stamps;

  unsigned long long& changes_of(const std::string& id) { return changes[id]; }

  void mark(PyObject* record, const std::string& id) {
    if (!watch_records) return;
    Marked& m = marks[record];
    if (!m.mark) {
      m.mark = std::make_shared<RecordMark>();
      m.mark->owner = this;
      m.mark->changes = &changes_of(id);
      if (!PyDict_Check(record) || !watch_book(nb::handle(record), m.mark)) all_watched = false;
    }
    ++m.uses;
  }
  void unmark(PyObject* record) {
    auto it = marks.find(record);
    if (it != marks.end() && --it->second.uses == 0) marks.erase(it);
  }

  // The id text of a record, read without raising (this runs inside a change to the book).
  bool id_of(PyObject* rec, std::string& out) {
    if (!rec || !PyDict_Check(rec)) return false;
    PyObject* v = PyDict_GetItem(rec, field.ptr());
    if (v && !PyUnicode_Check(v)) return false;  // filed by its repr at the next filing
    if (!v) {
      out = "None";  // as get_or_none gives it
      return true;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) {
      PyErr_Clear();
      return false;
    }
    out.assign(s, static_cast<size_t>(n));
    return true;
  }
  void added(PyObject* key, PyObject* value) override {
    std::string id;
    if (stale) return;
    if (!id_of(value, id)) {
      stale = true;
      return;
    }
    by_id[id].push_back({nb::borrow(key), nb::borrow(value)});
    ++changes_of(id);
    mark(value, id);
  }
  void replaced(PyObject*, PyObject* old_value, PyObject* new_value) override {
    std::string was, now;
    if (stale) return;
    if (!id_of(old_value, was) || !id_of(new_value, now) || was != now) {
      stale = true;
      return;
    }
    for (FiledRecord& r : by_id[was])
      if (r.second.ptr() == old_value) {
        r.second = nb::borrow(new_value);
        ++changes_of(was);
        unmark(old_value);
        mark(new_value, now);
        return;
      }
    stale = true;
  }
  void removed(PyObject*, PyObject* old_value) override {
    std::string was;
    if (stale) return;
    auto it = id_of(old_value, was) ? by_id.find(was) : by_id.end();
    if (it != by_id.end())
      for (auto r = it->second.begin(); r != it->second.end(); ++r)
        if (r->second.ptr() == old_value) {
          it->second.erase(r);
          if (it->second.empty()) by_id.erase(it);
          ++changes_of(was);
          unmark(old_value);
          return;
        }
    stale = true;
  }
  void reset() override { stale = true; }

  void file_all() {
    by_id.clear();
    marks.clear();
    changes.clear();
    kept_stamps.clear();
    ++filings;
    all_watched = true;
    for (nb::handle kv : nb::list(book.attr(VTK("items"))())) {
      nb::object k = kv[0], r = kv[1];
      std::string id = key_text(get_or_none(r, field));
      by_id[id].push_back({k, r});
      mark(r.ptr(), id);
    }
    stale = !watched;  // unwatched, it is filed again on every read
  }
};

// What order entry last found of a cached position it handed out as current, and what that
// verdict was read from: while none of it has changed, the verdict and the frozen volumes written
// into the record stand, and the stamp is not worked out again (see kept_current).
struct KeptVerdict {
  bool valid = false;
  nb::object id, record;
  Watched cache, fields;  // the cache's entries and the record's own fields
  nb::object trading_day, details;
  bool no_details = false;
  std::shared_ptr<void> files;  // the detail book's index the stamp was read from
  unsigned long long filings = 0, changes = 0;
  const unsigned long long* changes_at = nullptr;  // the instrument's count, while `filings` holds
  unsigned long long stamp_writes = 0;
  unsigned long long closes = 0;  // the frozen book's close changes (fees::frozen_pos_mark)
  bool has_volumes = false;       // the record had frozen fields, and these were written
  booking::FrozenVolumes volumes;
  // The record's margin ratios as they stood when its fields were last noted (all four present).
  bool has_rates = false;
  PositionRates rates;
};

nb::handle rate_key(int k) {
  static const nb::handle keys[4] = {VTK("margin_rate_long"), VTK("margin_rate_short"),
                                     VTK("margin_volume_long"), VTK("margin_volume_short")};
  return keys[k];
}

// The margin ratios of the plain dict `record` as they stand; false when one is missing.
bool read_rates(nb::handle record, PositionRates& out) {
  for (int k = 0; k < 4; ++k) {
    PyObject* v = PyDict_GetItemWithError(record.ptr(), rate_key(k).ptr());  // borrowed
    if (!v) {
      if (PyErr_Occurred()) throw nb::python_error();
      return false;
    }
    out.fields[k] = nb::borrow(v);
  }
  return true;
}

// The three position books filed by instrument.
struct BookIndex {
  std::shared_ptr<void> files[3];
  unsigned long long stamp_writes = 0;  // changes of position_stamps
  KeptVerdict kept;
};

BookIndex& book_index(nb::handle self) {
  std::shared_ptr<void>& held = native(self).position_index;
  if (!held) held = std::make_shared<BookIndex>();
  return *static_cast<BookIndex*>(held.get());
}

nb::handle book_name(int k) {
  switch (k) {
    case 0:
      return VTK("_PositionDetailDict");
    case 1:
      return VTK("_PositionCombineDetailDict");
    default:
      return VTK("_PositionDict");
  }
}

// The index of book `k` in step with the book, `book` when the caller has it at hand already
// (data_lock held).
BookFiles& files(nb::handle self, int k, nb::handle at_hand = nb::handle()) {
  BookIndex& ix = book_index(self);
  nb::object book = at_hand.is_valid() ? nb::borrow(at_hand) : nb::getattr(self, book_name(k));
  bool fresh = false;
  auto& f = book_listener<BookFiles>(ix.files[k], book, fresh);
  if (fresh) {
    f.field = k == 1 ? VTK("CombInstrumentID") : VTK("InstrumentID");
    f.watch_records = k == 0;
  }
  if (f.stale) f.file_all();
  return f;
}
const ById& filed(nb::handle self, int k) { return files(self, k).by_id; }

const std::vector<FiledRecord>& records_of(const ById& by, const std::string& id) {
  static const std::vector<FiledRecord> none;
  auto it = by.find(id);
  return it == by.end() ? none : it->second;
}

// FNV-1a over the hashes of the values a position is computed from.
struct Stamp {
  unsigned long long h = 1469598103934665603ULL;
  void add(unsigned long long x) {
    for (int i = 0; i < 8; ++i) {
      h ^= (x >> (8 * i)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
  void add(nb::handle o) {
    Py_hash_t x = PyObject_Hash(o.ptr());
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();  // an unhashable value only weakens the stamp
    add(static_cast<unsigned long long>(x));
  }
  void add_fields(nb::handle record, std::initializer_list<nb::handle> keys) {
    if (!PyDict_Check(record.ptr())) {
      for (nb::handle k : keys) add(get_or_none(record, k));
      return;
    }
    // As get_or_none reads a dict, without a new reference to each field.
    for (nb::handle k : keys) {
      PyObject* v = PyDict_GetItemWithError(record.ptr(), k.ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      add(nb::borrow(v ? v : Py_None));
    }
  }
};

std::string stamp_key(nb::handle id);

// What an instrument's position details add to its stamp.
unsigned long long details_stamp(const std::vector<FiledRecord>& records, nb::handle id) {
  Stamp s;
  for (const auto& [filed_key, d] : records) {
    if (!equal(get_or_none(d, VTK("InstrumentID")), id)) continue;
    s.add_fields(d,
                 {VTK("Direction"), VTK("OpenDate"), VTK("Volume"), VTK("TimeFirstVolume"),
                  VTK("OpenPrice"), VTK("LastSettlementPrice"), VTK("Margin"), VTK("ExchMargin")});
  }
  return s.h;
}

// With data_lock held; `key` is stamp_key(id).
unsigned long long stamp_in(nb::handle self, nb::handle id, const std::string& key) {
  Stamp s;
  s.add(nb::getattr(self, VTK("TradingDay"), nb::none()));
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  s.add(static_cast<unsigned long long>(nb::len(details) == 0));
  std::string name = key.substr(1);  // key_text(id): the key less its lead letter
  if (!quotes::is_combination(id)) {
    BookFiles& f = files(self, 0, details);
    if (f.stale || !f.all_watched) {
      s.add(details_stamp(records_of(f.by_id, name), id));
      return s.h;
    }
    // Read again only after the instrument's records changed or the book was filed afresh.
    unsigned long long changes = f.changes_of(name);
    BookFiles::KeptStamp& kept = f.kept_stamps[key];
    if (kept.filing != f.filings || kept.changes != changes)
      kept = {f.filings, changes, details_stamp(records_of(f.by_id, name), id)};
    s.add(kept.value);
    return s.h;
  }
  s.add(
      static_cast<unsigned long long>(has_key(nb::getattr(self, VTK("_ProductPropertyDict")), id)));
  for (const auto& [filed_key, r] : records_of(filed(self, 1), name)) {
    if (!equal(get_or_none(r, VTK("CombInstrumentID")), id)) continue;
    s.add_fields(
        r, {VTK("ComTradeID"), VTK("LegID"), VTK("InstrumentID"), VTK("Direction"), VTK("OpenDate"),
            VTK("TradeID"), VTK("TotalAmt"), VTK("Margin"), VTK("ExchMargin")});
    nb::object d = get_or_none(details, leg_detail_key(r));
    s.add(static_cast<unsigned long long>(d.is_none()));
    if (!d.is_none()) s.add_fields(d, {VTK("OpenPrice"), VTK("LastSettlementPrice")});
  }
  for (const auto& [filed_key, p] : records_of(filed(self, 2), name)) {
    if (!equal(get_or_none(p, VTK("InstrumentID")), id)) continue;
    s.add_fields(p,
                 {VTK("PosiDirection"), VTK("Position"), VTK("UseMargin"), VTK("ExchangeMargin")});
  }
  return s.h;
}

unsigned long long stamp_of(nb::handle self, nb::handle id) {
  DataLock hold(self);
  return stamp_in(self, id, stamp_key(id));
}

// A text id by its text, anything else by its repr: the lead letter keeps the two apart.
std::string stamp_key(nb::handle id) {
  bool text = PyUnicode_Check(id.ptr());
  std::string key(1, text ? 's' : 'r');
  key += text ? key_text(id) : text_of(nb::repr(id));
  return key;
}

// Whether the cached record of `id` was computed from the books as they stand (`now`: their
// stamp, read after any wait for data_lock, which may let other threads change the map).
// `key` is stamp_key(id).
bool stamped_now(nb::handle self, const std::string& key, unsigned long long now) {
  auto& stamps = native(self).position_stamps;
  auto it = stamps.find(key);
  return it != stamps.end() && it->second == now;
}

bool fresh(nb::handle self, nb::handle id) {
  unsigned long long now = stamp_of(self, id);
  return stamped_now(self, stamp_key(id), now);
}

// The frozen-volume fields move with every order, fill and cancel rather than with the lots: a
// cached record takes them afresh on each read (the frozen getter answers from kept sums).
void refresh_frozen(nb::handle self, nb::handle id, nb::handle record) {
  if (!has_key(record, VTK("long_frozen_today"))) return;
  nb::object frozen = fees::frozen_pos_asked(self, id);
  DataLock hold(self);
  record.attr(VTK("update"))(frozen);
}

// The cached record of `id` as it stands, its frozen volumes refreshed, when the session's own
// frozen getter reads them: the stamp check and the refresh take data_lock once between them.
// False (and nothing done) when the record must be computed again.
// With data_lock held.
// `seen`, when given, tells whether the record was found computed from the books as they stand
// (`stamped`) and what frozen volumes were written into it, if any.
struct Refreshed {
  bool stamped = false, written = false;
  booking::FrozenVolumes volumes;
};
bool refreshed_held(nb::handle self, nb::handle id, nb::handle record, Refreshed* seen = nullptr) {
  std::string key = stamp_key(id);
  bool now = stamped_now(self, key, stamp_in(self, id, key));
  if (seen) seen->stamped = now;
  if (!now && computable(self, id)) return false;
  if (has_key(record, VTK("long_frozen_today"))) {
    booking::FrozenVolumes v = fees::update_frozen_pos_held(self, id, record);
    if (seen) {
      seen->written = true;
      seen->volumes = v;
    }
  }
  return true;
}
bool refreshed_in_one_hold(nb::handle self, nb::handle id, nb::handle record) {
  DataLock hold(self);
  return refreshed_held(self, id, record);
}

// An id the aggregation can value: an instrument of the table, or a combination id whose two legs
// are instruments of the table.
void subscribe(nb::handle self, nb::handle ids) {
  nb::dict msg;
  msg[VTK("Subscribe")] = ids;
  // An order's checks come here for an instrument they have no position of: the order call
  // waits for no channel.
  push_unwaited(self, VTK("_Subscribequeue"), "Subscribequeue", msg);
}

void subscribe_one(nb::handle self, nb::handle id) {
  nb::list ids;
  ids.append(id);
  subscribe(self, ids);
}

// Puts the rates of X into its instrument record; the answers themselves are not needed.
void fetch_rates(nb::handle self, nb::handle x, nb::handle block) {
  nb::object r = item(nb::getattr(self, VTK("_ProductPropertyDict")), x);
  nb::object margin_rates, commission;
  single_rates(self, x, r, is_option(item(r, VTK("OptionsType"))) ? "CALL" : "FUTURE", block,
               margin_rates, commission);
}

// Computes the record of `id` and stores it: a new entry, or the existing record updated in
// place so that every holder of it sees the new values.
void compute_and_store(nb::handle self, nb::handle id, nb::handle block) {
  unsigned long long stamp = stamp_of(self, id);
  nb::object position = nb::getattr(self, VTK("_get_position"))(id, nb::arg("block") = block);
  nb::object cache = nb::getattr(self, VTK("_Position"));
  DataLock hold(self);
  nb::object entry = get_or_none(cache, id);
  if (entry.is_none())
    cache[id] = position;
  else
    entry.attr(VTK("update"))(position);
  native(self).position_stamps[stamp_key(id)] = stamp;
  ++book_index(self).stamp_writes;
}

nb::object all_positions(nb::handle self, nb::handle block, nb::handle ctp) {
  nb::object cache = nb::getattr(self, VTK("_Position"));
  if (nb::len(cache) > 0 && ctp.is_none()) {
    for (nb::handle id : nb::list(cache)) {
      if (!fresh(self, id) && computable(self, id))
        compute_and_store(self, id, block);
      else
        refresh_frozen(self, id, item(cache, id));
    }
    return cache;
  }
  if (nb::len(nb::getattr(self, VTK("_PositionDetailDict"))) == 0) {
    cache.attr(VTK("clear"))();
    native(self).position_stamps.clear();
    ++book_index(self).stamp_writes;
    return cache;
  }
  nb::object ids = nb::steal(PySet_New(nullptr));
  {
    DataLock hold(self);
    for (nb::handle p : nb::getattr(self, VTK("_PositionDict")).attr(VTK("values"))())
      if (PySet_Add(ids.ptr(), item(p, VTK("InstrumentID")).ptr()) < 0) throw nb::python_error();
  }
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::list known;
  for (nb::handle id : ids)
    if (has_key(table, id)) known.append(id);
  subscribe(self, known);
  for (nb::handle id : ids) {
    if (computable(self, id))
      compute_and_store(self, id, block);
    else
      nothing(self, id);
  }
  return cache;
}

// While the session logs in again its books are emptied and rebuilt from the broker's answers;
// computed meanwhile, a held position would read flat. Until the login completes (which computes
// every record afresh) the records of the last complete books are the answer.
bool rebuilding(nb::handle self, nb::handle cache) {
  return !truthy(SESSION_ATTR(self, "_is_login")) && nb::len(cache) > 0;
}

nb::object get_position(nb::handle self, nb::handle id, nb::handle block, nb::handle ctp) {
  nb::object cache = nb::getattr(self, VTK("_Position"));
  if (rebuilding(self, cache)) {
    if (!truthy(id)) return cache;
    if (has_key(cache, id)) return item(cache, id);
  }
  if (!truthy(id)) return all_positions(self, block, ctp);
  nb::object record;
  if (ctp.is_none()) {
    // A plain cache answers the presence of the record and the record in one look.
    if (py::exact_dict(cache)) {
      PyObject* held = PyDict_GetItemWithError(cache.ptr(), id.ptr());  // borrowed
      if (!held && PyErr_Occurred()) throw nb::python_error();
      record = nb::borrow(held);
    } else if (has_key(cache, id)) {
      record = item(cache, id);
    }
  }
  if (record.is_valid()) {
    if (own_method(self, VTK("get_frozen_pos"))) {
      if (!refreshed_in_one_hold(self, id, record)) compute_and_store(self, id, block);
    } else if (!fresh(self, id) && computable(self, id))
      compute_and_store(self, id, block);
    else
      refresh_frozen(self, id, record);
    return item(cache, id);
  }
  if (!computable(self, id)) return nothing(self, id);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (has_key(table, id)) {
    subscribe_one(self, id);
    if (!quotes::is_combination(id)) {
      fetch_rates(self, id, block);
    } else {
      auto [leg1, leg2] = legs_of(id);
      nb::list legs;
      legs.append(leg1);
      legs.append(leg2);
      subscribe(self, legs);
      fetch_rates(self, leg1, block);
      fetch_rates(self, leg2, block);
    }
  } else {
    auto [leg1, leg2] = legs_of(id);
    nb::object set = nb::steal(PySet_New(nullptr));
    PySet_Add(set.ptr(), leg1.ptr());
    PySet_Add(set.ptr(), leg2.ptr());
    nb::list legs;
    for (nb::handle l : set) legs.append(l);
    subscribe(self, legs);
    for (nb::handle l : legs) fetch_rates(self, l, block);
  }
  compute_and_store(self, id, block);
  return item(cache, id);
}

// With data_lock held: whether the cached `record` of the text `id` in `cache` was handed out as
// current by the last order entry and nothing it was found from has changed since: the cache's
// entries, the trading day, the detail book and the instrument's records in it, the stamps kept,
// and the frozen book's closes. refreshed_held would then find the stamp current and write the
// same frozen volumes: they are written again only when the record's fields changed meanwhile
// (the position's valuation writes other fields of it).
bool kept_current(nb::handle self, nb::handle id, nb::handle cache, nb::handle record) {
  std::shared_ptr<void>& held = native(self).position_index;
  if (!held) return false;
  BookIndex& ix = *static_cast<BookIndex*>(held.get());
  KeptVerdict& k = ix.kept;
  if (!k.valid || !k.record.is(record) || !k.cache.unchanged(cache) ||
      k.stamp_writes != ix.stamp_writes)
    return false;
  if (!k.id.is(id) && PyUnicode_Compare(k.id.ptr(), id.ptr()) != 0) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  if (!SESSION_ATTR(self, "TradingDay", Py_None).is(k.trading_day)) return false;
  nb::object details = SESSION_ATTR(self, "_PositionDetailDict");
  if (!details.is(k.details) || (PyDict_GET_SIZE(details.ptr()) == 0) != k.no_details) return false;
  auto* f = static_cast<BookFiles*>(ix.files[0].get());
  if (f != k.files.get() || !f->watched || f->stale || !f->all_watched || !f->book.is(details) ||
      f->filings != k.filings || *k.changes_at != k.changes)
    return false;
  fees::FrozenPosMark mark = fees::frozen_pos_mark(self, SESSION_ATTR(self, "_OrderDict"));
  if (!mark.kept || mark.closes != k.closes) return false;
  if (k.fields.unchanged(record)) return true;
  bool frozen_fields = has_key(record, VTK("long_frozen_today"));
  if (frozen_fields && !k.has_volumes) return false;
  if (frozen_fields) fees::put_frozen_pos(record, k.volumes);
  k.fields.note(record);
  k.has_rates = read_rates(record, k.rates);
  return true;
}

// The record the kept verdict is on, when it is the one `cache` holds under the text `id`
// because the cache's entries have not changed since; null otherwise. Borrowed.
PyObject* kept_entry(nb::handle self, nb::handle id, nb::handle cache) {
  std::shared_ptr<void>& held = native(self).position_index;
  if (!held) return nullptr;
  const KeptVerdict& k = static_cast<BookIndex*>(held.get())->kept;
  if (!k.valid || !k.cache.unchanged(cache)) return nullptr;
  if (!k.id.is(id) && PyUnicode_Compare(k.id.ptr(), id.ptr()) != 0) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  return k.record.ptr();
}

// After refreshed_held found the record of the text `id` current and refreshed it (data_lock
// still held): what kept_current checks, when all of it can be followed.
void keep_current(nb::handle self, nb::handle id, nb::handle cache, nb::handle record,
                  const Refreshed& seen) {
  BookIndex& ix = book_index(self);
  KeptVerdict& k = ix.kept;
  k = KeptVerdict();
  // What the kept verdict rests on, not fast-path tests: plain dicts tell of every change, and an
  // exact text or whole number hashes as it did when stamped. With the fast paths off nothing is
  // kept (the Watched notes below are never unchanged).
  if (!PyDict_CheckExact(record.ptr()) || quotes::is_combination(id)) return;
  nb::object day = attr_of(self, VTK("TradingDay"), Py_None);
  // Its hash went into the stamp: an object that is the same one has the same hash.
  if (!day.is_none() && !PyUnicode_CheckExact(day.ptr()) && !PyLong_CheckExact(day.ptr())) return;
  nb::object details = attr_of(self, VTK("_PositionDetailDict"));
  if (!PyDict_CheckExact(details.ptr())) return;
  auto* f = static_cast<BookFiles*>(ix.files[0].get());
  if (!f || !f->watched || f->stale || !f->all_watched || !f->book.is(details)) return;
  auto c = f->changes.find(key_text(id));
  if (c == f->changes.end()) return;
  fees::FrozenPosMark mark = fees::frozen_pos_mark(self, attr_of(self, VTK("_OrderDict")));
  if (!mark.kept) return;
  k.cache.note(cache);
  k.fields.note(record);
  if (!k.cache.unchanged() || !k.fields.unchanged()) return;  // not followed: nothing kept
  k.id = nb::borrow(id);
  k.record = nb::borrow(record);
  k.trading_day = day;
  k.details = details;
  k.no_details = PyDict_GET_SIZE(details.ptr()) == 0;
  k.files = ix.files[0];
  k.filings = f->filings;
  k.changes_at = &c->second;
  k.changes = c->second;
  k.stamp_writes = ix.stamp_writes;
  k.closes = mark.closes;
  k.has_volumes = seen.written;
  k.volumes = seen.volumes;
  k.has_rates = read_rates(record, k.rates);
  k.valid = true;
}

}  // namespace

nb::object position_of(nb::handle self, nb::handle id) {
  return get_position(self, id, Py_True, Py_None);
}

bool cached_position_held(nb::handle self, nb::handle id, nb::object& out) {
  return cached_position_held(self, id, out, nullptr);
}

bool cached_position_held(nb::handle self, nb::handle id, nb::object& out, PositionRates* rates) {
  // The path of get_position that answers a cached record found current, and only that: any
  // other answer may call the interpreter or wait for the broker, which is not done in a hold.
  if (!py::exact_str(id) || PyUnicode_GET_LENGTH(id.ptr()) == 0) return false;
  nb::object cache = SESSION_ATTR(self, "_Position");
  if (!py::exact_dict(cache) || rebuilding(self, cache)) return false;
  // A cache whose entries stand as they were when the kept verdict was noted holds its record
  // under its id still: the look-up is not made again.
  PyObject* held = kept_entry(self, id, cache);
  if (!held) held = PyDict_GetItemWithError(cache.ptr(), id.ptr());  // borrowed
  if (!held) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object record = nb::borrow(held);
  if (!own_method(self, VTK("get_frozen_pos"))) return false;
  if (kept_current(self, id, cache, record)) {
    out = record;
    // The fields were noted last just now or before, and nothing changed them since.
    const KeptVerdict& k = book_index(self).kept;
    if (rates && k.has_rates) *rates = k.rates;
    return true;
  }
  Refreshed seen;
  if (!refreshed_held(self, id, record, &seen)) return false;
  if (seen.stamped) keep_current(self, id, cache, record, seen);
  out = item(cache, id);
  return true;
}

bool current_position_held(nb::handle self, nb::handle id, nb::object& out) {
  // get_position's answer from a cached record found current, on the generic path alone: a
  // close's check reads it in the same hold as the lots traded and not yet booked.
  nb::object cache = SESSION_ATTR(self, "_Position");
  if (rebuilding(self, cache) || !own_method(self, VTK("get_frozen_pos"))) return false;
  nb::object record = get_or_none(cache, id);
  if (record.is_none() || !refreshed_held(self, id, record)) return false;
  out = item(cache, id);
  return true;
}

const ById& detail_records(nb::handle self) { return filed(self, 0); }

void add_service(nb::dict ns) {
  def_method(ns, "get_position", &get_position, nb::arg("InstrumentID") = "",
             nb::arg("block") = true, nb::arg("_ctp").none() = nb::none());
  // The broker-side name of the same query: it values the books afresh unless told otherwise.
  def_method(
      ns, "get_position_ctp",
      [](nb::handle self, nb::handle id, nb::handle block, nb::handle ctp) {
        return nb::getattr(self, VTK("get_position"))(id, nb::arg("block") = block,
                                                      nb::arg("_ctp") = ctp);
      },
      nb::arg("InstrumentID") = "", nb::arg("block") = true, nb::arg("_ctp").none() = true);
  def_method(ns, "get_account",
             [](nb::handle self) { return nb::getattr(self, VTK("_AccountDict")); });
}

}  // namespace vantrel::trader::positions
