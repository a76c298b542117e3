// The account's own working-out, beside the account answer (account.cpp). The front's answer is
// the account; between two answers the session works it out from its books: the last answer's day
// figures (fees, premiums, close profit) with what every fill booked since, and not counted by that
// answer, adds to them, and the margin and position profit of the books as they stand. The
// working-out is no answer: it ages nothing, so a fill received before another and booked after it
// still counts, and the next answer that counts a fill takes it out of the sum.
#pragma once
#include <vector>

#include "py/gil.h"
#include "py/methods.h"

namespace vantrel::trader::responses {

// A fill a booking pass put into the lots, as the account counts it.
struct BookedFill {
  nb::object trade;             // its Trade record
  unsigned long long word = 0;  // its return's number (0: unknown; books.h)
  double t = 0;                 // when the trade-return worker took it in
  double close_profit = 0;      // what its close added to the lots' close profit
};

// Fills booked into the lots, for the account's next working-out (with the GIL).
void fills_booked(nb::handle self, std::vector<BookedFill> fills);
// Whether booked fills wait for the account's working-out: an open's funds check works it out
// first (orders/order_entry.cpp).
bool account_due(nb::handle self);
// Works the account out for every fill booked so far. The fees of the fills waiting are asked
// first (without data_lock; they may ask the broker; `turns` hands the GIL over between them);
// then, in one hold, the figures are written, and the owner is pushed the account. Nothing is
// written while the last answer counts everything booked, nor before any answer filled the
// account.
void work_out_account(nb::handle self, py::Turns* turns = nullptr);
// The same after a combination action numbered `word` moved lots and leg records without a fill
// (its word newer than the last answer, or of unknown age).
void work_out_after_action(nb::handle self, unsigned long long word);
// In the hold that takes an account answer into the book `acct`: its day figures become what the
// working-out adds to, the fills it counts leave the sum, and the fills booked since it are added
// to it at once.
void account_answered(nb::handle self, nb::handle acct);

}  // namespace vantrel::trader::responses
