/*
 * Rolls an account's own figures and the marks of its held lots up into balance, available funds
 * and risk ratios, without keeping any state.
 */
#include "booking/account.h"

namespace vantrel::booking {

double static_balance(double pre_balance, double deposit, double withdraw) {
  return pre_balance + deposit - withdraw;
}

double risk_ratio(double margin, double base) { return base != 0.0 ? margin / base : 0.0; }

RollUp roll_up(const MarkFigures& a, double position_profit, double option_value) {
  RollUp r{};
  r.balance = a.static_balance + position_profit + a.close_profit + a.cash_in - a.commission;
  // A NaN profit fails this comparison and passes through into the available funds instead of
  // becoming 0.
  double positive_profit = (0.0 > position_profit) ? 0.0 : position_profit;
  r.available = r.balance - positive_profit - a.curr_margin - a.frozen_margin -
                a.frozen_commission - a.frozen_cash - a.delivery_margin;
  r.market_balance = r.balance + option_value;
  r.risk_ratio = risk_ratio(a.curr_margin, r.balance);
  r.market_risk_ratio = risk_ratio(a.curr_margin, r.market_balance);
  return r;
}

}  // namespace vantrel::booking
