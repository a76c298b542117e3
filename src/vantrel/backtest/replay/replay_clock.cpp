// backtest_quote: the replay clock. It releases the driver's recorded quotes one row at a time,
// each only when the previous row is completely done, then sends the end message and produces
// the results.
//
// A row is done when the quote worker has handled it (rows released and rows handled are
// counted), the strategy has taken what it was pushed and come back to its quote channel for
// more, and the command worker has run every command the strategy sent in reply to its end and
// come back for the next. So the strategy acts on each quote with the books marked by it and by
// its own earlier fills, and no later quote, and every run gives the same result. A ThreadChan
// tells when its reader has come back; a channel that cannot (one between processes, or any
// other kind) is only awaited empty, which does not tell that its reader is done.
//
// The hand-off is the speed limit of every back-test: the clock waits on the channels' own
// signals with the GIL released, in one wait when all three channels are ThreadChans, and while
// the owner waits in get on a ThreadChan of its own the steps run on the owner's thread (Replay).
//
// A replay whose strategy has not come back for longer than _backtest_stall_timeout, or whose
// session stops (a worker failed, or the owner stopped it), ends there: the results of what ran
// are written with the report saying the run is incomplete and why, and the owner still gets the
// end message. So does one whose owner went away: a Ctrl-C in its get (the channel's hook) or
// reported by a REPL or notebook that caught it, and a script that ended, raised or was
// interrupted in its own code (the exit hook), which the interpreter waits for.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backtest/replay/replay.h"
#include "frame/frame.h"
#include "frame/owner_channels.h"
#include "py/gil.h"
#include "py/interp.h"
#include "py/methods.h"
#include "py/records.h"
#include "trader/books.h"
#include "trader/session/session.h"
#include "weftchannel/chan_api.h"

#include <datetime.h>  // after Python.h

namespace vantrel::backtest::replay {

namespace {

using trader::get_or_none;
using trader::item;
using trader::truthy;
using trader::session::py_print;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// How long one wait lasts before the clock looks whether the session is stopping or stalled.
constexpr double kStopCheck = 0.2;
// The pause between two looks at a channel that cannot signal.
constexpr auto kPollPause = std::chrono::microseconds(20);
// The channel module's C entry points, looked up once.
const weft::ChanApi& chan_api() {
  static const weft::ChanApi* api = [] {
    void* p = PyCapsule_Import(weft::kChanApiName, 0);
    if (!p) throw nb::python_error();
    return static_cast<const weft::ChanApi*>(p);
  }();
  return *api;
}

// wait_all_idle over ThreadChans (pointers from chan_api().thread_chan); a negative `seconds`
// waits for ever.
bool all_idle(const std::vector<void*>& chans, double seconds) {
  int r = chan_api().wait_all_idle(chans.data(), chans.size(), seconds);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The progress line is redrawn at most this often.
constexpr double kProgressEvery = 0.25;
// How long the strategy may stay away from its quote channel before the run ends as stalled.
constexpr double kStallDefault = 300.0;

// kLater: the time given to the wait ran out first (the row is still pending).
enum class Settled { kDone, kStopped, kStalled, kLater };

// The reasons of a run its user stopped, and of one whose program ended under it.
constexpr const char* kInterrupted = "用户中断(KeyboardInterrupt)";
constexpr const char* kProgramExit = "程序退出,交易会话停止";

// Stops the session on `reason` as a failing worker does, the owner told first, so the run's
// results carry it.
void stop_run(nb::handle self, nb::handle reason) {
  note_stop(self, reason);
  nb::getattr(self, VTK("_exception_queue")).attr("put")(reason);
}

// The exception the interpreter last reported as uncaught (sys.last_exc, or sys.last_value
// before 3.12): what the REPL and IPython set for a statement or cell they report an exception
// of, and what a script's end sets before the exit hooks run. None when there is none.
nb::object last_shown_exception() {
  PyObject* v = PySys_GetObject("last_exc");  // borrowed; sets no error
  if (!v) v = PySys_GetObject("last_value");
  return v ? nb::borrow(v) : nb::none();
}

// True when a KeyboardInterrupt was reported as uncaught since the replay began: a Ctrl-C that
// landed in the owner's own code, which a notebook cell or the REPL caught, or which ends the
// script. No other trace of it reaches the session.
bool interrupt_shown(ReplayState& st) {
  nb::object shown = last_shown_exception();
  return !shown.is(st.shown_at_start) &&
         PyObject_TypeCheck(shown.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt));
}

// False once the program's main thread has finished (from the exit hooks on): a KeyboardInterrupt
// shown then ends the program, and the exit hook ends the run (end_replays_at_exit).
bool program_running() {
  return truthy(nb::module_::import_("threading").attr("main_thread")().attr("is_alive")());
}

// Why a run stalls whose push to the owner's channel `name` found no room for `secs` seconds.
std::string held_push_stall(const std::string& name, const std::string& secs) {
  return "回测停滞:推送超过" + secs + "秒放不进" + name + "(通道已满,策略没有取走推送)";
}

class Lockstep {
 public:
  explicit Lockstep(nb::handle self)
      : self_(self),
        nat_(trader::native(self)),
        st_(replay_state(self)),
        thread_chan_(frame::imports().weftchannel.attr("ThreadChan")),
        session_(nb::getattr(self, VTK("_quote_queue"))),
        commands_(nb::getattr(self, VTK("_Reqqueue"))) {
    if (!session_.is_none() && is_thread_chan(session_))
      session_chan_.push_back(chan_api().thread_chan(session_.ptr()));
  }

  // Until the row released last is done (see the top of the file); at once when none is
  // pending. `why` tells a stall's cause. With a `budget` (seconds, not negative), kLater once
  // it is used up: a wait made inside the owner's get(timeout) ends by the owner's time-out, and
  // the next call goes on waiting for the same row (the stall is timed from the first).
  Settled settle(std::string& why, double budget = -1.0) {
    if (!pending_) return Settled::kDone;
    // The owner's channel is looked up at each row, as the owner may swap it.
    nb::object owner = item(nb::getattr(self_, VTK("_Notify")), VTK("quote_queue"));
    if (!owner.is(owner_)) sort_channels(owner);
    const bool session_signals = !session_.is_none() && is_thread_chan(session_);
    const double called = steady_seconds();
    if (wait_start_ < 0.0) wait_start_ = called;
    bool looked = false;
    for (;;) {
      if (stop_asked()) return Settled::kStopped;
      const double now = steady_seconds();
      // The setting is read only once a wait has lasted: a row that settles at once pays nothing.
      double waited = now - wait_start_;
      if (waited > kStopCheck) {
        // An owner away this long may have caught a Ctrl-C in its own code: the stop it causes
        // ends the wait at the next look.
        if (!interrupt_told_ && interrupt_shown(st_) && program_running()) {
          interrupt_told_ = true;
          stop_run(self_, nb::str(kInterrupted));
        }
        double limit = trader::seconds_setting(self_, "_backtest_stall_timeout", kStallDefault);
        if (waited > limit) {
          why = stall_reason(owner, limit);
          return Settled::kStalled;
        }
      }
      double slice = kStopCheck;
      if (budget >= 0.0) {
        // One look at least, then no longer than the budget.
        double left = called + budget - now;
        if (left <= 0.0 && looked) return Settled::kLater;
        slice = std::max(0.0, std::min(slice, left));
      }
      looked = true;
      // A quote worker back on its own ThreadChan has handled all it took: the one wait below
      // covers it, and the count is only confirmed after.
      if (!session_signals && !rows_handled(slice)) continue;
      if (!signalling_.empty() && !all_idle(signalling_, slice)) continue;
      if (!all_empty(polled_)) continue;
      // A row put meanwhile (none is, but the counts are the rule) starts the wait again.
      if (!rows_handled(session_signals ? slice : 0.0)) continue;
      // A push that gave up waiting for room stopped the run before its thread came back idle:
      // the row is done only because its push was dropped, and no row goes after it.
      if (stop_asked()) return Settled::kStopped;
      pending_ = false;
      wait_start_ = -1.0;
      return Settled::kDone;
    }
  }

