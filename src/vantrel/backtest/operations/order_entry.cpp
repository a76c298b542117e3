// Order entry of the back-test: the counters, the order fields, the funds and closable-volume
// checks, then the immediate fill at the limit price with its books, result row, drawing point,
// pushes and save requests. The whole call holds data_lock, the lock the quote worker takes when
// it marks the same positions and account, so neither sees the other's half-done change.
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "booking/fees.h"
#include "booking/order_checks.h"
#include "frame/frame.h"
#include "py/log.h"
#include "py/records.h"
#include "trader/fees/support.h"
#include "trader/orders/orders.h"
#include "trader/positions/internal.h"

// After Python.h, which the headers above include.
#include <datetime.h>

namespace vantrel::backtest::operations {

namespace {

namespace bk = booking;
using trader::responses::put;

nb::object pyfloat(double v) { return nb::float_(v); }
std::string repr_float(double v) { return text(nb::repr(pyfloat(v))); }
long long int_of(nb::handle v) { return static_cast<long long>(num(v)); }

struct Leg {
  nb::object id, record, position, rates;  // rates: the commission dict
  double price = 0, multiple = 0;
  bool option = false, buy = false;
  std::string exchange;
};

// The price a leg of a combination fills at: its last price within the limits, else the previous
// settlement; NaN when the leg has no quote or neither price is usable.
double leg_price(nb::handle quote) {
  if (quote.is_none()) return NAN;
  double last = num(key(quote, "LastPrice"));
  double price = num(key(quote, "UpperLimitPrice")) >= last &&
                         last >= num(key(quote, "LowerLimitPrice"))
                     ? last
                     : num(key(quote, "PreSettlementPrice"));
  return std::isfinite(price) && price > 0 ? price : NAN;
}

nb::object quote_of(nb::handle self, nb::handle id) {
  nb::dict ask;
  ask["InstrumentID"] = id;
  ask["wait_return"] = true;
  return nb::getattr(self, "get_quote")(ask);
}

bk::RatePair open_pair(nb::handle m) {
  return {num(key(m, "OpenRatioByMoney")), num(key(m, "OpenRatioByVolume"))};
}

double acc(nb::handle a, const char* k) { return num(key(a, k)); }
void set_acc(nb::handle a, const char* k, double v) { put(a, k, pyfloat(v)); }

// A new trading day makes today's contracts of every position earlier ones.
void roll_trading_day(nb::handle self, nb::handle day) {
  nb::object last = nb::getattr(self, "_FillTradingDay", nb::none());
  nb::setattr(self, "_FillTradingDay", day);
  if (last.is_none() || last.equal(day)) return;
  for (nb::handle p : nb::getattr(self, VTK("_Position")).attr("values")()) {
    for (const char* side : {"long", "short"}) {
      std::string today = std::string("pos_") + side + "_today",
                  his = std::string("pos_") + side + "_his";
      if (!has_key(p, nb::str(today.c_str())) || !has_key(p, nb::str(his.c_str()))) continue;
      bk::BookedSide s;
      s.today = int_of(key(p, today.c_str()));
      s.his = int_of(key(p, his.c_str()));
      bk::roll_over(s);
      put(p, today.c_str(), nb::int_(s.today));
      put(p, his.c_str(), nb::int_(s.his));
    }
  }
}

std::string refusal_head() { return log::now_text() + " -报单:"; }

// ---- the fill's booking of one leg into its position ----

bk::BookedSide read_side(nb::handle p, const std::string& sfx) {
  bk::BookedSide s;
  s.pos = int_of(key(p, ("pos_" + sfx).c_str()));
  s.today = int_of(key(p, ("pos_" + sfx + "_today").c_str()));
  s.his = int_of(key(p, ("pos_" + sfx + "_his").c_str()));
  s.open_price = num(key(p, ("open_price_" + sfx).c_str()));
  s.position_price = num(key(p, ("position_price_" + sfx).c_str()));
  s.position_profit = num(key(p, ("position_profit_" + sfx).c_str()));
  s.float_profit = num(key(p, ("float_profit_" + sfx).c_str()));
  s.margin = num(key(p, ("margin_" + sfx).c_str()));
  return s;
}

void write_side(nb::handle p, const std::string& sfx, const bk::BookedSide& s, bool emptied) {
  put(p, ("pos_" + sfx).c_str(), nb::int_(s.pos));
  put(p, ("pos_" + sfx + "_today").c_str(), nb::int_(s.today));
  put(p, ("pos_" + sfx + "_his").c_str(), nb::int_(s.his));
  put(p, ("open_price_" + sfx).c_str(), pyfloat(s.open_price));
  if (!emptied) put(p, ("position_price_" + sfx).c_str(), pyfloat(s.position_price));
  put(p, ("position_profit_" + sfx).c_str(), pyfloat(s.position_profit));
  put(p, ("float_profit_" + sfx).c_str(), pyfloat(s.float_profit));
  put(p, ("margin_" + sfx).c_str(), pyfloat(s.margin));
}

struct LegResult {
  double gain = 0;
  bool win = false;
};

LegResult book_leg(nb::handle self, const Leg& l, bool open, bool today_first, long long volume,
                   nb::handle account) {
  nb::handle p = l.position;
  std::string sfx = (open ? l.buy : !l.buy) ? "long" : "short";
  bk::BookedSide s = read_side(p, sfx);
  LegResult r;
  if (open) {
    bk::book_open(s, volume, l.price);
    double margin;
    if (!l.option) {
      nb::object rate = key(l.record, "OpenRatioByMoney");
      put(p, ("margin_rate_" + sfx).c_str(), rate);
      margin = num(rate) * static_cast<double>(volume) * l.price * l.multiple;
    } else if (l.buy) {
      // The buyer's premium is money tied up in the position, as the funds check counted it.
      margin = static_cast<double>(volume) *
               num(nb::getattr(self, "get_option_royalty")(l.id, pyfloat(l.price)));
    } else {
      margin = static_cast<double>(volume) * num(nb::getattr(self, "get_option_magin")(
                                                 l.id, pyfloat(l.price), nb::arg("block") = false));
    }
    s.margin += margin;
    write_side(p, sfx, s, false);
    put(p, "margin", pyfloat(num(key(p, "margin")) + margin));
    return r;
  }
  bk::Released rel = bk::book_close(s, sfx == "long", volume, l.price, l.multiple, today_first);
  set_acc(account, "PositionProfit", acc(account, "PositionProfit") - rel.position_profit);
  set_acc(account, "float_profit", acc(account, "float_profit") - rel.float_profit);
  write_side(p, sfx, s, rel.emptied);
  double margin = num(key(p, "margin")) - rel.margin;
  std::string other = sfx == "long" ? "pos_short" : "pos_long";
  if (rel.emptied && int_of(key(p, other.c_str())) == 0) margin = 0.0;
  put(p, "margin", pyfloat(margin));
  set_acc(account, "CloseProfit", acc(account, "CloseProfit") + rel.gain);
  r.gain = rel.gain;
  r.win = rel.win;
  return r;
}

// "YYYYMMDD" and "HH:MM:SS" of the quote the strategy acted on, so the trades of an instrument
// sort in the order they were made.
std::pair<nb::object, nb::object> trade_stamp(nb::handle signal, nb::handle when) {
  // A plain datetime of a four-digit year is written here: datetime.strftime costs more than the
  // rest of a fill's booking. Anything else keeps its own strftime.
  static const bool dates = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
    return PyDateTimeAPI != nullptr;
  }();
  if (dates && PyDateTime_CheckExact(when.ptr())) {
    const int year = PyDateTime_GET_YEAR(when.ptr());
    if (year >= 1000 && year <= 9999) {
      char day[16], time[16];
      std::snprintf(day, sizeof day, "%04d%02d%02d", year, PyDateTime_GET_MONTH(when.ptr()),
                    PyDateTime_GET_DAY(when.ptr()));
      std::snprintf(time, sizeof time, "%02d:%02d:%02d", PyDateTime_DATE_GET_HOUR(when.ptr()),
                    PyDateTime_DATE_GET_MINUTE(when.ptr()), PyDateTime_DATE_GET_SECOND(when.ptr()));
      return {nb::str(day), nb::str(time)};
    }
  }
  if (nb::hasattr(when, "strftime"))
    return {when.attr("strftime")("%Y%m%d"), when.attr("strftime")("%H:%M:%S")};
  return {key(signal, "TradingDay"), nb::str("")};
}

// ---- the fill's fee ----

// What the close-today split of a fill needs, kept as the fills are booked: per instrument and
// side, the volumes of its trades outside SHFE/INE and its latest trade. A fill's fee then costs
// the same at the ten-thousandth trade as at the first, and equals what get_trade_commission
// finds by replaying the side. The book is recounted in full when it changed by another way
// (its size is not what the counts saw) or a fill sorts before the side's latest trade.
class FillFees {
 public:
  double fee(nb::handle self, nb::handle trade, nb::handle id, double multiple,
             nb::handle rates) {
    const bk::CommissionRates m = trader::fees::commission_rates(rates);
    bk::SideTrade t = side_trade(trade);
    std::string offset = text(key(trade, "OffsetFlag"));
    if (t.open) return bk::fee(double(t.volume), t.price, multiple, m.open);
    if (bk::tells_close_today(text(key(trade, "ExchangeID"))))
      return bk::fee(double(t.volume), t.price, multiple, bk::trade_pair(m, offset));
    if (!in_order(self, trade)) {
      trader::fees::CommissionPolicy policy{false, true, false, true};
      return trader::fees::trade_commission(self, id, key(trade, "TradeID"), Py_True, policy);
    }
    return bk::next_close_fee(sides_[side_name(trade)].volumes, t, multiple, m);
  }

