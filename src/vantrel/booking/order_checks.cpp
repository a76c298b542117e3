/*
 * Works out funds, closable volumes and the effect of fills on one position side by arithmetic
 * alone; what lasts between calls lives in the caller's BookedSide. book_open lists its contracts
 * as fresh, and while any are listed book_close has release_with_fresh divide the profits;
 * otherwise it takes a plain share by volume. That division is derived from the counts, the prices
 * and the fresh list together, so they must stay in step.
 */
#include "booking/order_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantrel::booking {

namespace {
// max(a, b) as Python's max() picks: b only when it is strictly greater.
double py_max(double a, double b) { return b > a ? b : a; }
}  // namespace

// Only a gain is held back: a position profit of 50 lowers the result by 50, while -50 takes
// nothing off.
double available_funds(const AccountFunds& a, double margins, double commissions) {
  return a.balance - py_max(a.position_profit, 0.0) - a.curr_margin -
         py_max(margins, a.frozen_margin) - py_max(commissions, a.frozen_commission) -
         a.frozen_cash - a.delivery_margin;
}

// The volume turns negative when more is frozen than held, and close_fits then refuses the order.
std::optional<Closable> closable(std::string_view exchange, bool buy, std::string_view offset,
                                 const HeldVolumes& h) {
  bool today = offset == "CloseToday", close = offset == "Close";
  if (!today && !close) return std::nullopt;
  if (exchange == "SHFE" || exchange == "INE") {
    if (buy && today)
      return Closable{h.short_today - h.short_frozen_today, "空头平今仓数量超过可用今持仓量,可用:"};
    if (buy)
      return Closable{h.short_his - h.short_frozen_his, "空头平昨仓数量超过可用昨持仓量,可用:"};
    if (today)
      return Closable{h.long_today - h.long_frozen_today, "多头平今仓数量超过可用今持仓量,可用:"};
    return Closable{h.long_his - h.long_frozen_his, "多头平昨仓数量超过可用昨持仓量,可用:"};
  }
  if (buy) return Closable{h.pos_short - h.short_frozen_today, "空头平仓数量超过可用持仓量,可用:"};
  return Closable{h.pos_long - h.long_frozen_today, "多头平仓数量超过可用持仓量,可用:"};
}

bool close_fits(long long volume, const Closable& room) {
  return volume > 0 && volume <= room.volume;
}

void book_open(BookedSide& s, long long volume, double price) {
  if (s.pos == 0) {
    s.open_price = s.position_price = price;
    s.position_profit = s.float_profit = 0.0;
    s.fresh.clear();
  } else {
    double before = static_cast<double>(s.pos), n = static_cast<double>(volume);
    // Both averages need the count from before this fill: 2 contracts at 100 and 1 at 103 give
    // 101. The profits stay untouched, which release_with_fresh relies on to tell marked from
    // fresh.
    s.open_price = (s.open_price * before + price * n) / (before + n);
    s.position_price = (s.position_price * before + price * n) / (before + n);
  }
  s.pos += volume;
  s.today += volume;
  s.fresh.push_back(FreshLot{volume, price, true});
}

