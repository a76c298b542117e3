// Shared by the files of the market-data session only.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "py/gil.h"
#include "py/methods.h"
#include "py/names.h"
#include "trader/books.h"

namespace vantrel::md {
namespace nb = nanobind;

// What the market-data session shares with the trader's workers.
using trader::is_stop;
using trader::post_ack;
using trader::text_of;
using trader::vantrel_module;

// Float NaN and int 0, made once: the tick path builds no object of its own.
PyObject* nan_value();
PyObject* zero_value();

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

// The ids of a subscription as a new list (one text, or a list or tuple of texts); nullopt for
// anything else.
std::optional<nb::list> id_list(nb::handle ids);
// Sends a subscription request on the pump: ids as UTF-8 bytes and their count.
nb::object call_with_ids(nb::handle method, nb::handle ids);

// Runs `f` on each item of a channel, in arrival order, until the StopSentinel; the channel's
// own iteration waits for the next item without the GIL. A backlog (a trader's subscription with
// each order on a new instrument) holds no other thread: the GIL is handed over between items.
template <class F>
void serve(nb::handle chan, F&& f) {
  nb::object it = nb::steal(PyObject_GetIter(chan.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  py::Turns turns;
  while (true) {
    turns.let_others_run();
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      return;
    }
    if (is_stop(item)) return;
    f(item);
  }
}

// A new login request with the session's broker id, user id and password.
nb::object login_field(nb::handle self);

nb::object record_dict(nb::handle rec);  // the record's fields as a dict; None stays None
// post_ack onto the session's acknowledgement channel, which keeps only the latest answers.
void put_ack(nb::handle self, nb::handle nRequestID, nb::handle bIsLast, nb::handle pRspInfo);

// logs_txt into the session's log folder, echoed unless `echo` is false.
void log(nb::handle self, const std::string& text, bool echo = true);
void echo(const std::string& text);
std::string code_text(nb::handle code);  // the module table `error`, "未知错误" for other codes

// Asks the rate gate until it lets a request of `kind` through.
void wait_gate(nb::handle gate, nb::handle kind);
// One atomic step under the GIL: raise _nRequestID and return the new number.
nb::int_ next_request_id(nb::handle self);
// Holds the calling worker while the session is logged out, polled once a second.
// Waits until the session is logged in; false once it has been released (nothing to send then).
bool wait_login(nb::handle self);
void sleep_released(double seconds);
// Tells the owner, on its answer channel, of a failure it would otherwise never see.
void report_owner(nb::handle self, const std::string& text);

nb::object mdapi();  // the market-data binding chosen at import
nb::object weftchannel();

template <class F>
void queue_batches(nb::handle self, nb::handle method, const char* label, nb::list ids,
                   nb::handle reqid, F&& after_batch) {
  nb::object queue = self.attr(VTK("_sendReqQryqueue"));
  Py_ssize_t n = (Py_ssize_t)nb::len(ids);
  for (Py_ssize_t start = 0; start < n; start += batch_size) {
    Py_ssize_t stop = start + batch_size < n ? start + batch_size : n;
    nb::list batch = nb::steal<nb::list>(PyList_GetSlice(ids.ptr(), start, stop));
    nb::dict params;
    params[VTK("InstrumentIDList")] = batch;
    if (reqid.is_valid()) params[VTK("ReqID")] = reqid;
    queue.attr(VTK("put"))(nb::make_tuple(method, nb::str(label), params));
    after_batch(batch);
  }
}

}  // namespace vantrel::md
