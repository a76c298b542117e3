#include "sessions.h"

namespace vantrel {
// Placeholders until the back-test sessions are built.
void add_trader_backtest_methods(nb::dict) {}
void add_md_backtest_methods(nb::dict) {}
}  // namespace vantrel
