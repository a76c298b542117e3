// Connection lifecycle (watchdog, connect and disconnect callbacks) and the session shutdown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/frame.h"
#include "frame/owner_channels.h"
#include "trader/session/session.h"

namespace vantrel::trader::session {

namespace {

// 30 s for the first connection; a subclass may shorten it (the tests do).
double watchdog_timeout(nb::handle self) { return seconds_setting(self, "_connect_timeout", 30.0); }

void init_notify(nb::handle self) {
  try {
    nb::getattr(self, VTK("_TimeFrequency"))
        .attr(VTK("put"))(1, nb::arg("timeout") = watchdog_timeout(self));
    return;
  } catch (nb::python_error&) {
  } catch (std::exception&) {
  }
  std::string text = now_text() + " -交易连接超时,请检查网络\n";
  log_line(self, text, true);
  nb::getattr(self, VTK("_exception_queue")).attr(VTK("put"))(nb::str(text.c_str()));
}

void on_front_connected(nb::handle self) {
  set_login(self, false);
  char lat[64];
  std::snprintf(lat, sizeof lat, "%.3f", nb::cast<double>(nb::getattr(self, VTK("lat"))));
  log_stamped(
      self, std::string("-交易地址连接成功,网络完成3次握手最低延时: ") + lat + " ms,等待身份认证\n",
      true);
  nb::getattr(self, VTK("_TimeFrequency")).attr(VTK("clear"))();
  {
    // Readers of the books hold data_lock; the reset takes it as well.
    DataLock hold(self);
    login_books_connect(self);
    for (const char* book : {"_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict",
                             "_PositionDict"})
      nb::getattr(self, book).attr(VTK("clear"))();
    words_at_connect(native(self));
    nb::setattr(self, VTK("_ComTradeID"), nb::int_(0));
    nb::getattr(self, VTK("order_ComTradeID")).attr(VTK("clear"))();
    forget_unbooked(self);
    native(self).fills_answered_first.clear();
    native(self).legs_named_here.clear();
  }
  // Ids only grow, so the authentication below and everything asked after it are this chain's.
  native(self).chain_start.store(nb::cast<long long>(nb::getattr(self, VTK("_nRequestID"))) + 1);
  sendreq(self, nb::str("ReqAuthenticate"), nb::dict());
  nb::setattr(self, VTK("Disconnected"), Py_False);
}

// The query in flight, if any, stops waiting for an answer that can no longer come.
void wake_query_on_road(nb::handle self) {
  nb::object last = nb::getattr(self, VTK("_nRequestID_req"));
  if (nb::len(last) == 0) return;
  nb::object id = last[0];
  nb::object rec = get_or_none(nb::getattr(self, VTK("_ReqID")), id);
  if (rec.is_none()) return;
  nb::object on_road = get_or_none(rec, VTK("on_road"));
  if (!on_road.is_none() && truthy(on_road))
    nb::getattr(self, VTK("_RoadOne")).attr(VTK("put"))("Disconnected");
}

void on_front_disconnected(nb::handle self, nb::handle reason) {
  if (!truthy(nb::getattr(self, VTK("Disconnected")))) {
    nb::object reason_text = frame::disconnectedreason_table().attr(VTK("get"))(reason, "未知原因");
    log_stamped(
        self, "交易连接失败,错误原因:" + text_of(reason) + "-" + text_of(reason_text) + "\n", true);
  }
  native(self).chain_start.store(std::numeric_limits<long long>::max());
  set_login(self, false);
  nb::setattr(self, VTK("Disconnected"), Py_True);
  // Callers waiting for orders that have not gone out give up now: nothing they were told timed
  // out may be sent once the session is back.
  break_order_waits(self);
  wake_query_on_road(self);
}

bool alive(nb::handle self, const char* thread_attr) {
  PyObject* t = PyObject_GetAttrString(self.ptr(), thread_attr);
  if (!t) {
    PyErr_Clear();
    return false;
  }
  nb::object th = nb::steal(t);
  if (th.is_none()) return false;
  return truthy(th.attr(VTK("is_alive"))());
}

void log_json(nb::handle self) {
  nb::object os = py_import("os");
  nb::handle json = frame::imports().json;
  nb::object builtins = py_import("builtins");
  std::string path = text_of(nb::getattr(self, VTK("_logfile"))) + "/PositionTest.json";
  if (!truthy(os.attr(VTK("path")).attr(VTK("isfile"))(path))) {
    nb::object f = builtins.attr(VTK("open"))(path, "w+", nb::arg("encoding") = "utf-8");
    f.attr(VTK("write"))("{}");
    f.attr(VTK("close"))();
  }
  nb::object f = builtins.attr(VTK("open"))(path, "r+", nb::arg("encoding") = "utf-8");
  try {
    nb::object content = f.attr(VTK("read"))();
    nb::object data;
    try {
      data = json.attr(VTK("loads"))(content);
      if (!PyDict_Check(data.ptr())) data = nb::object();
    } catch (nb::python_error&) {
      data = nb::object();
    }
    if (!data.is_valid()) {
      // What is there is not ours to overwrite: keep it beside the new dump.
      nb::object bak =
          builtins.attr(VTK("open"))(path + ".bak", "w", nb::arg("encoding") = "utf-8");
      bak.attr(VTK("write"))(content);
      bak.attr(VTK("close"))();
      data = nb::dict();
    }
    nb::object text;
    {
      DataLock hold(self);
      data[VTK("Position")] = nb::getattr(self, VTK("_Position"));
      data[VTK("MiDdict")] = nb::getattr(self, VTK("_MiDdict"));
      data[VTK("Account")] = nb::getattr(self, VTK("_AccountDict"));
      // Whole text first, so a value that cannot be written leaves the old file as it was.
      text = json.attr(VTK("dumps"))(data, nb::arg("indent") = 4);
    }
    f.attr(VTK("seek"))(0);
    f.attr(VTK("truncate"))();
    f.attr(VTK("write"))(text);
  } catch (...) {
    f.attr(VTK("close"))();
    throw;
  }
  f.attr(VTK("close"))();
}

}  // namespace

void stop_on_failure(nb::handle self, bool live) {
  stop_with_report(self, nb::getattr(self, VTK("_exception_queue")).attr(VTK("get"))(), live);
}

void stop_with_report(nb::handle self, nb::handle report, bool live,
                      void (*last_word)(nb::handle self)) {
  Native& nat = native(self);
  if (nat.shutdown_ran.exchange(true)) return;
  nat.stopping.store(true);
  // The workers' last pushes wait for no full owner's channel: the stop must end them.
  if (live) frame::owner_channels_stopping(self);
  // The query sender's wait for an answer (a login query's retry among them) ends now, not when
  // the API has been released: the word goes on the road whatever is on it.
  if (live) nb::getattr(self, VTK("_RoadOne")).attr(VTK("put"))("Disconnected");
  // Every caller waiting on the session is answered now, and later ones at once.
  stop_order_waits(self);
  box_close(nat.answers);
  box_close(nat.outcomes);
  wake_order_waiters(nat);
  wake_login_waiters(nat);
  log_line(self, "\n" + now_text() + "------------------------------+\n" + text_of(report) + "\n",
           true);
  struct Stop {
    const char* thread;
    const char* channel;
  };
  const Stop stops[] = {{"sendreqqry", "_sendReqQryqueue"},
                        {"sendrsp", "_sendOnRspqueue"},
                        {"sendOnRtnOrder", "_OnRtnOrderqueue"},
                        {"sendOnRtnTrade", "_OnRtnTradequeue"},
                        {"newquote", "_quote_queue"},
                        {"reqoperation", "_Reqqueue"},
                        {"sendreqqry_order", "_sendReqQryqueue_order"},
                        {"orderoperation", "_Orderqueue"},
                        {"savedata", "_save_data_queue"}};
  // Three of these channels are the owner's: the word goes past the owner's put (frame::stop_word),
  // and one that still cannot be put is counted and told, and the stop goes on. Live, that is;
  // the back-test's put that gives back an awaitable has it closed (that worker is not woken; its
  // channel never worked).
  struct Owned {
    const char* channel;
    const char* name;
  };
  const Owned owned[] = {
      {"_quote_queue", "quote_queue"}, {"_Reqqueue", "Reqqueue"}, {"_Orderqueue", "Orderqueue"}};
  const double word_wait = seconds_setting(self, "_shutdown_timeout", 15.0);
  for (const Stop& s : stops) {
    if (!alive(self, s.thread)) continue;
    nb::object chan = nb::getattr(self, s.channel);
    const Owned* own = nullptr;
    for (const Owned& o : owned)
      if (std::strcmp(o.channel, s.channel) == 0) own = &o;
    if (live && own)
      frame::stop_word(self, {chan, own->name}, stop_sentinel(), word_wait, "rtn_queue");
    else
      frame::closed_awaitable(chan.attr(VTK("put"))(stop_sentinel()));
  }
  // A watchdog still waiting for the first connection has nothing left to guard.
  if (live) nb::getattr(self, VTK("_TimeFrequency")).attr(VTK("clear"))();
  if (!live) {
    // The stop's last word goes through the session's own door to the owner.
    if (last_word) last_word(self);
    return;
  }
  nb::object owner = nb::getattr(self, VTK("_VTexception_queue"));
  frame::owner_channels_stopped(self, owner, stop_sentinel(), "rtn_queue");
  try {
    nb::getattr(self, VTK("log_json"))();
  } catch (nb::python_error& e) {
    // The dump must not keep the API from being released.
    log_stamped(self, "PositionTest.json写入失败:" + text_of(e.value()) + "\n", true);
  }
  nb::getattr(self, VTK("Release"))();
  nb::getattr(self, VTK("_Join"))();
  // The released API answers nothing more: without this the query sender would wait out its
  // answer time-out (minutes) before it reached its stop sentinel.
  wake_query_on_road(self);
  py_print()("交易接口释放");
}

namespace {

void exception_thread_td(nb::handle self) { stop_on_failure(self, true); }

// Sessions still running when the host process ends. Their workers are daemon threads; one caught
// in the middle of its work when the interpreter finalizes would take the process down with it.
// So the sessions are shut down the usual way first (which also saves PositionTest.json), and
// their workers are given a moment to reach a wait.
PyObject* g_sessions = nullptr;  // list of weak references, kept for the life of the process

void stop_sessions_at_exit() {
  if (!g_sessions) return;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now();
  auto left = [&] {
    double s = std::chrono::duration<double>(deadline - clock::now()).count();
    return s > 0 ? s : 0.0;
  };
  nb::list refs = nb::borrow<nb::list>(g_sessions);
  std::vector<nb::object> live;
  for (nb::handle ref : refs) {
    nb::object s = ref();
    if (s.is_none() || !nb::hasattr(s, VTK("exception"))) continue;
    // The longest _shutdown_timeout (15 s) of the sessions still running bounds the whole wait.
    auto limit = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(seconds_setting(s, "_shutdown_timeout", 15.0)));
    if (clock::now() + limit > deadline) deadline = clock::now() + limit;
    if (!native(s).shutdown_ran.load())
      nb::getattr(s, VTK("_exception_queue")).attr(VTK("put"))(nb::str("程序退出,交易会话停止"));
    live.push_back(s);
  }
  for (nb::object& s : live) {
    nb::getattr(s, VTK("exception")).attr(VTK("join"))(left());
    for (const char* t :
         {"sendreqqry", "sendrsp", "sendreqqry_order", "sendOnRtnOrder", "sendOnRtnTrade",
          "newquote", "init_queue", "reqoperation", "orderoperation", "savedata"}) {
      PyObject* w = PyObject_GetAttrString(s.ptr(), t);
      if (!w) {
        PyErr_Clear();
        continue;
      }
      nb::object th = nb::steal(w);
      if (!th.is_none()) th.attr(VTK("join"))(std::min(left(), 2.0));
    }
  }
  refs.clear();
}

}  // namespace

