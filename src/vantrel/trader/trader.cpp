#include "sessions.h"
#include "trader/fees/fees.h"
#include "trader/orders/orders.h"
#include "trader/positions/positions.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"

namespace vantrel::trader::responses {
void add_all(nb::dict ns);
}

namespace vantrel {
// The session frame goes first: its placeholder workers are replaced by the subsystems that
// follow it, which put their own methods under the same names.
void add_trader_methods(nb::dict ns) {
  trader::session::add_session_methods(ns);
  trader::responses::add_all(ns);
  trader::quotes::add_quote_methods(ns);
  trader::fees::add_fee_methods(ns);
  trader::positions::add_position_methods(ns);
  trader::orders::add_order_methods(ns);
}
}  // namespace vantrel
