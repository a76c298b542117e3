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

// Fills a booking pass put into the lots: the fee and premium of each that the last answer does
// not count are asked now (they may ask the broker: no data_lock held; `turns` hands the GIL over
// between them), for the account's next working-out.
void fills_booked(nb::handle self, const std::vector<BookedFill>& fills,
                  py::Turns* turns = nullptr);
// In the hold that puts a fill into the lots (order_returns/traded_lots.cpp), the fill's return
// numbered `word` and taken in at `t`: its margin is in the lots and out of the frozen amounts,
// and the account counts it only once worked out again (or an answer counts it).
void fill_in_lots(nb::handle self, unsigned long long word, double t);
// In the hold in which an applied combination action moved lots and leg rows
// (order_returns/comb_action.cpp): the account's figures are behind them until worked out again,
// which an open's funds check does first.
void lots_moved(nb::handle self);
// Whether booked fills wait for the account's working-out (a fill is in the lots that it has not
// taken in yet): an open's funds check works it out
// first (orders/order_entry.cpp).
bool account_due(nb::handle self);
// Whether the account's figures count the margin of every fill that was in the lots when
// FrozenState::into_lots read `into_lots` (fees::FrozenAmounts): the funds check reads the frozen
// amounts and then the account, so a fill between the two is counted in one of them.
bool account_counts_lots(nb::handle self, unsigned long long into_lots);
// Works the account out for every fill booked so far: in one hold the figures are written from the
// last answer, the fills counted on top of it and the books, and the owner is pushed the account.
// The frozen amounts are read first (they may ask the broker for rates). Nothing is written while
// the last answer counts everything booked, nor before any answer filled the account.
void work_out_account(nb::handle self);
// The same after a combination action numbered `word` moved lots and leg records without a fill
// (its word newer than the last answer, or of unknown age).
void work_out_after_action(nb::handle self, unsigned long long word);
// After an action the books did not apply, once both books' whole answers asked for it have come:
// the account worked out again from them (as after an action), aging nothing. Called in the hold
// that settles the second answer, so no reader sees the books without their account; true when
// the figures were written, to be pushed to the owner (push_account) once that hold ends.
bool work_out_after_books(nb::handle self);
// The account pushed to the owner.
void push_account(nb::handle self);
// In the hold that takes an account answer into the book `acct`: its day figures become what the
// working-out adds to, the fills it counts leave the sum, and the fills booked since it are added
// to it at once. `ahead`: the answer counts a fill received before it that the lots do not hold
// yet, which the frozen amounts count as working meanwhile.
void account_answered(nb::handle self, nb::handle acct, bool ahead);

}  // namespace vantrel::trader::responses
