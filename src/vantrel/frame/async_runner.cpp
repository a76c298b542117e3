// AsyncTaskRunner: an asyncio event loop on a background worker thread, with a thread pool for
// blocking calls.
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <mutex>
#include <thread>

#include "frame/frame.h"
#include "frame/parts.h"
#include "py/log.h"
#include "py/methods.h"
#include "py/names.h"

namespace vantrel::frame {
namespace {

constexpr const char* kNotStarted = "事件循环未启动，请先调用 start_loop()";

// C++-side state of one runner. `accepting` guards the hand-over of coroutines against the
// loop's shutdown: once the loop thread has cleared it, every coroutine handed over before is
// already queued on the loop and gets cancelled, and later ones are refused, so no caller is left
// waiting on a future that nothing will complete.
struct RunnerState {
  std::mutex m;
  bool accepting = false;
  bool has_loop_thread = false;
  std::thread::id loop_thread;
};

RunnerState& state_of(nb::handle self) {
  return *static_cast<RunnerState*>(nb::cast<nb::capsule>(self.attr(VTK("_state"))).data());
}

// Locks the state without holding the GIL while waiting (the holder may need the GIL).
std::unique_lock<std::mutex> lock_state(RunnerState& st) {
  std::unique_lock<std::mutex> lock(st.m, std::defer_lock);
  nb::gil_scoped_release release;
  lock.lock();
  return lock;
}

bool truthy(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

void new_loop_and_pool(nb::handle self) {
  Imports& im = imports();
  nb::object loop = im.asyncio.attr(VTK("new_event_loop"))();
  self.attr(VTK("_loop")) = loop;
  nb::object pool = im.ThreadPoolExecutor();
  self.attr(VTK("_executor")) = pool;
  loop.attr(VTK("set_default_executor"))(pool);
}

void init(nb::handle self, nb::handle logfile, nb::handle print, nb::handle sf) {
  Imports& im = imports();
  nb::object loop = im.asyncio.attr(VTK("new_event_loop"))();
  self.attr(VTK("_loop")) = loop;
  self.attr(VTK("_loop_running")) = false;
  self.attr(VTK("_loop_thread")) = nb::none();
  self.attr(VTK("_logfile")) = logfile;
  self.attr(VTK("_print")) = print;
  self.attr(VTK("sf")) = sf;
  nb::object pool = im.ThreadPoolExecutor();
  self.attr(VTK("_executor")) = pool;
  loop.attr(VTK("set_default_executor"))(pool);
  self.attr(VTK("_state")) =
      nb::capsule(new RunnerState(), [](void* p) noexcept { delete static_cast<RunnerState*>(p); });
}

// Cancels what is still on a stopped loop: first runs the hand-overs queued before the stop, so
// that each becomes a task, then cancels every task and lets the cancellations reach the futures.
void cancel_pending(nb::handle loop) {
  loop.attr(VTK("call_soon"))(loop.attr(VTK("stop")));
  loop.attr(VTK("run_forever"))();
  nb::object tasks = imports().asyncio.attr(VTK("all_tasks"))(loop);
  if (nb::len(tasks) == 0) return;
  nb::list pending(tasks);
  for (nb::handle t : pending) t.attr(VTK("cancel"))();
  nb::object gathered = imports().asyncio.attr(VTK("gather"))(*nb::tuple(pending),
                                                              nb::arg("return_exceptions") = true);
  loop.attr(VTK("run_until_complete"))(gathered);
}

void loop_body(nb::handle self) {
  RunnerState& st = state_of(self);
  nb::object loop = self.attr(VTK("_loop"));
  nb::object pool = self.attr(VTK("_executor"));
  {
    auto lock = lock_state(st);
    st.loop_thread = std::this_thread::get_id();
    st.has_loop_thread = true;
  }
  std::optional<nb::python_error> failure;
  try {
    imports().asyncio.attr(VTK("set_event_loop"))(loop);
    loop.attr(VTK("run_forever"))();
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  {
    auto lock = lock_state(st);
    st.accepting = false;
  }
  try {
    cancel_pending(loop);
  } catch (nb::python_error& e) {
    // The loop is closed below whatever happened; the pending futures are then lost anyway.
    if (!failure) failure.emplace(std::move(e));
  }
  try {
    loop.attr(VTK("close"))();
    pool.attr(VTK("shutdown"))();
  } catch (nb::python_error& e) {
    if (!failure) failure.emplace(std::move(e));
  }
  self.attr(VTK("_loop_running")) = false;
  if (failure) throw std::move(*failure);
}

void start_loop(nb::handle self) {
  if (truthy(self.attr(VTK("_loop_running")))) return;
  // A stopped runner has a closed loop and a shut pool; a restart gets new ones.
  if (truthy(self.attr(VTK("_loop")).attr(VTK("is_closed"))())) new_loop_and_pool(self);
  RunnerState& st = state_of(self);
  {
    auto lock = lock_state(st);
    st.accepting = true;
    st.has_loop_thread = false;
  }
  // The thread keeps its target, and the runner keeps the thread: a weak reference back to the
  // runner keeps that from becoming a cycle the collector cannot see through the native thread.
  nb::weakref owner(self);
  nb::object body = nb::cpp_function(
      [owner]() {
        nb::object runner = owner();
        if (!runner.is_none()) loop_body(runner);
      },
      nb::name("loop_body"));
  nb::object thread = imports().weftchannel.attr(VTK("WorkThread"))(
      nb::arg("target") = body, nb::arg("args") = nb::tuple(), nb::arg("kwargs") = nb::dict(),
      nb::arg("daemon") = true);
  self.attr(VTK("_loop_thread")) = thread;
  // Marked running before the thread starts, so a body that ends at once cannot be overwritten.
  self.attr(VTK("_loop_running")) = true;
  try {
    thread.attr(VTK("start"))();
  } catch (nb::python_error&) {
    self.attr(VTK("_loop_running")) = false;
    auto lock = lock_state(st);
    st.accepting = false;
    throw;
  }
  nb::gil_scoped_release release;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void stop_loop(nb::handle self) {
  if (!truthy(self.attr(VTK("_loop_running")))) return;
  RunnerState& st = state_of(self);
  bool on_loop_thread;
  {
    auto lock = lock_state(st);
    on_loop_thread = st.has_loop_thread && st.loop_thread == std::this_thread::get_id();
  }
  nb::object loop = self.attr(VTK("_loop"));
  if (on_loop_thread) {
    // Called from a coroutine of this loop: the loop stops after this iteration; waiting here for
    // the loop thread to end would never return.
    loop.attr(VTK("stop"))();
    return;
  }
  try {
    loop.attr(VTK("call_soon_threadsafe"))(loop.attr(VTK("stop")));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // the loop closed meanwhile: it is stopping already
  }
  self.attr(VTK("_loop_thread")).attr(VTK("join"))();
}

nb::object submit_async_task(nb::handle self, nb::handle coro) {
  RunnerState& st = state_of(self);
  auto lock = lock_state(st);
  if (!st.accepting || !truthy(self.attr(VTK("_loop_running")))) {
    PyErr_SetString(PyExc_RuntimeError, kNotStarted);
    throw nb::python_error();
  }
  return imports().asyncio.attr(VTK("run_coroutine_threadsafe"))(coro, self.attr(VTK("_loop")));
}

void on_task_complete(nb::handle self, nb::handle future) {
  nb::object exc = future.attr(VTK("exception"))();
  if (exc.is_none()) return;
  nb::object lines = imports().traceback.attr(VTK("format_exception"))(
      nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
      exc.attr(VTK("__traceback__")));
  nb::object joined = nb::str("").attr("join")(lines);
  std::string text = log::stamped(nb::cast<std::string>(joined));
  text += "\n";
  log::logs_txt(nb::str(text.data(), text.size()), self.attr(VTK("_logfile")),
                truthy(self.attr(VTK("_print"))), self.attr(VTK("sf")));
}

// A coroutine function cannot be written in C++; this one line awaits the pool call on the loop.
constexpr const char* kAsyncWrapperSource =
    "async def async_wrapper(self, func, *args, **kws):\n"
    "    return await self._loop.run_in_executor(self._executor, partial(func, *args, **kws))\n";

nb::object make_async_wrapper() {
  nb::dict globals;
  globals["__builtins__"] = nb::module_::import_("builtins");
  globals["__name__"] = "tarvesk.libs.vantrel";
  globals["partial"] = imports().partial;
  nb::module_::import_("builtins").attr("exec")(nb::str(kAsyncWrapperSource), globals);
  nb::object f = globals["async_wrapper"];
  f.attr("__qualname__") = "AsyncTaskRunner.async_wrapper";
  return f;
}

}  // namespace

nb::object make_async_task_runner_class() {
  nb::dict ns;
  ns[VTK("__module__")] = "tarvesk.libs.vantrel";
  ns[VTK("__qualname__")] = "AsyncTaskRunner";
  def_method(ns, "__init__", &init, nb::arg("logfile").none(), nb::arg("_print").none() = true,
             nb::arg("sf").none() = "");
  def_method(ns, "start_loop", &start_loop);
  def_method(ns, "stop_loop", &stop_loop);
  def_method(ns, "submit_async_task", &submit_async_task, nb::arg("coro").none());
  def_method(ns, "on_task_complete", &on_task_complete, nb::arg("future").none());
  ns["async_wrapper"] = make_async_wrapper();
  nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
  return type_type("AsyncTaskRunner",
                   nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
}

}  // namespace vantrel::frame