  void released() { pending_ = true; }

  // The owner's channel when it is a ThreadChan of its own (not the session's quote channel),
  // as found at the last settle; else null.
  void* owner_chan() const { return owner_chan_; }

  // True when the row about to be released can be handled on this thread: the session's quote
  // channel is a ThreadChan holding nothing, and its worker is back waiting on it, so it has
  // handled everything before. Handled here, a row costs no hand-off of the GIL to the worker and
  // back; the worker's handling and this one take turns (ReplayState::handling).
  bool handles_here() const { return !session_chan_.empty() && all_idle(session_chan_, 0.0); }

 private:
  // The channels of the lockstep, once per owner channel: those that tell when their reader is
  // back (ThreadChans, awaited together) and the others (only awaited empty).
  void sort_channels(nb::handle owner) {
    owner_ = nb::borrow(owner);
    std::vector<nb::handle> signalling;
    polled_.clear();
    for (nb::handle ch : {nb::handle(session_), owner, nb::handle(commands_)}) {
      if (ch.is_none()) continue;
      bool seen = false;
      for (nb::handle c : signalling) seen = seen || c.is(ch);
      for (nb::handle c : polled_) seen = seen || c.is(ch);
      if (seen) continue;
      if (is_thread_chan(ch))
        signalling.push_back(ch);
      else
        polled_.push_back(nb::borrow(ch));
    }
    // The channels are kept alive by the session and owner_ while their pointers are used.
    signalling_.clear();
    for (nb::handle ch : signalling) signalling_.push_back(chan_api().thread_chan(ch.ptr()));
    owner_chan_ = !owner.is(session_) && is_thread_chan(owner)
                      ? chan_api().thread_chan(owner.ptr())
                      : nullptr;
  }

  // The session stops, or a stop was asked and the exception thread has not yet got to it.
  bool stop_asked() const { return nat_.stopping.load() || st_.stop_asked.load(); }

  bool is_thread_chan(nb::handle ch) const {
    return Py_TYPE(ch.ptr()) == reinterpret_cast<PyTypeObject*>(thread_chan_.ptr());
  }

  // True once the quote worker has handled every released row; waits at most `seconds`.
  bool rows_handled(double seconds) {
    auto done = [&] { return st_.rows_handled >= st_.rows_released; };
    {
      std::lock_guard<std::mutex> lk(st_.mu);
      if (done()) return true;
    }
    if (seconds <= 0.0) return false;
    return py::without_gil([&] {
      std::unique_lock<std::mutex> lk(st_.mu);
      return st_.cv.wait_for(lk, std::chrono::duration<double>(seconds), done);
    });
  }

  // Channels that cannot signal are looked at until each is empty, a short pause between looks;
  // false when a stop check is due first.
  bool all_empty(const std::vector<nb::object>& polled) {
    const double until = steady_seconds() + kStopCheck;
    for (;;) {
      bool empty = true;
      for (const nb::object& ch : polled) empty = empty && truthy(ch.attr("empty")());
      if (empty) return true;
      if (nat_.stopping.load() || steady_seconds() > until) return false;
      py::without_gil([] { std::this_thread::sleep_for(kPollPause); });
    }
  }

  std::string stall_reason(nb::handle owner, double limit) {
    std::string secs = nb::str(nb::float_(limit)).c_str();
    std::string held_by;
    {
      std::lock_guard<std::mutex> lk(st_.mu);
      held_by = st_.push_held_by;
    }
    // A push waiting for room holds whichever thread made it: the channel is the cause.
    if (!held_by.empty()) return held_push_stall(held_by, secs);
    if (!rows_handled(0.0)) return "回测停滞:行情线程超过" + secs + "秒没有处理完上一个行情";
    if (!idle(owner)) return "回测停滞:策略超过" + secs + "秒没有取走行情并回来取下一个行情";
    if (!commands_.is_none() && !idle(commands_))
      return "回测停滞:指令超过" + secs + "秒没有执行完";
    return "回测停滞:超过" + secs + "秒没有回到下一个行情";
  }

  bool idle(nb::handle ch) {
    if (is_thread_chan(ch)) return all_idle({chan_api().thread_chan(ch.ptr())}, 0.0);
    return truthy(ch.attr("empty")());
  }

