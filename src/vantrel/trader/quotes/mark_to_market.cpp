// Marking a held position, its position details and the account to market on one tick.
// Runs on the tick worker's thread inside its data_lock section; the pushes it prepares are copied
// here, under the lock, and put on the owner's channel by the worker once the lock is released.
#include <cmath>

#include "booking/account.h"
#include "booking/profit.h"
#include "trader/books.h"
#include "trader/dict_changes.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::quotes::detail {

namespace {

constexpr double kNaN = NAN;

bool is_option(nb::handle property) {
  nb::object t = item(property, VTK("OptionsType"));
  return is_code(t, 1) || is_code(t, 2);
}

bool is_long(nb::handle direction) { return is_code(direction, 0); }

void put_num(nb::handle record, nb::handle key, double v) {
  nb::object f = flt(v);
  int r = PyDict_CheckExact(record.ptr()) ? PyDict_SetItem(record.ptr(), key.ptr(), f.ptr())
                                          : PyObject_SetItem(record.ptr(), key.ptr(), f.ptr());
  if (r < 0) throw nb::python_error();
}

double field(nb::handle record, nb::handle key) { return num(item(record, key)); }

bool equal_text(nb::handle a, nb::handle b) {
  if (a.ptr() == b.ptr()) return true;
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Step of one detail of the ticking instrument (single, not an option).
void mark_detail(nb::handle d, nb::handle volume_key, double M, double vm, nb::handle trading_day) {
  double dr = booking::side_sign(is_long(item(d, VTK("Direction"))));
  double v = field(d, volume_key);
  if (v > 0) {
    double open = field(d, VTK("OpenPrice"));
    // The last settlement is read only for a lot opened before the trading day.
    bool today = equal_text(item(d, VTK("OpenDate")), trading_day);
    double settle = today ? open : field(d, VTK("LastSettlementPrice"));
    booking::LotMark mark = booking::mark_lot(M, open, settle, today, v, vm, dr);
    put_num(d, VTK("PositionProfitByDate"), mark.by_date);
    put_num(d, VTK("PositionProfitByTrade"), mark.by_trade);
  } else {
    put_num(d, VTK("PositionProfitByDate"), 0.0);
    put_num(d, VTK("PositionProfitByTrade"), 0.0);
  }
}

// q's LastPrice when it lies within q's limits, else nothing.
bool quoted_price(nb::handle q, double& price) {
  double last = field(q, VTK("LastPrice"));
  double lower = field(q, VTK("LowerLimitPrice"));
  double upper = field(q, VTK("UpperLimitPrice"));
  if (booking::within_limits(last, lower, upper)) {
    price = last;
    return true;
  }
  return false;
}

// Reads what the sums take of a detail, in the order the figures are needed (a missing field
// raises as the sum itself would), and notes its changes and its table entry's as of now.
void read_lot(DetailWalk::Lot& l, nb::handle table, nb::handle book) {
  l.rec.hold(l.rec.get());
  l.entry.clear();
  l.quote.clear();
  l.option = false;
  double volume = field(l.rec.get(), VTK("Volume"));
  l.counted = volume > 0;
  if (l.counted) {
    nb::object property = item(table, l.instrument);
    double dvm = field(property, VTK("VolumeMultiple"));
    l.option = is_option(property);
    if (!l.option) {
      l.by_date = field(l.rec.get(), VTK("PositionProfitByDate"));
      l.by_trade = field(l.rec.get(), VTK("PositionProfitByTrade"));
    } else {
      double price = 0.0;
      nb::object q = get_or_none(book, l.instrument);
      if (q.is_none() || !quoted_price(q, price)) price = field(l.rec.get(), VTK("SettlementPrice"));
      if (!q.is_none()) l.quote.note(q);
      l.sign = booking::side_sign(is_long(item(l.rec.get(), VTK("Direction"))));
      l.open = field(l.rec.get(), VTK("OpenPrice"));
      l.volume = volume;
      l.vm = dvm;
      l.price = price;
    }
    l.entry.note(property);
  }
  l.rec.note(l.rec.get());
}

// The account's own figures that the roll-up reads, with `base_key` as its starting balance.
booking::AccountFigures figures(nb::handle acc, nb::handle base_key) {
  booking::AccountFigures a;
  a.static_balance = field(acc, base_key);
  a.close_profit = field(acc, VTK("CloseProfit"));
  a.cash_in = field(acc, VTK("CashIn"));
  a.commission = field(acc, VTK("Commission"));
  a.curr_margin = field(acc, VTK("CurrMargin"));
  a.frozen_margin = field(acc, VTK("FrozenMargin"));
  a.frozen_commission = field(acc, VTK("FrozenCommission"));
  a.frozen_cash = field(acc, VTK("FrozenCash"));
  a.delivery_margin = field(acc, VTK("DeliveryMargin"));
  return a;
}

void write_account(nb::handle acc, const booking::HeldSums& sums) {
  put_num(acc, VTK("option_value"), sums.option_value);
  put_num(acc, VTK("OptionValue"), sums.option_value);
  put_num(acc, VTK("PositionProfit"), sums.position_profit);
  put_num(acc, VTK("float_profit"), sums.float_profit);
  booking::AccountFigures a = figures(acc, VTK("static_balance"));
  double position_profit = field(acc, VTK("PositionProfit"));
  booking::RollUp r = booking::roll_up(a, position_profit, field(acc, VTK("option_value")));
  put_num(acc, VTK("Balance"), r.balance);
  put_num(acc, VTK("Available"), r.available);
  put_num(acc, VTK("market_balance"), r.market_balance);
  put_num(acc, VTK("risk_ratio"), r.risk_ratio);
  put_num(acc, VTK("market_risk_ratio"), r.market_risk_ratio);
}

}  // namespace

void mark_position(nb::handle position, double B, double A, double vm, bool keep_unpriced) {
  nb::object pos_long = item(position, VTK("pos_long"));
  if (truthy(pos_long)) {
    double v = num(pos_long);
    if (!(keep_unpriced && std::isnan(B))) {
      put_num(position, VTK("float_profit_long"),
              booking::side_profit(B, field(position, VTK("open_price_long")), v, vm));
      put_num(position, VTK("position_profit_long"),
              booking::side_profit(B, field(position, VTK("position_price_long")), v, vm));
    }
  } else {
    put_num(position, VTK("float_profit_long"), kNaN);
    put_num(position, VTK("position_profit_long"), kNaN);
  }
  nb::object pos_short = item(position, VTK("pos_short"));
  if (truthy(pos_short)) {
    double v = num(pos_short);
    if (!(keep_unpriced && std::isnan(A))) {
      put_num(position, VTK("float_profit_short"),
              booking::side_profit(field(position, VTK("open_price_short")), A, v, vm));
      put_num(position, VTK("position_profit_short"),
              booking::side_profit(field(position, VTK("position_price_short")), A, v, vm));
    }
  } else {
    put_num(position, VTK("float_profit_short"), kNaN);
    put_num(position, VTK("position_profit_short"), kNaN);
  }
}

void roll_up_account(nb::handle acc, nb::handle base_key, double position_profit,
                     double float_profit) {
  put_num(acc, VTK("PositionProfit"), position_profit);
  put_num(acc, VTK("float_profit"), float_profit);
  booking::RollUp r =
      booking::roll_up(figures(acc, base_key), field(acc, VTK("PositionProfit")), 0.0);
  put_num(acc, VTK("Balance"), r.balance);
  put_num(acc, VTK("Available"), r.available);
  put_num(acc, VTK("risk_ratio"), r.risk_ratio);
}

double mark_price(nb::handle quote) {
  double last = field(quote, VTK("LastPrice"));
  double upper = field(quote, VTK("UpperLimitPrice"));
  double lower = field(quote, VTK("LowerLimitPrice"));
  return booking::within_limits(last, lower, upper) ? last
                                                    : field(quote, VTK("PreSettlementPrice"));
}

bool mark_to_market(nb::handle self, nb::handle quote, nb::handle id, double vm, DetailWalk& walk,
                    Pushes& out) {
  nb::object held = nb::getattr(self, VTK("_Position"));
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (!has_key(held, id) || !has_key(table, id)) return false;
  nb::object position = item(held, id);

  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  nb::object book = nb::getattr(self, VTK("_Quote"));
  nb::object trading_day = nb::getattr(self, VTK("TradingDay"), nb::none());
  bool single = !is_combination(id);

  nb::handle volume_key = VTK("Volume");
  bool mark_details = false;
  double M = 0.0;
  if (!single) {
    nb::object leg1, leg2;
    if (combination_legs(id, leg1, leg2) && has_key(book, leg1) && has_key(book, leg2)) {
      nb::dict sp = spread_price(item(book, leg1), item(book, leg2));
      mark_position(position, num(sp[VTK("BidPrice1")]), num(sp[VTK("AskPrice1")]), vm);
    }
  } else {
    M = mark_price(quote);
    mark_position(position, M, M, vm);
    nb::object exchange = item(quote, VTK("ExchangeID"));
    if (PyUnicode_Check(exchange.ptr()) &&
        (PyUnicode_CompareWithASCIIString(exchange.ptr(), "DCE") == 0 ||
         PyUnicode_CompareWithASCIIString(exchange.ptr(), "GFEX") == 0))
      volume_key = VTK("TimeFirstVolume");
    mark_details = !is_option(item(table, id));
  }

  // One pass over the details in the book's order: the ticking instrument's details are re-marked
  // before they are summed, which gives the same sums as re-marking all of them first. What is
  // kept of the others is what a read would give, since nothing wrote them (see DetailWalk).
  const bool fresh = !(walk.book.unchanged(details) && walk.table.unchanged(table));
  if (fresh) {
    walk.book.clear();  // until a whole walk went through
    walk.table.clear();
    walk.lots.clear();
    nb::object records = nb::steal(PyDict_Check(details.ptr())
                                       ? PyDict_Values(details.ptr())
                                       : PySequence_List(details.attr(VTK("values"))().ptr()));
    if (!records.is_valid()) throw nb::python_error();
    for (nb::handle d : records) {
      walk.lots.emplace_back();
      walk.lots.back().rec.hold(d);
    }
  }
  // An option valued without a quote stays so while the quote book gains no entry.
  const bool quotes_same = walk.quotes.unchanged(book);
  walk.quotes.clear();  // until a whole walk went through
  booking::HeldSums sums;
  for (DetailWalk::Lot& l : walk.lots) {
    // Changed since it was read, or never read or not counted: read it again.
    const bool stale = !l.rec.unchanged() || (l.entry.held() && !l.entry.unchanged()) ||
                       (l.option && (!quotes_same || (l.quote.held() && !l.quote.unchanged())));
    if (stale) l.instrument = item(l.rec.get(), VTK("InstrumentID"));
    const bool ticking = mark_details && equal_text(l.instrument, id);
    if (ticking) mark_detail(l.rec.get(), volume_key, M, vm, trading_day);
    if (stale || ticking) read_lot(l, table, book);
    if (!l.counted) continue;
    if (l.option)
      sums.add_option(l.volume, l.vm, l.price, l.open, l.sign);
    else
      sums.add_futures(l.by_date, l.by_trade);
  }
  walk.quotes.note(book);
  if (fresh) {
    walk.book.note(details);
    walk.table.note(table);
  }

  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  write_account(acc, sums);

  // {"pos": {id: position}} copied as a whole would be, without the map that only the copy needs.
  nb::dict pos_map;
  pos_map[id] = snapshot(position);
  nb::dict pos_push;
  pos_push[VTK("pos")] = pos_map;
  pos_push[VTK("return")] = true;
  out.position = std::move(pos_push);
  out.account = push_copy(VTK("account"), acc);
  return true;
}

}  // namespace vantrel::trader::quotes::detail
