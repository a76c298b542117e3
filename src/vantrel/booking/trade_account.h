// The account as the books give it right after a booking pass: the totals over the lots and the
// figures derived from them.
#pragma once

#include <map>
#include <string>

#include "booking/lots.h"

namespace vantrel::booking {

// One lot as the account sees it.
struct AccountLot {
  bool is_option = false;
  bool is_long = false;
  Num Volume, VolumeMultiple, CloseProfitByDate, PositionProfitByDate, PositionProfitByTrade;
  Num OpenPrice, SettlementPrice, Margin;
  // The instrument's quote, when it has one.
  bool quoted = false;
  Num LastPrice, LowerLimitPrice, UpperLimitPrice;
};

struct AccountTotals {
  Num close_profit = Num::F(0.0), position_profit = Num::F(0.0), float_profit = Num::F(0.0),
      option_value = Num::F(0.0);
};

// Adds one lot: futures lots give close profit (closed lots too) and, while open, position and
// float profit; open option lots are valued at the last price inside the limits, else at their
// settlement price.
void add_to_totals(AccountTotals& t, const AccountLot& lot);

// What one instrument's lots give the account: their totals and the margin of the open ones.
struct InstrumentTotals {
  AccountTotals totals;
  Num margin = Num::F(0.0);
};
void add_lot(InstrumentTotals& t, const AccountLot& lot);

// The account's totals kept per instrument, so that a booking pass recomputes only the
// instruments whose lots changed and adds up the rest as they were.
class RunningTotals {
 public:
  void put(const std::string& id, const InstrumentTotals& t) { by_id_[id] = t; }
  void drop(const std::string& id) { by_id_.erase(id); }
  void clear() { by_id_.clear(); }
  bool has(const std::string& id) const { return by_id_.count(id) != 0; }
  const std::map<std::string, InstrumentTotals>& by_id() const { return by_id_; }
  // The sum in instrument order: the same books always give the same figures.
  InstrumentTotals sum() const;

 private:
  std::map<std::string, InstrumentTotals> by_id_;
};

struct AccountFigures {
  // inputs
  Num static_balance, CashIn, Commission, CurrMargin, FrozenMargin, FrozenCommission, FrozenCash,
      DeliveryMargin;
  // results
  Num Balance, Available, market_balance, risk_ratio, market_risk_ratio;
};

// Balance, Available, market_balance and the two risk ratios from the totals.
void derive_account(AccountFigures& a, const AccountTotals& t);

}  // namespace vantrel::booking
