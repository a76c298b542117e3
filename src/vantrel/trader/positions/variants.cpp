// Two further ways of building a position record for the owner: over the position-detail
// DataFrame with column expressions (_get_position2), and from the dict books with one sum per
// quantity (_get_position3). Neither touches the position cache.
#include <vector>

#include "py/polars.h"
#include "trader/positions/internal.h"

namespace vantrel::trader::positions {

namespace b = booking;

namespace {

// ---- over the DataFrame mirror ----

nb::object column_sum(nb::handle df, const char* name) {
  return df.attr(VTK("get_column"))(name).attr(VTK("sum"))();
}

// Subtracts through Python's number protocol, so two ints give an int and the volumes in the
// record keep the type the DataFrame sums gave them. The call returns a new reference, or null
// with a Python error set, hence the check before steal.
nb::object minus(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// One direction's figures. Volumes and margin stay Python objects to go into the record unchanged,
// while prices and profits are doubles for the arithmetic. The NaN defaults mean "no such price or
// profit". Callers fill the first four members by position, so their order matters.
struct FrameSide {
  nb::object pos, today, his, margin;
  double open_price = b::kNaN, position_price = b::kNaN;
  double position_profit = b::kNaN, float_profit = b::kNaN;
};

// Reduces the rows of one direction to a FrameSide; the profits stay NaN because get_position2
// works them out once it has a price. con_today is an unevaluated expression, so the same one
// serves both directions.
FrameSide frame_side(nb::handle rows, nb::handle con_today) {
  FrameSide s{nb::int_(0), nb::int_(0), nb::int_(0), flt(0.0)};
  if (pl::is_empty(rows)) return s;
  nb::object volume = column_sum(rows, "Volume");
  // Leaving here on a zero total keeps the two averages below from dividing by zero. The side then
  // reports zero volumes and margin with NaN prices.
  if (!nonzero(volume)) return s;
  nb::handle p = pl::polars();
  nb::object vol = pl::col("Volume");
  s.margin = column_sum(rows, "Margin");
  s.pos = volume;
  s.today = column_sum(rows.attr(VTK("filter"))(con_today), "Volume");
  // Older lots are whatever is not from today: with 5 lots in all and 2 opened today, 3 are left.
  s.his = minus(s.pos, s.today);
  // Only an expression until select runs it, which lets the position price below reuse it. The
  // open price is the volume-weighted mean: 2 lots at 100 and 3 at 110 give 530 / 5 = 106.
  nb::object open_cost = vol.attr(VTK("__mul__"))(pl::col("OpenPrice"));
  s.open_price = num(rows.attr(VTK("select"))(open_cost.attr(VTK("sum"))().attr(VTK("__truediv__"))(
                                                  vol.attr(VTK("sum"))()))
                         .attr(VTK("item"))());
  // Lots opened today are costed at their open price, older ones at the last settlement. With 2
  // lots from today at 100 and 3 older ones settled at 105, the sum is 200 + 315 = 515, and the
  // position price 515 / 5 = 103.
  nb::object product =
      p.attr(VTK("when"))(con_today)
          .attr(VTK("then"))(open_cost)
          .attr(VTK("otherwise"))(vol.attr(VTK("__mul__"))(pl::col("LastSettlementPrice")))
          .attr(VTK("sum"))()
          .attr(VTK("alias"))("sum_product");
  nb::list sums;
  sums.append(product);
  sums.append(vol.attr(VTK("sum"))().attr(VTK("alias"))("sum_volume"));
  // The column names here are the aliases given above, so this expression works only on the result
  // of the first select. That select leaves a single row with the two sums, the second leaves one
  // cell, and item() takes the number out of it.
  nb::object mean = pl::col("sum_product")
                        .attr(VTK("__truediv__"))(pl::col("sum_volume"))
                        .attr(VTK("alias"))("mean_value");
  s.position_price =
      num(rows.attr(VTK("select"))(sums).attr(VTK("select"))(mean).attr(VTK("item"))());
  return s;
}

// Gathers the static facts and rates first, then sums the rows under the lock, and last values
// both sides with the lock released. An instrument without rows still gets a full record, with
// zero volumes and NaN prices and profits.
nb::object get_position2(nb::handle self, nb::handle id, nb::handle block) {
  nb::object r = item(nb::getattr(self, VTK("_ProductPropertyDict")), id);
  nb::object multiple = item(r, VTK("VolumeMultiple"));
  nb::object exchange = item(r, VTK("ExchangeID"));
  const char* cls = option_class(item(r, VTK("OptionsType")));
  nb::object strike = item(r, VTK("StrikePrice"));
  // A future has no strike, so NaN takes the place of whatever the table holds. The string_view
  // makes this a comparison of text; == on the bare pointer would compare addresses.
  if (std::string_view(cls) == "FUTURE") strike = flt(b::kNaN);
  nb::object margin_rates, commission;
  single_rates(self, id, r, cls, block, margin_rates, commission);
  // Only a NaN money ratio is unknown here; a 0 stands as the rate.
  nb::object by_money = item(margin_rates, VTK("LongMarginRatioByMoney"));
  nb::object rate_long, rate_short, volume_long, volume_short;
  // A value compared with itself is a NaN test, since NaN does not equal itself.
  if (equal(by_money, by_money)) {
    rate_long = by_money;
    rate_short = item(margin_rates, VTK("ShortMarginRatioByMoney"));
    volume_long = item(margin_rates, VTK("LongMarginRatioByVolume"));
    volume_short = item(margin_rates, VTK("ShortMarginRatioByVolume"));
  } else {
    rate_long = item(margin_rates, VTK("LongMarginRatio"));
    rate_short = item(margin_rates, VTK("ShortMarginRatio"));
    volume_long = flt(0.0);
    volume_short = flt(0.0);
  }
  // These defaults stand when the instrument has no rows. S shares L's Python zeros, which is
  // harmless because ints and floats are immutable and frame_side's results replace the members
  // instead of changing them.
  FrameSide L{nb::int_(0), nb::int_(0), nb::int_(0), flt(0.0)}, S = L;
  nb::object margin = flt(0.0), exch_margin = flt(0.0);
  bool empty;
  {
    DataLock hold(self);
    empty = pl::is_empty(nb::getattr(self, VTK("_PositionDetailData")));
  }
  if (!empty) {
    double fallback = b::kNaN;
    {
      // The frame is fetched again under this second lock because another thread may have replaced
      // it since the emptiness check; _calculate_positiondetail, for one, stores a new frame. All
      // sums below come from this one frame and so agree with each other.
      DataLock hold(self);
      nb::object df = nb::getattr(self, VTK("_PositionDetailData"));
      nb::object con_today = nb::getattr(self, VTK("filter_with_auto_cast"))(
          df, nb::arg("col_name") = "OpenDate",
          nb::arg("value") = nb::getattr(self, VTK("TradingDay"), nb::none()),
          nb::arg("operator") = "==");
      nb::object rows = df.attr(VTK("filter"))(pl::col("InstrumentID").attr(VTK("__eq__"))(id));
      if (!pl::is_empty(rows)) {
        // Summed before the split by direction, so a row whose Direction is neither "0" nor "1"
        // counts here but in neither margin_long nor margin_short.
        margin = column_sum(rows, "Margin");
        exch_margin = column_sum(rows, "ExchMargin");
        // The settlement of the first matching row is the price to use when there is no quote.
        // Index 0 exists because the rows were just found not to be empty.
        fallback =
            num(rows.attr(VTK("get_column"))("LastSettlementPrice").attr(VTK("__getitem__"))(0));
        L = frame_side(rows.attr(VTK("filter"))(pl::col("Direction").attr(VTK("__eq__"))("0")),
                       con_today);
        S = frame_side(rows.attr(VTK("filter"))(pl::col("Direction").attr(VTK("__eq__"))("1")),
                       con_today);
      }
    }
    nb::object q = get_or_none(nb::getattr(self, VTK("_Quote")), id);
    double mark = q.is_none() ? fallback : num(item(q, VTK("LastPrice")));
    double mult = num(multiple);
    // A side without volume skips this and keeps its NaN profits. For a long side of 5 lots with
    // multiplier 10 and a mark of 110, a position price of 103 gives 350 and an open price of 106
    // gives 200.
    if (nonzero(L.pos)) {
      double n = num(L.pos);
      L.position_profit = (mark - L.position_price) * n * mult;
      L.float_profit = (mark - L.open_price) * n * mult;
    }
    // A short side gains when the price falls, so the mark is subtracted from the cost.
    if (nonzero(S.pos)) {
      double n = num(S.pos);
      S.position_profit = (S.position_price - mark) * n * mult;
      S.float_profit = (S.open_price - mark) * n * mult;
    }
  }
  nb::dict rec;
  rec[VTK("pos_long")] = L.pos;
  rec[VTK("pos_long_today")] = L.today;
  rec[VTK("pos_long_his")] = L.his;
  rec[VTK("open_price_long")] = flt(L.open_price);
  rec[VTK("position_price_long")] = flt(L.position_price);
  rec[VTK("pos_short")] = S.pos;
  rec[VTK("pos_short_today")] = S.today;
  rec[VTK("pos_short_his")] = S.his;
  rec[VTK("open_price_short")] = flt(S.open_price);
  rec[VTK("position_price_short")] = flt(S.position_price);
  rec[VTK("position_profit_long")] = flt(L.position_profit);
  rec[VTK("float_profit_long")] = flt(L.float_profit);
  rec[VTK("position_profit_short")] = flt(S.position_profit);
  rec[VTK("float_profit_short")] = flt(S.float_profit);
  rec[VTK("margin")] = margin;
  rec[VTK("exch_margin")] = exch_margin;
  rec[VTK("margin_long")] = L.margin;
  rec[VTK("margin_short")] = S.margin;
  rec[VTK("margin_rate_long")] = rate_long;
  rec[VTK("margin_rate_short")] = rate_short;
  rec[VTK("margin_volume_long")] = volume_long;
  rec[VTK("margin_volume_short")] = volume_short;
  rec[VTK("instrument_id")] = id;
  rec[VTK("exchange_id")] = exchange;
  rec[VTK("ins_class")] = cls;
  rec[VTK("strike_price")] = strike;
  merge_frozen_and_commission(self, rec, id, commission);
  return rec;
}

// ---- from the dict books, one sum per quantity ----

int side_of(nb::handle direction) {
  // Turns the direction code into 0 for long and 1 for short; any other value becomes -1 and the
  // lot is still handed on to the summing code.
  if (equal(direction, VTK("0"))) return 0;
  if (equal(direction, VTK("1"))) return 1;
  return -1;
}

// A zero or None multiplier becomes NaN, so that a product with it is NaN and cannot pass for a
// real profit of 0.
double multiplier_of(nb::handle record) {
  nb::object m = item(record, VTK("VolumeMultiple"));
  return truthy(m) ? num(m) : b::kNaN;
}

// Copies the matching details into plain lots under the lock, then sums and values them after
// releasing it. `found` tells get_position3 whether any detail carried this id, which decides if
// the combination book is tried.
b::SumSides single_sums(nb::handle self, nb::handle id, nb::handle volume_field, double mult,
                        bool& found) {
  std::vector<b::SumLot> lots;
  double fallback = b::kNaN;
  {
    DataLock hold(self);
    nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
    for (nb::handle d : nb::getattr(self, VTK("_PositionDetailDict")).attr(VTK("values"))()) {
      if (!equal(item(d, VTK("InstrumentID")), id)) continue;
      // The list is empty only until the first match, so the fallback price is that first detail's
      // settlement.
      if (lots.empty()) fallback = num(item(d, VTK("LastSettlementPrice")));
      b::SumLot l;
      l.side = side_of(item(d, VTK("Direction")));
      l.today = equal(item(d, VTK("OpenDate")), day);
      l.volume = num_of(item(d, volume_field));
      l.open_price = num_of(item(d, VTK("OpenPrice")));
      l.last_settle = num_of(item(d, VTK("LastSettlementPrice")));
      l.margin = num_of(item(d, VTK("Margin")));
      l.exch_margin = num_of(item(d, VTK("ExchMargin")));
      lots.push_back(l);
    }
  }
  found = !lots.empty();
  b::SumSides s = b::sum_lots(lots);
  if (!found) return s;
  b::QuoteMark q;
  bool quoted = quote_mark(nb::getattr(self, VTK("_Quote")), id, q);
  // One instrument has one mark, so the same price is passed for both sides below, where
  // combination_sums passes a bid and an ask. Without a quote the null pointer leaves just the
  // fallback.
  double price = b::mark_price(quoted ? &q : nullptr, fallback);
  b::value_sum_sides(s, price, price, mult);
  return s;
}

// Builds the sums of a combination from its leg records: volume and margins come from the leg
// record, the open and settlement prices from the position detail it refers to.
b::SumSides combination_sums(nb::handle self, nb::handle id, nb::handle leg1, nb::handle leg2,
                             double mult) {
  std::vector<b::SumCombLot> lots;
  {
    // Each leg record is read together with its leg's position detail.
    DataLock hold(self);
    nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
    nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
    for (nb::handle r :
         nb::getattr(self, VTK("_PositionCombineDetailDict")).attr(VTK("values"))()) {
      if (!equal(item(r, VTK("CombInstrumentID")), id)) continue;
      nb::object d = get_or_none(details, leg_detail_key(r));
      // A leg whose detail is gone has no prices to offer and is left out of the sums.
      if (d.is_none()) continue;
      nb::object instrument = item(r, VTK("InstrumentID"));
      b::SumCombLot l;
      l.leg1 = equal(instrument, leg1);
      l.leg2 = equal(instrument, leg2);
      l.side = side_of(item(r, VTK("Direction")));
      l.today = equal(item(r, VTK("OpenDate")), day);
      l.total_amt = num_of(item(r, VTK("TotalAmt")));
      l.margin = num_of(item(r, VTK("Margin")));
      l.exch_margin = num_of(item(r, VTK("ExchMargin")));
      l.open_price = num_of(item(d, VTK("OpenPrice")));
      l.last_settle = num_of(item(d, VTK("LastSettlementPrice")));
      lots.push_back(l);
    }
  }
  // Tells the summing code whether the combination has a table entry of its own, apart from those
  // of its legs.
  bool priced = has_key(nb::getattr(self, VTK("_ProductPropertyDict")), id);
  b::SumSides s = b::sum_combination(lots, priced);
  if (lots.empty()) return s;
  auto [bid, ask] = spread_bid_ask(self, leg1, leg2);
  b::value_sum_sides(s, bid, ask, mult);
  return s;
}

// For a combination the table entry read is the first leg's, so multiplier, exchange, class and
// strike in the record are that leg's, while instrument_id stays the combination's id.
nb::object get_position3(nb::handle self, nb::handle id, nb::handle block) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  bool comb = quotes::is_combination(id);
  nb::object leg1, leg2, r;
  nb::handle volume_field = VTK("Volume");
  if (comb) {
    std::tie(leg1, leg2) = legs_of(id);
    r = item(table, leg1);
  } else {
    r = item(table, id);
  }
  double mult = multiplier_of(r);
  PositionFacts f;
  f.instrument_id = nb::borrow(id);
  f.exchange_id = item(r, VTK("ExchangeID"));
  // On these two exchanges a single instrument's volume is read from TimeFirstVolume, the same
  // switch mark_to_market makes; both must agree for the figures to match. Combinations keep
  // Volume.
  if (!comb && (equal(f.exchange_id, nb::str("DCE")) || equal(f.exchange_id, nb::str("GFEX"))))
    volume_field = VTK("TimeFirstVolume");
  f.ins_class = option_class(item(r, VTK("OptionsType")));
  bool future = std::string_view(f.ins_class) == "FUTURE";
  f.strike_price = future ? flt(b::kNaN) : item(r, VTK("StrikePrice"));
  nb::object margin_rates, commission;
  if (!comb) {
    single_rates(self, id, r, f.ins_class, block, margin_rates, commission);
  } else if (future) {
    leg_rates(self, leg1, leg2, block, margin_rates, commission);
  } else {
    // A combination of options: the first leg's own ratios and its option commission.
    margin_rates = zero_margin_rates(r);
    commission = nb::getattr(self, VTK("get_option_commission"))(leg1, nb::arg("block") = block);
  }
  choose_margin_rates(margin_rates, f);
  b::SumSides sides;
  // With no position details the default sides go into the record. This covers combinations too,
  // since their legs take their prices from those details.
  if (nb::len(nb::getattr(self, VTK("_PositionDetailDict"))) > 0) {
    bool found = false;
    sides = single_sums(self, id, volume_field, mult, found);
    // A combination may be held as a detail under its own id, so the leg records are read only
    // when that search found nothing.
    if (!found && comb) sides = combination_sums(self, id, leg1, leg2, mult);
  }
  nb::dict record = position_record(f, sides);
  merge_frozen_and_commission(self, record, id, commission);
  return record;
}

}  // namespace

void add_variants(nb::dict ns) {
  def_method(ns, "_get_position2", &get_position2, nb::arg("InstrumentID"),
             nb::arg("block") = true);
  def_method(ns, "_get_position3", &get_position3, nb::arg("InstrumentID"),
             nb::arg("block") = true);
}

}  // namespace vantrel::trader::positions
