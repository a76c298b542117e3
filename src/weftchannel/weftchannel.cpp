// tarvesk.weftchannel._chan: ThreadChan, the in-process channel and request-rate gate, and the
// exit-time bookkeeping of worker threads. WorkThread and ProcessChan are Python (the package's
// __init__.py): they only start threads and processes, and waits in Python frames let the
// interpreter end daemon threads at exit without unwinding C++ frames.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chan_api.h"
#include "common/gil.h"
#include "rate_gate.h"
#include "release_hook.h"
#include "thread_chan.h"

namespace nb = nanobind;

namespace weft {
namespace {

// Looked up once at import; kept for the life of the process.
struct Globals {
  PyObject* Empty = nullptr;    // queue.Empty
  PyObject* Full = nullptr;     // queue.Full
  PyObject* Mapping = nullptr;  // collections.abc.Mapping
  PyObject* k_reqfunc = nullptr;
  PyObject* k_Session = nullptr;
} g;

PyObject* attr_of(const char* module, const char* name) {
  nb::module_ mod = nb::module_::import_(module);
  return nb::object(mod.attr(name)).release().ptr();
}

[[noreturn]] void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw nb::python_error();
}

[[noreturn]] void raise_empty() {
  PyErr_SetNone(g.Empty);
  throw nb::python_error();
}

[[noreturn]] void raise_full() {
  PyErr_SetNone(g.Full);
  throw nb::python_error();
}

// A time-out argument: none for None, else a non-negative number of seconds.
std::optional<double> parse_timeout(nb::handle timeout) {
  if (timeout.is_none()) return std::nullopt;
  if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr()))
    raise(PyExc_TypeError, "'timeout' must be a number of seconds or None");
  double s = PyFloat_AsDouble(timeout.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  if (!(s >= 0.0)) raise(PyExc_ValueError, "'timeout' must be a non-negative number");
  return s;
}

// The main thread wakes this often while it waits, so that Ctrl-C reaches the program.
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// The time a deadline stands for. Kept out of line: inlined into the waits, GCC takes an empty
// deadline's unused payload for an uninitialised read.
[[gnu::noinline]] Clock::time_point latest(const Deadline& until) {
  return until ? *until : Clock::time_point::max();
}

// Once it holds an item, a get that woke while the putter still holds the GIL waits at most this
// long for the putter to let go of it, instead of going to sleep on the GIL at once.
constexpr auto kHandoff = std::chrono::microseconds(10);

// How long a nudged reader spins for the item it was told of before it sleeps again: the writer's
// work before its put (an order's checks) takes tens of microseconds.
constexpr auto kNudgeSpin = std::chrono::microseconds(500);

// How long an offer waits for a reader to come back waiting on the channel before the offerer
// goes on itself.
constexpr auto kOfferPatience = std::chrono::milliseconds(200);

// Once the channels it waits on are empty, a wait gives the reader that emptied them this long to
// let go of the GIL again (it usually reaches its next wait soon), instead of going to sleep on
// the GIL at once.
constexpr auto kEmptyHandoff = std::chrono::microseconds(100);

// Spinning only pays when the other thread runs on another CPU, and while the waiter spins no
// other thread can use its CPU. A back-test's replay keeps four threads waiting on each other (the
// clock, the quote worker, the strategy, the command worker): on two CPUs their spins took the
// CPU from the thread they waited for and doubled the time of a replayed row.
bool g_spin = true;
constexpr unsigned kSpinCpus = 4;

bool spin_pays() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set)) >= kSpinCpus;
#endif
  return std::thread::hardware_concurrency() >= kSpinCpus;
}

// Raised each time a thread of this module lets go of the GIL to wait.
std::atomic<std::uint64_t> g_release_epoch{0};

template <class F>
decltype(auto) released(F&& wait) {
  tarvesk::gil::GilRelease gil;
  g_release_epoch.fetch_add(1, std::memory_order_release);
  return std::forward<F>(wait)();
}

