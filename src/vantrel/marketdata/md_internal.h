// Shared by the files of the market-data session only.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace vantrel::md {
namespace nb = nanobind;

// Interned keys and attribute names. Built once under the GIL and kept for the life of the
// process, so the tick path never builds a string.
struct Keys {
  PyObject *InstrumentID, *Volume;
  PyObject *AskVolume[5], *AskPrice[5], *BidVolume[5], *BidPrice[5];
  PyObject *cleared[7];  // prices (and Turnover) that mean nothing without volume
  PyObject *_Quote, *_UnsubQuote, *_quote_queue, *_subsymbols, *put;
  PyObject *nan;   // one shared float NaN
  PyObject *zero;  // int 0
};
const Keys& keys();

// One queued subscription request holds at most this many ids.
constexpr Py_ssize_t batch_size = 200;

// Session pieces each file registers into the class namespace.
void add_session_methods(nb::dict ns);    // construction, wrappers, watchdog
void add_login_methods(nb::dict ns);      // connection and login callbacks
void add_tick_methods(nb::dict ns);       // tick intake
void add_subscribe_methods(nb::dict ns);  // subscription worker, public methods, answers
void add_pump_methods(nb::dict ns);       // request pump, ReqBack, unstarted routines

// The state of an id as the subscription bookkeeping sees it.
bool in_set(nb::handle set, nb::handle id);
bool sets_discard(nb::handle set, nb::handle id);

// Queues (method, label, {"InstrumentIDList": batch[, "ReqID"]}) for every batch of `ids`.
// `after_batch` runs for each batch once it is queued.
template <class F>
void queue_batches(nb::handle self, nb::handle method, const char* label, nb::list ids,
                   nb::handle reqid, F&& after_batch);

// Sends a subscription request on the pump: ids as UTF-8 bytes and their count.
nb::object call_with_ids(nb::handle method, nb::handle ids);

nb::object record_dict(nb::handle rec);  // None stays None
nb::object response_ack(nb::handle n, nb::handle last, nb::handle info);
void put_ack(nb::handle self, nb::handle ack);

std::string now_text();  // date, blank, time with microseconds unless they are zero
std::string now_secs();  // "%Y-%m-%d %H:%M:%S"
void log(nb::handle self, const std::string& text, bool echo = true);
void echo(const std::string& text);
std::string code_text(nb::handle code);
std::string str_of(nb::handle o);

// Asks the rate gate until it lets a request of `kind` through; the GIL is free in between.
void wait_gate(nb::handle gate, nb::handle kind);
// One atomic step under the GIL: raise _nRequestID and return the new number.
nb::int_ next_request_id(nb::handle self);
// Holds the calling worker while the session is logged out, polled once a second.
void wait_login(nb::handle self);
void sleep_released(double seconds);
// Tells the owner, on its answer channel, of a failure it would otherwise never see.
void report_owner(nb::handle self, const std::string& text);

nb::module_ system_module();  // tarvesk.libs.vantrel (binding choice, tables, log, fronts)

template <class F>
void queue_batches(nb::handle self, nb::handle method, const char* label, nb::list ids,
                   nb::handle reqid, F&& after_batch) {
  nb::object queue = self.attr("_sendReqQryqueue");
  Py_ssize_t n = (Py_ssize_t)nb::len(ids);
  for (Py_ssize_t start = 0; start < n; start += batch_size) {
    Py_ssize_t stop = start + batch_size < n ? start + batch_size : n;
    nb::list batch = nb::steal<nb::list>(PyList_GetSlice(ids.ptr(), start, stop));
    nb::dict params;
    params["InstrumentIDList"] = batch;
    if (reqid.is_valid()) params["ReqID"] = reqid;
    queue.attr("put")(nb::make_tuple(method, nb::str(label), params));
    after_batch(batch);
  }
}

}  // namespace vantrel::md
