#include "booking/orders.h"

namespace vantrel::booking {

bool within_price_limits(double price, double upper, double lower) {
  if (upper > lower) return lower <= price && price <= upper;
  return upper == lower && price == upper;
}

bool within_banding(double price, double banding_upper, double banding_lower, double upper,
                    double lower) {
  if (banding_lower == banding_upper) return true;
  if (!(banding_lower < banding_upper)) return false;
  // max() and min() as the host language takes them: the first argument unless the second is
  // strictly beyond it, so a NaN first argument stays.
  double low = lower > banding_lower ? lower : banding_lower;
  double high = upper < banding_upper ? upper : banding_upper;
  return low <= price && price <= high;
}

double estimate_price(double last, double upper, double lower, double pre_settlement) {
  return (upper >= last && last >= lower) ? last : pre_settlement;
}

double volume_cost(double volume, double price, double multiple, double by_money,
                   double by_volume) {
  return volume * (price * multiple * by_money + by_volume);
}

}  // namespace vantrel::booking
