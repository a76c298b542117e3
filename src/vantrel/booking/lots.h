// Closing lots: which open lots and leg records a closing trade takes, what each one keeps, the
// close profit it books, and the break-up of a combination that lost volume on one leg.
//
// The session reads the records a close may touch into the values below, runs the rules, and
// writes back the fields marked as changed. Live and back-test run the same rules; what differs
// between them is the Policy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::booking {

// A number as the host language keeps it: an integer or a float. Integer arithmetic stays integer,
// division is always true division, and a mix gives a float, so results keep the type and the
// bits the host's own arithmetic would give (int 0 versus 0.0, -0.0).
struct Num {
  bool is_int = true;
  long long i = 0;
  double f = 0.0;

  static Num I(long long v) { return Num{true, v, 0.0}; }
  static Num F(double v) { return Num{false, 0, v}; }
  double d() const { return is_int ? static_cast<double>(i) : f; }
  bool zero() const { return is_int ? i == 0 : f == 0.0; }
};
Num operator+(Num a, Num b);
Num operator-(Num a, Num b);
Num operator*(Num a, Num b);
Num operator/(Num a, Num b);  // true division; a zero divisor throws std::domain_error
bool operator<(Num a, Num b);
bool operator==(Num a, Num b);
inline bool operator>(Num a, Num b) { return b < a; }
bool operator<=(Num a, Num b);
// min(a, b) and max(a, b) of the host: the first argument wins a tie.
inline Num min_of(Num a, Num b) { return b < a ? b : a; }
inline Num max_of(Num a, Num b) { return a < b ? b : a; }

// Fields of a lot that the rules may write; a set bit means "write it back".
enum LotField : unsigned {
  kVolume = 1u << 0,
  kTimeFirstVolume = 1u << 1,
  kMargin = 1u << 2,
  kExchMargin = 1u << 3,
  kSettlementPrice = 1u << 4,
  kPositionProfitByDate = 1u << 5,
  kPositionProfitByTrade = 1u << 6,
  kCloseProfitByDate = 1u << 7,
  kCloseProfitByTrade = 1u << 8,
  kTradeType = 1u << 9,
};

// One PositionDetail lot.
struct Lot {
  std::string InstrumentID, OpenDate, Direction, TradeID, TradeType;
  Num Volume, TimeFirstVolume, Margin, ExchMargin, SettlementPrice;
  Num PositionProfitByDate, PositionProfitByTrade, CloseProfitByDate, CloseProfitByTrade;
  Num OpenPrice, LastSettlementPrice, MarginRateByMoney, MarginRateByVolume;
  Num VolumeMultiple;       // of the lot's own instrument
  bool is_option = false;   // of the lot's own instrument
  unsigned changed = 0;     // LotField bits
  bool created = false;     // a lot made by a break-up: the session stores a copy of `copied_from`
  std::string copied_from;  // key of the "4" lot it was copied from
  // Back-test: the values before the current trade, from which its divisions are taken.
  const Lot* before = nullptr;

  std::string key_with(const char* type_code) const {
    return InstrumentID + OpenDate + Direction + TradeID + type_code;
  }
};

// Fields of a leg record that the rules may write.
enum LegField : unsigned { kTotalAmt = 1u << 0, kLegMargin = 1u << 1, kLegExchMargin = 1u << 2 };

// One PositionCombineDetail record.
struct LegRecord {
  std::string ComTradeID, OpenDate, TradeID, InstrumentID, Direction, CombInstrumentID;
  long long LegID = 0;
  std::string LegID_text;  // LegID as the key shows it
  Num TotalAmt, Margin, ExchMargin;
  bool is_option = false;  // of the record's instrument
  int priority = 100;      // combination-type priority of the ordering (see combination_priority)
  unsigned changed = 0;    // LegField bits

  std::string key() const { return ComTradeID + OpenDate + LegID_text + TradeID; }
  std::string lot_key(const char* type_code) const {
    return InstrumentID + OpenDate + Direction + TradeID + type_code;
  }
};

// Margin ratios for a lot broken out of a combination.
struct Ratios {
  Num by_money, by_volume, exchange;
};

// The books as the rules see them. The session backs this with its dicts; tests with maps.
class Books {
 public:
  virtual ~Books() = default;
  // The lot under a PositionDetailKey, or nullptr.
  virtual Lot* lot(const std::string& key) = 0;
  // Stores a new lot under `key`, equal to `copy`, and returns it.
  virtual Lot* add_lot(const std::string& key, const Lot& copy) = 0;
  // The records of one combination and leg whose TotalAmt is not 0, in book order.
  virtual std::vector<LegRecord*> legs_of(const std::string& ComTradeID, long long LegID) = 0;
  // The current margin ratios of a futures record's instrument for its direction.
  virtual Ratios ratios(const LegRecord& q) = 0;
  // An instrument or combination id whose position must be refreshed after the pass.
  virtual void touched(const std::string& id) = 0;
};

// What the back-test does differently from the live session.
struct Policy {
  // Divisions and scalings of the lot pass read the lot's values from before the trade.
  bool divide_by_before = false;
  // The lot pass writes the closing price into SettlementPrice.
  bool mark_settlement = true;
  // Option lots keep their position and close profit through a close.
  bool option_exempt = true;
  // On DCE and GFEX an existing single lot that takes broken-out volume has its four profit
  // fields set to `dce_profit_reset` instead of being left alone.
  bool dce_reset_existing_profit = false;
  Num dce_profit_reset = Num::F(0.0);
  // Value the combination-derived lot's margins take when its leg record is closed.
  Num dropped_margin = Num::F(0.0);
  // A break-up also drops the combination-derived lot's margins to `dropped_margin`.
  bool break_up_drops_lot_margin = false;