// Waits for `attempt(deadline)` to succeed, with the GIL released, until `until` passes.
// On the main thread the wait is cut into slices between which signals are handled.
template <class Attempt>
bool wait_released(const Deadline& until, Attempt attempt) {
  const bool main = tarvesk::gil::on_main_thread();
  for (;;) {
    const auto cut = Clock::now() + kSignalSlice;
    const Deadline slice = main && (!until || cut < *until) ? Deadline(cut) : until;
    if (released([&] { return attempt(slice); })) return true;
    if (until && Clock::now() >= *until) return false;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

// ---------------------------------------------------------------------------------------------
class ThreadChan {
 public:
  ThreadChan(std::size_t maxsize, nb::object table) : chan_(maxsize), table_(std::move(table)) {}

  void put(nb::handle item, nb::handle timeout) {
    std::optional<double> t = parse_timeout(timeout);
    nb::object obj = nb::borrow(item);
    note_put();
    if (chan_.try_push(obj)) return;
    if (chan_.closed()) return diverted(obj, timeout);
    if (t && *t == 0.0) raise_full();
    Deadline until = t ? deadline_in(*t) : Deadline{};
    bool closed = false;
    if (!wait_released(until, [&](const Deadline& d) {
          return chan_.push_until(obj, d) || (closed = chan_.closed());
        }))
      raise_full();
    if (closed) diverted(obj, timeout);
  }

  // put(first) then put(second), without a time-out: in one step when there is room for both.
  void put_two(nb::handle first, nb::handle second) {
    nb::object a = nb::borrow(first), b = nb::borrow(second);
    note_put();
    if (chan_.try_push_two(a, b)) return;
    put(first, nb::none());
    put(second, nb::none());
  }

  // put without waiting; false when the channel is full (nothing put).
  bool try_put(nb::handle item) {
    nb::object obj = nb::borrow(item);
    note_put();
    if (chan_.try_push(obj)) return true;
    if (!chan_.closed()) return false;
    diverted(obj, nb::float_(0.0));
    return true;
  }

  // put_two without waiting; false when there is no room for both (nothing put).
  bool try_put_two(nb::handle first, nb::handle second) {
    nb::object a = nb::borrow(first), b = nb::borrow(second);
    note_put();
    return chan_.try_push_two(a, b);
  }

  void put_nowait(nb::handle item) {
    nb::object obj = nb::borrow(item);
    note_put();
    if (chan_.try_push(obj)) return;
    if (!chan_.closed()) raise_full();
    diverted(obj, nb::float_(0.0));
  }

  // The hook that takes every item put from now on, on the putter's thread, instead of the
  // channel; None (the default) puts them on the channel again. A session that stopped reading
  // the channel answers through it what is put after its end. Items put before it is set stay
  // on the channel.
  nb::object divert() const { return divert_; }
  void set_divert(nb::handle hook) {
    if (!hook.is_none() && !PyCallable_Check(hook.ptr()))
      raise(PyExc_TypeError, "'_divert' must be callable or None");
    divert_ = nb::borrow(hook);
    chan_.set_closed(!hook.is_none());
  }

  nb::object get(nb::handle timeout) {
    std::optional<double> t = parse_timeout(timeout);
    nb::object out;
    const bool blocking = !(t && *t == 0.0);
    // Counted from before the look, so that a writer who sees the reader back also sees it wait.
    std::optional<Chan<nb::object>::Waiting> waiting;
    if (blocking) waiting.emplace(chan_);
    note_look();
    if (chan_.try_pop_or_look(out)) return out;
    if (!blocking) raise_empty();
    bool got;
    try {
      got = take_waiting(out, t ? deadline_in(*t) : Deadline{});
      if (got) signals_before_return();
    } catch (nb::python_error& e) {
      waiting.reset();  // no longer a reader waiting here, for an offerer the hook waits for
      interrupted(e);
      throw;
    }
    if (!got) raise_empty();
    return out;
  }

  // Hands `run(context)` to a reader waiting in get (or iteration) on this channel, to be run
  // on its thread with the GIL, each time it comes back for more, for as long as the run returns
  // true; called with the GIL, which is let go of meanwhile. True once a run returned false;
  // false when no reader came back waiting within kOfferPatience, or none came back for as long
  // while it stood: the caller then goes on itself. This thread takes the GIL back once the
  // reader has let go of it again (at its next wait), or after the longest spin.
  bool offer(bool (*run)(void*, double) noexcept, void* context) {
    Task task;
    task.run = run;
    task.context = context;
    const Clock::duration spin = g_spin ? Clock::duration(kMaxSpin) : Clock::duration::zero();
    return released([&] {
      if (!chan_.offer(task, spin, kOfferPatience)) return false;
      if (g_spin) spin_until([&] { return reader_let_go(); }, Clock::now() + kMaxSpin);
      return true;
    });
  }

  // get, after running the capsule's hook once the GIL is let go of (see release_hook.h).
  nb::object get_after(nb::handle hook, nb::handle timeout) {
    auto* h = static_cast<weft::ReleaseHook*>(
        PyCapsule_GetPointer(hook.ptr(), weft::kReleaseHookName));
    if (!h) throw nb::python_error();
    std::optional<double> t = parse_timeout(timeout);
    nb::object out;
    note_look();
    bool ran = false;
    Deadline until = t ? deadline_in(*t) : Deadline{};
    if (!wait_released(until, [&](const Deadline& d) {
          if (!ran) {
            ran = true;
            h->run(h->context);
            if (chan_.try_pop_or_look(out)) return true;
          }
          return pop_waiting(out, d);
        }))
      raise_empty();
    return out;
  }

  nb::object get_nowait() {
    nb::object out;
    note_look();
    if (!chan_.try_pop_or_look(out)) raise_empty();
    return out;
  }

  nb::object next() {
    nb::object out;
    std::optional<Chan<nb::object>::Waiting> waiting(std::in_place, chan_);
    note_look();
    if (chan_.try_pop_or_look(out)) return out;
    try {
      take_waiting(out, Deadline{});
      signals_before_return();
    } catch (nb::python_error& e) {
      waiting.reset();
      interrupted(e);
      throw;
    }
    return out;
  }

  // The hook called when a Ctrl-C ends a blocking get or iteration (none: nothing is called).
  nb::object on_interrupt() const { return on_interrupt_; }
  void set_on_interrupt(nb::handle hook) {
    if (!hook.is_none() && !PyCallable_Check(hook.ptr()))
      raise(PyExc_TypeError, "'_on_interrupt' must be callable or None");
    on_interrupt_ = nb::borrow(hook);
  }

  // The reader asking counts as its coming back for more (see wait_all_idle).
  bool empty() {
    note_look();
    return chan_.empty_look();
  }

  // Blocks, without the GIL, until the channel holds no item: the reader's take that empties it
  // wakes the wait. True once empty, False after `timeout` seconds.
  bool wait_empty(nb::handle timeout) {
    std::optional<double> t = parse_timeout(timeout);
    if (chan_.empty()) return true;
    if (t && *t == 0.0) return false;
    Deadline until = t ? deadline_in(*t) : Deadline{};
    return wait_released(until, [&](const Deadline& d) { return emptied_by(d); });
  }

  // Called without the GIL: true once the channel is empty, false when `until` passed first.
  bool emptied_by(const Deadline& until) {
    // The reader is usually about to take the item: a spin spares a sleep and wake-up.
    return spun_or_waited(idle_spin_, until, [&] { return !chan_.maybe_nonempty(); },
                          [&](const Deadline& d) { return chan_.wait_empty_until(d); });
  }

  bool is_empty() const { return chan_.empty(); }

  // Without spins a nudged reader would only wake to sleep again.
  void nudge() {
    if (g_spin) chan_.nudge();
  }

  bool lockstep() const { return lockstep_.load(std::memory_order_relaxed); }
  void set_lockstep(bool on) { lockstep_.store(on, std::memory_order_relaxed); }

  // Called without the GIL: true once the channel is empty and its reader came back for more
  // since the last put, false when `until` passed first.
  bool idle_by(const Deadline& until) {
    return spun_or_waited(
        idle_spin_, until, [&] { return chan_.maybe_reader_back() && chan_.reader_back(); },
        [&](const Deadline& d) { return chan_.wait_reader_back_until(d); });
  }
  bool is_idle() const { return chan_.reader_back(); }

  // Called without the GIL once the channel is idle: true when the reader has let go of the GIL
  // since it last looked (it looks while it holds it, then waits without it).
  bool reader_let_go() const {
    return g_release_epoch.load(std::memory_order_acquire) !=
           look_epoch_.load(std::memory_order_relaxed);
  }

  void clear() {
    auto removed = chan_.drain();  // released here, with the GIL held
  }

  bool enable_reqtime(nb::handle record) {
    RequestClass cls = request_class(record);
    double limit = limit_of(cls.key, cls.name, true).value();
    std::optional<double> session = limit_of(g.k_Session, "Session", false);
    auto now = RateGate::Clock::now();
    if (gate_.allows(cls.name, limit, session, now)) return true;
    // Callers ask again at once: pause briefly without the GIL so the asking loop neither
    // spins a core nor keeps other threads from running.
    auto pause = std::min<RateGate::Clock::duration>(gate_.wait_hint(cls.name, now),
                                                     std::chrono::milliseconds(1));
    released([&] { std::this_thread::sleep_for(pause); });
    return false;
  }

  void add_reqtime(nb::handle record) {
    gate_.record(request_class(record).name, RateGate::Clock::now());
  }

  // Seconds until a spare request (see RateGate) of the record's class may be asked about again,
  // 0.0 when it may go now. It never pauses: its caller waits for other work meanwhile.
  double spare_reqtime(nb::handle record) {
    RequestClass cls = request_class(record);
    double limit = limit_of(cls.key, cls.name, true).value();
    std::optional<double> session = limit_of(g.k_Session, "Session", false);
    auto now = RateGate::Clock::now();
    if (gate_.allows_spare(cls.name, limit, session, now)) return 0.0;
    // Not sooner than 20 ms: asked again at every order leaving the window, the waiting sender
    // would take the GIL from the orders as often as they come.
    double hint = std::chrono::duration<double>(gate_.spare_wait_hint(cls.name, now)).count();
    return std::max(hint, 0.02);
  }

  void add_spare_reqtime(nb::handle record) {
    gate_.record(request_class(record).name, RateGate::Clock::now(), true);
  }

  std::optional<std::size_t> maxsize() const {
    if (chan_.maxsize() == 0) return std::nullopt;
    return chan_.maxsize();
  }
  nb::object table() const { return table_; }

  // Garbage-collector support: items and the table may refer back to the channel's owner.
  template <class Visit>
  void for_each_ref(Visit v) const {
    chan_.for_each([&](const nb::object& o) { v(o.ptr()); });
    v(table_.ptr());
    v(on_interrupt_.ptr());
    v(divert_.ptr());
  }
  void release_refs() {
    auto removed = chan_.drain();
    table_ = nb::none();
    on_interrupt_ = nb::none();
    divert_ = nb::none();
    chan_.set_closed(false);  // a put without its hook goes on the channel again
  }

 private:
  // A put the closed channel refused goes to the hook; when the hook was taken away since, the
  // put is made again.
  void diverted(nb::handle item, nb::handle timeout) {
    nb::object hook = divert_;
    if (hook.is_none()) return put(item, timeout);
    hook(item);
  }

  // Under the GIL, before each look: a look that finds nothing makes the channel idle, and a
  // waiter must not see that before this epoch is stored (see reader_let_go).
  void note_look() {
    look_epoch_.store(g_release_epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  void note_put() {
    last_put_epoch_.store(g_release_epoch.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  }

  // Called without the GIL: spins while `ready()` fails, for as long as this kind of wait on the
  // channel has lately lasted, then blocks in `block(until)`; true once ready, false when `until`
  // passed first. The time it took teaches the spin.
  // Only a channel marked as in lockstep (`_lockstep`) follows its waits; any other spins the
  // short spin. Long spins kept threads that wait for the GIL asleep from getting it (a live
  // session's binding thread, whose returns then queued up behind a stream of orders), so they
  // are kept for threads that only ever wait on each other.
  template <class Ready, class Block>
  bool spun_or_waited(SpinLength& spin, const Deadline& until, Ready ready, Block block) {
    if (!g_spin) return block(until);
    const bool follow = lockstep_.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    const auto spin_end =
        std::min(start + (follow ? spin.get() : Clock::duration(kSpin)), latest(until));
    bool done = spin_until(ready, spin_end) || block(until);
    if (done && follow) spin.after(Clock::now() - start);
    return done;
  }

  // With the GIL, inside a counted wait: takes the next item into `out`, running every task a
  // writer offers meanwhile (see offer) before it; false when `until` passed first.
  bool take_waiting(nb::object& out, const Deadline& until) {
    for (;;) {
      Task* task = nullptr;
      if (!wait_released(until, [&](const Deadline& d) { return pop_waiting(out, d, &task); }))
        return false;
      if (!task) return true;
      double left = -1.0;
      if (until) left = std::max(0.0, std::chrono::duration<double>(*until - Clock::now()).count());
      task->more = task->run(task->context, left);
      // Looked before the offerer goes on: it takes the GIL back once this thread lets go of it.
      note_look();
      chan_.task_done(task);
      // A run may leave an error for this get to raise (a Ctrl-C that ended its wait).
      if (PyErr_Occurred()) throw nb::python_error();
      if (chan_.try_pop_or_look(out)) return true;
      // A run that used up the reader's time leaves it to the time-out.
      if (until && Clock::now() >= *until) return false;
    }
  }

  // After a blocking take, before the item is handed back: a Ctrl-C that came while this thread
  // waited, or made a row in a task with the GIL held, is raised here, where the hook sees it (the
  // item is dropped, as the interpreter would drop it raising the same interrupt a moment later,
  // right after the call). A signal that lands as a wait ends is not looked for by the wait.
  static void signals_before_return() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }

  // A Ctrl-C ended a blocking get or iteration: the hook runs first, with the interrupt set
  // aside, and the interrupt is raised after it (what the hook raises is reported, not raised).
  void interrupted(nb::python_error& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) return;
    // The same Ctrl-C can still be pending as a signal: polars raises a KeyboardInterrupt of its
    // own for one it notices in a query, at times before the interpreter's handler has run. Taken
    // here, it breaks neither the hook nor the code the raised interrupt reaches; what another
    // signal's handler raises is reported.
    if (PyErr_CheckSignals() != 0) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
        PyErr_Clear();
      else
        PyErr_WriteUnraisable(nullptr);
    }
    if (on_interrupt_.is_none()) return;
    nb::object hook = on_interrupt_;
    PyObject* result = PyObject_CallNoArgs(hook.ptr());
    if (!result)
      PyErr_WriteUnraisable(hook.ptr());
    else
      Py_DECREF(result);
  }

  // Called without the GIL: takes the next item into `out`, spinning before it sleeps. A nudge
  // (a writer saying an item comes soon) wakes the sleep and spins again, up to kNudgeSpin. With
  // `task`, a task on offer is taken instead (true, `*task` set; `out` untouched).
  bool pop_waiting(nb::object& out, const Deadline& until, Task** task = nullptr) {
    // An item first: a task is for a reader done with everything it was given.
    auto ready = [&] {
      if (chan_.maybe_nonempty() && chan_.try_pop(out)) return true;
      return task && chan_.maybe_task() && (*task = chan_.take_task()) != nullptr;
    };
    std::uint64_t seen = chan_.nudges();
    bool got = spun_or_waited(get_spin_, until, ready, [&](const Deadline& d) {
      if (!g_spin && !task) return chan_.pop_until(out, d);
      // An offer made before `seen` was read is found here; one made after wakes the sleep.
      if (!g_spin && ready()) return true;
      for (;;) {
        bool nudged = false;
        if (chan_.pop_until_nudged(out, d, seen, nudged)) return true;
        if (!nudged) return false;
        seen = chan_.nudges();
        if (!g_spin) {
          if (ready()) return true;
          continue;
        }
        if (spin_until(ready, std::min(Clock::now() + kNudgeSpin, latest(d)))) return true;
      }
    });
    if (!got) return false;
    if (!g_spin || (task && *task)) return true;
    // The putter usually lets go of the GIL a moment after its put (to wait for the answer);
    // taking the GIL after that avoids a sleep on it.
    std::uint64_t at_put = last_put_epoch_.load(std::memory_order_relaxed);
    spin_until([&] { return g_release_epoch.load(std::memory_order_acquire) != at_put; },
               Clock::now() + kHandoff);
    return true;
  }

  [[noreturn]] static void no_table() {
    raise(PyExc_TypeError, "the rate gate needs a channel built with a rate table (maxlen=...)");
  }

  struct RequestClass {
    nb::object key;
    std::string name;
  };

  RequestClass request_class(nb::handle record) const {
    if (table_.is_none()) no_table();
    PyObject* cls = PyObject_GetItem(record.ptr(), g.k_reqfunc);
    if (!cls) {
      if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        raise(PyExc_KeyError, "the request record has no 'reqfunc' (its request class)");
      }
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        raise(PyExc_TypeError, "the request record must be a mapping holding 'reqfunc'");
      }
      throw nb::python_error();
    }
    RequestClass out{nb::steal(cls), {}};
    if (!PyUnicode_Check(cls))
      raise(PyExc_TypeError, "the request record's 'reqfunc' must be text");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(cls, &n);
    if (!s) throw nb::python_error();
    out.name.assign(s, static_cast<std::size_t>(n));
    return out;
  }

  // The table's current limit under `key`, read at each call (the owner may change it).
  std::optional<double> limit_of(nb::handle key, const std::string& name, bool required) const {
    PyObject* v = PyObject_GetItem(table_.ptr(), key.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      if (required)
        raise(PyExc_KeyError, "the rate table has no limit for the request class '" + name + "'");
      return std::nullopt;
    }
    nb::object owned = nb::steal(v);
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v)))
      raise(PyExc_TypeError,
            "the rate limit of '" + name + "' must be a number of requests per second");
    double limit = PyFloat_AsDouble(v);
    if (limit == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!(limit > 0.0)) raise(PyExc_ValueError, "the rate limit of '" + name + "' must be above 0");
    return limit;
  }

  Chan<nb::object> chan_;
  nb::object table_;
  nb::object divert_ = nb::none();
  RateGate gate_;
  SpinLength get_spin_, idle_spin_;
  std::atomic<bool> lockstep_{false};
  nb::object on_interrupt_ = nb::none();
  std::atomic<std::uint64_t> last_put_epoch_{0};
  std::atomic<std::uint64_t> look_epoch_{0};
};

