// data_lock as order entry's checks hold it: taken the way the standard re-entrant lock's own
// acquire() takes it, without the call and its argument parsing around it, when the lock is of
// that type and its layout was confirmed (see check_lock.cpp); through DataLock otherwise.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>

#include "trader/books.h"

namespace vantrel::trader::fees {
namespace nb = nanobind;

class CheckLock {
 public:
  explicit CheckLock(nb::handle self);
  ~CheckLock();
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;

 private:
  nb::object lock_;             // the lock taken directly, when it was
  std::optional<DataLock> via_;  // otherwise
};

}  // namespace vantrel::trader::fees
