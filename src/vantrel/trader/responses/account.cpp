// The account book and the end of the session's initialisation.
#include <cmath>
#include <optional>

#include "booking/account.h"
#include "booking/profit.h"
#include "py/records.h"
#include "trader/responses/account_work.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

double num_or(nb::handle m, nb::handle k, double dflt) {
  nb::object v = get_or_none(m, k);
  return v.is_none() ? dflt : num(v);
}

// The mark price of a held instrument: its last price within the limits, else the settlement.
double mark_price(nb::handle quotes, nb::handle detail, nb::handle iid) {
  double settle = num(key(detail, VTK("SettlementPrice")));
  nb::object q = get_or_none(quotes, iid);
  if (q.is_none()) return settle;
  nb::object last = get_or_none(q, VTK("LastPrice")), lo = get_or_none(q, VTK("LowerLimitPrice")),
             hi = get_or_none(q, VTK("UpperLimitPrice"));
  if (last.is_none() || lo.is_none() || hi.is_none()) return settle;
  double p = num(last);
  return booking::mark_price(p, num(lo), num(hi), settle);
}

bool is_long(nb::handle direction) {
  if (is_text(direction, "0")) return true;
  if (PyLong_Check(direction.ptr()) && !PyBool_Check(direction.ptr()))
    return PyLong_AsLong(direction.ptr()) == 0;
  return false;
}

// Marks the held position details to market; returns the floating profit of all of them.
double float_profit_pass(nb::handle self) {
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
  double sum = 0.0;
  for (nb::handle d : nb::list(details.attr(VTK("values"))())) {
    double volume = num(key(d, VTK("Volume")));
    if (!(volume > 0)) continue;
    nb::object iid = key(d, VTK("InstrumentID"));
    nb::object ins = get_or_none(table, iid);
    if (ins.is_none()) continue;  // nothing to value it by
    bool option = is_option_type(get_or_none(ins, VTK("OptionsType")));
    double mult = num(key(ins, VTK("VolumeMultiple")));
    double price = mark_price(quotes, d, iid);
    double sign = booking::side_sign(is_long(key(d, VTK("Direction"))));
    double open = num(key(d, VTK("OpenPrice")));
    double by_trade = booking::float_profit(volume, mult, price, open, sign);
    if (option) {
      sum += by_trade;
      continue;
    }
    put(d, VTK("PositionProfitByTrade"), nb::float_(by_trade));
    sum += by_trade;
    double base =
        key(d, VTK("OpenDate")).equal(day) ? open : num(key(d, VTK("LastSettlementPrice")));
    put(d, VTK("PositionProfitByDate"),
        nb::float_(booking::position_profit(price, base, volume, mult, sign)));
  }
  return sum;
}

// The back-test account is its one Account record: the answer is merged into it, and the first
// last answer before the session is ready finishes the start as the live chain does.
void backtest_account(nb::handle self, const Message& m) {
  DataLock hold(self);
  nb::object acct = nb::getattr(self, VTK("_AccountDict"));
  if (m.record) {
    acct.attr(VTK("update"))(m.rsp);
    nb::dict stamp;
    stamp[VTK("local_timestamp")] = nb::module_::import_("time").attr(VTK("time"))();
    acct.attr(VTK("update"))(stamp);
  }
  if (!m.last) return;
  double balance = num(key(acct, VTK("Balance")));
  put(acct, VTK("risk_ratio"),
      nb::float_(balance != 0 ? num(key(acct, VTK("CurrMargin"))) / balance : 0.0));
  if (!has(acct, VTK("float_profit")))
    put(acct, VTK("float_profit"), key(acct, VTK("PositionProfit")));
  nb::list one;
  one.append(acct);
  nb::setattr(self, VTK("_AccountData"), pl::frame(one));
  nb::dict account_push;
  account_push[VTK("account")] = acct;
  account_push[VTK("return")] = true;
  req_back(self, account_push, Py_True);
  if (is_login(self)) return;
  set_login(self, true);
  req_back(self, Py_True, Py_False);
  log_line(self, "\r" + now_text() + " -初始化完成\n", true);
  nb::setattr(self, VTK("progresss"), Py_False);
  position_now(self, nb::str(""));
  nb::object cache = nb::getattr(self, VTK("_Position"));
  if (nb::len(cache) == 0) return;
  push_positions(self, cache);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (nb::handle iid : nb::list(cache.attr(VTK("keys"))()))
    if (has_key(table, iid)) queue_no_back(self, "ReqQryDepthMarketData", {{"InstrumentID", iid}});
}

}  // namespace

