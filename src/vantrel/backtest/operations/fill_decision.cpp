// Whether a back-test order fills, and at what: the moment it is made at, its own instrument's
// market at that moment (whether it trades, its latest quote), the live session's checks against
// that quote, and the price it fills at. Order entry books what this decides.
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "booking/order_checks.h"
#include "booking/orders.h"
#include "py/interp.h"
#include "py/log.h"
#include "trader/orders/orders.h"
#include "trader/positions/internal.h"
#include "trader/quotes/quotes.h"

// After Python.h, which the headers above include.
#include <datetime.h>

namespace vantrel::backtest::operations {

namespace {

namespace bk = booking;

constexpr long long kDayUs = 24LL * 3600 * 1000000;

// ---- the moment ----

// The time of the quote the strategy acted on (`signal`, the order's _signal_quote): its
// ctp_datetime (a replayed quote), else its datetime (a get_quote snapshot); none when the order
// carries no such quote.
nb::object signal_time(nb::handle signal) {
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

using Session = replay::ReplayState::Session;
using Sessions = std::vector<Session>;
using TradingSessions = replay::ReplayState::TradingSessions;

// "TypeError: ..." of a Python error. An interrupt or an exit is no fault of the table: it goes on.
std::string error_text(nb::python_error& e) {
  if (!e.matches(PyExc_Exception)) throw;
  return text(nb::getattr(e.type(), "__name__")) + ": " + text(nb::str(e.value()));
}

// An entry of the table that cannot be read: `what` it holds wrong, with the entry itself.
[[noreturn]] void bad_entry(nb::handle entry, const std::string& what) {
  std::string shown = text(nb::repr(entry));
  throw std::invalid_argument(shown + "不合法:" + what);
}

// Where a session's bells came from: the load's own sessions are tarvesk.backtest._bells.Session
// tuples that say so; any other tuple is the user's.
Session::Source source_of(nb::handle item, nb::handle loads) {
  int own = PyObject_IsInstance(item.ptr(), loads.ptr());
  if (own < 0) throw nb::python_error();
  if (!own) return Session::Source::kUser;
  return text(item.attr("source")) == "table" ? Session::Source::kTable : Session::Source::kTicks;
}

// One session of an instrument's entry: (open, close) every day, or (open, close, from, until)
// for the moments between two date-times (None: unbounded), where the hours changed within the
// data. A session that cannot be read is refused naming it.
Session session_of(nb::handle item, nb::handle time_type, nb::handle loads) {
  if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr()))
    bad_entry(item, "应为(开盘, 收盘)或(开盘, 收盘, 起, 止)");
  size_t n = nb::len(item);
  if (n != 2 && n != 4)
    bad_entry(item, "应为(开盘, 收盘)或(开盘, 收盘, 起, 止),得到" + std::to_string(n) + "项");
  const char* bells[] = {"开盘", "收盘"};
  for (int k : {0, 1}) {
    int is_time = PyObject_IsInstance(nb::object(item[k]).ptr(), time_type.ptr());
    if (is_time < 0) throw nb::python_error();
    if (!is_time)
      bad_entry(item, std::string(bells[k]) + "应为datetime.time,得到" + text(nb::repr(item[k])));
  }
  Session s{clock_of(item[0]), clock_of(item[1]), LLONG_MIN, LLONG_MAX, source_of(item, loads)};
  if (s.open == s.close) bad_entry(item, "收盘与开盘相同");
  if (n == 4) {
    const char* bounds[] = {"起", "止"};
    Instant bound;
    for (int k : {2, 3}) {
      nb::object at = item[k];
      if (at.is_none()) continue;
      if (!instant_of(at, bound))
        bad_entry(item, std::string(bounds[k - 2]) + "应为日期时间或None,得到" + text(nb::repr(at)));
      (k == 2 ? s.from : s.until) = bound.absolute;
    }
  }
  return s;
}

// The driver's trading_sessions, read whole once per session before any of it is trusted: an
// entry that cannot be read keeps its instrument's error (naming the entry), a table that cannot
// be read the table's, and every order they touch is refused with it (never filled unchecked).
const TradingSessions& trading_sessions(nb::handle self) {
  replay::ReplayState& st = replay::replay_state(self);
  if (st.sessions) return *st.sessions;
  TradingSessions read;
  try {
    // A driver without the table has none; one whose table raises has one that cannot be read.
    nb::object driver = nb::getattr(self, VTK("backtest"), nb::none());
    nb::object table = nb::steal(PyObject_GetAttrString(driver.ptr(), "trading_sessions"));
    if (!table.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
    } else if (!table.is_none()) {
      nb::object time_type = nb::module_::import_("datetime").attr("time");
      nb::object loads = nb::module_::import_("tarvesk.backtest._bells").attr("Session");
      for (nb::handle entry : table.attr("items")()) {
        std::string id = text(entry[0]);
        nb::object sessions = entry[1];
        try {
          if (!PyList_Check(sessions.ptr()) && !PyTuple_Check(sessions.ptr()))
            bad_entry(sessions, "应为时段的列表");
          Sessions own;
          for (nb::handle item : sessions) own.push_back(session_of(item, time_type, loads));
          read.spans[id] = std::move(own);
        } catch (nb::python_error& e) {
          read.errors[id] = error_text(e);
        } catch (const std::invalid_argument& e) {
          read.errors[id] = e.what();
        }
      }
    }
  } catch (nb::python_error& e) {
    read = TradingSessions{};
    read.error = error_text(e);
  }
  st.sessions.emplace(std::move(read));
  return *st.sessions;
}

// HH:MM:SS of microseconds of the clock, with the microseconds when there are any.
std::string clock_text(long long us) {
  char out[32];
  long long s = us / 1000000;
  int n = std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  if (us % 1000000) std::snprintf(out + n, sizeof out - n, ".%06lld", us % 1000000);
  return out;
}

// The clock from 18:00, on which a trading day's sessions run in their order (a night over
// midnight is one stretch of it, the day's sessions after it).
long long evening_clock(long long clock) {
  constexpr long long kEveningUs = 18LL * 3600 * 1000000;
  return ((clock - kEveningUs) % kDayUs + kDayUs) % kDayUs;
}

// Whether a quote shows a trade of its trading day: its day's Volume above 0 (an empty cell, a
// text or the API's no-value mark shows none).
bool shows_trade(nb::handle quote) {
  nb::object volume = get_or_none(quote, VTK("Volume"));
  if (volume.is_none()) return false;
  double v = PyFloat_AsDouble(volume.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return v > 0 && v < trader::quotes::detail::kNoValueFrom;
}

// Whether `quote`, made at `q`, was made in the trading day `day` of the moment `t`, at or after
// that day's opening call auction (its tick, at `auction` on the evening clock), or before it with
// a trade of that day: a trade the hours give to the open's auction (stamped a few minutes early)
// is the market the open starts from. Only the opening auction voids a quote: the exchange's book
// stands through the pause, the lunch break and from the night into the day. Without a trading
// day on both sides, the quote belongs to the moment's when it came since the evening (18:00)
// before the moment, and its Volume, which may be the day before's, shows no trade of this one.
bool quoted_since_auction(const Instant& q, nb::handle quote, const Instant& t, nb::handle day,
                          long long auction) {
  nb::object quote_day = get_or_none(quote, VTK("TradingDay"));
  bool dated = !quote_day.is_none() && !day.is_none();
  bool same_day = dated ? quote_day.equal(day) : q.absolute >= t.absolute - evening_clock(t.clock);
  return same_day && (evening_clock(q.clock) >= auction || (dated && shows_trade(quote)));
}

// Where a refusal's bell came from, as its text says.
std::string source_text(const Session& s) {
  switch (s.source) {
    case Session::Source::kTable:
      return "交易所公布的交易时段";
    case Session::Source::kTicks:
      return "由该品种行情推断的交易时段";
    default:
      return "用户设定的交易时段";
  }
}

// The refusal of an order for `id` whose market does not trade at `when` (of trading day `day`),
// by the sessions its quotes reveal, with a text that says which, naming the bell it judged by and
// where that bell came from: the moment lies outside them (the session that ended last before it
// has closed, the next not opened), or inside one while the
// instrument has not quoted since its trading day's opening call auction (its latest quote came
// before it and shows no trade of the day: an opening tick replayed after the moment's, or a
// contract quiet since the open), or in the five minutes before an open (not opened yet). Later
// quotes are never looked at. A table that could not be read refuses with its error. Null while
// it trades, or when the times or its sessions are not known.
nb::object closed_market(nb::handle self, nb::handle i, nb::handle id, nb::handle quote,
                         nb::handle when, nb::handle day) {
  const TradingSessions& table = trading_sessions(self);
  std::string name = text(id);
  const std::string* unread = &table.error;
  if (unread->empty()) {
    auto failed = table.errors.find(name);
    unread = failed == table.errors.end() ? nullptr : &failed->second;
  }
  if (unread)
    return order_refusal(i, "回测无法读取合约" + name + "的交易时段(BackTest.trading_sessions):" +
                                *unread + ",无法判断其市场此刻是否交易,无法成交");
  auto found = table.spans.find(name);
  if (found == table.spans.end() || found->second.empty() || quote.is_none()) return nb::object();
  nb::object last = quote_time(quote);
  Instant t, q;
  if (!instant_of(when, t) || !instant_of(last, q)) return nb::object();
  // Nothing matches in the five minutes before an open (a trading day's first open has its call
  // auction there; the pause before 10:30 and 13:30 has none); the auction's tick, stamped a
  // minute before the open, shows the opening price and is the instrument's quote from it on.
  constexpr long long kAuctionUs = 5LL * 60 * 1000000, kAuctionTickUs = 60LL * 1000000;
  const Session *opening = nullptr, *inside = nullptr, *first = nullptr, *ended = nullptr;
  long long since_close = kDayUs;
  for (const Session& s : found->second) {
    if (t.absolute < s.from || t.absolute >= s.until) continue;
    // The trading day's first session: its opening call auction is the one that voids a quote.
    if (!first || evening_clock(s.open) < evening_clock(first->open)) first = &s;
    // On the clock's circle: a close before its open runs past midnight.
    long long since = ((t.clock - s.open) % kDayUs + kDayUs) % kDayUs;
    long long length = ((s.close - s.open) % kDayUs + kDayUs) % kDayUs;
    if (since <= length)
      inside = &s;
    else if (kDayUs - since <= kAuctionUs)
      opening = &s;
    // The session that ended most recently before the moment: the close an ended market names.
    long long after = ((t.clock - s.close) % kDayUs + kDayUs) % kDayUs;
    if (after < since_close) {
      since_close = after;
      ended = &s;
    }
  }
  std::string head = "回测只成交交易时段内的报单:合约" + name;
  std::string latest = ",最后行情时间" + text(nb::str(last));
  if (inside) {
    if (quoted_since_auction(q, quote, t, day, evening_clock(first->open) - kAuctionTickUs))
      return nb::object();
    return order_refusal(i, head + "本交易时段(" + clock_text(first->open) + "开盘," +
                                source_text(*first) + ")尚无行情" + latest + "在开盘之前,无法成交");
  }
  if (opening)
    return order_refusal(i, head + "的市场尚未开盘(" + clock_text(opening->open) + "开盘," +
                                source_text(*opening) + ")" + latest + ",无法成交");
  // No session applies to the moment's date: nothing of the table names a bell.
  if (!ended) return order_refusal(i, head + "的交易时段已结束" + latest + ",无法成交");
  return order_refusal(i, head + "的交易时段已于" + clock_text(ended->close) + "收盘(" +
                              source_text(*ended) + ")" + latest + ",无法成交");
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

// ---- the books ----

// What an opening leg holds back beyond its commission: a future's margin at its position's rates,
// an option buyer's premium, an option seller's margin; as the live session costs them.
double held_back(nb::handle self, const FillLeg& l, double volume) {
  if (l.option && l.buy)
    return volume * num(nb::getattr(self, VTK("get_option_royalty"))(l.id, pyfloat(l.price)));
  if (l.option)
    return volume * num(nb::getattr(self, VTK("get_option_magin"))(l.id, pyfloat(l.price),
                                                                    nb::arg("block") = false));
  nb::handle rate = l.buy ? VTK("margin_rate_long") : VTK("margin_rate_short");
  nb::handle per_lot = l.buy ? VTK("margin_volume_long") : VTK("margin_volume_short");
  return bk::volume_cost(volume, l.price, l.multiple, num(key(l.position, rate)),
                         num(key(l.position, per_lot)));
}

// The legs of the order with what their booking reads, each checked as the live session checks
// it: an open's legs costed together against the available funds, a close's volume against each
// leg's closable contracts. The refusal, or an invalid object with d.legs filled. Under data_lock.
nb::object check_books(nb::handle self, nb::handle i, FillDecision& d,
                       const std::vector<nb::object>& ids, const std::vector<double>& prices) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object account = nb::getattr(self, VTK("_AccountDict"));
  const double volume = num(d.volume_word);
  double cost = 0.0;
  for (size_t k = 0; k < ids.size(); ++k) {
    FillLeg l;
    l.id = ids[k];
    l.record = item(table, l.id);
    l.price = prices[k];
    l.option = is_option(key(l.record, VTK("OptionsType")));
    l.buy = k == 0 ? d.buy : !d.buy;  // a combination's second leg goes the other way
    l.rates = nb::getattr(self, l.option ? "get_option_commission" : "get_symbol_commission")(
        l.id, nb::arg("block") = true);
    l.position = nb::getattr(self, VTK("get_position"))(l.id);
    l.multiple = num(key(l.record, VTK("VolumeMultiple")));
    l.exchange = text(key(l.record, VTK("ExchangeID")));
    nb::object refused;
    if (d.open) {
      double margins = num(nb::getattr(self, VTK("get_frozen_margin"))(nb::arg("block") = true));
      double commissions =
          num(nb::getattr(self, VTK("get_frozen_commission"))(nb::arg("block") = true));
      double commission =
          bk::volume_cost(volume, l.price, l.multiple, num(key(l.rates, VTK("OpenRatioByMoney"))),
                          num(key(l.rates, VTK("OpenRatioByVolume"))));
      l.held = held_back(self, l, volume);
      cost = cost + (0.0 + commission + l.held);
      double available = bk::available_funds(trader::orders::account_funds(account), margins,
                                             commissions);
      refused = trader::orders::refuse_funds(self, i, cost, available, kRefusalForm);
    } else {
      l.position.attr("update")(nb::getattr(self, VTK("get_frozen_pos"))(l.id));
      std::optional<bk::Closable> room =
          bk::closable(l.exchange, l.buy, d.close_today ? "CloseToday" : "Close",
                       trader::orders::held_volumes(l.position));
      if (room)
        refused = trader::orders::refuse_close(self, i, l.id, d.volume, *room, kRefusalForm);
    }
    if (refused.is_valid()) return refused;
    d.legs.push_back(std::move(l));
  }
  return nb::object();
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

nb::object order_refusal(nb::handle i, const std::string& why) {
  // Not logged: the self the live form logs through is not needed.
  return trader::orders::refusal(nb::handle(), i, "报单:" + why, kRefusalForm);
}

FillDecision decide_fill(nb::handle self, nb::handle i) {
  FillDecision d;
  d.id = key(i, VTK("InstrumentID"));
  d.limit = key(i, VTK("LimitPrice"));
  if (d.limit.is_none()) {
    std::string fault = trader::orders::named_fault("LimitPrice", d.limit, "一个价格(float 或 int)");
    d.refusal = order_refusal(i, "限价为空,回测不成交市价单" + fault);
    return d;
  }
  nb::object signal = get_or_none(i, VTK("_signal_quote"));
  d.when = signal_time(signal);
  if (d.when.is_none()) {
    d.refusal = order_refusal(i,
                              "报单须带键'_signal_quote':策略据以下单的那条行情(含TradingDay,以及"
                              "ctp_datetime或datetime),回放之外成交行的时间与交易日取自它");
    return d;
  }
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  // Only a text names an instrument (and a look-up of an unhashable value would raise).
  if (!PyUnicode_Check(d.id.ptr()) || !has_key(table, d.id)) {
    d.refusal = trader::orders::refuse_unknown_instrument(self, d.id, kRefusalForm);
    return d;
  }
  nb::object own_record = item(table, d.id);
  d.trading_day = key(signal, VTK("TradingDay"));
  // In a replay the fill is the strategy's act at the row released last: a signal quote older
  // than it (the other leg's last quote, a get_quote snapshot) would date the fill back and list
  // it before fills made earlier.
  nb::object moment_time, moment_day;
  if (replay::strategy_moment(self, moment_time, moment_day)) {
    if (!moment_time.is_none()) d.when = moment_time;
    if (!moment_day.is_none()) d.trading_day = moment_day;
  }

  // Quotes first: a snapshot goes onto the quote channel, which is never waited on under the lock.
  nb::object own_quote = quote_of(self, d.id);
  d.comb = is_text(key(own_record, VTK("ProductClass")), "3");
  // The live session's checks of input, volume, limits and tick, with its texts. A combination
  // without a recorded quote of its own is priced from its legs below.
  if (own_quote.is_none() && !d.comb) {
    d.refusal = order_refusal(i, "获取合约行情快照失败,无法检查价格,合约:" + text(d.id));
    return d;
  }
  trader::orders::OrderCheckPolicy how{
      .zero_bound_is_none = true, .self_trade = false, .form = kRefusalForm};
  // The order's words are read here, once: the checks judge them and the booking uses them.
  d.volume_word = key(i, VTK("Volume"));
  d.direction_word = key(i, VTK("Direction"));
  d.offset_word = key(i, VTK("Offset"));
  d.refusal = trader::orders::check_order(
      self, i, {d.id, d.limit, d.volume_word, d.direction_word, d.offset_word}, own_record,
      own_quote, how);
  if (d.refusal.is_valid()) return d;
  // The checks passed: the order's words are the ones they allow.
  d.buy = is_text(d.direction_word, "Buy");
  d.open = is_text(d.offset_word, "Open");
  d.close_today = is_text(d.offset_word, "CloseToday");
  d.volume = static_cast<long long>(num(d.volume_word));
  d.exchange_word = key(i, VTK("ExchangeID"));
  d.limit_price = num(d.limit);

  std::vector<nb::object> ids;
  std::vector<double> prices;
  if (d.comb) {
    // Only a combination's legs are priced from their own quotes, each leg only while its own
    // market trades; a single instrument fills at its limit, checked against its quote above.
    auto [l1, l2] = trader::positions::legs_of(d.id);
    ids = {l1, l2};
    std::vector<nb::object> quotes;
    for (nb::handle id : ids) {
      quotes.push_back(quote_of(self, id));
      d.refusal = closed_market(self, i, id, quotes.back(), d.when, d.trading_day);
      if (d.refusal.is_valid()) return d;
    }
    d.refusal = combination_prices(i, ids, quotes, d.buy, d.limit_price, prices);
  } else {
    ids = {d.id};
    prices = {d.limit_price};
    d.refusal = closed_market(self, i, d.id, own_quote, d.when, d.trading_day);
    if (!d.refusal.is_valid())
      d.refusal = unmarketable(i, d.id, own_quote, d.buy, d.limit_price);
  }
  if (d.refusal.is_valid()) return d;

  // The books: the day the fill belongs to first (a close on SHFE/INE asks for today's or earlier
  // contracts), then the live session's funds and closable-volume rules, leg by leg.
  d.hold = std::make_unique<trader::DataLock>(self);
  roll_trading_day(self, d.trading_day);
  d.refusal = check_books(self, i, d, ids, prices);
  d.counted = d.refusal.is_valid();
  return d;
}

}  // namespace vantrel::backtest::operations
