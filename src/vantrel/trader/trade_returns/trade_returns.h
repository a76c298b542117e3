// The trade-return worker: books each fill into lots and leg records, then refreshes positions and
// the account and tells the owner.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader::trade_returns {
namespace nb = nanobind;

// _checkOnRtnTrade.
void add_trade_return_methods(nb::dict ns);

// The account worked out again from the books as a pass ends it, for a word that moved lots and
// leg records without a fill (a combination action): no fee to add, its age judged by `word`.
void recompute_account_after(nb::handle self, unsigned long long word);

}  // namespace vantrel::trader::trade_returns
