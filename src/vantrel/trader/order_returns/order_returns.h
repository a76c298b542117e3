// Order-return processing: the worker that applies order returns, refusals, error returns and
// combination-action returns to the order, lot and leg-record books and pushes them to the owner.
#pragma once
#include <string>

#include "py/methods.h"
#include "trader/books.h"

namespace vantrel::trader::order_returns {

// _checkOnRtnOrder into the TraderApi namespace.
void add_order_return_methods(nb::dict ns);

// ---- internal to the worker's units ----

// An own insert's return may come before its sender, back from the send call, files the order's
// local record: the worker then files that record itself, as the sender makes it, so the order's
// record and pushes are the same whichever thread came first. The record of insert request `kw`
// (None or the request table's entry) when it is the insert of `order_id`, else None.
nb::object unfiled_local_record(nb::handle kw, nb::handle order_id);

// One CallbackMessage as the worker unpacks it.
struct Message {
  nb::object msg, rsp, rspinfo, id, last, reqfunc, kw;
  // Received before the latest connect: older than anything that connect's login brings.
  bool before_connect = false;
};

void on_rtn_order(nb::handle self, const Message& m);
// A push of one entry to the owner: {kind: {id: value}, "return": True}.
void push_one(nb::handle self, nb::handle kind, nb::handle id, nb::handle value);
void on_rtn_comb_action(nb::handle self, const Message& m);
// In the hold in which an accepted combination action moved the lots and leg records `action`
// names (its word's door let it): a combine's new combination margined once, on its dearer leg, as
// the front margins it, and the account marked due, so no reader of these books (an open's funds
// check) takes the account from before them.
void action_booked(nb::handle self, const WordWrites& action, bool combined);
// Then the account worked out again from the books, and the front's account asked. Call it
// without data_lock, after the action's acknowledgement: the frozen amounts may ask the broker.
void account_after_action(nb::handle self, const WordWrites& action);

// mapping[k], raising KeyError when it is missing; keys are interned names (VTK).
inline nb::object field(nb::handle mapping, nb::handle k) { return item(mapping, k); }
inline void set_field(nb::handle mapping, nb::handle k, nb::handle v) {
  if (PyObject_SetItem(mapping.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}
// A record that is None or empty brings nothing.
inline bool has_record(nb::handle rsp) { return !rsp.is_none() && truthy(rsp); }
// The instrument's OrderRiskStats in its text form, for the statistics lines.
inline std::string order_risk_text(nb::handle self, nb::handle instrument_id) {
  return record_text(nb::getattr(self, VTK("get_order_risk"))(instrument_id));
}

}  // namespace vantrel::trader::order_returns
