// The back-test replay: the quote worker that books each replayed quote and marks the positions
// and the account, the replay clock that releases the recorded quotes in lockstep with the
// strategy and ends with the result table and report, and the back-test market-data session.
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/owner_channels.h"

namespace vantrel::backtest::replay {
namespace nb = nanobind;

// _NewQuote, backtest_quote, spread_price and _calculate_positiondetail of TraderBackTestApi.
void add_replay_methods(nb::dict ns);
// MdBackTestApi: __init__, _Join, ReqBack.
void add_md_backtest(nb::dict ns);

// What the quote worker, the replay clock, the exception thread and get_quote of one session tell
// each other.
struct ReplayState {
  std::mutex mu;
  std::condition_variable cv;
  // Under mu. Rows are counted, never compared by identity: a copying channel hands the worker
  // another object than the clock put.
  long long rows_released = 0;         // rows the clock put on the session's quote channel
  long long rows_handled = 0;          // rows the quote worker has taken and handled to the end
  bool finished_forwarded = false;     // the end message went on to the owner
  bool replaying = false;              // the clock has begun and not yet ended the run
  bool owner_told = false;             // the owner was told why the run ends incomplete
  // A stop of the session was asked (its reason is on its way to the exception thread, see
  // note_stop): the clock releases no further row, whenever that thread gets to set `stopping`.
  std::atomic<bool> stop_asked{false};
  bool asked_trades = false;           // the CSV writer was asked for trade.csv in this replay
  bool asked_orders = false;           // ... and for order.csv
  // Held while one item of the session's quote channel is handled, by the quote worker or by the
  // clock handling a row itself: handlings never overlap, whichever thread runs them.
  std::mutex handling;
  // Guarded by the GIL: what the quote worker keeps from one row to the next (quote_worker.cpp),
  // one for both threads that handle rows.
  std::shared_ptr<void> worker;
  // Guarded by the GIL: the last row released of each instrument (id -> the driver's row, or
  // (columns, column lists, index) for a row read from column slices, made into a row only when
  // asked), what get_quote answers from for an instrument the book does not show.
  nb::dict released_rows;
  // Guarded by the GIL: the time (ctp_datetime, else datetime) and TradingDay of the row released
  // last in this replay, the moment the strategy acts at; unset before its first row.
  nb::object moment_time, moment_day;
  // Guarded by the GIL: the driver's trading_sessions, read whole at the first order (see
  // fill_decision.cpp): each instrument's sessions, open and close in microseconds of the clock,
  // applying to the moments from `from` until `until` (microseconds since the calendar's start;
  // every moment when the table gives no days), or the error that kept them from being read;
  // `error` when the table itself could not be read.
  // `source`: where the session's bells came from, for the refusals to name (kUser: a plain
  // tuple of the user's; the load's own sessions say "table" or "ticks").
  struct Session {
    enum class Source : char { kUser, kTable, kTicks };
    long long open, close, from, until;
    Source source = Source::kUser;
  };
  struct TradingSessions {
    std::unordered_map<std::string, std::vector<Session>> spans;
    std::unordered_map<std::string, std::string> errors;
    std::string error;
  };
  std::optional<TradingSessions> sessions;
  // Guarded by the GIL: the channels marked as in lockstep while the replay runs.
  nb::list lockstep_chans;
  // Guarded by the GIL: why the session stopped while the replay ran (empty: it did not).
  std::string stop_reason;
  // Under mu: the replay thread has ended the run, whichever way (cv is notified).
  bool ended = false;
  // Guarded by the GIL: the owner's channel whose Ctrl-C ends the run (see replay_clock.cpp).
  nb::object interrupt_chan;
  // Guarded by the GIL: the exception the interpreter last reported as uncaught when the replay
  // began; one reported since is the owner's (see replay_clock.cpp).
  nb::object shown_at_start;
  // Under mu: the owner's channel ("Notify['rtn_queue']", "Notify['ans_queue']", ...) a put waits
  // for room on, and how many wait (one per thread that puts); empty when none waits. A stall names
  // it (push_owner).
  std::string push_held_by;
  int pushes_held = 0;
  // Guarded by the GIL: the datetime, InstrumentID and TradingDay of the last replayed quote whose
  // marking is in the account, taken when the marking is done (the book's entry of the quote may
  // change after); unset before the first of a replay. A run cut between a quote's booking and
  // its marking closes at this one.
  nb::object marked_time, marked_id, marked_day;
  // Guarded by the GIL: the order log (logs/order.csv) as an earlier run left it, by identity
  // (_files.standing), noted when the session was made; see note_earlier_order_log.
  nb::object earlier_order_log;
};
ReplayState& replay_state(nb::handle self);

// The results of the replay, once it has ended: the closing row, the table, the summary merged
// with the driver's metrics, the driver's picture or metrics file, backtest_result.csv and the
// report, and then the CSV writer's held files; `incomplete` (non-empty) says why the run did not
// reach its end, and each result says so. Raises nothing: a part that fails is left out, the run
// is marked incomplete with the error, and the owner is told (see results.cpp).
void close_results(nb::handle self, const std::string& incomplete);

// Notes the order log an earlier run left in the session's log folder, before any of the
// session's workers starts: the CSV writer writes it at any time from the first order on, and
// whatever this session writes there is a new file. close_results removes it when it still
// stands as noted, as it removes the result files the run did not write (the writer, asked
// after that, writes the session's orders, if any): a run leaves its own order log or none.
void note_earlier_order_log(nb::handle self);

// Before the session stops on `report`: when the replay is still running, keeps the reason for
// the results and tells the owner the run ends incomplete ("回测中止:" and the reason, on
// VTexception_queue when given and on "ans_queue"), ahead of the stop's own signal. From then on
// the clock releases no further row (stop_asked).
void note_stop(nb::handle self, nb::handle report);

// True while the replay runs: the CSV writer then only marks the files asked for, and writes
// them once the replay has ended (the clock asks again then) or the session stops.
bool replay_running(nb::handle self);

// Asks the CSV writer for a book's file ("trade" or "order"). While the replay runs the writer
// only marks the files asked for, so one request of each kind is enough; the later ones are left
// out, as each would wake the writer and cost the replay a thread switch per fill.
void ask_save(nb::handle self, const char* kind);

// Handles the released row `quote` on the calling thread, as the quote worker would had it taken
// it from the session's quote channel, pushes included, and counts it handled. The caller has made
// sure the channel holds nothing and its worker waits on it, so the rows keep their order; it
// hands over its only reference (a row nothing else refers to is pushed without a copy). Raises
// what the handling raises; the row then stays unhandled, as when the worker fails on it.
void handle_row_here(nb::handle self, nb::object quote);

// At a run's early end, on the replay's thread: a row whose booking was cut before its marking is
// marked, then `rest` (the rows of the instant at hand that were not released) booked and marked,
// none pushed, so the closing row is stamped and valued at one instant's quotes. A row that fails
// here is left as it stands.
void close_instant(nb::handle self, const std::vector<nb::object>& rest);

// The latest released row of `id` at or before the replay's current time, none when the replay
// has not reached the instrument yet.
nb::object released_row(nb::handle self, nb::handle id);

// The moment the strategy acts at while a replay runs: the time and trading day of the row the
// replay released last (none of either that the row does not give). False outside a replay and
// before its first row.
bool strategy_moment(nb::handle self, nb::object& time, nb::object& day);

// A result row of a quote (a day row or the closing row): a copy of the account with an empty
// order's fields and the quote's datetime, id and trading day over them. Commission is the
// account's running total, LimitPrice empty (None).
nb::object result_row(nb::handle quote, nb::handle account);
// The DrawPoint of a result row, as the keyword arguments of the driver's push_draw_data.
nb::dict draw_point(nb::handle row);

// After the last quote: one closing row at the latest quote's time with the account as it then
// stands (with its drawing point when the driver draws), so the end figures include every mark.
// The closing row of a run that stopped early (`incomplete`) carries CombOffsetFlag "Incomplete",
// the mark a reader of backtest_result.csv alone finds on its last row; one that stopped before
// any row was handled closes at start_datetime. Returns the latest quote's datetime (none when
// nothing was replayed).
nb::object add_closing_row(nb::handle self, bool incomplete);

// The one door to the back-test's owner: every put to it goes through push_owner, req_back,
// answer_login_ready, push_subscription, md_put or tell_owner, which wait for room alike. A ThreadChan or a
// bounded queue.Queue without room is waited on in slices while the session runs, named for a
// stall's report (ReplayState::push_held_by), so a strategy that stops reading any of its
// channels ends the run as stalled; a put left waiting when the session stops is dropped; any
// other channel is put on as it puts.
//
// The push `copied` (the caller's own copy) on Notify's "quote_queue" when it holds "quote" or
// "backtestfinished", else on "rtn_queue"; nothing without "rtn_queue". `opening` (the
// constructor's pushes, before any reader may run): a channel without room refuses the session by
// name (ValueError) instead.
void push_owner(nb::handle self, nb::handle copied, bool opening = false);
// ReqBack: a copy of `data` pushed as push_owner pushes when `rtn` is true, else an answer on
// Notify's "ans_queue" when it holds one. A put that gives back an awaitable raises TypeError.
void req_back(nb::handle self, nb::handle data, nb::handle rtn);
// The constructor's LoginReady (True) on Notify's "ans_queue" when it holds one, refused by name
// as an opening push is.
void answer_login_ready(nb::handle self);
// A subscription (the owner's Subscribe or UnSubscribe command, a combination's legs) on the
// owner's Subscribequeue, waited for and dropped as a push is; nothing without the channel.
void push_subscription(nb::handle self, nb::handle msg);
// MdBackTestApi's ReqBack: `item` (not copied) on its owner's channel `to`. Without room it waits
// as a push of the trading session of the same driver (the same quote_dfs) does, while that
// session runs; with no such session running it is dropped, as after a stop.
void md_put(nb::handle md, const frame::OwnerChannel& to, nb::handle item);
// `item` on the owner's channel `to` as a constructor's opening push (of class `session`): a
// channel that can say it has no room refuses the session by name (ValueError).
void opening_put(const char* session, const frame::OwnerChannel& to, nb::handle item);

// Keeps `quote` (its datetime, InstrumentID, TradingDay) as the last quote whose marking is in
// the account. Under data_lock, once the marking is done.
void note_marked(nb::handle self, nb::handle quote);

// Tells the owner `text` on its channels: VTexception_queue when given, and "ans_queue", each
// waited for as a push is. A put that gives back an awaitable is only closed, so that the end
// itself cannot fail on it. (The stop's reason, note_stop, goes in only where there is room.)
void tell_owner(nb::handle self, const std::string& text);

// The stop's last word, the stop sentinel on VTexception_queue when given: put only where there is
// room at once, as the stop's reason is, since a full channel nobody reads must not hold the
// session's end.
void tell_stopped(nb::handle self);

// The result files the driver could not write (its `write_failures`, each "file: reason"), told
// to the owner and taken off the list.
void tell_write_failures(nb::handle self);

}  // namespace vantrel::backtest::replay
