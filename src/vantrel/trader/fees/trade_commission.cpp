// Commission of the day's trades: opens at the open pair; closes on SHFE/INE by their own flag;
// closes elsewhere split between close-today and close by replaying the side in time order.
#include "py/records.h"
#include "trader/fees/support.h"

namespace vantrel::trader::fees {

namespace {

namespace bk = booking;

bool shfe_or_ine(nb::handle exchange) { return bk::tells_close_today(text(exchange)); }
bool is_open(nb::handle t) { return is_text(key(t, VTK("OffsetFlag")), "0"); }
// A fraction in the volume is cut off, not rounded.
std::int64_t volume_of(nb::handle t) {
  return static_cast<std::int64_t>(num(key(t, VTK("Volume"))));
}

// _calculate_trade_commission: the close commission of one side of one instrument.
nb::object calculate(nb::handle self, nb::handle trade_s_e, nb::handle Direction,
                     nb::handle OffsetFlag, nb::handle TradeID, double multiple,
                     const bk::CommissionRates& m, bool open_id_is_free) {
  nb::list side;
  // Without a trade id the whole side is asked for; with one, this turns true only once a trade of
  // the side carries that id.
  bool asked = empty_arg(TradeID);
  for (nb::handle t : trade_s_e.attr(VTK("values"))()) {
    bool d = key(t, VTK("Direction")).equal(Direction),
         o = key(t, VTK("OffsetFlag")).equal(OffsetFlag);
    // With Direction "0" and OffsetFlag "0" this keeps the long side: a buy that opens matches
    // both, a sell with flag "3" matches neither. A buy that closes matches only the direction and
    // is left out. Direction "1" gives the short side in the same way.
    if (d != o) continue;  // both equal, or both differ
    side.append(t);
    asked = asked || key(t, VTK("TradeID")).equal(TradeID);
  }
  if (nb::len(side) == 0 || !asked) return nb::int_(0);
  // The split depends on which opens and closes came earlier, so the side must be in time order
  // before its volumes are replayed.
  nb::list ordered = sort_records(self, side, nb::str("trade"));
  std::vector<bk::SideTrade> values;
  for (nb::handle t : ordered)
    values.push_back({is_open(t), volume_of(t), num(key(t, VTK("Price")))});
  // Holds one entry for each trade of the ordered list, at the same index; an entry without a
  // value is a trade that pays no close fee.
  std::vector<std::optional<double>> fees = bk::close_split_fees(values, multiple, m);
  double comm = 0.0;
  for (size_t i = 0; i < fees.size(); ++i) {
    if (!fees[i]) continue;
    // The whole side was replayed even for a single id, because the earlier trades decide that
    // trade's split. An entry without a fee was passed over above, so an open sharing the id does
    // not hide the close.
    if (!empty_arg(TradeID) && key(ordered[i], VTK("TradeID")).equal(TradeID)) return flt(*fees[i]);
    comm += *fees[i];
  }
  // A trade id that named one of the side's opens: an open pays no close fee.
  if (open_id_is_free && !empty_arg(TradeID)) return nb::int_(0);
  // Reached without a trade id, or with open_id_is_free off and an id that matched no charged
  // trade: both get the close total of the side.
  return flt(comm);
}

}  // namespace

double trade_commission(nb::handle self, nb::handle InstrumentID, nb::handle TradeID,
                        nb::handle block, const CommissionPolicy& policy) {
  // Opens and SHFE/INE closes are priced trade by trade from the selected records. Other closes go
  // through calculate, which needs the instrument's other trades too, so the book is read a second
  // time for them.
  double commission = 0.0;
  nb::object book = nb::getattr(self, VTK("_TradeDict"));
  if (nb::len(book) == 0) return 0.0;
  nb::list selected;
  {
    DataLock hold(self);
    // A trade id without an instrument counts only if the policy allows it; otherwise the test
    // below passes over every trade and the result is 0.
    bool narrow = policy.trade_id_alone || !empty_arg(InstrumentID);
    // The values are listed first, so the loop does not walk the live dict while its comparisons
    // run.
    for (nb::handle t : nb::list(book.attr(VTK("values"))())) {
      if (!empty_arg(InstrumentID) && !key(t, VTK("InstrumentID")).equal(InstrumentID)) continue;
      if (!empty_arg(TradeID) && (!narrow || !key(t, VTK("TradeID")).equal(TradeID))) continue;
      // Copies are made while the lock is held, so a later change to a record cannot reach the
      // calculation; without them the book's own records are read after the lock is released.
      selected.append(policy.copies ? rec::deep_copy(t) : nb::borrow(t));
    }
  }
  if (nb::len(selected) == 0) return 0.0;
  nb::list ids;
  for (nb::handle t : selected) {
    nb::object id = key(t, VTK("InstrumentID"));
    // Each instrument is listed once, in the order first met, so its rates are fetched once for
    // all its trades.
    if (PySequence_Contains(ids.ptr(), id.ptr()) == 0) ids.append(id);
  }
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (nb::handle s : ids) {
    nb::object ins = item(table, s);
    double multiple = num(key(ins, VTK("VolumeMultiple")));
    bk::CommissionRates m = commission_rates(commission_of(self, s, ins, block));
    double comm_open = 0, comm_close_shfe = 0;
    bool any_close = false;
    for (nb::handle t : selected) {
      if (!key(t, VTK("InstrumentID")).equal(s)) continue;
      double fee_base = num(key(t, VTK("Price")));
      double n = double(volume_of(t));
      if (is_open(t)) {
        comm_open += bk::fee(n, fee_base, multiple, m.open);
        continue;
      }
      // Noted for closes of every exchange; which of them need the replay is settled when the book
      // is read again below.
      any_close = true;
      if (shfe_or_ine(key(t, VTK("ExchangeID"))))
        comm_close_shfe +=
            bk::fee(n, fee_base, multiple, bk::trade_pair(m, text(key(t, VTK("OffsetFlag")))));
    }
    double comm_close_long = 0.0, comm_close_short = 0.0;
    if (any_close) {
      nb::dict trade_s_e;
      {
        // Takes all trades of the instrument outside SHFE/INE, not just the selected ones: a close
        // asked for by its id can only be split against the opens and closes before it.
        DataLock hold(self);
        for (auto [k, t] : nb::borrow<nb::dict>(book))
          if (key(t, VTK("InstrumentID")).equal(s) && !shfe_or_ine(key(t, VTK("ExchangeID"))))
            trade_s_e[k] = policy.copies ? rec::deep_copy(t) : nb::borrow(t);
      }
      // The replay is worth its sorting only if the trade asked for is among these trades and at
      // least one of them closes; a trade id from SHFE/INE stops here, having been charged above.
      bool has_id = empty_arg(TradeID), has_close = false;
      for (nb::handle t : trade_s_e.values()) {
        has_id = has_id || key(t, VTK("TradeID")).equal(TradeID);
        has_close = has_close || !is_open(t);
      }
      if (nb::len(trade_s_e) > 0 && has_id && has_close) {
        comm_close_long = num(calculate(self, trade_s_e, nb::str("0"), nb::str("0"), TradeID,
                                        multiple, m, policy.open_id_is_free));
        comm_close_short = num(calculate(self, trade_s_e, nb::str("1"), nb::str("0"), TradeID,
                                         multiple, m, policy.open_id_is_free));
      }
    }
    // Floating-point addition depends on its grouping, so changing the order of these terms can
    // change the last digits.
    commission += ((comm_close_long + comm_close_short) + comm_open) + comm_close_shfe;
  }
  // Rounding comes once, after all instruments are added, so rounding errors do not pile up per
  // trade.
  return policy.rounded ? bk::round2(commission) : commission;
}

namespace {

double get_trade_commission(nb::handle self, nb::handle InstrumentID, nb::handle TradeID,
                            nb::handle block) {
  return trade_commission(self, InstrumentID, TradeID, block, CommissionPolicy{});
}

// ---- the DataFrame forms ----

nb::object eq(const char* column, nb::handle value) { return pl::col(column).attr("eq")(value); }
nb::object both(nb::handle a, nb::handle b) { return a.attr("and_")(b); }
nb::object either(nb::handle a, nb::handle b) { return a.attr("or_")(b); }
nb::object not_(nb::handle a) { return a.attr("not_")(); }

// n × (Price × VolumeMultiple × money + volume), n a column expression.
nb::object fee_expr(nb::handle n, nb::handle multiple, nb::handle m, const char* money,
                    const char* volume) {
  // For example, 2 lots at price 4000 with multiple 10, a money ratio of 0.0001 and a volume ratio
  // of 1 cost 2 × (4000 × 10 × 0.0001 + 1) = 10.
  return n * (pl::col("Price") * multiple * key(m, money) + key(m, volume));
}

// Does the close split with running sums over columns instead of a replay. Take an open of 3
// followed by closes of 2, 2 and 1. The first close finds 3 lots left and pays close-today for
// both of its lots; the second finds 1 left and pays 1 lot close-today and 1 lot close; the third
// has 4 closed before it against 3 opened and pays the close rate.
nb::object calculate2(nb::handle trade_s_e, nb::handle con_open_close, nb::handle con_close,
                      nb::handle TradeID, nb::handle multiple, nb::handle m) {
  nb::handle polars = pl::polars();
  nb::object side = trade_s_e.attr("filter")(con_open_close);
  if (pl::is_empty(side)) return nb::int_(0);
  bool by_id = !empty_arg(TradeID);
  // Only tests that the id is on this side. The side itself stays whole, since the running sums
  // need every earlier trade.
  if (by_id && pl::is_empty(side.attr("filter")(eq("TradeID", TradeID)))) return nb::int_(0);

  nb::object vol = pl::col("Volume");
  nb::object when = polars.attr("when");
  // Spaces are removed so that the id casts to an integer, and ids then sort by number: 9 comes
  // before 10, which as text it would not.
  nb::object id_num = pl::col("TradeID")
                          .attr("str")
                          .attr("replace_all")(" ", "", nb::arg("literal") = true)
                          .attr("cast")(polars.attr("Int64"))
                          .attr("alias")("TradeID_num");
  nb::object stamp =
      polars
          .attr("concat_str")(nb::make_tuple(pl::col("TradeDate"), pl::col("TradeTime")),
                              nb::arg("separator") = " ")
          .attr("str")
          .attr("strptime")(polars.attr("Datetime"), "%Y%m%d %H:%M:%S")
          .attr("alias")("datetime");
  // Trades of the same second are ordered by their number; those equal in both keep the order of
  // the frame.
  side = side.attr("with_columns")(nb::make_tuple(id_num, stamp))
             .attr("sort")(nb::make_tuple("datetime", "TradeID_num"),
                           nb::arg("maintain_order") = true);
  // Opens and closes get a volume column each, with 0 on the rows of the other kind, so that both
  // sums can run over the same rows.
  side = side.attr("with_columns")(nb::make_tuple(
      when(con_close).attr("then")(vol).attr("otherwise")(0).attr("alias")("volume_non_zero"),
      when(eq("OffsetFlag", nb::str("0")))
          .attr("then")(vol)
          .attr("otherwise")(0)
          .attr("alias")("volume_zero")));
  side = side.attr("with_columns")(
      nb::make_tuple(pl::col("volume_non_zero").attr("cum_sum")().attr("alias")("cum_non_zero"),
                     pl::col("volume_zero").attr("cum_sum")().attr("alias")("cum_zero")));
  // The running sum includes the row itself, so a close takes its own volume off again to get what
  // was closed before it. Open rows have no otherwise branch and become null.
  side = side.attr("with_columns")(nb::make_tuple(
      when(con_close)
          .attr("then")(pl::col("cum_non_zero") - pl::col("volume_non_zero"))
          .attr("alias")("close_volume"),
      when(con_close).attr("then")(pl::col("cum_zero")).attr("alias")("open_volume")));
  nb::object open_v = pl::col("open_volume"), close_v = pl::col("close_volume");
  // Opened volume that earlier closes have not used up; it is negative once more was closed than
  // opened.
  nb::object today = open_v - close_v;
  nb::object covered = open_v.attr("ge")(close_v);
  // On an open row the volumes are null, so no condition holds and the value stays null. If
  // exactly as much was closed as opened, today is 0 and the second branch charges the full volume
  // at the close rate.
  nb::object value =
      when(both(covered, vol.attr("le")(today)))
          .attr("then")(
              fee_expr(vol, multiple, m, "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"))
          .attr("when")(both(covered, vol.attr("gt")(today)))
          .attr("then")(
              fee_expr(today, multiple, m, "CloseTodayRatioByMoney", "CloseTodayRatioByVolume") +
              fee_expr(vol - today, multiple, m, "CloseRatioByMoney", "CloseRatioByVolume"))
          .attr("when")(open_v.attr("lt")(close_v))
          .attr("then")(fee_expr(vol, multiple, m, "CloseRatioByMoney", "CloseRatioByVolume"))
          .attr("alias")("calculated_value");
  side = side.attr("with_columns")(value);
  // A trade of the account with itself can put an open and a close under one TradeID on one
  // side: the close carries the commission, the open none.
  if (by_id) side = side.attr("filter")(eq("TradeID", TradeID));
  // The sum skips the nulls of the open rows, leaving just the close fees.
  return side.attr("select")(pl::col("calculated_value").attr("sum")()).attr("item")();
}

// Works on the _TradeData frame instead of the trade dict. A trade id given alone selects by
// itself here, and the total is returned unrounded.
double get_trade_commission2(nb::handle self, nb::handle InstrumentID, nb::handle TradeID,
                             nb::handle block) {
  double total = 0.0;
  nb::object trade;
  // A condition that is true for every row, so each filter given can simply be joined to it.
  nb::object con = pl::lit(nb::bool_(true));
  if (!empty_arg(InstrumentID)) con = both(con, eq("InstrumentID", InstrumentID));
  if (!empty_arg(TradeID)) con = both(con, eq("TradeID", TradeID));
  {
    // Filtering yields a frame of its own, so the lock is not needed for the work on it that
    // follows.
    DataLock hold(self);
    nb::object df = nb::getattr(self, VTK("_TradeData"));
    if (pl::is_empty(df)) return 0.0;
    trade = df.attr("filter")(con);
  }
  if (pl::is_empty(trade)) return 0.0;
  nb::object zero = nb::str("0");
  // Every flag other than "0" counts as a close.
  nb::object con_open = eq("OffsetFlag", zero), con_close = not_(eq("OffsetFlag", zero));
  nb::object con_close_today = eq("OffsetFlag", nb::str("3"));
  nb::object con_buy = eq("Direction", zero), con_sell = not_(eq("Direction", zero));
  // A position is closed by the opposite direction, so the long side pairs buy opens with sell
  // closes, and the short side sell opens with buy closes.
  nb::object con_long = either(both(con_buy, con_open), both(con_sell, con_close));
  nb::object con_short = either(both(con_sell, con_open), both(con_buy, con_close));
  nb::list shfe;
  shfe.append("SHFE");
  shfe.append("INE");
  nb::object con_SHFE = pl::col("ExchangeID").attr("is_in")(shfe);

  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::list ids = nb::list(trade.attr("get_column")("InstrumentID")
                              .attr("unique")(nb::arg("maintain_order") = true)
                              .attr("to_list")());
  nb::object vol = pl::col("Volume");
  for (nb::handle s : ids) {
    nb::object ins = item(table, s);
    nb::object multiple = key(ins, VTK("VolumeMultiple"));
    nb::object m = commission_of(self, s, ins, block);
    nb::object trade_s = trade.attr("filter")(eq("InstrumentID", s));
    // The first branch that holds wins: opens of any exchange, then SHFE/INE closes flagged "3",
    // then their remaining closes. Closes elsewhere get null, which the sum skips, and are charged
    // by calculate2 below.
    nb::object charge =
        pl::polars()
            .attr("when")(con_open)
            .attr("then")(fee_expr(vol, multiple, m, "OpenRatioByMoney", "OpenRatioByVolume"))
            .attr("when")(both(con_SHFE, con_close_today))
            .attr("then")(
                fee_expr(vol, multiple, m, "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"))
            .attr("when")(con_SHFE)
            .attr("then")(fee_expr(vol, multiple, m, "CloseRatioByMoney", "CloseRatioByVolume"))
            .attr("otherwise")(nb::none());
    total += num(trade_s.attr("select")(charge.attr("sum")()).attr("item")());
    // The id asked for named no close of this instrument, so the open fee already added is all
    // there is.
    if (!empty_arg(TradeID) && pl::is_empty(trade_s.attr("filter")(con_close))) continue;
    nb::object trade_s_e;
    {
      // Read afresh and without the trade id, because the running sums need the instrument's whole
      // trade history outside SHFE/INE.
      DataLock hold(self);
      trade_s_e = nb::getattr(self, VTK("_TradeData"))
                      .attr("filter")(both(eq("InstrumentID", s), not_(con_SHFE)));
    }
    if (pl::is_empty(trade_s_e)) continue;
    // The trade asked for must itself be on one of these exchanges; an SHFE/INE close was charged
    // in full above.
    if (!empty_arg(TradeID) && pl::is_empty(trade_s_e.attr("filter")(con))) continue;
    if (pl::is_empty(trade_s_e.attr("filter")(con_close))) continue;
    // Each side is split by itself, so that closes of one do not use up opens of the other.
    total += num(calculate2(trade_s_e, con_long, con_close, TradeID, multiple, m));
    total += num(calculate2(trade_s_e, con_short, con_close, TradeID, multiple, m));
  }
  return total;
}

}  // namespace

void add_trade_commission_methods(nb::dict ns) {
  // Both ids accept None, which empty_arg reads as no filter.
  def_method(ns, "get_trade_commission", &get_trade_commission, nb::arg("InstrumentID").none() = "",
             nb::arg("TradeID").none() = "", nb::arg("block") = false);
  // With false, an id that names only an open of the side gets the close total of that side from
  // _calculate_trade_commission.
  add_commission_split(ns, false);
  def_method(ns, "get_trade_commission2", &get_trade_commission2,
             nb::arg("InstrumentID").none() = "", nb::arg("TradeID").none() = "",
             nb::arg("block") = false);
  def_method(
      ns, "_calculate_trade_commission2",
      [](nb::handle, nb::handle trade_s_e, nb::handle con_open_close, nb::handle con_close,
         nb::handle TradeID, nb::handle VolumeMultiple, nb::handle m) {
        // Nothing is read from the instance: the frame, the conditions and the rates all come from
        // the caller.
        return calculate2(trade_s_e, con_open_close, con_close, TradeID, VolumeMultiple, m);
      },
      nb::arg("trade_s_e"), nb::arg("con_open_close"), nb::arg("con_close"), nb::arg("TradeID"),
      nb::arg("VolumeMultiple"), nb::arg("m"));
}

void add_commission_split(nb::dict ns, bool open_id_is_free) {
  // The flag is captured by value at registration, so each class namespace keeps the behaviour it
  // was registered with. The multiple and the rate dict are turned into numbers on every call,
  // before the split.
  def_method(
      ns, "_calculate_trade_commission",
      [open_id_is_free](nb::handle self, nb::handle trade_s_e, nb::handle Direction,
                        nb::handle OffsetFlag, nb::handle TradeID, nb::handle VolumeMultiple,
                        nb::handle m) {
        return calculate(self, trade_s_e, Direction, OffsetFlag, TradeID, num(VolumeMultiple),
                         commission_rates(m), open_id_is_free);
      },
      nb::arg("trade_s_e"), nb::arg("Direction"), nb::arg("OffsetFlag"), nb::arg("TradeID"),
      nb::arg("VolumeMultiple"), nb::arg("m"));
}

}  // namespace vantrel::trader::fees
