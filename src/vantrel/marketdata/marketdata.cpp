#include "sessions.h"

namespace vantrel {
// Placeholder until the market-data session is built.
void add_md_methods(nb::dict) {}
}  // namespace vantrel
