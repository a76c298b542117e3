// Order-risk figures of one instrument, computed on demand from the order and trade books: orders,
// cancels, traded opening volume, self-trades, message count, order-to-trade ratio and repeats.
#include <algorithm>
#include <vector>

#include "py/polars.h"
#include "trader/orders/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::orders {

namespace {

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
  bool option = is_option(prop);
  nb::object underlying = option ? item(prop, VTK("UnderlyingInstrID")) : nb::object();
  nb::object exchange = item(prop, VTK("ExchangeID"));
  // For an option, everything written on the same underlying counts; an instrument missing from
  // the table is written on nothing we know of.
  auto same_underlying = [&](nb::handle other) {
    nb::object p = get_or_none(props, other);
    return !p.is_none() && item(p, VTK("UnderlyingInstrID")).equal(underlying);
  };

  Repeats open_keys, other_keys;
  for (nb::handle o : nb::list(orders.attr(VTK("values"))())) {
    nb::object oid = item(o, VTK("InstrumentID"));
    bool selected;
    if (option) {
      selected = same_underlying(oid);
    } else {
      int r = PySequence_Contains(oid.ptr(), id.ptr());
      if (r < 0) throw nb::python_error();
      selected = r == 1;
    }
    if (!selected) continue;
    ++f.order_count;
    nb::object status = item(o, VTK("OrderStatus"));
    nb::object flag = item(o, VTK("CombOffsetFlag"));
    long long traded = whole(item(o, VTK("VolumeTraded")));
    bool opening = is_text(flag, "0");
    if (in_codes(status, {"2", "4", "5"})) ++f.cancel_count;
    if (opening) f.open_volume += traded;
    if (traded != 0 && in_codes(status, {"0", "2", "4", "5"})) ++f.with_volume;
    (opening ? open_keys : other_keys)
        .add(key_of(o, {"Direction", "CombOffsetFlag", "VolumeTotalOriginal", "LimitPrice"}));
  }
  f.repeat_open = open_keys.count();
  f.repeat_close = other_keys.count();

  nb::object trades = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(trades) != 0) {
    std::vector<nb::object> elsewhere;
    std::vector<std::pair<nb::object, nb::object>> czce;
    for (nb::handle t : nb::list(trades.attr(VTK("values"))())) {
      nb::object tid = item(t, VTK("InstrumentID"));
      if (option ? !same_underlying(tid) : !tid.equal(id)) continue;
      if (is_text(item(t, VTK("ExchangeID")), "CZCE"))
        czce.emplace_back(as_int(item(t, VTK("TradeID"))), item(t, VTK("Direction")));
      else
        elsewhere.push_back(nb::borrow(t));
    }
    f.self_trade_count = repeated_ids(elsewhere) + czce_pairs(czce);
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
