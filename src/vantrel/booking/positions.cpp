/*
 * Turns lots into volumes, average prices and margins per side, and then into profits. The work
 * has two steps: an aggregation fills the sides, and value_sides or value_sum_sides afterwards
 * reads their volumes and average prices, so valuing has to come second. Average prices and
 * profits start as NaN and stay so for a side that holds nothing. The aggregations on plain
 * numbers keep running totals in one loop, while those on PosNum make a separate pass through
 * py_sum for each quantity.
 */
#include "booking/positions.h"

#include <cmath>
#include <limits>

namespace vantrel::booking {

PosNum mul(PosNum a, PosNum b) {
  // Two ints stay an int, so later sums remain exact; the product has to fit a long long. One
  // float operand makes the result a float.
  if (a.is_int && b.is_int) return PosNum::integer(a.i * b.i);
  return PosNum::real(a.value() * b.value());
}

PosNum sub(PosNum a, PosNum b) {
  if (a.is_int && b.is_int) return PosNum::integer(a.i - b.i);
  return PosNum::real(a.value() - b.value());
}

// CPython's builtin sum: ints are added exactly while only ints come; the first float turns the
// running total into a float, after which floats are added with Neumaier's compensation and ints
// without it, and the compensation is added once at the end when it is finite.
PosNum py_sum(const std::vector<PosNum>& items) {
  size_t k = 0;
  long long total = 0;
  for (; k < items.size() && items[k].is_int; ++k) total += items[k].i;
  if (k == items.size()) return PosNum::integer(total);
  // Item k is the first float: the exact int total is rounded to a double once, here, not at each
  // step.
  double f = static_cast<double>(total) + items[k].f;
  double c = 0.0;
  for (++k; k < items.size(); ++k) {
    if (items[k].is_int) {
      f += static_cast<double>(items[k].i);
      continue;
    }
    double x = items[k].f;
    double t = f + x;
    // The larger operand survives the addition, so subtracting from it recovers the low bits the
    // smaller one lost. For 1e16, 1.0, -1e16 the 1.0 vanishes from f but lands in c, and the
    // result is 1.0 where plain addition gives 0.0.
    if (std::fabs(f) >= std::fabs(x))
      c += (f - t) + x;
    else
      c += (x - t) + f;
    f = t;
  }
  // Once f has overflowed to infinity, c is infinite or NaN, and adding it could turn the infinity
  // into NaN.
  if (c != 0.0 && std::isfinite(c)) f += c;
  return PosNum::real(f);
}

Sides aggregate_lots(const std::vector<HeldLot>& lots) {
  Sides s;
  double cost[2] = {0.0, 0.0}, position_cost[2] = {0.0, 0.0};
  for (const HeldLot& l : lots) {
    // Lots without volume are left out before the margins too, unlike in sum_lots.
    if (!(l.volume > 0)) continue;
    s.margin += l.margin;
    s.exch_margin += l.exch_margin;
    int k = l.is_long ? 0 : 1;
    Side& side = l.is_long ? s.lng : s.sht;
    double v = static_cast<double>(l.volume);
    side.pos += l.volume;
    side.margin += l.margin;
    cost[k] += v * l.open_price;
    if (l.today) {
      side.today += l.volume;
      // A lot opened today is based on its open price, an older one on its last settlement. With 2
      // today at 100 and 3 older opened at 90 and settled at 95, open_price is 470 / 5 = 94 and
      // position_price is 485 / 5 = 97.
      position_cost[k] += v * l.open_price;
    } else {
      position_cost[k] += v * l.last_settle;
    }
  }
  Side* sides[2] = {&s.lng, &s.sht};
  for (int k = 0; k < 2; ++k) {
    Side& side = *sides[k];
    side.his = side.pos - side.today;
    if (side.pos != 0) {
      side.open_price = cost[k] / static_cast<double>(side.pos);
      side.position_price = position_cost[k] / static_cast<double>(side.pos);
    }
  }
  return s;
}

double mark_price(const QuoteMark* q, double fallback) {
  if (!q) return fallback;
  // A NaN last price or limit fails the test and gives pre_settle; the fallback serves only a null
  // quote.
  if (q->upper >= q->last && q->last >= q->lower) return q->last;
  return q->pre_settle;
}

void value_sides(Sides& s, double long_price, double short_price, double multiplier) {
  if (s.lng.pos != 0) {
    double n = static_cast<double>(s.lng.pos);
    s.lng.position_profit = (long_price - s.lng.position_price) * n * multiplier;
    s.lng.float_profit = (long_price - s.lng.open_price) * n * multiplier;
  }
  if (s.sht.pos != 0) {
    double n = static_cast<double>(s.sht.pos);
    // A short side gains when the price falls, so the operands swap: 2 contracts based at 100 and
    // marked at 97 with multiplier 10 give 3 * 2 * 10 = 60.
    s.sht.position_profit = (s.sht.position_price - short_price) * n * multiplier;
    s.sht.float_profit = (s.sht.open_price - short_price) * n * multiplier;
  }
}

namespace {

// The directions of one combination trade's two legs; a side can be told only once both are known.
struct LegDirections {
  std::string leg1, leg2;
  bool has1 = false, has2 = false;
  bool complete() const { return has1 && has2; }
};

}  // namespace

Sides aggregate_combination(const std::vector<CombLot>& lots, bool priced) {
  Sides s;
  std::map<std::string, LegDirections> dirs;
  for (const CombLot& r : lots) {
    // All directions are gathered before any lot is summed, because a leg 2 record may come before
    // its leg 1. The first record of each leg decides.
    LegDirections& d = dirs[r.com_trade_id];
    if (r.leg == 1 && !d.has1) d.leg1 = r.direction, d.has1 = true;
    if (r.leg == 2 && !d.has2) d.leg2 = r.direction, d.has2 = true;
  }
  // The sign of the last combination trade serves them all; a trade of which one leg is missing
  // has no sign, so the last complete one before it gives it.
  long long mark = -1;
  for (auto it = lots.rbegin(); it != lots.rend(); ++it) {
    const LegDirections& d = dirs[it->com_trade_id];
    if (!d.complete()) continue;
    mark = d.leg1 != d.leg2 ? -1 : 1;
    break;
  }
  double cost[2] = {0.0, 0.0}, position_cost[2] = {0.0, 0.0};
  for (const CombLot& r : lots) {
    s.margin += r.margin;
    s.exch_margin += r.exch_margin;
    const LegDirections& d = dirs[r.com_trade_id];
    // The margins above already count in the overall totals, so a record dropped here is missing
    // only from its side.
    if (!d.complete() || r.leg == 0) continue;
    bool is_long = d.leg1 == "0";
    int k = is_long ? 0 : 1;
    Side& side = is_long ? s.lng : s.sht;
    double price = r.today ? r.open_price : r.last_settle;
    side.margin += r.margin;
    // Only leg 1 adds volume, so a pair counts once.
    if (r.leg == 1) {
      double n = static_cast<double>(r.total_amt);
      side.pos += r.total_amt;
      if (r.today) side.today += r.total_amt;
      cost[k] += n * r.open_price;
      position_cost[k] += n * price;
    } else {
      // Leg 2 goes to the side of leg 1, with the shared sign. Buying 2 at 3300 against selling 2
      // at 3250 costs 6600 - 6500 = 100, an average spread of 50.
      double n = static_cast<double>(mark * r.total_amt);
      cost[k] += n * r.open_price;
      position_cost[k] += n * price;
    }
  }
  Side* sides[2] = {&s.lng, &s.sht};
  for (int k = 0; k < 2; ++k) {
    Side& side = *sides[k];
    side.his = side.pos - side.today;
    if (priced && side.pos != 0) {
      side.open_price = cost[k] / static_cast<double>(side.pos);
      side.position_price = position_cost[k] / static_cast<double>(side.pos);
    }
  }
  return s;
}

Sides aggregate_summaries(const std::vector<Summary>& rows) {
  Sides s;
  for (const Summary& r : rows) {
    // Exchange margin is taken from every row, whereas the overall margin below comes only from
    // rows marked "2" or "3". Today's volume, his and the prices keep their defaults.
    s.exch_margin += r.exch_margin;
    if (r.posi == "2") {
      s.lng.margin += r.use_margin;
      s.lng.pos += r.position;
    } else if (r.posi == "3") {
      s.sht.margin += r.use_margin;
      s.sht.pos += r.position;
    }
  }
  s.margin = s.lng.margin + s.sht.margin;
  return s;
}

namespace {

// Collects the picked values in lot order, which matters for float rounding, and sums them; when
// nothing is picked the result is the integer 0.
template <class T, class Pick, class Value>
PosNum sum_of(const std::vector<T>& lots, Pick pick, Value value) {
  std::vector<PosNum> items;
  for (const T& l : lots)
    if (pick(l)) items.push_back(value(l));
  return py_sum(items);
}

double divide(PosNum a, PosNum b) { return a.value() / b.value(); }

}  // namespace

SumSides sum_lots(const std::vector<SumLot>& lots) {
  SumSides s;
  // Returning early keeps the margins at the float 0.0; summing no items would make them the
  // integer 0.
  if (lots.empty()) return s;
  auto all = [](const SumLot&) { return true; };
  s.margin = sum_of(lots, all, [](const SumLot& l) { return l.margin; });
  s.exch_margin = sum_of(lots, all, [](const SumLot& l) { return l.exch_margin; });
  for (bool is_long : {true, false}) {
    SumSide& side = is_long ? s.lng : s.sht;
    int want = is_long ? 0 : 1;
    // A lot whose side is -1 matches neither pass and so counts only in the overall margins.
    auto mine = [want](const SumLot& l) { return l.side == want; };
    side.pos = sum_of(lots, mine, [](const SumLot& l) { return l.volume; });
    side.today = sum_of(
        lots, [&](const SumLot& l) { return mine(l) && l.today; },
        [](const SumLot& l) { return l.volume; });
    side.his = sub(side.pos, side.today);
    // The volumes are already set at this point; a side with zero volume keeps its 0.0 margin and
    // NaN prices, and the divisions below never see a zero divisor.
    if (!side.pos.nonzero()) continue;
    side.margin = sum_of(lots, mine, [](const SumLot& l) { return l.margin; });
    side.open_price = divide(
        sum_of(lots, mine, [](const SumLot& l) { return mul(l.volume, l.open_price); }), side.pos);
    side.position_price = divide(
        sum_of(
            lots, mine,
            [](const SumLot& l) { return mul(l.volume, l.today ? l.open_price : l.last_settle); }),
        side.pos);
  }
  return s;
}

SumSides sum_combination(const std::vector<SumCombLot>& lots, bool priced) {
  SumSides s;
  if (lots.empty()) return s;
  auto all = [](const SumCombLot&) { return true; };
  s.margin = sum_of(lots, all, [](const SumCombLot& l) { return l.margin; });
  s.exch_margin = sum_of(lots, all, [](const SumCombLot& l) { return l.exch_margin; });
  auto amount = [](const SumCombLot& l) { return l.total_amt; };
  auto open_cost = [](const SumCombLot& l) { return mul(l.total_amt, l.open_price); };
  auto position_cost = [](const SumCombLot& l) {
    return mul(l.total_amt, l.today ? l.open_price : l.last_settle);
  };
  for (bool is_long : {true, false}) {
    SumSide& side = is_long ? s.lng : s.sht;
    // The spread's own leg: leg 1 in the side's direction; its counter-leg: leg 2 the other way.
    int want = is_long ? 0 : 1;
    auto own = [want](const SumCombLot& l) { return l.leg1 && l.side == want; };
    // Legs are matched by their own direction, not by trade id as in aggregate_combination, and
    // the counter-leg is always subtracted. Two legs in the same direction therefore fall on
    // different sides.
    auto counter = [want](const SumCombLot& l) { return l.leg2 && l.side == 1 - want; };
    side.pos = sum_of(lots, own, amount);
    side.today = sum_of(lots, [&](const SumCombLot& l) { return own(l) && l.today; }, amount);
    side.his = sub(side.pos, side.today);
    if (!side.pos.nonzero()) continue;
    side.margin = sum_of(
        lots, [&](const SumCombLot& l) { return own(l) || counter(l); },
        [](const SumCombLot& l) { return l.margin; });
    // The margin is summed before this check, so an unpriced combination still reports it.
    if (!priced) continue;
    side.open_price =
        divide(sub(sum_of(lots, own, open_cost), sum_of(lots, counter, open_cost)), side.pos);
    side.position_price = divide(
        sub(sum_of(lots, own, position_cost), sum_of(lots, counter, position_cost)), side.pos);
  }
  return s;
}

void value_sum_sides(SumSides& s, double long_price, double short_price, double multiplier) {
  // The volume may be an int or a float here; either is converted to double before the same
  // products as in value_sides.
  if (s.lng.pos.nonzero()) {
    double n = s.lng.pos.value();
    s.lng.position_profit = (long_price - s.lng.position_price) * n * multiplier;
    s.lng.float_profit = (long_price - s.lng.open_price) * n * multiplier;
  }
  if (s.sht.pos.nonzero()) {
    double n = s.sht.pos.value();
    s.sht.position_profit = (s.sht.position_price - short_price) * n * multiplier;
    s.sht.float_profit = (s.sht.open_price - short_price) * n * multiplier;
  }
}

}  // namespace vantrel::booking
