// Order entry of the back-test books what the fill decision (fill_decision.cpp) decided: the
// counters, the order fields, then the immediate fill with its books, result row, drawing point,
// pushes and save requests. The decision's checks against the books and the whole booking hold
// data_lock, the lock the quote worker takes when it marks the same positions and account, so
// neither sees the other's half-done change.
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "backtest/operations/fresh_lots.h"
#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "booking/fees.h"
#include "booking/order_checks.h"
#include "frame/frame.h"
#include "py/interp.h"
#include "py/log.h"
#include "py/records.h"
#include "trader/fees/support.h"
#include "trader/orders/orders.h"
#include "trader/quotes/quotes.h"

namespace vantrel::backtest::operations {

namespace {

namespace bk = booking;
using trader::responses::put;

long long int_of(nb::handle v) { return static_cast<long long>(num(v)); }

double acc(nb::handle a, nb::handle k) { return num(key(a, k)); }
void set_acc(nb::handle a, nb::handle k, double v) { put(a, k, pyfloat(v)); }

// A position's keys of one side, interned once: a fill reads and writes a dozen of them.
struct SideKeys {
  nb::handle pos, today, his, open_price, position_price, position_profit, float_profit, margin,
      margin_rate, margin_volume;
};
const SideKeys& side_keys(bool long_side) {
  static const SideKeys l{VTK("pos_long"),           VTK("pos_long_today"),
                          VTK("pos_long_his"),       VTK("open_price_long"),
                          VTK("position_price_long"), VTK("position_profit_long"),
                          VTK("float_profit_long"),  VTK("margin_long"),
                          VTK("margin_rate_long"),   VTK("margin_volume_long")};
  static const SideKeys s{VTK("pos_short"),           VTK("pos_short_today"),
                          VTK("pos_short_his"),       VTK("open_price_short"),
                          VTK("position_price_short"), VTK("position_profit_short"),
                          VTK("float_profit_short"),  VTK("margin_short"),
                          VTK("margin_rate_short"),   VTK("margin_volume_short")};
  return long_side ? l : s;
}

// ---- the fill's booking of one leg into its position ----

bk::BookedSide read_side(nb::handle p, const SideKeys& k) {
  bk::BookedSide s;
  s.pos = int_of(key(p, k.pos));
  s.today = int_of(key(p, k.today));
  s.his = int_of(key(p, k.his));
  s.open_price = num(key(p, k.open_price));
  s.position_price = num(key(p, k.position_price));
  s.position_profit = num(key(p, k.position_profit));
  s.float_profit = num(key(p, k.float_profit));
  s.margin = num(key(p, k.margin));
  return s;
}

void write_side(nb::handle p, const SideKeys& k, const bk::BookedSide& s, bool emptied) {
  put(p, k.pos, nb::int_(s.pos));
  put(p, k.today, nb::int_(s.today));
  put(p, k.his, nb::int_(s.his));
  put(p, k.open_price, pyfloat(s.open_price));
  if (!emptied) put(p, k.position_price, pyfloat(s.position_price));
  put(p, k.position_profit, pyfloat(s.position_profit));
  put(p, k.float_profit, pyfloat(s.float_profit));
  put(p, k.margin, pyfloat(s.margin));
}

struct LegResult {
  double gain = 0;
  bool win = false;
};

LegResult book_leg(nb::handle self, const FillLeg& l, bool open, bool today_first, long long volume,
                   nb::handle account) {
  nb::handle p = l.position;
  const bool long_side = open ? l.buy : !l.buy;
  const SideKeys& k = side_keys(long_side);
  bk::BookedSide s = read_side(p, k);
  // The side's contracts filled since its last mark come along, and go back as the fill left them.
  FreshLotBook& book = fresh_lots(self);
  const std::string fresh_key = FreshLotBook::side_key(text(l.id), long_side);
  if (auto held = book.sides.find(fresh_key); held != book.sides.end()) {
    s.fresh = std::move(held->second);
    book.sides.erase(held);
  }
  struct KeepFresh {
    FreshLotBook& book;
    const std::string& key;
    bk::BookedSide& s;
    ~KeepFresh() {
      if (!s.fresh.empty()) book.sides[key] = std::move(s.fresh);
    }
  } keep{book, fresh_key, s};
  LegResult r;
  if (open) {
    bk::book_open(s, volume, l.price);
    // What the funds check costed the leg to hold back, at the position's rates as it read them:
    // the booking neither costs it again nor changes those rates.
    const double margin = l.held;
    s.margin += margin;
    write_side(p, k, s, false);
    put(p, VTK("margin"), pyfloat(num(key(p, VTK("margin"))) + margin));
    return r;
  }
  bk::Released rel = bk::book_close(s, long_side, volume, l.price, l.multiple, today_first);
  set_acc(account, VTK("PositionProfit"), acc(account, VTK("PositionProfit")) - rel.position_profit);
  set_acc(account, VTK("float_profit"), acc(account, VTK("float_profit")) - rel.float_profit);
  write_side(p, k, s, rel.emptied);
  double margin = num(key(p, VTK("margin"))) - rel.margin;
  if (rel.emptied && int_of(key(p, side_keys(!long_side).pos)) == 0) margin = 0.0;
  put(p, VTK("margin"), pyfloat(margin));
  set_acc(account, VTK("CloseProfit"), acc(account, VTK("CloseProfit")) + rel.gain);
  r.gain = rel.gain;
  r.win = rel.win;
  return r;
}

// "YYYYMMDD" and "HH:MM:SS" of the strategy's moment, so the trades of an instrument sort in the
// order they were made; a time that is no date gives the trading day and no time.
std::pair<nb::object, nb::object> trade_stamp(nb::handle trading_day, nb::handle when) {
  // A plain datetime of a four-digit year is written here: datetime.strftime costs more than the
  // rest of a fill's booking. Anything else keeps its own strftime.
  DateTimeFields f;
  if (plain_datetime_fields(when, f) && f.year >= 1000 && f.year <= 9999) {
    char day[16], time[16];
    std::snprintf(day, sizeof day, "%04d%02d%02d", f.year, f.month, f.day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", f.hour, f.minute, f.second);
    return {nb::str(day), nb::str(time)};
  }
  if (nb::hasattr(when, "strftime"))
    return {when.attr("strftime")("%Y%m%d"), when.attr("strftime")("%H:%M:%S")};
  return {nb::borrow(trading_day), nb::str("")};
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
    std::string offset = text(key(trade, VTK("OffsetFlag")));
    if (t.open) return bk::fee(double(t.volume), t.price, multiple, m.open);
    if (bk::tells_close_today(text(key(trade, VTK("ExchangeID")))))
      return bk::fee(double(t.volume), t.price, multiple, bk::trade_pair(m, offset));
    if (!in_order(self, trade)) {
      trader::fees::CommissionPolicy policy{false, true, false, true};
      return trader::fees::trade_commission(self, id, key(trade, VTK("TradeID")), Py_True, policy);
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
    if (bk::tells_close_today(text(key(trade, VTK("ExchangeID"))))) return;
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
    return {is_text(key(t, VTK("OffsetFlag")), "0"), int_of(key(t, VTK("Volume"))), num(key(t, VTK("Price")))};
  }
  // Instrument and side: the long side holds buy opens and sell closes.
  static std::string side_name(nb::handle t) {
    bool long_side = is_text(key(t, VTK("Direction")), "0") == is_text(key(t, VTK("OffsetFlag")), "0");
    return text(key(t, VTK("InstrumentID"))) + (long_side ? "\x01L" : "\x01S");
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
      if (!bk::tells_close_today(text(key(t, VTK("ExchangeID"))))) grouped[side_name(t)].append(t);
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
  return session_state<FillFees>(self, VTK("_fill_fee_counts"));
}

// A record's to_dict(): a new plain dict of its keys and values.
nb::object plain_dict_of(nb::handle record) {
  if (!PyDict_Check(record.ptr())) return record.attr("to_dict")();
  nb::object out = nb::steal(PyDict_Copy(record.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// ---- entry ----

nb::object insert_order(nb::handle self, nb::handle i) {
  put(i, VTK("wait_return"), Py_True);
  // Every check is decide_fill's, and comes before anything is booked: a refused order leaves no
  // trace but the numbers a refusal by the books' checks uses up.
  FillDecision d = decide_fill(self, i);
  long long order_ref = 0, req = 0;
  if (d.refusal.is_valid() && !d.counted) return d.refusal;
  {
    trader::DataLock hold(self);
    order_ref = int_of(nb::getattr(self, VTK("_OrderRef"))) + 1;
    nb::setattr(self, VTK("_OrderRef"), nb::int_(order_ref));
    req = int_of(nb::getattr(self, VTK("_nRequestID"))) + 1;
    nb::setattr(self, VTK("_nRequestID"), nb::int_(req));
  }
  if (d.refusal.is_valid()) return d.refusal;
  const bool comb = d.comb, is_open = d.open, buy = d.buy;
  const std::vector<FillLeg>& legs = d.legs;
  nb::object iid = d.id, limit = d.limit, offset_word = d.offset_word, volume_obj = d.volume_word;
  nb::object when = d.when, trading_day = d.trading_day;
  const long long volume = d.volume;
  std::string sys_id = std::to_string(order_ref) + "_" + std::to_string(req);

  nb::dict fields;
  fields[VTK("LimitPrice")] = limit;
  fields[VTK("InstrumentID")] = iid;
  fields[VTK("VolumeTotalOriginal")] = volume_obj;
  fields[VTK("VolumeTraded")] = volume_obj;
  fields[VTK("VolumeTotal")] = 0;
  fields[VTK("OrderSysID")] = nb::str(sys_id.c_str());
  fields[VTK("OrderStatus")] = "0";
  fields[VTK("ExchangeID")] = d.exchange_word;
  fields[VTK("OrderRef")] = nb::str(std::to_string(order_ref).c_str());
  fields[VTK("trade_price")] = limit;
  fields[VTK("TradingDay")] = trading_day;
  nb::str dir_code(buy ? "0" : "1");
  nb::str offset_code(is_open ? "0" : (d.close_today ? "3" : "1"));
  nb::str sys_text(sys_id.c_str()), req_text(std::to_string(req).c_str());
  fields[VTK("Direction")] = dir_code;
  fields[VTK("CombOffsetFlag")] = offset_code;
  nb::object account = nb::getattr(self, VTK("_AccountDict"));

  // ---- the fill ----
  const frame::Imports& im = frame::imports();
  nb::object order = rec::new_record_dict(im.Order, fields);
  std::string order_id = text(key(order, VTK("FrontID"))) + "_" + text(key(order, VTK("SessionID"))) + "_" +
                         std::to_string(order_ref);
  nb::str oid(order_id.c_str());
  put(order, VTK("order_id"), oid);
  nb::object orders = nb::getattr(self, VTK("_OrderDict"));
  nb::object stored = get_or_none(orders, oid);
  if (stored.is_none()) {
    put(orders, oid, order);
    stored = order;
  } else {
    stored.attr("update")(order);
  }
  auto [trade_date, trade_time] = trade_stamp(trading_day, when);
  // One trade per leg, as the exchange reports a combination: each leg at its own price and on
  // its own side, so the trade commission of the legs is what the account pays.
  std::string exch_id = text(d.exchange_word);
  std::string base_id = exch_id + "_" + sys_id + "_" + std::to_string(req);
  nb::object trade_book = nb::getattr(self, VTK("_TradeDict"));
  FillFees& fees = fill_fees(self);
  fees.before_fill(self);
  nb::list trades_list;
  nb::dict td;
  for (size_t k = 0; k < legs.size(); ++k) {
    const FillLeg& l = legs[k];
    nb::str trade_id(k == 0 ? base_id.c_str() : (base_id + "_" + std::to_string(k + 1)).c_str());
    nb::dict tf;
    tf[VTK("InstrumentID")] = comb ? nb::object(l.id) : iid;
    tf[VTK("Price")] = comb ? nb::object(pyfloat(l.price)) : limit;
    tf[VTK("Volume")] = volume_obj;
    tf[VTK("Direction")] = comb ? nb::str(l.buy ? "0" : "1") : dir_code;
    tf[VTK("TradeID")] = req_text;
    tf[VTK("OffsetFlag")] = offset_code;
    tf[VTK("trade_id")] = trade_id;
    tf[VTK("OrderSysID")] = sys_text;
    tf[VTK("ExchangeID")] = d.exchange_word;
    tf[VTK("TradingDay")] = trading_day;
    tf[VTK("TradeDate")] = trade_date;
    tf[VTK("TradeTime")] = trade_time;
    nb::object trade = rec::new_record_dict(im.Trade, tf);
    put(trade_book, trade_id, trade);
    trades_list.append(trade);
    td[trade_id] = trade;
  }
  put(stored, VTK("trades_list"), trades_list);

  bool today_first = d.close_today;
  double gain = 0;
  bool win = false;
  for (const FillLeg& l : legs) {
    bool tf_first = today_first && bk::tells_close_today(l.exchange);
    LegResult r = book_leg(self, l, is_open, tf_first, volume, account);
    gain += r.gain;
    win = r.win;
  }
  if (is_open) {
    put(stored, VTK("win"), nb::none());
    put(stored, VTK("profit"), pyfloat(0.0));
  } else {
    put(stored, VTK("profit"), pyfloat(gain));
    put(stored, VTK("win"), nb::int_(comb ? (gain > 0 ? 1 : -1) : (win ? 1 : -1)));
  }

  // Account. The fee is what the trade commission charges for this order's trades, so the
  // account's Commission and get_trade_commission agree.
  put(account, VTK("CurrMargin"), nb::getattr(self, VTK("get_pos_margin"))());
  double fee = 0;
  for (size_t k = 0; k < legs.size(); ++k) {
    const FillLeg& l = legs[k];
    nb::handle trade = trades_list[k];
    fee += fees.fee(self, trade, comb ? nb::handle(l.id) : nb::handle(iid), l.multiple, l.rates);
    fees.booked(self, trade);
  }
  set_acc(account, VTK("Commission"), acc(account, VTK("Commission")) + fee);
  // The account's roll-up is the one the quote worker's marks use.
  trader::quotes::detail::roll_up_account(account, VTK("PreBalance"),
                                          acc(account, VTK("PositionProfit")),
                                          acc(account, VTK("float_profit")));

  // Result row and drawing point.
  nb::dict own;
  own[VTK("ctp_datetime")] = when;
  own[VTK("Direction")] = buy ? "Buy" : "Sell";
  own[VTK("CombOffsetFlag")] = offset_word;
  // The account's figures with the order's fields over them and the fill's own over those.
  nb::object row = plain_dict_of(rec::snapshot(account));
  if (PyDict_Update(row.ptr(), stored.ptr()) < 0 || PyDict_Update(row.ptr(), own.ptr()) < 0)
    throw nb::python_error();
  nb::getattr(self, VTK("_result_data")).attr("append")(row);
  nb::object driver = nb::getattr(self, VTK("backtest"));
  if (truthy(nb::getattr(driver, VTK("draw_line"), Py_False)))
    driver.attr("push_draw_data")(
        nb::arg("current_datetime") = key(row, VTK("ctp_datetime")),
        nb::arg("current_balance") = pyfloat(bk::round_to(num(key(row, VTK("Balance"))), 2)),
        nb::arg("pre_balance") = pyfloat(bk::round_to(num(key(row, VTK("PreBalance"))), 2)),
        nb::arg("current_risk_ratio") = pyfloat(bk::round_to(num(key(row, VTK("risk_ratio"))), 4)));

  // Pushes: the positions the fill booked, then account, order and trade; copied under the lock,
  // put once it is let go (an owner slow to read them then holds no one but this command).
  nb::dict pos;
  for (const FillLeg& l : legs) pos[l.id] = l.position;
  nb::dict od;
  od[oid] = stored;
  std::vector<nb::object> pushes;
  const bool to_owner = has_key(nb::getattr(self, VTK("_Notify")), VTK("rtn_queue"));
  auto push = [&](nb::handle name, nb::handle data) {
    if (!to_owner) return;
    nb::dict p;
    p[name] = data;
    p[VTK("return")] = true;
    pushes.push_back(rec::snapshot(p));
  };
  push(VTK("pos"), pos);
  push(VTK("account"), plain_dict_of(account));
  push(VTK("order"), od);
  push(VTK("trade"), td);
  d.hold.reset();
  for (const nb::object& p : pushes) replay::push_owner(self, p);
  replay::ask_save(self, "trade");
  replay::ask_save(self, "order");
  nb::dict out;
  out[oid] = stored;
  return out;
}

}  // namespace

void roll_trading_day(nb::handle self, nb::handle day) {
  nb::object last = nb::getattr(self, VTK("_FillTradingDay"), nb::none());
  nb::setattr(self, VTK("_FillTradingDay"), day);
  if (last.is_none() || last.equal(day)) return;
  for (nb::handle p : nb::getattr(self, VTK("_Position")).attr("values")()) {
    for (bool long_side : {true, false}) {
      const SideKeys& k = side_keys(long_side);
      if (!has_key(p, k.today) || !has_key(p, k.his)) continue;
      bk::BookedSide s;
      s.today = int_of(key(p, k.today));
      s.his = int_of(key(p, k.his));
      bk::roll_over(s);
      put(p, k.today, nb::int_(s.today));
      put(p, k.his, nb::int_(s.his));
    }
  }
  for (auto& [side, fresh] : fresh_lots(self).sides) bk::roll_over(fresh);
}

void add_order_entry(nb::dict ns) { def_method(ns, "insert_order", &insert_order, nb::arg("i")); }

}  // namespace vantrel::backtest::operations
