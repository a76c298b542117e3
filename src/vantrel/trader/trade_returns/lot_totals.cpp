// What the lots give the after-trade account, kept per instrument: a pass recomputes only the
// instruments whose lots changed since it last looked, and adds up the others as they were.
//
// The interpreter tells of changes to watched dicts: the position-detail book tells when it gains,
// loses or replaces a lot, and each lot read here tells when one of its fields is written, by
// whoever writes it (a pass, a tick, a position answer, the owner's own code). Either marks the
// lot's instrument changed, and a written lot is read again while its unchanged neighbours keep
// the figures read before. The instrument table and the entries read from it tell of their
// changes too: while none comes, an unchanged instrument is passed over without a look at the
// table. Option lots are valued at their instrument's last price, which moves without the lots, so
// they are read on every pass. Before 3.12 no dict can be watched and every pass reads every lot.
#include <unordered_map>
#include <unordered_set>

#include "booking/trade_account.h"
#include "py/interp.h"
#include "trader/positions/book_index.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::trade_returns {

namespace {

// Touched with the GIL held only (the watcher runs with it).
std::unordered_map<std::string, unsigned long long> g_changed;  // per instrument text
unsigned long long g_all_changed = 1;  // a watched book was cleared, copied over or freed
std::unordered_set<PyObject*> g_books;
// Writes to each watched lot; a lot leaves the map when it is freed.
std::unordered_map<PyObject*, unsigned long long> g_lot_writes;
// Lots read by a close, as read, with their writes then (only lots this unit watches).
struct ClosedRead {
  unsigned long long writes = 0;
  booking::Lot lot;
};
std::unordered_map<PyObject*, ClosedRead> g_close_reads;
std::unordered_set<PyObject*> g_watched_lots;
// Any change to a watched instrument table or to an entry read from one.
unsigned long long g_table_changes = 1;

void mark_id(PyObject* iid) {
  Py_ssize_t n = 0;
  const char* s = iid && PyUnicode_Check(iid) ? PyUnicode_AsUTF8AndSize(iid, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    ++g_all_changed;  // an id this unit cannot file: look at everything again
    return;
  }
  ++g_changed[std::string(s, static_cast<size_t>(n))];
}

void mark_lot(PyObject* lot) {
  if (!lot) return;
  if (!PyDict_Check(lot)) {
    ++g_all_changed;
    return;
  }
  PyObject* iid = PyDict_GetItem(lot, VTK("InstrumentID").ptr());  // keeps any error set
  if (iid) mark_id(iid);
}

// Runs before the dict changes, so the lot a book replaces or loses can still be read.
void on_change(py::DictChange change, PyObject* dict, PyObject* key, PyObject* new_value) {
  if (g_books.count(dict)) {
    switch (change) {
      case py::DictChange::added:
        mark_lot(new_value);
        break;
      case py::DictChange::replaced:
        mark_lot(PyDict_GetItem(dict, key));
        mark_lot(new_value);
        break;
      case py::DictChange::removed:
        mark_lot(PyDict_GetItem(dict, key));
        break;
      case py::DictChange::freed:
        g_books.erase(dict);
        ++g_all_changed;
        break;
      default:
        ++g_all_changed;
    }
    return;
  }
  if (change == py::DictChange::freed) {
    g_lot_writes.erase(dict);
    g_close_reads.erase(dict);
    g_watched_lots.erase(dict);
    return;
  }
  ++g_lot_writes[dict];
  mark_lot(dict);  // a lot: its instrument as it stands before the change
  if (new_value && key && PyUnicode_Check(key) &&
      PyUnicode_CompareWithASCIIString(key, "InstrumentID") == 0)
    mark_id(new_value);
}

bool watch(nb::handle d) {
  static const int subscriber = py::dict_subscriber(&on_change);
  return py::watch_dict(subscriber, d.ptr());
}

// A lot this unit watches from now on: its writes are counted until it is freed.
bool watch_lot(nb::handle d) {
  if (g_watched_lots.count(d.ptr())) return true;
  if (g_books.count(d.ptr()) || !watch(d)) return false;
  g_watched_lots.insert(d.ptr());
  return true;
}

unsigned long long changes_of(const std::string& id) {
  auto it = g_changed.find(id);
  return it == g_changed.end() ? 0 : it->second;
}

unsigned long long writes_of(PyObject* lot) {
  auto it = g_lot_writes.find(lot);
  return it == g_lot_writes.end() ? 0 : it->second;
}

void on_table_change(py::DictChange, PyObject*, PyObject*, PyObject*) { ++g_table_changes; }

bool watch_table(nb::handle d) {
  static const int subscriber = py::dict_subscriber(&on_table_change);
  return py::watch_dict(subscriber, d.ptr());
}

}  // namespace