std::vector<ThreadChan*> chans_of(nb::args channels, const char* fn) {
  std::vector<ThreadChan*> chans;
  for (nb::handle h : channels) {
    ThreadChan* c = nullptr;
    if (!nb::try_cast<ThreadChan*>(h, c) || !c)
      raise(PyExc_TypeError, std::string(fn) + " takes ThreadChan channels");
    if (std::find(chans.begin(), chans.end(), c) != chans.end())
      raise(PyExc_ValueError, std::string(fn) + ": the same channel is passed twice");
    chans.push_back(c);
  }
  return chans;
}

// Waits without the GIL until `ready(c, deadline)` holds for every channel at once: each in turn,
// then all looked at again, so a channel that changed while another was awaited is awaited again.
// Then spins at most kEmptyHandoff until `let_go()`: the thread that made the channels ready has
// let go of the GIL (it usually reaches its wait soon), instead of going to sleep on the GIL.
template <class Ready, class Now, class LetGo>
bool wait_all(const std::vector<ThreadChan*>& chans, std::optional<double> t, Ready ready, Now now,
              LetGo let_go) {
  auto all_now = [&] {
    for (ThreadChan* c : chans)
      if (!now(c)) return false;
    return true;
  };
  if (all_now()) return true;
  if (t && *t == 0.0) return false;
  Deadline until = t ? deadline_in(*t) : Deadline{};
  return wait_released(until, [&](const Deadline& d) {
    for (;;) {
      for (ThreadChan* c : chans)
        if (!ready(c, d)) return false;
      if (!all_now()) continue;
      if (g_spin) spin_until(let_go, Clock::now() + kEmptyHandoff);
      return true;
    }
  });
}

