// _checkOnRtnTrade of the back-test session: takes each trade return off its channel, books it,
// finds its order, refreshes the order's trades and trade price, and books the trade into the
// lots and leg records one trade at a time, through the live booking rules with the back-test's
// policy. Nothing is caught: an error ends the worker with what it booked so far in place.
#include <chrono>
#include <deque>
#include <thread>

#include "backtest/trade_returns/internal.h"
#include "backtest/trade_returns/trade_returns.h"
#include "py/gil.h"
#include "py/methods.h"

namespace vantrel::backtest::trade_returns {

namespace {

using trader::DataLock;
using trader::get_or_none;
using trader::has_key;
using trader::is_stop;
using trader::item;
using trader::text_of;
using trader::truthy;
using trader::trade_returns::field_num;
using trader::trade_returns::from_num;
using trader::trade_returns::set_item;
using trader::trade_returns::text_is;
using trader::trade_returns::to_num;

constexpr const char* kDoc =
    "回报队列,接收所有回报,并对业务数据做相应计算\n"
    "循环中不能有耗时运算不能阻塞,否则影响其他回报进来";

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool contains(nb::handle text, const char* part) {
  Py_ssize_t r = PyUnicode_Find(text.ptr(), nb::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

class Worker {
 public:
  explicit Worker(nb::handle self) : self_(self), nat_(trader::native(self)) {}

  void run() {
    nb::object chan = nb::getattr(self_, VTK("_OnRtnTradequeue"));
    seed_timestamp();
    while (!logged_in()) {
      if (!truthy(chan.attr("empty")())) {
        nb::object it = chan.attr("get")();
        if (is_stop(it)) return;
        chan.attr("put")(it);
      } else if (nat_.stopping.load()) {
        return;
      }
      sleep_second();
    }
    nb::object items = nb::iter(chan);
    for (;;) {
      nb::object it;
      if (!inbox_.empty()) {
        it = std::move(inbox_.front());
        inbox_.pop_front();
      } else {
        PyObject* next = PyIter_Next(items.ptr());
        if (!next) {
          if (PyErr_Occurred()) throw nb::python_error();
          return;
        }
        it = nb::steal(next);
      }
      double t = wall_seconds();
      if (!trader::wait_for_login(self_)) return;
      if (is_stop(it)) return;
      if (!handle(it, t)) return;
    }
  }

 private:
  bool logged_in() { return truthy(nb::getattr(self_, VTK("_is_login"))); }

  static void sleep_second() {
    py::without_gil([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  }

  // The account's time of last refresh starts at 0.0 when nothing set it, so the first trade's
  // time compares with a number.
  void seed_timestamp() {
    nb::object acc = nb::getattr(self_, VTK("_AccountDict"));
    nb::object stamp = get_or_none(acc, VTK("local_timestamp"));
    if (stamp.is_none()) set_item(acc, VTK("local_timestamp"), nb::float_(0.0));
  }

  // False when the worker must end (stop sentinel or shutdown while waiting for the order).
  bool handle(nb::handle it, double t) {
    nb::object rsp = get_or_none(it, VTK("rsp"));
    if (rsp.is_none() || !truthy(rsp)) return true;
    nb::object ex_trid;
    if (!trader::trade_returns::book_trade(self_, rsp, ex_trid)) return true;
    nb::object order = wait_for_order(ex_trid);
    if (!order.is_valid()) return false;

    Batch b;
    b.t = t;
    b.rsp = rsp;
    b.order = order;
    b.order_id = item(order, VTK("order_id"));
    refresh_order(b);

    nb::object iid = item(rsp, VTK("InstrumentID"));
    b.touch(iid);
    b.position = nb::getattr(self_, VTK("get_position"))(nb::arg("InstrumentID") = iid);
    b.VolumeMultiple =
        item(item(nb::getattr(self_, VTK("_ProductPropertyDict")), iid), VTK("VolumeMultiple"));
    nb::object ex = item(rsp, VTK("ExchangeID"));
    b.is_DCE = text_is(ex, "DCE") || text_is(ex, "GFEX");
    b.is_CZCE = text_is(ex, "CZCE");
    if (text_is(item(rsp, VTK("OffsetFlag")), "0"))
      backtest::trade_returns::book_open(self_, b, combos_);
    else if (text_is(item(rsp, VTK("TradeType")), "4"))
      backtest::trade_returns::close_combination(self_, b);
    else
      backtest::trade_returns::close_single(self_, b);
    backtest::trade_returns::after_trade(self_, b, ex_trid);
    return true;
  }

  // The trade's order, once the order book has it. Waits on the order signal (and looks again
  // every 50 ms for orders stored by other means); an invalid object when the worker must end:
  // the stop sentinel came on the channel meanwhile, or the session is shutting down. Other items
  // that come meanwhile are kept, in order, for after this trade.
  nb::object wait_for_order(nb::handle ex_trid) {
    nb::object chan = nb::getattr(self_, VTK("_OnRtnTradequeue"));
    nb::object getter = nb::getattr(self_, VTK("get_order_of_trade"));
    for (;;) {
      unsigned long long seen = trader::order_seq(self_);
      nb::object order = getter(ex_trid);
      if (nb::len(order) != 0) return order;
      if (truthy(chan.attr("empty")())) trader::wait_order_change(self_, seen, 0.05);
      while (!truthy(chan.attr("empty")())) {
        nb::object it = chan.attr("get_nowait")();
        if (is_stop(it)) return nb::object();
        inbox_.push_back(std::move(it));
      }
      if (nat_.stopping.load()) return nb::object();
    }
  }

  // The order's trade list, with this trade in it, and its trade price.
  void refresh_order(Batch& b) {
    DataLock hold(self_);
    if (text_is(item(b.order, VTK("OrderStatus")), "a")) return;
    nb::object trades_list = nb::getattr(self_, VTK("get_trade_of_order"))(b.order_id);
    // The list may be the order's own, filled by whoever booked the order; the trade in hand
    // joins it unless a record of the same trade is there already.
    bool listed = false;
    nb::object tid = item(b.rsp, VTK("trade_id"));
    for (nb::handle tr : trades_list) {
      if (tr.is(b.rsp)) listed = true;
      nb::object other = get_or_none(tr, VTK("trade_id"));
      if (!other.is_none() && other.equal(tid)) listed = true;
      if (listed) break;
    }
    if (!listed) trades_list.attr("append")(b.rsp);
    nb::object live = item(nb::getattr(self_, VTK("_OrderDict")), b.order_id);
    set_item(live, VTK("trades_list"), trades_list);
    if (nb::len(trades_list) == 0) return;
    nb::object oid = item(b.order, VTK("InstrumentID"));
    bool comb = contains(oid, "&");
    nb::object leg1, leg2;
    if (comb) std::tie(leg1, leg2) = split_legs(oid);
    Num s1 = Num::I(0), s2 = Num::I(0);
    for (nb::handle tr : trades_list) {
      nb::object ti = item(tr, VTK("InstrumentID"));
      bool first = !comb || ti.equal(leg1), second = comb && ti.equal(leg2);
      if (!first && !second) continue;
      Num vp = field_num(tr, VTK("Volume")) * field_num(tr, VTK("Price"));
      if (first)
        s1 = s1 + vp;
      else
        s2 = s2 + vp;
    }
    Num traded = field_num(live, VTK("VolumeTraded"));
    // An order whose traded volume does not count its trades yet keeps its last price.
    if (traded.zero()) return;
    set_item(live, VTK("trade_price"), from_num((comb ? s1 - s2 : s1) / traded));
  }

  nb::handle self_;
  trader::Native& nat_;
  std::deque<nb::object> inbox_;
  std::map<std::string, CombinationOpen> combos_;
};

}  // namespace

std::pair<nb::object, nb::object> split_legs(nb::handle order_iid) {
  nb::object tail = nb::str(order_iid).attr("rsplit")(" ", 1);
  nb::object parts = tail[nb::len(tail) - 1].attr("split")("&");
  size_t n = nb::len(parts);
  if (n > 2) throw nb::value_error("too many values to unpack (expected 2)");
  if (n < 2) throw nb::value_error("need more than 1 value to unpack");
  return {parts[0], parts[1]};
}

void add_backtest_trade_return_methods(nb::dict ns) {
  def_method(ns, "_checkOnRtnTrade", [](nb::handle self) { Worker(self).run(); }, kDoc);
}

}  // namespace vantrel::backtest::trade_returns
