// What the channel module offers the package's other C++ modules: put and get on a ThreadChan
// called directly, without a Python method call, and the idle waits a back-test replay makes on
// every row. A writer that puts several items on every tick spends as much on the calls' dispatch
// as on the channel itself, and the argument parsing and keyword handling of a wait cost more than
// the wait when the reader is already back.
#pragma once

#include <Python.h>

#include <cstddef>

namespace weft {

// Held by the capsule kChanApiName (the module attribute `_c_api`), for the life of the process.
struct ChanApi {
  // chan.put(item), when `chan` is a ThreadChan itself (not a subclass, which may put otherwise):
  // 1 once put, 0 when `chan` is something else (the caller calls its put), -1 with the error set.
  int (*put)(PyObject* chan, PyObject* item) noexcept;
  // chan.get(): a new reference, or null with the error set; `*handled` false (and null) when
  // `chan` is not a ThreadChan itself.
  PyObject* (*get)(PyObject* chan, bool* handled) noexcept;
  // The channel behind `ch` when it is a ThreadChan, else null; needs the GIL. The pointer is
  // valid while the caller holds a reference to `ch`.
  void* (*thread_chan)(PyObject* ch) noexcept;
  // As wait_all_idle(*chans, timeout=...) (a negative timeout: none), with the GIL held on entry
  // and on return: 1 when every channel is idle, 0 on time-out, -1 with a Python error set.
  int (*wait_all_idle)(void* const* chans, std::size_t n, double timeout) noexcept;
  // Hands `run(context)` to a reader waiting in get or iteration on the ThreadChan `chan` (from
  // thread_chan), run on the reader's thread with the GIL once it has come back for more, before
  // it takes its next item; offered again after each run that returns true. Called with the GIL,
  // let go of meanwhile. 1 once a run returned false, 0 when no reader came back waiting soon or
  // none took it (the caller then goes on itself). `run` must not throw; `seconds_left` is the
  // reader's time left before its get times out (negative: none), and a run that leaves a Python
  // error set has the reader's get raise it.
  int (*offer)(void* chan, bool (*run)(void* context, double seconds_left) noexcept,
               void* context) noexcept;
  // chan._idle(), when `chan` is a ThreadChan itself: 1 idle, 0 not; 2 when `chan` is something
  // else (the caller calls its _idle), -1 with the error set. Needs the GIL.
  int (*idle)(PyObject* chan) noexcept;
  // chan._nudge(), when `chan` is a ThreadChan itself: 1 once nudged, 0 when `chan` is something
  // else (the caller calls its _nudge), -1 with the error set. Needs the GIL.
  int (*nudge)(PyObject* chan) noexcept;
  // chan.put(first) then chan.put(second), as put: the two go in together when there is room, so
  // a reader woken by the first finds the second there instead of contending for the channel.
  int (*put_two)(PyObject* chan, PyObject* first, PyObject* second) noexcept;
  // chan.enable_reqtime(record), when `chan` is a ThreadChan itself: 1 the request may go, 0 not
  // yet (after the method's short pause), 2 when `chan` is something else (the caller calls its
  // method), -1 with the error set. Needs the GIL, which the pause lets go of.
  int (*enable_reqtime)(PyObject* chan, PyObject* record) noexcept;
  // chan.add_reqtime(record), as put: 1 once counted, 0 when `chan` is something else.
  int (*add_reqtime)(PyObject* chan, PyObject* record) noexcept;
  // chan.put(item) when there is room now, never waiting: 1 once put (or handed to the channel's
  // _divert hook), 2 when the channel is full (nothing put), 0 when `chan` is something else,
  // -1 with the error set. A writer that must not be held by its reader tries this first.
  int (*try_put)(PyObject* chan, PyObject* item) noexcept;
  // As try_put for both items at once: 1 once both are put, 2 when there is no room for both
  // (nothing put; a channel whose puts are diverted answers 2 as well).
  int (*try_put_two)(PyObject* chan, PyObject* first, PyObject* second) noexcept;
};

inline constexpr const char* kChanApiName = "tarvesk.weftchannel._chan._c_api";

}  // namespace weft
