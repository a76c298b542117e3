// Workers the session starts before their real bodies exist, as small as the session needs to
// run (def_placeholder); the real workers replace them by name, whatever the order of
// registration. Every worker the constructor starts has its real body now.
#include "trader/session/session.h"

namespace vantrel::trader::session {

void add_placeholders(nb::dict) {}

}  // namespace vantrel::trader::session
