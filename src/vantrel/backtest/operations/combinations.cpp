// Combination positions of the back-test, derived afresh on every call from the legs' position
// details: long leg 1 against short leg 2 makes a long combination, and the other way round.
#include <cmath>
#include <vector>

#include "backtest/operations/internal.h"
#include "backtest/replay/replay.h"
#include "booking/comb_position.h"
#include "py/log.h"
#include "py/records.h"
#include "trader/positions/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::backtest::operations {

namespace {

namespace bk = booking;
namespace tp = trader::positions;
namespace qd = trader::quotes::detail;

// The comparison is Python's own, on the objects the quote holds, with no conversion to double
// first.
bool less(nb::handle a, nb::handle b) { return a < b; }
bool less_eq(nb::handle a, nb::handle b) { return a <= b; }

// The quote check: a price at a limit passes, else the book must be ordered inside the limits.
// A leg without a quote (or without one of the four prices) fails it, as does a side without an
// order (a best price without a value: see no_value).
bool check_price(nb::handle q) {
  for (const char* k : {"BidPrice1", "AskPrice1", "UpperLimitPrice", "LowerLimitPrice"})
    if (!has_key(q, nb::str(k))) return false;
  nb::object bid = key(q, "BidPrice1"), ask = key(q, "AskPrice1");
  nb::object up = key(q, "UpperLimitPrice"), low = key(q, "LowerLimitPrice");
  // This test comes before the missing-value test because at a limit the other side may be empty.
  // With bid and upper limit both 110 and no ask, the quote passes here, where the next line would
  // fail it.
  if (bid.equal(up) || ask.equal(low)) return true;
  if (qd::no_value(bid) || qd::no_value(ask)) return false;
  // Limits of 90 and 110 with a bid of 99 and an ask of 100 pass. A bid equal to the ask fails,
  // while a bid at the lower limit or an ask at the upper one is still in order.
  return less(low, up) && less_eq(low, bid) && less(bid, ask) && less_eq(ask, up);
}

// A leg's best price for a float profit: NaN where its side has no order (a quote at a limit
// passes the check with the other side empty).
double best(nb::handle q, const char* k) { return qd::price_or_nan(q, nb::str(k)); }

// The zero position of the combination and its commission dict, merged last.
std::pair<nb::dict, nb::object> zero_position(nb::handle self, nb::handle id, nb::handle block) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object rec = item(table, id);
  auto [leg1, leg2] = tp::legs_of(id);
  tp::PositionFacts f;
  f.instrument_id = nb::borrow(id);
  f.exchange_id = key(rec, "ExchangeID");
  f.ins_class = option_class(key(rec, "OptionsType"));
  bool future = std::string_view(f.ins_class) == "FUTURE";
  f.strike_price = future ? nb::object(nb::float_(NAN)) : key(rec, "StrikePrice");
  nb::object margin_rates, commission;
  // A FUTURE combination takes its rates from its two legs, any other class from its own record.
  if (future)
    tp::leg_rates(self, leg1, leg2, block, margin_rates, commission);
  else
    tp::single_rates(self, id, rec, f.ins_class, block, margin_rates, commission);
  tp::choose_margin_rates(margin_rates, f);
  return {tp::position_record(f, bk::Sides{}), commission};
}

