/*
 * Computes the profit and value of single lots and adds them into account sums. A futures lot is
 * marked by mark_lot, whose two results are what add_futures takes; an option lot goes straight to
 * add_option, which computes its own amounts.
 */
#include "booking/profit.h"

namespace vantrel::booking {

bool within_limits(double price, double lower, double upper) {
  return lower <= price && price <= upper;
}

double mark_price(double last, double lower, double upper, double fallback) {
  return within_limits(last, lower, upper) ? last : fallback;
}

double position_profit(double price, double base, double volume, double multiple, double sign) {
  return (price - base) * volume * multiple * sign;
}

double float_profit(double volume, double multiple, double price, double open, double sign) {
  return volume * multiple * (price - open) * sign;
}

double option_value(double volume, double multiple, double price, double sign) {
  return volume * multiple * price * sign;
}

double side_profit(double high, double low, double volume, double multiple) {
  return (high - low) * volume * multiple;
}

LotMark mark_lot(double price, double open, double last_settlement, bool opened_today,
                 double volume, double multiple, double sign) {
  double base = opened_today ? open : last_settlement;
  // Both profits use the same operand order. For 2 older lots opened at 100, settled at 104 and
  // marked at 103 with multiple 10, long, by_date is -20 and by_trade is 60.
  return {position_profit(price, base, volume, multiple, sign),
          position_profit(price, open, volume, multiple, sign)};
}

void HeldSums::add_futures(double by_date, double by_trade) {
  position_profit += by_date;
  float_profit += by_trade;
}

void HeldSums::add_option(double volume, double multiple, double price, double open, double sign) {
  // The qualifier is needed because the members of the same name hide the functions.
  option_value += booking::option_value(volume, multiple, price, sign);
  float_profit += booking::float_profit(volume, multiple, price, open, sign);
}

}  // namespace vantrel::booking
