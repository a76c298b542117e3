// A two-leg combination position derived from single-leg lots: a long combination is a long lot
// of leg 1 against a short lot of leg 2, a short one the other way round. Lots are paired in
// order of their open prices, for the best spread price or, on request, the worst.
#pragma once
#include <vector>

namespace vantrel::booking {

struct LegLot {
  bool is_long = true;  // Direction "0"
  bool today = false;
  long long volume = 0;
  double open_price = 0;
};

struct CombSide {
  long long pos = 0, today = 0;
  double open_price = 0;  // valid when pos != 0
};

// The long and short sides of the combination from the legs' lots (book order, volume != 0).
struct CombSides {
  CombSide lng, sht;
};
CombSides pair_legs(const std::vector<LegLot>& leg1, const std::vector<LegLot>& leg2,
                    bool best_price);

// Cost of `target` contracts of direction `is_long` taken from `lots` in order.
double pairing_cost(const std::vector<LegLot>& lots, bool is_long, long long target);

}  // namespace vantrel::booking
