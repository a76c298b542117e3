// Pre-trade checks of an order and the booking of an immediate fill into one side of a position,
// over plain numbers. Order entry of the back-test uses them, and live order entry can: the funds
// left for a new order and the closable volume of a side are the same questions in both.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::booking {

// The account fields the funds check reads.
struct AccountFunds {
  double balance = 0, position_profit = 0, curr_margin = 0, frozen_margin = 0,
         frozen_commission = 0, frozen_cash = 0, delivery_margin = 0;
};

// Balance − max(PositionProfit, 0) − CurrMargin − max(margins, FrozenMargin)
//   − max(commissions, FrozenCommission) − FrozenCash − DeliveryMargin, left to right.
// `margins` and `commissions` are what the session's own frozen getters answer.
double available_funds(const AccountFunds& a, double margins, double commissions);

// The volumes of one instrument's position a close is checked against.
struct HeldVolumes {
  long long pos_long = 0, pos_short = 0;
  long long long_today = 0, short_today = 0, long_his = 0, short_his = 0;
  long long long_frozen_today = 0, short_frozen_today = 0;
  long long long_frozen_his = 0, short_frozen_his = 0;
};

// The closable volume of a close order and the text of its refusal. On SHFE/INE the offset word
// picks today's or earlier contracts; elsewhere either word closes the whole side. A buy closes
// short contracts, a sell long ones. Empty for an offset that is neither close word.
struct Closable {
  long long volume = 0;
  const char* text = "";
};
std::optional<Closable> closable(std::string_view exchange, bool buy, std::string_view offset,
                                 const HeldVolumes& held);
// Whether a close of `volume` contracts fits `room`: no more than it holds, and a close of nothing
// (or less) fits nothing, so a side with nothing closable refuses every close.
bool close_fits(long long volume, const Closable& room);

// Contracts of a side filled since its instrument was last marked to market: until the next mark
// they are valued at their fill price, where the contracts held at the mark are valued at it.
struct FreshLot {
  long long volume = 0;
  double price = 0;
  bool today = true;
};

// One side of a position as the fill books it.
struct BookedSide {
  long long pos = 0, today = 0, his = 0;
  double open_price = 0, position_price = 0, position_profit = 0, float_profit = 0;
  double margin = 0;  // of this side
  // The side's contracts filled since its last mark, oldest first; a mark empties the list, so
  // the profits above are those of the marked contracts and the fresh ones at their fill prices.
  std::vector<FreshLot> fresh;
};

// An opening trade: the first one of a side sets its prices and clears its profits, later ones
// average the prices by volume; the contracts are today's, and fresh until the next mark.
void book_open(BookedSide& s, long long volume, double price);

// What a close releases from a side and what it realises.
struct Released {
  double position_profit = 0, float_profit = 0, margin = 0;
  double gain = 0;  // volume × price difference × multiple, in the side's favour
  bool win = false;
  bool emptied = false;
};
// A closing trade of `volume` contracts at `price`. `today_first` takes today's contracts before
// earlier ones (SHFE/INE "CloseToday"); otherwise earlier ones go first; within each, the oldest
// go first, so the marked contracts before the fresh ones, and those in fill order. The closed
// contracts take their own profits with them: a marked contract its share of the marked ones',
// a fresh one its fill price against the side's price. The gain is reckoned against the side's
// average open price, which the contracts left keep, and the margin leaves by the closed share. A
// side left empty is reset. `volume` must not exceed the side's contracts.
Released book_close(BookedSide& s, bool is_long, long long volume, double price, double multiple,
                    bool today_first);

// Today's contracts become earlier ones when a new trading day begins, fresh ones included.
void roll_over(BookedSide& s);
void roll_over(std::vector<FreshLot>& fresh);

// Python's round(x, n) for n in 0..6.
double round_to(double x, int digits);

// The number of decimals a price tick has, from the shortest text of the tick: the characters
// after ".", or 0 when the text has none (an exponent form has none).
int price_decimals(std::string_view tick_text);

}  // namespace vantrel::booking
