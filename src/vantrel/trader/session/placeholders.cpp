// Workers of later trader subsystems, as small as the session needs to run: each reads its
// channel until the stop sentinel. The subsystems that own them put their own methods under the
// same names after these.
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

void drain(nb::handle self, nb::handle channel) {
  nb::object q = nb::getattr(self, channel);
  for (;;) {
    nb::object it = q.attr("get")();
    if (is_stop(it)) return;
  }
}

}  // namespace

void add_placeholders(nb::dict ns) {
  // Replaced by the trade-return worker.
  def_method(ns, "_checkOnRtnTrade", [](nb::handle self) { drain(self, VTK("_OnRtnTradequeue")); });
}

}  // namespace vantrel::trader::session
