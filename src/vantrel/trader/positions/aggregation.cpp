// _get_position: the Position record of one instrument or one two-leg combination from the
// session's own books, with the helpers the other position units share.
#include <vector>

#include "trader/positions/internal.h"

namespace vantrel::trader::positions {

namespace b = booking;

// ---- readings ----

long long volume_of(nb::handle v) {
  // An int is read exactly, and one beyond the range of a long long raises. A value of another
  // kind goes through num and loses its fraction, so 2.9 counts as 2.
  PyObject* o = v.ptr();
  if (PyLong_Check(o)) {
    long long x = PyLong_AsLongLong(o);
    // -1 is both a possible value and the error return, so the pending Python error tells them
    // apart.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
  }
  return static_cast<long long>(num(v));
}

// Keeps whether the number was whole, which object_of reads later. A bool is kept off the int path
// and becomes a real, and so does an int too large for a long long: on overflow the call returns
// -1 with no error set, so the test for -1 does not throw and the value falls through to num.
b::PosNum num_of(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyLong_Check(o) && !PyBool_Check(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return b::PosNum::integer(x);
  }
  return b::PosNum::real(num(v));
}

// The way back from num_of: is_int decides which member is read, so a whole 3 returns as 3 and not
// as 3.0.
nb::object object_of(b::PosNum n) {
  if (n.is_int) return nb::int_(n.i);
  return flt(n.f);
}

bool is_option(nb::handle t) {
  return quotes::detail::is_code(t, 1) || quotes::detail::is_code(t, 2);
}

// A code other than 1 or 2 gives FUTURE. Callers compare the result through std::string_view,
// because == on two const char* would compare addresses and not letters.
const char* option_class(nb::handle t) {
  if (quotes::detail::is_code(t, 1)) return "CALL";
  if (quotes::detail::is_code(t, 2)) return "PUT";
  return "FUTURE";
}

// Without the identity shortcut of PyObject_RichCompareBool: a NaN is not equal to itself.
bool equal(nb::handle a, nb::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw nb::python_error();
  // A comparison may return an object that is not a bool, so True and False are tested by identity
  // and the rest by truth value. The answer is taken before the reference is dropped.
  int t = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) throw nb::python_error();
  return t == 1;
}

