// Order entry with its pre-trade checks, cancels, price validity and the order-risk figures.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

#include "booking/order_checks.h"

namespace vantrel::trader::orders {
namespace nb = nanobind;

// insert_order, cancel_order, is_multiple_of_decimal, check_price, get_order_risk and
// get_order_risk2 into the TraderApi namespace.
void add_order_methods(nb::dict ns);

// Decimal(str(dividend)) % Decimal(str(divisor)) == 0, texts taken as they are; raises the decimal
// module's InvalidOperation for a zero divisor.
bool is_multiple_of_decimal(nb::handle dividend, nb::handle divisor);

// How a refusal leaves order entry. The live session logs it with echo and takes the order's
// `_signal_quote` out; the back-test returns it only, the order dict left as sent (a resend with
// fewer lots then fills). The words are the same for both.
struct RefusalForm {
  bool logged = true;
  bool drops_signal_quote = true;
};
inline constexpr RefusalForm kLiveRefusal{};
inline constexpr RefusalForm kBacktestRefusal{.logged = false, .drops_signal_quote = false};

// The one way a refusal of order `i` leaves: "{time} -<middle><params><order>\n" in `form`.
nb::object refusal(nb::handle self, nb::handle i, const std::string& middle, const RefusalForm& form,
                   const char* params = ",报单参数:");

// What differs between the live session's order checks and the back-test's.
struct OrderCheckPolicy {
  // A volume bound of 0 is no bound: the back-test's instrument table may not give one.
  bool zero_bound_is_none = false;
  // Resting orders of one's own can meet a new one (the back-test fills every order at once).
  bool self_trade = true;
  RefusalForm form{};
};

// An order's words as its entry read them, once: the checks and what follows them share them.
struct OrderWords {
  nb::object id, price, volume, direction, offset;
};

// The checks of an order on its own instrument `prop`: its input (price, whole volume, direction,
// offset, exchange), the order-volume bounds, then against `quote` the day's price limits, the tick
// and the banding, and the self-trade check. The refusal text (in the policy's form) or an invalid
// object when every check passes. With `quote` None the
// checks against the quote are skipped.
// `words` are the order's own, as read from `i` (whose other keys the input checks read).
nb::object check_order(nb::handle self, nb::handle i, const OrderWords& words, nb::handle prop,
                       nb::handle quote, const OrderCheckPolicy& how);

// The funds and closable-volume checks of an order, live and back-test alike: each caller reads its
// own books into the figures, the rule (booking/) decides, and the refusal has the one text, in
// the caller's form. An invalid object when the order passes.
// `cost`: what the order's opening legs hold back so far; `available`: booking::available_funds.
// A figure that is no number covers nothing.
nb::object refuse_funds(nb::handle self, nb::handle i, double cost, double available,
                        const RefusalForm& form = kLiveRefusal);
// A close of `volume` contracts of `leg` beyond its closable `room`.
nb::object refuse_close(nb::handle self, nb::handle i, nb::handle leg, long long volume,
                        const booking::Closable& room, const RefusalForm& form = kLiveRefusal);
// The account's fields the funds check reads, each as it stands when read.
booking::AccountFunds account_funds(nb::handle account);
// The contracts of a position record a close is checked against, its frozen ones included.
booking::HeldVolumes held_volumes(nb::handle position);

// How a refusal names a fault of the order: ",不合法的键:<key>,发送的值:<value>,应为:<expected>",
// the value as log::shown shows it (a long one cut, with its length).
std::string named_fault(const char* key, nb::handle sent, const std::string& expected);

// The refusal of an order for an instrument the session does not know (or an id that is no text),
// naming the key and the id sent, logged with echo.
nb::object refuse_unknown_instrument(nb::handle self, nb::handle id,
                                     const RefusalForm& form = kLiveRefusal);

}  // namespace vantrel::trader::orders
