// Shared by the units of the back-test trade-return worker. One trade is handled at a time; its
// state is the live worker's Batch, filled for that one trade.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "booking/lots.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::backtest::trade_returns {

namespace nb = nanobind;
using booking::Num;
using trader::trade_returns::Batch;

// What the opens of one combination order have booked so far, kept across its leg trades.
struct CombinationOpen {
  nb::object comtradeID;
  Num margin_leg1 = Num::F(0.0), margin_leg2 = Num::F(0.0), ExchMargin_leg1 = Num::F(0.0),
      ExchMargin_leg2 = Num::F(0.0);
  std::vector<nb::object> mark1, mark2;
};

// The order's legs: the id after its last blank, split at "&" into exactly two, else ValueError
// with the unpacking texts.
std::pair<nb::object, nb::object> split_legs(nb::handle order_iid);

void book_open(nb::handle self, Batch& b, std::map<std::string, CombinationOpen>& combos);
void close_single(nb::handle self, Batch& b);
void close_combination(nb::handle self, Batch& b);
void after_trade(nb::handle self, Batch& b, nb::handle ex_trid);

}  // namespace vantrel::backtest::trade_returns
