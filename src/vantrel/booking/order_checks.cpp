#include "booking/order_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cmath>

namespace vantrel::booking {

namespace {
// max(a, b) as Python's max() picks: b only when it is strictly greater.
double py_max(double a, double b) { return b > a ? b : a; }
}  // namespace

double available_funds(const AccountFunds& a, double margins, double commissions) {
  return a.balance - py_max(a.position_profit, 0.0) - a.curr_margin -
         py_max(margins, a.frozen_margin) - py_max(commissions, a.frozen_commission) -
         a.frozen_cash - a.delivery_margin;
}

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

void book_open(BookedSide& s, long long volume, double price) {
  if (s.pos == 0) {
    s.open_price = s.position_price = price;
    s.position_profit = s.float_profit = 0.0;
  } else {
    double before = static_cast<double>(s.pos), n = static_cast<double>(volume);
    s.open_price = (s.open_price * before + price * n) / (before + n);
    s.position_price = (s.position_price * before + price * n) / (before + n);
  }
  s.pos += volume;
  s.today += volume;
}

Released book_close(BookedSide& s, bool is_long, long long volume, double price, double multiple,
                    bool today_first) {
  Released r;
  double share = static_cast<double>(volume) / static_cast<double>(s.pos);
  r.position_profit = s.position_profit * share;
  r.float_profit = s.float_profit * share;
  r.margin = s.margin * share;
  s.position_profit -= r.position_profit;
  s.float_profit -= r.float_profit;
  s.margin -= r.margin;
  s.pos -= volume;
  long long& first = today_first ? s.today : s.his;
  long long& second = today_first ? s.his : s.today;
  long long from_first = volume < first ? volume : first;
  first -= from_first;
  second -= volume - from_first;
  if (second < 0) second = 0;
  double diff = is_long ? price - s.open_price : s.open_price - price;
  r.gain = static_cast<double>(volume) * diff * multiple;
  r.win = diff > 0;
  if (s.pos == 0) {
    s.open_price = s.margin = s.position_profit = s.float_profit = 0.0;
    s.today = s.his = 0;
    r.emptied = true;
  }
  return r;
}

void roll_over(BookedSide& s) {
  s.his += s.today;
  s.today = 0;
}

double round_to(double x, int digits) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

int price_decimals(std::string_view tick_text) {
  size_t dot = tick_text.find('.');
  if (dot == std::string_view::npos) return 0;
  return static_cast<int>(tick_text.size() - dot - 1);
}

}  // namespace vantrel::booking
