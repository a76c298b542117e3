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

// An order the session kept through a re-login without the front's word on it (its order query
// failed) reads what everything the session knows of it says, decided afresh each time one of those
// changes, whatever came first: `traded` as its record reads (the front's last word, or an earlier
// reading), whether that record still `working` (in the queue), the volume of its fills in the
// trade book (for a combination, the fills both legs hold), and whether the front refused its
// cancel as filled or cancelled. Fills the trade book holds count; all of them fill it ("0"). A
// refused cancel leaves it out of the queue: partly traded ("2") or cancelled ("5") until fills say
// more. Fills of a working order leave it partly traded in the queue ("1"); an order out of the
// queue keeps its status. More fills than the order's volume are none of its own. None when the
// record already reads so.
struct KeptReading {
  char status;       // OrderStatus
  long long traded;  // VolumeTraded; VolumeTotal is the rest of the order's volume
  bool refused;      // the status comes of the refused cancel, not of the fills
};
std::optional<KeptReading> kept_order_reading(long long total, long long traded, char status,
                                              bool working, long long filled_in_trades,
                                              bool cancel_refused);

}  // namespace vantrel::booking
