// The back-test trading session's core: construction from the driver, its door to the owner, the
// command worker, the request pump and response worker (the live ones with the back-test's rules),
// the CSV writer, the callback adapter and the DataFrame helpers.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::backtest::core {
namespace nb = nanobind;

// Registers the core's methods, and the smallest stand-ins for the workers and services that the
// replay and the back-test operations register after it under the same names.
void add_core_methods(nb::dict ns);

}  // namespace vantrel::backtest::core
