// Order and trade look-ups over the books, and their forms over the DataFrame mirrors.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "py/records.h"
#include "trader/book_watch.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

bool empty_arg(nb::handle a) { return a.is_none() || !truthy(a); }

bool contains_amp(nb::handle s) {
  if (!PyUnicode_Check(s.ptr())) return false;
  Py_ssize_t r = PyUnicode_Find(s.ptr(), nb::str("&").ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

// One word filter of get_symbol_order: true when the record passes.
bool status_passes(nb::handle word, nb::handle status) {
  if (is_text(word, "Alive")) return in_codes(status, {"1", "3", "a"});
  if (is_text(word, "Finished")) return in_codes(status, {"0", "2", "4", "5"});
  return false;
}
bool offset_passes(nb::handle word, nb::handle flag) {
  if (is_text(word, "Open")) return is_text(flag, "0");
  if (is_text(word, "Close")) return !is_text(flag, "0");
  return false;
}
bool direction_passes(nb::handle word, nb::handle dir) {
  if (is_text(word, "Buy")) return is_text(dir, "0");
  if (is_text(word, "Sell")) return is_text(dir, "1");
  return false;
}

}  // namespace

nb::list get_symbol_trade(nb::handle self, nb::handle iid) {
  DataLock hold(self);
  nb::list out;
  for (nb::handle t : nb::list(nb::getattr(self, VTK("_TradeDict")).attr(VTK("values"))()))
    if (empty_arg(iid) || key(t, VTK("InstrumentID")).equal(iid)) out.append(rec::deep_copy(t));
  return out;
}

nb::list get_symbol_order(nb::handle self, nb::handle iid, nb::handle status, nb::handle offset,
                          nb::handle direction, nb::handle memo) {
  DataLock hold(self);
  nb::list out;
  for (nb::handle o : nb::list(nb::getattr(self, VTK("_OrderDict")).attr(VTK("values"))())) {
    if (!empty_arg(iid) && !key(o, VTK("InstrumentID")).equal(iid)) continue;
    if (!empty_arg(status) && !status_passes(status, key(o, VTK("OrderStatus")))) continue;
    if (!empty_arg(offset) && !offset_passes(offset, key(o, VTK("CombOffsetFlag")))) continue;
    if (!empty_arg(direction) && !direction_passes(direction, key(o, VTK("Direction")))) continue;
    if (!empty_arg(memo) && !key(o, VTK("OrderMemo")).equal(memo)) continue;
    // The same values as a deep copy, made directly: order entry and the frozen-amount getters
    // ask for every working order on each call.
    out.append(rec::snapshot(o));
  }
  return out;
}

namespace {

nb::object get_id_order(nb::handle self, nb::handle iid, nb::handle order_id, nb::handle memo) {
  DataLock hold(self);
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  nb::object own = get_or_none(book, order_id);
  if (!own.is_none()) return own;
  nb::list out;
  for (nb::handle o : nb::list(book.attr(VTK("values"))())) {
    bool keep;
    if (!empty_arg(order_id))
      keep = key(o, VTK("order_id")).equal(order_id);
    else
      keep = (empty_arg(iid) || key(o, VTK("InstrumentID")).equal(iid)) &&
             (empty_arg(memo) || key(o, VTK("OrderMemo")).equal(memo));
    if (keep) out.append(rec::deep_copy(o));
  }
  return out;
}

// "ExchangeID\x1fOrderSysID" of a record whose two fields are texts, else nothing (such a record
// is only found by a walk). Reads without raising: listeners call it inside a dict change.
bool order_key(PyObject* ex, PyObject* sys, std::string& out) {
  if (!ex || !sys || !PyUnicode_Check(ex) || !PyUnicode_Check(sys)) return false;
  Py_ssize_t n1 = 0, n2 = 0;
  const char* a = PyUnicode_AsUTF8AndSize(ex, &n1);
  const char* b = a ? PyUnicode_AsUTF8AndSize(sys, &n2) : nullptr;
  if (!b) {
    PyErr_Clear();
    return false;
  }
  out.assign(a, static_cast<size_t>(n1));
  out.push_back('\x1f');
  out.append(b, static_cast<size_t>(n2));
  return true;
}

bool order_key(PyObject* rec, std::string& out) {
  if (!rec || !PyDict_Check(rec)) return false;
  return order_key(PyDict_GetItem(rec, VTK("ExchangeID").ptr()),
                   PyDict_GetItem(rec, VTK("OrderSysID").ptr()), out);
}

bool same_order(nb::handle rec, nb::handle exch, nb::handle sys) {
  return key(rec, VTK("ExchangeID")).equal(exch) && key(rec, VTK("OrderSysID")).equal(sys);
}

// The trade book filed by order, in book order, kept as the book gains trades. A trade replaced
// or removed, or one that cannot be filed, has the book walked again at the next look-up.
struct TradeIndex : BookListener {
  nb::object book;
  bool watched = false, stale = true;
  std::unordered_map<std::string, std::vector<nb::object>> by_order;

  void file(PyObject* rec) {
    std::string k;
    if (order_key(rec, k))
      by_order[k].push_back(nb::borrow(rec));
    else
      stale = true;
  }
  void added(PyObject*, PyObject* value) override {
    if (!stale) file(value);
  }
  void replaced(PyObject*, PyObject*, PyObject*) override { stale = true; }
  void removed(PyObject*, PyObject*) override { stale = true; }
  // The trades filed are let go at once: a book cleared at a re-login is filled again without
  // the old records kept beside it until the next look-up.
  void reset() override {
    stale = true;
    by_order.clear();
  }
  bool reads_old(PyObject*) const override { return false; }
};

// The trades of one order as the book holds them (data_lock held): walks the book only when
// the index cannot say.
std::vector<nb::object> trades_of(nb::handle self, nb::handle trades, nb::handle exch,
                                  nb::handle sys) {
  bool fresh = false;
  auto& ix = book_listener<TradeIndex>(native(self).trade_index, trades, fresh);
  std::vector<nb::object> out;
  std::string k;
  bool keyed = order_key(exch.ptr(), sys.ptr(), k);
  if (ix.watched && ix.stale) {
    ix.by_order.clear();
    ix.stale = false;
    PyObject *kk, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(trades.ptr(), &pos, &kk, &v)) ix.file(v);
  }
  if (ix.watched && !ix.stale && keyed) {
    auto it = ix.by_order.find(k);
    if (it != ix.by_order.end())
      for (const nb::object& t : it->second)
        if (same_order(t, exch, sys)) out.push_back(t);
    return out;
  }
  for (nb::handle t : nb::list(trades.attr(VTK("values"))()))
    if (same_order(t, exch, sys)) out.push_back(nb::borrow(t));
  return out;
}

}  // namespace

