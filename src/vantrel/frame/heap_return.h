// Giving the C heap's free pages back to the system.
//
// glibc keeps a heap per thread that allocates, and what a thread frees stays with that heap for
// its own later use: a burst that one worker copies and another thread frees (a login's copy of
// the whole order book for the owner, an answer flood) stays resident in a heap that may not
// allocate that much again for hours. malloc_trim gives every heap's whole free pages back (the
// data in use does not move); elsewhere nothing is done.
#pragma once
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel::frame {

inline void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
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
