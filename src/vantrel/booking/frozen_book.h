// The working orders of a session, kept per instrument as the orders change, so that what they
// hold back (positions, margin, commission) is read without walking the whole order book.
//
// The book knows every order it was told of by id; an order counts while it is alive. Orders of an
// instrument are visited in the order the book first saw them, which is the order book's own
// order, so sums come out in the same order as a walk over the book.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vantrel::booking {

struct MarginRatios;     // booking/fees.h
struct CommissionRates;  // booking/fees.h

// The fields of one order that decide what it holds back.
struct WorkingOrder {
  std::string instrument;
  std::string exchange;
  std::string direction;  // "0" buy, "1" sell
  std::string offset;     // CombOffsetFlag: "0" opens
  bool alive = false;     // status "1", "3" or "a"
  double volume = 0;      // VolumeTotal: what is still working
  double price = 0;       // LimitPrice
  bool opens() const { return offset == "0"; }
};

// The four frozen-position figures of an id, in the key order of the session's answer.
struct FrozenVolumes {
  long long short_today = 0, long_today = 0, short_his = 0, long_his = 0;
  FrozenVolumes& operator+=(const FrozenVolumes& o);
};

// Adds `volume` of a working close on `order_id` to the figures of `id` (the relation of the two
// ids and the exchange rules decide the slot; nothing when they share no leg).
void add_frozen_close(FrozenVolumes& v, std::string_view id, std::string_view order_id,
                      std::string_view exchange, std::string_view offset,
                      std::string_view direction, long long volume);

// The same figures as the DataFrame form counts them: orders on `id` itself only; on SHFE/INE a
// buy "3" holds short today, a buy "1"/"4" short earlier (the sells long); elsewhere every close
// of "1", "3" or "4" holds today's. `shfe_rules` is true when any working order of `id` is on
// SHFE/INE, whichever way it goes; then only the SHFE/INE orders count.
void add_frame_close(FrozenVolumes& v, bool shfe_rules, std::string_view exchange,
                     std::string_view offset, std::string_view direction, long long volume);

// What one instrument's working orders hold back, as sums over them in book order. Each sum is
// remembered with what it was computed from and computed again only when the orders or those
// inputs changed, so a read while nothing changed costs no walk.
class FrozenBook {
 public:
  // The order's values as they are now: a new id goes after every known one.
  void put(const std::string& order_id, const WorkingOrder& o);
  bool knows(const std::string& order_id) const {
    return orders_.count(order_id) != 0 || ended_.count(order_id) != 0;
  }
  void clear();
  std::size_t size() const { return orders_.size() + ended_.size(); }

  // Instruments with working orders (working opens only when `opens_only`), in the order of their
  // first such order; with a non-empty `only`, that instrument alone.
  std::vector<std::string> instruments(bool opens_only, std::string_view only = {}) const;
  // The one instrument with working orders when there is exactly one (`opens`: it has working
  // opens), as instruments() would list it; null otherwise.
  const std::string* sole_instrument(bool& opens) const {
    if (instruments_.size() != 1) return nullptr;
    opens = instruments_.begin()->second.opens != 0;
    return &instruments_.begin()->first;
  }
  // The working orders of one instrument in book order (opens only when `opens_only`).
  std::vector<WorkingOrder> working(const std::string& instrument, bool opens_only) const;

  // Σ volume × futures_margin over the working opens of `instrument`, each at its own limit price
  // or, with `price`, all at that price (a combination is margined at its legs' price).
  double margin(const std::string& instrument, double multiple, const MarginRatios& r,
                const double* price = nullptr);
  // Σ volume × premium (buys) or seller margin (sells) of the working opens of an option.
  double option_margin(const std::string& instrument, double multiple, double fixed_margin,
                       double mini_margin);
  // Σ fee over every working order of `instrument` at the pair frozen_commission_pair picks, each at
  // its own limit price or, with `price`, all at that price.
  double commission(const std::string& instrument, double multiple, const CommissionRates& m,
                    const double* price = nullptr);

  // What the working closes of every instrument sharing a leg with `id` hold of it.
  FrozenVolumes frozen_volumes(std::string_view id) const;
  // Counts every change that can change what frozen_volumes answers (a working close coming,
  // going or changing, the book cleared): a reader that kept an answer reads it again only after
  // this moved.
  unsigned long long close_changes() const { return close_changes_; }
  // The DataFrame form's figures of `id`.
  FrozenVolumes frame_volumes(const std::string& id) const;

 private:
  struct Entry {
    unsigned long long seq = 0;
    WorkingOrder order;
  };
  // A working order as the sums read it, kept in seq order.
  struct Compact {
    unsigned long long seq;
    const Entry* entry;  // an entry is erased only after it left the working lists
    double volume, price;
    bool buy, opens;
    unsigned char pair;  // 0 open, 1 close, 2 close-today, 3 the larger of the close pairs
  };
  // A sum and the inputs it was computed from, with the fold's value after each working order
  // (`prefix[k]`: over the first k). The sum is a fold in book order, so while the orders before a
  // place stand unchanged (no order at a place before it came, went or changed since: `touched`),
  // the fold goes on from the value there and gives the same sum, bit for bit, as a fold from the
  // start: an order added at the end, or the last one leaving, costs one step.
  struct Memo {
    bool valid = false;
    std::size_t touched = SIZE_MAX;  // the first place changed since the sum, other than at the end
    double inputs[10] = {};
    std::vector<double> prefix;
  };
  // Remaining volume of the working closes of an instrument by (exchange, offset, direction).
  using CloseKey = std::tuple<std::string, std::string, std::string>;
  struct Instrument {
    std::vector<Compact> working;
    unsigned long long first_open = 0;  // seq of the first working open, when any
    long long opens = 0;
    std::map<CloseKey, long long> closes;
    long long shfe_orders = 0;  // working orders on SHFE/INE
    Memo margin, commission;
  };
  void enter(const Entry& e);
  void leave(const Entry& e);
  Instrument* find(const std::string& instrument);
  // Notes a change of the working orders at `place` (an order added at the end is none).
  static void touch(Instrument& ins, std::size_t place);
  // Where the fold of `m` goes on from, with `sum` its value there: the first place changed since
  // when the inputs are the same, else 0. The caller adds the value after each order it folds.
  static std::size_t resume(Memo& m, const std::vector<Compact>& working, const double* in, int n,
                            double& sum);

  std::unordered_map<std::string, Entry> orders_;  // orders alive, or told of only while alive
  // Orders no longer alive keep only their place, for the rare one that comes back to life: a
  // day's book holds mostly finished orders, and their values are never read again.
  std::unordered_map<std::string, unsigned long long> ended_;
  std::map<std::string, Instrument, std::less<>> instruments_;
  unsigned long long next_seq_ = 0;
  unsigned long long close_changes_ = 0;
};

}  // namespace vantrel::booking
