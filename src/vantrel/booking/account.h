// The account roll-up: static balance, balance, available funds and the risk ratios, from the
// account's own figures and the marks of its held lots.
#pragma once

namespace vantrel::booking {

// PreBalance + Deposit - Withdraw.
double static_balance(double pre_balance, double deposit, double withdraw);

// margin / base, and 0.0 for a base of zero (an account that holds nothing to divide by).
double risk_ratio(double margin, double base);

// The figures of the account the roll-up reads besides the marks.
struct MarkFigures {
  double static_balance = 0.0;
  double close_profit = 0.0;
  double cash_in = 0.0;
  double commission = 0.0;
  double curr_margin = 0.0;
  double frozen_margin = 0.0;
  double frozen_commission = 0.0;
  double frozen_cash = 0.0;
  double delivery_margin = 0.0;
};

struct RollUp {
  double balance;
  double available;
  double market_balance;
  double risk_ratio;
  double market_risk_ratio;
};

// Balance = static balance + position profit + close profit + cash in - commission; available
// takes off a positive position profit (a loss is already in the balance), the margins, the
// frozen funds and the delivery margin; the market balance adds the value of option lots.
RollUp roll_up(const MarkFigures& a, double position_profit, double option_value);

}  // namespace vantrel::booking