  static Policy live() { return Policy{}; }
  // The back-test: divisions from the copies, no marking, options booked like futures, the
  // margins a close drops and the profits a new DCE/GFEX single lot starts with are the integer 0.
  static Policy backtest() {
    Policy p;
    p.divide_by_before = true;
    p.mark_settlement = false;
    p.option_exempt = false;
    p.dce_profit_reset = Num::I(0);
    p.dropped_margin = Num::I(0);
    p.break_up_drops_lot_margin = true;
    return p;
  }
};

// Where and how a run closes.
struct CloseAt {
  Num price;               // closing price of the run
  std::string TradingDay;  // lots of this OpenDate are today's
};

// One run of the lot pass over `lots` (in order): takes up to `need` from the counted field,
// scales margins when `scale_margins`, books position and close profit of non-option lots when
// `book_profits`. Returns what is left of `need`.
struct LotRun {
  bool count_time_first = false;  // count TimeFirstVolume instead of Volume
  bool scale_margins = true;
  bool book_profits = true;
};

// The runs of a close. The first pass (SHFE, INE, CFFEX, DCE, GFEX) goes over every lot; on DCE
// and GFEX it only counts TimeFirstVolume down (first-open-first-close), and the margins and
// profits go with the volume, which the single-lot pass and then the leg records take. Booking
// them where the count falls would put them on lots that keep their volume (a combine leaves the
// count on the single lot, a break-up makes lots without one).
inline LotRun first_run(bool dce) { return LotRun{dce, !dce, !dce}; }
inline LotRun single_run() { return LotRun{false, true, true}; }

Num lot_pass(const std::vector<Lot*>& lots, Num need, const LotRun& run, const CloseAt& at,
             const Policy& policy);

// The close profit of `volume` of `lot` at `price`, booked on the lot (long: price - base,
// short: base - price; base = OpenPrice for a lot of TradingDay, else LastSettlementPrice).
void book_close_profit(Lot& lot, Num volume, Num price, const std::string& TradingDay);

// Takes up to `need` from leg records (in order) and from their combination-derived lots.
// `zero_lot_margins`: the lot's margins drop to the policy's value (combination-order closes).
// Each combination met is appended once to `met` with the LegID of its other leg.
// Returns what is left of `need`.
Num take_from_legs(const std::vector<LegRecord*>& records, Num need, const CloseAt& at,
                   bool zero_lot_margins, Books& books,
                   std::vector<std::pair<std::string, long long>>& met, const Policy& policy);

// One leg of a combination-order close on DCE and GFEX: the traded combination's own records
// first, then those of other combinations, both with the combination-derived lots' margins
// dropped. Returns what is left of `need`.
Num take_own_then_other_legs(const std::vector<LegRecord*>& own,
                             const std::vector<LegRecord*>& other, Num need, const CloseAt& at,
                             Books& books, std::vector<std::pair<std::string, long long>>& met,
                             const Policy& policy);

// Breaks up to `budget` out of the given records of one leg (already in break-up order): the
// records shrink, the volume leaves their "4" lots and goes to the "0" lots, made or topped up
// with a margin of their own. `czce`: profit shares move with the volume; otherwise a new "0"
// lot starts at 0.0 profits. Returns what is left of the budget.
Num break_up(const std::vector<LegRecord*>& records, Num budget, bool czce, Books& books,
             const Policy& policy);

// Break-up after a single-instrument close: the other legs of the combinations met, in order,
// out of one shared budget.
void break_up_other_legs(const std::vector<std::pair<std::string, long long>>& met, Num budget,
                         bool czce, Books& books, const Policy& policy);

// Break-up after a back-test close: for each combination met, in order, its longer leg gives up
// what it holds beyond the other, record by record in book order (a single close shortens one
// leg; a combination trade may shorten both, unevenly). Records already at 0 are passed over, so
// nothing divides by a spent amount.
void break_up_partners(const std::vector<std::pair<std::string, long long>>& met, bool czce,
                       Books& books, const Policy& policy);

// Break-up after a combination-order close: each combination's longer leg gives up its excess.
void rebalance(const std::vector<std::string>& ComTradeIDs, bool czce, Books& books,
               const Policy& policy);

// ---- choosing and ordering candidates ----

// On SHFE and INE the offset decides which lots a close may take; elsewhere every lot passes.
bool offset_admits(bool shfe, const std::string& OffsetFlag, const std::string& OpenDate,
                   const std::string& TradingDay);

// A date or id as a whole number once every blank is removed; std::invalid_argument otherwise.
__int128 whole_number(const std::string& text);

// A combination id "TYPE LEG1&LEG2" in its three parts; std::invalid_argument when it has not
// exactly one blank and one "&".
void split_combination(const std::string& id, std::string& type, std::string& leg1,
                       std::string& leg2);

// Combination-type priority of leg records on DCE and GFEX (BFO first ... SP last, others 100).
int combination_priority(const std::string& type, const std::string& exchange);

// Lots oldest OpenDate first, then lowest TradeID; stable.
void order_lots(std::vector<Lot*>& lots);
// Leg records by priority, OpenDate, TradeID, ComTradeID; stable.
void order_legs(std::vector<LegRecord*>& legs);

}  // namespace vantrel::booking