  // Before the fill's trades go into the book.
  void before_fill(nb::handle self) {
    nb::object book = nb::getattr(self, VTK("_TradeDict"));
    if (stale_ || static_cast<size_t>(nb::len(book)) != counted_) recount(self, book);
  }

  // After one of the fill's trades went into the book.
  void booked(nb::handle self, nb::handle trade) {
    ++counted_;
    if (bk::tells_close_today(text(key(trade, "ExchangeID")))) return;
    // A trade stamped before the side's latest leaves the counts right but not the latest: the
    // book is recounted at the next fill.
    if (!in_order(self, trade)) stale_ = true;
    Side& side = sides_[side_name(trade)];
    bk::count_side_trade(side.volumes, side_trade(trade));
    if (!stale_) side.latest = nb::borrow(trade);
    checked_ = nullptr;
  }

 private:
  struct Side {
    bk::SideVolumes volumes;
    nb::object latest;
  };

  static bk::SideTrade side_trade(nb::handle t) {
    return {is_text(key(t, "OffsetFlag"), "0"), int_of(key(t, "Volume")), num(key(t, "Price"))};
  }
  // Instrument and side: the long side holds buy opens and sell closes.
  static std::string side_name(nb::handle t) {
    bool long_side = is_text(key(t, "Direction"), "0") == is_text(key(t, "OffsetFlag"), "0");
    return text(key(t, "InstrumentID")) + (long_side ? "\x01L" : "\x01S");
  }
  // True when `trade` comes after its side's latest trade in the side's time order (a stable
  // sort): the counts then hold exactly the trades before it. Asked twice per trade (its fee,
  // then its booking), answered once.
  bool in_order(nb::handle self, nb::handle trade) {
    if (trade.ptr() == checked_) return checked_in_order_;
    const Side& side = sides_[side_name(trade)];
    bool ordered = true;
    if (side.latest.is_valid()) {
      nb::list pair;
      pair.append(side.latest);
      pair.append(trade);
      ordered = trader::fees::sort_records(self, pair, nb::str("trade"), false)[0].is(side.latest);
    }
    checked_ = trade.ptr();  // compared only: the trade is in the book while it is asked about
    checked_in_order_ = ordered;
    return ordered;
  }

