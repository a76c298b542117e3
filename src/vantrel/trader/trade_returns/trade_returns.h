// The trade-return worker: books each fill into lots and leg records, then refreshes positions and
// the account and tells the owner.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader::trade_returns {
namespace nb = nanobind;

// _checkOnRtnTrade.
void add_trade_return_methods(nb::dict ns);

}  // namespace vantrel::trader::trade_returns