  nb::handle self_;
  trader::Native& nat_;
  ReplayState& st_;
  nb::object thread_chan_, session_, commands_;
  std::vector<void*> session_chan_;  // the session's quote channel when it is a ThreadChan
  nb::object owner_;                 // the owner's channel the lists below were made for
  std::vector<void*> signalling_;    // the ThreadChans, awaited together
  std::vector<nb::object> polled_;  // the other channels
  void* owner_chan_ = nullptr;
  bool pending_ = false;      // a row was released and is not known to be done
  double wait_start_ = -1.0;  // when the wait for it began (steady_seconds), or -1
  bool interrupt_told_ = false;  // a caught Ctrl-C of the owner's stopped the session
};

// "\r回测行情发送进度:P%" with P the share in percent to two decimals, redrawn in place; the
// last one of a run (`last`) ends its line, so what is printed next starts on a line of its own
// (see end_progress).
void progress_line(long long n, long long l, bool last) {
  char share[32];
  std::snprintf(share, sizeof share, "%.2f",
                l > 0 ? 100.0 * static_cast<double>(n) / static_cast<double>(l) : 100.0);
  std::string text = std::string("\r回测行情发送进度:") + share + "%";
  py_print()(nb::str(text.c_str()), nb::arg("end") = last ? "\n" : "",
             nb::arg("flush") = true);
}

// Waits, without the GIL, until the quote worker has passed the end message on; false when the
// session stops first.
bool end_forwarded(nb::handle self) {
  ReplayState& st = replay_state(self);
  trader::Native& nat = trader::native(self);
  for (;;) {
    if (nat.stopping.load()) return false;
    bool done = py::without_gil([&] {
      std::unique_lock<std::mutex> lk(st.mu);
      return st.cv.wait_for(lk, std::chrono::duration<double>(kStopCheck),
                            [&] { return st.finished_forwarded; });
    });
    if (done) return true;
  }
}

// While the replay runs, the channels of its lockstep are marked so that their waits spin
// through a fill (see weftchannel's `_lockstep`); channels without the mark are left as they are.
void mark_lockstep(nb::handle self, bool on) {
  ReplayState& st = replay_state(self);
  if (on) {
    nb::object notify = nb::getattr(self, VTK("_Notify"));
    nb::object owner = trader::has_key(notify, VTK("quote_queue"))
                           ? item(notify, VTK("quote_queue"))
                           : nb::none();
    for (nb::handle ch : {nb::handle(nb::getattr(self, VTK("_quote_queue"))), nb::handle(owner),
                          nb::handle(nb::getattr(self, VTK("_Reqqueue")))})
      if (!ch.is_none() && nb::hasattr(ch, "_lockstep")) st.lockstep_chans.append(ch);
  }
  for (nb::handle ch : st.lockstep_chans) nb::setattr(ch, "_lockstep", nb::bool_(on));
  if (!on) st.lockstep_chans = nb::list();
}

void set_replaying(nb::handle self, bool on) {
  ReplayState& st = replay_state(self);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.replaying = on;
    st.asked_trades = st.asked_orders = false;
  }
  if (on)
    st.moment_time = st.moment_day = st.marked_time = st.marked_id = st.marked_day = nb::object();
  mark_lockstep(self, on);
}

// How a push waits for room: in slices, so that a stop of the session ends the wait. `put` is the
// channel's own put, which takes a time-out and raises queue.Full when it runs out. False when
// the push was dropped (the session stopped, or the wait ended the run as stalled).
bool put_while_running(nb::handle self, nb::handle put, nb::handle copied,
                       const std::string& name) {
  ReplayState& st = replay_state(self);
  trader::Native& nat = trader::native(self);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.push_held_by = name;
    ++st.pushes_held;
  }
  struct Clear {
    ReplayState& st;
    ~Clear() {
      std::lock_guard<std::mutex> lk(st.mu);
      if (--st.pushes_held == 0) st.push_held_by.clear();
    }
  } clear{st};
  nb::object full = nb::module_::import_("queue").attr("Full");
  const double start = steady_seconds();
  while (!nat.stopping.load()) {
    try {
      put(copied, nb::arg("timeout") = kStopCheck);
      return true;
    } catch (nb::python_error& e) {
      if (!e.matches(full)) throw;
    }
    // The wait ends the run itself when no clock looks on (the push may be made on the thread
    // that runs it).
    double limit = trader::seconds_setting(self, "_backtest_stall_timeout", kStallDefault);
    if (steady_seconds() - start > limit) {
      stop_run(self, nb::str(held_push_stall(name, nb::str(nb::float_(limit)).c_str()).c_str()));
      return false;
    }
  }
  return false;
}

// How a put to the owner goes (put_owner).
enum class Put {
  kPush,     // waits for room while the session runs; a put that gives back an awaitable raises
  kOpening,  // the constructor's: a channel without room refuses the session by name
  kText,     // a text on how the run ended: waits as a push does; an awaitable is only closed,
             // so that the end itself cannot fail on it
  kStopText  // the stop's reason: goes in only when there is room now, as it is told ahead of the
             // stop's own signal, which no full channel may hold back
};

// A queue.Queue (subclasses included) with a maxsize: a channel of another kind than the package's
// whose put can wait in slices.
bool bounded_queue(nb::handle chan) {
  static PyObject* queue_class =
      nb::object(nb::module_::import_("queue").attr("Queue")).release().ptr();
  const int is = PyObject_IsInstance(chan.ptr(), queue_class);
  if (is < 0) throw nb::python_error();
  return is && nb::cast<long long>(chan.attr("maxsize")) > 0;
}

std::string channel_name(const frame::OwnerChannel& to) {
  std::string name = to.group;
  if (to.key.is_valid()) name += "['" + trader::text_of(to.key) + "']";
  return name;
}

// A constructor of class `session` refused: its opening push finds no room on `to`.
[[noreturn]] void refuse_opening(const char* session, const frame::OwnerChannel& to) {
  throw nb::value_error((std::string(session) + ": " + channel_name(to) +
                         " 没有空位放下会话开始时的推送,请给它更大的 maxsize 或不设上限")
                            .c_str());
}

// `item` on the owner's channel `to` if it has room now: false when a ThreadChan or a bounded
// queue.Queue (at the opening, any channel that can say so) has none. Any other channel is put on
// as it puts.
bool put_now(const frame::OwnerChannel& to, nb::handle item, Put how) {
  auto put_returned = [&](nb::handle r) {
    if (how == Put::kText || how == Put::kStopText)
      frame::closed_awaitable(r);
    else
      frame::refuse_awaitable(to, r);
  };
  // A ThreadChan tells whether it has room without waiting.
  const int r = chan_api().try_put(to.chan.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  if (r == 1) return true;
  if (r == 2) return false;
  if (!bounded_queue(to.chan) && !(how == Put::kOpening && nb::hasattr(to.chan, "put_nowait"))) {
    put_returned(to.chan.attr(VTK("put"))(item));
    return true;
  }
  try {
    put_returned(to.chan.attr("put_nowait")(item));
    return true;
  } catch (nb::python_error& e) {
    if (!e.matches(nb::module_::import_("queue").attr("Full"))) throw;
  }
  return false;
}

// The one door to the back-test's owner: `item` (the caller's own copy) on the owner's channel
// `to`, or, when it has no room, as `how` says: waited for in slices, named for a stall's report.
void put_owner(nb::handle self, const frame::OwnerChannel& to, nb::handle item, Put how) {
  if (put_now(to, item, how) || how == Put::kStopText) return;
  if (how == Put::kOpening) refuse_opening("TraderBackTestApi", to);
  put_while_running(self, to.chan.attr(VTK("put")), item, channel_name(to));
}

// `item` to the owner by the back-test's routing: with `rtn` true a quote or the end message on
// Notify's "quote_queue", anything else on "rtn_queue", and nothing without "rtn_queue"; else an
// answer on "ans_queue", nothing without it.
void to_owner(nb::handle self, nb::handle item, bool rtn, Put how) {
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  nb::handle key = VTK("ans_queue");
  if (rtn) {
    if (!trader::has_key(notify, VTK("rtn_queue"))) return;
    key = trader::has_key(item, VTK("quote")) || trader::has_key(item, VTK("backtestfinished"))
              ? VTK("quote_queue")
              : VTK("rtn_queue");
  } else if (!trader::has_key(notify, key)) {
    return;
  }
  put_owner(self, {trader::item(notify, key), "Notify", key}, item, how);
}

// `text` on the owner's VTexception_queue when given, and on Notify's "ans_queue".
void tell(nb::handle self, const std::string& text, Put how) {
  nb::str line(text.c_str(), text.size());
  nb::object exc = nb::getattr(self, VTK("_VTexception_queue"));
  if (!exc.is_none()) put_owner(self, {exc, "VTexception_queue"}, line, how);
  to_owner(self, line, false, how);
}

}  // namespace

void push_owner(nb::handle self, nb::handle copied, bool opening) {
  to_owner(self, copied, true, opening ? Put::kOpening : Put::kPush);
}

