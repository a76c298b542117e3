// What the lots give the after-trade account, kept per instrument: a pass recomputes only the
// instruments whose lots changed since it last looked, and adds up the others as they were.
//
// The interpreter tells of changes to watched dicts: the position-detail book tells when it gains,
// loses or replaces a lot, and each lot read here tells when one of its fields is written, by
// whoever writes it (a pass, a tick, a position answer, the owner's own code). Either marks the
// lot's instrument changed. Option lots are valued at their instrument's last price, which moves
// without the lots, so they are read on every pass. Before 3.12 no dict can be watched and every
// pass reads every lot.
#include <unordered_map>
#include <unordered_set>

#include "booking/trade_account.h"
#include "trader/positions/book_index.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::trade_returns {

namespace {

#if PY_VERSION_HEX >= 0x030C0000
// Touched with the GIL held only (the watcher runs with it).
std::unordered_map<std::string, unsigned long long> g_changed;  // per instrument text
unsigned long long g_all_changed = 1;  // a watched book was cleared, copied over or freed
std::unordered_set<PyObject*> g_books;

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
int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
  if (g_books.count(dict)) {
    switch (event) {
      case PyDict_EVENT_ADDED:
        mark_lot(new_value);
        break;
      case PyDict_EVENT_MODIFIED:
        mark_lot(PyDict_GetItem(dict, key));
        mark_lot(new_value);
        break;
      case PyDict_EVENT_DELETED:
        mark_lot(PyDict_GetItem(dict, key));
        break;
      case PyDict_EVENT_DEALLOCATED:
        g_books.erase(dict);
        ++g_all_changed;
        break;
      default:
        ++g_all_changed;
    }
    return 0;
  }
  if (event == PyDict_EVENT_DEALLOCATED) return 0;
  mark_lot(dict);  // a lot: its instrument as it stands before the change
  if (new_value && key && PyUnicode_Check(key) &&
      PyUnicode_CompareWithASCIIString(key, "InstrumentID") == 0)
    mark_id(new_value);
  return 0;
}

int watcher() {
  static int id = PyDict_AddWatcher(&on_change);
  return id;
}

bool watch(nb::handle d) {
  if (!PyDict_Check(d.ptr()) || watcher() < 0) return false;
  if (PyDict_Watch(watcher(), d.ptr()) == 0) return true;
  PyErr_Clear();
  return false;
}

unsigned long long changes_of(const std::string& id) {
  auto it = g_changed.find(id);
  return it == g_changed.end() ? 0 : it->second;
}
#endif

struct Seen {
  unsigned long long changes = 0;
  bool always = false;  // read on every pass (an option, or a lot that cannot be watched)
  Num VolumeMultiple;
};

struct Kept {
  nb::object book;
  unsigned long long all_seen = 0;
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
#if PY_VERSION_HEX >= 0x030C0000
  if (!k.book.is(book) || k.all_seen != g_all_changed) {
    k.totals.clear();
    k.seen.clear();
    k.book = book;
    if (watch(book)) g_books.insert(book.ptr());
    k.all_seen = g_all_changed;
  }
  watched = g_books.count(book.ptr()) != 0;
#endif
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
    nb::object iid = item(lots.front().second, VTK("InstrumentID"));
    nb::object entry = item(table, iid);
    bool option = is_option_entry(entry);
    Num vm = field_num(entry, VTK("VolumeMultiple"));
    auto at = k.seen.find(id);
#if PY_VERSION_HEX >= 0x030C0000
    unsigned long long changes = changes_of(id);
    if (at != k.seen.end() && !at->second.always && at->second.changes == changes &&
        at->second.VolumeMultiple == vm && k.totals.has(id))
      continue;
#else
    unsigned long long changes = 0;
#endif
    Seen s{changes, option || !watched, vm};
    nb::object quote = option ? get_or_none(quotes, iid) : nb::object(nb::none());
    booking::InstrumentTotals t;
    for (const auto& [filed_key, p] : lots) {
      // The index files a lot under the id it had when the book last gained or lost a lot.
      if (!item(p, VTK("InstrumentID")).equal(iid)) continue;
#if PY_VERSION_HEX >= 0x030C0000
      if (!s.always && !watch(p)) s.always = true;
#endif
      booking::add_lot(t, account_lot(p, option, vm, quote));
    }
    k.totals.put(id, t);
    k.seen[id] = s;
  }
  return k.totals.sum();
}

}  // namespace vantrel::trader::trade_returns
