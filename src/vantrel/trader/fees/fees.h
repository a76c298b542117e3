// Fees, margins and frozen amounts of the live session: rate look-ups cached in the instrument
// records, option premium and seller margin, snapshot queries, frozen positions, margins and
// commissions of working orders, the position margin, the ordering of trades and lots, and the
// commission of trades. The arithmetic itself is in booking/fees.h.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader::fees {
namespace nb = nanobind;

// Every method of this folder into the TraderApi namespace.
void add_fee_methods(nb::dict ns);

// A blocking broker query of a getter: queues `reqfuncname` with the caller's record `kw` (which
// gains wait_return and the request keys) and takes that request's own outcome. Blocking queries
// of all threads take turns here, so each outcome reaches the caller whose request it ends, and
// the answer is then fetched by request id.
struct Query {
  bool queued = false;              // sendreq queued a request (it may refuse: rates already held)
  nb::object outcome = nb::none();  // True on success; None on failure or when the session stops
  nb::object id = nb::none();       // nRequestID of the request
};
Query blocking_query(nb::handle self, const char* reqfuncname, nb::handle kw);

}  // namespace vantrel::trader::fees
