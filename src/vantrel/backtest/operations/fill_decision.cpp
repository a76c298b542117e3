// Whether a back-test order fills, and at what: the moment it is made at, its own instrument's
// market at that moment (whether it trades, its latest quote), the live session's checks against
// that quote, and the price it fills at. Order entry books what this decides.
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "py/interp.h"
#include "py/log.h"
#include "trader/orders/orders.h"
#include "trader/positions/internal.h"
#include "trader/quotes/quotes.h"

// After Python.h, which the headers above include.
#include <datetime.h>

namespace vantrel::backtest::operations {

namespace {

constexpr long long kDayUs = 24LL * 3600 * 1000000;

// ---- the moment ----

// The time of the quote the strategy acted on: its ctp_datetime (a replayed quote), else its
// datetime (a get_quote snapshot); none when the order carries no such quote.
nb::object signal_time(nb::handle i) {
  nb::object signal = get_or_none(i, VTK("_signal_quote"));
  if (signal.is_none() || !PyMapping_Check(signal.ptr()) || !has_key(signal, VTK("TradingDay")))
    return nb::none();
  return quote_time(signal);
}

// ---- the market's sessions ----

// Microseconds of the clock of a date-time or a time, read from its attributes.
long long clock_of(nb::handle t) {
  auto field = [&](const char* name) { return static_cast<long long>(num(t.attr(name))); };
  return ((field("hour") * 60 + field("minute")) * 60 + field("second")) * 1000000 +
         field("microsecond");
}

// A date-time as microseconds of its clock and since the start of its calendar.
struct Instant {
  long long clock = 0, absolute = 0;
};

// False when `t` is no date-time. The times compared come from the driver's one datetime column,
// so they share its zone.
bool instant_of(nb::handle t, Instant& out) {
  long long day;
  DateTimeFields f;
  if (plain_datetime_fields(t, f)) {
    out.clock = ((f.hour * 60LL + f.minute) * 60 + f.second) * 1000000 + f.microsecond;
    // Days since 0001-01-01 of the proleptic Gregorian calendar, as date.toordinal() counts.
    static const int before[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long y = f.year - 1;
    bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    day = y * 365 + y / 4 - y / 100 + y / 400 + before[f.month] + (leap && f.month > 2) + f.day;
  } else {
    if (!nb::hasattr(t, "toordinal") || !nb::hasattr(t, "microsecond")) return false;
    out.clock = clock_of(t);
    day = static_cast<long long>(num(t.attr("toordinal")()));
  }
  out.absolute = day * kDayUs + out.clock;
  return true;
}

using Sessions = std::vector<std::pair<long long, long long>>;

// The sessions of `id` from the driver's trading_sessions, read once per session; null when the
// driver gives none for it (a driver without the table, or a market that never breaks).
const Sessions* sessions_of(nb::handle self, nb::handle id) {
  replay::ReplayState& st = replay::replay_state(self);
  if (!st.sessions) {
    st.sessions.emplace();
    nb::object table =
        nb::getattr(nb::getattr(self, VTK("backtest"), nb::none()), "trading_sessions", nb::none());
    if (!table.is_none()) {
      for (auto [iid, pairs] : nb::cast<nb::dict>(table)) {
        Sessions& own = (*st.sessions)[text(iid)];
        for (nb::handle pair : pairs) {
          own.emplace_back(clock_of(pair[0]), clock_of(pair[1]));
        }
      }
    }
  }
  auto found = st.sessions->find(text(id));
  return found == st.sessions->end() || found->second.empty() ? nullptr : &found->second;
}

// The refusal of an order for `id` whose market does not trade at `when`: the moment lies outside
// the sessions its quotes reveal, or its latest quote came before the session the moment lies in
// opened (the session of that quote has ended, the next has shown no quote of it yet). Later
// quotes are never looked at. Null while it trades, or when the times or its sessions are not
// known.
nb::object closed_market(nb::handle self, nb::handle i, nb::handle id, nb::handle quote,
                         nb::handle when) {
  const Sessions* sessions = sessions_of(self, id);
  if (!sessions || quote.is_none()) return nb::object();
  nb::object last = quote_time(quote);
  Instant t, q;
  if (!instant_of(when, t) || !instant_of(last, q)) return nb::object();
  for (auto [open, close] : *sessions) {
    // On the clock's circle: a close before its open runs past midnight.
    long long since = ((t.clock - open) % kDayUs + kDayUs) % kDayUs;
    long long length = ((close - open) % kDayUs + kDayUs) % kDayUs;
    if (since <= length) {
      if (q.absolute >= t.absolute - since) return nb::object();
      break;
    }
  }
  return order_refusal(i, "回测只成交交易时段内的报单:合约" + text(id) + "的交易时段已结束,最后行情时间" +
                              text(nb::str(last)) + ",无法成交");
}

// ---- the price ----

nb::object quote_of(nb::handle self, nb::handle id) {
  nb::dict ask;
  ask[VTK("InstrumentID")] = id;
  ask[VTK("wait_return")] = true;
  return nb::getattr(self, VTK("get_quote"))(ask);
}

// The price a leg of a combination fills at: its last price within the limits, else the previous
// settlement; NaN when the leg has no quote or neither price is usable.
double leg_price(nb::handle quote) {
  if (quote.is_none()) return NAN;
  double last = num(key(quote, VTK("LastPrice")));
  double price = num(key(quote, VTK("UpperLimitPrice"))) >= last &&
                         last >= num(key(quote, VTK("LowerLimitPrice")))
                     ? last
                     : num(key(quote, VTK("PreSettlementPrice")));
  return std::isfinite(price) && price > 0 ? price : NAN;
}

// The fill prices of a combination's legs, or the refusal: every leg needs a usable price, and
// the legs' spread must meet the limit (a buy pays at most it, a sell gets at least it).
nb::object combination_prices(nb::handle i, const std::vector<nb::object>& ids,
                              const std::vector<nb::object>& quotes, bool buy, double limit,
                              std::vector<double>& prices) {
  for (size_t k = 0; k < ids.size(); ++k) {
    prices.push_back(leg_price(quotes[k]));
    if (std::isnan(prices.back()))
      return order_refusal(
          i, "组合腿" + text(ids[k]) + "没有可用价格(无行情,或最新价与昨结算价都不可用),无法成交");
  }
  double spread = prices[0] - prices[1];
  if (buy ? spread > limit : spread < limit)
    return order_refusal(i, std::string("组合腿价差") + repr_float(spread) + (buy ? "高于" : "低于") +
                                "报单限价" + repr_float(limit) + ",无法成交");
  return nb::object();
}

// The back-test keeps no order book: an order that would rest (a buy below its own instrument's
// last price, a sell above it) never fills, rather than fill at its own price at once. The price
// is the instrument's latest replayed quote at the strategy's moment, whichever instrument the
// signal quote belongs to: a pair strategy's order carries the other leg's quote. A last price
// that holds no value (empty, or the API's no-value mark) is not checked.
nb::object unmarketable(nb::handle i, nb::handle iid, nb::handle own_quote, bool buy,
                        double limit) {
  nb::object last_obj = get_or_none(own_quote, VTK("LastPrice"));
  if (!(PyFloat_Check(last_obj.ptr()) || PyLong_Check(last_obj.ptr())) ||
      trader::quotes::detail::no_value(last_obj))
    return nb::object();
  double last = num(last_obj);
  if (!std::isfinite(last) || (buy ? limit >= last : limit <= last)) return nb::object();
  return order_refusal(i, std::string("回测只成交能立即成交的报单:") + (buy ? "买入" : "卖出") +
                              "限价" + repr_float(limit) + (buy ? "低于" : "高于") + "合约" +
                              text(iid) + "的最新价" + repr_float(last) + ",无法成交");
}

}  // namespace

bool plain_datetime_fields(nb::handle t, DateTimeFields& out) {
  // The interface pointer (PyDateTimeAPI) is a static of each file: this is the one file that
  // reads the fields through it.
  static const bool loaded = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
    return PyDateTimeAPI != nullptr;
  }();
  PyObject* p = t.ptr();
  if (!loaded || !py::fast_paths() || !PyDateTime_CheckExact(p)) return false;
  out = {PyDateTime_GET_YEAR(p),          PyDateTime_GET_MONTH(p),
         PyDateTime_GET_DAY(p),           PyDateTime_DATE_GET_HOUR(p),
         PyDateTime_DATE_GET_MINUTE(p),   PyDateTime_DATE_GET_SECOND(p),
         PyDateTime_DATE_GET_MICROSECOND(p)};
  return true;
}

nb::object quote_time(nb::handle quote) {
  nb::object when = get_or_none(quote, VTK("ctp_datetime"));
  return when.is_none() ? get_or_none(quote, VTK("datetime")) : when;
}

std::string refusal_head() { return log::now_text() + " -报单:"; }

nb::object order_refusal(nb::handle i, const std::string& why) {
  return nb::str((refusal_head() + why + ",报单参数:" + text(i) + "\n").c_str());
}

FillDecision decide_fill(nb::handle self, nb::handle i) {
  FillDecision d;
  nb::object iid = key(i, VTK("InstrumentID"));
  nb::object limit = key(i, VTK("LimitPrice"));
  d.when = signal_time(i);
  if (d.when.is_none()) {
    d.refusal = order_refusal(i,
                              "报单须带键'_signal_quote':策略据以下单的那条行情(含TradingDay,以及"
                              "ctp_datetime或datetime),回放之外成交行的时间与交易日取自它");
    return d;
  }
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  // Only a text names an instrument (and a look-up of an unhashable value would raise).
  if (!PyUnicode_Check(iid.ptr()) || !has_key(table, iid)) {
    d.refusal = trader::orders::refuse_unknown_instrument(self, iid);
    return d;
  }
  nb::object own_record = item(table, iid);
  d.trading_day = key(key(i, VTK("_signal_quote")), VTK("TradingDay"));
  // In a replay the fill is the strategy's act at the row released last: a signal quote older
  // than it (the other leg's last quote, a get_quote snapshot) would date the fill back and list
  // it before fills made earlier.
  nb::object moment_time, moment_day;
  if (replay::strategy_moment(self, moment_time, moment_day)) {
    if (!moment_time.is_none()) d.when = moment_time;
    if (!moment_day.is_none()) d.trading_day = moment_day;
  }

  // Quotes first: a snapshot goes onto the quote channel, which is never waited on under the lock.
  nb::object own_quote = quote_of(self, iid);
  d.comb = is_text(key(own_record, VTK("ProductClass")), "3");
  // The live session's checks of input, volume, limits and tick, with its texts. A combination
  // without a recorded quote of its own is priced from its legs below.
  if (own_quote.is_none() && !d.comb) {
    d.refusal = order_refusal(i, "获取合约行情快照失败,无法检查价格,合约:" + text(iid));
    return d;
  }
  trader::orders::OrderCheckPolicy how{.zero_bound_is_none = true, .self_trade = false};
  d.refusal = trader::orders::check_order(self, i, own_record, own_quote, how);
  if (d.refusal.is_valid()) return d;
  if (d.comb) {
    auto [l1, l2] = trader::positions::legs_of(iid);
    d.leg_ids = {l1, l2};
  } else {
    d.leg_ids = {iid};
  }
  bool buy = is_text(key(i, VTK("Direction")), "Buy");
  double limit_price = num(limit);
  if (!d.comb) {
    d.refusal = closed_market(self, i, iid, own_quote, d.when);
    if (!d.refusal.is_valid()) d.refusal = unmarketable(i, iid, own_quote, buy, limit_price);
    return d;
  }
  // Only a combination's legs are priced from their own quotes, each leg only while its own
  // market trades; a single instrument fills at its limit, checked against its quote above.
  std::vector<nb::object> quotes;
  for (nb::handle id : d.leg_ids) {
    quotes.push_back(quote_of(self, id));
    d.refusal = closed_market(self, i, id, quotes.back(), d.when);
    if (d.refusal.is_valid()) return d;
  }
  d.refusal = combination_prices(i, d.leg_ids, quotes, buy, limit_price, d.prices);
  return d;
}

}  // namespace vantrel::backtest::operations
