// The order rules that decide whether an order may go out: its price against the day's limits and
// the banding range, the funds an opening order needs against what the account has available, and
// the contracts a closing order may still take. Live and back-test order entry both call these;
// what differs between them (which exchanges keep today's positions apart, which prices a leg is
// costed at) is passed in by the caller.
#pragma once

namespace vantrel::booking {

// The limit-price test: inside the day's limits, both ends inclusive. When the two limits are
// equal the market is locked at that price, and only that price can trade.
bool within_price_limits(double price, double upper, double lower);

// The banding test: equal banding prices mean no banding range is in force; otherwise the tighter
// of the banding range and the limits bounds the price on each side, both ends inclusive. A range
// whose lower end is above its upper end lets nothing through.
bool within_banding(double price, double banding_upper, double banding_lower, double upper,
                    double lower);

// The price an order leg is costed at when it has no limit price of its own: the last price when it
// lies inside the limits (both ends inclusive), else the previous settlement price.
double estimate_price(double last, double upper, double lower, double pre_settlement);

// The account fields the funds check reads.
struct AccountFunds {
  double Balance = 0.0;
  double PositionProfit = 0.0;
  double CurrMargin = 0.0;
  double FrozenMargin = 0.0;
  double FrozenCommission = 0.0;
  double FrozenCash = 0.0;
  double DeliveryMargin = 0.0;
};

// The funds free for a new order. A floating gain is not available and a floating loss is not
// added back; the margin and commission frozen by working orders count with the larger of the
// account's figure and the session's own (`margins`, `commissions`), since either may lag.
double available_funds(const AccountFunds& a, double margins, double commissions);

// What `volume` contracts at `price` cost under a rate pair: a fraction of the contract value
// (`by_money`) plus money per contract (`by_volume`). Opening commissions and futures margins both
// take this form.
double volume_cost(double volume, double price, double multiple, double by_money,
                   double by_volume);

// The order is refused when its cost is above the funds available; equal passes.
inline bool funds_cover(double cost, double available) { return !(cost > available); }

enum class Side { Buy, Sell };
enum class CloseOffset { Close, CloseToday };

// A leg's contracts and the contracts working close orders already hold against them.
struct LegContracts {
  long long pos_long = 0, pos_short = 0;
  long long pos_long_today = 0, pos_short_today = 0;
  long long pos_long_his = 0, pos_short_his = 0;
  long long long_frozen_today = 0, long_frozen_his = 0;
  long long short_frozen_today = 0, short_frozen_his = 0;
};

// What a closing leg may still close, and the words that name that position in a refusal.
struct CloseRoom {
  long long closable;
  const char* text;
};

// The closable contracts of a closing order on one side. Buying closes short positions, selling
// long ones. Where today's and earlier positions are kept apart (`split_today`: SHFE and INE in
// the live session) a "Close" closes earlier positions only and a "CloseToday" today's only;
// elsewhere the whole position is closable, less the frozen contracts, which are counted wholly
// as today's there.
CloseRoom close_room(const LegContracts& c, Side side, CloseOffset offset, bool split_today);

// The order is refused when it asks for more than the closable contracts; equal passes.
inline bool close_fits(long long volume, const CloseRoom& room) { return !(volume > room.closable); }

}  // namespace vantrel::booking
