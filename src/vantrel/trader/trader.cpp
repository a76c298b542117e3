#include "sessions.h"

namespace vantrel {
// Each trader subsystem adds its methods here as it is built.
void add_trader_methods(nb::dict) {}
}  // namespace vantrel
