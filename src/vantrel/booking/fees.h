// Margins and commissions of orders and trades, over plain numbers.
//
// Every formula keeps the operand order of the Python expression it stands for, so a result is the
// same double Python computes: price × multiplier first, then × the money ratio, then + the volume
// ratio, then the volume × that amount per contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::booking {

// A commission (or margin) pair: by money (fraction of the value) and by volume (per contract).
struct RatePair {
  double by_money = 0;
  double by_volume = 0;
};

// The six commission ratios of an instrument (futures or option).
struct CommissionRates {
  RatePair open, close, close_today;
};

// n × (price × multiple × by_money + by_volume).
double fee(double n, double price, double multiple, RatePair pair);

// Exchanges that tell a close-today from a close in the instruction itself.
bool tells_close_today(std::string_view exchange);

// The pair a working order is charged at: open pair for an open; on SHFE/INE the close-today pair
// for "3" and the close pair for any other close; elsewhere the larger ratio of the two close
// pairs, chosen separately for money and volume.
RatePair frozen_commission_pair(const CommissionRates& m, std::string_view offset_flag,
                                std::string_view exchange);

// The pair a trade on SHFE/INE is charged at: open, close-today for "3", close otherwise.
RatePair trade_pair(const CommissionRates& m, std::string_view offset_flag);

// One trade of one side of an instrument, in replay order.
struct SideTrade {
  bool open = false;
  std::int64_t volume = 0;
  double price = 0;
};

// Commission of every close of a side outside SHFE/INE, in replay order: each close is charged at
// the close-today pair for as many contracts as the side's earlier opens still leave open (every
// earlier close, also one made before the day's first open, uses them up), the rest at the close
// pair. Opens get no value.
std::vector<std::optional<double>> close_split_fees(const std::vector<SideTrade>& side,
                                                    double multiple, const CommissionRates& m);

// The volumes of a side's trades so far, in replay order: all that the close-today split of the
// side's next close needs, so a fill is charged without going over the side again.
struct SideVolumes {
  std::int64_t open = 0, close = 0;
};
// The commission of close `t` after the side's trades counted in `v`, as close_split_fees gives it.
double next_close_fee(const SideVolumes& v, const SideTrade& t, double multiple,
                      const CommissionRates& m);
// Counts trade `t` into `v`.
void count_side_trade(SideVolumes& v, const SideTrade& t);

// Margin ratios as the broker gives them for a futures id.
struct MarginRates {
  double long_money = 0, short_money = 0, long_volume = 0, short_volume = 0;
  double long_ratio = 0, short_ratio = 0;  // the instrument's own ratios, used when by-money is NaN
};

// The ratios an order is charged at: the by-money pair, or the instrument's own ratios when the
// long by-money ratio is NaN (a zero ratio is a number and is kept).
struct MarginRatios {
  double long_money = 0, short_money = 0, long_volume = 0, short_volume = 0;
};
MarginRatios choose_margin_ratios(const MarginRates& r);

// Margin per contract of a futures order: price × multiple × money ratio + volume ratio.
double futures_margin(bool buy, double price, double multiple, const MarginRatios& r);

// Rates of a combination from its held leg records: the largest money and volume ratios, the same
// for both sides; a NaN never enters. Empty when no leg record is held.
struct LegRate {
  double by_money = 0, by_volume = 0;
};
std::optional<MarginRatios> held_leg_ratios(const std::vector<LegRate>& legs);

// Price of a leg: its last price once it has traded today, else the pre-settlement price.
double leg_price(double volume, double last_price, double pre_settlement);
// The larger leg price: leg 2's when strictly greater, else leg 1's (a tie or a NaN gives leg 1).
double combination_price(double leg1, double leg2);

// The option premium of one contract and the seller margin of one contract.
double option_premium(double price, double multiple);
double option_seller_margin(double premium, double fixed_margin, double mini_margin);

// The leg ids of an instrument id: the text after its last blank split at "&"; a plain id is its
// own single leg.
std::vector<std::string_view> leg_ids(std::string_view id);

// Whether a working close on `order_id` holds the same side of `id` as an order on `id` itself
// would: the same id; or, when one of them is plain, equal first legs; or, for two combinations,
// equal first or equal second legs. Ids that share no leg hold nothing of each other.
bool shares_leg(std::string_view id, std::string_view order_id);
bool same_side(std::string_view id, std::string_view order_id);

// Where a working close order's remaining volume counts in the frozen positions of an id.
enum class FrozenSlot { kNone, kShortToday, kLongToday, kShortHis, kLongHis };
// On SHFE/INE "2", "3", "5", "6" hold today's positions and "1", "4" earlier ones; elsewhere every
// close holds today's. A buy close holds the short side when on the same side, a sell the long.
FrozenSlot frozen_slot(std::string_view exchange, std::string_view offset_flag,
                       std::string_view direction, bool same);

// Python's round(x, 2): the decimal nearest to the exact double, ties to even, read back.
double round2(double x);

}  // namespace vantrel::booking
