// Opening trades: the live open with the back-test's state. A leg trade of a combination order
// books its lot without margin and a leg record of the combination; the combination's margin is
// that of its dearer leg, spread over that leg's records by their amounts, so it is booked from
// the first leg's trade on and moves when the second leg turns out dearer.
#include <stdexcept>

#include "backtest/trade_returns/internal.h"

namespace vantrel::backtest::trade_returns {

namespace {

using trader::DataLock;
using trader::item;
using trader::text_of;
using trader::trade_returns::field_num;
using trader::trade_returns::from_num;
using trader::trade_returns::set_item;
using trader::trade_returns::text_is;

bool contains_amp(nb::handle text) {
  Py_ssize_t r = PyUnicode_Find(text.ptr(), nb::str("&").ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

// A combination id no leg record of the book uses: one more than the largest whole one.
nb::object next_comtradeid(nb::handle self) {
  long long top = 0;
  for (nb::handle r : nb::getattr(self, VTK("_PositionCombineDetailDict")).attr("values")()) {
    try {
      long long v =
          static_cast<long long>(booking::whole_number(text_of(item(r, VTK("ComTradeID")))));
      if (v > top) top = v;
    } catch (const std::invalid_argument&) {
    }
  }
  return nb::str(std::to_string(top + 1).c_str());
}

void spread(nb::handle self, const CombinationOpen& c) {
  bool first = !(c.margin_leg1 < c.margin_leg2);
  const std::vector<nb::object>& keys = first ? c.mark1 : c.mark2;
  const std::vector<nb::object>& others = first ? c.mark2 : c.mark1;
  Num margin = first ? c.margin_leg1 : c.margin_leg2;
  Num exch = first ? c.ExchMargin_leg1 : c.ExchMargin_leg2;
  nb::object book = nb::getattr(self, VTK("_PositionCombineDetailDict"));
  DataLock hold(self);
  Num total = Num::I(0);
  for (const nb::object& k : keys) total = total + field_num(item(book, k), VTK("TotalAmt"));
  if (total.zero()) return;
  for (const nb::object& k : keys) {
    nb::object r = item(book, k);
    Num amt = field_num(r, VTK("TotalAmt"));
    set_item(r, VTK("Margin"), from_num(margin * amt / total));
    set_item(r, VTK("ExchMargin"), from_num(exch * amt / total));
  }
  nb::object zero = nb::int_(0);
  for (const nb::object& k : others) {
    nb::object r = item(book, k);
    set_item(r, VTK("Margin"), zero);
    set_item(r, VTK("ExchMargin"), zero);
  }
}

}  // namespace

void book_open(nb::handle self, Batch& b, std::map<std::string, CombinationOpen>& combos) {
  nb::object oid = item(b.order, VTK("InstrumentID"));
  bool comb = contains_amp(oid);
  bool leg = text_is(item(b.rsp, VTK("TradeType")), "4");
  CombinationOpen* c = nullptr;
  if (comb && leg) {
    auto [leg1, leg2] = split_legs(oid);
    b.legs = {leg1, leg2};
    b.comb_open = true;
    // The combination's position carries its margin: it is refreshed and pushed with the leg's.
    b.touch(oid);
    c = &combos[text_of(b.order_id)];
    if (!c->comtradeID.is_valid()) c->comtradeID = next_comtradeid(self);
    b.comtradeID = c->comtradeID;
    b.margin_leg1 = c->margin_leg1;
    b.margin_leg2 = c->margin_leg2;
    b.ExchMargin_leg1 = c->ExchMargin_leg1;
    b.ExchMargin_leg2 = c->ExchMargin_leg2;
    b.mark1 = c->mark1;
    b.mark2 = c->mark2;
  }
  trader::trade_returns::book_open(self, b);
  if (c) {
    c->margin_leg1 = b.margin_leg1;
    c->margin_leg2 = b.margin_leg2;
    c->ExchMargin_leg1 = b.ExchMargin_leg1;
    c->ExchMargin_leg2 = b.ExchMargin_leg2;
    c->mark1 = b.mark1;
    c->mark2 = b.mark2;
    spread(self, *c);
  }
  if (comb) {
    nb::dict kw;
    kw["CombInstrumentID"] = oid;
    kw["no_back"] = true;
    nb::getattr(self, "sendreq")("ReqQryInvestorPositionCombineDetail", kw);
  }
}

}  // namespace vantrel::backtest::trade_returns
