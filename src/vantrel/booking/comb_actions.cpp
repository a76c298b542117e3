/*
 * Moves lots between a single lot and its combination-derived lot while keeping volumes, margins
 * and profits in step. A split and a combine both work out the moved profit share from the
 * source's untouched volume, add it to the target and take the same numbers off the source.
 * Margins of moved lots are computed afresh from open price and rates, while margins that stay
 * behind are scaled by volume. The other functions settle which leg records carry a combination's
 * margin, the direction of its second leg and the lots an offset flag admits.
 */
#include "booking/comb_actions.h"

#include <stdexcept>

namespace vantrel::booking {

namespace {

// The lot the moved volume joins takes the share its source gives up: a new lot starts from it, an
// existing one adds it. A lot without volume holds no position, whatever mark it kept when its
// last lot left (the front's books keep one): its position profit starts from the share.
void take_share(Profits& target, bool target_is_new, long long target_volume,
                const Profits& share) {
  for (size_t i = 0; i < target.size(); ++i) {
    // Indexes 0 and 1 are the position profits, 2 and 3 the close profits. An existing lot at
    // volume 0 with a stale position profit of 30 and a close profit of 50 that receives shares of
    // 10 and 5 ends at 10 and 55: realised profit is kept, the old mark is not.
    const bool position = i < 2;
    target[i] = target_is_new || (position && target_volume == 0) ? share[i] : target[i] + share[i];
  }
}

void reduce_by(Profits& source, const Profits& share) {
  for (size_t i = 0; i < source.size(); ++i) source[i] = source[i] - share[i];
}

}  // namespace

LotMarginRates futures_lot_rates(const SymbolMarginRate& r, bool long_side) {
  if (long_side) return {r.long_by_money, r.long_by_volume, r.long_ratio};
  return {r.short_by_money, r.short_by_volume, r.short_ratio};
}

LotMarginRates option_lot_rates(double lot_rate_by_money, double lot_rate_by_volume) {
  return {lot_rate_by_money, lot_rate_by_volume, lot_rate_by_money};
}

Margins lots_margin(double open_price, double volume_multiple, const LotMarginRates& r,
                    long long volume) {
  const double v = static_cast<double>(volume);
  return {(open_price * volume_multiple * r.by_money + r.by_volume) * v,
          open_price * volume_multiple * r.exchange * v};
}

Profits profit_share(const Profits& source, long long source_volume, long long moved) {
  if (source_volume == 0) throw std::domain_error("a lot without volume has no profit to share");
  const double vol = static_cast<double>(source_volume), v = static_cast<double>(moved);
  Profits share{};
  // A profit of 90 on 3 lots with 2 moved gives 90 / 3 * 2 = 60.
  for (size_t i = 0; i < source.size(); ++i) share[i] = source[i] / vol * v;
  return share;
}

void split_release(MovedLot& bound, MovedLot& single, bool single_is_new, MovedLeg& leg, long long moved,
                   double volume_multiple, const LotMarginRates& r) {
  // Runs before any argument is changed, so a throw for a source without volume leaves all the
  // records as they were.
  const Profits share = profit_share(bound.profits, bound.volume, moved);
  const Margins m = lots_margin(bound.open_price, volume_multiple, r, moved);
  // Must come before the volume grows below, or an empty existing lot would look filled and keep
  // its stale position profit.
  take_share(single.profits, single_is_new, single_is_new ? 0 : single.volume, share);
  if (single_is_new) {
    single.volume = moved;
    single.margin = m.margin;
    single.exch_margin = m.exch_margin;
  } else {
    single.volume += moved;
    single.margin = single.margin + m.margin;
    single.exch_margin = single.exch_margin + m.exch_margin;
  }
  reduce_by(bound.profits, share);
  bound.volume -= moved;

  long long left = leg.total_amt - moved;
  // Releasing more lots than the record holds leaves 0 lots and zero margins, not negative ones.
  // In the normal case a record of 5 lots with margin 1000 that releases 2 keeps 1000 / 5 * 3 =
  // 600.
  if (left < 0) left = 0;
  const double total = static_cast<double>(leg.total_amt), kept = static_cast<double>(left);
  leg.margin = leg.margin / total * kept;
  leg.exch_margin = leg.exch_margin / total * kept;
  leg.total_amt = left;
}

Margins combine_bind(MovedLot& single, MovedLot& bound, bool bound_is_new, long long moved,
                     double volume_multiple, const LotMarginRates& r) {
  const Profits share = profit_share(single.profits, single.volume, moved);
  take_share(bound.profits, bound_is_new, bound_is_new ? 0 : bound.volume, share);
  if (bound_is_new) {
    bound.volume = moved;
    bound.margin = 0;
    bound.exch_margin = 0;
  } else {
    bound.volume += moved;
  }
  // The old volume is the divisor, so it is reduced last: a margin of 900 on 3 lots with 1 moved
  // leaves 900 - 300 = 600.
  const double vol = static_cast<double>(single.volume), v = static_cast<double>(moved);
  single.margin = single.margin - single.margin / vol * v;
  single.exch_margin = single.exch_margin - single.exch_margin / vol * v;
  reduce_by(single.profits, share);
  single.volume -= moved;
  // Computed from the rates passed in, not from the margin just taken off the single lot, so the
  // two amounts can differ.
  return lots_margin(single.open_price, volume_multiple, r, moved);
}

void margin_once(std::array<std::vector<MovedLeg>, 2>& legs) {
  double margin[2] = {0, 0}, exch[2] = {0, 0}, lots[2] = {0, 0};
  for (size_t k = 0; k < 2; ++k)
    for (const MovedLeg& r : legs[k]) {
      margin[k] += r.margin;
      exch[k] += r.exch_margin;
      lots[k] += static_cast<double>(r.total_amt);
    }
  // Both legs are summed completely before this choice, because the pass below overwrites the
  // margins it was made from.
  const size_t dear = margin[0] < margin[1] ? 1 : 0;
  for (size_t k = 0; k < 2; ++k)
    for (MovedLeg& r : legs[k]) {
      const double amt = static_cast<double>(r.total_amt);
      // A dearer leg with margin 500 in records of 2 and 3 lots is shared out as 200 and 300,
      // whatever each record carried before.
      r.margin = k == dear ? margin[k] * amt / lots[k] : 0.0;
      r.exch_margin = k == dear ? exch[k] * amt / lots[k] : 0.0;
    }
}

std::optional<bool> leg2_opposite(std::string_view type, std::string_view leg1_options_type) {
  const bool call = leg1_options_type == "1", put = leg1_options_type == "2";
  if (type == "SP" || type == "SPC" || type == "BLS" || type == "BES" || type == "OPL") return true;
  // BFO and PRT depend on the first leg: a call puts the second leg on the opposite side, a put on
  // the same side, and any other option type falls through to the empty result.
  if ((type == "BFO" || type == "PRT") && call) return true;
  if (type == "STD" || type == "STG") return false;
  if ((type == "BFO" || type == "PRT") && put) return false;
  return std::nullopt;
}

bool offset_allows(std::string_view offset_flag, bool opened_today) {
  if (offset_flag == "3") return opened_today;
  if (offset_flag == "1" || offset_flag == "4") return !opened_today;
  return offset_flag == "5" || offset_flag == "6";
}

}  // namespace vantrel::booking
