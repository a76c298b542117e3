// Combination actions (combine two held legs, split a combination) and the combination-leg query.
// Both wait for the outcome of their own request by its id, so two callers never swap outcomes.
#include "trader/combinations/internal.h"

namespace vantrel::trader::combinations {

namespace {

// Yields True only when the outcome is the True object itself; a failed wait, a None outcome and
// any other value all come back to the caller as None. An error raised while sending is outside
// the try and reaches the caller.
nb::object insert_comb_action(nb::handle self, nb::handle i) {
  put(i, VTK("wait_return"), Py_True);
  send_claimed(self, VTK("ReqCombActionInsert"), i);
  nb::object outcome;
  try {
    // The id is read from the request only after sending, and it ties the wait to this request.
    outcome = wait_outcome(self, item(i, VTK("nRequestID")));
  } catch (nb::python_error&) {
    // An error during the wait becomes an invalid object, so it shares the timeout branch below.
    outcome = nb::object();
  }
  if (!outcome.is_valid()) {
    log_stamped(self, "申请组合超时,请检查网络,参数" + record_text(i) + "\n", true);
    return nb::none();
  }
  if (outcome.is(Py_True)) return outcome;
  // Only None is logged as an error; other values that are not True return None without a log
  // line.
  if (outcome.is_none())
    log_stamped(self, "申请组合错误,请检查网络或参数,参数" + record_text(i) + "\n", true);
  return nb::none();
}

// Keeps the positions whose key is absent from _ProductPropertyDict. The lock is held across both
// reads, so the filter and the positions belong to the same state.
nb::object get_comb_action_pos(nb::handle self) {
  nb::dict out;
  DataLock hold(self);
  nb::object instruments = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (nb::handle kv : items_of(nb::getattr(self, VTK("_Position")))) {
    nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
    if (!has_key(instruments, k)) put(out, k, PyTuple_GET_ITEM(kv.ptr(), 1));
  }
  return out;
}

// Combinations whose stored legs name `leg`, whichever leg's query taught the book of them.
nb::object combinations_of_leg(nb::handle self, nb::handle leg) {
  PyObject* made = PySet_New(nullptr);
  if (!made) throw nb::python_error();
  // PySet_New returns a new reference, and steal takes it over so that it is released even if a
  // later step throws.
  nb::object out = nb::steal(made);
  DataLock hold(self);
  for (nb::handle kv : items_of(nb::getattr(self, VTK("_CombInstrumentIDs")))) {
    for (nb::handle rec : nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 1))) {
      if (equal(item(rec, VTK("LegInstrumentID")), leg)) {
        if (PySet_Add(out.ptr(), PyTuple_GET_ITEM(kv.ptr(), 0)) < 0) throw nb::python_error();
        // One matching leg is enough, as the set holds the combination's key, not its legs.
        break;
      }
    }
  }
  return out;
}

nb::object qry_comb_leg(nb::handle self, nb::handle i) {
  put(i, VTK("wait_return"), Py_True);
  send_claimed(self, VTK("ReqQryCombLeg"), i);
  try {
    nb::object outcome = wait_outcome(self, item(i, VTK("nRequestID")));
    // Thrown to reach the handler below, which also receives Python errors because
    // nb::python_error derives from std::exception.
    if (!outcome.is_valid()) throw std::runtime_error("session stopped");
    if (outcome.is_none()) {
      log_stamped(self, "查询组合腿信息失败,参数:" + record_text(i) + "\n", false);
      return nb::none();
    }
    // The outcome only tells that the query ended well; the answer is collected from
    // _CombInstrumentIDs.
    return combinations_of_leg(self, item(i, VTK("LegInstrumentID")));
  } catch (std::exception&) {
    log_stamped(self, "查询组合腿信息失败,参数:" + record_text(i) + "请检查网络\n", true);
    return nb::none();
  }
}

}  // namespace

void add_action_methods(nb::dict ns) {
  def_method(
      ns, "insert_comb_action",
      [](nb::handle self, nb::handle i) { return insert_comb_action(self, i); }, nb::arg("i"));
  def_method(ns, "get_comb_action_pos", [](nb::handle self) { return get_comb_action_pos(self); });
  def_method(
      ns, "qry_comb_leg", [](nb::handle self, nb::handle i) { return qry_comb_leg(self, i); },
      nb::arg("i"));
}

}  // namespace vantrel::trader::combinations

namespace vantrel::trader {

// Finds the request id that an action return belongs to, or None if any check fails.
nb::object comb_action_request(nb::handle self, nb::handle rtn) {
  using combinations::equal;
  // Submitted ("a") is not yet the exchange's word; accepted ("b") and rejected ("c") are.
  nb::object status = get_or_none(rtn, VTK("ActionStatus"));
  if (!is_text(status, "b") && !is_text(status, "c")) return nb::none();
  nb::object sent = nb::getattr(self, VTK("_nRequestID_req"));
  Py_ssize_t n = nb::len(sent);
  if (n == 0) return nb::none();
  // Only the newest id is considered: with 7, 8, 9 stored, 9 must be the combination request,
  // still flagged on_road and for the same instrument.
  nb::object id = sent[n - 1];
  nb::object req = get_or_none(nb::getattr(self, VTK("_ReqID")), id);
  if (req.is_none() || !is_text(get_or_none(req, VTK("reqfuncname")), "ReqCombActionInsert"))
    return nb::none();
  if (!flag(req, VTK("on_road"))) return nb::none();
  if (!equal(get_or_none(req, VTK("InstrumentID")), get_or_none(rtn, VTK("InstrumentID"))))
    return nb::none();
  return id;
}

}  // namespace vantrel::trader
