/*
 * Hands one dict to four helpers in turn; by-value nb::dict copies share the caller's Python
 * object.
 */
#include "backtest/operations/internal.h"

namespace vantrel::backtest::operations {

void add_operation_methods(nb::dict ns) {
  add_books(ns);
  add_order_entry(ns);
  add_lookups(ns);
  add_combinations(ns);
}

}  // namespace vantrel::backtest::operations