void req_back(nb::handle self, nb::handle data, nb::handle rtn) {
  to_owner(self, rec::snapshot(data), truthy(rtn), Put::kPush);
}

void answer_login_ready(nb::handle self) { to_owner(self, Py_True, false, Put::kOpening); }

void push_subscription(nb::handle self, nb::handle msg) {
  nb::object chan = nb::getattr(self, VTK("_Subscribequeue"));
  if (chan.is_none()) return;
  put_owner(self, {chan, "Subscribequeue"}, msg, Put::kPush);
}

void md_put(nb::handle md, const frame::OwnerChannel& to, nb::handle item) {
  if (put_now(to, item, Put::kPush)) return;
  // The market-data session has no run of its own: its owner's channel is waited on while a
  // trading session of the same driver runs, as that session's own pushes are.
  nb::object dfs = nb::getattr(md, "quote_dfs", nb::none());
  nb::handle trader_class = trader::vantrel_module().attr("TraderBackTestApi");
  for (nb::object& s : trader::session::sessions_alive()) {
    const int is = PyObject_IsInstance(s.ptr(), trader_class.ptr());
    if (is < 0) throw nb::python_error();
    if (!is || trader::native(s).stopping.load()) continue;
    if (!nb::getattr(s, VTK("quote_dfs"), nb::none()).is(dfs)) continue;
    put_while_running(s, to.chan.attr(VTK("put")), item, "MdBackTestApi " + channel_name(to));
    return;
  }
}

void opening_put(const char* session, const frame::OwnerChannel& to, nb::handle item) {
  if (!put_now(to, item, Put::kOpening)) refuse_opening(session, to);
}

namespace {

// A run that did not reach its end: its results, then the end message straight to the owner,
// since the quote worker that forwards it has stopped. The reason went to the owner when the
// session stopped.
void end_incomplete(nb::handle self, Settled how, const std::string& stall) {
  ReplayState& st = replay_state(self);
  // Stopped the way a failing worker stops it: the exception thread ends the workers.
  if (how == Settled::kStalled) stop_run(self, nb::str(stall.c_str()));
  set_replaying(self, false);
  std::string why = st.stop_reason.empty() ? std::string("会话已停止") : st.stop_reason;
  close_results(self, why);
  nb::dict done;
  done[VTK("backtestfinished")] = VTK("backtestfinished");
  done[VTK("return")] = true;
  push_owner(self, done);
}

// A failure of the replay or of a row it handled, reported as a worker's escaping failure is:
// the replay thread's name (`thread`, on whichever thread the row was made) and the traceback,
// on the session's exception channel. A C++ failure is reported
// as the RuntimeError it becomes at the module's edge.
void report_failure(nb::handle self, std::exception_ptr failure, const std::string& thread) {
  nb::object error;
  nb::object runtime_error = nb::module_::import_("builtins").attr("RuntimeError");
  try {
    std::rethrow_exception(failure);
  } catch (nb::python_error& e) {
    error = nb::borrow(e.value());  // carries its traceback
  } catch (const std::exception& e) {
    error = runtime_error(e.what());
  } catch (...) {
    error = runtime_error("unknown C++ failure");
  }
  nb::object lines = nb::module_::import_("traceback").attr("format_exception")(error);
  std::string report = "Exception in thread " + thread + ":\n" +
                       nb::str(nb::str("").attr("join")(lines)).c_str();
  nb::str text(report.c_str(), report.size());
  // Told to the owner before the stop begins, so the run's results carry this reason.
  note_stop(self, text);
  nb::getattr(self, VTK("_exception_queue")).attr("put")(text);
}

// A date-time column's whole numbers of its unit since 1970-01-01, as the naive date-times polars
// gives for them (the part below a microsecond dropped, rounding down); None stays None.
class DateTimes {
 public:
  // The count of a unit in a second; 0 for a unit not read here.
  static long long per_second(nb::handle unit) {
    const char* text = PyUnicode_Check(unit.ptr()) ? PyUnicode_AsUTF8(unit.ptr()) : nullptr;
    if (!text) {
      PyErr_Clear();
      return 0;
    }
    std::string_view u = text;
    return u == "ms" ? 1'000 : u == "us" ? 1'000'000 : u == "ns" ? 1'000'000'000 : 0;
  }

  static nb::object list_of(nb::handle numbers, long long per_second) {
    static const bool ready = [] {
      PyDateTime_IMPORT;
      return PyDateTimeAPI != nullptr;
    }();
    if (!ready) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(numbers.ptr());
    nb::object out = nb::steal(PyList_New(n));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v = PyList_GET_ITEM(numbers.ptr(), i);
      PyObject* made;
      if (v == Py_None) {
        made = Py_NewRef(Py_None);
      } else {
        long long x = PyLong_AsLongLong(v);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        made = at(x, per_second);
      }
      if (!made) throw nb::python_error();
      PyList_SET_ITEM(out.ptr(), i, made);
    }
    return out;
  }

 private:
  static PyObject* at(long long x, long long per_second) {
    long long secs = x / per_second, part = x % per_second;
    if (part < 0) {
      part += per_second;
      --secs;
    }
    long long micros = per_second >= 1'000'000 ? part / (per_second / 1'000'000)
                                               : part * (1'000'000 / per_second);
    long long days = secs / 86'400, in_day = secs % 86'400;
    if (in_day < 0) {
      in_day += 86'400;
      --days;
    }
    // Days since 1970-01-01 to the civil date (proleptic Gregorian), in 400-year eras.
    long long z = days + 719'468;
    long long era = (z >= 0 ? z : z - 146'096) / 146'097;
    long long doe = z - era * 146'097;
    long long yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    long long y = yoe + era * 400 + (m <= 2);
    if (y < 1 || y > 9999) {
      PyErr_Format(PyExc_ValueError, "year %lld is out of range", y);
      return nullptr;
    }
    return PyDateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(m),
                                      static_cast<int>(d), static_cast<int>(in_day / 3600),
                                      static_cast<int>(in_day / 60 % 60),
                                      static_cast<int>(in_day % 60), static_cast<int>(micros));
  }
};

// The replay's steps, one row per instrument each. Row sequences of the driver that offer their
// rows a slice at a time, as column lists (`_slices`), are read that way and each quote record is
// made here straight from the columns (making the rows in Python, then the records from them, cost
// more than a third of a replayed row); any other sequences are zipped.
class Steps {
 public:
  struct Cursor;
  // A row of a step: the driver's row (zipped sequences), or a place in a cursor's slice.
  struct Row {
    nb::object row;
    nb::object values;  // the slice's column lists
    Py_ssize_t index = 0;
    const Cursor* cursor = nullptr;
  };

  explicit Steps(nb::handle dfs) : start_(rec::record_start(frame::imports().Quote)) {
    for (nb::handle d : dfs) {
      nb::object slices = nb::getattr(d, "_slices", nb::none());
      if (slices.is_none() || !start_.plain()) {
        cursors_.clear();
        break;
      }
      cursors_.push_back(Cursor::of(d, slices, start_.defaults));
    }
    if (cursors_.empty()) zip_ = nb::iter(nb::module_::import_("builtins").attr("zip")(*dfs));
    width_ = static_cast<long long>(nb::len(dfs));
  }

