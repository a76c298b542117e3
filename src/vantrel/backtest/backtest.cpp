#include "backtest/core/core.h"
#include "backtest/operations/operations.h"
#include "sessions.h"

namespace vantrel {
// The core goes first: the replay and the back-test operations replace its stand-ins.
void add_trader_backtest_methods(nb::dict ns) {
  backtest::core::add_core_methods(ns);
  backtest::operations::add_operation_methods(ns);
}
// Placeholder until the back-test market-data session is built.
void add_md_backtest_methods(nb::dict) {}
}  // namespace vantrel
