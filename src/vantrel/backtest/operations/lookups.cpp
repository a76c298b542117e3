// The order and trade look-ups, the order-risk statistics and the trade commission of the
// back-test session, over the records its fill writes.
#include <set>
#include <tuple>
#include <vector>

#include "backtest/operations/internal.h"
#include "booking/order_checks.h"
#include "trader/fees/fees.h"

namespace vantrel::backtest::operations {

namespace {

namespace rs = trader::responses;
using rs::in_codes;

bool contains(nb::handle hay, nb::handle needle) {
  Py_ssize_t r = PyUnicode_Find(hay.ptr(), needle.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

// Python's hash-based "distinct" over tuples: the number of distinct keys.
long long distinct(const std::vector<nb::object>& keys) {
  nb::object s = nb::steal(PySet_New(nullptr));
  for (const nb::object& k : keys)
    if (PySet_Add(s.ptr(), k.ptr()) < 0) throw nb::python_error();
  return static_cast<long long>(nb::len(s));
}

nb::dict get_order_risk(nb::handle self, nb::handle iid) {
  trader::DataLock hold(self);
  nb::dict out;
  const char* keys[] = {"cancel_count", "open_volume", "order_count", "self_trade_count",
                        "order_exe",    "otr",         "repeat"};
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  if (nb::len(orders) == 0) {
    for (const char* k : keys) out[k] = 0;
    return out;
  }
  nb::list matched;
  for (nb::handle o : orders.attr("values")()) {
    nb::object own = key(o, "InstrumentID");
    if (contains(own, iid) || contains(iid, own)) matched.append(o);
  }
  nb::list trades;
  for (nb::handle t : nb::getattr(self, VTK("_TradeDict")).attr("values")())
    if (key(t, "InstrumentID").equal(iid)) trades.append(t);
  nb::object exchange = key(instrument(self, iid), "ExchangeID");

  long long cancels = 0, with_volume = 0;
  nb::object open_volume = nb::int_(0);
  std::vector<nb::object> repeats;
  for (nb::handle o : matched) {
    nb::object status = key(o, "OrderStatus");
    if (in_codes(status, {"2", "4", "5"})) ++cancels;
    if (is_text(key(o, "CombOffsetFlag"), "0")) open_volume = open_volume + key(o, "VolumeTraded");
    if (truthy(key(o, "VolumeTraded")) && in_codes(status, {"0", "2", "4", "5"})) ++with_volume;
    repeats.push_back(nb::make_tuple(key(o, "Direction"), key(o, "CombOffsetFlag"),
                                     key(o, "VolumeTotalOriginal"), key(o, "LimitPrice")));
  }
  // CZCE numbers the two sides of one match next to each other, so live its neighbouring trades of
  // opposite directions tell a self-trade. The back-test numbers its trades by its own order count
  // and fills every order at once against the recorded market, never against another order of its
  // own: its CZCE trades hold no self-trade, whatever their neighbours.
  std::vector<nb::object> pairs;
  for (nb::handle t : trades)
    if (!is_text(key(t, "ExchangeID"), "CZCE"))
      pairs.push_back(nb::make_tuple(key(t, "TradeID"), key(t, "ExchangeID")));
  long long self_trades = static_cast<long long>(pairs.size()) - distinct(pairs);
  long long count = static_cast<long long>(nb::len(matched));
  long long exe = count + cancels;
  nb::object otr;
  std::string exch = text(exchange), id = text(iid);
  if (count == 0)
    otr = nb::int_(0);
  else if (with_volume != 0)
    otr = nb::float_(static_cast<double>(exe) / static_cast<double>(with_volume) - 1);
  else if (exch == "SHFE" || exch == "INE" || id.find('T') != std::string::npos)
    otr = nb::int_(1);
  else
    // Every other exchange, the four named ones included, counts three messages per order.
    otr = nb::int_(3);
  out["cancel_count"] = cancels;
  out["open_volume"] = open_volume;
  out["order_count"] = count;
  out["self_trade_count"] = self_trades;
  out["order_exe"] = exe;
  out["otr"] = otr;
  out["repeat"] = count - distinct(repeats);
  return out;
}

}  // namespace

void add_lookups(nb::dict ns) {
  def_method(
      ns, "get_symbol_trade",
      [](nb::handle self, nb::handle iid) { return rs::get_symbol_trade(self, iid); },
      nb::arg("InstrumentID").none() = "");
  def_method(
      ns, "get_symbol_order",
      [](nb::handle self, nb::handle iid, nb::handle status, nb::handle offset, nb::handle memo) {
        return rs::get_symbol_order(self, iid, status, offset, nb::none(), memo);
      },
      nb::arg("InstrumentID").none() = "", nb::arg("OrderStatus").none() = "",
      nb::arg("CombOffsetFlag").none() = "", nb::arg("OrderMemo").none() = "");
  // The stored record and list themselves: a later change of the order shows through.
  def_method(
      ns, "get_id_order",
      [](nb::handle self, nb::handle, nb::handle order_id, nb::handle) {
        return get_or_none(nb::getattr(self, VTK("_OrderDict")), order_id);
      },
      nb::arg("InstrumentID").none(), nb::arg("order_id").none(), nb::arg("OrderMemo").none() = "");
  def_method(
      ns, "get_trade_of_order",
      [](nb::handle self, nb::handle order_id) {
        return key(item(nb::getattr(self, VTK("_OrderDict")), order_id), "trades_list");
      },
      nb::arg("order_id").none());
  def_method(
      ns, "get_order_of_trade",
      [](nb::handle self, nb::handle tid) { return rs::get_order_of_trade(self, tid); },
      nb::arg("trade_id").none());
  def_method(ns, "get_order_risk", &get_order_risk, nb::arg("InstrumentID").none() = "");
  def_method(
      ns, "get_trade_commission",
      [](nb::handle self, nb::handle iid, nb::handle tid, nb::handle block) {
        return trader::fees::trade_commission(
            self, iid, tid, block, trader::fees::CommissionPolicy{false, true, true, true});
      },
      nb::arg("InstrumentID").none() = "", nb::arg("TradeID").none() = "",
      nb::arg("block").none() = false);
  trader::fees::add_commission_split(ns, true);
  trader::fees::add_ordering(ns, false);
}

}  // namespace vantrel::backtest::operations
