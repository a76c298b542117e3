#include "frame/owner_channels.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"
#include "py/gil.h"
#include "py/log.h"
#include "py/names.h"
#include "weftchannel/chan_api.h"

namespace vantrel::frame {

namespace {

// What one of the owner's channels lost. Kept while the session lives; the channel is held so that
// its address names no other channel meanwhile.
struct Loss {
  nb::object chan;
  std::string name;
  long long lost = 0;  // in all
  long long run = 0;   // since the last push that went in
  bool told = false;
};

using Clock = std::chrono::steady_clock;

// A push on its way to one of the owner's channels.
struct Pending {
  nb::object item;
  Clock::time_point since;  // made
  unsigned long long seq;   // the session's count of pushes that joined a line
  bool login_ready;
  const char* log_key;
};

// One channel's line: what is put on the channel goes through it, in order. Only the thread that
// holds `busy` takes pushes off it (putting its front may let the GIL go); others add to its end.
struct Line {
  nb::object chan;
  const char* group = "";
  nb::object key;
  std::deque<Pending> pushes;
  bool busy = false;
  // The front push is being put (the holder of `busy` may let the GIL go meanwhile): nothing
  // joins ahead of it.
  bool putting = false;
  std::thread::id holder;  // of `busy`

  OwnerChannel to() const { return {chan, group, key}; }
};

// Touched with the GIL held only, and never across a put (which may let it go): lists, so that an
// entry stays where it is while a put or a report lets the GIL go.
struct State {
  bool stopping = false;
  bool said = false;   // the stop's last words are out: a loss after them goes to the log only
  bool ready = false;  // the first LoginReady has gone out
  long long pending = 0;  // pushes in the lines
  unsigned long long seq = 0;
  std::list<Loss> channels;
  std::list<Line> lines;