  long long width() const { return width_; }

  // The rows of the next step (a sequence read here may leave out the steps where an instrument
  // has no row); false after the last step.
  bool next(std::vector<Row>& rows) {
    rows.clear();
    if (zip_.is_valid()) {
      nb::object step = nb::steal(PyIter_Next(zip_.ptr()));
      if (!step.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
      }
      for (nb::handle row : step) rows.push_back(Row{nb::borrow(row), {}, 0, nullptr});
      return true;
    }
    for (Cursor& c : cursors_)
      if (!c.next(rows)) return false;
    return true;
  }

  static nb::object id_of(const Row& r) {
    if (r.cursor && r.cursor->id_column >= 0)
      return nb::borrow(value(r.values, r.cursor->id_column, r.index));
    return item(r.cursor ? row_dict(r.cursor->columns, r.values, r.index) : r.row,
                VTK("InstrumentID"));
  }

  // The quote record of the row, as new_record_dict(Quote, row) makes it.
  nb::object record(const Row& r) const {
    if (!r.cursor) return rec::new_record_dict(frame::imports().Quote, r.row);
    nb::object out = start_.make();
    const Cursor& c = *r.cursor;
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(c.columns.ptr()); k < n; ++k)
      if (PyDict_SetItem(out.ptr(), PyList_GET_ITEM(c.columns.ptr(), k), value(r.values, k, r.index)) < 0)
        throw nb::python_error();
    return out;
  }

  // What get_quote reads the row from (see released_row): the driver's row, or its place in the
  // slice, which is only made into a row when asked.
  static nb::object released(const Row& r) {
    if (!r.cursor) return r.row;
    nb::object index = nb::steal(PyLong_FromSsize_t(r.index));
    if (!index.is_valid()) throw nb::python_error();
    return nb::make_tuple(r.cursor->columns, r.values, index);
  }

  // The driver's row at `index` of a slice's column lists.
 public:
  static nb::object row_dict(nb::handle columns, nb::handle values, Py_ssize_t index) {
    nb::object out = nb::steal(PyDict_New());
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(columns.ptr()); k < n; ++k)
      if (PyDict_SetItem(out.ptr(), PyList_GET_ITEM(columns.ptr(), k),
                         PyList_GET_ITEM(PyList_GET_ITEM(values.ptr(), k), index)) < 0)
        throw nb::python_error();
    return out;
  }

 private:
  static PyObject* value(const nb::object& values, Py_ssize_t column, Py_ssize_t index) {
    return PyList_GET_ITEM(PyList_GET_ITEM(values.ptr(), column), index);
  }

  // A copy of the column names in which a name the record has is the record's own key object:
  // setting a column then finds its key by identity instead of comparing texts, on every row.
  static nb::object own_keys(nb::handle names, nb::handle defaults) {
    nb::object out = nb::steal(PyList_GetSlice(names.ptr(), 0, PyList_GET_SIZE(names.ptr())));
    if (!out.is_valid()) throw nb::python_error();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(defaults.ptr(), &pos, &k, &v))
      for (Py_ssize_t i = 0, n = PyList_GET_SIZE(out.ptr()); i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(out.ptr(), i);
        if (name == k || !py::exact_str(name) || !py::exact_str(k)) continue;
        int eq = PyObject_RichCompareBool(name, k, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq && PyList_SetItem(out.ptr(), i, Py_NewRef(k)) < 0) throw nb::python_error();
      }
    return out;
  }

  static nb::object as_list(nb::handle seq) {
    if (py::exact_list(seq)) return nb::borrow(seq);
    nb::object out = nb::steal(PySequence_List(seq.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
  }

 public:
  struct Cursor {
    nb::object slices;  // the sequence's slice iterator
    nb::object columns;
    std::vector<long long> per_second;  // per column: a date-time column's unit, read here; or 0
    Py_ssize_t id_column = -1;
    nb::object present, values;  // the slice at hand
    Py_ssize_t at = 0, size = 0, row = 0;

    static Cursor of(nb::handle d, nb::handle slices, nb::handle defaults) {
      Cursor c;
      c.columns = own_keys(as_list(nb::getattr(d, "columns")), defaults);
      nb::object units = nb::getattr(d, "_datetime_units", nb::none());
      bool numbers = !units.is_none() && nb::len(units) == nb::len(c.columns);
      for (Py_ssize_t k = 0, n = PyList_GET_SIZE(c.columns.ptr()); k < n; ++k) {
        c.per_second.push_back(numbers ? DateTimes::per_second(units[k]) : 0);
        PyObject* name = PyList_GET_ITEM(c.columns.ptr(), k);
        if (c.id_column < 0 && PyUnicode_Check(name) &&
            PyUnicode_CompareWithASCIIString(name, "InstrumentID") == 0)
          c.id_column = k;
      }
      c.slices = numbers ? slices(true) : slices();
      return c;
    }

    // Adds this step's row, if the instrument has one; false once the sequence has ended.
    bool next(std::vector<Row>& rows) {
      if (at == size && !next_slice()) return false;
      bool here = PyObject_IsTrue(PyList_GET_ITEM(present.ptr(), at++)) == 1;
      if (here) rows.push_back(Row{{}, values, row++, this});
      return true;
    }

    bool next_slice() {
      nb::object slice = nb::steal(PyIter_Next(slices.ptr()));
      if (!slice.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
      }
      present = as_list(slice[0]);
      nb::object given = as_list(slice[1]);
      for (nb::handle column : given)
        if (!PyList_Check(column.ptr())) throw nb::type_error("_slices must give column lists");
      if (nb::len(given) != nb::len(columns))
        throw nb::value_error("_slices gave a slice whose columns do not match 'columns'");
      values = nb::steal(PyList_GetSlice(given.ptr(), 0, PyList_GET_SIZE(given.ptr())));
      if (!values.is_valid()) throw nb::python_error();
      // A column list given twice (a shared one) is turned into date-times once.
      for (Py_ssize_t k = 0, n = PyList_GET_SIZE(values.ptr()); k < n; ++k) {
        if (!per_second[k]) continue;
        PyObject* numbers = PyList_GET_ITEM(given.ptr(), k);
        nb::object made;
        for (Py_ssize_t j = 0; j < k && !made.is_valid(); ++j)
          if (per_second[j] == per_second[k] && PyList_GET_ITEM(given.ptr(), j) == numbers)
            made = nb::borrow(PyList_GET_ITEM(values.ptr(), j));
        if (!made.is_valid()) made = DateTimes::list_of(numbers, per_second[k]);
        if (PyList_SetItem(values.ptr(), k, made.release().ptr()) < 0) throw nb::python_error();
      }
      at = row = 0;
      size = PyList_GET_SIZE(present.ptr());
      return size > 0 || next_slice();
    }
  };

 private:
  rec::RecordStart start_;
  std::vector<Cursor> cursors_;
  nb::object zip_;
  long long width_ = 0;
};

// The replay's steps, one released row each: the wait until the row released last is done, then
// the next row's release. While the owner waits for its quotes in get on a ThreadChan of its own,
// each step runs on the owner's thread as it comes back for its next quote (see weftchannel's
// offer): the quote, the marks and the pushes are then made on the thread that reads and frees
// them, and no row crosses between threads. Made on the clock's thread, each of them crossed
// between two CPUs, and on a machine whose CPUs are far apart for their caches that doubled a
// row's time. Any other owner (one that polls, or reads another kind of channel) is served by the
// clock's thread as before.
class Replay {
 public:
  // kLater: only from a step with a time budget that ran out before the row before was done.
  enum class Next { kReleased, kEnd, kIncomplete, kLater };

  explicit Replay(nb::handle self)
      : self_(self),
        st_(replay_state(self)),
        session_(nb::getattr(self, VTK("_quote_queue"))),
        l_(nb::cast<long long>(nb::getattr(self, VTK("backtest")).attr("union_time").attr("height"))),
        t0_(wall_seconds()),
        name_(trader::text_of(
            nb::module_::import_("threading").attr("current_thread")().attr("name"))),
        lockstep_(self),
        steps_(nb::getattr(self, VTK("quote_dfs"))) {}

  // Steps on the owner's thread while it takes them, then on this one, until the last row or a
  // run that cannot go on.
  Next run() {
    Next how = Next::kReleased;
    while (how == Next::kReleased) {
      // A row on its way through the session's quote channel is pushed to the owner later: the
      // owner, back in get meanwhile, has not had it, so only this thread can wait for that.
      // Steps on the owner's thread are a fast path: without it every row is made here.
      void* owner = in_flight_ || !py::fast_paths() ? nullptr : lockstep_.owner_chan();
      if (owner) {
        int offered = chan_api().offer(owner, &Replay::offered_step, this);
        // A failure of a step on the owner's thread ends the run here, reported under this
        // thread's name (see backtest_quote).
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        // So does a Ctrl-C in it, wherever it landed: the step it cut short is not to be taken
        // up again (a row source it broke off reads as ended), and the owner's get raises it
        // once the run has ended (end_run_now).
        if (interrupted_) {
          stop_run(self_, nb::str(kInterrupted));
          settled_ = Settled::kStopped;
          return Next::kIncomplete;
        }
        if (offered == 1) {
          how = last_;
          continue;
        }
      }
      how = step();
    }
    return how;
  }

  // After the last row: the progress line of the last step, the end message and the results.
  // The last row, the strategy's replies to it and the fills they cause are done (the wait that
  // found no row after it) before the end message: an owner that leaves on it has nothing left
  // running, and the table is whole.
  void finish() {
    // Lines for the eye: one that cannot be printed (stdout gone) stops nothing.
    try {
      end_progress();
      nb::object minutes = nb::float_((wall_seconds() - t0_) / 60.0);
      std::string end = "回测行情发送完毕,数据总量:" + std::to_string(l_ * steps_.width()) +
                        ",用时:" + nb::str(minutes).c_str() + "分钟";
      py_print()(nb::str(end.c_str()));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(__func__);
    }
    nb::dict finished;
    finished[VTK("backtestfinished")] = VTK("backtestfinished");
    frame::refuse_awaitable({session_, "quote_queue"}, session_.attr("put")(finished));
    if (!end_forwarded(self_)) return end_incomplete(self_, Settled::kStopped, why_);
    set_replaying(self_, false);
    close_results(self_, {});
  }

  void end_early() {
    close_instant_rows();
    try {
      if (shown_step_ > 0) py_print()(nb::str(""), nb::arg("flush") = true);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(__func__);
    }
    end_incomplete(self_, settled_, why_);
  }

 private:
  // A run cut within an instant (the owner stopped after taking one of its rows, or a Ctrl-C cut
  // a row's release) closes at that instant's quotes: its rows not handed on are booked without
  // reaching the strategy.
  void close_instant_rows() {
    std::vector<nb::object> rest;
    try {
      for (std::size_t k = at_ - (releasing_ ? 1 : 0); at_ > 0 && k < rows_.size(); ++k)
        if (truthy(Steps::id_of(rows_[k]))) rest.push_back(steps_.record(rows_[k]));
      close_instant(self_, rest);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(__func__);
    }
  }

  // A step run inside the owner's get, which has `seconds_left` (negative: no time-out). The
  // wait for the row before ends with the owner's time-out: the get then times out, and the
  // step stands for the owner's next get (or this thread takes it back). A Ctrl-C that ends the
  // wait is left for the owner's get to raise, after its hook has ended the run (see
  // end_run_now); the step stands no longer.
  static bool offered_step(void* context, double seconds_left) noexcept {
    auto* r = static_cast<Replay*>(context);
    try {
      Next n = r->step(seconds_left);
      if (n == Next::kLater) return true;
      r->last_ = n;
      return r->last_ == Next::kReleased && !r->in_flight_;
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) {
        e.restore();
        r->interrupted_ = true;
        return false;
      }
      r->failure_ = std::current_exception();
      return false;
    } catch (...) {
      r->failure_ = std::current_exception();
      return false;
    }
  }

  Next step(double budget = -1.0) {
    if (Settled s = lockstep_.settle(why_, budget); s != Settled::kDone) {
      if (s == Settled::kLater) return Next::kLater;
      settled_ = s;
      return Next::kIncomplete;
    }
    for (;;) {
      while (at_ < rows_.size()) {
        const Steps::Row& row = rows_[at_++];
        nb::object id = Steps::id_of(row);
        if (!truthy(id)) continue;
        release(row, id);
        if (at_ == rows_.size()) step_done();
        return Next::kReleased;
      }
      step_done();
      // The end of the data is its count of steps: a row source that stops short of it (one
      // that raised is finished too) ends the run as a failure, never as its end.
      if (n_ >= l_) return Next::kEnd;
      if (!steps_.next(rows_)) {
        throw std::runtime_error("回测行情在第 " + std::to_string(n_) + " 步后提前结束(共 " +
                                 std::to_string(l_) + " 步)");
      }
      ++n_;
      at_ = 0;
    }
  }

  void release(const Steps::Row& row, nb::handle id) {
    // Until the row is handed on: a Ctrl-C that cuts its release leaves it to the close.
    releasing_ = true;
    nb::object quote = steps_.record(row);
    st_.released_rows[id] = Steps::released(row);
    note_moment(quote);
    {
      std::lock_guard<std::mutex> lk(st_.mu);
      ++st_.rows_released;
    }
    lockstep_.released();
    in_flight_ = !lockstep_.handles_here();
    if (in_flight_) {
      frame::refuse_awaitable({session_, "quote_queue"}, session_.attr("put")(quote));
      releasing_ = false;
      return;
    }
    try {
      handle_row_here(self_, std::move(quote));
    } catch (nb::python_error& e) {
      // A Ctrl-C is the owner's (see offered_step), not the row's failure.
      if (e.matches(PyExc_KeyboardInterrupt)) throw;
      report_failure(self_, std::current_exception(), name_);
    } catch (...) {
      // As a failing quote worker: reported under the replay's name, wherever the row was made,
      // the row left unhandled; the session stops on the report and the next wait ends the run
      // with its results.
      report_failure(self_, std::current_exception(), name_);
    }
    // A row that failed is its own failure, told: the close does not take it up again.
    releasing_ = false;
  }

  // A fill made in reply to this row is dated by it, whichever quote the order carries.
  void note_moment(nb::handle quote) {
    nb::object when = get_or_none(quote, VTK("ctp_datetime"));
    st_.moment_time = when.is_none() ? get_or_none(quote, VTK("datetime")) : when;
    st_.moment_day = get_or_none(quote, VTK("TradingDay"));
  }

  // Once a step's rows are all released: the progress line, at most every kProgressEvery.
  void step_done() {
    if (done_step_ == n_) return;
    done_step_ = n_;
    double now = wall_seconds();
    if (n_ == l_ || now - shown_ >= kProgressEvery) {
      shown_ = now;
      shown_step_ = n_;
      progress_line(n_, l_, false);
    }
  }

  // The last step always shows, and the progress line is ended.
  void end_progress() {
    if (shown_step_ != n_)
      progress_line(n_, l_, true);
    else if (shown_step_ > 0)
      py_print()(nb::str(""), nb::arg("flush") = true);
  }

  nb::handle self_;
  ReplayState& st_;
  nb::object session_;
  long long l_;
  double t0_, shown_ = 0.0;
  std::string name_;  // the replay thread's, which reports a failure wherever the row was made
  Lockstep lockstep_;
  Steps steps_;
  std::vector<Steps::Row> rows_;  // the step at hand
  std::size_t at_ = 0;            // its next row
  bool releasing_ = false;        // the row before at_ is not handed on yet
  long long n_ = 0, shown_step_ = 0, done_step_ = 0;
  std::string why_;
  Settled settled_ = Settled::kDone;
  bool in_flight_ = false;       // the row released last went to the session's quote worker
  Next last_ = Next::kReleased;  // what the last step run on the owner's thread gave
  std::exception_ptr failure_;   // what it raised
  bool interrupted_ = false;     // a Ctrl-C cut a step on the owner's thread short
};

