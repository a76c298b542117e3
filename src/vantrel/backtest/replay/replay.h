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
  // Guarded by the GIL: the index in _result_data of the day row the quote worker keeps current,
  // and the number of rows the list had when the worker last wrote that row.
  Py_ssize_t day_row = -1;
  Py_ssize_t rows_when_written = 0;
};
ReplayState& replay_state(nb::handle self);

// A copy for the owner: dicts and records whose leaves are immutable values are copied level by
// level, anything else through copy.deepcopy.
nb::object owner_copy(nb::handle data);

// The results of a finished replay: the table, the summary merged with the driver's metrics,
// backtest_result.csv and the report.
void write_results(nb::handle self);

}  // namespace vantrel::backtest::replay