  void recount(nb::handle self, nb::handle book) {
    sides_.clear();
    checked_ = nullptr;
    counted_ = 0;
    stale_ = false;
    std::map<std::string, nb::list> grouped;
    for (nb::handle t : nb::list(book.attr("values")())) {
      ++counted_;
      if (!bk::tells_close_today(text(key(t, "ExchangeID")))) grouped[side_name(t)].append(t);
    }
    for (auto& [name, trades] : grouped) {
      Side& side = sides_[name];
      for (nb::handle t : trader::fees::sort_records(self, trades, nb::str("trade"), false)) {
        bk::count_side_trade(side.volumes, side_trade(t));
        side.latest = nb::borrow(t);
      }
    }
  }

  std::map<std::string, Side> sides_;
  size_t counted_ = 0;
  bool stale_ = false;
  const PyObject* checked_ = nullptr;
  bool checked_in_order_ = true;
};

// The session's fee counts, made on its first fill and freed with the session.
FillFees& fill_fees(nb::handle self) {
  nb::object cap = nb::getattr(self, "_fill_fee_counts", nb::none());
  if (cap.is_none()) {
    cap = nb::steal(PyCapsule_New(new FillFees(), nullptr, [](PyObject* c) {
      delete static_cast<FillFees*>(PyCapsule_GetPointer(c, nullptr));
    }));
    if (!cap.is_valid()) throw nb::python_error();
    nb::setattr(self, "_fill_fee_counts", cap);
  }
  void* p = PyCapsule_GetPointer(cap.ptr(), nullptr);
  if (!p) throw nb::python_error();
  return *static_cast<FillFees*>(p);
}

// The time of the quote the strategy acted on: its ctp_datetime (a replayed quote), else its
// datetime (a get_quote snapshot); none when the order carries no such quote.
// A record's to_dict(): a new plain dict of its keys and values.
nb::object plain_dict_of(nb::handle record) {
  if (!PyDict_Check(record.ptr())) return record.attr("to_dict")();
  nb::object out = nb::steal(PyDict_Copy(record.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

nb::object signal_time(nb::handle i) {
  nb::object signal = get_or_none(i, VTK("_signal_quote"));
  if (signal.is_none() || !PyMapping_Check(signal.ptr()) ||
      !has_key(signal, nb::str("TradingDay")))
    return nb::none();
  nb::object when = get_or_none(signal, VTK("ctp_datetime"));
  return when.is_none() ? get_or_none(signal, nb::str("datetime")) : when;
}

nb::object refusal(nb::handle i, const std::string& why) {
  return nb::str((refusal_head() + why + ",报单参数:" + text(i) + "\n").c_str());
}

// The fill prices of a combination's legs, or the refusal: every leg needs a usable price, and
// the legs' spread must meet the limit (a buy pays at most it, a sell gets at least it).
nb::object combination_prices(nb::handle i, const std::vector<nb::object>& ids,
                              const std::vector<nb::object>& quotes, bool buy, double limit,
                              std::vector<double>& prices) {
  for (size_t k = 0; k < ids.size(); ++k) {
    prices.push_back(leg_price(quotes[k]));
    if (std::isnan(prices.back()))
      return refusal(i, "组合腿" + text(ids[k]) + "没有可用价格(无行情,或最新价与昨结算价都不可用),无法成交");
  }
  double spread = prices[0] - prices[1];
  if (buy ? spread > limit : spread < limit)
    return refusal(i, std::string("组合腿价差") + repr_float(spread) + (buy ? "高于" : "低于") +
                          "报单限价" + repr_float(limit) + ",无法成交");
  return nb::object();
}

// ---- entry ----

nb::object insert_order(nb::handle self, nb::handle i) {
  // Every check comes before anything is counted or booked, so a refused order leaves no trace.
  put(i, "wait_return", Py_True);
  nb::object iid = key(i, "InstrumentID");
  nb::object limit = key(i, "LimitPrice");
  nb::object offset_word = key(i, "Offset");
  bool is_open = is_text(offset_word, "Open");
  if (limit.is_none() ||
      !(is_open || is_text(offset_word, "Close") || is_text(offset_word, "CloseToday")))
    return refusal(i, "限价为空或开平标志不是Open/Close/CloseToday,无法成交");
  nb::object when = signal_time(i);
  if (when.is_none())
    return refusal(i,
                   "报单须带键'_signal_quote':策略据以下单的那条行情(含TradingDay,以及"
                   "ctp_datetime或datetime),成交行的时间与交易日取自它");
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (!has_key(table, iid)) return trader::orders::refuse_unknown_instrument(self, iid);
  nb::object own_record = item(table, iid);
  nb::object signal = key(i, "_signal_quote");
  nb::object trading_day = key(signal, "TradingDay");

  // Quotes first: a snapshot goes onto the quote channel, which is never waited on under the lock.
  nb::object own_quote = quote_of(self, iid);
  bool comb = is_text(key(own_record, "ProductClass"), "3");
  // The live session's checks of input, volume, limits and tick, with its texts. A combination
  // without a recorded quote of its own is priced from its legs below.
  if (own_quote.is_none() && !comb)
    return refusal(i, "获取合约行情快照失败,无法检查价格,合约:" + text(iid));
  trader::orders::OrderCheckPolicy how{.zero_bound_is_none = true, .self_trade = false};
  nb::object refused = trader::orders::check_order(self, i, own_record, own_quote, how);
  if (refused.is_valid()) return refused;
  std::vector<nb::object> leg_ids;
  if (comb) {
    auto [l1, l2] = trader::positions::legs_of(iid);
    leg_ids = {l1, l2};
  } else {
    leg_ids = {iid};
  }
  std::vector<nb::object> quotes;
  for (nb::handle id : leg_ids) quotes.push_back(quote_of(self, id));
  bool buy = is_text(key(i, "Direction"), "Buy");
  double P = num(limit);
  std::vector<double> prices;
  if (comb) {
    refused = combination_prices(i, leg_ids, quotes, buy, P, prices);
    if (refused.is_valid()) return refused;
  }

  trader::DataLock hold(self);
  long long order_ref = int_of(nb::getattr(self, VTK("_OrderRef"))) + 1;
  nb::setattr(self, VTK("_OrderRef"), nb::int_(order_ref));
  long long req = int_of(nb::getattr(self, VTK("_nRequestID"))) + 1;
  nb::setattr(self, VTK("_nRequestID"), nb::int_(req));
  std::string sys_id = std::to_string(order_ref) + "_" + std::to_string(req);
  roll_trading_day(self, trading_day);

  nb::object volume_obj = key(i, "Volume");
  long long volume = int_of(volume_obj);
  double V = num(volume_obj);
  nb::dict fields;
  fields["LimitPrice"] = limit;
  fields["InstrumentID"] = iid;
  fields["VolumeTotalOriginal"] = volume_obj;
  fields["VolumeTraded"] = volume_obj;
  fields["VolumeTotal"] = 0;
  fields["OrderSysID"] = nb::str(sys_id.c_str());
  fields["OrderStatus"] = "0";
  fields["ExchangeID"] = key(i, "ExchangeID");
  fields["OrderRef"] = nb::str(std::to_string(order_ref).c_str());
  fields["trade_price"] = limit;
  fields["TradingDay"] = trading_day;
  nb::str dir_code(buy ? "0" : "1");
  nb::str offset_code(is_open ? "0" : (is_text(offset_word, "Close") ? "1" : "3"));
  nb::str sys_text(sys_id.c_str()), req_text(std::to_string(req).c_str());
  fields["Direction"] = dir_code;
  fields["CombOffsetFlag"] = offset_code;

  // Legs: a combination's second leg goes the other way, and each leg has its own price.
  std::vector<Leg> legs;
  double Margin = 0.0;
  nb::object account = nb::getattr(self, VTK("_AccountDict"));
  for (size_t k = 0; k < leg_ids.size(); ++k) {
    Leg l;
    l.id = leg_ids[k];
    l.record = item(table, l.id);
    l.price = comb ? prices[k] : P;
    l.option = is_option(key(l.record, "OptionsType"));
    l.buy = k == 0 ? buy : !buy;
    l.rates = nb::getattr(self, l.option ? "get_option_commission" : "get_symbol_commission")(
        l.id, nb::arg("block") = true);
    l.position = nb::getattr(self, "get_position")(l.id);
    l.multiple = num(key(l.record, "VolumeMultiple"));
    l.exchange = text(key(l.record, "ExchangeID"));
    double margins = num(nb::getattr(self, "get_frozen_margin")(nb::arg("block") = true));
    double commissions = num(nb::getattr(self, "get_frozen_commission")(nb::arg("block") = true));
    if (is_open) {
      double commission = bk::fee(V, l.price, l.multiple, open_pair(l.rates));
      if (!l.option) {
        const char* side = l.buy ? "long" : "short";
        double rate = num(key(l.position, (std::string("margin_rate_") + side).c_str()));
        double per = num(key(l.position, (std::string("margin_volume_") + side).c_str()));
        Margin += commission + V * (l.price * l.multiple * rate + per);
      } else if (l.buy) {
        Margin +=
            commission + V * num(nb::getattr(self, "get_option_royalty")(l.id, pyfloat(l.price)));
      } else {
        Margin += commission + V * num(nb::getattr(self, "get_option_magin")(
                                       l.id, pyfloat(l.price), nb::arg("block") = false));
      }
      bk::AccountFunds a{acc(account, "Balance"),          acc(account, "PositionProfit"),
                         acc(account, "CurrMargin"),       acc(account, "FrozenMargin"),
                         acc(account, "FrozenCommission"), acc(account, "FrozenCash"),
                         acc(account, "DeliveryMargin")};
      double available = bk::available_funds(a, margins, commissions);
      if (Margin > available)
        return nb::str((log::now_text() + " -报单:可用资金不足,可用资金:" + repr_float(available) +
                        ",下单保证金/权利金" + repr_float(Margin) + ",下单参数:" + text(i) + "\n")
                           .c_str());
    } else {
      l.position.attr("update")(nb::getattr(self, "get_frozen_pos")(l.id));
      bk::HeldVolumes h;
      nb::handle p = l.position;
      h.pos_long = int_of(key(p, "pos_long"));
      h.pos_short = int_of(key(p, "pos_short"));
      h.long_today = int_of(key(p, "pos_long_today"));
      h.short_today = int_of(key(p, "pos_short_today"));
      h.long_his = int_of(key(p, "pos_long_his"));
      h.short_his = int_of(key(p, "pos_short_his"));
      h.long_frozen_today = int_of(key(p, "long_frozen_today"));
      h.short_frozen_today = int_of(key(p, "short_frozen_today"));
      h.long_frozen_his = int_of(key(p, "long_frozen_his"));
      h.short_frozen_his = int_of(key(p, "short_frozen_his"));
      std::optional<bk::Closable> c = bk::closable(l.exchange, l.buy, text(offset_word), h);
      // Nothing held on the side also refuses: a close of nothing would divide by zero.
      if (c && (volume > c->volume || volume <= 0))
        return nb::str((refusal_head() + text(l.id) + c->text + std::to_string(c->volume) +
                        ",报单参数:" + text(i) + "\n")
                           .c_str());
    }
    legs.push_back(l);
  }

  // ---- the fill ----
  const frame::Imports& im = frame::imports();
  nb::object order = rec::new_record_dict(im.Order, fields);
  std::string order_id = text(key(order, "FrontID")) + "_" + text(key(order, "SessionID")) + "_" +
                         std::to_string(order_ref);
  nb::str oid(order_id.c_str());
  put(order, "order_id", oid);
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  nb::object stored = get_or_none(orders, oid);
  if (stored.is_none()) {
    put(orders, oid, order);
    stored = order;
  } else {
    stored.attr("update")(order);
  }
  auto [trade_date, trade_time] = trade_stamp(signal, when);
  // One trade per leg, as the exchange reports a combination: each leg at its own price and on
  // its own side, so the trade commission of the legs is what the account pays.
  std::string exch_id = text(key(i, "ExchangeID"));
  std::string base_id = exch_id + "_" + sys_id + "_" + std::to_string(req);
  nb::object trade_book = nb::getattr(self, VTK("_TradeDict"));
  FillFees& fees = fill_fees(self);
  fees.before_fill(self);
  nb::list trades_list;
  nb::dict td;
  for (size_t k = 0; k < legs.size(); ++k) {
    const Leg& l = legs[k];
    nb::str trade_id(k == 0 ? base_id.c_str() : (base_id + "_" + std::to_string(k + 1)).c_str());
    nb::dict tf;
    tf["InstrumentID"] = comb ? nb::object(l.id) : iid;
    tf["Price"] = comb ? nb::object(pyfloat(l.price)) : limit;
    tf["Volume"] = volume_obj;
    tf["Direction"] = comb ? nb::str(l.buy ? "0" : "1") : dir_code;
    tf["TradeID"] = req_text;
    tf["OffsetFlag"] = offset_code;
    tf["trade_id"] = trade_id;
    tf["OrderSysID"] = sys_text;
    tf["ExchangeID"] = key(i, "ExchangeID");
    tf["TradingDay"] = trading_day;
    tf["TradeDate"] = trade_date;
    tf["TradeTime"] = trade_time;
    nb::object trade = rec::new_record_dict(im.Trade, tf);
    put(trade_book, trade_id, trade);
    trades_list.append(trade);
    td[trade_id] = trade;
  }
  put(stored, "trades_list", trades_list);

  bool today_first = is_text(offset_word, "CloseToday");
  double gain = 0;
  bool win = false;
  for (const Leg& l : legs) {
    bool tf_first = today_first && bk::tells_close_today(l.exchange);
    LegResult r = book_leg(self, l, is_open, tf_first, volume, account);
    gain += r.gain;
    win = r.win;
  }
  if (is_open) {
    put(stored, "win", nb::none());
    put(stored, "profit", pyfloat(0.0));
  } else {
    put(stored, "profit", pyfloat(gain));
    put(stored, "win", nb::int_(comb ? (gain > 0 ? 1 : -1) : (win ? 1 : -1)));
  }

  // Account. The fee is what the trade commission charges for this order's trades, so the
  // account's Commission and get_trade_commission agree.
  put(account, "CurrMargin", nb::getattr(self, "get_pos_margin")());
  double fee = 0;
  for (size_t k = 0; k < legs.size(); ++k) {
    const Leg& l = legs[k];
    nb::handle trade = trades_list[k];
    fee += fees.fee(self, trade, comb ? nb::handle(l.id) : nb::handle(iid), l.multiple, l.rates);
    fees.booked(self, trade);
  }
  set_acc(account, "Commission", acc(account, "Commission") + fee);
  double balance = acc(account, "PreBalance") + acc(account, "PositionProfit") +
                   acc(account, "CloseProfit") + acc(account, "CashIn") -
                   acc(account, "Commission");
  set_acc(account, "Balance", balance);
  double pp = acc(account, "PositionProfit");
  double available = balance - (pp > 0 ? pp : 0.0) - acc(account, "CurrMargin") -
                     acc(account, "FrozenMargin") - acc(account, "FrozenCommission") -
                     acc(account, "FrozenCash") - acc(account, "DeliveryMargin");
  set_acc(account, "Available", available);
  set_acc(account, "risk_ratio", balance != 0 ? acc(account, "CurrMargin") / balance : 0.0);

  // Result row and drawing point.
  nb::dict own;
  own["ctp_datetime"] = when;
  own["Direction"] = buy ? "Buy" : "Sell";
  own["CombOffsetFlag"] = offset_word;
  // The account's figures with the order's fields over them and the fill's own over those.
  nb::object row = plain_dict_of(rec::snapshot(account));
  if (PyDict_Update(row.ptr(), stored.ptr()) < 0 || PyDict_Update(row.ptr(), own.ptr()) < 0)
    throw nb::python_error();
  nb::getattr(self, VTK("_result_data")).attr("append")(row);
  nb::object driver = nb::getattr(self, VTK("backtest"));
  if (truthy(nb::getattr(driver, "draw_line", Py_False)))
    driver.attr("push_draw_data")(
        nb::arg("current_datetime") = key(row, "ctp_datetime"),
        nb::arg("current_balance") = pyfloat(bk::round_to(num(key(row, "Balance")), 2)),
        nb::arg("pre_balance") = pyfloat(bk::round_to(num(key(row, "PreBalance")), 2)),
        nb::arg("current_risk_ratio") = pyfloat(bk::round_to(num(key(row, "risk_ratio")), 4)));

  // Pushes: the positions the fill booked, then account, order and trade.
  nb::dict pos;
  for (const Leg& l : legs) pos[l.id] = l.position;
  auto push = [&](const char* name, nb::handle data) {
    nb::dict d;
    d[name] = data;
    d["return"] = true;
    nb::getattr(self, "ReqBack")(d, nb::bool_(true));
  };
  push("pos", pos);
  push("account", plain_dict_of(account));
  nb::dict od;
  od[oid] = stored;
  push("order", od);
  push("trade", td);
  replay::ask_save(self, "trade");
  replay::ask_save(self, "order");
  nb::dict out;
  out[oid] = stored;
  return out;
}

}  // namespace

void add_order_entry(nb::dict ns) { def_method(ns, "insert_order", &insert_order, nb::arg("i")); }

}  // namespace vantrel::backtest::operations
