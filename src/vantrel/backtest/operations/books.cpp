// Rates from the instrument table, the quote snapshot, the flat positions, the frozen amounts and
// the instrument queries of the back-test session.
#include <cmath>

#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "booking/order_checks.h"
#include "frame/frame.h"
#include "py/log.h"
#include "py/polars.h"
#include "py/records.h"
#include "trader/fees/fees.h"
#include "trader/positions/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::backtest::operations {

const char* option_class(nb::handle options_type) {
  return trader::positions::option_class(options_type);
}

namespace {

namespace tp = trader::positions;
namespace fees = trader::fees;

// ---- futures rates: one ratio by money for margins, one fee per contract for every offset ----

nb::dict symbol_marginrate(nb::handle self, nb::handle id) {
  nb::object money = key(instrument(self, id), "OpenRatioByMoney");
  nb::dict m;
  m["LongMarginRatioByMoney"] = money;
  m["ShortMarginRatioByMoney"] = money;
  m["LongMarginRatioByVolume"] = 0;
  m["ShortMarginRatioByVolume"] = 0;
  m["LongMarginRatio"] = money;
  m["ShortMarginRatio"] = money;
  return m;
}

nb::dict symbol_commission(nb::handle self, nb::handle id) {
  nb::object fee = key(instrument(self, id), "OpenRatioByVolume");
  nb::dict m;
  for (const char* pair : {"Open", "Close", "CloseToday"}) {
    m[nb::str((std::string(pair) + "RatioByMoney").c_str())] = 0;
    m[nb::str((std::string(pair) + "RatioByVolume").c_str())] = fee;
  }
  return m;
}

// ---- the quote snapshot ----

nb::object divide(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Decimals of a price tick from its shortest text (a text tick is taken as it is).
int price_decs(nb::handle tick) {
  std::string t = PyUnicode_Check(tick.ptr()) ? text(tick) : text(nb::repr(tick));
  return booking::price_decimals(t);
}

// Completes a quote with price_decs, ins_class and AveragePrice from its instrument.
void complete_quote(nb::handle self, nb::handle quote) {
  nb::object id = key(quote, "InstrumentID");
  nb::object multiple = key(instrument(self, id), "VolumeMultiple");
  nb::object tick = key(instrument(self, id), "PriceTick");
  nb::object options_type = key(instrument(self, id), "OptionsType");
  trader::responses::put(quote, "price_decs", nb::int_(price_decs(tick)));
  trader::responses::put(quote, "ins_class", nb::str(option_class(options_type)));
  nb::object volume = get_or_none(quote, VTK("Volume"));
  nb::object turnover = get_or_none(quote, VTK("Turnover"));
  nb::object average = nb::float_(NAN);
  // A size without a value (empty, or the no-value mark the quote keeps) gives no average.
  if (truthy(volume) && truthy(turnover) && !trader::quotes::detail::no_value(volume) &&
      !trader::quotes::detail::no_value(turnover))
    average = divide(divide(turnover, volume), multiple);
  trader::responses::put(quote, "AveragePrice", average);
}

// The instrument's latest quote at or before the replay's current time: the book's entry, else
// (an instrument not booked, as an unsubscribed one is not) the row the replay released last for
// it. Never a row the replay has not reached, and nothing goes onto the quote channel: a row
// handed out ahead of the replay would later be dropped as a repeat, and an extra item there
// would upset the lockstep's count.
nb::object get_quote(nb::handle self, nb::handle i) {
  nb::object id = key(i, "InstrumentID");
  nb::object book = nb::getattr(self, VTK("_Quote"));
  nb::object unsub = nb::getattr(self, VTK("_UnsubQuote"));
  nb::object held = get_or_none(book, id);
  int unsubscribed = PySequence_Contains(unsub.ptr(), id.ptr());
  if (unsubscribed < 0) throw nb::python_error();
  if (!held.is_none() && !unsubscribed) return held;
  nb::object row = replay::released_row(self, id);
  if (row.is_none()) {
    trader::log_line(self, log::now_text() + " -获取合约" + text(id) + "行情失败,回测尚未回放到该合约的行情\n");
    return nb::none();
  }
  nb::object quote = rec::new_record_dict(frame::imports().Quote, row);
  complete_quote(self, quote);
  if (unsubscribed) {
    // The quote worker leaves an unsubscribed instrument's book entry alone: this is it.
    trader::DataLock hold(self);
    trader::responses::put(book, key(quote, "InstrumentID"), quote);
  }
  return quote;
}

// ---- positions ----

nb::dict build_position(nb::handle self, nb::handle id, nb::handle block_arg) {
  // The seeding at construction asks before the session has a log folder or a caller to wait:
  // an option without rates is seeded with zeros instead of waiting on a query.
  nb::handle block = trader::responses::is_login(self) ? block_arg : nb::handle(Py_False);
  nb::object margin_rates, commission;
  tp::PositionFacts f;
  f.instrument_id = nb::borrow(id);
  nb::object rec;
  nb::object own = nb::borrow(id);
  if (!trader::quotes::is_combination(id)) {
    rec = instrument(self, id);
  } else {
    auto [leg1, leg2] = tp::legs_of(id);
    rec = instrument(self, leg1);
    own = leg1;
    if (!is_option(key(rec, "OptionsType"))) {
      tp::leg_rates(self, leg1, leg2, block, margin_rates, commission);
      instrument(self, leg2);
    }
  }
  f.exchange_id = key(rec, "ExchangeID");
  f.ins_class = option_class(key(rec, "OptionsType"));
  bool future = std::string_view(f.ins_class) == "FUTURE";
  f.strike_price = future ? nb::object(nb::float_(NAN)) : key(rec, "StrikePrice");
  // A combination whose first leg is an option takes that option's own rates.
  if (!margin_rates.is_valid())
    tp::single_rates(self, own, rec, f.ins_class, block, margin_rates, commission);
  tp::choose_margin_rates(margin_rates, f);
  nb::dict record = tp::position_record(f, booking::Sides{});
  record.update(nb::borrow<nb::dict>(commission));
  return record;
}

nb::object get_position(nb::handle self, nb::handle id, nb::handle block) {
  nb::object book = nb::getattr(self, VTK("_Position"));
  if (!truthy(id)) return book;
  nb::object held = get_or_none(book, id);
  if (!held.is_none()) return held;
  // An id the table does not know is answered as the live session answers it.
  if (!tp::computable(self, id)) return tp::nothing(self, id);
  nb::object built = nb::getattr(self, "_get_position")(id, nb::arg("block") = block);
  trader::DataLock hold(self);
  // Another thread may have stored the entry meanwhile: the first one stays the book's.
  held = get_or_none(book, id);
  if (!held.is_none()) return held;
  trader::responses::put(book, id, built);
  return built;
}

nb::object add(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object get_pos_margin(nb::handle self) {
  nb::list entries;
  {
    trader::DataLock hold(self);
    entries = nb::list(nb::getattr(self, "get_position")().attr("values")());
  }
  nb::object total = nb::int_(0);
  for (nb::handle p : entries) total = add(total, key(p, "margin"));
  return total;
}

nb::dict frozen_pos() {
  nb::dict d;
  for (const char* k :
       {"short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his"})
    d[k] = 0;
  return d;
}

// ---- instrument queries ----

nb::object text_eq(const char* column, nb::handle value) {
  return pl::col(column).attr("__eq__")(value);
}
nb::object both(nb::handle a, nb::handle b) { return a.attr("__and__")(b); }

nb::object get_symbols_info(nb::handle self, nb::handle ProductID, nb::handle ExchangeID,
                            nb::handle ProductClass, nb::handle OptionsType) {
  trader::DataLock hold(self);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyData"));
  nb::object c = text_eq("InstLifePhase", nb::str("1"));
  if (truthy(ExchangeID)) c = both(c, text_eq("ExchangeID", ExchangeID));
  if (truthy(ProductID)) c = both(c, text_eq("ProductID", ProductID));
  if (is_text(ProductClass, "Future")) {
    c = both(c, text_eq("ProductClass", nb::str("1")));
  } else if (is_text(ProductClass, "Option")) {
    if (is_text(OptionsType, "CALL")) c = both(c, text_eq("OptionsType", nb::str("1")));
    if (is_text(OptionsType, "PUT")) c = both(c, text_eq("OptionsType", nb::str("2")));
  } else if (is_text(ProductClass, "Combination")) {
    c = both(c, text_eq("ProductClass", nb::str("3")));
  } else if (!truthy(ExchangeID) && !truthy(ProductID)) {
    return table;
  }
  return nb::getattr(self, "sort_by_date")(table.attr("filter")(c),
                                           nb::arg("date_col") = "ExpireDate");
}

}  // namespace

void add_books(nb::dict ns) {
  def_method(
      ns, "get_symbol_marginrate",
      [](nb::handle self, nb::handle id, nb::handle) { return symbol_marginrate(self, id); },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);
  def_method(
      ns, "get_symbol_commission",
      [](nb::handle self, nb::handle id, nb::handle) { return symbol_commission(self, id); },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);
  ns["_backtest_query_wait"] = 1.0;  // seconds a query of the back-test waits for its outcome
  ns["_rate_answer_timeout"] = 30.0;
  def_method(
      ns, "get_option_marginrate",
      [](nb::handle self, nb::handle id, nb::handle price, nb::handle underlying, nb::handle hedge,
         nb::handle block) {
        return fees::option_rates(self, fees::OptionRate::kMargin, {id, price, underlying, hedge},
                                  truthy(block), false);
      },
      nb::arg("InstrumentID"), nb::arg("InputPrice").none(), nb::arg("UnderlyingPrice") = 0,
      nb::arg("HedgeFlag") = "1", nb::arg("block").none() = true);
  def_method(
      ns, "get_option_commission",
      [](nb::handle self, nb::handle id, nb::handle block) {
        return fees::option_rates(self, fees::OptionRate::kCommission, {id}, truthy(block), false);
      },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);
  fees::add_option_price_methods(ns);

  def_method(ns, "get_quote", &get_quote, nb::arg("i"));

  def_method(ns, "_get_position", &build_position, nb::arg("InstrumentID"),
             nb::arg("block").none() = true);
  def_method(
      ns, "get_position",
      [](nb::handle self, nb::handle id, nb::handle block, nb::handle) {
        return get_position(self, id, block);
      },
      nb::arg("InstrumentID").none() = "", nb::arg("block").none() = true,
      nb::arg("_ctp").none() = nb::none());
  // The back-test's books are its own: the query goes nowhere and the book answers at once.
  def_method(
      ns, "get_position_ctp",
      [](nb::handle self, nb::handle id) {
        nb::dict kw;
        kw["wait_return"] = true;
        kw["InstrumentID"] = id;
        nb::getattr(self, "sendreq")("ReqQryInvestorPositionDetail", kw);
        return get_position(self, id, Py_True);
      },
      nb::arg("InstrumentID").none() = "");

  def_method(
      ns, "get_frozen_pos", [](nb::handle, nb::handle) { return frozen_pos(); },
      nb::arg("InstrumentID").none());
  def_method(
      ns, "get_frozen_margin", [](nb::handle, nb::handle, nb::handle) { return 0.0; },
      nb::arg("InstrumentID").none() = "", nb::arg("block").none() = false);
  def_method(
      ns, "get_frozen_commission", [](nb::handle, nb::handle, nb::handle) { return 0.0; },
      nb::arg("InstrumentID").none() = "", nb::arg("block").none() = false);
  def_method(ns, "get_pos_margin", &get_pos_margin);

  def_method(ns, "get_account",
             [](nb::handle self) { return nb::getattr(self, VTK("_AccountDict")); });
  def_method(
      ns, "get_symbol_info", [](nb::handle self, nb::handle id) { return instrument(self, id); },
      nb::arg("InstrumentID").none());
  def_method(ns, "get_symbols_info", &get_symbols_info, nb::arg("ProductID").none() = "",
             nb::arg("ExchangeID").none() = "", nb::arg("ProductClass").none() = "",
             nb::arg("OptionsType").none() = "");
  // The date sort and the option chain look-ups are the live session's own.
  nb::dict live;
  tp::add_frames(live);
  for (const char* name : {"sort_by_date", "get_symbol_option", "get_option"})
    ns[name] = live[name];
}

}  // namespace vantrel::backtest::operations
