// Order-risk figures of one instrument, computed on demand from the order and trade books: orders,
// cancels, traded opening volume, self-trades, message count, order-to-trade ratio and repeats.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "py/polars.h"
#include "trader/kept_rows.h"
#include "trader/orders/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::orders {

namespace {

// Counts `key` up (+1) or down (-1) in `keys` (key -> how many records have it), dropping a key
// whose count reaches 0, so the dict's size is the number of distinct keys.
void count_key(nb::dict& keys, nb::handle key, int sign) {
  PyObject* had = PyDict_GetItemWithError(keys.ptr(), key.ptr());
  if (!had && PyErr_Occurred()) throw nb::python_error();
  long long n = (had ? PyLong_AsLongLong(had) : 0) + sign;
  if (n > 0)
    keys[key] = n;
  else if (had && PyDict_DelItem(keys.ptr(), key.ptr()) < 0)
    throw nb::python_error();
}

using quotes::detail::is_code;

bool in_codes(nb::handle v, std::initializer_list<const char*> codes) {
  for (const char* c : codes)
    if (is_text(v, c)) return true;
  return false;
}

bool is_option(nb::handle prop) {
  nb::object kind = item(prop, VTK("OptionsType"));
  return is_code(kind, 1) || is_code(kind, 2);
}

long long whole(nb::handle v) { return nb::cast<long long>(v); }

struct Figures {
  long long cancel_count = 0, open_volume = 0, order_count = 0, self_trade_count = 0;
  long long with_volume = 0;  // orders with traded volume, for otr
  long long repeat_open = 0, repeat_close = 0;
  nb::object otr = nb::int_(0);
};

nb::dict result(const Figures& f, bool nine) {
  nb::dict d;
  d["cancel_count"] = f.cancel_count;
  d["open_volume"] = f.open_volume;
  d["order_count"] = f.order_count;
  d["self_trade_count"] = f.self_trade_count;
  d["order_exe"] = f.order_count + f.cancel_count;
  d["otr"] = f.otr;
  d["repeat"] = f.repeat_open + f.repeat_close;
  if (nine) {
    d["repeat_open"] = f.repeat_open;
    d["repeat_close"] = f.repeat_close;
  }
  return d;
}

// Records beyond the first of each key: the count less the number of distinct keys.
class Repeats {
 public:
  void add(nb::handle key) {
    if (PySet_Add(seen_.ptr(), key.ptr()) < 0) throw nb::python_error();
    ++n_;
  }
  long long count() const { return n_ - static_cast<long long>(nb::len(seen_)); }