void on_trading_account(nb::handle self, const Message& m, const Paths&) {
  if (m.backtest) return backtest_account(self, m);
  std::optional<DataLock> hold(std::in_place, self);
  nb::object acct = nb::getattr(self, VTK("_AccountDict"));
  // A copy of the account taken before a fill the books hold since leaves what the fill wrote.
  const bool taken =
      m.record && word_may_write(native(self), WordBook::kAccount, "", word_of(m.msg));
  if (taken) {
    double pre = num(key(m.rsp, VTK("PreBalance"))), deposit = num(key(m.rsp, VTK("Deposit"))),
           withdraw = num(key(m.rsp, VTK("Withdraw")));
    double st = booking::static_balance(pre, deposit, withdraw);
    put(m.rsp, VTK("static_balance"), nb::float_(st));
    acct.attr(VTK("update"))(m.rsp);
    put(acct, VTK("local_timestamp"), nb::module_::import_("time").attr(VTK("time"))());
    word_wrote(native(self), WordBook::kAccount, "", word_of(m.msg));
    account_answered(self, acct, fill_out_before(native(self), word_of(m.msg)));
  }
  if (!m.last) return;
  // A book that never held a record has no balance to divide by.
  double balance = num_or(acct, VTK("Balance"), 0.0), margin = num_or(acct, VTK("CurrMargin"), 0.0);
  put(acct, VTK("risk_ratio"), nb::float_(booking::risk_ratio(margin, balance)));
  if (taken && has(m.rsp, VTK("OptionValue"))) {
    nb::object ov = key(m.rsp, VTK("OptionValue"));
    put(acct, VTK("option_value"), ov);
    double market = balance + num(ov);
    put(acct, VTK("market_balance"), nb::float_(market));
    put(acct, VTK("market_risk_ratio"), nb::float_(booking::risk_ratio(margin, market)));
  }
  if (!is_login(self)) put(acct, VTK("float_profit"), nb::float_(float_profit_pass(self)));
  FrameTurn& turn = native(self).account_frame;
  unsigned long long mine = 0;
  nb::list one;
  one.append(acct);
  nb::list rows = copy_records(one, turn, mine);
  if (lazy_mirrors(self)) {
    keep_frame_rows(self, turn, mine, Mirror::kAccount, rows);
  } else {
    hold.reset();
    nb::object df = pl::frame(rows);
    hold.emplace(self);
    set_frame(self, turn, mine, VTK("_AccountData"), df);
  }

  // A caller waiting on this very query gets the book as it now stands.
  answer_request(self, m.id, rec::deep_copy(acct));

  // The owner's copies are taken under data_lock and put on its channels after it: a slow channel
  // holds this worker, never the order entries that wait for the lock.
  nb::dict account_push;
  account_push[VTK("account")] = acct;
  account_push[VTK("return")] = true;
  nb::object account_copy = push_copy_of(account_push);
  if (is_login(self)) {
    hold.reset();
    push_copied(self, account_copy);
    return;
  }
  // An answer from before the link dropped: only the new chain's own query ends the start.
  if (!of_current_chain(self, m.id)) return;
  // A chain whose order answer never came whole keeps every order it held (the sent ones the
  // broker never acknowledged undecided), and ends its rebook before any order can be sent,
  // unless the order query given up is asked again: its whole answer then decides.
  login_books_ready(self);
  set_login(self, true);
  log_stamped(self, "查询账户资金成功\n", false);
  nb::setattr(self, VTK("progresss"), Py_False);
  position_now(self, nb::str(""));
  nb::object cache = nb::getattr(self, VTK("_Position"));
  nb::object positions_copy;
  if (nb::len(cache) > 0) positions_copy = push_copy_of(positions_push(cache));
  hold.reset();
  if (positions_copy.is_valid()) push_copied(self, positions_copy);
  push_copied(self, account_copy);
  req_back(self, Py_True, Py_False);
  log_line(self, "\r" + now_text() + " -初始化完成\n", true);
}

}  // namespace vantrel::trader::responses
