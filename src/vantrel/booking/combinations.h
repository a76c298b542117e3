// The position of a two-leg combination held as single-leg lots: a long combination is a long lot
// of the first leg against a short lot of the second, a short combination the reverse. Lots are
// paired in open-price order, so the spread open price is the best (or, on request, the worst)
// that the lots allow. Live and back-test sessions both read their books into these values.
#pragma once
#include <limits>
#include <vector>

namespace vantrel::booking {

enum class LegSide { Long, Short, Other };

// One open lot of a leg: its side, whether it was opened on the current trading day, its
// remaining volume and its open price.
struct LegLot {
  LegSide side = LegSide::Other;
  bool today = false;
  long long volume = 0;
  double open_price = 0.0;
};

struct CombSide {
  long long volume = 0;
  long long today = 0;
  long long his = 0;
  double open_price = std::numeric_limits<double>::quiet_NaN();
};

struct CombPairing {
  CombSide long_side, short_side;
};

// The lots stably ordered by open price; equal prices keep their order in both directions.
std::vector<LegLot> by_open_price(std::vector<LegLot> lots, bool ascending);

// The price-weighted amount of the first `target` contracts of side `want` in list order; the
// last lot taken may be taken in part.
double fill_amount(const std::vector<LegLot>& ordered, LegSide want, long long target);

// Volumes and spread open prices of both sides from the two legs' lots in book order.
// `best_price` picks the cheapest lots to buy and the dearest to sell; false the reverse.
// A side without volume keeps a NaN price.
CombPairing pair_legs(const std::vector<LegLot>& first, const std::vector<LegLot>& second,
                      bool best_price);

// Mark-to-market of a long combination: sell the first leg at its bid, buy the second at its ask.
double long_float_profit(double first_bid, double second_ask, double open_price, long long volume,
                         double multiplier);
// Mark-to-market of a short combination: buy the first leg at its ask, sell the second at its bid.
double short_float_profit(double open_price, double first_ask, double second_bid,
                          long long volume, double multiplier);

}  // namespace vantrel::booking