void register_for_exit(nb::handle self) {
  if (!g_sessions) {
    g_sessions = nb::list().release().ptr();
    py_import("atexit").attr(VTK("register"))(nb::cpp_function([] { stop_sessions_at_exit(); }));
  }
  nb::borrow<nb::list>(g_sessions).append(py_import("weakref").attr(VTK("ref"))(self));
}

std::vector<nb::object> sessions_alive() {
  std::vector<nb::object> alive;
  if (!g_sessions) return alive;
  for (nb::handle ref : nb::borrow<nb::list>(g_sessions)) {
    nb::object s = ref();
    if (!s.is_none()) alive.push_back(std::move(s));
  }
  return alive;
}

void add_lifecycle(nb::dict ns) {
  def_method(ns, "init_notify", [](nb::handle self) { init_notify(self); });
  def_method(ns, "OnFrontConnected", [](nb::handle self) { on_front_connected(self); });
  def_method(
      ns, "OnFrontDisconnected",
      [](nb::handle self, nb::handle reason) { on_front_disconnected(self, reason); },
      nb::arg("nReason").none());
  def_method(ns, "exception_thread_td", [](nb::handle self) { exception_thread_td(self); });
  def_method(ns, "log_json", [](nb::handle self) { log_json(self); });
}

}  // namespace vantrel::trader::session
