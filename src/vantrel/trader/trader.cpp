#include "sessions.h"
#include "trader/session/session.h"

namespace vantrel {
// The session frame goes first: its placeholder workers are replaced by the subsystems that
// follow it, which put their own methods under the same names.
void add_trader_methods(nb::dict ns) {
  trader::session::add_session_methods(ns);
}
}  // namespace vantrel
