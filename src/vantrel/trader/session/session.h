// Internal to the trader session: each unit adds its methods to the TraderApi namespace.
#pragma once
#include <vector>

#include "py/methods.h"
#include "trader/books.h"

namespace vantrel::trader {
// A new native state object for a session's _native attribute.
nb::object make_native();
// The query sender's side: whether `kw` is one of the session's own refreshes, still waiting
// (merged with any asked meanwhile) until refresh_taken as it is sent.
bool is_refresh(nb::handle self, nb::handle kw);
}  // namespace vantrel::trader

namespace vantrel::trader::session {

void add_construction(nb::dict ns);  // __init__, API wrappers, exercise builder
void add_requests(nb::dict ns);      // sendreq
void add_senders(nb::dict ns);       // query sender, order sender
void add_callbacks(nb::dict ns);     // to_dict and the SPI callbacks
void add_lifecycle(nb::dict ns);     // watchdog, connect/disconnect, shutdown, log_json
void add_owner(nb::dict ns);         // ReqBack and the command workers
void add_placeholders(nb::dict ns);  // workers whose real bodies replace them by name

// ---- pieces the back-test session runs with its own differences ----

// A worker thread on a method of the session; no exception channel when `exception_queue` is
// not valid, no name prefix when `name_prefix` is null.
nb::object worker(nb::handle self, const char* method, nb::handle exception_queue,
                  const char* name_prefix);

// The base, log and flow folders: `flowfile` (else the module's folder, else the working
// folder), then "/logs/" + log_ids + "/" + s and "/flows/" + flow_ids + "/FlowTrader/" + s;
// prints the log path and creates both.
void make_folders(nb::handle self, nb::handle flowfile, const std::string& log_ids,
                  const std::string& flow_ids, nb::handle s);

// How the query sender numbers, gates and waits.
struct Pump {
  bool own_ids = false;  // the sender numbers each request itself (and files it in _ReqID)
  bool gated = true;     // requests pass the rate gate _TimeFrequency
  bool orders_outlive_disconnect = false;  // an order waits 10 s more after "Disconnected"
};
void whilereq(nb::handle self, const Pump& how);

// How a command's arguments are taken from it.
enum Shape { kKeys, kWhole, kPosition, kSpread, kNoArgs };
struct Command {
  const char* name;
  const char* method;
  Shape shape;
  std::vector<const char*> keys;
  bool block;
};
// A command desk: its fixed table, its door to the owner, and whether a "Subscribe" takes its ids
// back out of _UnsubQuote.
struct CommandDesk {
  const std::vector<Command>* table;
  void (*door)(nb::handle self, nb::handle data, nb::handle rtn);
  bool subscribe_readmits;
  // Whatever a command's method raises is answered and the worker goes on (the live session);
  // otherwise only a missing key is answered and anything else ends the session.
  bool answers_every_error = false;
  // The door a subscription goes through to the owner's Subscribequeue (the live session's line,
  // or the back-test's door that knows the stop).
  void (*subscriptions)(nb::handle self, nb::handle msg) = nullptr;
};
// Runs the commands of `queue` one at a time until the stop sentinel.
void command_loop(nb::handle self, nb::handle queue, const CommandDesk& desk, nb::handle rtn);

// to_dict with the names that go to the order-return channel.
void post_callback(nb::handle self, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID,
                   nb::handle bIsLast, nb::handle reqfunc, nb::handle kw,
                   const std::vector<const char*>& order_side);

// The exception thread: waits for the first failure report and stops the session. `live`
// sessions also dump PositionTest.json and release their API object.
void stop_on_failure(nb::handle self, bool live);
// The same, with the report already taken from the channel. A session that is not `live` says
// its last word (the stop sentinel on VTexception_queue) through `last_word`.
void stop_with_report(nb::handle self, nb::handle report, bool live,
                      void (*last_word)(nb::handle self) = nullptr);

// Shuts the session down when the host process ends before it did.
void register_for_exit(nb::handle self);
// The trading sessions made in this process and still alive (live and back-test alike).
std::vector<nb::object> sessions_alive();

// All of the above, in order.
void add_session_methods(nb::dict ns);

}  // namespace vantrel::trader::session

namespace vantrel::trader::session {

// The settable waits (books.h), also under the session's name.
using trader::seconds_setting;

// Attribute shorthands.
inline nb::object attr(nb::handle self, nb::handle name) { return nb::getattr(self, name); }
inline void set(nb::handle self, nb::handle name, nb::handle value) {
  nb::setattr(self, name, value);
}

// builtins.print with the given parts and keywords.
nb::object py_print();
// A module attribute, looked up once.
nb::object py_import(const char* module);

}  // namespace vantrel::trader::session