std::vector<nb::object> trades_of_order(nb::handle self, nb::handle order) {
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  nb::object exch = get_or_none(order, VTK("ExchangeID"));
  nb::object sys = get_or_none(order, VTK("OrderSysID"));
  if (exch.is_none() || sys.is_none() || nb::len(trades) == 0) return {};
  return trades_of(self, trades, exch, sys);
}

namespace {

nb::list get_trade_of_order(nb::handle self, nb::handle order_id) {
  DataLock hold(self);
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  nb::list out;
  if (nb::len(orders) == 0) return out;
  nb::object order = get_or_none(orders, order_id);
  if (order.is_none() || nb::len(trades) == 0) return out;
  nb::object exch = key(order, VTK("ExchangeID")), sys = key(order, VTK("OrderSysID"));
  double volume = 0;
  for (const nb::object& t : trades_of(self, trades, exch, sys)) {
    out.append(rec::snapshot(t));
    volume += num(key(t, VTK("Volume")));
  }
  double expected = num(key(order, VTK("VolumeTraded")));
  if (contains_amp(key(order, VTK("InstrumentID")))) expected *= 2;
  if (nb::len(out) > 0 && volume == expected) return out;
  return nb::list();
}

// Where each order of the order book was last seen, by exchange and order number: orders take
// their number in place, after they are stored, so the index is told by `file_order` and checked
// on every hit; a miss walks the book and files every order it passes. Filed by a digest of the
// key, not its text: the index holds an entry for every order of the day, and as every hit is
// checked against the order itself, two keys of one digest cost a walk, never a wrong answer.
struct OrderIndex {
  nb::object book;
  std::unordered_map<std::uint64_t, nb::object> order_ids;
};

std::uint64_t digest(const std::string& key) { return std::hash<std::string>{}(key); }

OrderIndex& order_index(nb::handle self, nb::handle orders) {
  std::shared_ptr<void>& held = native(self).order_index;
  if (!held) held = std::make_shared<OrderIndex>();
  auto& ix = *static_cast<OrderIndex*>(held.get());
  if (!ix.book.is(orders)) {
    ix.order_ids.clear();
    ix.book = nb::borrow(orders);
  }
  return ix;
}

}  // namespace
}  // namespace vantrel::trader::responses

