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

double available_funds(const AccountFunds& a, double margins, double commissions) {
  double gain = 0 > a.PositionProfit ? 0.0 : a.PositionProfit;
  double frozen_margin = a.FrozenMargin > margins ? a.FrozenMargin : margins;
  double frozen_commission = a.FrozenCommission > commissions ? a.FrozenCommission : commissions;
  return a.Balance - gain - a.CurrMargin - frozen_margin - frozen_commission - a.FrozenCash -
         a.DeliveryMargin;
}

double volume_cost(double volume, double price, double multiple, double by_money,
                   double by_volume) {
  return volume * (price * multiple * by_money + by_volume);
}

CloseRoom close_room(const LegContracts& c, Side side, CloseOffset offset, bool split_today) {
  bool buy = side == Side::Buy;
  if (split_today) {
    bool today = offset == CloseOffset::CloseToday;
    if (buy && today)
      return {c.pos_short_today - c.short_frozen_today, "空头平今仓数量超过可用今持仓量,可用:"};
    if (buy) return {c.pos_short_his - c.short_frozen_his, "空头平昨仓数量超过可用昨持仓量,可用:"};
    if (today)
      return {c.pos_long_today - c.long_frozen_today, "多头平今仓数量超过可用今持仓量,可用:"};
    return {c.pos_long_his - c.long_frozen_his, "多头平昨仓数量超过可用昨持仓量,可用:"};
  }
  if (buy) return {c.pos_short - c.short_frozen_today, "空头平仓数量超过可用持仓量,可用:"};
  return {c.pos_long - c.long_frozen_today, "多头平仓数量超过可用持仓量,可用:"};
}

}  // namespace vantrel::booking