// Starts from the zero record and overwrites volumes, prices and profits only when both legs have
// usable details, so a caller gets the full set of keys either way.
nb::dict comb_position(nb::handle self, nb::handle id, nb::handle best_price, nb::handle block) {
  auto [r, commission] = zero_position(self, id, block);
  // Every exit goes through here, so a combination without a position still carries its frozen
  // volumes and commission. On a shared key the later update wins.
  auto finish = [&]() {
    r.update(nb::borrow<nb::dict>(nb::getattr(self, "get_frozen_pos")(id)));
    r.update(nb::borrow<nb::dict>(commission));
    return r;
  };
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  if (nb::len(details) == 0) return finish();

  auto [leg1, leg2] = tp::legs_of(id);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object exch = key(item(table, id), "ExchangeID");
  // The field follows the combination's exchange and serves both legs; a detail whose chosen field
  // is zero is skipped below.
  const char* field =
      (is_text(exch, "DCE") || is_text(exch, "GFEX")) ? "TimeFirstVolume" : "Volume";
  // Without a trading day no lot counts as today's, and the whole position lands in the his
  // fields.
  nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
  std::vector<bk::LegLot> l1, l2;
  {
    // The lock covers only the copying of details into plain lots; pairing, pricing and the frozen
    // look-up run after its release.
    trader::DataLock hold(self);
    // Iterating over a list copy keeps the loop valid even if the dict changes size meanwhile.
    for (nb::handle d : nb::list(details.attr("values")())) {
      nb::object own = key(d, "InstrumentID");
      bool first = own.equal(leg1), second = own.equal(leg2);
      if (!first && !second) continue;
      nb::object v = key(d, field);
      if (!truthy(v)) continue;
      bk::LegLot lot{is_text(key(d, "Direction"), "0"),
                     !day.is_none() && key(d, "OpenDate").equal(day),
                     static_cast<long long>(num(v)), num(key(d, "OpenPrice"))};
      // Details of neither direction pair with nothing.
      if (!lot.is_long && !is_text(key(d, "Direction"), "1")) continue;
      (first ? l1 : l2).push_back(lot);
    }
  }
  if (l1.empty() || l2.empty()) return finish();
  bk::CombSides s = bk::pair_legs(l1, l2, truthy(best_price));
  // Leg 1's multiplier stands for both legs. An empty or zero one becomes NaN, so the float profit
  // reads as unknown rather than 0.
  nb::object m = key(item(table, leg1), "VolumeMultiple");
  double multiple = truthy(m) ? num(m) : NAN;
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  nb::object q1 = get_or_none(quotes, leg1), q2 = get_or_none(quotes, leg2);
  // An empty dict makes check_price return false at its first key, which leads to a NaN profit.
  if (q1.is_none()) q1 = nb::dict();
  if (q2.is_none()) q2 = nb::dict();
  // One failing leg turns the float profit of both directions into NaN; volumes and open prices
  // are still written.
  bool priced = check_price(q1) && check_price(q2);
  auto put = [&](const char* k, nb::object v) { r[k] = v; };
  put("pos_long", nb::int_(s.lng.pos));
  put("pos_long_today", nb::int_(s.lng.today));
  put("pos_long_his", nb::int_(s.lng.pos - s.lng.today));
  put("pos_short", nb::int_(s.sht.pos));
  put("pos_short_today", nb::int_(s.sht.today));
  put("pos_short_his", nb::int_(s.sht.pos - s.sht.today));
  // With no volume on a side, the zero record's prices and profit stay as they are.
  if (s.lng.pos != 0) {
    double price = s.lng.open_price;
    put("open_price_long", nb::float_(price));
    put("position_price_long", nb::float_(price));
    // Closing a long sells leg 1 at its bid and buys back leg 2 at its ask. Bid 3510 less ask 3400
    // is 110; opened at 100 with 2 lots and multiplier 10, the profit is (110 - 100) * 2 * 10 =
    // 200.
    double fp = priced ? ((best(q1, "BidPrice1") - best(q2, "AskPrice1")) - price) *
                             static_cast<double>(s.lng.pos) * multiple
                       : NAN;
    put("float_profit_long", nb::float_(fp));
  }
  if (s.sht.pos != 0) {
    double price = s.sht.open_price;
    put("open_price_short", nb::float_(price));
    put("position_price_short", nb::float_(price));
    // The mirror case buys leg 1 at its ask and sells leg 2 at its bid. Ask 3512 less bid 3398 is
    // 114; opened at 120 with 2 lots and multiplier 10, the profit is 6 * 2 * 10 = 120.
    double fp = priced ? (price - (best(q1, "AskPrice1") - best(q2, "BidPrice1"))) *
                             static_cast<double>(s.sht.pos) * multiple
                       : NAN;
    put("float_profit_short", nb::float_(fp));
  }
  return finish();
}

// Checks the id, subscribes, requests both legs' rates, and only then computes. An empty id
// returns an empty dict silently; an unknown or non-combination id is logged first.
nb::object get_comb_position(nb::handle self, nb::handle id, nb::handle best_price,
                             nb::handle block) {
  if (!truthy(id)) return nb::dict();
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object rec = get_or_none(table, id);
  if (rec.is_none() || !is_text(key(rec, "ProductClass"), "3")) {
    trader::log_line(self, log::now_text() + " -不支持的合约持仓" + text(id) + "\n");
    return nb::dict();
  }
  auto [leg1, leg2] = tp::legs_of(id);
  {
    nb::list ids;
    ids.append(id);
    ids.append(leg1);
    // The legs are subscribed too, since the float profit is priced from their quotes and not from
    // the combination's own.
    ids.append(leg2);
    nb::dict msg;
    msg["Subscribe"] = ids;
    replay::push_subscription(self, msg);
  }
  nb::object smr = nb::getattr(self, "get_symbol_marginrate"),
             sc = nb::getattr(self, "get_symbol_commission");
  for (nb::handle leg : {nb::handle(leg1), nb::handle(leg2)}) {
    smr(leg, nb::arg("block") = block);
    sc(leg, nb::arg("block") = block);
  }
  // The call goes through the Python attribute, so an override on self takes effect.
  return nb::getattr(self, "_get__comb_position")(id, best_price, block);
}

}  // namespace

void add_combinations(nb::dict ns) {
  def_method(ns, "get_comb_position", &get_comb_position, nb::arg("CombInstrumentID").none(),
             nb::arg("best_price").none() = true, nb::arg("block").none() = true);
  // This direct form neither checks the product class nor subscribes; its caller must pass a known
  // combination id.
  def_method(ns, "_get__comb_position", &comb_position, nb::arg("InstrumentID"),
             nb::arg("best_price").none() = true, nb::arg("block").none() = true);
  def_method(
      ns, "check_price", [](nb::handle, nb::handle q) { return check_price(q); }, nb::arg("quote"));
}

}  // namespace vantrel::backtest::operations
