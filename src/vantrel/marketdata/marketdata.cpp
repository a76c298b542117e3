// The market-data session's methods, put into the namespace of the MdApi class.
#include "md_internal.h"
#include "sessions.h"

namespace vantrel {

void add_md_methods(nb::dict ns) {
  md::add_session_methods(ns);
  md::add_login_methods(ns);
  md::add_tick_methods(ns);
  md::add_subscribe_methods(ns);
  md::add_pump_methods(ns);
}

}  // namespace vantrel
