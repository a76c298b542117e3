// Giving the C heap's free pages back to the system.
//
// glibc keeps a heap per thread that allocates, and what a thread frees stays with that heap for
// its own later use: a burst that one worker copies and another thread frees (a login's copy of
// the whole order book for the owner, an answer flood) stays resident in a heap that may not
// allocate that much again for hours. malloc_trim gives every heap's whole free pages back (the
// data in use does not move); elsewhere nothing is done.
//
// malloc_trim leaves out the free space at the top of each thread's heap, which glibc gives back
// only as a free reaches it, and only beyond its trim threshold. That threshold grows with the
// largest block the process freed (up to 64 MB), so a day's session soon kept megabytes of free
// top in each worker's heap, more or less from run to run. `keep_heap_tops_trimmed` fixes it at
// glibc's own default (128 KiB), which also ends the growth of the size above which blocks are
// mapped on their own: process-wide, once, by a session that runs all day, unless the process
// was started with a trim threshold of its own (MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES).
#pragma once
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel::frame {

inline void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

inline constexpr int kHeapTrimThreshold = 128 * 1024;

inline void keep_heap_tops_trimmed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") ||
        (tunables && std::strstr(tunables, "glibc.malloc.trim_threshold")))
      return;  // the operator's own setting stands
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  });
#endif
}

// Gives the free pages back at most once per `every` seconds, at the calls that find the time
// come (a worker's loop calls it when it has done a round of work).
template <class Clock = std::chrono::steady_clock>
class HeapReturn {
 public:
  explicit HeapReturn(double every)
      : every_(std::chrono::duration_cast<typename Clock::duration>(
            std::chrono::duration<double>(every))),
        due_(Clock::now() + every_) {}

  // True when the pages were given back now.
  template <class Give>
  bool maybe(Give give) {
    const typename Clock::time_point now = Clock::now();
    if (every_.count() <= 0 || now < due_) return false;
    give();
    due_ = Clock::now() + every_;
    return true;
  }

 private:
  typename Clock::duration every_;
  typename Clock::time_point due_;
};

}  // namespace vantrel::frame