namespace vantrel::trader {

void file_order(nb::handle self, nb::handle order_id, nb::handle record) {
  // An order the exchange has not numbered yet (the local record of one just sent) is filed once
  // it has its number: a trade names its order by that number.
  if (PyDict_Check(record.ptr())) {
    PyObject* sys = PyDict_GetItemWithError(record.ptr(), VTK("OrderSysID").ptr());
    if (!sys && PyErr_Occurred()) throw nb::python_error();
    // A meaning, not a fast path: the local record's plain empty text marks an order not yet
    // numbered.
    if (sys && PyUnicode_CheckExact(sys) && PyUnicode_GET_LENGTH(sys) == 0) return;
  }
  std::string k;
  if (!responses::order_key(record.ptr(), k)) return;
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  auto& ids = responses::order_index(self, orders).order_ids;
  auto [slot, added] = ids.try_emplace(responses::digest(k), nb::borrow(order_id));
  if (added || slot->second.equal(order_id)) return;
  // Another order was filed under the same number first: it keeps its place while it holds it,
  // as the walk over the book would find it first.
  std::string held;
  nb::object first = get_or_none(orders, slot->second);
  if (first.is_none() || !responses::order_key(first.ptr(), held) || held != k)
    slot->second = nb::borrow(order_id);
}

}  // namespace vantrel::trader

namespace vantrel::trader::responses {

nb::object get_order_of_trade(nb::handle self, nb::handle trade_id, bool walk) {
  DataLock hold(self);
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(trades) == 0) return nb::dict();
  nb::object trade = get_or_none(trades, trade_id);
  if (trade.is_none() || nb::len(orders) == 0) return nb::dict();
  nb::object exch = key(trade, VTK("ExchangeID")), sys = key(trade, VTK("OrderSysID"));
  OrderIndex& ix = order_index(self, orders);
  std::string k;
  bool keyed = order_key(trade.ptr(), k);
  if (keyed) {
    auto it = ix.order_ids.find(digest(k));
    if (it != ix.order_ids.end()) {
      nb::object o = get_or_none(orders, it->second);
      if (!o.is_none() && same_order(o, exch, sys)) return rec::snapshot(o);
    }
  }
  if (!walk) return nb::dict();
  // A miss: the first order of the book that matches, as before; every order passed is filed.
  ix.order_ids.clear();
  nb::object found;
  for (nb::handle kv : nb::list(orders.attr(VTK("items"))())) {
    nb::object id = kv[0], o = kv[1];
    std::string ok;
    if (order_key(o.ptr(), ok)) ix.order_ids.try_emplace(digest(ok), id);
    if (!found.is_valid() && same_order(o, exch, sys)) found = o;
  }
  return found.is_valid() ? rec::snapshot(found) : nb::dict();
}