// Uses Python's own !=, so NaN and None count as nonzero while 0, 0.0 and False do not. The choice
// of margin rates and of a combination's multiplier rests on this.
bool nonzero(nb::handle a) {
  nb::object zero = nb::int_(0);
  int r = PyObject_RichCompareBool(a.ptr(), zero.ptr(), Py_NE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// An id that does not split raises ValueError with the id in the message, so a caller that gets a
// pair back need not test the legs.
std::pair<nb::object, nb::object> legs_of(nb::handle comb_id) {
  nb::object l1, l2;
  if (!quotes::combination_legs(comb_id, l1, l2)) {
    std::string why = "组合合约代码无法拆分为两条腿:" + text_of(comb_id);
    throw nb::value_error(why.c_str());
  }
  return {l1, l2};
}

// The price an option's margin rate is asked for with. A held quote wins, whatever its LastPrice
// is; the strike of the product record stands in when the id has no quote.
nb::object option_input_price(nb::handle self, nb::handle id, nb::handle record) {
  nb::object q = get_or_none(nb::getattr(self, VTK("_Quote")), id);
  if (!q.is_none()) return item(q, VTK("LastPrice"));
  return item(record, VTK("StrikePrice"));
}

// Fills both outputs through the session's own Python methods, looked up on self so that a
// subclass's override is used. Options need an input price for the margin rate and futures do not,
// hence the two branches.
void single_rates(nb::handle self, nb::handle id, nb::handle record, const char* cls,
                  nb::handle block, nb::object& margin_rates, nb::object& commission) {
  if (std::string_view(cls) == "FUTURE") {
    margin_rates = nb::getattr(self, VTK("get_symbol_marginrate"))(id, nb::arg("block") = block);
    commission = nb::getattr(self, VTK("get_symbol_commission"))(id, nb::arg("block") = block);
    return;
  }
  nb::object input_price = option_input_price(self, id, record);
  margin_rates =
      nb::getattr(self, VTK("get_option_marginrate"))(id, input_price, nb::arg("block") = block);
  commission = nb::getattr(self, VTK("get_option_commission"))(id, nb::arg("block") = block);
}

// The first leg's rates stand for the combination. The second leg's are asked for too and their
// results dropped, but an error raised by either of those calls still reaches the caller.
void leg_rates(nb::handle self, nb::handle leg1, nb::handle leg2, nb::handle block,
               nb::object& margin_rates, nb::object& commission) {
  nb::object smr = nb::getattr(self, VTK("get_symbol_marginrate"));
  nb::object sc = nb::getattr(self, VTK("get_symbol_commission"));
  margin_rates = smr(leg1, nb::arg("block") = block);
  commission = sc(leg1, nb::arg("block") = block);
  smr(leg2, nb::arg("block") = block);
  sc(leg2, nb::arg("block") = block);
}

// Rates for a combination with an option leg. The zero ByMoney and ByVolume values steer
// choose_margin_rates into its second branch, which then takes the two ratios copied here from the
// first leg's product record.
nb::dict zero_margin_rates(nb::handle leg1_record) {
  nb::dict m;
  m[VTK("LongMarginRatioByMoney")] = nb::int_(0);
  m[VTK("ShortMarginRatioByMoney")] = nb::int_(0);
  m[VTK("LongMarginRatioByVolume")] = nb::int_(0);
  m[VTK("ShortMarginRatioByVolume")] = nb::int_(0);
  m[VTK("LongMarginRatio")] = item(leg1_record, VTK("LongMarginRatio"));
  m[VTK("ShortMarginRatio")] = item(leg1_record, VTK("ShortMarginRatio"));
  return m;
}

// Runs after position_record, since update overwrites the zeros put there as placeholders.
// Commission goes in last and wins over a frozen key of the same name; when it is None, the six
// commission ratios stay 0.0.
void merge_frozen_and_commission(nb::handle self, nb::handle record, nb::handle id,
                                 nb::handle commission) {
  nb::object frozen = nb::getattr(self, VTK("get_frozen_pos"))(id);
  record.attr(VTK("update"))(frozen);
  if (!commission.is_none()) record.attr(VTK("update"))(commission);
}

// Builds the key under which combination_sides looks up a leg in _PositionDetailDict. The order of
// the parts and the closing "4" must match that book's keys, or the leg is not found and gets
// skipped.
nb::object leg_detail_key(nb::handle r) {
  std::string k = text_of(item(r, VTK("InstrumentID"))) + text_of(item(r, VTK("OpenDate"))) +
                  text_of(item(r, VTK("Direction"))) + text_of(item(r, VTK("TradeID"))) + "4";
  return nb::str(k.c_str(), k.size());
}

// On false, `out` is left untouched, so the return value has to be tested before it is read.
bool quote_mark(nb::handle quotes, nb::handle id, b::QuoteMark& out) {
  nb::object q = get_or_none(quotes, id);
  if (q.is_none()) return false;
  out = b::QuoteMark{num(item(q, VTK("LastPrice"))), num(item(q, VTK("UpperLimitPrice"))),
                     num(item(q, VTK("LowerLimitPrice"))), num(item(q, VTK("PreSettlementPrice")))};
  return true;
}

// ---- the record ----

void choose_margin_rates(nb::handle m, PositionFacts& f) {
  // One nonzero value among the two long fields picks the ByMoney and ByVolume set for both sides;
  // the short fields are not tested. With LongMarginRatioByMoney 0 and LongMarginRatioByVolume 5,
  // rate_long is 0 and volume_long is 5. Otherwise the plain ratios are used and both volume rates
  // are 0.0.
  if (nonzero(item(m, VTK("LongMarginRatioByMoney"))) ||
      nonzero(item(m, VTK("LongMarginRatioByVolume")))) {
    f.rate_long = item(m, VTK("LongMarginRatioByMoney"));
    f.rate_short = item(m, VTK("ShortMarginRatioByMoney"));
    f.volume_long = item(m, VTK("LongMarginRatioByVolume"));
    f.volume_short = item(m, VTK("ShortMarginRatioByVolume"));
  } else {
    f.rate_long = item(m, VTK("LongMarginRatio"));
    f.rate_short = item(m, VTK("ShortMarginRatio"));
    f.volume_long = flt(0.0);
    f.volume_short = flt(0.0);
  }
}

namespace {

// One side's values as the record holds them.
struct SideObjects {
  // The two objects() overloads fill these by position, so a change of order here must be made in
  // both of them.
  nb::object pos, today, his, open, position, position_profit, float_profit, margin;
};

SideObjects objects(const b::Side& s) {
  return {nb::int_(s.pos),       nb::int_(s.today),      nb::int_(s.his),     flt(s.open_price),
          flt(s.position_price), flt(s.position_profit), flt(s.float_profit), flt(s.margin)};
}

// The sums carry their own number kind, so amounts and margin go through object_of and may come
// out as int or float, where the overload for b::Side has ints for amounts and a float for margin.
SideObjects objects(const b::SumSide& s) {
  return {object_of(s.pos),      object_of(s.today),     object_of(s.his),    flt(s.open_price),
          flt(s.position_price), flt(s.position_profit), flt(s.float_profit), object_of(s.margin)};
}

nb::dict build(const PositionFacts& f, const SideObjects& L, const SideObjects& S,
               nb::handle margin, nb::handle exch_margin) {
  nb::dict r;
  // One zero object is shared by the four frozen fields, which is harmless because ints cannot
  // change. get_frozen_pos supplies the real figures in merge_frozen_and_commission.
  nb::object zero = nb::int_(0);
  r[VTK("pos_long")] = L.pos;
  r[VTK("pos_long_today")] = L.today;
  r[VTK("pos_long_his")] = L.his;
  r[VTK("open_price_long")] = L.open;
  r[VTK("position_price_long")] = L.position;
  r[VTK("long_frozen_today")] = zero;
  r[VTK("long_frozen_his")] = zero;
  r[VTK("pos_short")] = S.pos;
  r[VTK("pos_short_today")] = S.today;
  r[VTK("pos_short_his")] = S.his;
  r[VTK("open_price_short")] = S.open;
  r[VTK("position_price_short")] = S.position;
  r[VTK("short_frozen_today")] = zero;
  r[VTK("short_frozen_his")] = zero;
  r[VTK("position_profit_long")] = L.position_profit;
  r[VTK("float_profit_long")] = L.float_profit;
  r[VTK("position_profit_short")] = S.position_profit;
  r[VTK("float_profit_short")] = S.float_profit;
  r[VTK("margin")] = margin;
  r[VTK("exch_margin")] = exch_margin;
  r[VTK("margin_long")] = L.margin;
  r[VTK("margin_short")] = S.margin;
  r[VTK("margin_rate_long")] = f.rate_long;
  r[VTK("margin_rate_short")] = f.rate_short;
  r[VTK("margin_volume_long")] = f.volume_long;
  r[VTK("margin_volume_short")] = f.volume_short;
  // Instrument and exchange are stored under two spellings, so readers of either find them; both
  // must be kept in step.
  r[VTK("instrument_id")] = f.instrument_id;
  r[VTK("exchange_id")] = f.exchange_id;
  r[VTK("InstrumentID")] = f.instrument_id;
  r[VTK("ExchangeID")] = f.exchange_id;
  r[VTK("ins_class")] = f.ins_class;
  r[VTK("strike_price")] = f.strike_price;
  for (nb::handle k :
       {VTK("OpenRatioByMoney"), VTK("OpenRatioByVolume"), VTK("CloseRatioByMoney"),
        VTK("CloseRatioByVolume"), VTK("CloseTodayRatioByMoney"), VTK("CloseTodayRatioByVolume")})
    r[k] = flt(0.0);
  return r;
}

}  // namespace

nb::dict position_record(const PositionFacts& f, const b::Sides& s) {
  return build(f, objects(s.lng), objects(s.sht), flt(s.margin), flt(s.exch_margin));
}

nb::dict position_record(const PositionFacts& f, const b::SumSides& s) {
  return build(f, objects(s.lng), objects(s.sht), object_of(s.margin), object_of(s.exch_margin));
}

// ---- the aggregation ----

std::pair<double, double> spread_bid_ask(nb::handle self, nb::handle leg1, nb::handle leg2) {
  nb::object quotes = nb::getattr(self, VTK("_Quote"));
  // Both prices stay NaN unless both legs are quoted, since a spread needs the two of them.
  double bid = b::kNaN, ask = b::kNaN;
  if (has_key(quotes, leg1) && has_key(quotes, leg2)) {
    nb::dict spread = quotes::spread_price(item(quotes, leg1), item(quotes, leg2));
    bid = num(item(spread, VTK("BidPrice1")));
    ask = num(item(spread, VTK("AskPrice1")));
  }
  return {bid, ask};
}

namespace {

bool is_exchange(nb::handle exchange, const char* code) {
  return PyUnicode_Check(exchange.ptr()) &&
         PyUnicode_CompareWithASCIIString(exchange.ptr(), code) == 0;
}

// Side values of a single instrument from its position details, valued at the mark price.
b::Sides single_sides(nb::handle self, nb::handle id, nb::handle volume_field, double multiplier) {
  // Held until the sides are valued, so the lots, the trading day and the quote are read under one
  // hold of the lock.
  DataLock hold(self);
  // Without a TradingDay this is None, which equals no date text, so lots with such a date count
  // as held from an earlier day.
  nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
  std::vector<b::HeldLot> lots;
  bool first = true;
  double fallback = b::kNaN;
  for (nb::handle d : nb::getattr(self, VTK("_PositionDetailDict")).attr(VTK("values"))()) {
    if (!equal(item(d, VTK("InstrumentID")), id)) continue;
    // The fallback price comes from the first record of the instrument, before the volume test, so
    // even a fully closed lot can supply it. Clearing `first` also records that the instrument was
    // found at all.
    if (first) fallback = num(item(d, VTK("LastSettlementPrice"))), first = false;
    long long v = volume_of(item(d, volume_field));
    if (!(v > 0)) continue;
    b::HeldLot l;
    l.volume = v;
    l.margin = num(item(d, VTK("Margin")));
    l.exch_margin = num(item(d, VTK("ExchMargin")));
    l.is_long = equal(item(d, VTK("Direction")), VTK("0"));
    l.open_price = num(item(d, VTK("OpenPrice")));
    l.today = equal(item(d, VTK("OpenDate")), day);
    // Set for earlier lots alone; a lot opened today keeps the default of HeldLot.
    if (!l.today) l.last_settle = num(item(d, VTK("LastSettlementPrice")));
    lots.push_back(l);
  }
  b::Sides s = b::aggregate_lots(lots);
  // With no record of the instrument there is no fallback price, so the empty sides go back
  // without being valued.
  if (first) return s;
  b::QuoteMark q;
  bool quoted = quote_mark(nb::getattr(self, VTK("_Quote")), id, q);
  // A null pointer tells mark_price that there is no quote, leaving the fallback. The one price is
  // then passed twice, where a combination passes a bid and an ask.
  double price = b::mark_price(quoted ? &q : nullptr, fallback);
  b::value_sides(s, price, price, multiplier);
  return s;
}

// Side values of a combination from its leg records, or from the broker's summaries of the id
// when no leg record is held.
b::Sides combination_sides(nb::handle self, nb::handle id, nb::handle leg1, nb::handle leg2,
                           double multiplier) {
  DataLock hold(self);
  nb::object day = nb::getattr(self, VTK("TradingDay"), nb::none());
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  // Whether the combination has a product record of its own. It decides how the lots are
  // aggregated, whether the broker's summaries may be used and whether the sides are valued.
  bool priced = has_key(nb::getattr(self, VTK("_ProductPropertyDict")), id);
  std::vector<b::CombLot> lots;
  for (nb::handle r : nb::getattr(self, VTK("_PositionCombineDetailDict")).attr(VTK("values"))()) {
    if (!equal(item(r, VTK("CombInstrumentID")), id)) continue;
    // Open and last settlement prices come from the leg's position detail, so a leg record without
    // one cannot be used and is passed over.
    nb::object d = get_or_none(details, leg_detail_key(r));
    if (d.is_none()) continue;
    b::CombLot l;
    nb::object leg_id = item(r, VTK("LegID")), instrument = item(r, VTK("InstrumentID"));
    // A leg number is set when LegID and instrument agree: 0 with the first leg or 1 with the
    // second. Other records are still kept, with the default leg of CombLot.
    if (equal(leg_id, nb::int_(0)) && equal(instrument, leg1))
      l.leg = 1;
    else if (equal(leg_id, nb::int_(1)) && equal(instrument, leg2))
      l.leg = 2;
    l.com_trade_id = text_of(item(r, VTK("ComTradeID")));
    l.direction = text_of(item(r, VTK("Direction")));
    l.today = equal(item(r, VTK("OpenDate")), day);
    l.total_amt = volume_of(item(r, VTK("TotalAmt")));
    l.margin = num(item(r, VTK("Margin")));
    l.exch_margin = num(item(r, VTK("ExchMargin")));
    l.open_price = num(item(d, VTK("OpenPrice")));
    l.last_settle = num(item(d, VTK("LastSettlementPrice")));
    lots.push_back(std::move(l));
  }
  // Also reached when leg records exist but none had a position detail. A combination with a
  // product record gets no rows here and so the result of an empty list.
  if (lots.empty()) {
    std::vector<b::Summary> rows;
    if (!priced)
      for (nb::handle p : nb::getattr(self, VTK("_PositionDict")).attr(VTK("values"))()) {
        if (!equal(item(p, VTK("InstrumentID")), id)) continue;
        rows.push_back({text_of(item(p, VTK("PosiDirection"))), volume_of(item(p, VTK("Position"))),
                        num(item(p, VTK("UseMargin"))), num(item(p, VTK("ExchangeMargin")))});
      }
    return b::aggregate_summaries(rows);
  }
  b::Sides s = b::aggregate_combination(lots, priced);
  // Without a product record the sides go back as aggregated, with no spread price applied.
  if (!priced) return s;
  auto [bid, ask] = spread_bid_ask(self, leg1, leg2);
  b::value_sides(s, bid, ask, multiplier);
  return s;
}

// Gathers the fixed facts and rates first, then the sides, then merges frozen volume and
// commission. The rate methods run before the data lock is taken for the sides, and get_frozen_pos
// after it is released.
nb::object get_position_record(nb::handle self, nb::handle id, nb::handle block) {
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  PositionFacts f;
  f.instrument_id = nb::borrow(id);
  nb::object margin_rates, commission;
  double multiplier;
  nb::object leg1, leg2;
  bool comb = quotes::is_combination(id);
  nb::handle volume_field = VTK("Volume");
  if (!comb) {
    nb::object r = item(table, id);
    multiplier = num(item(r, VTK("VolumeMultiple")));
    f.exchange_id = item(r, VTK("ExchangeID"));
    // These two exchanges have their volume read from another field of the position detail;
    // single_sides uses whichever is chosen here.
    if (is_exchange(f.exchange_id, "DCE") || is_exchange(f.exchange_id, "GFEX"))
      volume_field = VTK("TimeFirstVolume");
    f.ins_class = option_class(item(r, VTK("OptionsType")));
    f.strike_price =
        std::string_view(f.ins_class) == "FUTURE" ? flt(b::kNaN) : item(r, VTK("StrikePrice"));
    single_rates(self, id, r, f.ins_class, block, margin_rates, commission);
  } else {
    std::tie(leg1, leg2) = legs_of(id);
    nb::object r1 = item(table, leg1), r2 = item(table, leg2);
    nb::object m1 = item(r1, VTK("VolumeMultiple"));
    // The first leg's multiplier serves for both unless it is zero: 0 and 10 give 10, while 5 and
    // 10 give 5.
    multiplier = num(nonzero(m1) ? m1 : item(r2, VTK("VolumeMultiple")));
    f.exchange_id = item(r1, VTK("ExchangeID"));
    f.ins_class = "COMB";
    f.strike_price = flt(b::kNaN);
    // Kept because the first leg alone decides which commission method is called. A future paired
    // with an option takes the zeroed margin rates but the futures commission.
    bool option1 = is_option(item(r1, VTK("OptionsType")));
    if (option1 || is_option(item(r2, VTK("OptionsType")))) {
      margin_rates = zero_margin_rates(r1);
      commission = nb::getattr(self, option1 ? "get_option_commission" : "get_symbol_commission")(
          leg1, nb::arg("block") = block);
    } else {
      leg_rates(self, leg1, leg2, block, margin_rates, commission);
    }
  }
  // Must come before position_record, which copies the four chosen rates out of f.
  choose_margin_rates(margin_rates, f);
  b::Sides sides;
  // With an empty detail book the sides keep their defaults and no book is searched, the broker's
  // summaries included.
  if (nb::len(nb::getattr(self, VTK("_PositionDetailDict"))) > 0)
    sides = comb ? combination_sides(self, id, leg1, leg2, multiplier)
                 : single_sides(self, id, volume_field, multiplier);
  nb::dict record = position_record(f, sides);
  merge_frozen_and_commission(self, record, id, commission);
  return record;
}

}  // namespace

void add_aggregation(nb::dict ns) {
  def_method(
      ns, "_get_position",
      [](nb::handle self, nb::handle InstrumentID, nb::handle block) {
        // The shared builder does the work, with `block` handed on unchanged to the rate methods.
        return get_position_record(self, InstrumentID, block);
      },
      nb::arg("InstrumentID"), nb::arg("block") = true);
}

void add_position_methods(nb::dict ns) {
  add_aggregation(ns);
  add_service(ns);
  add_variants(ns);
  add_frames(ns);
}

}  // namespace vantrel::trader::positions
