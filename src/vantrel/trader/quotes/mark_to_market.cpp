// Marking a held position, its position details and the account to market on one tick.
// Runs on the tick worker's thread inside its data_lock section; the pushes it prepares are copied
// here, under the lock, and put on the owner's channel by the worker once the lock is released.
#include <cmath>

#include "trader/books.h"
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
  if (PyObject_SetItem(record.ptr(), key.ptr(), flt(v).ptr()) < 0) throw nb::python_error();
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
  double dr = is_long(item(d, VTK("Direction"))) ? 1.0 : -1.0;
  double v = field(d, volume_key);
  if (v > 0) {
    double open = field(d, VTK("OpenPrice"));
    double by_date = equal_text(item(d, VTK("OpenDate")), trading_day)
                         ? (M - open) * v * vm * dr
                         : (M - field(d, VTK("LastSettlementPrice"))) * v * vm * dr;
    put_num(d, VTK("PositionProfitByDate"), by_date);
    put_num(d, VTK("PositionProfitByTrade"), (M - open) * v * vm * dr);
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
  if (lower <= last && last <= upper) {
    price = last;
    return true;
  }
  return false;
}

void write_account(nb::handle acc, double option_value, double position_profit,
                   double float_profit) {
  put_num(acc, VTK("option_value"), option_value);
  put_num(acc, VTK("OptionValue"), option_value);
  roll_up_account(acc, VTK("static_balance"), position_profit, float_profit);
  double balance = field(acc, VTK("Balance"));
  double margin = field(acc, VTK("CurrMargin"));
  double market = balance + field(acc, VTK("option_value"));
  put_num(acc, VTK("market_balance"), market);
  market = field(acc, VTK("market_balance"));
  put_num(acc, VTK("market_risk_ratio"), market != 0.0 ? margin / market : 0.0);
}

}  // namespace

void mark_position(nb::handle position, double B, double A, double vm, bool keep_unpriced) {
  nb::object pos_long = item(position, VTK("pos_long"));
  if (truthy(pos_long)) {
    double v = num(pos_long);
    if (!(keep_unpriced && std::isnan(B))) {
      put_num(position, VTK("float_profit_long"),
              (B - field(position, VTK("open_price_long"))) * v * vm);
      put_num(position, VTK("position_profit_long"),
              (B - field(position, VTK("position_price_long"))) * v * vm);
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
              (field(position, VTK("open_price_short")) - A) * v * vm);
      put_num(position, VTK("position_profit_short"),
              (field(position, VTK("position_price_short")) - A) * v * vm);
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
  double balance = field(acc, base_key) + field(acc, VTK("PositionProfit")) +
                   field(acc, VTK("CloseProfit")) + field(acc, VTK("CashIn")) -
                   field(acc, VTK("Commission"));
  put_num(acc, VTK("Balance"), balance);
  balance = field(acc, VTK("Balance"));
  double pp = field(acc, VTK("PositionProfit"));
  double positive_pp = (0.0 > pp) ? 0.0 : pp;
  double available = balance - positive_pp - field(acc, VTK("CurrMargin")) -
                     field(acc, VTK("FrozenMargin")) - field(acc, VTK("FrozenCommission")) -
                     field(acc, VTK("FrozenCash")) - field(acc, VTK("DeliveryMargin"));
  put_num(acc, VTK("Available"), available);
  double margin = field(acc, VTK("CurrMargin"));
  put_num(acc, VTK("risk_ratio"), balance != 0.0 ? margin / balance : 0.0);
}

double mark_price(nb::handle quote) {
  double last = field(quote, VTK("LastPrice"));
  double upper = field(quote, VTK("UpperLimitPrice"));
  double lower = field(quote, VTK("LowerLimitPrice"));
  return (upper >= last && last >= lower) ? last : field(quote, VTK("PreSettlementPrice"));
}

bool mark_to_market(nb::handle self, nb::handle quote, nb::handle id, double vm, Pushes& out) {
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

  // One pass over a snapshot of the details: the ticking instrument's details are re-marked before
  // they are summed, which gives the same sums as re-marking all of them first.
  double option_value = 0.0, position_profit = 0.0, float_profit = 0.0;
  nb::object records = nb::steal(PyDict_Check(details.ptr()) ? PyDict_Values(details.ptr())
                                                             : PySequence_List(details.attr("values")().ptr()));
  if (!records.is_valid()) throw nb::python_error();
  for (nb::handle d : records) {
    nb::object instrument = item(d, VTK("InstrumentID"));
    if (mark_details && equal_text(instrument, id)) mark_detail(d, volume_key, M, vm, trading_day);
    double volume = field(d, VTK("Volume"));
    if (!(volume > 0)) continue;
    nb::object property = item(table, instrument);
    double dvm = field(property, VTK("VolumeMultiple"));
    if (!is_option(property)) {
      position_profit += field(d, VTK("PositionProfitByDate"));
      float_profit += field(d, VTK("PositionProfitByTrade"));
      continue;
    }
    double price = 0.0;
    nb::object q = get_or_none(book, instrument);
    if (q.is_none() || !quoted_price(q, price)) price = field(d, VTK("SettlementPrice"));
    double dr = is_long(item(d, VTK("Direction"))) ? 1.0 : -1.0;
    option_value += volume * dvm * price * dr;
    float_profit += volume * dvm * (price - field(d, VTK("OpenPrice"))) * dr;
  }

  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  write_account(acc, option_value, position_profit, float_profit);

  nb::dict pos_map;
  pos_map[id] = position;
  nb::dict pos_push;
  pos_push[VTK("pos")] = pos_map;
  pos_push[VTK("return")] = true;
  nb::dict acc_push;
  acc_push[VTK("account")] = acc;
  acc_push[VTK("return")] = true;
  out.position = snapshot(pos_push);
  out.account = snapshot(acc_push);
  return true;
}

}  // namespace vantrel::trader::quotes::detail