void read_lot_kept(nb::handle rec, booking::Lot& l) {
  // Only a plain dict tells of every change to what a look-up in it returns: what the cache rests
  // on, not a fast-path test (with the fast paths off watch_lot refuses and nothing is kept).
  if (PyDict_CheckExact(rec.ptr()) && watch_lot(rec)) {
    unsigned long long writes = writes_of(rec.ptr());
    auto it = g_close_reads.find(rec.ptr());
    if (it != g_close_reads.end() && it->second.writes == writes) {
      l = it->second.lot;
      return;
    }
    read_lot(rec, l);
    g_close_reads[rec.ptr()] = ClosedRead{writes, l};
    return;
  }
  read_lot(rec, l);
}

namespace {

// A lot as a pass last read it.
struct ReadLot {
  nb::object rec;                 // held, so no other dict takes its address meanwhile
  unsigned long long writes = 0;  // the lot's writes when it was read
  bool belongs = false;           // it holds the instrument it is filed under
  booking::AccountLot values;
};

struct Seen {
  unsigned long long changes = 0;
  bool always = false;  // read on every pass (an option, or a lot that cannot be watched)
  bool option = false;
  Num VolumeMultiple;
  nb::object iid;
  std::unordered_map<PyObject*, ReadLot> lots;  // by the lot's dict
};

struct Kept {
  nb::object book;
  unsigned long long all_seen = 0;
  // The table the kept figures were read from, and its changes then; 0: read it again.
  nb::object table;
  unsigned long long table_seen = 0;
  booking::RunningTotals totals;
  std::unordered_map<std::string, Seen> seen;
};

Kept& kept(nb::handle self) {
  std::shared_ptr<void>& held = native(self).lot_totals;
  if (!held) held = std::make_shared<Kept>();
  return *static_cast<Kept*>(held.get());
}

booking::AccountLot account_lot(nb::handle p, bool is_option, Num vm, nb::handle quote) {
  booking::AccountLot l;
  l.is_option = is_option;
  l.VolumeMultiple = vm;
  l.Volume = field_num(p, VTK("Volume"));
  nb::object dir = item(p, VTK("Direction"));
  // A plain whole number 0 is the long code; a bool (False) is not: a meaning, not a fast path.
  l.is_long = text_is(dir, "0") || (PyLong_CheckExact(dir.ptr()) && PyLong_AsLong(dir.ptr()) == 0);
  l.CloseProfitByDate = field_num(p, VTK("CloseProfitByDate"));
  l.PositionProfitByDate = field_num(p, VTK("PositionProfitByDate"));
  l.PositionProfitByTrade = field_num(p, VTK("PositionProfitByTrade"));
  l.OpenPrice = field_num(p, VTK("OpenPrice"));
  l.SettlementPrice = field_num(p, VTK("SettlementPrice"));
  // Only an open lot's margin is summed; a closed one may not hold the field any more.
  if (Num::I(0) < l.Volume) l.Margin = field_num(p, VTK("Margin"));
  if (is_option && !quote.is_none()) {
    l.quoted = true;
    l.LastPrice = field_num(quote, VTK("LastPrice"));
    l.LowerLimitPrice = field_num(quote, VTK("LowerLimitPrice"));
    l.UpperLimitPrice = field_num(quote, VTK("UpperLimitPrice"));
  }
  return l;
}

}  // namespace