bool wait_all_empty(nb::args channels, nb::handle timeout) {
  std::uint64_t seen = 0;
  return wait_all(
      chans_of(channels, "wait_all_empty"), parse_timeout(timeout),
      [](ThreadChan* c, const Deadline& d) { return c->emptied_by(d); },
      [&](ThreadChan* c) {
        seen = g_release_epoch.load(std::memory_order_acquire);
        return c->is_empty();
      },
      [&] { return g_release_epoch.load(std::memory_order_acquire) != seen; });
}

bool all_idle(const std::vector<ThreadChan*>& chans, std::optional<double> t) {
  return wait_all(
      chans, t, [](ThreadChan* c, const Deadline& d) { return c->idle_by(d); },
      [](ThreadChan* c) { return c->is_idle(); },
      [&] {
        for (ThreadChan* c : chans)
          if (!c->reader_let_go()) return false;
        return true;
      });
}

bool wait_all_idle(nb::args channels, nb::handle timeout) {
  return all_idle(chans_of(channels, "wait_all_idle"), parse_timeout(timeout));
}

// ---- the C entry points of chan_api.h ----

void* c_thread_chan(PyObject* ch) noexcept {
  ThreadChan* c = nullptr;
  if (!nb::try_cast<ThreadChan*>(nb::handle(ch), c)) return nullptr;
  return c;
}

