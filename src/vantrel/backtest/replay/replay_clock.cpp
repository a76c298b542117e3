// backtest_quote: the replay clock. It releases the driver's recorded quotes one row at a time,
// each only when the owner's quote channel and the session's quote channel are both empty, then
// sends the end message and, once the quote worker and the strategy have drained the last step,
// produces the results.
//
// The lockstep is the speed limit of every back-test, so it waits on the channels' own signal (a
// channel wakes its waiters when a take leaves it empty) with the GIL released. A channel that
// cannot signal (one between processes) is polled.
#include <chrono>
#include <thread>

#include "backtest/replay/replay.h"
#include "frame/frame.h"
#include "py/gil.h"
#include "py/methods.h"
#include "trader/books.h"
#include "trader/session/session.h"

namespace vantrel::backtest::replay {

namespace {

using trader::item;
using trader::truthy;
using trader::session::py_print;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// How long one wait lasts before the clock looks whether the session is stopping.
constexpr double kStopCheck = 0.2;
// The pause between two looks at a channel that cannot signal.
constexpr auto kPollPause = std::chrono::microseconds(20);
// The progress line is redrawn at most this often.
constexpr double kProgressEvery = 0.25;

class Lockstep {
 public:
  explicit Lockstep(nb::handle self)
      : self_(self),
        nat_(trader::native(self)),
        thread_chan_(frame::imports().weftchannel.attr("ThreadChan")),
        wait_all_(frame::imports().weftchannel.attr("wait_all_empty")) {}

  // Until both channels are empty at once; false when the session stops first.
  bool both_empty(nb::handle owner, nb::handle session) {
    // Two in-process channels are awaited together, in one wait without the GIL.
    if (is_thread_chan(owner) && is_thread_chan(session)) {
      for (;;) {
        if (nat_.stopping.load()) return false;
        if (truthy(wait_all_(owner, session, nb::arg("timeout") = kStopCheck))) return true;
      }
    }
    for (;;) {
      if (nat_.stopping.load()) return false;
      if (!emptied(owner)) continue;
      if (!emptied(session)) continue;
      if (is_empty(owner)) return true;
    }
  }

  // Until both channels are empty and the quote worker has handled the row released last, so the
  // strategy sees each quote with the books marked by it and no later one; false when the session
  // stops first.
  bool settled(nb::handle owner, nb::handle session, nb::handle released) {
    ReplayState& st = replay_state(self_);
    for (;;) {
      if (!both_empty(owner, session)) return false;
      if (!released.is_valid()) return true;
      bool handled = py::without_gil([&] {
        std::unique_lock<std::mutex> lk(st.mu);
        return st.cv.wait_for(lk, std::chrono::duration<double>(kStopCheck),
                              [&] { return st.last_handled == released.ptr(); });
      });
      if (handled && is_empty(owner) && is_empty(session)) return true;
      if (nat_.stopping.load()) return false;
    }
  }

  // Until the one channel is empty; false when the session stops first.
  bool drained(nb::handle channel) {
    for (;;) {
      if (nat_.stopping.load()) return false;
      if (emptied(channel)) return true;
    }
  }

 private:
  static bool is_empty(nb::handle ch) { return truthy(ch.attr("empty")()); }

  bool is_thread_chan(nb::handle ch) const {
    return Py_TYPE(ch.ptr()) == reinterpret_cast<PyTypeObject*>(thread_chan_.ptr());
  }

  // True once `ch` is empty; false when a stop check is due first.
  bool emptied(nb::handle ch) {
    if (is_empty(ch)) return true;
    if (nb::hasattr(ch, "wait_empty")) return truthy(ch.attr("wait_empty")(kStopCheck));
    py::without_gil([] { std::this_thread::sleep_for(kPollPause); });
    return is_empty(ch);
  }

  nb::handle self_;
  trader::Native& nat_;
  nb::object thread_chan_, wait_all_;
};

// "\r回测行情发送进度:P%" with P = round(n / l, 4) * 100 as the host computes it, ended by "\r".
void progress_line(long long n, long long l) {
  nb::object round = nb::module_::import_("builtins").attr("round");
  nb::object share = round(nb::float_(static_cast<double>(n) / static_cast<double>(l)), 4);
  nb::object p = nb::steal(PyNumber_Multiply(share.ptr(), nb::int_(100).ptr()));
  if (!p.is_valid()) throw nb::python_error();
  std::string text = std::string("\r回测行情发送进度:") + nb::str(p).c_str() + "%";
  py_print()(nb::str(text.c_str()), nb::arg("end") = "\r", nb::arg("flush") = true);
}

// Waits, without the GIL, until the quote worker has passed the end message on.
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

void backtest_quote(nb::handle self) {
  const frame::Imports& im = frame::imports();
  nb::object bt = nb::getattr(self, VTK("backtest"));
  long long l = nb::cast<long long>(bt.attr("union_time").attr("height"));
  long long n = 0;
  double t0 = wall_seconds(), shown = 0.0;
  nb::object session = nb::getattr(self, VTK("_quote_queue"));
  nb::object notify = nb::getattr(self, VTK("_Notify"));
  Lockstep lockstep(self);

  nb::object steps =
      nb::module_::import_("builtins").attr("zip")(*nb::getattr(self, VTK("quote_dfs")));
  long long width = 0, shown_step = 0;
  nb::object released;  // the row put last, kept until the quote worker has handled it
  for (nb::handle step : steps) {
    ++n;
    width = static_cast<long long>(nb::len(step));
    for (nb::handle row : step) {
      if (!lockstep.settled(item(notify, VTK("quote_queue")), session, released)) return;
      if (!truthy(item(row, VTK("InstrumentID")))) continue;
      released = im.Quote().attr("update")(row).attr("to_dict")();
      session.attr("put")(released);
    }
    double now = wall_seconds();
    if (n == l || now - shown >= kProgressEvery) {
      shown = now;
      shown_step = n;
      progress_line(n, l);
    }
  }
  if (shown_step != n) progress_line(n, l);  // the last step always shows
  nb::object minutes = nb::float_((wall_seconds() - t0) / 60.0);
  std::string end = "回测行情发送完毕,数据总量:" + std::to_string(l * width) +
                    ",用时:" + nb::str(minutes).c_str() + "分钟";
  py_print()(nb::str(end.c_str()));
  nb::dict finished;
  finished[VTK("backtestfinished")] = VTK("backtestfinished");
  session.attr("put")(finished);

  // The results wait for the last step to be drained: the quote worker has handled every row
  // and passed the end message on, the strategy has taken it (so it is done with the last
  // quote), and the commands it sent have been taken.
  if (!end_forwarded(self)) return;
  if (!lockstep.both_empty(item(notify, VTK("quote_queue")), session)) return;
  nb::object commands = nb::getattr(self, VTK("_Reqqueue"));
  if (!commands.is_none() && !lockstep.drained(commands)) return;

  add_closing_row(self);
  bt.attr("data_dfs") = nb::list();
  bt.attr("push_draw_data")(nb::none(), nb::none(), nb::none(), nb::none());
  write_results(self);
}

}  // namespace

void add_replay_clock(nb::dict ns) {
  def_method(ns, "backtest_quote", [](nb::handle self) { backtest_quote(self); });
}

}  // namespace vantrel::backtest::replay
