// Opening fills: a lot of its own with its margins, or, for a leg of a combination order, a lot
// without margin and a leg record whose margin the end of the pass sets.
#include <vector>

#include "booking/profit.h"
#include "trader/combinations/combinations.h"
#include "trader/trade_returns/internal.h"

namespace vantrel::trader::trade_returns {

namespace {

struct Margins {
  Num margin, exch;
};

// The fill's margin and exchange margin.
Margins fill_margins(nb::handle self, const Batch& b, nb::handle entry) {
  nb::handle rsp = b.rsp;
  Num volume = field_num(rsp, VTK("Volume")), price = field_num(rsp, VTK("Price"));
  bool is_long = text_is(item(rsp, VTK("Direction")), "0");
  if (is_option_entry(entry)) {
    if (is_long) return {Num::F(0.0), Num::F(0.0)};
    nb::object per_lot = nb::getattr(self, VTK("get_option_magin"))(
        item(rsp, VTK("InstrumentID")), item(rsp, VTK("Price")), 0, "1", true);
    Num m = volume * to_num(per_lot);
    return {m, m};
  }
  Num vm = to_num(b.VolumeMultiple);
  Num rate = field_num(b.position, is_long ? VTK("margin_rate_long") : VTK("margin_rate_short"));
  Num per = field_num(b.position, is_long ? VTK("margin_volume_long") : VTK("margin_volume_short"));
  Num ex = field_num(entry, is_long ? VTK("LongMarginRatio") : VTK("ShortMarginRatio"));
  return {volume * (price * vm * rate + per), volume * (price * vm * ex)};
}

nb::dict new_lot(const Batch& b, nb::handle margin, nb::handle exch) {
  nb::handle r = b.rsp;
  bool is_long = text_is(item(r, VTK("Direction")), "0");
  nb::object zero = nb::int_(0);
  nb::dict d;
  auto copy = [&](const char* k, const char* from) { d[k] = item(r, nb::str(from)); };
  copy("BrokerID", "BrokerID");
  copy("InvestorID", "InvestorID");
  copy("HedgeFlag", "HedgeFlag");
  copy("Direction", "Direction");
  copy("OpenDate", "TradingDay");
  copy("TradeID", "TradeID");
  copy("Volume", "Volume");
  copy("OpenPrice", "Price");
  copy("TradingDay", "TradingDay");
  copy("SettlementID", "SettlementID");
  copy("TradeType", "TradeType");
  copy("ExchangeID", "ExchangeID");
  d["CloseProfitByDate"] = zero;
  d["CloseProfitByTrade"] = zero;
  d["PositionProfitByDate"] = zero;
  d["PositionProfitByTrade"] = zero;
  d["Margin"] = margin;
  d["ExchMargin"] = exch;
  d["MarginRateByMoney"] =
      item(b.position, is_long ? VTK("margin_rate_long") : VTK("margin_rate_short"));
  d["MarginRateByVolume"] =
      item(b.position, is_long ? VTK("margin_volume_long") : VTK("margin_volume_short"));
  copy("LastSettlementPrice", "Price");
  copy("SettlementPrice", "Price");
  d["CloseVolume"] = zero;
  d["CloseAmount"] = zero;
  d["TimeFirstVolume"] = b.is_DCE ? item(r, VTK("Volume")) : zero;
  copy("InvestUnitID", "InvestUnitID");
  d["SpecPosiType"] = zero;
  copy("InstrumentID", "InstrumentID");
  d["CombInstrumentID"] = nb::str("");
  return d;
}

nb::object lot_key(nb::handle lot) {
  std::string k = text_of(item(lot, VTK("InstrumentID"))) + text_of(item(lot, VTK("OpenDate"))) +
                  text_of(item(lot, VTK("Direction"))) + text_of(item(lot, VTK("TradeID"))) +
                  text_of(item(lot, VTK("TradeType")));
  return nb::str(k.c_str(), k.size());
}

// A new lot of a future, marked at its instrument's quote as a tick of it marks a held lot (the
// last price within the limits, else the previous settlement): a leg of a spread, or a lot whose
// instrument does not tick again soon, counts in the account at the market the broker marks it
// at, not at its own price. Without a quote the lot stays at its own price. Under data_lock, in
// the hold that files the lot, so a tick either marks it after or finds it marked.
void mark_at_quote(nb::handle self, nb::handle entry, nb::handle lot) {
  if (is_option_entry(entry)) return;  // an option is valued at its quote by the account itself
  nb::object q = get_or_none(nb::getattr(self, VTK("_Quote")), item(lot, VTK("InstrumentID")));
  if (q.is_none()) return;
  nb::object last = get_or_none(q, VTK("LastPrice")), lower = get_or_none(q, VTK("LowerLimitPrice")),
             upper = get_or_none(q, VTK("UpperLimitPrice")),
             settle = get_or_none(q, VTK("PreSettlementPrice"));
  if (last.is_none() || lower.is_none() || upper.is_none() || settle.is_none()) return;
  double price = booking::mark_price(to_num(last).d(), to_num(lower).d(), to_num(upper).d(),
                                     to_num(settle).d());
  double open = field_num(lot, VTK("OpenPrice")).d();
  booking::LotMark m = booking::mark_lot(
      price, open, open, true, field_num(lot, VTK("Volume")).d(),
      field_num(entry, VTK("VolumeMultiple")).d(),
      booking::side_sign(text_is(item(lot, VTK("Direction")), "0")));
  set_item(lot, VTK("PositionProfitByDate"), nb::float_(m.by_date));
  set_item(lot, VTK("PositionProfitByTrade"), nb::float_(m.by_trade));
}

// A record an opening fill files: under `key` of `book`, unless the book holds it already.
struct NewRecord {
  WordBook which;
  nb::object book, key, record;
  bool leg_record = false;  // noted as named by the session until an answer names its leg
  nb::handle lot_of = nb::handle();  // a lot's instrument table entry: a live pass marks it
  bool inserted = false;
};

// Inserts the records the book does not hold yet, all or none: none when the fill is in books
// rebuilt since, or a newer word wrote any of them (the door, asked once for all). A spread's leg
// fill files a lot and a leg row: the two books are one pair to it (two_books_may). A leg record
// is noted, in the same hold, as named by the session until an answer names its leg. A lot of a
// live pass is marked at its quote as it goes in.
void insert_new(nb::handle self, const Batch& b, std::vector<NewRecord>& records) {
  DataLock hold(self);
  Native& nat = native(self);
  WordWrites writes(nat, b.word);
  bool spans = false;
  for (NewRecord& r : records) {
    spans = spans || r.which == WordBook::kCombDetails;
    r.inserted = !has_key(r.book, r.key);
    if (r.inserted) writes.add(r.which, text_of(r.key));
  }
  const bool may = spans && b.word != 0 ? two_books_may(self, writes)
                                        : !fill_in_rebuilt_books(self, b) && writes.may();
  for (NewRecord& r : records) {
    r.inserted = r.inserted && may;
    if (!r.inserted) continue;
    if (r.lot_of.is_valid() && b.marks_at_quote) mark_at_quote(self, r.lot_of, r.record);
    set_item(r.book, r.key, r.record);
    if (r.leg_record && b.names_legs) combinations::note_leg_named_here(self, r.key);
  }
  if (may) writes.wrote();
  fill_in_lots(self, b);
}

}  // namespace

void book_open(nb::handle self, Batch& b) {
  nb::handle r = b.rsp;
  nb::object iid = item(r, VTK("InstrumentID"));
  nb::object entry = instrument_of(self, iid);
  nb::object details = nb::getattr(self, VTK("_PositionDetailDict"));
  bool leg = text_is(item(r, VTK("TradeType")), "4");
  // A leg fill belongs to a combination open order; any other pass books it as a lot of its own.
  if (!leg || !b.comb_open || b.legs.size() != 2) {
    Margins m = fill_margins(self, b, entry);
    nb::dict lot = new_lot(b, from_num(m.margin), from_num(m.exch));
    std::vector<NewRecord> records{{WordBook::kDetails, details, lot_key(lot), lot, false, entry}};
    insert_new(self, b, records);
    return;
  }
  nb::dict lot = new_lot(b, nb::int_(0), nb::int_(0));
  std::vector<NewRecord> records{{WordBook::kDetails, details, lot_key(lot), lot, false, entry}};
  Margins m = fill_margins(self, b, entry);
  bool first = iid.equal(b.legs[0]);
  // A fill of neither leg has no leg record.
  if (!first && !iid.equal(b.legs[1])) return insert_new(self, b, records);
  if (first) {
    b.ExchMargin_leg1 = b.ExchMargin_leg1 + m.exch;
    b.margin_leg1 = b.margin_leg1 + m.margin;
  } else {
    b.ExchMargin_leg2 = b.ExchMargin_leg2 + m.exch;
    b.margin_leg2 = b.margin_leg2 + m.margin;
  }
  nb::object zero = nb::int_(0);
  nb::dict rec;
  rec["BrokerID"] = item(r, VTK("BrokerID"));
  rec["ComTradeID"] = b.comtradeID;
  rec["CombInstrumentID"] = item(b.order, VTK("InstrumentID"));
  rec["Direction"] = item(r, VTK("Direction"));
  rec["ExchMargin"] = zero;
  rec["ExchangeID"] = item(r, VTK("ExchangeID"));
  rec["HedgeFlag"] = item(r, VTK("HedgeFlag"));
  rec["InstrumentID"] = iid;
  rec["InvestUnitID"] = item(r, VTK("InvestUnitID"));
  rec["InvestorID"] = item(r, VTK("InvestorID"));
  rec["LegID"] = nb::int_(first ? 0 : 1);
  rec["LegMultiple"] = nb::int_(1);
  rec["Margin"] = zero;
  rec["MarginRateByMoney"] = item(b.position, VTK("margin_rate_long"));
  rec["MarginRateByVolume"] = nb::float_(0.0);
  rec["OpenDate"] = item(r, VTK("TradingDay"));
  rec["SettlementID"] = item(r, VTK("SettlementID"));
  rec["TotalAmt"] = item(r, VTK("Volume"));
  rec["TradeGroupID"] = b.comtradeID;
  rec["TradeID"] = item(r, VTK("TradeID"));
  rec["TradingDay"] = item(r, VTK("TradingDay"));
  nb::str key = combinations::leg_key(rec);
  // The lot and its leg record are filed together, or neither.
  records.push_back({WordBook::kCombDetails, nb::getattr(self, VTK("_PositionCombineDetailDict")),
                     key, rec, true});
  insert_new(self, b, records);
  if (records.back().inserted) (first ? b.mark1 : b.mark2).push_back(key);
}

}  // namespace vantrel::trader::trade_returns