int c_offer(void* chan, bool (*run)(void*, double) noexcept, void* context) noexcept {
  try {
    return static_cast<ThreadChan*>(chan)->offer(run, context) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int c_wait_all_idle(void* const* chans, std::size_t n, double timeout) noexcept {
  try {
    std::vector<ThreadChan*> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = static_cast<ThreadChan*>(chans[i]);
    return all_idle(list, timeout < 0.0 ? std::nullopt : std::optional<double>(timeout)) ? 1 : 0;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "wait_all_idle failed");
  }
  return -1;
}

template <class T>
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  int rc = 0;
  nb::inst_ptr<T>(self)->for_each_ref([&](PyObject* o) {
    if (rc == 0 && o) rc = visit(o, arg);
  });
  return rc;
}

template <class T>
int tp_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->release_refs();
  return 0;
}

template <class T>
PyType_Slot gc_slots[] = {
    {Py_tp_traverse, (void*)tp_traverse<T>},
    {Py_tp_clear, (void*)tp_clear<T>},
    {0, nullptr},
};

std::size_t parse_maxsize(nb::handle maxsize) {
  if (maxsize.is_none()) return 0;
  if (PyBool_Check(maxsize.ptr()) || !PyLong_Check(maxsize.ptr()))
    raise(PyExc_TypeError, "'maxsize' must be an integer of at least 1, or None");
  long long n = PyLong_AsLongLong(maxsize.ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (n < 1) raise(PyExc_ValueError, "'maxsize' must be at least 1 (None: no bound)");
  return static_cast<std::size_t>(n);
}

nb::object parse_table(nb::handle table) {
  if (table.is_none()) return nb::none();
  int ok = PyObject_IsInstance(table.ptr(), g.Mapping);
  if (ok < 0) throw nb::python_error();
  if (!ok)
    raise(PyExc_TypeError, "'maxlen' must be a mapping from request class to requests per second");
  return nb::borrow(table);
}

PyTypeObject* g_chan_type = nullptr;  // ThreadChan, once the module made it

// Runs `call` on `chan` when it is a ThreadChan itself; false when it is not. Errors leave as a
// set Python error (a C caller cannot take C++ exceptions).
template <class Call>
int on_chan(PyObject* chan, Call call) noexcept {
  if (Py_TYPE(chan) != g_chan_type) return 0;
  try {
    // A channel not yet built is left to its method, which says so.
    if (!nb::inst_ready(nb::handle(chan))) return 0;
    call(nb::inst_ptr<ThreadChan>(nb::handle(chan)));
    return 1;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

int c_put(PyObject* chan, PyObject* item) noexcept {
  return on_chan(chan, [&](ThreadChan* c) { c->put(item, nb::none()); });
}

int c_put_two(PyObject* chan, PyObject* first, PyObject* second) noexcept {
  return on_chan(chan, [&](ThreadChan* c) { c->put_two(first, second); });
}

int c_try_put(PyObject* chan, PyObject* item) noexcept {
  bool put = false;
  int r = on_chan(chan, [&](ThreadChan* c) { put = c->try_put(item); });
  return r == 1 && !put ? 2 : r;
}

int c_try_put_two(PyObject* chan, PyObject* first, PyObject* second) noexcept {
  bool put = false;
  int r = on_chan(chan, [&](ThreadChan* c) { put = c->try_put_two(first, second); });
  return r == 1 && !put ? 2 : r;
}

PyObject* c_get(PyObject* chan, bool* handled) noexcept {
  PyObject* out = nullptr;
  int r = on_chan(chan, [&](ThreadChan* c) { out = c->get(nb::none()).release().ptr(); });
  *handled = r != 0;
  return r == 1 ? out : nullptr;
}

int c_idle(PyObject* chan) noexcept {
  bool idle = false;
  int r = on_chan(chan, [&](ThreadChan* c) { idle = c->is_idle(); });
  return r == 1 ? (idle ? 1 : 0) : r == 0 ? 2 : -1;
}

int c_nudge(PyObject* chan) noexcept {
  return on_chan(chan, [](ThreadChan* c) { c->nudge(); });
}

int c_enable_reqtime(PyObject* chan, PyObject* record) noexcept {
  bool may = false;
  int r = on_chan(chan, [&](ThreadChan* c) { may = c->enable_reqtime(nb::handle(record)); });
  return r == 1 ? (may ? 1 : 0) : r == 0 ? 2 : -1;
}

int c_add_reqtime(PyObject* chan, PyObject* record) noexcept {
  return on_chan(chan, [&](ThreadChan* c) { c->add_reqtime(nb::handle(record)); });
}

const ChanApi g_api{&c_put,         &c_get,    &c_thread_chan, &c_wait_all_idle,
                    &c_offer,       &c_idle,   &c_nudge,       &c_put_two,
                    &c_enable_reqtime, &c_add_reqtime, &c_try_put, &c_try_put_two};

}  // namespace
}  // namespace weft

NB_MODULE(_chan, m) {
  using namespace weft;
  m.doc() = "The channel between threads, in C++; see tarvesk.weftchannel.";

  // Daemon workers blocked on a channel keep it (and this module's types) alive when the
  // process exits; that is by design, not a leak worth a warning.
  nb::set_leak_warnings(false);

  g.Empty = attr_of("queue", "Empty");
  g.Full = attr_of("queue", "Full");
  g.Mapping = attr_of("collections.abc", "Mapping");
  g.k_reqfunc = PyUnicode_InternFromString("reqfunc");
  g.k_Session = PyUnicode_InternFromString("Session");
  g_spin = spin_pays();
  // Runs before the interpreter finalizes: waiting daemon threads park instead of being ended
  // inside C++ frames (see py/gil.h).
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(
      [] { tarvesk::gil::on_exit(std::chrono::milliseconds(500)); }, nb::name("_park_waiters")));
  tarvesk::gil::on_main_thread();  // fixes the main thread's id while the GIL is surely held

  nb::class_<ThreadChan>(
      m, "ThreadChan", nb::type_slots(gc_slots<ThreadChan>),
      "First-in first-out channel between threads; with maxlen, also the request-rate gate.")
      .def(
          "__init__",
          [](ThreadChan* self, nb::handle maxsize, nb::handle maxlen) {
            new (self) ThreadChan(parse_maxsize(maxsize), parse_table(maxlen));
          },
          nb::arg("maxsize") = nb::none(), nb::arg("maxlen") = nb::none())
      .def("put", &ThreadChan::put, nb::arg("item").none(), nb::arg("timeout") = nb::none(),
           "Appends item; on a full channel waits for room, raising queue.Full after timeout "
           "seconds.")
      .def("put_nowait", &ThreadChan::put_nowait, nb::arg("item").none(),
           "Appends item; raises queue.Full when full.")
      .def("get", &ThreadChan::get, nb::arg("timeout") = nb::none(),
           "Takes the oldest item, waiting for one; raises queue.Empty after timeout seconds.")
      .def("_get_after", &ThreadChan::get_after, nb::arg("hook"), nb::arg("timeout") = nb::none(),
           "get, after running `hook` (a capsule of the package's own C++ code) once the GIL is "
           "let go of.")
      .def("get_nowait", &ThreadChan::get_nowait,
           "Takes the oldest item; raises queue.Empty when empty.")
      .def("empty", &ThreadChan::empty)
      .def("wait_empty", &ThreadChan::wait_empty, nb::arg("timeout") = nb::none(),
           "Waits until the channel holds no item; False when timeout seconds passed first.")
      .def("_nudge", &ThreadChan::nudge,
           "Tells a reader asleep in get that an item comes soon: it wakes and spins for it a "
           "while, so that its wake-up overlaps the writer's work before the put.")
      .def("_idle", &ThreadChan::is_idle,
           "True when the channel holds nothing and its reader came back for more since the last "
           "put: it is done with everything it was given.")
      .def("clear", &ThreadChan::clear, "Removes every item, freeing writers that wait for room.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &ThreadChan::next)
      .def("enable_reqtime", &ThreadChan::enable_reqtime, nb::arg("record"),
           "True when a request of the class record['reqfunc'] may be sent now under the rate "
           "table.")
      .def("add_reqtime", &ThreadChan::add_reqtime, nb::arg("record"),
           "Counts one request of the class record['reqfunc'] as sent now.")
      .def("_spare_reqtime", &ThreadChan::spare_reqtime, nb::arg("record"),
           "0.0 when a spare request of the class record['reqfunc'] (one nobody waits for) may be "
           "sent now, taking only what the other requests leave of the table's 'Session' limit; "
           "else the seconds until it is worth asking again.")
      .def("_add_spare_reqtime", &ThreadChan::add_spare_reqtime, nb::arg("record"),
           "Counts one spare request of the class record['reqfunc'] as sent now.")
      .def_prop_rw("_lockstep", &ThreadChan::lockstep, &ThreadChan::set_lockstep,
                   "True while the channel's reader and writers only wait on each other (a "
                   "back-test's replay sets it): its waits then spin as long as they lately "
                   "lasted, up to 1 ms, instead of 50 us.")
      .def_prop_rw("_on_interrupt", &ThreadChan::on_interrupt, &ThreadChan::set_on_interrupt,
                   nb::arg("hook").none(),
                   "Called (no arguments) when a Ctrl-C ends a blocking get or iteration on the "
                   "channel (one that came while it waited, or found pending before it hands an "
                   "item back), before the KeyboardInterrupt is raised: a back-test's replay ends "
                   "the run there, so the owner's get raises only once the results are written.")
      .def_prop_rw("_divert", &ThreadChan::divert, &ThreadChan::set_divert,
                   nb::for_setter(nb::arg("hook").none()),
                   "None, or a callable that takes every item put from now on, on the putter's "
                   "thread, instead of the channel (put, put_nowait and the package's own puts "
                   "alike; a put waiting for room goes to it too). Items already on the channel "
                   "stay there and can still be taken.")
      .def_prop_ro("maxsize", &ThreadChan::maxsize)
      .def_prop_ro("maxlen", &ThreadChan::table);
  g_chan_type = reinterpret_cast<PyTypeObject*>(nb::type<ThreadChan>().ptr());
  m.attr("_c_api") = nb::steal(
      PyCapsule_New(const_cast<ChanApi*>(&g_api), kChanApiName, nullptr));

  m.def("wait_all_empty", &wait_all_empty, nb::arg("channels"), nb::arg("timeout") = nb::none(),
        "Waits until all the channels are empty at once; False when timeout seconds passed first.");
  m.def("wait_all_idle", &wait_all_idle, nb::arg("channels"), nb::arg("timeout") = nb::none(),
        "Waits until every channel is empty and its reader has come back for more since the last "
        "put (it waits in get or iteration, or get_nowait or empty found nothing), all at once; "
        "False when timeout seconds passed first.");

  // WorkThread (Python, in the package) brackets each target with these, so that the exit hook
  // knows which workers still run Python code.
  m.def("_worker_begin", [] {
    tarvesk::gil::tl_worker = true;
    tarvesk::gil::exit_state().workers.fetch_add(1);
  });
  m.def("_worker_end", [] {
    tarvesk::gil::exit_state().workers.fetch_sub(1);
    tarvesk::gil::tl_worker = false;
  });
}
