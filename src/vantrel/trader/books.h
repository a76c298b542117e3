// Books and message records shared by the trader subsystems: the session's native state, the
// request builder, the owner door, the acknowledgement to the query sender and the small helpers
// every trader worker needs (log lines under data_lock, the login wait, the stop sentinel).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "py/log.h"

namespace vantrel::trader {
namespace nb = nanobind;

// An interned text, made once per call site; used for attribute names and dict keys.
#define VTK(s)                                                        \
  ([]() -> ::nanobind::handle {                                       \
    static PyObject* interned_ = PyUnicode_InternFromString(s);       \
    return interned_;                                                 \
  }())

// State of a session that has no place among its Python attributes.
struct Native {
  std::mutex counters;                // one step of _nRequestID, _OrderRef or _OrderActionRef
  std::atomic<bool> stopping{false};  // the shutdown has begun: workers waiting for a login end
  std::atomic<bool> released{false};  // CTradeApi.Release has been called
  std::atomic<bool> shutdown_ran{false};
};
Native& native(nb::handle self);

// "exception": ends every worker loop and tells the owner the session stopped.
nb::handle stop_sentinel();
bool is_stop(nb::handle item);

// The trader binding chosen at import, and the module object itself.
nb::handle tdapi();
nb::object vantrel_module();

using log::now_text;

// Re-entrant data_lock of the session, held for the scope.
class DataLock {
 public:
  explicit DataLock(nb::handle self);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  nb::object lock_;
};

// logs_txt(text, _logfile, _print=echo) while holding data_lock.
void log_line(nb::handle self, const std::string& text, bool echo = true);
void log_line(nb::handle self, nb::handle text, bool echo = true);

// Text form of a request record for log lines; secrets under known keys are masked.
std::string record_text(nb::handle record);

// Truth value of a Python object; raises on error.
bool truthy(nb::handle o);
// Mapping look-ups: plain subscription (missing key raises KeyError), presence, optional value.
nb::object item(nb::handle mapping, nb::handle key);
bool has_key(nb::handle mapping, nb::handle key);
nb::object get_or_none(nb::handle mapping, nb::handle key);

// Sleeps one second at a time while _is_login is false; false when the session is stopping.
bool wait_for_login(nb::handle self);

// Builds and queues one CTP request by name (returns None).
nb::object sendreq(nb::handle self, nb::handle reqfuncname, nb::handle kw);

// Raises _OrderRef to at least `max_order_ref` in one counter step (login answer).
void raise_order_ref(nb::handle self, long long max_order_ref);

// The one door to the owner's Notify channels.
void req_back(nb::handle self, nb::handle data, nb::handle rtn);

// Posts a ResponseAck for the query sender.
void post_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo);

// The plain mapping of a binding record's upper-case fields in name order (None for no record).
nb::object field_map(nb::handle record);

}  // namespace vantrel::trader
