// The position of a two-leg combination, built afresh from its legs' open lots on every call, and
// its public query.
#include <cmath>
#include <vector>

#include "booking/comb_position.h"
#include "trader/combinations/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::combinations {

namespace {

using booking::LegLot;
using quotes::detail::flt;
using quotes::detail::is_code;
using quotes::detail::num;

// NaN is this file's mark for "no figure": the strike of a combination that is no option, the open
// price of a side without volume, and a profit that cannot be worked out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

long long volume_of(nb::handle v) {
  if (PyLong_Check(v.ptr())) {
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
  }
  return static_cast<long long>(num(v));
}

// Compares as Python does, so 0 and 0.0 are both zero. Unlike truthy, it takes None as nonzero,
// because None != 0 holds.
bool nonzero(nb::handle v) {
  int r = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_NE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// A leg's quote, or None when the quote book has none (or an empty one) yet.
nb::object quote_of(nb::handle quotes, nb::handle leg) {
  nb::object q = get_or_none(quotes, leg);
  if (q.is_none() || !truthy(q)) return nb::none();
  return q;
}

// A missing quote fails the test without asking check_price, which needs the quote's prices.
bool passes(nb::handle self, nb::handle quote) {
  if (quote.is_none()) return false;
  return truthy(nb::getattr(self, VTK("check_price"))(quote));
}

struct Lots {
  std::vector<LegLot> first, second;
};

// The open lots of both legs, read under data_lock into values: trade returns that land while the
// position is computed change none of them.
Lots read_lots(nb::handle self, nb::handle leg1, nb::handle leg2, nb::handle volume_field) {
  Lots out;
  // Read once before the walk, so that all lots are judged against the same day.
  nb::object trading_day = nb::getattr(self, VTK("TradingDay"), nb::none());
  DataLock hold(self);
  for (nb::handle d : values_of(nb::getattr(self, VTK("_PositionDetailDict")))) {
    nb::object iid = item(d, VTK("InstrumentID"));
    std::vector<LegLot>* into = equal(iid, leg1)   ? &out.first
                                : equal(iid, leg2) ? &out.second
                                                   : nullptr;
    if (!into) continue;
    // The caller picks the field, and a lot whose picked field is zero or None is dropped even if
    // its other volume field is not.
    nb::object v = item(d, volume_field);
    if (!truthy(v)) continue;
    nb::object dir = item(d, VTK("Direction"));
    // A lot of neither direction pairs with nothing and counts on no side.
    if (!is_text(dir, "0") && !is_text(dir, "1")) continue;
    LegLot l;
    l.is_long = is_text(dir, "0");
    // When TradingDay is not set, the comparison is with None, so a lot carrying a date does not
    // count as today's.
    l.today = equal(item(d, VTK("OpenDate")), trading_day);
    l.volume = volume_of(v);
    l.open_price = num(item(d, VTK("OpenPrice")));
    into->push_back(l);
  }
  return out;
}

nb::object price(nb::handle quote, nb::handle name) { return item(quote, name); }

// Accepted: a combination instrument (ProductClass "3") whose two legs are instruments of the book.
bool supported(nb::handle self, nb::handle id, nb::object& leg1, nb::object& leg2) {
  // leg1 and leg2 are outputs the caller may rely on only after true: an early return leaves them
  // unset. The tests run in this order because a missing record cannot be asked for its
  // ProductClass.
  nb::object book = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object rec = get_or_none(book, id);
  if (rec.is_none() || !is_text(get_or_none(rec, VTK("ProductClass")), "3")) return false;
  if (!quotes::combination_legs(id, leg1, leg2)) return false;
  return has_key(book, leg1) && has_key(book, leg2);
}

// Works from the books as they stand and returns a new dict, empty without a log line for an
// unsupported id. Rates are fetched first, then the legs' lots are paired and valued, and the
// frozen volumes and commission are merged in last.
nb::object comb_position(nb::handle self, nb::handle InstrumentID, nb::handle best_price,
                         nb::handle block) {
  nb::object leg1, leg2;
  if (!supported(self, InstrumentID, leg1, leg2)) return nb::dict();
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  nb::object q1 = quote_of(quotes, leg1), q2 = quote_of(quotes, leg2);

  nb::object book = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object comb = item(book, InstrumentID);
  // One multiplier serves the profit of both sides: the first leg's, or the second's when the
  // first is zero or None.
  nb::object multiplier = item(item(book, leg1), VTK("VolumeMultiple"));
  if (!truthy(multiplier)) multiplier = item(item(book, leg2), VTK("VolumeMultiple"));

  nb::object exchange = item(comb, VTK("ExchangeID"));
  // Decides which volume read_lots counts, and with it which lots can be paired at all.
  nb::handle volume_field = is_text(exchange, "DCE") || is_text(exchange, "GFEX")
                                ? VTK("TimeFirstVolume")
                                : VTK("Volume");
  nb::object options_type = item(comb, VTK("OptionsType"));
  nb::object strike = item(comb, VTK("StrikePrice"));
  // Call is tested first and put only if that fails, so at most one holds. With neither, the class
  // is COMB and the rates come from the legs.
  const bool call = is_code(options_type, 1), put = !call && is_code(options_type, 2);
  const bool option = call || put;
  nb::handle ins_class = call ? VTK("CALL") : put ? VTK("PUT") : VTK("COMB");
  if (!option) strike = flt(kNaN);

  nb::object margin, commission;
  if (!option) {
    // Only the first leg's rates reach the result; what the calls for the second leg return is not
    // kept.
    margin = nb::getattr(self, VTK("get_symbol_marginrate"))(leg1, nb::arg("block") = block);
    commission = nb::getattr(self, VTK("get_symbol_commission"))(leg1, nb::arg("block") = block);
    nb::getattr(self, VTK("get_symbol_marginrate"))(leg2, nb::arg("block") = block);
    nb::getattr(self, VTK("get_symbol_commission"))(leg2, nb::arg("block") = block);
  } else {
    nb::object own = get_or_none(quotes, InstrumentID);
    // The option margin rate needs a price: the combination's own last price, or its strike while
    // the book has no quote for it.
    nb::object input = own.is_none() ? strike : item(own, VTK("LastPrice"));
    margin = nb::getattr(self, VTK("get_option_marginrate"))(InstrumentID, input,
                                                             nb::arg("block") = block);
    commission =
        nb::getattr(self, VTK("get_option_commission"))(InstrumentID, nb::arg("block") = block);
  }

  nb::object rate_long, rate_short, volume_long, volume_short;
  nb::object by_money = item(margin, VTK("LongMarginRatioByMoney"));
  nb::object by_volume = item(margin, VTK("LongMarginRatioByVolume"));
  // Margin records come with two sets of field names, and the long ratios choose the set for both
  // sides. With LongMarginRatioByMoney 0.08 and LongMarginRatioByVolume 0, the ByMoney and
  // ByVolume fields are used; with both 0, the plain ratios are used and the per-volume rates
  // become 0.0.
  if (nonzero(by_money) || nonzero(by_volume)) {
    rate_long = by_money;
    rate_short = item(margin, VTK("ShortMarginRatioByMoney"));
    volume_long = by_volume;
    volume_short = item(margin, VTK("ShortMarginRatioByVolume"));
  } else {
    rate_long = item(margin, VTK("LongMarginRatio"));
    rate_short = item(margin, VTK("ShortMarginRatio"));
    volume_long = volume_short = flt(0.0);
  }

  booking::CombSides p;
  double profit_long = kNaN, profit_short = kNaN;
  if (nb::len(nb::getattr(self, VTK("_PositionDetailDict"))) != 0) {
    Lots lots = read_lots(self, leg1, leg2, volume_field);
    // A combination needs a lot from each leg. If either has none, both profits stay NaN.
    if (!lots.first.empty() && !lots.second.empty()) {
      p = booking::pair_legs(lots.first, lots.second, truthy(best_price));
      double vm = num(multiplier);
      // Closing a long combination sells the first leg at its bid and buys the second at its ask:
      // with 100 and 40 the spread closes at 60. Both quotes must pass, or the profit stays NaN
      // instead of resting on one leg.
      if (p.lng.pos != 0 && passes(self, q1) && passes(self, q2))
        profit_long = booking::long_float_profit(num(price(q1, VTK("BidPrice1"))),
                                                 num(price(q2, VTK("AskPrice1"))), p.lng.open_price,
                                                 p.lng.pos, vm);
      // The mirror case: closing a short buys the first leg at its ask and sells the second at its
      // bid.
      if (p.sht.pos != 0 && passes(self, q1) && passes(self, q2))
        profit_short =
            booking::short_float_profit(p.sht.open_price, num(price(q1, VTK("AskPrice1"))),
                                        num(price(q2, VTK("BidPrice1"))), p.sht.pos, vm);
    }
  }

  nb::dict r;
  nb::int_ zero(0);
  nb::object nan = flt(kNaN), none_f = flt(0.0);
  // Seven keys per side, in the order of the single-instrument position.
  struct SideKeys {
    nb::handle volume, today, his, open, position, frozen_today, frozen_his;
    // A reference into p, so the table must not outlive it.
    const booking::CombSide& side;
  };
  // A side without volume has no open price.
  if (p.lng.pos == 0) p.lng.open_price = kNaN;
  if (p.sht.pos == 0) p.sht.open_price = kNaN;
  const SideKeys sides[] = {
      {VTK("pos_long"), VTK("pos_long_today"), VTK("pos_long_his"), VTK("open_price_long"),
       VTK("position_price_long"), VTK("long_frozen_today"), VTK("long_frozen_his"), p.lng},
      {VTK("pos_short"), VTK("pos_short_today"), VTK("pos_short_his"), VTK("open_price_short"),
       VTK("position_price_short"), VTK("short_frozen_today"), VTK("short_frozen_his"), p.sht}};
  for (const SideKeys& k : sides) {
    r[k.volume] = nb::int_(k.side.pos);
    r[k.today] = nb::int_(k.side.today);
    // Whatever was not opened today is earlier volume: 5 in all with 2 from today leaves 3.
    r[k.his] = nb::int_(k.side.pos - k.side.today);
    r[k.open] = flt(k.side.open_price);
    r[k.position] = flt(k.side.open_price);
    // Placeholders that the update from get_frozen_pos below can replace.
    r[k.frozen_today] = zero;
    r[k.frozen_his] = zero;
  }
  // No position profit is computed for a combination, hence NaN, while the margin amounts below
  // are 0.0 and only the rates carry figures.
  r[VTK("position_profit_long")] = nan;
  r[VTK("float_profit_long")] = flt(profit_long);
  r[VTK("position_profit_short")] = nan;
  r[VTK("float_profit_short")] = flt(profit_short);
  r[VTK("margin")] = none_f;
  r[VTK("exch_margin")] = none_f;
  r[VTK("margin_long")] = none_f;
  r[VTK("margin_short")] = none_f;
  r[VTK("margin_rate_long")] = rate_long;
  r[VTK("margin_rate_short")] = rate_short;
  r[VTK("margin_volume_long")] = volume_long;
  r[VTK("margin_volume_short")] = volume_short;
  r[VTK("instrument_id")] = InstrumentID;
  r[VTK("exchange_id")] = exchange;
  r[VTK("InstrumentID")] = InstrumentID;
  r[VTK("ExchangeID")] = exchange;
  r[VTK("ins_class")] = ins_class;
  r[VTK("strike_price")] = strike;
  // Zeros first, so that these keys exist even if the commission record lacks some of them.
  for (nb::handle k :
       {VTK("OpenRatioByMoney"), VTK("OpenRatioByVolume"), VTK("CloseRatioByMoney"),
        VTK("CloseRatioByVolume"), VTK("CloseTodayRatioByMoney"), VTK("CloseTodayRatioByVolume")})
    r[k] = none_f;
  // Both updates must follow the defaults, since update overwrites equal keys. The commission
  // comes last and wins over a key the frozen volumes share with it.
  r.attr(VTK("update"))(nb::getattr(self, VTK("get_frozen_pos"))(InstrumentID));
  r.attr(VTK("update"))(commission);
  return r;
}

// The public query prepares what the calculation reads, then hands over to _get__comb_position. An
// empty or None id gives an empty dict silently, while an unsupported one is also logged.
nb::object get_comb_position(nb::handle self, nb::handle CombInstrumentID, nb::handle best_price,
                             nb::handle block) {
  if (!truthy(CombInstrumentID)) return nb::dict();
  nb::object leg1, leg2;
  if (!supported(self, CombInstrumentID, leg1, leg2)) {
    log_stamped(self, "不支持的合约持仓" + text_of(CombInstrumentID) + "\n", true);
    return nb::dict();
  }
  {
    // The legs are subscribed along with the combination because the profit is valued from their
    // quotes, not from the combination's own.
    nb::list ids;
    ids.append(CombInstrumentID);
    ids.append(leg1);
    ids.append(leg2);
    nb::dict msg;
    msg[VTK("Subscribe")] = ids;
    push_to(self, VTK("_Subscribequeue"), "Subscribequeue", msg, true);
  }
  // Asked here for options too, for which _get__comb_position requests only the option's own
  // rates.
  for (nb::handle leg : {nb::handle(leg1), nb::handle(leg2)}) {
    nb::getattr(self, VTK("get_symbol_marginrate"))(leg, nb::arg("block") = block);
    nb::getattr(self, VTK("get_symbol_commission"))(leg, nb::arg("block") = block);
  }
  // Called through the Python attribute, so an override in a subclass takes effect.
  return nb::getattr(self, VTK("_get__comb_position"))(CombInstrumentID, best_price,
                                                       nb::arg("block") = block);
}

}  // namespace

void add_position_methods(nb::dict ns) {
  def_method(
      ns, "_get__comb_position",
      [](nb::handle self, nb::handle InstrumentID, nb::handle best_price, nb::handle block) {
        return comb_position(self, InstrumentID, best_price, block);
      },
      nb::arg("InstrumentID"), nb::arg("best_price").none() = true, nb::arg("block").none() = true);
  // This id may be None, which the method answers with an empty dict.
  def_method(
      ns, "get_comb_position",
      [](nb::handle self, nb::handle CombInstrumentID, nb::handle best_price, nb::handle block) {
        return get_comb_position(self, CombInstrumentID, best_price, block);
      },
      nb::arg("CombInstrumentID").none(), nb::arg("best_price").none() = true,
      nb::arg("block").none() = true);
}

}  // namespace vantrel::trader::combinations
