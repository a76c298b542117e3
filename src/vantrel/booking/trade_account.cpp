/*
 * Adds lots into totals per instrument, sums those over the instruments, and derives the account's
 * balance, available funds and risk ratios. Futures profits enter the balance itself, while option
 * value enters only market_balance.
 */
#include "booking/trade_account.h"

namespace vantrel::booking {

void add_to_totals(AccountTotals& t, const AccountLot& lot) {
  const Num zero = Num::I(0);
  if (!lot.is_option) {
    // Close profit is added before the volume test, so a fully closed lot still counts.
    t.close_profit = t.close_profit + lot.CloseProfitByDate;
    if (zero < lot.Volume) {
      t.position_profit = t.position_profit + lot.PositionProfitByDate;
      t.float_profit = t.float_profit + lot.PositionProfitByTrade;
    }
    return;
  }
  if (!(zero < lot.Volume)) return;
  Num price = lot.SettlementPrice;
  // A NaN last price fails both comparisons and falls back to the settlement price.
  if (lot.quoted && lot.LowerLimitPrice <= lot.LastPrice && lot.LastPrice <= lot.UpperLimitPrice)
    price = lot.LastPrice;
  Num dr = Num::I(lot.is_long ? 1 : -1);
  t.option_value = t.option_value + lot.Volume * lot.VolumeMultiple * price * dr;
  t.float_profit = t.float_profit + lot.Volume * lot.VolumeMultiple * (price - lot.OpenPrice) * dr;
}

void add_lot(InstrumentTotals& t, const AccountLot& lot) {
  add_to_totals(t.totals, lot);
  // Margin is added for futures and options alike, but only while the lot is open.
  if (Num::I(0) < lot.Volume) t.margin = t.margin + lot.Margin;
}

InstrumentTotals RunningTotals::sum() const {
  InstrumentTotals s;
  // The map iterates in id order, so float rounding does not depend on the order of put calls.
  for (const auto& [id, t] : by_id_) {
    s.totals.close_profit = s.totals.close_profit + t.totals.close_profit;
    s.totals.position_profit = s.totals.position_profit + t.totals.position_profit;
    s.totals.float_profit = s.totals.float_profit + t.totals.float_profit;
    s.totals.option_value = s.totals.option_value + t.totals.option_value;
    s.margin = s.margin + t.margin;
  }
  return s;
}

void derive_account(AccountFigures& a, const AccountTotals& t) {
  const Num zero = Num::I(0);
  a.Balance = a.static_balance + t.position_profit + t.close_profit + a.CashIn - a.Commission;
  // Position gains are taken back out, while losses stay in through Balance. With a static balance
  // of 1000 and margin of 200 alone, a profit of 50 leaves 800 available and a loss of 50 leaves
  // 750.
  a.Available = a.Balance - max_of(t.position_profit, zero) - a.CurrMargin - a.FrozenMargin -
                a.FrozenCommission - a.FrozenCash - a.DeliveryMargin;
  a.market_balance = a.Balance + t.option_value;
  // Each ratio tests its own denominator, and a zero one gives 0.0 instead of dividing.
  a.risk_ratio = a.Balance.zero() ? Num::F(0.0) : a.CurrMargin / a.Balance;
  a.market_risk_ratio = a.market_balance.zero() ? Num::F(0.0) : a.CurrMargin / a.market_balance;
}

}  // namespace vantrel::booking
