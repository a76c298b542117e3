#include "frame/owner_channels.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <list>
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

// Touched with the GIL held only, and never across a put (which may let it go): a list, so that an
// entry stays where it is while a report puts on another channel.
struct State {
  bool stopping = false;
  bool said = false;   // the stop's last words are out: a loss after them goes to the log only
  bool ready = false;  // the first LoginReady has gone out
  long long held = 0;  // pushes a worker holds back to put later (owner_pushes_held)
  std::list<Loss> channels;

  Loss* find(PyObject* chan) {
    for (Loss& l : channels)
      if (l.chan.ptr() == chan) return &l;
    return nullptr;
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
  PyObject* v = PyObject_GetAttrString(session.ptr(), "_owner_put_timeout");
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

// The first loss of a channel is told once: on stderr, in the daily log, on VTexception_queue and,
// before the first LoginReady (which the owner may be waiting for), on Notify["ans_queue"], each
// when it is not the channel that lost the push.
void tell(nb::handle session, const OwnerChannel& to, const std::string& text,
          const char* log_key) {
  nb::module_ sys = nb::module_::import_("sys");
  nb::str said(text.c_str(), text.size());
  nb::module_::import_("builtins")
      .attr("print")(said, nb::arg("file") = sys.attr("stderr"), nb::arg("flush") = true);
  session_log(session, text + "\n", false, log_key);
  // After the stop's last word ("exception") the owner reads no more from its channels.
  if (state(session).said) return;
  nb::object exc = nb::getattr(session, VTK("_VTexception_queue"), nb::none());
  if (!exc.is_none() && !exc.is(to.chan))
    put_on(session, {exc, "VTexception_queue"}, said, log_key);
  if (state(session).ready) return;
  nb::object notify = nb::getattr(session, VTK("_Notify"), nb::none());
  if (!PyDict_Check(notify.ptr())) return;
  PyObject* ans = PyDict_GetItemWithError(notify.ptr(), VTK("ans_queue").ptr());
  if (!ans) {
    if (PyErr_Occurred()) throw nb::python_error();
    return;
  }
  if (ans == to.chan.ptr()) return;
  nb::dict told;
  told[VTK("error")] = said;
  told[VTK("return")] = true;
  put_on(session, {ans, "Notify", VTK("ans_queue")}, told, log_key);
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
    if (takes_timeout(to.chan, put))
      put(item, nb::arg("timeout") = wait);
    else
      put(item);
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

// What a ThreadChan's direct put answered: true when it is done with (put, or lost and counted).
bool put_directly(nb::handle session, const OwnerChannel& to, int r, const char* log_key) {
  if (r == 1) return true;
  if (r >= 0) return false;  // another channel, or full
  nb::python_error e;
  if (!e.matches(PyExc_Exception)) throw e;
  lost(session, to, e, 0.0, log_key);
  return true;
}

}  // namespace

void owner_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key) {
  // A ThreadChan with room takes it here, without a method call: this runs several times a tick.
  const weft::ChanApi* api = chan_api();
  if (api && put_directly(session, to, api->try_put(to.chan.ptr(), item.ptr()), log_key)) return;
  put_on(session, to, item, log_key);
}

bool owner_try_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
                   double waited) {
  const weft::ChanApi* api = chan_api();
  if (api && put_directly(session, to, api->try_put(to.chan.ptr(), item.ptr()), log_key)) return true;
  bool stopping = false;
  const bool was_losing = losing(session, to.chan, stopping);
  const double timeout = put_timeout(session);
  const bool last = was_losing || stopping || waited >= timeout;
  try {
    nb::object put = to.chan.attr(VTK("put"));
    if (takes_timeout(to.chan, put))
      put(item, nb::arg("timeout") = 0.0);
    else
      put(item);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (is_full(e) && !last) return false;
    // Told as the wait owner_put would have given it.
    lost(session, to, e, was_losing || stopping ? 0.0 : timeout, log_key);
    return true;
  }
  if (was_losing) took(session, to, log_key);
  return true;
}

void owner_put_two(nb::handle session, const OwnerChannel& to, nb::handle first,
                   nb::handle second, const char* log_key) {
  const weft::ChanApi* api = chan_api();
  if (api && put_directly(session, to, api->try_put_two(to.chan.ptr(), first.ptr(), second.ptr()),
                          log_key))
    return;
  owner_put(session, to, first, log_key);
  owner_put(session, to, second, log_key);
}

void owner_login_ready(nb::handle session) { state(session).ready = true; }

void owner_channels_stopping(nb::handle session) { state(session).stopping = true; }

void owner_pushes_held(nb::handle session, long long change) { state(session).held += change; }

void owner_channels_stopped(nb::handle session, nb::handle exception_chan, nb::handle word,
                            const char* log_key) {
  // The pushes a worker holds back are put or lost at once now the session stops; what they lose
  // is counted and told before the last words, as a push the stop found waiting is.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(put_timeout(session) + 0.5));
  while (state(session).held > 0 && Clock::now() < until)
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
