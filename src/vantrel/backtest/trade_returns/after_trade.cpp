// After each trade: the positions it touched, recomputed from the books as the trade left them
// and pushed; the account refreshed from the books and pushed when it is older than the trade;
// the trade pushed and a save asked for.
#include "backtest/replay/replay.h"
#include "backtest/trade_returns/internal.h"
#include "booking/trade_account.h"

namespace vantrel::backtest::trade_returns {

namespace {

using trader::DataLock;
using trader::get_or_none;
using trader::item;
using trader::trade_returns::field_num;
using trader::trade_returns::from_num;
using trader::trade_returns::set_item;
using trader::trade_returns::to_num;

nb::dict pair_of(nb::handle k1, nb::handle v1, nb::handle k2, nb::handle v2) {
  nb::dict d;
  d[k1] = v1;
  d[k2] = v2;
  return d;
}

// The position of `id` computed from its lots as the trade left them (the live computation: the
// back-test's own builder gives rates only), in the cache's own entry when it has one.
nb::object fresh_position(nb::handle self, nb::handle id) {
  nb::object live = trader::vantrel_module().attr("TraderApi").attr("_get_position");
  nb::object built = live(self, id);
  nb::object cache = nb::getattr(self, VTK("_Position"));
  DataLock hold(self);
  nb::object held = get_or_none(cache, id);
  if (held.is_none()) {
    set_item(cache, id, built);
    return built;
  }
  held.attr("update")(built);
  return held;
}

void refresh_account(nb::handle self, Batch& b) {
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  auto stale = [&] { return to_num(item(acc, VTK("local_timestamp"))) < Num::F(b.t); };
  if (!stale()) return;
  nb::object yes = nb::bool_(true);
  set_item(acc, VTK("FrozenMargin"),
           nb::getattr(self, VTK("get_frozen_margin"))(nb::arg("block") = yes));
  set_item(acc, VTK("FrozenCommission"),
           nb::getattr(self, VTK("get_frozen_commission"))(nb::arg("block") = yes));
  set_item(acc, VTK("CurrMargin"), nb::getattr(self, VTK("get_pos_margin"))());
  Num commission = field_num(acc, VTK("Commission"));
  nb::object fee = nb::getattr(self, VTK("get_trade_commission"))(
      item(b.rsp, VTK("InstrumentID")), item(b.rsp, VTK("TradeID")), nb::arg("block") = yes);
  set_item(acc, VTK("Commission"), from_num(commission + to_num(fee)));
  {
    DataLock hold(self);
    booking::AccountTotals totals;
    totals.close_profit = totals.position_profit = totals.float_profit = Num::I(0);
    for (nb::handle p : nb::list(nb::getattr(self, VTK("_PositionDetailDict")).attr("values")())) {
      totals.close_profit = totals.close_profit + field_num(p, VTK("CloseProfitByDate"));
      totals.position_profit = totals.position_profit + field_num(p, VTK("PositionProfitByDate"));
      totals.float_profit = totals.float_profit + field_num(p, VTK("PositionProfitByTrade"));
    }
    set_item(acc, VTK("CloseProfit"), from_num(totals.close_profit));
    set_item(acc, VTK("PositionProfit"), from_num(totals.position_profit));
    set_item(acc, VTK("float_profit"), from_num(totals.float_profit));
    // Balance, Available and the risk ratio follow the new figures, on the back-test's own base:
    // the balance the run started from.
    booking::AccountFigures a;
    a.static_balance = field_num(acc, VTK("PreBalance"));
    a.CashIn = field_num(acc, VTK("CashIn"));
    a.Commission = field_num(acc, VTK("Commission"));
    a.CurrMargin = field_num(acc, VTK("CurrMargin"));
    a.FrozenMargin = field_num(acc, VTK("FrozenMargin"));
    a.FrozenCommission = field_num(acc, VTK("FrozenCommission"));
    a.FrozenCash = field_num(acc, VTK("FrozenCash"));
    a.DeliveryMargin = field_num(acc, VTK("DeliveryMargin"));
    totals.option_value = Num::I(0);
    booking::derive_account(a, totals);
    set_item(acc, VTK("Balance"), from_num(a.Balance));
    set_item(acc, VTK("Available"), from_num(a.Available));
    set_item(acc, VTK("risk_ratio"), from_num(a.risk_ratio));
  }
  nb::getattr(self, VTK("ReqBack"))(pair_of(VTK("account"), acc, VTK("return"), yes), yes);
  if (stale()) set_item(acc, VTK("local_timestamp"), nb::float_(b.t));
}

}  // namespace

void after_trade(nb::handle self, Batch& b, nb::handle ex_trid) {
  nb::object yes = nb::bool_(true);
  nb::object req_back = nb::getattr(self, VTK("ReqBack"));
  nb::object sendreq = nb::getattr(self, VTK("sendreq"));
  for (const nb::object& id : b.legs_symbols) {
    nb::dict pos;
    pos[id] = fresh_position(self, id);
    req_back(pair_of(VTK("pos"), pos, VTK("return"), yes), yes);
    nb::dict kw;
    kw["InstrumentID"] = id;
    kw["no_back"] = yes;
    kw["no_log"] = yes;
    sendreq("ReqQryInvestorPosition", kw);
  }
  refresh_account(self, b);
  sendreq("ReqQryTradingAccount", pair_of(VTK("no_back"), yes, VTK("no_log"), yes));
  nb::dict trade;
  trade[ex_trid] = b.rsp;
  req_back(pair_of(VTK("trade"), trade, VTK("return"), yes), yes);
  replay::ask_save(self, "trade");
}

}  // namespace vantrel::backtest::trade_returns
