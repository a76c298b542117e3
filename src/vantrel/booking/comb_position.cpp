/*
 * Derives the long and short sides of a two-leg combination from single-leg lots. The leg with
 * fewer contracts limits each side; copies of both legs are then sorted by price and walked until
 * that volume is reached. The difference of the two costs, divided by the volume, is the spread's
 * open price.
 */
#include "booking/comb_position.h"

#include <algorithm>

namespace vantrel::booking {

double pairing_cost(const std::vector<LegLot>& lots, bool is_long, long long target) {
  long long taken = 0;
  double cost = 0.0;
  for (const LegLot& p : lots) {
    if (p.is_long == is_long && taken < target) {
      if (taken + p.volume <= target) {
        taken += p.volume;
        cost += static_cast<double>(p.volume) * p.open_price;
      } else {
        // Only the missing part of this lot is taken: for a target of 5, lots of 3 at 10 and 4 at
        // 12 cost 30 + 2 * 12 = 54.
        cost += static_cast<double>(target - taken) * p.open_price;
        taken = target;
      }
    }
    if (taken >= target) break;
  }
  return cost;
}

namespace {

std::vector<LegLot> by_price(std::vector<LegLot> lots, bool ascending) {
  std::stable_sort(lots.begin(), lots.end(), [&](const LegLot& a, const LegLot& b) {
    return ascending ? a.open_price < b.open_price : a.open_price > b.open_price;
  });
  return lots;
}

long long sum(const std::vector<LegLot>& lots, bool is_long, bool today_only) {
  long long s = 0;
  for (const LegLot& l : lots)
    if (l.is_long == is_long && (!today_only || l.today)) s += l.volume;
  return s;
}

}  // namespace

CombSides pair_legs(const std::vector<LegLot>& leg1, const std::vector<LegLot>& leg2,
                    bool best_price) {
  CombSides r;
  r.lng.pos = std::min(sum(leg1, true, false), sum(leg2, false, false));
  r.lng.today = std::min(sum(leg1, true, true), sum(leg2, false, true));
  r.sht.pos = std::min(sum(leg1, false, false), sum(leg2, true, false));
  r.sht.today = std::min(sum(leg1, false, true), sum(leg2, true, true));
  if (r.lng.pos != 0) {
    // A long side buys leg 1 and sells leg 2, so the best price takes leg 1 cheapest first and leg
    // 2 dearest first. The short side below reverses both orders.
    double c1 = pairing_cost(by_price(leg1, best_price), true, r.lng.pos);
    double c2 = pairing_cost(by_price(leg2, !best_price), false, r.lng.pos);
    r.lng.open_price = (c1 - c2) / static_cast<double>(r.lng.pos);
  }
  if (r.sht.pos != 0) {
    double c1 = pairing_cost(by_price(leg1, !best_price), false, r.sht.pos);
    double c2 = pairing_cost(by_price(leg2, best_price), true, r.sht.pos);
    r.sht.open_price = (c1 - c2) / static_cast<double>(r.sht.pos);
  }
  return r;
}

}  // namespace vantrel::booking
