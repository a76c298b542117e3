// What the channel module offers the package's other C++ modules: put and get on a ThreadChan
// called directly, without a Python method call. A writer that puts several items on every tick
// spends as much on the calls' dispatch as on the channel itself.
#pragma once

#include <Python.h>

namespace weft {

// Held by the capsule kChanApiName (the module attribute `_c_api`), for the life of the process.
struct ChanApi {
  // chan.put(item), when `chan` is a ThreadChan itself (not a subclass, which may put otherwise):
  // 1 once put, 0 when `chan` is something else (the caller calls its put), -1 with the error set.
  int (*put)(PyObject* chan, PyObject* item) noexcept;
  // chan.get(): a new reference, or null with the error set; `*handled` false (and null) when
  // `chan` is not a ThreadChan itself.
  PyObject* (*get)(PyObject* chan, bool* handled) noexcept;
};

inline constexpr const char* kChanApiName = "tarvesk.weftchannel._chan._c_api";

}  // namespace weft
