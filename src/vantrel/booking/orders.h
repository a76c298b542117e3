// The order rules that decide whether an order may go out: its price against the day's limits and
// the banding range, and what an opening order costs against the funds available. The available
// funds and the closable contracts themselves are in order_checks.h, shared with the back-test.
#pragma once
#include <cmath>
#include <optional>
#include <string_view>

namespace vantrel::booking {

// The tick test: whether the number written as decimal text `dividend` is a whole multiple of the
// one written as `divisor`, as decimal arithmetic has it (the remainder of the two decimals is
// zero, so "3301.2" is a multiple of "0.2" though the binary floats are not). None when the texts
// are not plain decimals this works out exactly (an exponent or more than 18 digits beyond what
// 128-bit integers hold, a zero divisor, a quotient of more than 28 digits, infinities, NaN, any
// other text): the caller then asks a decimal type, which decides or raises.
std::optional<bool> decimal_multiple(std::string_view dividend, std::string_view divisor);

// The limit-price test: inside the day's limits, both ends inclusive. When the two limits are
// equal the market is locked at that price, and only that price can trade.
bool within_price_limits(double price, double upper, double lower);

// The banding test: equal banding prices mean no banding range is in force; otherwise the tighter
// of the banding range and the limits bounds the price on each side, both ends inclusive. A range
// whose lower end is above its upper end lets nothing through.
bool within_banding(double price, double banding_upper, double banding_lower, double upper,
                    double lower);

// The price an order leg is costed at when it has no limit price of its own: the last price when it
// lies inside the limits (both ends inclusive), else the previous settlement price.
double estimate_price(double last, double upper, double lower, double pre_settlement);

// What `volume` contracts at `price` cost under a rate pair: a fraction of the contract value
// (`by_money`) plus money per contract (`by_volume`). Opening commissions and futures margins both
// take this form.
double volume_cost(double volume, double price, double multiple, double by_money, double by_volume);

// The order is refused when its cost is above the funds available; equal passes. A cost or funds
// that is no number at all (NaN, infinite) covers nothing: a NaN compares false both ways.
inline bool funds_cover(double cost, double available) {
  return std::isfinite(cost) && std::isfinite(available) && cost <= available;
}

}  // namespace vantrel::booking