 private:
  nb::set seen_;
  long long n_ = 0;
};

nb::object key_of(nb::handle record, std::initializer_list<const char*> names) {
  nb::list parts;
  for (const char* n : names) parts.append(item(record, nb::str(n)));
  return nb::steal(PyList_AsTuple(parts.ptr()));
}

// Trades of the same id on an exchange other than CZCE: every occurrence beyond the first.
long long repeated_ids(const std::vector<nb::object>& trades) {
  Repeats r;
  for (const nb::object& t : trades) {
    nb::object pair = nb::make_tuple(nb::str(item(t, VTK("TradeID"))), item(t, VTK("ExchangeID")));
    r.add(pair);
  }
  return r.count();
}

// CZCE numbers its trades one by one: neighbours one apart with opposite sides met each other.
long long czce_pairs(const std::vector<std::pair<nb::object, nb::object>>& seq) {
  long long n = 0;
  nb::int_ one(1), minus_one(-1);
  for (size_t k = 1; k < seq.size(); ++k) {
    PyObject* d = PyNumber_Subtract(seq[k].first.ptr(), seq[k - 1].first.ptr());
    if (!d) throw nb::python_error();
    nb::object diff = nb::steal(d);
    if ((diff.equal(one) || diff.equal(minus_one)) && !seq[k].second.equal(seq[k - 1].second)) ++n;
  }
  return n;
}

nb::object as_int(nb::handle text) {
  PyObject* v = PyNumber_Long(text.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// Whether an order's instrument is among those the figures of `id` count: for an option, any
// instrument written on the same underlying (one missing from the table is written on nothing
// we know of); otherwise any instrument whose id holds `id`.
struct Selection {
  bool option = false;
  nb::object id, props, underlying;
  bool operator()(nb::handle oid) const {
    if (option) {
      nb::object p = get_or_none(props, oid);
      return !p.is_none() && item(p, VTK("UnderlyingInstrID")).equal(underlying);
    }
    int r = PySequence_Contains(oid.ptr(), id.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
  }
};

// What one order adds to the figures of its instrument.
struct OrderPart {
  // Not yet counted, counted into its instrument, or counted as unreadable.
  enum State { kNew, kRead, kUnread } state = kNew;
  nb::object instrument;
  bool cancel = false, opening = false, with_volume = false;
  long long traded = 0;
  nb::object key;  // Direction, CombOffsetFlag, VolumeTotalOriginal, LimitPrice
};

OrderPart order_part(nb::handle o) {
  OrderPart p;
  p.instrument = item(o, VTK("InstrumentID"));
  nb::object status = item(o, VTK("OrderStatus"));
  nb::object flag = item(o, VTK("CombOffsetFlag"));
  p.traded = whole(item(o, VTK("VolumeTraded")));
  p.opening = is_text(flag, "0");
  p.cancel = in_codes(status, {"2", "4", "5"});
  p.with_volume = p.traded != 0 && in_codes(status, {"0", "2", "4", "5"});
  p.key = key_of(o, {"Direction", "CombOffsetFlag", "VolumeTotalOriginal", "LimitPrice"});
  return p;
}

void add_part(Figures& f, Repeats& open_keys, Repeats& other_keys, const OrderPart& p) {
  ++f.order_count;
  if (p.cancel) ++f.cancel_count;
  if (p.opening) f.open_volume += p.traded;
  if (p.with_volume) ++f.with_volume;
  (p.opening ? open_keys : other_keys).add(p.key);
}

// The orders' share of the figures, walking every order.
void walk_orders(nb::handle orders, const Selection& selected, Figures& f) {
  Repeats open_keys, other_keys;
  for (nb::handle o : nb::list(orders.attr(VTK("values"))())) {
    if (!selected(item(o, VTK("InstrumentID")))) continue;
    add_part(f, open_keys, other_keys, order_part(o));
  }
  f.repeat_open = open_keys.count();
  f.repeat_close = other_keys.count();
}

// What one trade adds to the self-trade count of its instrument.
struct TradePart {
  // Not yet counted, counted into its instrument, or counted as unreadable.
  enum State { kNew, kRead, kUnread } state = kNew;
  nb::object instrument;
  bool czce = false;
  nb::object key;        // (TradeID, ExchangeID), elsewhere than on CZCE
  nb::object number;     // the TradeID as a number, on CZCE
  nb::object direction;  // on CZCE
};

TradePart trade_part(nb::handle t) {
  TradePart p;
  p.instrument = item(t, VTK("InstrumentID"));
  p.czce = is_text(item(t, VTK("ExchangeID")), "CZCE");
  if (p.czce) {
    p.number = as_int(item(t, VTK("TradeID")));
    p.direction = item(t, VTK("Direction"));
  } else {
    p.key = nb::make_tuple(nb::str(item(t, VTK("TradeID"))), item(t, VTK("ExchangeID")));
  }
  return p;
}

// The trades' share of the figures, walking every trade.
long long walk_trades(nb::handle trades, const std::function<bool(nb::handle)>& chosen) {
  std::vector<nb::object> elsewhere;
  std::vector<std::pair<nb::object, nb::object>> czce;
  for (nb::handle t : nb::list(trades.attr(VTK("values"))())) {
    if (!chosen(item(t, VTK("InstrumentID")))) continue;
    if (is_text(item(t, VTK("ExchangeID")), "CZCE"))
      czce.emplace_back(as_int(item(t, VTK("TradeID"))), item(t, VTK("Direction")));
    else
      elsewhere.push_back(nb::borrow(t));
  }
  return repeated_ids(elsewhere) + czce_pairs(czce);
}

// The trades' self-trade figures per instrument, kept as the trade book changes: the statistics
// logged on every order return would otherwise walk the whole day's trades each time, holding
// data_lock and the GIL meanwhile, while order calls wait for both.
class KeptTrades {
 public:
  explicit KeptTrades(nb::handle book) : book_(nb::borrow(book)) {}
  bool follows(nb::handle book) const { return book_.is(book); }

  // The self-trade count of the chosen instruments; false when a trade cannot be read (the walk
  // then gives the count, or the error, as it always did).
  bool self_trades(nb::handle trades, const std::function<bool(nb::handle)>& chosen,
                   long long& out) {
    rows_.sync(
        trades, [&](PyObject* record, TradePart& p) { read(record, p); },
        [&](TradePart& p) {
          count(p, -1);
          p = TradePart();
        });
    if (unread_ > 0) return false;
    std::vector<const Instrument*> picked;
    nb::set picked_ids;
    bool czce = false;
    for (auto [iid, index] : index_) {
      const Instrument& in = instruments_[nb::cast<size_t>(index)];
      if (in.others == 0 && in.czce == 0) continue;
      if (!chosen(iid)) continue;
      picked.push_back(&in);
      if (PySet_Add(picked_ids.ptr(), iid.ptr()) < 0) throw nb::python_error();
      czce = czce || in.czce > 0;
    }
    long long others = 0;
    for (const Instrument* in : picked) others += in->others;
    long long distinct;
    if (picked.size() == 1) {
      distinct = static_cast<long long>(nb::len(picked[0]->keys));
    } else {
      nb::set keys;
      for (const Instrument* in : picked)
        for (auto [k, n] : in->keys)
          if (PySet_Add(keys.ptr(), k.ptr()) < 0) throw nb::python_error();
      distinct = static_cast<long long>(nb::len(keys));
    }
    out = others - distinct;
    if (czce) {
      // Neighbours in the book's order: only the CZCE trades of the chosen instruments are read.
      std::vector<std::pair<nb::object, nb::object>> seq;
      for (const TradePart* p : rows_.rows()) {
        if (p->state != TradePart::kRead || !p->czce) continue;
        int in = PySet_Contains(picked_ids.ptr(), p->instrument.ptr());
        if (in < 0) throw nb::python_error();
        if (in) seq.emplace_back(p->number, p->direction);
      }
      out += czce_pairs(seq);
    }
    return true;
  }

 private:
  struct Instrument {
    long long others = 0, czce = 0;  // trades counted elsewhere than on CZCE, and on CZCE
    nb::dict keys;                   // key -> how many trades elsewhere have it
  };

  void read(PyObject* record, TradePart& p) {
    count(p, -1);
    try {
      p = trade_part(record);
      bool hashable = PyObject_Hash(p.instrument.ptr()) != -1 &&
                      (p.czce || PyObject_Hash(p.key.ptr()) != -1);
      if (!hashable) throw nb::python_error();
      p.state = TradePart::kRead;
    } catch (...) {
      PyErr_Clear();
      p = TradePart();
      p.state = TradePart::kUnread;
    }
    count(p, +1);
  }

  // Adds (+1) or takes back (-1) what a trade counts.
  void count(const TradePart& p, int sign) {
    if (p.state == TradePart::kNew) return;
    if (p.state == TradePart::kUnread) {
      unread_ += sign;
      return;
    }
    Instrument& in = instrument(p.instrument);
    if (p.czce) {
      in.czce += sign;
      return;
    }
    in.others += sign;
    count_key(in.keys, p.key, sign);
  }

  Instrument& instrument(nb::handle iid) {
    nb::object index = get_or_none(index_, iid);
    if (index.is_none()) {
      index = nb::int_(instruments_.size());
      index_[iid] = index;
      instruments_.emplace_back();
    }
    return instruments_[nb::cast<size_t>(index)];
  }

  nb::object book_;  // the book the figures follow
  KeptRows<TradePart> rows_;
  long long unread_ = 0;
  nb::dict index_;  // instrument id -> its place in instruments_
  std::vector<Instrument> instruments_;
};

// The orders' figures per instrument, kept as the orders change, so the statistics logged on
// every order return cost the instruments of the book rather than its orders.
class KeptFigures {
 public:
  explicit KeptFigures(nb::handle book) : book_(nb::borrow(book)) {}
  bool follows(nb::handle book) const { return book_.is(book); }

  // The orders' share of the figures; false when an order cannot be read (the walk then gives
  // the figures, or the error, as it always did).
  bool figures(nb::handle orders, const Selection& selected, Figures& f) {
    rows_.sync(
        orders, [&](PyObject* record, OrderPart& p) { read(record, p); },
        [&](OrderPart& p) {
          count(p, -1);
          p = OrderPart();
        });
    if (unread_ > 0) return false;
    std::vector<const Instrument*> chosen;
    for (auto [iid, index] : index_) {
      const Instrument& in = instruments_[nb::cast<size_t>(index)];
      if (in.orders == 0 || !selected(iid)) continue;
      chosen.push_back(&in);
      f.order_count += in.orders;
      f.cancel_count += in.cancels;
      f.open_volume += in.open_volume;
      f.with_volume += in.with_volume;
    }
    f.repeat_open = repeats(chosen, &Instrument::opening, &Instrument::open_keys);
    f.repeat_close = repeats(chosen, &Instrument::closing, &Instrument::other_keys);
    return true;
  }

 private:
  struct Instrument {
    long long orders = 0, cancels = 0, open_volume = 0, with_volume = 0;
    long long opening = 0, closing = 0;  // orders counted into each set of keys
    nb::dict open_keys, other_keys;      // key -> how many orders have it
  };

  void read(PyObject* record, OrderPart& p) {
    count(p, -1);
    try {
      p = order_part(record);
      bool hashable = PyObject_Hash(p.instrument.ptr()) != -1 && PyObject_Hash(p.key.ptr()) != -1;
      if (!hashable) throw nb::python_error();
      p.state = OrderPart::kRead;
    } catch (...) {
      PyErr_Clear();
      p = OrderPart();
      p.state = OrderPart::kUnread;
    }
    count(p, +1);
  }

  // Adds (+1) or takes back (-1) what an order counts.
  void count(const OrderPart& p, int sign) {
    if (p.state == OrderPart::kNew) return;
    if (p.state == OrderPart::kUnread) {
      unread_ += sign;
      return;
    }
    Instrument& in = instrument(p.instrument);
    in.orders += sign;
    if (p.cancel) in.cancels += sign;
    if (p.opening) in.open_volume += sign * p.traded;
    if (p.with_volume) in.with_volume += sign;
    (p.opening ? in.opening : in.closing) += sign;
    count_key(p.opening ? in.open_keys : in.other_keys, p.key, sign);
  }

  Instrument& instrument(nb::handle iid) {
    nb::object index = get_or_none(index_, iid);
    if (index.is_none()) {
      index = nb::int_(instruments_.size());
      index_[iid] = index;
      instruments_.emplace_back();
    }
    return instruments_[nb::cast<size_t>(index)];
  }

  // Orders beyond the first of each key, over the chosen instruments.
  static long long repeats(const std::vector<const Instrument*>& chosen,
                           long long Instrument::* counted, nb::dict Instrument::* keys) {
    long long n = 0;
    for (const Instrument* in : chosen) n += in->*counted;
    if (chosen.size() == 1) return n - static_cast<long long>(nb::len(chosen[0]->*keys));
    nb::set distinct;
    for (const Instrument* in : chosen)
      for (auto [k, n] : in->*keys)
        if (PySet_Add(distinct.ptr(), k.ptr()) < 0) throw nb::python_error();
    return n - static_cast<long long>(nb::len(distinct));
  }

  nb::object book_;  // the book the figures follow
  KeptRows<OrderPart> rows_;
  long long unread_ = 0;
  nb::dict index_;  // instrument id -> its place in instruments_
  std::vector<Instrument> instruments_;
};

// What the figures keep of the session's books, as the books change.
struct KeptBooks {
  std::unique_ptr<KeptFigures> orders;
  std::unique_ptr<KeptTrades> trades;
};

nb::object get_order_risk(nb::handle self, nb::handle id) {
  DataLock hold(self);
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  Figures f;
  if (nb::len(orders) == 0) return result(f, false);
  nb::object props = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object prop = get_or_none(props, id);
  // The empty text or an id the table lacks gives a plain answer rather than a missing-key error
  // that would end the worker asking (the order-return worker logs these figures).
  if (prop.is_none()) return nb::str(("委托风控统计失败,合约表中没有合约:" + text_of(id)).c_str());
  Selection selected;
  selected.option = is_option(prop);
  selected.id = nb::borrow(id);
  selected.props = props;
  if (selected.option) selected.underlying = item(prop, VTK("UnderlyingInstrID"));
  nb::object exchange = item(prop, VTK("ExchangeID"));
  bool option = selected.option;
  auto same_underlying = [&](nb::handle other) { return selected(other); };

  std::shared_ptr<void>& held = native(self).order_risk;
  if (!held) held = std::make_shared<KeptBooks>();
  KeptBooks& books = *static_cast<KeptBooks*>(held.get());
  if (PyDict_Check(orders.ptr()) && (!books.orders || !books.orders->follows(orders)))
    books.orders = std::make_unique<KeptFigures>(orders);  // a new book: its orders are read afresh
  Figures kept;
  if (PyDict_Check(orders.ptr()) && books.orders->figures(orders, selected, kept))
    f = kept;
  else
    walk_orders(orders, selected, f);

  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(trades) != 0) {
    std::function<bool(nb::handle)> chosen = [&](nb::handle tid) {
      return option ? same_underlying(tid) : tid.equal(id);
    };
    if (PyDict_Check(trades.ptr()) && (!books.trades || !books.trades->follows(trades)))
      books.trades = std::make_unique<KeptTrades>(trades);  // a new book: read afresh
    if (!PyDict_Check(trades.ptr()) ||
        !books.trades->self_trades(trades, chosen, f.self_trade_count))
      f.self_trade_count = walk_trades(trades, chosen);
  }

  long long exe = f.order_count + f.cancel_count;
  if (f.order_count == 0) {
    f.otr = nb::int_(0);
  } else if (f.with_volume == 0) {
    if (is_text(exchange, "SHFE") || is_text(exchange, "INE"))
      f.otr = nb::float_(static_cast<double>(exe) / 1 - 1);
    else if (is_text(exchange, "CFFEX"))
      f.otr = nb::int_(1);
    else if (is_text(exchange, "DCE") || is_text(exchange, "CZCE") || is_text(exchange, "GFEX"))
      f.otr = nb::int_(3);
  } else {
    f.otr = nb::float_(static_cast<double>(exe) / static_cast<double>(f.with_volume) - 1);
  }
  return result(f, true);
}

// The same figures from the DataFrame mirrors, with their own rules for cancels, self-trades,
// otr and repeats.
nb::object get_order_risk2(nb::handle self, nb::handle id) {
  DataLock hold(self);
  Figures f;
  nb::object order_df = nb::getattr(self, VTK("_OrderData"));
  if (pl::is_empty(order_df)) return result(f, false);
  nb::object rows = order_df.attr(VTK("filter"))(pl::col("InstrumentID").attr(VTK("__eq__"))(id))
                        .attr(VTK("to_dicts"))();
  Repeats keys;
  bool shfe_like = false, other_known = false;
  for (nb::handle o : rows) {
    ++f.order_count;
    nb::object status = item(o, VTK("OrderStatus"));
    long long traded = whole(item(o, VTK("VolumeTraded")));
    if (whole(item(o, VTK("VolumeTotal"))) > 0 && in_codes(status, {"0", "4", "5"}))
      ++f.cancel_count;
    if (is_text(item(o, VTK("CombOffsetFlag")), "0")) f.open_volume += traded;
    if (traded > 0) ++f.with_volume;
    nb::object ex = item(o, VTK("ExchangeID"));
    if (is_text(ex, "SHFE") || is_text(ex, "INE")) shfe_like = true;
    if (in_codes(ex, {"DCE", "CZCE", "GFEX", "CFFEX"})) other_known = true;
    keys.add(key_of(
        o, {"InstrumentID", "CombOffsetFlag", "Direction", "VolumeTotalOriginal", "LimitPrice"}));
  }
  f.repeat_open = keys.count();  // one figure over all orders: shown as `repeat`

  nb::object trade_df = nb::getattr(self, VTK("_TradeData"));
  if (!pl::is_empty(trade_df)) {
    nb::object mine = trade_df.attr(VTK("filter"))(pl::col("InstrumentID").attr(VTK("__eq__"))(id))
                          .attr(VTK("to_dicts"))();
    std::vector<nb::object> elsewhere;
    std::vector<std::pair<nb::object, nb::object>> czce;
    for (nb::handle t : mine) {
      if (!is_text(item(t, VTK("ExchangeID")), "CZCE"))
        elsewhere.push_back(nb::borrow(t));
      else
        czce.emplace_back(as_int(item(t, VTK("TradeID")).attr(VTK("replace"))(" ", "")),
                          item(t, VTK("Direction")));
    }
    if (!elsewhere.empty()) {
      f.self_trade_count = repeated_ids(elsewhere);
    } else if (!czce.empty()) {
      std::stable_sort(czce.begin(), czce.end(), [](const auto& a, const auto& b) {
        int lt = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
        if (lt < 0) throw nb::python_error();
        return lt == 1;
      });
      long long n = 0;
      for (size_t k = 1; k < czce.size(); ++k) {
        PyObject* next = PyNumber_Add(czce[k - 1].first.ptr(), nb::int_(1).ptr());
        if (!next) throw nb::python_error();
        if (czce[k].first.equal(nb::steal(next)) && !czce[k].second.equal(czce[k - 1].second)) ++n;
      }
      f.self_trade_count = n;
    }
  }

  long long exe = f.order_count + f.cancel_count;
  if (f.order_count == 0) {
    f.otr = nb::int_(0);
  } else if (f.with_volume == 0) {
    int r = PySequence_Contains(id.ptr(), nb::str("T").ptr());
    if (r < 0) throw nb::python_error();
    if (shfe_like || r == 1)
      f.otr = nb::int_(1);
    else if (other_known)
      f.otr = nb::int_(3);
  } else {
    f.otr = nb::float_(static_cast<double>(exe) / static_cast<double>(f.with_volume) - 1);
  }
  return result(f, false);
}

}  // namespace

void add_risk(nb::dict ns) {
  def_method(
      ns, "get_order_risk", [](nb::handle self, nb::handle id) { return get_order_risk(self, id); },
      nb::arg("InstrumentID") = "");
  def_method(
      ns, "get_order_risk2",
      [](nb::handle self, nb::handle id) { return get_order_risk2(self, id); },
      nb::arg("InstrumentID") = "");
}

void add_order_methods(nb::dict ns) {
  add_entry(ns);
  add_cancel(ns);
  add_prices(ns);
  add_risk(ns);
}

}  // namespace vantrel::trader::orders
