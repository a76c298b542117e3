// The end of a booking pass: the combination's margin onto its new leg records, positions
// recomputed and pushed, the account worked out again (responses/account_work.cpp), the trades
// pushed and saved.
#include "trader/responses/account_work.h"
#include "trader/trade_returns/internal.h"
#include "trader/trade_returns/trade_returns.h"

namespace vantrel::trader::trade_returns {

namespace {

nb::dict dict_of(std::initializer_list<std::pair<nb::handle, nb::handle>> items) {
  nb::dict d;
  for (auto& [k, v] : items) d[k] = v;
  return d;
}

void spread_comb_margin(nb::handle self, Batch& b) {
  Num total;
  for (auto [k, v] : b.volumes) {
    total = to_num(v);
    break;
  }
  bool first = !(b.margin_leg1 < b.margin_leg2);
  const std::vector<nb::object>& keys = first ? b.mark1 : b.mark2;
  Num margin = first ? b.margin_leg1 : b.margin_leg2;
  Num exch = first ? b.ExchMargin_leg1 : b.ExchMargin_leg2;
  nb::object book = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  DataLock hold(self);
  // The combination's margin is shared over its rows at once: a reconnect or an answer newer than
  // the fills put the broker's records, with their margins, in place of the pass's own.
  WordWrites rows(native(self), b.newest_word);
  std::vector<nb::object> records;
  for (const nb::object& k : keys) {
    nb::object r = get_or_none(book, k);
    if (r.is_none()) continue;
    rows.add(WordBook::kCombDetails, text_of(k));
    records.push_back(r);
  }
  if (!rows.may()) return;
  for (const nb::object& r : records) {
    Num amt = field_num(r, VTK("TotalAmt"));
    set_item(r, VTK("Margin"), from_num(margin * amt / total));
    set_item(r, VTK("ExchMargin"), from_num(exch * amt / total));
  }
  rows.wrote();
}

}  // namespace

void end_pass(nb::handle self, Batch& b, Derived& later, bool defer, py::Turns* turns) {
  if (b.comb_open) spread_comb_margin(self, b);
  nb::object yes = nb::bool_(true);
  if (later.empty()) later.since = std::chrono::steady_clock::now();
  for (const nb::object& id : b.legs_symbols) {
    bool known = false;
    for (const nb::object& had : later.ids) known = known || had.equal(id);
    if (!known) later.ids.push_back(id);
  }
  ++later.passes;
  std::vector<responses::BookedFill> booked;
  for (size_t n = 0; n < b.fills.size(); ++n) {
    responses::BookedFill f{b.fills[n].second, 0, b.t, 0.0};
    if (n < b.marks.size()) {
      f.word = b.marks[n].first;
      f.close_profit = b.marks[n].second.d();
    }
    booked.push_back(std::move(f));
  }
  responses::fills_booked(self, booked, turns);
  if (!defer) derive(self, later, turns);
  nb::object ot = nb::getattr(self, VTK("_order_trade"));
  nb::dict trades;
  for (auto& [tid, tr] : b.fills) trades[tid] = tr;
  req_back(self, dict_of({{VTK("trade"), trades}, {VTK("return"), yes}}), yes);
  trade_books_changed(self);
  if (PyObject_DelItem(ot.ptr(), b.order_id.ptr()) < 0) throw nb::python_error();
}

void derive(nb::handle self, Derived& later, py::Turns* turns) {
  if (later.empty()) return;
  nb::object yes = nb::bool_(true);
  for (const nb::object& id : later.ids) {
    if (turns) turns->let_others_run();
    nb::object pos = nb::getattr(self, VTK("get_position"))(nb::arg("InstrumentID") = id,
                                                            nb::arg("_ctp") = true);
    req_back(self, dict_of({{VTK("pos"), dict_of({{id, pos}})}, {VTK("return"), yes}}), yes);
    queue_refresh(self, "ReqQryInvestorPosition", id);
  }
  later = Derived();
  responses::work_out_account(self);
  queue_refresh(self, "ReqQryTradingAccount");
}

}  // namespace vantrel::trader::trade_returns
