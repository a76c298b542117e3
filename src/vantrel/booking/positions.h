// Position arithmetic: the volumes, average prices, margins and profits of one instrument or one
// two-leg combination, from the lots the session copied out of its books.
//
// Three ways of summing are kept apart on purpose, since each must equal its Python counterpart
// bit for bit: the running sums of the live aggregation (lots without volume skipped), the
// combination aggregation over combination legs, and the aggregation by separate sums, where every
// quantity is a Python sum() of its own (ints exactly, floats with compensated summation).
#pragma once
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vantrel::booking {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A number of a book as Python holds it: an int or a float.
struct PosNum {
  bool is_int = true;
  long long i = 0;
  double f = 0.0;
  static PosNum integer(long long v) { return PosNum{true, v, 0.0}; }
  static PosNum real(double v) { return PosNum{false, 0, v}; }
  double value() const { return is_int ? static_cast<double>(i) : f; }
  bool nonzero() const { return is_int ? i != 0 : f != 0.0; }
};
PosNum mul(PosNum a, PosNum b);  // a * b
PosNum sub(PosNum a, PosNum b);  // a - b
// sum(items), starting from the integer 0, as Python's builtin computes it.
PosNum py_sum(const std::vector<PosNum>& items);

// ---- the live aggregation of one instrument's position details ----

struct HeldLot {
  bool is_long = true;   // Direction "0"
  bool today = false;    // opened on the trading day
  long long volume = 0;  // the exchange's volume field
  double open_price = 0.0;
  double last_settle = 0.0;  // the lot's own LastSettlementPrice
  double margin = 0.0;
  double exch_margin = 0.0;
};

struct Side {
  long long pos = 0, today = 0, his = 0;
  double open_price = kNaN, position_price = kNaN;
  double position_profit = kNaN, float_profit = kNaN;
  double margin = 0.0;
};

struct Sides {
  Side lng, sht;
  double margin = 0.0, exch_margin = 0.0;
};

// Volumes, margins and average prices of the lots whose volume is above 0.
Sides aggregate_lots(const std::vector<HeldLot>& lots);

// The quote fields a mark price is chosen from.
struct QuoteMark {
  double last, upper, lower, pre_settle;
};
// The last price when it lies within the limit prices (bounds included), else the previous
// settlement; `fallback` when there is no quote.
double mark_price(const QuoteMark* quote, double fallback);

// Position and float profit of each side that holds contracts, at its own valuation price.
void value_sides(Sides& s, double long_price, double short_price, double multiplier);

// ---- combinations ----

// One combination-leg record with the prices of the position detail it holds for its leg.
struct CombLot {
  int leg = 0;  // 1 or 2 when LegID and InstrumentID agree on the leg, else 0
  std::string com_trade_id;
  std::string direction;  // "0" buy, "1" sell
  bool today = false;
  long long total_amt = 0;
  double open_price = 0.0;   // of the leg's position detail
  double last_settle = 0.0;  // of the leg's position detail
  double margin = 0.0, exch_margin = 0.0;
};

// The combination's side values from its leg records. The side of a combination trade follows its
// leg 1; leg 2 adds its margin and its price with the leg sign (-1 when the legs of the last
// complete trade go opposite ways). A trade of which only one leg is held adds its margins and
// nothing else. Prices are averaged only when `priced` (the id is an instrument of the table).
Sides aggregate_combination(const std::vector<CombLot>& lots, bool priced);

// A broker position summary of a combination id.
struct Summary {
  std::string posi;  // "2" long, "3" short
  long long position = 0;
  double use_margin = 0.0, exch_margin = 0.0;
};
Sides aggregate_summaries(const std::vector<Summary>& rows);

// ---- the aggregation by separate sums ----

struct SumLot {
  int side = 0;  // 0 long (Direction "0"), 1 short (Direction "1"), -1 any other direction
  bool today = false;
  PosNum volume, open_price, last_settle, margin, exch_margin;
};

struct SumSide {
  PosNum pos, today, his;
  double open_price = kNaN, position_price = kNaN;
  double position_profit = kNaN, float_profit = kNaN;
  PosNum margin = PosNum::real(0.0);
};

struct SumSides {
  SumSide lng, sht;
  PosNum margin = PosNum::real(0.0), exch_margin = PosNum::real(0.0);
};

// Every lot counts, also those without volume (for the margins); a side's margin and prices are
// summed only when its volume is not 0.
SumSides sum_lots(const std::vector<SumLot>& lots);

// A combination-leg record for the separate sums: its leg is read from InstrumentID alone.
struct SumCombLot {
  bool leg1 = false, leg2 = false;  // InstrumentID equals leg 1 / leg 2
  int side = 0;                     // 0 Direction "0", 1 Direction "1", -1 any other
  bool today = false;
  PosNum total_amt, margin, exch_margin;
  PosNum open_price, last_settle;  // of the leg's position detail
};
SumSides sum_combination(const std::vector<SumCombLot>& lots, bool priced);

// Profits of each side whose volume is not 0; the multiplier is NaN when the instrument's is 0.
void value_sum_sides(SumSides& s, double long_price, double short_price, double multiplier);

}  // namespace vantrel::booking
