// Workers the session starts before their real bodies exist, as small as the session needs to
// run: each reads its channel until the stop sentinel. The real workers replace them by name,
// whatever the order of registration.
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

void drain(nb::handle self, nb::handle channel) {
  nb::object q = nb::getattr(self, channel);
  for (;;) {
    nb::object it = q.attr(VTK("get"))();
    if (is_stop(it)) return;
  }
}

}  // namespace

void add_placeholders(nb::dict ns) {
  // Replaced by the order-return worker.
  def_placeholder(ns, "_checkOnRtnOrder", [](nb::handle self) { drain(self, VTK("_OnRtnOrderqueue")); });
}

}  // namespace vantrel::trader::session
