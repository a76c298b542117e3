// The contracts each position side of the back-test filled since its instrument was last marked,
// the one home of that fact: the fill adds and closes them (booking::BookedSide::fresh), a new
// trading day makes them earlier contracts, and the quote worker's mark of an instrument clears
// its own. Kept under data_lock, which the fill and the mark both hold.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "booking/order_checks.h"

namespace vantrel::backtest::operations {
namespace nb = nanobind;

struct FreshLotBook {
  // Instrument id and side ("\x01L" long, "\x01S" short) -> its fresh contracts, oldest first.
  std::unordered_map<std::string, std::vector<booking::FreshLot>> sides;

  static std::string side_key(const std::string& id, bool long_side) {
    return id + (long_side ? "\x01L" : "\x01S");
  }
};

// The session's book, made on first use and freed with the session.
FreshLotBook& fresh_lots(nb::handle self);

// The instrument `id` was marked to market: the contracts of each side the mark priced are valued
// at the mark from now on. A side the mark left as it stood (its price was no number) keeps its
// fresh contracts: they are still valued at their fill prices.
void fresh_lots_marked(nb::handle self, nb::handle id, bool long_marked, bool short_marked);

}  // namespace vantrel::backtest::operations
