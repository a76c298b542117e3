// The account after a combination action. The front margins a combination once, on its dearer
// leg, and works its account out from the books the action left; the session does the same as
// soon as it has booked the action (responses/account_work.cpp), rather than holding the old
// figures (and refusing or allowing orders by them) until the next account answer, and asks that
// answer.
#include <array>
#include <vector>

#include "booking/comb_actions.h"
#include "trader/order_returns/order_returns.h"
#include "trader/quotes/quotes.h"
#include "trader/responses/account_work.h"

namespace vantrel::trader::order_returns {

namespace {

using quotes::detail::flt;
using quotes::detail::num;

// The leg records the combine made, margined once. A newer word that rewrote any of them (an
// answer of the front's, which margins them itself) leaves them all as they are.
void margin_once(nb::handle self, const WordWrites& action) {
  DataLock hold(self);
  nb::object book = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  WordWrites rows(native(self), action.word());
  std::array<std::vector<nb::object>, 2> records;
  for (const auto& [kind, key] : action.records()) {
    if (kind != WordBook::kCombDetails) continue;
    nb::object r = get_or_none(book, nb::str(key.c_str()));
    if (r.is_none()) continue;
    rows.add(kind, key);
    records[field(r, VTK("LegID")).equal(nb::int_(0)) ? 0 : 1].push_back(r);
  }
  if (!rows.may()) return;
  std::array<std::vector<booking::MovedLeg>, 2> legs;
  for (size_t k = 0; k < 2; ++k)
    for (const nb::object& r : records[k])
      legs[k].push_back({static_cast<long long>(num(field(r, VTK("TotalAmt")))),
                         num(field(r, VTK("Margin"))), num(field(r, VTK("ExchMargin")))});
  booking::margin_once(legs);
  for (size_t k = 0; k < 2; ++k)
    for (size_t n = 0; n < records[k].size(); ++n) {
      set_field(records[k][n], VTK("Margin"), flt(legs[k][n].margin));
      set_field(records[k][n], VTK("ExchMargin"), flt(legs[k][n].exch_margin));
    }
  rows.wrote();
}

}  // namespace

void action_booked(nb::handle self, const WordWrites& action, bool combined) {
  if (combined) margin_once(self, action);
  responses::lots_moved(self);
}

void account_after_action(nb::handle self, const WordWrites& action) {
  responses::work_out_after_action(self, action.word());
  // The session's margin of a combination is its own reading of the front's rule: the front's
  // answer, asked as a settled order asks it, says what the account holds.
  queue_refresh(self, "ReqQryTradingAccount");
}

}  // namespace vantrel::trader::order_returns
