// The end of a booking pass: the combination's margin onto its new leg records, positions
// recomputed and pushed, the account recomputed from the books, the trades pushed and saved.
#include <algorithm>
#include <cmath>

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
  later.passes.push_back({b.fills, b.newest_word, b.t});
  if (!defer) derive(self, later, turns);
  nb::object ot = nb::getattr(self, VTK("_order_trade"));
  nb::dict trades;
  for (auto& [tid, tr] : b.fills) trades[tid] = tr;
  req_back(self, dict_of({{VTK("trade"), trades}, {VTK("return"), yes}}), yes);
  trade_books_changed(self);
  if (PyObject_DelItem(ot.ptr(), b.order_id.ptr()) < 0) throw nb::python_error();
}

namespace {

// An account answer newer than a pass's fills counts them already; one older is no reason to
// leave them out. Fills of unknown age go by when the answer was booked.
bool account_behind(nb::handle self, nb::handle acc, unsigned long long word, double t) {
  if (word) return word_may_write(native(self), WordBook::kAccount, std::string(), word);
  return to_num(item(acc, VTK("local_timestamp"))) < Num::F(t);
}

}  // namespace

void derive(nb::handle self, Derived& later, py::Turns* turns) {
  if (later.empty()) return;
  nb::object yes = nb::bool_(true);
  for (const nb::object& id : later.ids) {
    nb::object pos = nb::getattr(self, VTK("get_position"))(nb::arg("InstrumentID") = id,
                                                            nb::arg("_ctp") = true);
    req_back(self, dict_of({{VTK("pos"), dict_of({{id, pos}})}, {VTK("return"), yes}}), yes);
    queue_refresh(self, "ReqQryInvestorPosition", id);
  }
  // The account takes the fills of the passes no account answer counts already, at once.
  Batch all;
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  for (Derived::Pass& p : later.passes) {
    if (!account_behind(self, acc, p.word, p.t)) continue;
    all.fills.insert(all.fills.end(), p.fills.begin(), p.fills.end());
    all.newest_word = std::max(all.newest_word, p.word);
    all.t = std::max(all.t, p.t);
  }
  later = Derived();
  if (!all.fills.empty()) recompute_account(self, all, turns);
  queue_refresh(self, "ReqQryTradingAccount");
}

void recompute_account(nb::handle self, Batch& b, py::Turns* turns) {
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  Native& nat = native(self);
  auto stale = [&] { return account_behind(self, acc, b.newest_word, b.t); };
  if (!stale()) return;
  nb::object yes = nb::bool_(true);
  // The fee services take data_lock themselves; their results are written under it below.
  nb::object frozen_margin = nb::getattr(self, VTK("get_frozen_margin"))(nb::arg("block") = yes);
  nb::object frozen_comm = nb::getattr(self, VTK("get_frozen_commission"))(nb::arg("block") = yes);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  struct Fee {
    Num commission, premium;
    bool option, buy;
  };
  std::vector<Fee> fees;
  for (auto& [tid, tr] : b.fills) {
    if (turns) turns->let_others_run();
    nb::object iid = item(tr, VTK("InstrumentID"));
    Fee f;
    f.commission =
        to_num(nb::getattr(self, VTK("get_trade_commission"))(iid, item(tr, VTK("TradeID")), yes));
    nb::object entry = item(table, iid);
    f.option = is_option_entry(entry);
    f.buy = text_is(item(tr, VTK("Direction")), "0");
    if (f.option)
      f.premium = field_num(tr, VTK("Volume")) * field_num(entry, VTK("VolumeMultiple")) *
                  field_num(tr, VTK("Price"));
    fees.push_back(f);
  }
  {
    DataLock hold(self);
    // The fee calls above may wait for the broker; an account answer that landed meanwhile counts
    // these fills already and stays as it is.
    if (!stale()) return;
    word_wrote(nat, WordBook::kAccount, std::string(), b.newest_word);
    set_item(acc, VTK("FrozenMargin"), frozen_margin);
    set_item(acc, VTK("FrozenCommission"), frozen_comm);
    Num commission = field_num(acc, VTK("Commission")), cash_in = field_num(acc, VTK("CashIn"));
    for (const Fee& f : fees) {
      commission = commission + f.commission;
      if (f.option) cash_in = f.buy ? cash_in - f.premium : cash_in + f.premium;
    }
    // The margin of the books as they stand after the pass, so a new position counts at once.
    booking::InstrumentTotals lots = lot_totals(self);
    const booking::AccountTotals& totals = lots.totals;
    Num margin = lots.margin;
    for (nb::handle r :
         nb::list(nb::getattr(self, VTK("_PositionCombineDetailDict")).attr("values")()))
      if (Num::I(0) < field_num(r, VTK("TotalAmt"))) margin = margin + field_num(r, VTK("Margin"));
    booking::AccountFigures a;
    a.static_balance = field_num(acc, VTK("static_balance"));
    a.CashIn = cash_in;
    a.Commission = commission;
    a.CurrMargin = margin;
    a.FrozenMargin = to_num(frozen_margin);
    a.FrozenCommission = to_num(frozen_comm);
    a.FrozenCash = field_num(acc, VTK("FrozenCash"));
    a.DeliveryMargin = field_num(acc, VTK("DeliveryMargin"));
    booking::derive_account(a, totals);
    set_item(acc, VTK("CurrMargin"), from_num(margin));
    set_item(acc, VTK("Commission"), from_num(commission));
    set_item(acc, VTK("CashIn"), from_num(cash_in));
    set_item(acc, VTK("CloseProfit"), from_num(totals.close_profit));
    set_item(acc, VTK("PositionProfit"), from_num(totals.position_profit));
    set_item(acc, VTK("float_profit"), from_num(totals.float_profit));
    set_item(acc, VTK("option_value"), from_num(totals.option_value));
    set_item(acc, VTK("OptionValue"), from_num(totals.option_value));
    set_item(acc, VTK("Balance"), from_num(a.Balance));
    set_item(acc, VTK("Available"), from_num(a.Available));
    set_item(acc, VTK("market_balance"), from_num(a.market_balance));
    set_item(acc, VTK("risk_ratio"), from_num(a.risk_ratio));
    set_item(acc, VTK("market_risk_ratio"), from_num(a.market_risk_ratio));
  }
  req_back(self, dict_of({{VTK("account"), acc}, {VTK("return"), yes}}), yes);
  DataLock hold(self);
  if (stale()) set_item(acc, VTK("local_timestamp"), nb::float_(b.t));
}

void recompute_account_after(nb::handle self, unsigned long long word) {
  Batch b;
  b.t = wall_seconds();
  b.newest_word = word;
  recompute_account(self, b);
}

}  // namespace vantrel::trader::trade_returns
