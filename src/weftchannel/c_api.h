// What the channel module offers other extension modules of the package in C: the waits a
// back-test replay makes on every row, without a Python call (argument parsing and keyword
// handling cost more than the wait itself when the reader is already back). Handed over in a
// capsule, `tarvesk.weftchannel._chan._c_api`; no C++ exception crosses it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace weft {

struct ChanApi {
  // The channel behind `ch` when it is a ThreadChan, else null; needs the GIL. The pointer is
  // valid while the caller holds a reference to `ch`.
  void* (*thread_chan)(PyObject* ch);
  // As wait_all_idle(*chans, timeout=...) (a negative timeout: none), with the GIL held on entry
  // and on return: 1 when every channel is idle, 0 on time-out, -1 with a Python error set.
  int (*wait_all_idle)(void* const* chans, std::size_t n, double timeout);
};

inline constexpr const char* kChanApiName = "tarvesk.weftchannel._chan._c_api";

}  // namespace weft
