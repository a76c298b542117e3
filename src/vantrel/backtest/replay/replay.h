// The back-test replay: the quote worker that books each replayed quote and marks the positions
// and the account, the replay clock that releases the recorded quotes in lockstep with the
// strategy and ends with the result table and report, and the back-test market-data session.
#pragma once
#include <nanobind/nanobind.h>

#include <condition_variable>
#include <mutex>

namespace vantrel::backtest::replay {
namespace nb = nanobind;

// _NewQuote, backtest_quote, spread_price and _calculate_positiondetail of TraderBackTestApi.
void add_replay_methods(nb::dict ns);
// MdBackTestApi: __init__, _Join, ReqBack.
void add_md_backtest(nb::dict ns);

// What the quote worker and the replay clock of one session tell each other.
struct ReplayState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished_forwarded = false;     // the end message went on to the owner
  const void* last_handled = nullptr;  // the item the quote worker handled last (compared only)
};
ReplayState& replay_state(nb::handle self);

// A copy for the owner: dicts and records whose leaves are immutable values are copied level by
// level, anything else through copy.deepcopy.
nb::object owner_copy(nb::handle data);

// A result row of a quote: a copy of the account with an empty order's fields and the quote's
// datetime, id and trading day over them. A day row shows Commission 0.0; the closing row keeps
// the account's running total.
nb::object result_row(nb::handle quote, nb::handle account, bool closing);
// The DrawPoint of a result row, as the keyword arguments of the driver's push_draw_data.
nb::dict draw_point(nb::handle row);

// After the last quote: one closing row at the latest quote's time with the account as it then
// stands (with its drawing point when the driver draws), so the end figures include every mark.
void add_closing_row(nb::handle self);

// The results of a finished replay: the table, the summary merged with the driver's metrics,
// backtest_result.csv and the report.
void write_results(nb::handle self);

}  // namespace vantrel::backtest::replay