namespace {

// The profits a close takes from a side that holds fresh contracts. The side's profits are the
// marked contracts' (each the same share of them: one mark price) plus each fresh contract's fill
// price against the side's price (position price, open price), which the opens left them.
struct FreshRelease {
  double position_profit = 0, float_profit = 0;
};

FreshRelease release_with_fresh(BookedSide& s, bool is_long, long long volume, double multiple,
                                bool today_first) {
  const double sign = is_long ? 1.0 : -1.0;
  long long fresh_today = 0, fresh_his = 0;
  double fresh_position = 0, fresh_float = 0;
  for (const FreshLot& f : s.fresh) {
    (f.today ? fresh_today : fresh_his) += f.volume;
    double n = static_cast<double>(f.volume);
    fresh_position += (f.price - s.position_price) * n * multiple * sign;
    fresh_float += (f.price - s.open_price) * n * multiple * sign;
  }
  const long long marked = s.pos - fresh_today - fresh_his;
  long long left = volume, marked_closed = 0;
  FreshRelease r;
  for (bool today : {today_first, !today_first}) {
    long long held = today ? s.today : s.his;
    long long fresh_held = today ? fresh_today : fresh_his;
    // Marked contracts of this day group go before its fresh ones; the floor at 0 covers a count
    // smaller than its fresh lots.
    long long take = std::min(left, std::max(held - fresh_held, 0LL));
    marked_closed += take;
    left -= take;
    for (FreshLot& f : s.fresh) {
      if (left == 0) break;
      if (f.today != today) continue;
      long long n = std::min(left, f.volume);
      r.position_profit += (f.price - s.position_price) * static_cast<double>(n) * multiple * sign;
      r.float_profit += (f.price - s.open_price) * static_cast<double>(n) * multiple * sign;
      f.volume -= n;
      left -= n;
    }
  }
  // Today's and earlier volumes that do not add up to the side's leave the rest to the marked.
  marked_closed = std::min(marked_closed + left, std::max(marked, 0LL));
  if (marked_closed > 0) {
    double share = static_cast<double>(marked_closed) / static_cast<double>(marked);
    // Taking off the fresh part leaves the marked contracts' own profit. With multiple 1, a long
    // side of 2 at 100 marked at 110 holds 20; opening 2 more at 110 moves the price to 105, so
    // fresh and marked account for 10 each, and closing one marked contract releases 5.
    r.position_profit += (s.position_profit - fresh_position) * share;
    r.float_profit += (s.float_profit - fresh_float) * share;
  }
  std::erase_if(s.fresh, [](const FreshLot& f) { return f.volume <= 0; });
  return r;
}

}  // namespace

Released book_close(BookedSide& s, bool is_long, long long volume, double price, double multiple,
                    bool today_first) {
  Released r;
  double share = static_cast<double>(volume) / static_cast<double>(s.pos);
  if (s.fresh.empty()) {
    r.position_profit = s.position_profit * share;
    r.float_profit = s.float_profit * share;
  } else {
    // Must run before the counts and profits below are lowered, because it reads them as they
    // stood before the close.
    FreshRelease f = release_with_fresh(s, is_long, volume, multiple, today_first);
    r.position_profit = f.position_profit;
    r.float_profit = f.float_profit;
  }
  r.margin = s.margin * share;
  s.position_profit -= r.position_profit;
  s.float_profit -= r.float_profit;
  s.margin -= r.margin;
  s.pos -= volume;
  long long& first = today_first ? s.today : s.his;
  long long& second = today_first ? s.his : s.today;
  // With 3 today, 5 earlier and today_first set, closing 4 leaves 0 today and 4 earlier.
  long long from_first = volume < first ? volume : first;
  first -= from_first;
  second -= volume - from_first;
  if (second < 0) second = 0;
  double diff = is_long ? price - s.open_price : s.open_price - price;
  r.gain = static_cast<double>(volume) * diff * multiple;
  r.win = diff > 0;
  // position_price keeps its old value here, since the next book_open on an empty side overwrites
  // it.
  if (s.pos == 0) {
    s.open_price = s.margin = s.position_profit = s.float_profit = 0.0;
    s.today = s.his = 0;
    s.fresh.clear();
    r.emptied = true;
  }
  return r;
}

void roll_over(BookedSide& s) {
  s.his += s.today;
  s.today = 0;
  roll_over(s.fresh);
}

void roll_over(std::vector<FreshLot>& fresh) {
  for (FreshLot& f : fresh) f.today = false;
}

double round_to(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // The longest finite double has 309 digits before the point, so sign, point and six decimals
  // still fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

int price_decimals(std::string_view tick_text) {
  size_t dot = tick_text.find('.');
  if (dot == std::string_view::npos) return 0;
  // For "0.05" this is 4 - 1 - 1 = 2.
  return static_cast<int>(tick_text.size() - dot - 1);
}

}  // namespace vantrel::booking