// The owner goes away while the replay runs: a Ctrl-C ended its get on its quote channel (the
// channel's `_on_interrupt`: the get raises the KeyboardInterrupt after this), or its program is
// ending (end_replays_at_exit). The run stops here with `reason`, and this returns once the replay
// has ended (results written and marked incomplete, the end message on the quote channel) and
// the session's workers have ended, each wait bounded by _shutdown_timeout.
void end_run_now(nb::handle self, const char* reason) {
  ReplayState& st = replay_state(self);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.ended) return;
  }
  stop_run(self, nb::str(reason));
  const double limit = trader::seconds_setting(self, "_shutdown_timeout", 15.0);
  const double until = steady_seconds() + limit;
  py::without_gil([&] {
    std::unique_lock<std::mutex> lk(st.mu);
    st.cv.wait_for(lk, std::chrono::duration<double>(limit), [&] { return st.ended; });
  });
  for (const char* name : {"testquote", "newquote", "reqoperation", "savedata", "sendrsp",
                           "sendreqqry", "exception"}) {
    nb::object t = nb::getattr(self, name, nb::none());
    if (t.is_none() || !nb::hasattr(t, "join")) continue;
    t.attr("join")(std::max(0.0, until - steady_seconds()));
  }
}

// While the replay runs, a Ctrl-C that ends the owner's get on its quote channel (a ThreadChan)
// ends the run first (end_run_now).
void watch_interrupts(nb::handle self, bool on) {
  ReplayState& st = replay_state(self);
  if (!on) {
    if (st.interrupt_chan.is_valid()) nb::setattr(st.interrupt_chan, "_on_interrupt", nb::none());
    st.interrupt_chan = nb::object();
    return;
  }
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  if (!trader::has_key(notify, VTK("quote_queue"))) return;
  nb::object chan = item(notify, VTK("quote_queue"));
  if (!nb::hasattr(chan, "_on_interrupt")) return;
  // Holds the session until the replay ends, when the hook is taken off again.
  nb::setattr(chan, "_on_interrupt",
              nb::cpp_function([s = nb::borrow(self)] { end_run_now(s, kInterrupted); }));
  st.interrupt_chan = chan;
}

