#include "backtest/core/core.h"
#include "backtest/operations/operations.h"
#include "backtest/replay/replay.h"
#include "backtest/trade_returns/trade_returns.h"
#include "sessions.h"

namespace vantrel {
// The core goes first: the replay and the back-test operations replace its stand-ins.
void add_trader_backtest_methods(nb::dict ns) {
  backtest::core::add_core_methods(ns);
  backtest::operations::add_operation_methods(ns);
  backtest::replay::add_replay_methods(ns);
  backtest::trade_returns::add_backtest_trade_return_methods(ns);
}
void add_md_backtest_methods(nb::dict ns) { backtest::replay::add_md_backtest(ns); }
}  // namespace vantrel
