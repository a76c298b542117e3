#include "sessions.h"
#include "trader/fees/fees.h"
#include "trader/orders/orders.h"
#include "trader/order_returns/order_returns.h"
#include "trader/positions/positions.h"
#include "trader/quotes/quotes.h"
#include "trader/session/session.h"
#include "trader/trade_returns/trade_returns.h"

namespace vantrel::trader::responses {
void add_all(nb::dict ns);
}

namespace vantrel {
// Each folder adds its methods; a real method replaces a placeholder of the same name whichever
// comes first (py/methods.h), and any other name defined twice fails the import.
void add_trader_methods(nb::dict ns) {
  trader::session::add_session_methods(ns);
  trader::responses::add_all(ns);
  trader::quotes::add_quote_methods(ns);
  trader::fees::add_fee_methods(ns);
  trader::positions::add_position_methods(ns);
  trader::orders::add_order_methods(ns);
  trader::order_returns::add_order_return_methods(ns);
  trader::trade_returns::add_trade_return_methods(ns);
}
}  // namespace vantrel