  Loss* find(PyObject* chan) {
    for (Loss& l : channels)
      if (l.chan.ptr() == chan) return &l;
    return nullptr;
  }
  Line* line(PyObject* chan) {
    for (Line& l : lines)
      if (l.chan.ptr() == chan) return &l;
    return nullptr;
  }
  // Whether a push made before `seq` is still in another line than `own`.
  bool earlier_on_way(unsigned long long seq, const Line* own) const {
    for (const Line& l : lines)
      if (&l != own && !l.pushes.empty() && l.pushes.front().seq < seq) return true;
    return false;
  }
};

State& state(nb::handle session) {
  PyObject* got = PyObject_GetAttr(session.ptr(), VTK("_owner_channels").ptr());
  if (!got) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object cap = nb::steal(PyCapsule_New(new State(), "vantrel.owner_channels", [](PyObject* c) {
      delete static_cast<State*>(PyCapsule_GetPointer(c, "vantrel.owner_channels"));
    }));
    if (!cap.is_valid()) throw nb::python_error();
    nb::setattr(session, VTK("_owner_channels"), cap);
    got = cap.release().ptr();
  }
  nb::object cap = nb::steal(got);
  void* p = PyCapsule_GetPointer(cap.ptr(), "vantrel.owner_channels");
  if (!p) throw nb::python_error();
  // The session holds the capsule for its life, and the caller holds the session.
  return *static_cast<State*>(p);
}

std::string text_of(nb::handle o) {
  nb::str s = nb::str(o);
  return s.c_str();
}

std::string name_of(const OwnerChannel& to) {
  if (!to.key.is_valid()) return to.group;
  return std::string(to.group) + "[" + text_of(nb::repr(to.key)) + "]";
}

double put_timeout(nb::handle session) {
  PyObject* v = PyObject_GetAttr(session.ptr(), VTK("_owner_put_timeout").ptr());
  if (!v) {
    PyErr_Clear();
    return 1.0;
  }
  double t = PyFloat_AsDouble(v);
  Py_DECREF(v);
  if (t == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return t > 0.0 ? t : 0.0;
}

// Whether a channel's put takes a `timeout` (as queue.Queue's, ThreadChan's and the
// multiprocessing queues' do). Asked once per function, or per class for a put written in C; the
// answers keep what they were asked about.
bool takes_timeout(nb::handle chan, nb::handle put) {
  static auto* known = new std::unordered_map<PyObject*, bool>();
  PyObject* key = PyMethod_Check(put.ptr()) ? PyMethod_GET_FUNCTION(put.ptr())
                  : PyObject_HasAttrString(put.ptr(), "__self__")
                      ? reinterpret_cast<PyObject*>(Py_TYPE(chan.ptr()))
                      : put.ptr();
  auto it = known->find(key);
  if (it != known->end()) return it->second;
  bool takes = false;
  nb::object thread_chan = imports().weftchannel.attr(VTK("ThreadChan"));
  int is_chan = PyObject_IsInstance(chan.ptr(), thread_chan.ptr());
  if (is_chan < 0) throw nb::python_error();
  if (is_chan) {
    takes = true;
  } else {
    try {
      nb::module_ inspect = nb::module_::import_("inspect");
      nb::object p = inspect.attr("signature")(put).attr("parameters").attr("get")("timeout");
      if (!p.is_none()) {
        nb::object kind = p.attr("kind");
        takes = kind.is(p.attr("POSITIONAL_OR_KEYWORD")) || kind.is(p.attr("KEYWORD_ONLY"));
      }
    } catch (nb::python_error& e) {
      // A put whose signature cannot be read is called with the item alone.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  // A put made anew at each look-up (a property, a partial) would grow the table for good.
  if (known->size() < 256) {
    Py_INCREF(key);
    known->emplace(key, takes);
  }
  return takes;
}

bool is_full(nb::python_error& e) {
  static PyObject* full = nb::object(nb::module_::import_("queue").attr("Full")).release().ptr();
  return e.matches(full);
}

void put_on(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
            bool last = false);
Line& line_of(State& st, const OwnerChannel& to);
unsigned long long join(State& st, Line& l, nb::handle item, const char* log_key,
                        bool login_ready);

// The first loss of a channel is told once: on stderr, in the daily log, on VTexception_queue and,
// before the first LoginReady (which the owner may be waiting for), on Notify["ans_queue"], each
// when it is not the channel that lost the push. The owner's two are told through their lines,
// joined before anything here lets the GIL go: the lost push is still in its line meanwhile, so a
// LoginReady cannot slip out between the loss and its telling, whatever thread lost it; on
// ans_queue the text goes ahead of a LoginReady still in line.
void tell(nb::handle session, const OwnerChannel& to, const std::string& text,
          const char* log_key) {
  State& st = state(session);
  nb::str said(text.c_str(), text.size());
  // After the stop's last word ("exception") the owner reads no more from its channels.
  if (!st.said) {
    nb::object exc = nb::getattr(session, VTK("_VTexception_queue"), nb::none());
    if (!exc.is_none() && !exc.is(to.chan))
      join(st, line_of(st, {exc, "VTexception_queue"}), said, log_key, false);
    nb::object notify = nb::getattr(session, VTK("_Notify"), nb::none());
    PyObject* ans = nullptr;
    if (!st.ready && PyDict_Check(notify.ptr())) {
      ans = PyDict_GetItemWithError(notify.ptr(), VTK("ans_queue").ptr());
      if (!ans && PyErr_Occurred()) throw nb::python_error();
    }
    if (ans && ans != to.chan.ptr()) {
      nb::dict told;
      told[VTK("error")] = said;
      told[VTK("return")] = true;
      Line& l = line_of(st, {ans, "Notify", VTK("ans_queue")});
      auto at = l.pushes.begin() + (l.putting ? 1 : 0);
      while (at != l.pushes.end() && !at->login_ready) ++at;
      if (at == l.pushes.end()) {
        join(st, l, told, log_key, false);
      } else {
        // Numbered as the LoginReady it precedes: it counts as made before every push after it.
        l.pushes.insert(at, Pending{told, Clock::now(), at->seq, false, log_key});
        ++st.pending;
      }
    }
  }
  nb::module_ sys = nb::module_::import_("sys");
  nb::module_::import_("builtins")
      .attr("print")(said, nb::arg("file") = sys.attr("stderr"), nb::arg("flush") = true);
  session_log(session, text + "\n", false, log_key);
}

void lost(nb::handle session, const OwnerChannel& to, nb::python_error& e, double waited,
          const char* log_key) {
  State& st = state(session);
  Loss* l = st.find(to.chan.ptr());
  if (!l) l = &st.channels.emplace_back(Loss{nb::borrow(to.chan), name_of(to)});
  ++l->lost;
  ++l->run;
  if (l->told) return;
  l->told = true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", waited);
  std::string why =
      is_full(e) ? "已满,等待" + std::string(secs) + "秒仍无空位"
                 : "的put出错:" + text_of(nb::handle(e.type()).attr(VTK("__name__"))) + ": " +
                       text_of(e.value());
  std::string text = log::stamped("推送通道" + l->name + why +
                                  ",推送已丢弃;此后它满或出错时的推送都丢弃并计数(已丢失1条)");
  tell(session, to, text, log_key);
}

// The channel took a push again: the daily log gets how many it lost before.
void took(nb::handle session, const OwnerChannel& to, const char* log_key) {
  PyObject* got = PyObject_GetAttr(session.ptr(), VTK("_owner_channels").ptr());
  if (!got) {
    PyErr_Clear();
    return;  // nothing was ever lost
  }
  Py_DECREF(got);
  Loss* l = state(session).find(to.chan.ptr());
  if (!l || l->run == 0) return;
  std::string text = log::stamped("推送通道" + l->name + "恢复接收,此前连续丢失" +
                                  std::to_string(l->run) + "条推送\n");
  l->run = 0;
  session_log(session, text, false, log_key);
}

bool losing(nb::handle session, nb::handle chan, bool& stopping) {
  PyObject* got = PyObject_GetAttr(session.ptr(), VTK("_owner_channels").ptr());
  if (!got) {
    PyErr_Clear();
    stopping = false;
    return false;
  }
  Py_DECREF(got);
  State& st = state(session);
  stopping = st.stopping;
  Loss* l = st.find(chan.ptr());
  return l && l->run > 0;
}

// The put of any channel: with a wait for room when it takes one, and none while it is losing
// pushes or (unless `last`, the stop's own word) the session stops.
void put_on(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
            bool last) {
  bool stopping = false;
  const bool was_losing = losing(session, to.chan, stopping);
  const double wait = was_losing || (stopping && !last) ? 0.0 : put_timeout(session);
  try {
    nb::object put = to.chan.attr(VTK("put"));
    refuse_awaitable(to, takes_timeout(to.chan, put) ? put(item, nb::arg("timeout") = wait)
                                                     : put(item));
  } catch (nb::python_error& e) {
    // A Ctrl-C or an exit is not the channel's failure.
    if (!e.matches(PyExc_Exception)) throw;
    lost(session, to, e, wait, log_key);
    return;
  }
  if (was_losing) took(session, to, log_key);
}

}  // namespace

const weft::ChanApi* chan_api() {
  // Set under the GIL without a guard: a thread that comes while the first one imports finds none
  // yet and calls the methods.
  static const weft::ChanApi* api = nullptr;
  static bool looked = false;
  if (!looked) {
    looked = true;
    api = static_cast<const weft::ChanApi*>(PyCapsule_Import(weft::kChanApiName, 0));
    if (!api) PyErr_Clear();
  }
  return api;
}

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What became of a push taken off its line: the channel took it (as a losing one took it again),
// or it was lost; a LoginReady gone either way ends the owner's wait for the login.
void gone(State& st, nb::handle session, const OwnerChannel& to, const char* log_key,
          bool login_ready, bool was_losing) {
  if (was_losing) took(session, to, log_key);
  if (login_ready) st.ready = true;
}

// Puts the pushes of `l` in order, up to the one numbered `upto` (0: all), while this thread is
// the only one taking them (else leaves them to the one that is). `wait`: a full channel is waited
// for, for what is left of the front push's time; without it a full channel leaves the line as it
// is, unless the push's time is up. `last`: a full channel loses the push now.
void put_line(nb::handle session, Line& l, bool wait, bool last, unsigned long long upto = 0) {
  State& st = state(session);
  if (l.busy) return;
  l.busy = true;
  l.holder = std::this_thread::get_id();
  struct Free {
    Line& l;
    ~Free() { l.busy = false; }
  } free_line{l};
  const weft::ChanApi* api = chan_api();
  const OwnerChannel to = l.to();
  while (!l.pushes.empty() && (upto == 0 || l.pushes.front().seq <= upto)) {
    const double timeout = put_timeout(session);
    {
      // A LoginReady waits for every push made before it, on whatever channel.
      const Pending& p = l.pushes.front();
      if (p.login_ready && st.earlier_on_way(p.seq, &l)) {
        if (!wait) return;
        for (Line& other : st.lines)
          if (&other != &l && !other.pushes.empty() && other.pushes.front().seq < p.seq)
            put_line(session, other, true, last, p.seq - 1);
        // What another thread is putting meanwhile has its own time; this one waits no longer
        // than its own.
        if (st.earlier_on_way(p.seq, &l) && seconds(Clock::now() - p.since) < timeout) {
          py::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
          continue;
        }
      }
    }
    nb::object item = l.pushes.front().item;
    const bool login_ready = l.pushes.front().login_ready;
    const char* log_key = l.pushes.front().log_key;
    bool stopping = false;
    const bool was_losing = losing(session, to.chan, stopping);
    const double left = timeout - seconds(Clock::now() - l.pushes.front().since);
    // A full channel loses the push now: it is losing pushes, the session stops, or the push's
    // time is up.
    const bool give_up = was_losing || stopping || last || left <= 0.0;
    const bool may_wait = wait && !give_up;
    l.putting = true;
    struct Settled {
      Line& l;
      ~Settled() { l.putting = false; }
    } settled{l};
    auto off = [&] {
      l.pushes.pop_front();
      l.putting = false;
      --st.pending;
    };
    const int r = api ? api->try_put(to.chan.ptr(), item.ptr()) : 0;
    if (r == 1) {
      off();
      gone(st, session, to, log_key, login_ready, was_losing);
      continue;
    }
    if (r == 2 && !may_wait && !give_up) return;  // full: tried again later
    try {
      if (r < 0) throw nb::python_error();
      nb::object put = to.chan.attr(VTK("put"));
      refuse_awaitable(to, takes_timeout(to.chan, put)
                               ? put(item, nb::arg("timeout") = may_wait ? left : 0.0)
                               : put(item));
    } catch (nb::python_error& e) {
      // A Ctrl-C or an exit is not the channel's failure: the push stays first in line.
      if (!e.matches(PyExc_Exception)) throw;
      if (is_full(e) && !give_up && !may_wait) return;  // full, not waited for: tried again later
      // Told while the push still holds its place, then taken off (told as the wait it was
      // given).
      lost(session, to, e, was_losing || stopping ? 0.0 : timeout, log_key);
      off();
      if (login_ready) st.ready = true;
      continue;
    }
    off();
    gone(st, session, to, log_key, login_ready, was_losing);
  }
}

Line& line_of(State& st, const OwnerChannel& to) {
  if (Line* l = st.line(to.chan.ptr())) return *l;
  Line& l = st.lines.emplace_back();
  l.chan = nb::borrow(to.chan);
  l.group = to.group;
  if (to.key.is_valid()) l.key = nb::borrow(to.key);
  return l;
}

// The push joins the end of its channel's line; its number.
unsigned long long join(State& st, Line& l, nb::handle item, const char* log_key,
                        bool login_ready) {
  l.pushes.push_back({nb::borrow(item), Clock::now(), ++st.seq, login_ready, log_key});
  ++st.pending;
  return st.seq;
}

// Returns once the push numbered `mine` has left `l` (put or lost), putting the line up to it
// whenever no other thread is: a thread that may wait is held by its own pushes as by a put, and
// leaves none of them behind.
void put_through(nb::handle session, Line& l, unsigned long long mine) {
  while (!l.pushes.empty() && l.pushes.front().seq <= mine) {
    // A push made while this thread puts the line (a report of a failed log write) is put by the
    // loop that is putting it.
    if (l.busy && l.holder == std::this_thread::get_id()) return;
    if (!l.busy) {
      put_line(session, l, true, false, mine);
      continue;
    }
    // Another thread is putting the pushes ahead (and waits no longer than their time).
    py::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
}

// A thread that may wait puts its own push through, then, without waiting, whatever else is in
// line: a loss it told joined the lines of VTexception_queue and ans_queue.
void through(nb::handle session, Line& l, unsigned long long mine) {
  put_through(session, l, mine);
  if (state(session).pending > 0) owner_flush(session);
}

// After a push a ThreadChan took directly: a channel that was losing pushes has taken one again.
void taken_directly(nb::handle session, State& st, const OwnerChannel& to, const char* log_key) {
  if (st.channels.empty()) return;
  Loss* l = st.find(to.chan.ptr());
  if (l && l->run > 0) took(session, to, log_key);
}

}  // namespace

void owner_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
               bool wait, bool login_ready) {
  State& st = state(session);
  Line* l = st.line(to.chan.ptr());
  // A ThreadChan with nothing on its way to it and room takes the push here, without a method
  // call and without waiting: this runs several times a tick. A LoginReady goes so only when
  // nothing at all is on its way.
  if ((!l || l->pushes.empty()) && (!login_ready || st.pending == 0)) {
    if (const weft::ChanApi* api = chan_api()) {
      const int r = api->try_put(to.chan.ptr(), item.ptr());
      if (r == 1) {
        taken_directly(session, st, to, log_key);
        if (login_ready) st.ready = true;
        return;
      }
      if (r < 0) {
        nb::python_error e;
        if (!e.matches(PyExc_Exception)) throw e;
        lost(session, to, e, 0.0, log_key);
        if (login_ready) st.ready = true;
        return;
      }
    }
  }
  Line& line = l ? *l : line_of(st, to);
  const unsigned long long mine = join(st, line, item, log_key, login_ready);
  if (wait) through(session, line, mine);
}

void owner_put_two(nb::handle session, const OwnerChannel& to, nb::handle first,
                   nb::handle second, const char* log_key, bool wait) {
  State& st = state(session);
  Line* l = st.line(to.chan.ptr());
  if (!l || l->pushes.empty()) {
    if (const weft::ChanApi* api = chan_api()) {
      const int r = api->try_put_two(to.chan.ptr(), first.ptr(), second.ptr());
      if (r == 1) {
        taken_directly(session, st, to, log_key);
        return;
      }
      if (r < 0) {
        nb::python_error e;
        if (!e.matches(PyExc_Exception)) throw e;
        lost(session, to, e, 0.0, log_key);
        lost(session, to, e, 0.0, log_key);
        return;
      }
    }
  }
  Line& line = l ? *l : line_of(st, to);
  join(st, line, first, log_key, false);
  const unsigned long long mine = join(st, line, second, log_key, false);
  if (wait) through(session, line, mine);
}

double owner_flush(nb::handle session, bool last) {
  State& st = state(session);
  // Passes until one leaves as much in line as before it: a LoginReady behind a line that a later
  // pass emptied goes in the same call.
  for (long long before = -1; st.pending > 0 && st.pending != before;) {
    before = st.pending;
    for (Line& l : st.lines)
      if (!l.pushes.empty()) put_line(session, l, false, last);
  }
  // Tried again this often while a push finds no room: the caller does other work meanwhile.
  return st.pending > 0 ? 0.01 : -1.0;
}

bool closed_awaitable(nb::handle r) {
  const PyAsyncMethods* am = Py_TYPE(r.ptr())->tp_as_async;
  if (!am || !am->am_await) return false;
  // A coroutine is closed; an awaitable without close (a future) has nothing to close.
  PyObject* close = PyObject_GetAttrString(r.ptr(), "close");
  if (!close) {
    PyErr_Clear();
    return true;
  }
  PyObject* done = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (!done) PyErr_WriteUnraisable(r.ptr());
  Py_XDECREF(done);
  return true;
}

void raise_awaitable(const OwnerChannel& to, nb::handle r) {
  std::string text = name_of(to) + " 的 put() 返回了可等待对象(" + Py_TYPE(r.ptr())->tp_name +
                     "),会话的线程无法等待它,推送未送达(它已被关闭);请用 queue.Queue 或 "
                     "ThreadChan";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

void stop_word(nb::handle session, const OwnerChannel& to, nb::handle word, double wait,
               const char* log_key) {
  try {
    if (const weft::ChanApi* api = chan_api()) {
      const int r = api->put(to.chan.ptr(), word.ptr());
      if (r == 1) return;
      if (r < 0) throw nb::python_error();
    }
    // The put of the kind the channel is made from, past the owner's own.
    for (nb::object kind : {nb::object(imports().weftchannel.attr(VTK("ThreadChan"))),
                            nb::object(nb::module_::import_("queue").attr("Queue"))}) {
      const int is = PyObject_IsInstance(to.chan.ptr(), kind.ptr());
      if (is < 0) throw nb::python_error();
      if (!is) continue;
      kind.attr(VTK("put"))(to.chan, word, nb::arg("timeout") = wait);
      return;
    }
    refuse_awaitable(to, to.chan.attr(VTK("put"))(word));
  } catch (nb::python_error& e) {
    // A Ctrl-C or an exit is not the channel's failure.
    if (!e.matches(PyExc_Exception)) throw;
    lost(session, to, e, wait, log_key);
  }
}

void owner_channels_stopping(nb::handle session) { state(session).stopping = true; }

void owner_channels_stopped(nb::handle session, nb::handle exception_chan, nb::handle word,
                            const char* log_key) {
  // The pushes on their way are put or lost at once now the session stops (a thread putting one
  // meanwhile waits no longer than its time); what they lose is counted and told before the last
  // words, as a push the stop found waiting is.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(put_timeout(session) + 0.5));
  while (owner_flush(session, true) >= 0.0 && Clock::now() < until)
    py::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  std::vector<std::string> texts;
  for (const Loss& l : state(session).channels)
    texts.push_back(log::stamped("推送通道" + l.name + "共丢失" + std::to_string(l.lost) + "条推送"));
  for (const std::string& text : texts) session_log(session, text + "\n", false, log_key);
  state(session).said = true;
  if (exception_chan.is_none()) return;
  const OwnerChannel to{exception_chan, "VTexception_queue"};
  for (const std::string& text : texts)
    put_on(session, to, nb::str(text.c_str(), text.size()), log_key, true);
  put_on(session, to, word, log_key, true);
}

}  // namespace vantrel::frame
