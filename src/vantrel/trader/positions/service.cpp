// The position and account service: get_position with its cache _Position, get_position_ctp and
// get_account.
//
// A cached record is handed out as long as the lots it was computed from are unchanged: each entry
// keeps a stamp of those lots, and a query that finds the books changed since recomputes the
// entry in place instead of answering with volumes that no longer exist.
//
// The stamp of an id reads only that id's own records: an index from each instrument to its
// records in the three position books is kept, and built again only when a book gains, loses or
// replaces a record (the interpreter tells of such changes to a watched dict; where it cannot,
// before 3.12, the index is built on every stamp, which is the walk it saves).
#include <atomic>
#include <unordered_map>
#include <vector>

#include "trader/positions/internal.h"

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
  log_stamped(self, "查询持仓失败,合约表中没有该合约:" + text_of(id) + "\n");
  return nb::dict();
}

namespace {

#if PY_VERSION_HEX >= 0x030C0000
// Any change to the records a watched book holds (not to the records themselves).
std::atomic<unsigned long long> g_books_changed{1};

int on_book_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  g_books_changed.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int book_watcher() {
  static int id = PyDict_AddWatcher(&on_book_change);
  return id;
}
#endif

// The records of each instrument in the position books, in book order.
struct BookIndex {
  unsigned long long built = 0;  // g_books_changed when built (it starts at 1)
  nb::object books[3];           // the books it was built from
  std::unordered_map<std::string, std::vector<nb::object>> details, combs, positions;
};

std::string key_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<size_t>(n));
  }
  return text_of(nb::repr(v));  // a non-text id never equals a text one
}

void file_by(std::unordered_map<std::string, std::vector<nb::object>>& out, nb::handle book,
             nb::handle field) {
  out.clear();
  for (nb::handle r : nb::list(book.attr(VTK("values"))()))
    out[key_text(get_or_none(r, field))].push_back(nb::borrow(r));
}

// The index in step with the books (data_lock held).
BookIndex& book_index(nb::handle self) {
  std::shared_ptr<void>& held = native(self).position_index;
  if (!held) held = std::make_shared<BookIndex>();
  BookIndex& ix = *static_cast<BookIndex*>(held.get());
  nb::object books[3] = {nb::getattr(self, VTK("_PositionDetailDict")),
                         nb::getattr(self, VTK("_PositionCombineDetailDict")),
                         nb::getattr(self, VTK("_PositionDict"))};
#if PY_VERSION_HEX >= 0x030C0000
  bool same = ix.built == g_books_changed.load(std::memory_order_relaxed);
  for (int k = 0; same && k < 3; ++k) same = ix.books[k].is(books[k]);
  if (same) return ix;
  for (nb::object& b : books)
    if (PyDict_Check(b.ptr()) && PyDict_Watch(book_watcher(), b.ptr()) < 0) PyErr_Clear();
  ix.built = g_books_changed.load(std::memory_order_relaxed);
#else
  ix.built = 1;
#endif
  for (int k = 0; k < 3; ++k) ix.books[k] = books[k];
  file_by(ix.details, books[0], VTK("InstrumentID"));
  file_by(ix.combs, books[1], VTK("CombInstrumentID"));
  file_by(ix.positions, books[2], VTK("InstrumentID"));
  return ix;
}

const std::vector<nb::object>& records_of(
    const std::unordered_map<std::string, std::vector<nb::object>>& by, const std::string& id) {
  static const std::vector<nb::object> none;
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
    for (nb::handle k : keys) add(get_or_none(record, k));
  }
};

unsigned long long stamp_of(nb::handle self, nb::handle id) {
  DataLock hold(self);
  Stamp s;
  s.add(nb::getattr(self, VTK("TradingDay"), nb::none()));
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  s.add(static_cast<unsigned long long>(nb::len(details) == 0));
  BookIndex& ix = book_index(self);
  std::string name = key_text(id);
  if (!quotes::is_combination(id)) {
    for (const nb::object& d : records_of(ix.details, name)) {
      if (!equal(get_or_none(d, VTK("InstrumentID")), id)) continue;
      s.add_fields(
          d, {VTK("Direction"), VTK("OpenDate"), VTK("Volume"), VTK("TimeFirstVolume"),
              VTK("OpenPrice"), VTK("LastSettlementPrice"), VTK("Margin"), VTK("ExchMargin")});
    }
    return s.h;
  }
  s.add(
      static_cast<unsigned long long>(has_key(nb::getattr(self, VTK("_ProductPropertyDict")), id)));
  for (const nb::object& r : records_of(ix.combs, name)) {
    if (!equal(get_or_none(r, VTK("CombInstrumentID")), id)) continue;
    s.add_fields(
        r, {VTK("ComTradeID"), VTK("LegID"), VTK("InstrumentID"), VTK("Direction"), VTK("OpenDate"),
            VTK("TradeID"), VTK("TotalAmt"), VTK("Margin"), VTK("ExchMargin")});
    nb::object d = get_or_none(details, leg_detail_key(r));
    s.add(static_cast<unsigned long long>(d.is_none()));
    if (!d.is_none()) s.add_fields(d, {VTK("OpenPrice"), VTK("LastSettlementPrice")});
  }
  for (const nb::object& p : records_of(ix.positions, name)) {
    if (!equal(get_or_none(p, VTK("InstrumentID")), id)) continue;
    s.add_fields(p,
                 {VTK("PosiDirection"), VTK("Position"), VTK("UseMargin"), VTK("ExchangeMargin")});
  }
  return s.h;
}

std::string stamp_key(nb::handle id) { return text_of(nb::repr(id)); }

bool fresh(nb::handle self, nb::handle id) {
  // The stamp first: taking data_lock may let other threads run, and they may change the map.
  unsigned long long now = stamp_of(self, id);
  auto& stamps = native(self).position_stamps;
  auto it = stamps.find(stamp_key(id));
  return it != stamps.end() && it->second == now;
}

// The frozen-volume fields move with every order, fill and cancel rather than with the lots: a
// cached record takes them afresh on each read (the frozen getter answers from kept sums).
void refresh_frozen(nb::handle self, nb::handle id, nb::handle record) {
  if (!has_key(record, VTK("long_frozen_today"))) return;
  nb::object frozen = nb::getattr(self, VTK("get_frozen_pos"))(id);
  DataLock hold(self);
  record.attr(VTK("update"))(frozen);
}

// An id the aggregation can value: an instrument of the table, or a combination id whose two legs
// are instruments of the table.
void subscribe(nb::handle self, nb::handle ids) {
  nb::object chan = nb::getattr(self, VTK("_Subscribequeue"), nb::none());
  if (chan.is_none()) return;
  nb::dict msg;
  msg[VTK("Subscribe")] = ids;
  chan.attr(VTK("put"))(msg);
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
  return !truthy(nb::getattr(self, VTK("_is_login"))) && nb::len(cache) > 0;
}

nb::object get_position(nb::handle self, nb::handle id, nb::handle block, nb::handle ctp) {
  nb::object cache = nb::getattr(self, VTK("_Position"));
  if (rebuilding(self, cache)) {
    if (!truthy(id)) return cache;
    if (has_key(cache, id)) return item(cache, id);
  }
  if (!truthy(id)) return all_positions(self, block, ctp);
  if (ctp.is_none() && has_key(cache, id)) {
    nb::object record = item(cache, id);
    if (!fresh(self, id) && computable(self, id))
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

}  // namespace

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
