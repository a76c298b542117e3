// Registration of the replay's methods on TraderBackTestApi.
#include "backtest/replay/replay.h"
#include "py/methods.h"
#include "trader/books.h"
#include "trader/quotes/quotes.h"

namespace vantrel::backtest::replay {

// Neither function is declared in replay.h, so a definition whose parameters differ from these
// still compiles and fails only at link time.
void add_quote_worker(nb::dict ns);
void add_replay_clock(nb::dict ns);

// nb::dict is a counted reference, so entries added through the by-value ns land in the caller's
// own dict.
void add_replay_methods(nb::dict ns) {
  add_quote_worker(ns);
  add_replay_clock(ns);
  // none() lets None reach the function instead of being refused with a TypeError at the call.
  def_method(
      ns, "spread_price",
      [](nb::handle, nb::handle quote_leg1, nb::handle quote_leg2) {
        // The last argument is fixed here, so Python callers cannot choose it.
        return trader::quotes::spread_price(quote_leg1, quote_leg2, false);
      },
      nb::arg("quote_leg1").none(), nb::arg("quote_leg2").none(),
      "TraderBackTestApi.spread_price(self, quote_leg1, quote_leg2) -> dict\n\n"
      "计算价差合约的理论价格");
  def_method(ns, "_calculate_positiondetail", &trader::quotes::calculate_positiondetail,
             nb::arg("quote").none(), nb::arg("VolumeMultiple").none(), nb::arg("LastPrice").none(),
             nb::arg("vol_gt0_expr").none(), nb::arg("is_today_expr").none(),
             nb::arg("buy_long").none(),
             "TraderBackTestApi._calculate_positiondetail(self, quote: dict, VolumeMultiple, "
             "LastPrice, vol_gt0_expr, is_today_expr, buy_long)");
}

}  // namespace vantrel::backtest::replay
