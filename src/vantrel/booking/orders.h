// The order rules that decide whether an order may go out: its price against the day's limits and
// the banding range, and what an opening order costs against the funds available. The available
// funds and the closable contracts themselves are in order_checks.h, shared with the back-test.
#pragma once
#include <cmath>

namespace vantrel::booking {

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
