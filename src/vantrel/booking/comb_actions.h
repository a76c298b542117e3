// Rebooking of lots and leg records when the exchange combines two legs into a combination or
// splits one back: the margin rates and margins of moved lots, the carry of their profits, and
// the step over one source lot. The session (and the trade-return and back-test code that break
// combinations up the same way) reads its records into these values, runs a step and writes the
// changed fields back.
#pragma once
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::booking {

// The four profit fields of a lot, in this order.
inline constexpr const char* kProfitFields[4] = {"PositionProfitByDate", "PositionProfitByTrade",
                                                 "CloseProfitByDate", "CloseProfitByTrade"};
using Profits = std::array<double, 4>;

// The rates a moved lot is margined with: by money, per lot, and the exchange's ratio.
struct LotMarginRates {
  double by_money = 0, by_volume = 0, exchange = 0;
};

// The six ratios of a futures instrument's margin-rate answer.
struct SymbolMarginRate {
  double long_by_money = 0, short_by_money = 0, long_by_volume = 0, short_by_volume = 0,
         long_ratio = 0, short_ratio = 0;
};

// A futures lot takes the side of its direction from the instrument's rates.
LotMarginRates futures_lot_rates(const SymbolMarginRate& r, bool long_side);
// An option lot keeps its own rates; its ratio by money stands for the exchange's as well.
LotMarginRates option_lot_rates(double lot_rate_by_money, double lot_rate_by_volume);

struct Margins {
  double margin = 0, exch_margin = 0;
};
// Margin and exchange margin of `volume` lots opened at `open_price`; not rounded.
Margins lots_margin(double open_price, double volume_multiple, const LotMarginRates& r,
                    long long volume);

// Each profit field's share of `moved` lots: field / volume * moved, taken before the source's
// volume is reduced. A source without volume has no share to give: std::domain_error.
Profits profit_share(const Profits& source, long long source_volume, long long moved);

// A lot as the rebooking sees it.
struct MovedLot {
  long long volume = 0;
  double open_price = 0, margin = 0, exch_margin = 0;
  Profits profits{};
};

// A leg record: its lots still combined and their margins.
struct MovedLeg {
  long long total_amt = 0;
  double margin = 0, exch_margin = 0;
};

// A split or combine closes nothing, so the profits of the moved lots move with them on every
// exchange: the lot they leave gives up its share and the lot they join takes exactly that share,
// and the account's sum of close profit stays what it was.

// A split releases `moved` lots of one leg record from its combination-derived lot `bound` into
// the single lot of the same trade. When `single_is_new`, `single` holds a copy of `bound` as it
// was before this step (the caller copies the record) and becomes a lot of `moved` lots; otherwise
// the existing single lot grows. The single lot takes the margins of the released lots at the
// current rates; the leg record keeps the share of its margins that stays combined.
void split_release(MovedLot& bound, MovedLot& single, bool single_is_new, MovedLeg& leg, long long moved,
                   double volume_multiple, const LotMarginRates& r);

// A combine binds `moved` lots of the single lot `single` into the combination-derived lot of the
// same trade. When `bound_is_new`, `bound` holds a copy of `single` as it was before this step and
// becomes a margin-free lot of `moved` lots; otherwise it grows. The single lot gives up its share
// of margins and profits. Returns the margins of the new leg record.
Margins combine_bind(MovedLot& single, MovedLot& bound, bool bound_is_new, long long moved,
                     double volume_multiple, const LotMarginRates& r);

// A combination is margined once, on its dearer leg (the first on a tie; the exchange margin goes
// with the leg the margins chose): that leg's records share its margin by their lots, the other
// leg's records carry none. `legs[0]` holds the records of the first leg, `legs[1]` the second's.
void margin_once(std::array<std::vector<MovedLeg>, 2>& legs);

// Whether the second leg of a combination type is held on the side opposite to the first.
// `leg1_options_type` is the first leg's option type as text ("1" call, "2" put). Empty for a
// type the rule does not know.
std::optional<bool> leg2_opposite(std::string_view comb_type, std::string_view leg1_options_type);

// Which lots a combine may take on SHFE and INE, by the action's offset flag: close-today ("3")
// only lots of the trading day, close and close-yesterday ("1", "4") only older ones, "5" and "6"
// any, any other flag none.
bool offset_allows(std::string_view offset_flag, bool opened_today);

}  // namespace vantrel::booking
