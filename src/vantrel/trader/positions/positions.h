// Positions and account: the per-instrument position records, the position cache, the account,
// and the instrument and option look-ups.
#pragma once
#include <nanobind/nanobind.h>

#include "booking/positions.h"

namespace vantrel::trader::positions {
namespace nb = nanobind;

// The methods of this folder into the TraderApi namespace.
void add_position_methods(nb::dict ns);
// get_position(id) as the session's own method answers it (see own_method).
nb::object position_of(nb::handle self, nb::handle id);
// With data_lock held: position_of(id) as it answers when the cached record is current (its
// frozen volumes refreshed in place), in `out`. False, with nothing done, when position_of would
// do more than that: the caller then asks position_of itself, out of the hold.
bool cached_position_held(nb::handle self, nb::handle id, nb::object& out);
// With data_lock held: the cached record of `id` when it was computed from the books as they
// stand, its frozen volumes refreshed, in `out`, by the generic path alone (no kept verdicts).
// False when get_position would compute it again, or another get_frozen_pos is the session's.
bool current_position_held(nb::handle self, nb::handle id, nb::object& out);

// What a position record says about its instrument besides the two sides.
struct PositionFacts {
  nb::object instrument_id, exchange_id, strike_price;
  const char* ins_class = "FUTURE";
  nb::object rate_long, rate_short, volume_long, volume_short;  // margin ratios, as chosen
};

// The margin ratios of a margin-rate dict: the broker's when its long ratios by money or by
// volume are not 0, else the instrument's own ratios by money with no per-contract margin.
void choose_margin_rates(nb::handle margin_rates, PositionFacts& facts);

// The 38-key position record in its fixed key order, frozen volumes and commission ratios at
// their start values; the caller merges the frozen volumes and the commission dict after it.
nb::dict position_record(const PositionFacts& facts, const booking::Sides& sides);
nb::dict position_record(const PositionFacts& facts, const booking::SumSides& sides);

}  // namespace vantrel::trader::positions
