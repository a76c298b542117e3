// The account as the books give it right after a booking pass: the totals over the lots and the
// figures derived from them.
#pragma once

#include "booking/lots.h"

namespace vantrel::booking {

// One lot as the account sees it.
struct AccountLot {
  bool is_option = false;
  bool is_long = false;
  Num Volume, VolumeMultiple, CloseProfitByDate, PositionProfitByDate, PositionProfitByTrade;
  Num OpenPrice, SettlementPrice;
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
