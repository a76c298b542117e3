// The session's own account and position refreshes after orders settle and fills are booked, and
// the release of request records no look-up needs any more.
// Each asks the broker for what the books hold at that moment; while one for the same account or
// instrument still waits to be sent, that one is asked after this moment too and its answer serves
// both, so a burst of settled orders adds one query per kind, not one per order. Nobody waits for
// them: the query sender sends them only with what orders, cancels and the owner's queries leave
// of the front's budget.
#include <chrono>

#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

nb::object queue_refresh(nb::handle self, const char* reqfuncname, nb::handle instrument_id,
                         double pause) {
  Native& nat = native(self);
  std::string key = reqfuncname;
  if (instrument_id.is_valid()) key += '\x1f' + text_of(instrument_id);
  // One asked with a pause serves its own connection only: an earlier connection's answer is not
  // this login's word.
  if (pause > 0) key += '\x1e' + std::to_string(nat.chain_start.load());
  if (nat.merged_waiting.count(key)) return {};
  nb::dict kw;
  if (instrument_id.is_valid()) kw[VTK("InstrumentID")] = instrument_id;
  kw[VTK("no_back")] = true;
  kw[VTK("no_log")] = true;
  // Noted before the put: the query sender may take the record before sendreq returns.
  nat.merged_waiting.insert(key);
  nat.merged_of[kw.ptr()] = key;
  if (pause > 0) nat.refresh_due[kw.ptr()] = steady_seconds() + pause;
  try {
    sendreq(self, nb::str(reqfuncname), kw);
  } catch (...) {
    nat.merged_waiting.erase(key);
    nat.merged_of.erase(kw.ptr());
    nat.refresh_due.erase(kw.ptr());
    throw;
  }
  // A request the builder did not queue leaves nothing waiting.
  nb::object id = get_or_none(kw, VTK("nRequestID"));
  if (id.is_none()) {
    nat.refresh_due.erase(kw.ptr());
    if (nat.merged_of.erase(kw.ptr())) nat.merged_waiting.erase(key);
  }
  return kw;
}

double refresh_wait(nb::handle self, nb::handle kw) {
  Native& nat = native(self);
  if (nat.refresh_due.empty()) return 0;
  auto it = nat.refresh_due.find(kw.ptr());
  if (it == nat.refresh_due.end()) return 0;
  const double left = it->second - steady_seconds();
  if (left > 0) return left;
  nat.refresh_due.erase(it);
  return 0;
}

bool is_refresh(nb::handle self, nb::handle kw) {
  const Native& nat = native(self);
  return !nat.merged_of.empty() && nat.merged_of.count(kw.ptr());
}

bool refresh_taken(nb::handle self, nb::handle kw) {
  Native& nat = native(self);
  if (nat.merged_of.empty()) return false;
  auto it = nat.merged_of.find(kw.ptr());
  if (it == nat.merged_of.end()) return false;
  nat.merged_waiting.erase(it->second);
  nat.merged_of.erase(it);
  return true;
}

void release_refresh(nb::handle self, nb::handle id) {
  // Its answer is booked and nobody waits for it: no look-up reads the record any more (answers
  // that still come for it are read without it, as for any request not filed).
  if (PyDict_DelItem(nb::getattr(self, VTK("_ReqID")).ptr(), id.ptr()) < 0) PyErr_Clear();
}

void note_order_request(nb::handle self, nb::handle order_id, long long id) {
  if (!PyUnicode_Check(order_id.ptr())) return;
  native(self).order_requests[text_of(order_id)].push_back(id);
}

void order_requests_ended(nb::handle self, nb::handle order_id) {
  Native& nat = native(self);
  auto it = nat.order_requests.find(text_of(order_id));
  if (it == nat.order_requests.end()) return;
  nat.finished_requests.push_back(std::move(it->second));
  nat.order_requests.erase(it);
  double keep = seconds_setting(self, "_kept_finished_orders", 1000.0);
  if (!(keep >= 0)) keep = 0;
  if (nat.finished_requests.size() <= static_cast<size_t>(keep)) return;
  nb::object table = nb::getattr(self, VTK("_ReqID"));
  while (nat.finished_requests.size() > static_cast<size_t>(keep)) {
    for (long long id : nat.finished_requests.front())
      if (PyDict_DelItem(table.ptr(), nb::int_(id).ptr()) < 0) PyErr_Clear();
    nat.finished_requests.pop_front();
  }
}

}  // namespace vantrel::trader