booking::InstrumentTotals lot_totals(nb::handle self) {
  Kept& k = kept(self);
  nb::object book = nb::getattr(self, VTK("_PositionDetailDict"));
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  bool watched = false;
  bool table_known = false;  // no entry read from the table changed since the last pass
  if (!k.book.is(book) || k.all_seen != g_all_changed) {
    k.totals.clear();
    k.seen.clear();
    k.book = book;
    if (watch(book)) g_books.insert(book.ptr());
    k.all_seen = g_all_changed;
  }
  watched = g_books.count(book.ptr()) != 0;
  table_known = k.table.is(table) && k.table_seen == g_table_changes;
  // What the table's changes will be known as once this pass has read it through; until then
  // (a pass that fails half-way) it is not known.
  unsigned long long table_mark = k.table_seen;
  if (!table_known) {
    k.table = table;
    k.table_seen = 0;
    table_mark = watch_table(table) ? g_table_changes : 0;
  }
  if (!watched) {
    k.totals.clear();
    k.seen.clear();
  }
  const auto& by_id = positions::detail_records(self);
  for (auto it = k.seen.begin(); it != k.seen.end();) {
    if (by_id.count(it->first)) {
      ++it;
      continue;
    }
    k.totals.drop(it->first);
    it = k.seen.erase(it);
  }
  for (const auto& [id, lots] : by_id) {
    if (lots.empty()) continue;
    auto at = k.seen.find(id);
    unsigned long long changes = changes_of(id);
    // An instrument has kept figures exactly while it is seen.
    bool unchanged = at != k.seen.end() && !at->second.always && at->second.changes == changes;
    if (unchanged && table_known) continue;
    nb::object iid = item(lots.front().second, VTK("InstrumentID"));
    nb::object entry = item(table, iid);
    if (table_mark != 0 && !watch_table(entry)) table_mark = 0;
    bool option = is_option_entry(entry);
    Num vm = field_num(entry, VTK("VolumeMultiple"));
    if (unchanged && at->second.option == option && at->second.VolumeMultiple == vm) continue;
    Seen s{changes, option || !watched, option, vm, iid, {}};
    // Lots read before under the same instrument and table figures, and not written since, keep
    // what was read; the others are read now.
    std::unordered_map<PyObject*, ReadLot> before;
    if (at != k.seen.end() && !s.always && !at->second.always && at->second.option == option &&
        at->second.VolumeMultiple == vm && at->second.iid.equal(iid))
      before = std::move(at->second.lots);
    nb::object quote = option ? get_or_none(quotes, iid) : nb::object(nb::none());
    booking::InstrumentTotals t;
    for (const auto& [filed_key, p] : lots) {
      auto old = before.find(p.ptr());
      ReadLot r;
      if (old != before.end() && old->second.writes == writes_of(p.ptr())) {
        r = std::move(old->second);
      } else {
        // The index files a lot under the id it had when the book last gained or lost a lot.
        r.rec = p;
        r.belongs = item(p, VTK("InstrumentID")).equal(iid);
        if (r.belongs) {
          if (!s.always && !watch_lot(p)) s.always = true;
          r.writes = writes_of(p.ptr());
          r.values = account_lot(p, option, vm, quote);
        }
      }
      if (!r.belongs) continue;
      booking::add_lot(t, r.values);
      if (!s.always) s.lots.emplace(p.ptr(), std::move(r));
    }
    if (s.always) s.lots.clear();
    k.totals.put(id, t);
    k.seen[id] = std::move(s);
  }
  k.table_seen = table_mark;
  return k.totals.sum();
}

}  // namespace vantrel::trader::trade_returns
