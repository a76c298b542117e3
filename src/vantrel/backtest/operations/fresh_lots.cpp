/*
 * Looks up the session's book of freshly filled contracts and drops from it the sides a mark has
 * priced.
 */
#include "backtest/operations/fresh_lots.h"

#include "backtest/operations/internal.h"

namespace vantrel::backtest::operations {

FreshLotBook& fresh_lots(nb::handle self) {
  return session_state<FreshLotBook>(self, VTK("_fresh_lots"));
}

void fresh_lots_marked(nb::handle self, nb::handle id, bool long_marked, bool short_marked) {
  FreshLotBook& book = fresh_lots(self);
  if (book.sides.empty()) return;  // most marks: nothing filled since the last ones
  const std::string name = text(id);
  // Erasing an absent key does nothing, so a side with no fresh contracts needs no check.
  if (long_marked) book.sides.erase(FreshLotBook::side_key(name, true));
  if (short_marked) book.sides.erase(FreshLotBook::side_key(name, false));
}

}  // namespace vantrel::backtest::operations
