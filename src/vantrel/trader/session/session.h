// Internal to the trader session: each unit adds its methods to the TraderApi namespace.
#pragma once
#include "py/methods.h"
#include "trader/books.h"

namespace vantrel::trader {
// A new native state object for a session's _native attribute.
nb::object make_native();
}  // namespace vantrel::trader

namespace vantrel::trader::session {

void add_construction(nb::dict ns);   // __init__, API wrappers, exercise builder
void add_requests(nb::dict ns);       // sendreq
void add_senders(nb::dict ns);        // query sender, order sender
void add_callbacks(nb::dict ns);      // to_dict and the SPI callbacks
void add_lifecycle(nb::dict ns);      // watchdog, connect/disconnect, shutdown, log_json
void add_owner(nb::dict ns);          // ReqBack and the command workers
void add_placeholders(nb::dict ns);   // workers whose real bodies replace them by name

// Shuts the session down when the host process ends before it did.
void register_for_exit(nb::handle self);

// All of the above, in order.
void add_session_methods(nb::dict ns);

}  // namespace vantrel::trader::session

namespace vantrel::trader::session {

// The settable waits (books.h), also under the session's name.
using trader::seconds_setting;

// Attribute shorthands.
inline nb::object attr(nb::handle self, nb::handle name) { return nb::getattr(self, name); }
inline void set(nb::handle self, nb::handle name, nb::handle value) { nb::setattr(self, name, value); }

// builtins.print with the given parts and keywords.
nb::object py_print();
// A module attribute, looked up once.
nb::object py_import(const char* module);

}  // namespace vantrel::trader::session