// What the exit hook keeps, for the life of the process.
struct ExitWatch {
  PyObject* replays = nullptr;  // sessions whose replay began, as weak references
  // While a replay runs, sys.exit is wrapped to note the arguments of a call made on the main
  // thread (`exit_args`, a tuple; null: none): a SystemExit leaves no other trace by the time the
  // exit hooks run, and the reason of the run it ends names it. The program's own sys.exit
  // (`exit_of_program`) is put back once no replay runs.
  PyObject* exit_of_program = nullptr;
  PyObject* exit_wrapper = nullptr;
  PyObject* exit_args = nullptr;
};
ExitWatch g_exit;

bool main_thread_here() {
  nb::module_ threading = nb::module_::import_("threading");
  return threading.attr("main_thread")().attr("ident").equal(threading.attr("get_ident")());
}

// Wraps the program's sys.exit, found when the first replay began, whenever it is in place; one
// that replaced it since is left as it is (it may call the wrapper, which then notes the call).
void wrap_sys_exit() {
  nb::module_ sys = nb::module_::import_("sys");
  nb::object now = sys.attr("exit");
  if (!g_exit.exit_of_program) {
    g_exit.exit_of_program = nb::object(now).release().ptr();
    g_exit.exit_wrapper = nb::cpp_function(
                              [](nb::args args) {
                                if (main_thread_here()) {
                                  Py_XDECREF(g_exit.exit_args);
                                  g_exit.exit_args = nb::object(args).release().ptr();
                                }
                                return nb::borrow(g_exit.exit_of_program)(*args);
                              },
                              nb::name("exit"),
                              "exit(status=None, /)\n\nsys.exit, its status noted for the reason "
                              "of a back-test it ends.")
                              .release()
                              .ptr();
  }
  if (now.is(nb::handle(g_exit.exit_of_program)))
    sys.attr("exit") = nb::handle(g_exit.exit_wrapper);
}

// Once no replay runs: the program's own sys.exit again, unless it has been replaced since.
void unwrap_sys_exit() {
  if (!g_exit.exit_wrapper || !g_exit.exit_of_program) return;
  nb::module_ sys = nb::module_::import_("sys");
  if (sys.attr("exit").is(nb::handle(g_exit.exit_wrapper)))
    sys.attr("exit") = nb::handle(g_exit.exit_of_program);
}

// The reason of a run whose program ended under it: a KeyboardInterrupt it reported is the user's
// Ctrl-C; another exception it reported is named with its message's first line; a sys.exit
// called on the main thread with its status.
std::string exit_reason(ReplayState& st, bool& interrupted) {
  nb::object shown = last_shown_exception();
  if (!shown.is_none() && !shown.is(st.shown_at_start)) {
    if (PyObject_TypeCheck(shown.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt))) {
      interrupted = true;
      return kInterrupted;
    }
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(shown.ptr())));
    std::string what = trader::text_of(type.attr("__name__"));
    std::string message = trader::text_of(shown);
    message = message.substr(0, message.find('\n'));
    if (!message.empty()) what += ": " + message;
    return "程序退出(" + what + "),交易会话停止";
  }
  if (g_exit.exit_args) {
    nb::tuple args = nb::borrow<nb::tuple>(g_exit.exit_args);
    std::string status = nb::len(args) ? trader::text_of(nb::repr(args[0])) : "";
    return "程序退出(sys.exit(" + status + ")),交易会话停止";
  }
  return kProgramExit;
}

