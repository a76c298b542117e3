/*
 * Pairs the lots of two legs into long and short combination positions and values such positions
 * at market. Each side's volumes are matched first, in total and for today's lots; only a side
 * with volume then has its lots ordered by price and its spread open price worked out. That price
 * is what the float profit functions take as their open price.
 */
#include "booking/combinations.h"

#include <algorithm>

namespace vantrel::booking {

namespace {

// Lots whose side is Other match neither Long nor Short and so drop out of the pairing.
long long sum_of(const std::vector<LegLot>& lots, LegSide side, bool today_only) {
  long long total = 0;
  for (const LegLot& l : lots)
    if (l.side == side && (!today_only || l.today)) total += l.volume;
  return total;
}

// Volumes of one side: the first leg's lots of `first_side` against the second leg's of
// `second_side`.
CombSide side_volumes(const std::vector<LegLot>& first, LegSide first_side,
                      const std::vector<LegLot>& second, LegSide second_side) {
  CombSide s;
  s.volume = std::min(sum_of(first, first_side, false), sum_of(second, second_side, false));
  s.today = std::min(sum_of(first, first_side, true), sum_of(second, second_side, true));
  // First-leg lots of 5 with 2 from today against second-leg lots of 4 with 3 from today give
  // volume 4, today 2 and his 2. With volumes of zero or more, today cannot exceed the total, so
  // this is not negative.
  s.his = s.volume - s.today;
  return s;
}

}  // namespace

// The list is taken by value, so sorting leaves the caller's book order intact and the same leg
// can be ordered again for the other side.
std::vector<LegLot> by_open_price(std::vector<LegLot> lots, bool ascending) {
  if (ascending)
    std::stable_sort(lots.begin(), lots.end(),
                     [](const LegLot& a, const LegLot& b) { return a.open_price < b.open_price; });
  else
    std::stable_sort(lots.begin(), lots.end(),
                     [](const LegLot& a, const LegLot& b) { return a.open_price > b.open_price; });
  return lots;
}

double fill_amount(const std::vector<LegLot>& ordered, LegSide want, long long target) {
  long long filled = 0;
  double amount = 0.0;
  for (const LegLot& l : ordered) {
    if (l.side == want && filled < target) {
      if (filled + l.volume <= target) {
        filled += l.volume;
        amount += static_cast<double>(l.volume) * l.open_price;
      } else {
        // For a target of 4, lots of 2 at 100 and 3 at 102 amount to 200 + 2 * 102 = 404.
        amount += static_cast<double>(target - filled) * l.open_price;
        filled = target;
      }
    }
    if (filled >= target) break;
  }
  return amount;
}

CombPairing pair_legs(const std::vector<LegLot>& first, const std::vector<LegLot>& second,
                      bool best_price) {
  CombPairing p;
  p.long_side = side_volumes(first, LegSide::Long, second, LegSide::Short);
  p.short_side = side_volumes(first, LegSide::Short, second, LegSide::Long);
  if (p.long_side.volume != 0) {
    double a1 = fill_amount(by_open_price(first, best_price), LegSide::Long, p.long_side.volume);
    double a2 = fill_amount(by_open_price(second, !best_price), LegSide::Short, p.long_side.volume);
    // Amounts of 404 and 360 over 4 contracts give a spread open price of 11. The volume check
    // above keeps this from dividing by zero.
    p.long_side.open_price = (a1 - a2) / static_cast<double>(p.long_side.volume);
  }
  if (p.short_side.volume != 0) {
    double a1 = fill_amount(by_open_price(first, !best_price), LegSide::Short, p.short_side.volume);
    double a2 = fill_amount(by_open_price(second, best_price), LegSide::Long, p.short_side.volume);
    p.short_side.open_price = (a1 - a2) / static_cast<double>(p.short_side.volume);
  }
  return p;
}

double long_float_profit(double first_bid, double second_ask, double open_price, long long volume,
                         double multiplier) {
  // Opened at 10 with a first bid of 105 and a second ask of 92, 2 lots at multiplier 5 make (105
  // - 92 - 10) * 2 * 5 = 30.
  return (first_bid - second_ask - open_price) * static_cast<double>(volume) * multiplier;
}

double short_float_profit(double open_price, double first_ask, double second_bid,
                          long long volume, double multiplier) {
  // A short gains when the spread to buy back falls: opened at 10, with a first ask of 103 and a
  // second bid of 95, it earns 10 - 8 = 2 before volume and multiplier.
  return (open_price - (first_ask - second_bid)) * static_cast<double>(volume) * multiplier;
}

}  // namespace vantrel::booking
