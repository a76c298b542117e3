/*
 * Prices orders and trades: commissions, margins, premiums and the frozen slot a working close
 * falls into. Commission starts by picking a rate pair from the offset flag and exchange, or by
 * replaying a side's trades to split a close between today's and older contracts. Margin starts by
 * choosing ratios, which then apply to a price per contract. For frozen positions, ids are cut
 * into legs, compared for side, and the outcome is passed on as a flag. State lives only in the
 * volume counters the caller hands in.
 */
#include "booking/fees.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace vantrel::booking {

double fee(double n, double price, double multiple, RatePair pair) {
  return n * (price * multiple * pair.by_money + pair.by_volume);
}

bool tells_close_today(std::string_view exchange) {
  return exchange == "SHFE" || exchange == "INE";
}

namespace {
// max(a, b) as Python's max() picks: b only when it is strictly greater.
double py_max(double a, double b) { return b > a ? b : a; }
}  // namespace

RatePair frozen_commission_pair(const CommissionRates& m, std::string_view offset_flag,
                                std::string_view exchange) {
  if (offset_flag == "0") return m.open;
  if (tells_close_today(exchange)) return offset_flag == "3" ? m.close_today : m.close;
  // The result can mix the two pairs: close rates of 0.0001 and 3 with close-today rates of 0.0002
  // and 1 give 0.0002 and 3.
  return {py_max(m.close.by_money, m.close_today.by_money),
          py_max(m.close.by_volume, m.close_today.by_volume)};
}

RatePair trade_pair(const CommissionRates& m, std::string_view offset_flag) {
  if (offset_flag == "0") return m.open;
  return offset_flag == "3" ? m.close_today : m.close;
}

double next_close_fee(const SideVolumes& v, const SideTrade& t, double multiple,
                      const CommissionRates& m) {
  std::int64_t today_volume = v.open - v.close;
  // Once closes have used up the opens, nothing of today is left. Returning here also keeps a zero
  // or negative remainder out of the split below.
  if (v.close >= v.open) return fee(double(t.volume), t.price, multiple, m.close);
  if (t.volume <= today_volume) return fee(double(t.volume), t.price, multiple, m.close_today);
  // With 5 opened and 2 closed before, 3 remain from today, so a close of 4 pays the close-today
  // pair on 3 and the close pair on 1.
  return fee(double(today_volume), t.price, multiple, m.close_today) +
         fee(double(t.volume - today_volume), t.price, multiple, m.close);
}

void count_side_trade(SideVolumes& v, const SideTrade& t) {
  (t.open ? v.open : v.close) += t.volume;
}

std::vector<std::optional<double>> close_split_fees(const std::vector<SideTrade>& side,
                                                    double multiple, const CommissionRates& m) {
  std::vector<std::optional<double>> out(side.size());
  SideVolumes v;  // of the trades before the current one
  for (size_t i = 0; i < side.size(); ++i) {
    if (!side[i].open) out[i] = next_close_fee(v, side[i], multiple, m);
    // Counted only after the fee is worked out, so that a close does not use up contracts against
    // itself.
    count_side_trade(v, side[i]);
  }
  return out;
}

MarginRatios choose_margin_ratios(const MarginRates& r) {
  bool number = r.long_money == r.long_money;  // NaN is the only value unequal to itself
  if (number) return {r.long_money, r.short_money, r.long_volume, r.short_volume};
  return {r.long_ratio, r.short_ratio, r.long_volume, r.short_volume};
}

double futures_margin(bool buy, double price, double multiple, const MarginRatios& r) {
  return buy ? price * multiple * r.long_money + r.long_volume
             : price * multiple * r.short_money + r.short_volume;
}

std::optional<MarginRatios> held_leg_ratios(const std::vector<LegRate>& legs) {
  if (legs.empty()) return std::nullopt;
  double money = 0, volume = 0;
  for (const LegRate& l : legs) {
    // Comparing with NaN is false, which is what keeps it out; starting from 0 leaves negative
    // rates out too. The largest money and volume ratios may come from different legs.
    if (l.by_money > money) money = l.by_money;
    if (l.by_volume > volume) volume = l.by_volume;
  }
  return MarginRatios{money, money, volume, volume};
}

double leg_price(double volume, double last_price, double pre_settlement) {
  return volume > 0 ? last_price : pre_settlement;
}

double combination_price(double leg1, double leg2) { return leg2 > leg1 ? leg2 : leg1; }

double option_premium(double price, double multiple) { return price * multiple; }

double option_seller_margin(double premium, double fixed_margin, double mini_margin) {
  double margin = premium + fixed_margin;
  // A premium of 800 plus a fixed margin of 1500 gives 2300, which a minimum of 2500 raises to
  // 2500.
  return mini_margin > margin ? mini_margin : margin;
}

// The returned views point into the caller's text, which must outlive them. A leg is pushed before
// the end is tested, so there is at least one entry and callers may read index 0 unchecked.
std::vector<std::string_view> leg_ids(std::string_view id) {
  size_t blank = id.rfind(' ');
  std::string_view tail = blank == std::string_view::npos ? id : id.substr(blank + 1);
  std::vector<std::string_view> legs;
  for (;;) {
    size_t amp = tail.find('&');
    legs.push_back(tail.substr(0, amp));
    if (amp == std::string_view::npos) return legs;
    tail = tail.substr(amp + 1);
  }
}

bool shares_leg(std::string_view id, std::string_view order_id) {
  for (std::string_view a : leg_ids(id))
    for (std::string_view b : leg_ids(order_id))
      if (a == b) return true;
  return false;
}

bool same_side(std::string_view id, std::string_view order_id) {
  if (order_id == id) return true;
  std::vector<std::string_view> mine = leg_ids(id), theirs = leg_ids(order_id);
  bool combination = id.find('&') != std::string_view::npos;
  bool order_combination = order_id.find('&') != std::string_view::npos;
  // Only first legs count here. A plain id equal to the second leg of a combination shares a leg
  // with it, yet gives false, meaning the opposite side.
  if (!combination || !order_combination) return theirs[0] == mine[0];
  return theirs[0] == mine[0] || (theirs.size() > 1 && mine.size() > 1 && theirs[1] == mine[1]);
}

FrozenSlot frozen_slot(std::string_view exchange, std::string_view offset_flag,
                       std::string_view direction, bool same) {
  auto one_of = [&](std::initializer_list<std::string_view> codes) {
    for (std::string_view c : codes)
      if (offset_flag == c) return true;
    return false;
  };
  bool shfe = tells_close_today(exchange);
  // Outside SHFE and INE the offset flag is not looked at, so the caller must pass closes only; on
  // those two an unlisted flag ends in kNone.
  bool today = !shfe || one_of({"2", "3", "5", "6"});
  bool his = shfe && one_of({"1", "4"});
  bool holds_short;
  if (direction == "0")
    holds_short = same;
  else if (direction == "1")
    holds_short = !same;
  else
    return FrozenSlot::kNone;
  if (today) return holds_short ? FrozenSlot::kShortToday : FrozenSlot::kLongToday;
  if (his) return holds_short ? FrozenSlot::kShortHis : FrozenSlot::kLongHis;
  return FrozenSlot::kNone;
}

double round2(double x) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value, ties to even, as Python's round does; strtod then
  // gives the double nearest to that decimal, the value Python returns.
  char buf[400];
  // The largest double has 309 integer digits, so sign, point, two decimals and terminator bring
  // the text to 314 characters at most, within the buffer. For example, 2.675 is stored slightly
  // below that value and becomes 2.67.
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace vantrel::booking