// At interpreter exit, before the sessions' own exit stop (registered before this, so run after
// it): a replay still running has lost its owner, whose script ended, raised, called sys.exit or
// was interrupted in its own code (a KeyboardInterrupt it reported is the user's Ctrl-C). Each
// such run is ended the one way, with a reason that names what ended the program, and waited
// for, so its results are on disk before the process is gone.
void end_replays_at_exit() {
  if (!g_exit.replays) return;
  nb::list refs = nb::borrow<nb::list>(g_exit.replays);
  bool interrupted = false;
  for (nb::handle ref : refs) {
    nb::object s = ref();
    if (s.is_none()) continue;
    ReplayState& st = replay_state(s);
    {
      std::lock_guard<std::mutex> lk(st.mu);
      if (st.ended) continue;
    }
    std::string reason = exit_reason(st, interrupted);
    end_run_now(s, reason.c_str());
  }
  // Writing the results can import modules (the picture's), which may clear the note.
  if (interrupted) py::renote_unhandled_interrupt();
}

// The sessions whose replay has not ended, `self` left out.
nb::list replays_running(nb::handle self) {
  nb::list kept;
  if (!g_exit.replays) return kept;
  for (nb::handle ref : nb::borrow<nb::list>(g_exit.replays)) {
    nb::object s = ref();
    if (s.is_none() || s.is(self)) continue;
    ReplayState& st = replay_state(s);
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.ended) kept.append(ref);
  }
  return kept;
}

// Counts the session among those the exit hook looks at; those gone or ended leave the list.
void watch_exit(nb::handle self) {
  nb::object weakref = nb::module_::import_("weakref").attr("ref");
  if (!g_exit.replays) {
    g_exit.replays = nb::list().release().ptr();
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function([] { end_replays_at_exit(); }, nb::name("_end_replays")));
  }
  nb::list kept = replays_running(self);
  // A sys.exit noted while earlier replays ran (and caught, as the program went on) is not this
  // program's end.
  if (nb::len(kept) == 0) Py_CLEAR(g_exit.exit_args);
  kept.append(weakref(self));
  if (PyList_SetSlice(g_exit.replays, 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw nb::python_error();
  wrap_sys_exit();
}

// The replay of `self` has ended: the last one to end puts the program's sys.exit back.
void unwatch_exit(nb::handle self) {
  if (nb::len(replays_running(self)) == 0) unwrap_sys_exit();
}

// Every way a run stops ends here: the last row (finish), or a stop, a stall, a failure of the
// replay itself or of a row, or the owner gone (a Ctrl-C in its get or caught by it, its program
// ending) (end_early: the reason told to the owner, the results of what ran marked incomplete,
// the end message, the workers stopped).
void backtest_quote(nb::handle self) {
  ReplayState& st = replay_state(self);
  // Whatever happens below, a wait for the end (end_run_now) is let go.
  struct Ended {
    nb::handle self;
    ReplayState& st;
    ~Ended() {
      try {
        watch_interrupts(self, false);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable(__func__);
      }
      try {
        unwatch_exit(self);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable(__func__);
      }
      {
        std::lock_guard<std::mutex> lk(st.mu);
        st.ended = true;
      }
      st.cv.notify_all();
    }
  } ended{self, st};
  st.shown_at_start = last_shown_exception();
  set_replaying(self, true);
  watch_interrupts(self, true);
  watch_exit(self);
  std::optional<Replay> replay;
  Replay::Next how = Replay::Next::kIncomplete;
  std::string name =
      trader::text_of(nb::module_::import_("threading").attr("current_thread")().attr("name"));
  try {
    replay.emplace(self);
    how = replay->run();
  } catch (...) {
    report_failure(self, std::current_exception(), name);
  }
  if (how == Replay::Next::kEnd)
    replay->finish();
  else if (replay)
    replay->end_early();
  else
    end_incomplete(self, Settled::kStopped, {});
}

}  // namespace

bool replay_running(nb::handle self) {
  ReplayState& st = replay_state(self);
  std::lock_guard<std::mutex> lk(st.mu);
  return st.replaying;
}

bool strategy_moment(nb::handle self, nb::object& time, nb::object& day) {
  ReplayState& st = replay_state(self);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.replaying) return false;
  }
  if (!st.moment_time.is_valid()) return false;
  time = st.moment_time;
  day = st.moment_day;
  return true;
}

void ask_save(nb::handle self, const char* kind) {
  ReplayState& st = replay_state(self);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    bool& asked = std::string_view(kind) == "trade" ? st.asked_trades : st.asked_orders;
    if (st.replaying && asked) return;
    asked = st.replaying;
  }
  nb::getattr(self, VTK("_save_data_queue")).attr("put_nowait")(kind);
}

nb::object released_row(nb::handle self, nb::handle id) {
  ReplayState& st = replay_state(self);
  PyObject* row = PyDict_GetItemWithError(st.released_rows.ptr(), id.ptr());
  if (!row && PyErr_Occurred()) throw nb::python_error();
  if (!row) return nb::none();
  // A row read from column slices is kept as (columns, column lists, index) and made here: the
  // clock's own tuple tells it from a row kept as it is (a meaning, not a fast path).
  if (PyTuple_CheckExact(row))
    return Steps::row_dict(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1),
                           PyLong_AsSsize_t(PyTuple_GET_ITEM(row, 2)));
  return nb::borrow(row);
}

void note_stop(nb::handle self, nb::handle report) {
  if (trader::native(self).shutdown_ran.load()) return;
  ReplayState& st = replay_state(self);
  // Before the stop reaches the exception thread: a thread that stopped the run for a held push
  // goes back to its channel at once, and the clock must not take that for the row's end.
  st.stop_asked.store(true);
  // Read before the owner counts as told: a read that raises (a signal's handler runs in it)
  // leaves the reason to the next stop instead of a run told without one.
  std::string reason = trader::text_of(report);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.replaying || st.owner_told) return;
    st.owner_told = true;
  }
  if (st.stop_reason.empty()) st.stop_reason = std::move(reason);
  tell(self, "回测中止:" + st.stop_reason, Put::kStopText);
}

void tell_owner(nb::handle self, const std::string& text) { tell(self, text, Put::kText); }

void tell_stopped(nb::handle self) {
  nb::object exc = nb::getattr(self, VTK("_VTexception_queue"));
  if (!exc.is_none())
    put_owner(self, {exc, "VTexception_queue"}, trader::stop_sentinel(), Put::kStopText);
}

void add_replay_clock(nb::dict ns) {
  def_method(ns, "backtest_quote", [](nb::handle self) { backtest_quote(self); });
}

}  // namespace vantrel::backtest::replay
