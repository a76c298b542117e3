// Profits of held lots and the sums the account takes from them. Each function keeps the operand
// order of the expression it mirrors: the same product in another order may differ in its last
// bit, and a short lot at its own price must give -0.0 where the sign is applied last.
#pragma once

namespace vantrel::booking {

// +1 for a long lot, -1 for a short one.
constexpr double side_sign(bool is_long) { return is_long ? 1.0 : -1.0; }

// lower <= price <= upper; false for a missing (NaN) price or limit.
bool within_limits(double price, double lower, double upper);

// The price a lot is marked at: `last` when it lies within [lower, upper], else `fallback` (the
// settlement price). A missing (NaN) price or limit gives the fallback.
double mark_price(double last, double lower, double upper, double fallback);

// (price - base) * volume * multiple * sign: a lot's profit against `base` (its open price, or the
// last settlement for a lot opened before today) as the tick marks it.
double position_profit(double price, double base, double volume, double multiple, double sign);

// volume * multiple * (price - open) * sign: the float profit of a lot as the account query and
// the option valuation write it.
double float_profit(double volume, double multiple, double price, double open, double sign);

// volume * multiple * price * sign: the market value of an option lot.
double option_value(double volume, double multiple, double price, double sign);

// Profits of one side of a position summary: (high - low) * volume * multiple, where the long side
// passes (mark, cost) and the short side (cost, mark).
double side_profit(double high, double low, double volume, double multiple);

// The profits of a held futures lot marked at `price`. `opened_today` picks the base of the
// by-date profit: the open price for a lot opened on the trading day, else the last settlement.
struct LotMark {
  double by_date;
  double by_trade;
};
LotMark mark_lot(double price, double open, double last_settlement, bool opened_today,
                 double volume, double multiple, double sign);

// The account's sums over its held lots, added up in the order the lots come.
struct HeldSums {
  double option_value = 0.0;
  double position_profit = 0.0;
  double float_profit = 0.0;

  // A futures lot adds its marked profits.
  void add_futures(double by_date, double by_trade);
  // An option lot adds its value and its float profit at `price`.
  void add_option(double volume, double multiple, double price, double open, double sign);
};

}  // namespace vantrel::booking
