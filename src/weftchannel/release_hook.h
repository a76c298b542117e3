// What a thread hands to ThreadChan._get_after: work to run once the channel has let go of the
// GIL, before it waits for the next item. A thread whose answer another thread waits for, spinning
// without the GIL, gives the answer there: that thread then finds the GIL free, and this one goes
// on to its wait without taking the GIL back in between.
#pragma once

namespace weft {

// Passed inside a capsule named kReleaseHookName; `run` is called once, without the GIL, and must
// not touch Python objects.
struct ReleaseHook {
  void (*run)(void* context) noexcept;
  void* context;
};

inline constexpr const char* kReleaseHookName = "tarvesk.weftchannel.ReleaseHook";

}  // namespace weft
