// The back-test trade-return worker: the live booking rules run with the back-test's policy.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::backtest::trade_returns {
namespace nb = nanobind;

void add_backtest_trade_return_methods(nb::dict ns);

}  // namespace vantrel::backtest::trade_returns
