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
  // Replaced by the response worker: until then each response is only acknowledged, so the
  // query sender goes on to the next query.
  def_method(ns, "_checkrsp", [](nb::handle self) {
    nb::object q = nb::getattr(self, VTK("_sendOnRspqueue"));
    for (;;) {
      nb::object msg = q.attr("get")();
      if (is_stop(msg)) return;
      post_ack(self, item(msg, VTK("nRequestID")), item(msg, VTK("bIsLast")),
               item(msg, VTK("pRspInfo")));
    }
  });
  // Replaced by the order-return worker.
  def_method(ns, "_checkOnRtnOrder", [](nb::handle self) { drain(self, VTK("_OnRtnOrderqueue")); });
  // Replaced by the trade-return worker.
  def_method(ns, "_checkOnRtnTrade", [](nb::handle self) { drain(self, VTK("_OnRtnTradequeue")); });
  // Replaced by the quote worker.
  def_method(ns, "_NewQuote", [](nb::handle self) { drain(self, VTK("_quote_queue")); });
  // Replaced by the CSV writer.
  def_method(ns, "_save_data", [](nb::handle self) { drain(self, VTK("_save_data_queue")); });
}

}  // namespace vantrel::trader::session
