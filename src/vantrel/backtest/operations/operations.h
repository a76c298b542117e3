// The back-test session's own order, fee and position operations: rates from the instrument
// table, the quote snapshot from the recorded data, positions built flat and booked by the
// immediate fill, order entry with its checks, the order and trade look-ups, order risk, trade
// commission, combination positions and the instrument queries. Most of them are the live
// session's code with the back-test's difference passed in.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::backtest::operations {
namespace nb = nanobind;

// Registers the operations; they replace the core's stand-ins, so this goes after the core.
void add_operation_methods(nb::dict ns);

}  // namespace vantrel::backtest::operations
