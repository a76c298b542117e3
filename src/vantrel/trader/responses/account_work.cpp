// The account's own working-out (account_work.h): the last answer's day figures, the fills booked
// since that it does not count, and the books' margin and profit as they stand.
#include "trader/responses/account_work.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "booking/trade_account.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::responses {

namespace {

using booking::Num;
using trade_returns::field_num;
using trade_returns::from_num;
using trade_returns::set_item;
using trade_returns::to_num;

// What a fill the last answer does not count adds to its day figures.
struct Counted {
  unsigned long long word = 0;
  double t = 0;
  Num commission, cash_in, close_profit;
};

// Touched with the GIL; `since` and the base under data_lock.
struct Work {
  bool based = false;
  Num commission, cash_in, close_profit;  // the last answer's
  double at = 0;                          // when it was booked (its local_timestamp)
  std::vector<Counted> due;               // booked, not yet worked out
  std::vector<Counted> since;             // booked, counted on top of the answer
  // FrozenState::into_lots when the figures were last written from the lots or by an answer that
  // counts every fill in them: the fills put into the lots since are counted nowhere yet. The
  // figures' frozen amounts are as of this count too: a fill put into the lots after they were read
  // would count twice, in the margin and as its working order.
  unsigned long long counted = 0;
  // The figures are an answer's that the books and the session's frozen amounts do not match: its
  // frozen amounts beside lots it does not count (an order it found working may be one of those
  // lots now), or its margin counting a fill not yet in the lots (still working for the frozen
  // amounts). The next reader works them out from the books.
  bool unsettled = false;
  // Fills put into the lots that no answer counts yet (their words): an answer that leaves any
  // out does not count the lots' margin.
  std::vector<std::pair<unsigned long long, double>> unanswered;
};

unsigned long long into_lots(nb::handle self) { return native(self).frozen.into_lots; }

Work& work(nb::handle self) {
  std::shared_ptr<void>& held = native(self).account_work;
  if (!held) held = std::make_shared<Work>();
  return *static_cast<Work*>(held.get());
}

Num num_or_zero(nb::handle acc, nb::handle k) {
  nb::object v = get_or_none(acc, k);
  return v.is_none() ? Num::I(0) : to_num(v);
}

// The account's day figures as they stand become the base (data_lock held).
void take_base(Work& w, nb::handle acc) {
  w.based = true;
  w.commission = num_or_zero(acc, VTK("Commission"));
  w.cash_in = num_or_zero(acc, VTK("CashIn"));
  w.close_profit = num_or_zero(acc, VTK("CloseProfit"));
  w.at = num_or_zero(acc, VTK("local_timestamp")).d();
}

// Whether the last answer counts a word received as `word` (taken in at `t`): the account's door,
// which only answers note. A word of unknown age goes by when the answer was booked.
bool answer_counts(nb::handle self, const Work& w, unsigned long long word, double t) {
  if (word) return !word_may_write(native(self), WordBook::kAccount, std::string(), word);
  return !(w.at < t);
}

// Only an answer stamps the account (local_timestamp): one stamped since the base was taken (an
// account filled by other means too) is the new base, and the fills it counts leave the sum
// (data_lock held).
void rebase(nb::handle self, Work& w, nb::handle acc, bool answered = false) {
  if (!answered && w.based && num_or_zero(acc, VTK("local_timestamp")).d() == w.at) return;
  take_base(w, acc);
  std::erase_if(w.since, [&](const Counted& c) { return answer_counts(self, w, c.word, c.t); });
  std::erase_if(w.unanswered, [&](const std::pair<unsigned long long, double>& f) {
    return answer_counts(self, w, f.first, f.second);
  });
}

// Whether the figures leave out fills in the lots, or may count one twice.
bool behind(const Work& w, unsigned long long lots) { return w.unsettled || w.counted < lots; }

// The figures written from the base, the fills counted on top of it, the books and the frozen
// amounts read when the lots held `counted` fills (data_lock held).
void write_figures(nb::handle self, Work& w, nb::handle frozen_margin, nb::handle frozen_comm,
                   unsigned long long counted) {
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  w.counted = counted;
  w.unsettled = false;
  Num commission = w.commission, cash_in = w.cash_in, close_profit = w.close_profit;
  for (const Counted& c : w.since) {
    commission = commission + c.commission;
    cash_in = cash_in + c.cash_in;
    close_profit = close_profit + c.close_profit;
  }
  // The margin of the books as they stand, so a new position counts at once.
  booking::InstrumentTotals lots = trade_returns::lot_totals(self);
  booking::AccountTotals totals = lots.totals;
  // The lots need not hold every close of the day (a front restarted since holds the open ones):
  // the day's close profit is the answer's and what the closes booked since add.
  totals.close_profit = close_profit;
  Num margin = lots.margin;
  for (nb::handle r :
       nb::list(nb::getattr(self, VTK("_PositionCombineDetailDict")).attr("values")()))
    if (Num::I(0) < field_num(r, VTK("TotalAmt"))) margin = margin + field_num(r, VTK("Margin"));
  set_item(acc, VTK("FrozenMargin"), frozen_margin);
  set_item(acc, VTK("FrozenCommission"), frozen_comm);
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
  set_item(acc, VTK("CloseProfit"), from_num(close_profit));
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

// The fee and premium a fill adds (the fee may ask the broker: no data_lock held).
Counted fee_of(nb::handle self, const BookedFill& f) {
  nb::object yes = nb::bool_(true);
  nb::handle tr = f.trade;
  nb::object iid = item(tr, VTK("InstrumentID"));
  Counted c{f.word, f.t, Num::I(0), Num::I(0), Num::F(f.close_profit)};
  c.commission =
      to_num(nb::getattr(self, VTK("get_trade_commission"))(iid, item(tr, VTK("TradeID")), yes));
  nb::object entry = item(nb::getattr(self, VTK("_ProductPropertyDict")), iid);
  if (trade_returns::is_option_entry(entry)) {
    Num premium = field_num(tr, VTK("Volume")) * field_num(entry, VTK("VolumeMultiple")) *
                  field_num(tr, VTK("Price"));
    c.cash_in = trade_returns::text_is(item(tr, VTK("Direction")), "0") ? Num::I(0) - premium
                                                                          : premium;
  }
  return c;
}

// Whether the figures were written; with `push` the owner is pushed them at once.
bool work_out(nb::handle self, bool action, unsigned long long word, bool block = true,
              bool push = true) {
  Work& w = work(self);
  std::vector<Counted> fees;
  fees.swap(w.due);
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  // An account no answer has filled yet has no figures to work out: its first answer brings them.
  if (!has_key(acc, VTK("local_timestamp"))) return false;
  // The lots' margin is read below, fills whose fees are still being asked included. The mark
  // moves only as the figures are written: until then an open's funds check works them out itself.
  bool lots_moved;
  unsigned long long read_at;
  {
    DataLock hold(self);
    rebase(self, w, acc);
    read_at = into_lots(self);
    lots_moved = behind(w, read_at);
  }
  // An action the last answer counts leaves the answer's figures.
  auto newer_action = [&] {
    return action && !answer_counts(self, w, word, trade_returns::wall_seconds());
  };
  if (fees.empty() && w.since.empty() && !lots_moved && !newer_action()) return false;
  // The frozen amounts take data_lock themselves; they are written under it below. Where they may
  // not wait for the broker, a rate not yet known counts nothing until the account's answer. A
  // fill put into the lots while they are read leaves them behind the lots: they are read again
  // (a few times at most: during a burst the figures are written as of the first count, and the
  // next reader works them out again).
  nb::object may_wait = nb::bool_(block);
  for (int reads = 1;; ++reads) {
    nb::object frozen_margin =
        nb::getattr(self, VTK("get_frozen_margin"))(nb::arg("block") = may_wait);
    nb::object frozen_comm =
        nb::getattr(self, VTK("get_frozen_commission"))(nb::arg("block") = may_wait);
    DataLock hold(self);
    if (into_lots(self) != read_at && reads < 3) {
      read_at = into_lots(self);
      continue;
    }
    // The frozen amounts above may wait for the broker; an answer that landed meanwhile counts
    // some of these fills already.
    rebase(self, w, acc);
    for (Counted& c : fees)
      if (!answer_counts(self, w, c.word, c.t)) w.since.push_back(std::move(c));
    fees.clear();
    lots_moved = behind(w, into_lots(self));
    if (w.since.empty() && !lots_moved && !newer_action()) return false;
    write_figures(self, w, frozen_margin, frozen_comm, read_at);
    break;
  }
  if (push) push_account(self);
  return true;
}

}  // namespace

void fills_booked(nb::handle self, const std::vector<BookedFill>& fills, py::Turns* turns) {
  Work& w = work(self);
  nb::object acc = nb::getattr(self, VTK("_AccountDict"));
  if (!has_key(acc, VTK("local_timestamp"))) return;
  {
    DataLock hold(self);
    rebase(self, w, acc);
  }
  // Each fill's fee is asked as its pass ends, so the working-out itself asks nothing: an order's
  // funds check that works it out waits for no fee.
  for (const BookedFill& f : fills) {
    if (answer_counts(self, w, f.word, f.t)) continue;
    if (turns) turns->let_others_run();
    w.due.push_back(fee_of(self, f));
  }
}

void fill_in_lots(nb::handle self, unsigned long long word, double t) {
  Work& w = work(self);
  if (!w.based || !answer_counts(self, w, word, t)) w.unanswered.emplace_back(word, t);
}

// An applied action moves margin between the lots and the leg rows as a fill moves it into the
// lots: the same count tells the account and the funds check that their figures are behind.
void lots_moved(nb::handle self) { ++native(self).frozen.into_lots; }

void push_account(nb::handle self) {
  nb::object yes = nb::bool_(true);
  nb::dict push;
  push[VTK("account")] = nb::getattr(self, VTK("_AccountDict"));
  push[VTK("return")] = yes;
  req_back(self, push, yes);
}

bool account_due(nb::handle self) {
  const std::shared_ptr<void>& held = native(self).account_work;
  if (!held) return into_lots(self) != 0;
  const Work& w = *static_cast<const Work*>(held.get());
  return behind(w, into_lots(self)) || !w.due.empty();
}

bool account_counts_lots(nb::handle self, unsigned long long lots) {
  const std::shared_ptr<void>& held = native(self).account_work;
  if (!held) return lots == 0;
  const Work& w = *static_cast<const Work*>(held.get());
  return !w.unsettled && !(w.counted < lots);
}

void work_out_account(nb::handle self) { work_out(self, false, 0); }

void work_out_after_action(nb::handle self, unsigned long long word) { work_out(self, true, word); }

bool work_out_after_books(nb::handle self) {
  unsigned long long word = 0;
  // On the thread that books the answers: a rate asked here would wait for an answer only this
  // thread books, so nothing is asked (the account's own answer, asked with the books, follows).
  // Nothing waits, so the figures are written in the hold that settled the books.
  return take_books_answered(native(self), word) && work_out(self, true, word, false, false);
}

void account_answered(nb::handle self, nb::handle acct, bool ahead) {
  Work& w = work(self);
  rebase(self, w, acct, true);
  // An answer that counts every fill in the lots counts their margin.
  if (w.since.empty() && w.unanswered.empty()) {
    w.counted = into_lots(self);
    w.unsettled = ahead;
    return;
  }
  // Fills booked after the front took its copy: the answer with them on top, and the margin of
  // the lots as they stand.

  auto frozen = [&](nb::handle k) {
    nb::object v = get_or_none(acct, k);
    return v.is_none() ? nb::object(nb::int_(0)) : v;
  };
  write_figures(self, w, frozen(VTK("FrozenMargin")), frozen(VTK("FrozenCommission")),
                into_lots(self));
  w.unsettled = true;
}

}  // namespace vantrel::trader::responses