namespace {

nb::list codes(std::initializer_list<const char*> cs) {
  nb::list l;
  for (const char* c : cs) l.append(nb::str(c));
  return l;
}

nb::object rows(nb::handle df) { return df.attr(VTK("to_dicts"))(); }

nb::object get_symbol_trade2(nb::handle self, nb::handle iid) {
  DataLock hold(self);
  nb::object df = nb::getattr(self, VTK("_TradeData"));
  if (pl::is_empty(df)) return nb::list();
  nb::object cond = pl::lit(nb::bool_(true));
  if (!empty_arg(iid))
    cond = cond.attr(VTK("__and__"))(pl::col("InstrumentID").attr(VTK("__eq__"))(iid));
  return rows(df.attr(VTK("filter"))(cond));
}

nb::object get_symbol_order2(nb::handle self, nb::handle iid, nb::handle status,
                             nb::handle offset) {
  DataLock hold(self);
  nb::object df = nb::getattr(self, VTK("_OrderData"));
  if (pl::is_empty(df)) return nb::list();
  nb::object cond = pl::lit(nb::bool_(true));
  auto and_ = [&](nb::object c) { cond = cond.attr(VTK("__and__"))(c); };
  if (!empty_arg(iid)) and_(pl::col("InstrumentID").attr(VTK("__eq__"))(iid));
  if (is_text(status, "Alive"))
    and_(pl::col("OrderStatus").attr(VTK("is_in"))(codes({"1", "3", "a"})));
  else if (is_text(status, "Finished"))
    and_(pl::col("OrderStatus").attr(VTK("is_in"))(codes({"0", "4", "5"})));
  if (is_text(offset, "Open"))
    and_(pl::col("CombOffsetFlag").attr(VTK("__eq__"))("0"));
  else if (is_text(offset, "Close"))
    and_(pl::col("CombOffsetFlag").attr(VTK("__ne__"))("0"));
  return rows(df.attr(VTK("filter"))(cond));
}

nb::object get_trade_of_order2(nb::handle self, nb::handle order_id) {
  DataLock hold(self);
  nb::object orders = nb::getattr(self, VTK("_OrderData"));
  if (pl::is_empty(orders)) return nb::list();
  nb::object order = get_or_none(nb::getattr(self, VTK("_OrderDict")), order_id);
  nb::object trades = nb::getattr(self, VTK("_TradeData"));
  if (order.is_none() || pl::is_empty(trades)) return nb::list();
  nb::object cond =
      pl::col("ExchangeID")
          .attr(VTK("__eq__"))(key(order, VTK("ExchangeID")))
          .attr(VTK("__and__"))(
              pl::col("OrderSysID").attr(VTK("__eq__"))(key(order, VTK("OrderSysID"))));
  nb::object hit = trades.attr(VTK("filter"))(cond);
  if (pl::is_empty(hit)) return nb::list();
  nb::object total = hit.attr(VTK("get_column"))("Volume").attr(VTK("sum"))();
  if (!total.equal(key(order, VTK("VolumeTraded")))) return nb::list();
  return rows(hit);
}

}  // namespace

void add_lookups(nb::dict ns) {
  def_method(
      ns, "get_symbol_trade",
      [](nb::handle self, nb::handle iid) { return get_symbol_trade(self, iid); },
      nb::arg("InstrumentID").none() = "");
  def_method(
      ns, "get_symbol_order",
      [](nb::handle self, nb::handle iid, nb::handle st, nb::handle off, nb::handle dir,
         nb::handle memo) { return get_symbol_order(self, iid, st, off, dir, memo); },
      nb::arg("InstrumentID").none() = "", nb::arg("OrderStatus").none() = "",
      nb::arg("CombOffsetFlag").none() = "", nb::arg("Direction").none() = "",
      nb::arg("OrderMemo").none() = "");
  def_method(
      ns, "get_id_order",
      [](nb::handle self, nb::handle iid, nb::handle oid, nb::handle memo) {
        return get_id_order(self, iid, oid, memo);
      },
      nb::arg("InstrumentID").none(), nb::arg("order_id").none(), nb::arg("OrderMemo").none() = "");
  def_method(
      ns, "get_trade_of_order",
      [](nb::handle self, nb::handle oid) { return get_trade_of_order(self, oid); },
      nb::arg("order_id").none());
  def_method(
      ns, "get_order_of_trade",
      [](nb::handle self, nb::handle tid) { return get_order_of_trade(self, tid); },
      nb::arg("trade_id").none());
  def_method(
      ns, "get_symbol_trade2",
      [](nb::handle self, nb::handle iid) { return get_symbol_trade2(self, iid); },
      nb::arg("InstrumentID").none() = "");
  def_method(
      ns, "get_symbol_order2",
      [](nb::handle self, nb::handle iid, nb::handle st, nb::handle off) {
        return get_symbol_order2(self, iid, st, off);
      },
      nb::arg("InstrumentID").none() = "", nb::arg("OrderStatus").none() = "",
      nb::arg("CombOffsetFlag").none() = "");
  def_method(
      ns, "get_trade_of_order2",
      [](nb::handle self, nb::handle oid) { return get_trade_of_order2(self, oid); },
      nb::arg("order_id").none());
}

}  // namespace vantrel::trader::responses
